// files_bench: kivd's first-boot baseline, change list and tar export on a root of about 100k entries,
// timed against the tools a user would otherwise pick, in the same run:
//   first-boot baseline and changes  vs  find / -xdev -printf '%p %s %T@ %m\n' | gzip over the same root;
//   tar export of the root's files   vs  GNU tar of the same list into a pipe.
// Prints one Markdown table row per comparison. Usage: files_bench ROOT ROUNDS   (as root)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<kivtest::Sandbox> gSandbox;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "files_bench: %s\n", what.c_str());
    if (gSandbox) gSandbox->stop();
    std::exit(1);
}

double secsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

kivtest::Reply request(proto::Request req) {
    req.token = gSandbox->token();
    auto fd = gSandbox->dial();
    if (!fd) die("dial: " + fd.error().msg);
    kivtest::Client c(std::move(*fd));
    if (!c.send(req)) die("send");
    auto rep = c.collect();
    if (!rep.exit || rep.exit->code != 0)
        die(req.op + " failed: " + (rep.errors.empty() ? rep.readError : rep.errors[0]));
    return rep;
}

// The tar export's size, its data counted and dropped as it arrives (as a client streaming it on would).
size_t tarBytes(proto::Request req) {
    req.token = gSandbox->token();
    auto fd = gSandbox->dial();
    if (!fd) die("dial: " + fd.error().msg);
    kivtest::Client c(std::move(*fd));
    if (!c.send(req)) die("send");
    size_t n = 0;
    for (;;) {
        auto f = c.next();
        if (!f) die("tar: " + f.error().msg);
        if (f->kind == proto::kKindData) n += f->payload.size();
        if (f->kind == proto::kKindError) die("tar: " + std::string(f->payload));
        if (f->kind == proto::kKindExit) return n;
    }
}

double timeShell(const std::string& cmd) {
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
    return secsSince(t0);
}

long statusKiB(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: files_bench ROOT ROUNDS");
    const std::string lower = argv[1];
    int rounds = std::max(1, std::atoi(argv[2]));

    kivtest::SandboxOptions opts;
    opts.lower = lower;
    auto t0 = Clock::now();
    auto sb = kivtest::Sandbox::start(opts);
    if (!sb) die("sandbox: " + sb.error().msg);
    gSandbox = std::move(*sb);
    double startSecs = secsSince(t0);
    // "baseline: N entries in D (err=...)"
    std::string log = gSandbox->log();
    auto at = log.find("baseline: ");
    if (at == std::string::npos) die("no baseline line in kivd's log:\n" + log);
    long entries = std::atol(log.c_str() + at + 10);
    std::string took = log.substr(log.find(" in ", at) + 4);
    took = took.substr(0, took.find(' '));
    double baseSecs = std::atof(took.c_str()) / (took.ends_with("ms") ? 1000.0 : 1.0);
    if (took.ends_with("µs")) baseSecs = 0;
    std::fprintf(stderr, "files: sandbox up in %.2f s, baseline of %ld entries in %s\n", startSecs, entries, took.c_str());

    // The peer walks the same overlay root the way kivd does, from the host through /proc/PID/root.
    const std::string root = gSandbox->hostPath("/");
    const std::string findCmd = "find " + root + "/ -xdev -printf '%p %s %T@ %m\\n' | gzip > /dev/null";
    double findSecs = 1e9;
    for (int r = 0; r < rounds; ++r) findSecs = std::min(findSecs, timeShell("bash -c \"" + findCmd + "\""));

    proto::Request touch;
    touch.op = "exec";
    touch.root = true;
    touch.argv = {"/bin/sh", "-c", "touch /new && echo x >> /usr/share/changed-file && rm -f /etc/motd"};
    request(touch);
    proto::Request changes;
    changes.op = "changes";
    t0 = Clock::now();
    auto first = request(changes);
    double firstSecs = secsSince(t0);
    double changesSecs = firstSecs;
    for (int r = 1; r < rounds; ++r) {
        t0 = Clock::now();
        request(changes);
        changesSecs = std::min(changesSecs, secsSince(t0));
    }
    size_t changed = nlohmann::json::parse(first.data).size();
    long hwm = 0;
    for (pid_t p : gSandbox->processes()) hwm = std::max(hwm, statusKiB(p, "VmHWM:"));

    // The export: every regular file below /usr, in one request.
    proto::Request walk;
    walk.op = "walk";
    walk.paths = {"/usr"};
    auto listing = nlohmann::json::parse(request(walk).data);
    std::vector<std::string> files;
    for (const auto& e : listing["entries"])
        if (e["type"] == "file") files.push_back(e["path"]);
    std::string listFile = "/tmp/kiv-bench-tarlist." + std::to_string(::getpid());
    {
        std::ofstream l(listFile);
        for (const auto& f : files) l << f.substr(1) << "\n";
    }
    proto::Request tar;
    tar.op = "tar";
    tar.paths = files;
    double tarSecs = 1e9, gnuSecs = 1e9;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        t0 = Clock::now();
        bytes = tarBytes(tar);
        tarSecs = std::min(tarSecs, secsSince(t0));
        gnuSecs = std::min(gnuSecs, timeShell("tar -C " + root + " --no-recursion -cf - -T " + listFile + " | cat > /dev/null"));
    }
    ::unlink(listFile.c_str());
    gSandbox->stop();
    gSandbox.reset();

    double mb = double(bytes) / 1e6;
    std::printf("| kivd first-boot baseline (%ld entries) | %.2f s | find -xdev -printf \\| gzip | %.2f s | %.2f (time) |\n",
                entries, baseSecs, findSecs, baseSecs / findSecs);
    std::printf("| kivd changes (%ld entries, %zu changes), first (with the baseline's load) | %.2f s, kivd peak %ld MiB | find -xdev -printf \\| gzip | %.2f s | %.2f (time) |\n",
                entries, changed, firstSecs, hwm / 1024, findSecs, firstSecs / findSecs);
    std::printf("| kivd changes (same), best of %d | %.2f s | find -xdev -printf \\| gzip | %.2f s | %.2f (time) |\n",
                rounds, changesSecs, findSecs, changesSecs / findSecs);
    std::printf("| kivd tar export (%zu files, %.0f MB), best of %d | %.0f MB/s | GNU tar -T list \\| cat | %.0f MB/s | %.2f (speed) |\n",
                files.size(), mb, rounds, mb / tarSecs, mb / gnuSecs, gnuSecs / tarSecs);
    return 0;
}
