/*
 * Builds and runs the container-runtime command that replaces the sandbox connection.
 * runtimeCommand turns a record, the shell's argv, the mapped working folder and the forwarded
 * variables into a program, an argument list and a child environment. It uses shellQuote when it
 * splices a PATH prefix into the shell command. runRuntime then finds the program on PATH, spawns
 * it with kivsh's standard streams and waits for it. A start failure gives 125 and a child that
 * ends abnormally gives 255.
 */
#include "cmd/kivsh/runtime.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/kivsh/settings.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/path.h"
#include "common/spawn.h"

namespace kivsh {

std::string shellQuote(const std::string& s) {
    // Single quotes keep every byte literal. An embedded quote closes the word, adds an escaped
    // quote and reopens it, so it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

RuntimeCommand runtimeCommand(const Record& rec, const std::vector<std::string>& argv, const std::string& cwd,
                              const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& environ) {
    RuntimeCommand c;
    // An empty runtime name selects the default program. The record's own runtime options come
    // before the exec subcommand.
    c.program = rec.runtime.empty() ? "docker" : rec.runtime;
    c.args = rec.runtimeArgs;
    for (const char* a : {"exec", "-i", "-w"}) c.args.push_back(a);
    c.args.push_back(cwd);
    // A uid of 0 adds no -u pair, so the gid is then ignored.
    if (rec.uid != 0) {
        c.args.push_back("-u");
        c.args.push_back(std::to_string(rec.uid) + ":" + std::to_string(rec.gid));
    }
    c.args.push_back("-e");
    c.args.push_back("HOME=" + (rec.home.empty() ? std::string("/root") : rec.home));
    // Only the names go on the command line. Their values travel in the child environment built
    // below.
    for (const auto& [name, value] : env) {
        c.args.push_back("-e");
        c.args.push_back(name);
    }
    c.args.push_back(rec.container);
    // first marks where argv begins, so the -c search below skips the runtime's own arguments and
    // the container name.
    size_t first = c.args.size();
    c.args.insert(c.args.end(), argv.begin(), argv.end());
    if (!rec.pathPre.empty()) {
        // Only the first -c that has another element after it is rewritten. With pathPre
        // /opt/x/bin, the command ls becomes export PATH='/opt/x/bin':"$PATH"; ls.
        for (size_t i = first; i + 1 < c.args.size(); ++i) {
            if (c.args[i] == "-c") {
                c.args[i + 1] = "export PATH=" + shellQuote(rec.pathPre) + ":\"$PATH\"; " + c.args[i + 1];
                break;
            }
        }
    }
    // Every entry of a forwarded name is dropped, duplicates included, and the map's single value
    // is appended after the rest. Each forwarded name therefore appears exactly once, in name
    // order.
    for (const std::string& kv : environ) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
        c.env.push_back(kv);
    }
    for (const auto& [name, value] : env) c.env.push_back(name + "=" + value);
    return c;
}

namespace {

// The program's path as a PATH search finds it, or an error in the form users know from shells.
kiv::Result<std::string> lookPath(const std::string& name) {
    // A name containing a slash is used as given, without the regular-file or execute checks, so a
    // missing file is reported by spawn instead.
    if (name.find('/') != std::string::npos) return name;
    for (const std::string& dir : kiv::pathEntries(envValue("PATH"))) {
        // An empty PATH entry stands for the current folder.
        std::string cand = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    return kiv::fail("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace

int runRuntime(const RuntimeCommand& cmd) {
    // Every start failure prints one line naming the cause and yields 125.
    auto failed = [](const std::string& why) {
        (void)kiv::writeAll(2, "tarvik sandbox: the sandbox is not reachable: " + why + "\n");
        return 125;
    };
    auto path = lookPath(cmd.program);
    if (!path) return failed(path.error().msg);

    kiv::SpawnOptions o;
    o.program = *path;
    o.argv.push_back(cmd.program);
    o.argv.insert(o.argv.end(), cmd.args.begin(), cmd.args.end());
    o.env = cmd.env;
    // The runtime starts with no signal blocked and SIGPIPE at its default, whatever kivsh holds.
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    o.defaults = deflt;
    auto spawned = kiv::spawn(o);
    if (!spawned) return failed("fork/exec " + *path + ": " + spawned.error().msg);
    pid_t pid = *spawned;

    int status;
    // waitpid is retried when a signal interrupts it. Any other error gives 255, since the child's
    // status can't be read.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 255;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 255;
}

}  // namespace kivsh
