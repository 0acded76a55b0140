// exec_bench: commands run in a throwaway sandbox (kivd on a busybox root, started as the runner
// starts it), timed against the tool a user would otherwise pick, in the same run:
//   kivd exec round trip and output throughput   vs  nsenter into the same namespaces;
//   kivsh -c true                               vs  bash -c true, nsenter, podman exec;
//   kivsh output of dd bs=1M                    vs  a plain pipe, podman exec; of busybox head vs bash.
// Prints one Markdown table row per comparison: | benchmark | ours | peer | peer's figure | ratio |.
// Usage: exec_bench BIN_DIR [ROUNDS] [MIB] [DD_MIB] [PODMAN_ROUNDS]   (as root; BENCH_PODMAN_CTR names a
// running container of the same busybox image for the podman rows)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bench/bench_exit.h"
#include "tests/harness/client.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/testroot.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What a failure or an interrupt must stop and remove.
std::mutex gCleanupMu;
std::unique_ptr<kivtest::Sandbox> gSandbox;
std::unique_ptr<kivtest::TempDir> gHome;

void cleanup() {
    std::lock_guard lk(gCleanupMu);
    if (gSandbox) gSandbox->stop();
    gSandbox.reset();
    gHome.reset();
}

using bench::die;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Runs argv with the given extra environment; standard output is read and counted (or sent to
// /dev/null). Returns the byte count; a failing command ends the benchmark.
size_t run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool countOutput) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int p[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (countOutput) {
        if (::pipe2(p, O_CLOEXEC) != 0) die("pipe failed");
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    // Children get the default signal mask, not the one of this program's signal thread.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) die("cannot start " + argv[0]);
    size_t n = 0;
    if (countOutput) {
        ::close(p[1]);
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t r = ::read(p[0], buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            n += size_t(r);
        }
        ::close(p[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " " + argv.back() + " failed");
    return n;
}

// One exec through kivd; returns the bytes of standard output.
size_t kivdExec(const kivtest::Sandbox& sb, const std::vector<std::string>& argv) {
    auto fd = sb.dial();
    if (!fd) die("dial: " + fd.error().msg);
    kivtest::Client c(std::move(*fd));
    if (!c.send(kivtest::execRequest(sb.token(), argv))) die("send failed");
    size_t n = 0;
    for (;;) {
        auto f = c.next();
        if (!f) die("kivd stream ended early: " + f.error().msg);
        if (f->kind == proto::kKindStdout) n += f->payload.size();
        if (f->kind == proto::kKindError) die("kivd: " + std::string(f->payload));
        if (f->kind == proto::kKindExit) break;
    }
    return n;
}

void row(const std::string& name, const std::string& ours, const std::string& peer, const std::string& peerFig,
         double ratio, const std::string& ratioNote) {
    std::printf("| %s | %s | %s | %s | %.2f%s |\n", name.c_str(), ours.c_str(), peer.c_str(), peerFig.c_str(), ratio,
                ratioNote.c_str());
    std::fflush(stdout);
}

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// "1.23 ms (1.10-1.80)": the median and the range it came from.
std::string figure(const Spread& s, const char* unit, int decimals) {
    char b[96];
    std::snprintf(b, sizeof b, "%.*f %s (%.*f-%.*f)", decimals, s.median, unit, decimals, s.min, decimals, s.max);
    return b;
}

// Times of `rounds` rounds, each running every one of `runs` once in turn (the first is ours).
std::vector<Spread> latency(int rounds, const std::vector<std::function<void()>>& runs) {
    for (const auto& r : runs) r();  // warm each
    std::vector<std::vector<double>> t(runs.size());
    for (int i = 0; i < rounds; ++i) {
        for (size_t k = 0; k < runs.size(); ++k) {
            auto t0 = Clock::now();
            runs[k]();
            t[k].push_back(msSince(t0));
        }
    }
    std::vector<Spread> out;
    for (auto& v : t) out.push_back(spread(v));
    return out;
}

// miB/s of `rounds` rounds, each running every one of `runs` once in turn; each must deliver `bytes`.
std::vector<Spread> throughput(size_t bytes, int rounds, const std::vector<std::function<size_t()>>& runs) {
    const double mib = double(bytes) / (1 << 20);
    std::vector<std::vector<double>> t(runs.size());
    for (int i = 0; i < rounds; ++i) {
        for (size_t k = 0; k < runs.size(); ++k) {
            auto t0 = Clock::now();
            if (runs[k]() != bytes) die("short output in run " + std::to_string(k));
            t[k].push_back(mib / (msSince(t0) / 1000));
        }
    }
    std::vector<Spread> out;
    for (auto& v : t) out.push_back(spread(v));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: exec_bench BIN_DIR [ROUNDS] [MIB] [DD_MIB] [PODMAN_ROUNDS]");
    char* abs = ::realpath(argv[1], nullptr);
    if (!abs) die(std::string("no such folder: ") + argv[1]);
    const std::string bin = abs;
    std::free(abs);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    const size_t bytes = size_t(argc > 3 ? std::atoi(argv[3]) : 256) << 20;
    const size_t ddBytes = size_t(argc > 4 ? std::atoi(argv[4]) : 1024) << 20;
    const int podmanRounds = argc > 5 ? std::atoi(argv[5]) : 30;
    if (::geteuid() != 0) die("run as root (namespaces)");

    bench::kGProgram = "exec_bench";
    bench::gCleanup = cleanup;
    bench::watchSignals();
    kivtest::SandboxOptions opts;
    opts.kivd = bin + "/kivd";
    auto started = kivtest::Sandbox::start(opts);
    if (!started) die("sandbox: " + started.error().msg);
    {
        std::lock_guard lk(gCleanupMu);
        gSandbox = std::move(*started);
    }
    kivtest::Sandbox* sb = gSandbox.get();
    const std::string pid = std::to_string(sb->pid());
    const std::vector<std::string> nsenter = {"nsenter", "--target", pid, "--mount", "--pid", "--root", "--wd", "--"};
    auto inside = [&](std::vector<std::string> cmd) {
        std::vector<std::string> a = nsenter;
        a.insert(a.end(), cmd.begin(), cmd.end());
        return a;
    };
    const std::string count = std::to_string(bytes);
    const std::vector<std::string> produce = {"/usr/bin/head", "-c", count, "/dev/zero"};

    const std::string n = std::to_string(rounds);
    auto rt = latency(rounds, {[&] { kivdExec(*sb, {"/bin/true"}); }, [&] { run(inside({"/bin/true"}), {}, false); }});
    row("exec round trip (`true`), median (min-max) of " + n, figure(rt[0], "ms", 2), "nsenter", figure(rt[1], "ms", 2),
        rt[0].median / rt[1].median, " (time)");

    auto tp = throughput(bytes, 3, {[&] { return kivdExec(*sb, produce); }, [&] { return run(inside(produce), {}, true); }});
    row("exec output throughput (" + std::to_string(bytes >> 20) + " MiB), median (min-max) of 3", figure(tp[0], "MiB/s", 0),
        "nsenter", figure(tp[1], "MiB/s", 0), tp[0].median / tp[1].median, " (speed)");

    // kivsh finds the sandbox through its record.
    {
        std::lock_guard lk(gCleanupMu);
        gHome = std::make_unique<kivtest::TempDir>("kivbench");
    }
    const kivtest::TempDir& home = *gHome;
    const std::string project = home / "project";
    kivtest::writeFile(project + "/.keep", "");
    std::string record = "{\"v\":1,\"key\":\"bench\",\"state\":\"ready\",\"host\":\"127.0.0.1\",\"port\":" +
                         std::to_string(sb->port()) + ",\"token\":\"" + sb->token() + "\",\"root\":\"" +
                         project + "\",\"croot\":\"/tmp\",\"shell\":\"/bin/sh\"}";
    kivtest::writeFile(home / "kiv/kives/bench.json", record, 0600);
    if (::chdir(project.c_str()) != 0) die("chdir failed");
    const std::vector<std::string> env = {"TARVIK_KIV_HOME=" + home / "kiv", "TARVIK_KIV_KEY=bench"};
    const std::string kivsh = bin + "/kivsh";
    // A running container of the same busybox image, made by exec.sh; empty when podman is missing.
    const char* ctrEnv = std::getenv("BENCH_PODMAN_CTR");
    const std::string ctr = ctrEnv ? ctrEnv : "";
    auto inPodman = [&](std::vector<std::string> cmd) {
        std::vector<std::string> a = {"podman", "exec", ctr};
        a.insert(a.end(), cmd.begin(), cmd.end());
        return a;
    };

    // One command, a process each, end to end.
    auto one = latency(rounds, {[&] { run({kivsh, "-c", "true"}, env, false); },
                                [&] { run({"bash", "-c", "true"}, {}, false); },
                                [&] { run(inside({"/bin/true"}), {}, false); }});
    const std::string what = "`kivsh -c true`, median (min-max) of ";
    row(what + n, figure(one[0], "ms", 2), "`bash -c true` (floor)", figure(one[1], "ms", 2), one[0].median / one[1].median,
        " (time)");
    row(what + n, figure(one[0], "ms", 2), "`nsenter ... /bin/true`", figure(one[2], "ms", 2),
        one[0].median / one[2].median, " (time)");
    if (!ctr.empty()) {
        auto pr = latency(podmanRounds, {[&] { run({kivsh, "-c", "true"}, env, false); },
                                         [&] { run(inPodman({"/bin/true"}), {}, false); }});
        row(what + std::to_string(podmanRounds), figure(pr[0], "ms", 2), "`podman exec CTR true`", figure(pr[1], "ms", 1),
            pr[0].median / pr[1].median, " (time)");
    }

    // Output in large blocks: the same busybox dd in the sandbox, in the container and straight into a pipe.
    const std::string blocks = std::to_string(ddBytes >> 20);
    const std::string dd = "dd if=/dev/zero bs=1M count=" + blocks + " 2>/dev/null";
    std::vector<std::function<size_t()>> ddRuns = {[&] { return run({kivsh, "-c", dd}, env, true); },
                                                   [&] { return run({"sh", "-c", "busybox " + dd}, {}, true); }};
    if (!ctr.empty()) ddRuns.push_back([&] { return run(inPodman({"sh", "-c", dd}), {}, true); });
    auto big = throughput(ddBytes, 3, ddRuns);
    const std::string ddWhat = "`kivsh -c 'dd if=/dev/zero bs=1M count=" + blocks + "'`, median (min-max) of 3";
    row(ddWhat, figure(big[0], "MiB/s", 0), "a plain pipe (floor)", figure(big[1], "MiB/s", 0),
        big[0].median / big[1].median, " (speed)");
    if (!ctr.empty())
        row(ddWhat, figure(big[0], "MiB/s", 0), "`podman exec CTR dd ...`", figure(big[2], "MiB/s", 0),
            big[0].median / big[2].median, " (speed)");

    const std::string cmd = "head -c " + count + " /dev/zero";
    // The second producer, busybox head's small writes; the sandbox's head is this busybox.
    auto small = throughput(bytes, 3, {[&] { return run({kivsh, "-c", cmd}, env, true); },
                                       [&] { return run({"bash", "-c", "busybox " + cmd}, {}, true); }});
    row("kivsh output throughput, busybox `head -c` (" + std::to_string(bytes >> 20) + " MiB), median (min-max) of 3",
        figure(small[0], "MiB/s", 0), "bash", figure(small[1], "MiB/s", 0), small[0].median / small[1].median, " (speed)");

    if (::chdir("/") != 0) die("chdir failed");
    cleanup();
    return 0;
}
