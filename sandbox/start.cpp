/*
 * Helpers for starting a sandbox: parsing SRC=DST binds, a one-line end of a log file, environment
 * look-ups, building kivd's environment, and the --foreground wait. Each function stands alone;
 * none keeps state between calls.
 */
#include "sandbox/start.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "sandbox/paths.h"
#include "common/fs.h"
#include "common/text.h"

namespace kivrun {

using kiv::Fd;
using kiv::Result;
using kiv::fail;

namespace {

// The part before the first "=", or the whole entry when it has none.
std::string nameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

Result<BindSpec> parseBind(std::string_view text) {
    // The last "=/" lets SRC contain "=": "a=b=/x" gives SRC "a=b" and DST "/x"; a match at 0
    // means an empty SRC.
    size_t at = text.rfind("=/");
    if (at == std::string_view::npos || at == 0) return fail("bad bind " + kiv::quote(text) + " (SRC=DST)");
    return BindSpec{absPath(text.substr(0, at)), cleanPath(text.substr(at + 1)), false};
}

std::string tail(const std::string& file, size_t n) {
    auto text = kiv::readFile(file);
    std::string t(kiv::trimSpace(text ? *text : ""));
    // Trimming comes first, so the n bytes kept end at the last non-space character.
    if (t.size() > n) t = t.substr(t.size() - n);
    std::string out;
    for (char c : t) {
        if (c == '\n') out += " | ";
        else out += c;
    }
    return out;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
    std::string prefix = std::string(name) + "=";
    // Searching from the back makes the last entry of a name win.
    for (auto it = env.rbegin(); it != env.rend(); ++it)
        if (it->starts_with(prefix)) return it->substr(prefix.size());
    return "";
}

bool hasKey(const std::vector<std::string>& env, std::string_view name) {
    std::string prefix = std::string(name) + "=";
    for (const auto& e : env)
        if (e.starts_with(prefix)) return true;
    return false;
}

std::string resolvFile() {
    char* p = ::realpath("/etc/resolv.conf", nullptr);
    if (!p) return "";
    std::string s = p;
    std::free(p);
    return s;
}

std::vector<std::string> kivdEnv(const std::vector<std::string>& image, const std::vector<std::string>& given) {
    std::vector<std::string> env;
    for (const auto& e : image)
        if (!e.starts_with("KIVD_")) env.push_back(e);
    if (!hasKey(env, "PATH")) env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // kivd takes the first entry of a name: a later value must replace, not follow.
    for (const auto& g : given) {
        std::string prefix = nameOf(g) + "=";
        // Bare "NAME" entries with no "=" go too: a given "A=2" over an image "A=1" removes "A=1"
        // and appends "A=2".
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix) || e == nameOf(g); });
        env.push_back(g);
    }
    return env;
}

void keep(const std::function<void()>& stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    // The signals are blocked first so they arrive on the signalfd instead of ending the process.
    Fd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
    for (;;) {
        struct pollfd p[2] = {{0, POLLIN, 0}, {sfd.get(), POLLIN, 0}};
        // If signalfd failed, only standard input is polled.
        int n = ::poll(p, sfd ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents & POLLIN) break;
        if (p[0].revents) {
            char buf[256];
            ssize_t r = ::read(0, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            // End of input or a read error ends the wait like a signal.
            if (r <= 0) break;
        }
    }
    // The signals stay blocked: kivrun ends normally after the stop.
    if (stop) stop();
}

}  // namespace kivrun
