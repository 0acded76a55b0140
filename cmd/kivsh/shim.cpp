/*
 * Decides how one shell call runs: the real shell, the command in the sandbox, a restart and
 * retry, or the container runtime. shimMain parses the arguments, waits for the project's record
 * and builds an exec request from the shell, the mapped working folder and the forwarded
 * variables. It refuses text that isn't valid UTF-8 before dialling. A dial failure leads to
 * revive and one retry when the record has a backend and no runtime, and to runtimeExec otherwise.
 * Timing is logged only for calls that reach the end.
 */
#include "cmd/kivsh/shim.h"

#include <chrono>
#include <climits>
#include <unistd.h>

#include "cmd/kivsh/args.h"
#include "cmd/kivsh/realshell.h"
#include "cmd/kivsh/remote.h"
#include "cmd/kivsh/revive.h"
#include "cmd/kivsh/runtime.h"
#include "cmd/kivsh/settings.h"
#include "cmd/kivsh/timing.h"
#include "common/fs.h"
#include "common/text.h"

namespace kivsh {

namespace {

int failWith(const std::string& msg) {
    (void)kiv::writeAll(2, msg + "\n");
    // Every failure that kivsh reports itself exits with 125.
    return 125;
}

std::string workingFolder() {
    std::vector<char> buf(PATH_MAX);
    // getcwd fails when the path doesn't fit the buffer or the folder is gone, and an empty string
    // is returned then.
    if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
    return buf.data();
}

}  // namespace

int runtimeExec(const Record& rec, const proto::Request& req) {
    // The whole process environment is the base, and req.env supplies the names passed with -e and
    // their values.
    return runRuntime(runtimeCommand(rec, req.argv, req.cwd, req.env, processEnviron()));
}

std::string unsendable(const proto::Request& req) {
    // Fields are checked in the order argv, cwd, env, and the first bad one is named.
    for (const std::string& a : req.argv)
        if (!kiv::isValidUTF8(a)) return "an argument is not valid UTF-8: " + kiv::quote(a);
    if (!kiv::isValidUTF8(req.cwd)) return "the working folder is not valid UTF-8: " + kiv::quote(req.cwd);
    for (const auto& [name, value] : req.env) {
        if (!kiv::isValidUTF8(name) || !kiv::isValidUTF8(value))
            return "the value of " + kiv::quote(name) + " is not valid UTF-8";
    }
    return "";
}

int shimMain(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--kiv-version") {
        (void)kiv::writeAll(1, "revuvev\n");
        return 0;
    }
    ShellArgs call = parseShellArgs(args);
    std::string key = sandboxKey();
    // Calls that don't parse, and any call without a sandbox key, go to the real shell, which
    // doesn't return.
    if (!call.ok || key.empty()) native(args);

    // The home folder is checked first, so an unusable home fails before any wait.
    if (auto home = kivHome(); !home) return failWith("tarvik sandbox: " + home.error().msg);
    auto ready = waitReady(key);
    if (!ready) return failWith("tarvik sandbox: " + ready.error().msg);
    // An empty result from waitReady also hands the call to the real shell.
    if (!ready->has_value()) native(args);
    const Record rec = std::move(**ready);

    proto::Request req;
    req.op = "exec";
    req.token = rec.token;
    req.argv.push_back(rec.shell());
    // call.rest follows the command, so with -c it supplies $0 and the positional parameters.
    if (call.login) req.argv.push_back("-l");
    req.argv.push_back("-c");
    req.argv.push_back(call.command);
    req.argv.insert(req.argv.end(), call.rest.begin(), call.rest.end());
    req.cwd = mapPath(workingFolder(), rec);
    req.env = forwardEnv(processEnviron());
    // The request is JSON text: a replaced byte would run a different command than the one given.
    if (std::string why = unsendable(req); !why.empty())
        return failWith("tarvik sandbox: the command can't be sent to the sandbox: " + why);

    // The clock starts after the wait, so total_ms leaves out the time spent waiting for the
    // record.
    const auto start = std::chrono::steady_clock::now();
    RemoteResult res = runRemote(rec, req);
    bool fallback = false;
    int code = res.code;
    // With a backend and no runtime, a dial failure is met by revive and one retry with the new
    // token. Any other connection error is reported with the restart hint.
    if (res.err && rec.runtime.empty() && !rec.backend.empty()) {
        if (!res.err->dial)
            return failWith("tarvik sandbox: the connection to the sandbox failed (" + res.err->msg + "); " +
                            kRestartHint);
        Revived again = revive(key, rec, *res.err);
        if (!again.rec) {
            // A revive message that already asks for a restart is shown as it is.
            if (again.message.find("Restart Tarvik") != std::string::npos)
                return failWith("tarvik sandbox: " + again.message);
            return failWith("tarvik sandbox: the sandbox stopped and was not restarted (" + again.message + "); " +
                            kRestartHint);
        }
        req.token = again.rec->token;
        res = runRemote(*again.rec, req);
        if (res.err) return failWith(retryFailed(*res.err));
        code = res.code;
    } else if (res.err) {
        if (!res.err->dial) return failWith(retryFailed(*res.err));
        code = runtimeExec(rec, req);
        fallback = true;
    }

    // In the fallback the timing fields come from the failed remote attempt, with fallback marked.
    Timing t = res.timing;
    t.totalMs = kiv::millis(std::chrono::steady_clock::now() - start);
    t.code = code;
    t.fallback = fallback;
    logTiming(t);
    return code;
}

}  // namespace kivsh
