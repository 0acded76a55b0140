#include "cmd/kivsh/revive.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/kivsh/settings.h"
#include "common/fs.h"
#include "common/text.h"

namespace kivsh {

const char* const kRestartHint =
    "restart Tarvik (installs are kept), `tarvik sandbox reset` for a fresh sandbox, or `tarvik sandbox off` "
    "to run this folder on this machine";

std::string reviveFile(const std::string& key) {
    auto home = kivHome();
    // Falls back to a relative directory when kivHome gives none.
    return (home ? *home : std::string(".tarvik/kiv")) + "/kives/" + key + ".revive";
}

std::chrono::milliseconds reviveWait() {
    return millisSetting("TARVIK_KIV_REVIVE_WAIT_MS", std::chrono::milliseconds(60000));
}

namespace {

int64_t epochMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

// Publishes the request only if no request exists: link fails when another kivsh got there first,
// so kivsh processes failing together make one request and the host restarts once.
void writeRequest(const std::string& path, const std::string& body) {
    // A per-process name keeps concurrent writers apart; a leftover from an earlier process with
    // the same pid is removed first.
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    ::unlink(tmp.c_str());
    kiv::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return;
    // fchmod sets 0600 whatever the umask; a failed write or close leaves nothing published.
    bool ok = ::fchmod(fd.get(), 0600) == 0 && kiv::writeAll(fd.get(), body).has_value();
    ok = ::close(fd.release()) == 0 && ok;
    // link fails when path exists, so the first complete file wins and no reader sees a partial
    // one.
    if (ok) (void)::link(tmp.c_str(), path.c_str());
    ::unlink(tmp.c_str());
}

std::string roundedSeconds(std::chrono::milliseconds d) {
    // Rounds to the nearest second: 1000 ms gives 1 s, 1499 ms 1 s, 1500 ms 2 s.
    auto s = (d.count() + 500) / 1000;
    return kiv::durationText(std::chrono::seconds(s));
}

}  // namespace

Revived revive(const std::string& key, const Record& rec, const RemoteError& err) {
    using namespace std::chrono;
    // With revive off the original message is returned unchanged and nothing is written.
    if (!rec.revive) return {std::nullopt, err.msg};
    const milliseconds wait = reviveWait();
    const std::string file = reviveFile(key);

    struct stat st;
    bool exists = ::stat(file.c_str(), &st) == 0;
    if (exists) {
        auto mtime = system_clock::time_point(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
        // Nobody has consumed an old request: nothing answers restart requests.
        if (system_clock::now() - mtime > wait) return {std::nullopt, err.msg + "; no answer to the restart request"};
    }

    const auto began = steady_clock::now();
    nlohmann::ordered_json req;
    req["at"] = epochMillis();
    req["error"] = err.msg;
    req["port"] = rec.port;
    // A recent request is left alone, so concurrent callers share it.
    if (!exists) writeRequest(file, kiv::jsonText(req));

    (void)kiv::writeAll(2, "tarvik sandbox: the sandbox stopped; starting it again...\n");

    while (steady_clock::now() < began + wait) {
        // Polls the record every 150 ms; an unreadable record just means waiting on.
        std::this_thread::sleep_for(milliseconds(150));
        auto next = readRecord(key);
        if (!next) continue;
        if (next->state == "ready") {
            // The same port, no newer stamp and our request still pending: still the old instance.
            bool stale = next->port == rec.port && rec.updated >= next->updated && ::access(file.c_str(), F_OK) == 0;
            if (!stale) return {std::move(*next), ""};
        } else if (next->state == "failed") {
            return {std::nullopt, next->error.empty() ? "it could not start" : next->error};
        } else if (next->state == "off") {
            return {std::nullopt, "the sandbox was turned off for this session"};
        }
    }
    return {std::nullopt, err.msg + "; it did not start again in " + roundedSeconds(wait)};
}

std::string retryFailed(const RemoteError& err) {
    if (err.dial)
        return "tarvik sandbox: the sandbox is not reachable after a restart (" + err.msg + "); " + kRestartHint;
    return "tarvik sandbox: the connection to the sandbox broke during the command (" + err.msg + "); " +
           kRestartHint;
}

}  // namespace kivsh
