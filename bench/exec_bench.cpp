// exec_bench: commands run in a throwaway sandbox (kivd on a busybox root, started as the runner
// starts it), timed against the tool a user would otherwise pick, in the same run:
//   kivd exec round trip and output throughput   vs  nsenter into the same namespaces;
//   kivsh -c true and kivsh output throughput   vs  bash -c.
// Prints one Markdown table row per comparison: | benchmark | ours | peer | peer's figure | ratio |.
// Usage: exec_bench BIN_DIR [ROUNDS] [MIB]   (as root)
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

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
        if (f->kind == proto::KindStdout) n += f->payload.size();
        if (f->kind == proto::KindError) die("kivd: " + std::string(f->payload));
        if (f->kind == proto::KindExit) break;
    }
    return n;
}

void row(const std::string& name, const std::string& ours, const std::string& peer, const std::string& peerFig,
         double ratio, const std::string& ratioNote) {
    std::printf("| %s | %s | %s | %s | %.2f%s |\n", name.c_str(), ours.c_str(), peer.c_str(), peerFig.c_str(), ratio,
                ratioNote.c_str());
    std::fflush(stdout);
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Median times of `rounds` alternating runs of the two.
std::pair<double, double> latency(int rounds, const std::function<void()>& ours, const std::function<void()>& peer) {
    ours();
    peer();  // warm both
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        ours();
        a.push_back(msSince(t0));
        t0 = Clock::now();
        peer();
        b.push_back(msSince(t0));
    }
    return {median(a), median(b)};
}

// Best MiB/s of three alternating runs of each.
std::pair<double, double> throughput(size_t bytes, const std::function<size_t()>& ours,
                                     const std::function<size_t()>& peer) {
    double a = 0, b = 0;
    const double mib = double(bytes) / (1 << 20);
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        if (ours() != bytes) die("short output through ours");
        a = std::max(a, mib / (msSince(t0) / 1000));
        t0 = Clock::now();
        if (peer() != bytes) die("short output through the peer");
        b = std::max(b, mib / (msSince(t0) / 1000));
    }
    return {a, b};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: exec_bench BIN_DIR [ROUNDS] [MIB]");
    char* abs = ::realpath(argv[1], nullptr);
    if (!abs) die(std::string("no such folder: ") + argv[1]);
    const std::string bin = abs;
    std::free(abs);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    const size_t bytes = size_t(argc > 3 ? std::atoi(argv[3]) : 256) << 20;
    if (::geteuid() != 0) die("run as root (namespaces)");

    bench::gProgram = "exec_bench";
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

    auto [k, n] = latency(rounds, [&] { kivdExec(*sb, {"/bin/true"}); }, [&] { run(inside({"/bin/true"}), {}, false); });
    row("exec round trip (`true`), median of " + std::to_string(rounds), fmt("%.2f ms", k), "nsenter", fmt("%.2f ms", n),
        k / n, " (time)");

    auto [kt, nt] = throughput(bytes, [&] { return kivdExec(*sb, produce); }, [&] { return run(inside(produce), {}, true); });
    row("exec output throughput (" + std::to_string(bytes >> 20) + " MiB)", fmt("%.0f MiB/s", kt), "nsenter",
        fmt("%.0f MiB/s", nt), kt / nt, " (speed)");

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

    auto [s, b] = latency(rounds, [&] { run({kivsh, "-c", "true"}, env, false); },
                          [&] { run({"bash", "-c", "true"}, {}, false); });
    row("`kivsh -c true` against `bash -c true`, median of " + std::to_string(rounds), fmt("%.2f ms", s), "bash",
        fmt("%.2f ms", b), s / b, " (time)");

    const std::string cmd = "head -c " + count + " /dev/zero";
    // The same producer on both sides: the sandbox's head is this busybox.
    auto [st, bt] = throughput(bytes, [&] { return run({kivsh, "-c", cmd}, env, true); },
                               [&] { return run({"bash", "-c", "busybox " + cmd}, {}, true); });
    row("kivsh output throughput (" + std::to_string(bytes >> 20) + " MiB)", fmt("%.0f MiB/s", st), "bash",
        fmt("%.0f MiB/s", bt), st / bt, " (speed)");

    if (::chdir("/") != 0) die("chdir failed");
    cleanup();
    return 0;
}
