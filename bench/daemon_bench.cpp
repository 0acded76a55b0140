// vantor-pty's daemon against tmux 3.3a on the same work, one run each, alternating:
// - drain: a 64 miB colour-heavy file `cat` in a terminal, one observer attached (ours) against a tmux
//   session running the same `cat` until its pane ends;
// - echo: a byte written to a `cat` terminal until it shows in the output (ours: output frame; tmux:
//   control mode's %output), p50 and p99;
// - snapshot: a snapshot request against `tmux capture-pane -p`;
// - memory: the daemon's resident size with 50 idle and with 50 full-history terminals against the
//   tmux server's with 50 windows.
// Usage: daemon_bench VANTOR_PTY_BINARY. Prints one line per figure: name, ours, tmux.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/service_client.h"
#include "protocol/frame.h"
#include "protocol/response.h"

extern char** environ;

namespace {

using namespace vantor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;


// Prints the message after the program's name on standard error and exits with status 1 at once.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "daemon_bench: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps a Result: on error it dies with the label and the error's text, otherwise it moves the
// value out.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().what());
    return std::move(*r);
}
// The same check for a Result that carries no value.
void must(Result<> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().what());
}

// Converts a duration to fractional milliseconds, so 1500 µs gives 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs a command to its end; its output, or death when it fails and `check` is set.
std::string run(const std::vector<std::string>& args, bool check = true) {
    // The child's standard output goes into this pipe and its standard error to /dev/null.
    // O_CLOEXEC keeps the pipe ends out of the child apart from the dup2'd copy on fd 1.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp looks the program up in PATH, so a bare "tmux" is enough.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The read loop ends at end of file. That only comes once every write end is closed, which is
    // why the parent closes its own copy first.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Both a non-zero exit status and death by a signal count as failure, but only when check is
    // set.
    if (check && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) die("failed: " + args[0] + " " + args[1]);
    return text;
}

// Runs a command with its output and errors discarded. Returns true only for a normal exit with
// status 0, which makes it a cheap poll for has-session.
bool succeeds(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Finds the VmRSS line in /proc/PID/status. stoul skips the spaces after the colon and stops at "
// kB", so the value is in KiB. Returns 0 when the file or the line is missing.
size_t rssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// Takes the vector by value so the caller's order stays as it was. Picks the element at
// floor(p·n), capped at n−1: with 200 samples, p 0.5 gives index 100 and p 0.99 gives index 198.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A terminal running sh -c SCRIPT in "/" at 120×40, the same size the tmux sessions get from -x
// 120 -y 40.
protocol::CreateRequest shell(const std::string& script) {
    protocol::CreateRequest c;
    c.program = "sh";
    c.args = {"-c", script};
    c.cwd = "/";
    c.cols = 120;
    c.rows = 40;
    return c;
}

// Every tmux command goes to a private server named by sock through -L, with -f /dev/null so no
// user configuration changes the results.
struct Tmux {
    std::string sock;
    std::vector<std::string> cmd(std::vector<std::string> rest) const {
        std::vector<std::string> all{"tmux", "-L", sock, "-f", "/dev/null"};
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    }
    // Runs the tmux command and returns its standard output.
    std::string operator()(std::vector<std::string> rest, bool check = true) const { return run(cmd(rest), check); }
};

// Reads a subscription until Exited; false when the stream ended before it.
bool drainToExit(client::Subscription& sub) {
    // A failed frame read counts as the end of the stream. Output events and any other responses
    // are skipped; only Exited ends the loop with true.
    for (;;) {
        auto e = protocol::readEventFrame(sub.stream.get());
        if (!e) return false;
        if (auto* r = std::get_if<protocol::Response>(&e->value))
            if (std::holds_alternative<protocol::Response::Exited>(r->value)) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: daemon_bench VANTOR_PTY_BINARY");
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp fills in the Xs. The directory holds the generated files and the daemon's runtime
    // folder, and all of it is removed at the end.
    char tmpl[] = "/tmp/vantor-pty-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    // BENCH_ROUNDS sets the number of drain rounds, and the best one is kept; the default is 3.
    const int rounds = std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 3;

    // The colour-heavy file: ten SGR-coloured words per line.
    const fs::path file = dir / "colour.txt";
    {
        std::ofstream out(file, std::ios::binary);
        size_t written = 0;
        for (unsigned n = 0; written < (size_t(64) << 20); ++n) {
            std::string line;
            for (int w = 0; w < 10; ++w)
                line += "\x1b[38;5;" + std::to_string((n + w) % 256) + "m" + "word" + std::to_string(w) + "\x1b[0m ";
            line += "\n";
            out << line;
            written += line.size();
        }
    }
    // The rate uses the file's real size, which is slightly over 64 MiB, not the target.
    const double mib = double(fs::file_size(file)) / (1 << 20);

    auto client = must(client::startOwnedService(dir / "rt" / "bench", fs::path(argv[1])), "start daemon");
    // The daemon's pid from its registration, used later for the memory figures.
    const pid_t daemonPid = pid_t(client.registration().pid);
    Tmux tmux{"vantor-bench-" + std::to_string(::getpid())};
    // The "keep" session lasts the whole run. It is the echo and capture target, holds the memory
    // test's windows, and keeps the server alive, so tmuxPid stays valid.
    tmux({"new-session", "-d", "-s", "keep", "-x", "120", "-y", "40", "stty raw -echo; exec cat"});
    // #{pid} expands to the tmux server's pid.
    const pid_t tmuxPid = pid_t(std::stoi(tmux({"display-message", "-p", "-t", "keep", "#{pid}"})));

    // Drain.
    double oursBest = 1e18, tmuxBest = 1e18;
    for (int i = 0; i < rounds; ++i) {
        // "read _" holds the shell until a line arrives. That way the observer is attached before
        // any output, and the clock starts at the newline rather than at creation.
        auto t = must(client.createTerminal(shell("read _; exec cat '" + file.string() + "'")), "create");
        auto sub = must(client.subscribe(t.id, 0, "bench", protocol::Role::Observer, false), "subscribe");
        const auto start = Clock::now();
        const uint8_t nl = '\n';
        // This newline releases the read; the measured time runs from here until Exited.
        must(client.write(t.id, std::nullopt, std::span(&nl, 1)), "write");
        if (!drainToExit(sub)) die("the observer's stream ended before the exit");
        oursBest = std::min(oursBest, ms(Clock::now() - start));
        (void)client.terminate(t.id);

        // The tmux figure includes starting the session and polling every 5 ms. The session
        // disappears once its only pane's cat exits.
        const auto tstart = Clock::now();
        tmux({"new-session", "-d", "-s", "run", "-x", "120", "-y", "40", "cat '" + file.string() + "'"});
        while (succeeds(tmux.cmd({"has-session", "-t", "run"}))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tmuxBest = std::min(tmuxBest, ms(Clock::now() - tstart));
    }
    // MiB/s is MiB divided by seconds; for example, 64.1 MiB in 500 ms gives 128.2.
    std::printf("drain %.1f MiB/s %.1f MiB/s\n", mib / (oursBest / 1000), mib / (tmuxBest / 1000));

    // Echo round trip.
    {
        // In raw mode with echo off, the terminal neither buffers lines nor echoes, so each byte
        // reaches cat at once and only cat's output returns it.
        auto t = must(client.createTerminal(shell("stty raw -echo; exec cat")), "create cat");
        auto sub = must(client.subscribe(t.id, 0, "echo", protocol::Role::Controller, false), "subscribe");
        // Gives the shell time to run stty before the first byte is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> ours;
        for (int i = 0; i < 200; ++i) {
            const uint8_t byte = uint8_t('a' + i % 26);
            const auto start = Clock::now();
            must(client.write(t.id, std::string("echo"), std::span(&byte, 1)), "write");
            // Reads frames until an output frame contains the byte written; all other events are
            // passed over.
            for (bool seen = false; !seen;) {
                auto e = must(protocol::readEventFrame(sub.stream.get()), "echo frame");
                if (auto* o = std::get_if<protocol::StreamEvent::Output>(&e.value))
                    seen = std::find(o->data.begin(), o->data.end(), byte) != o->data.end();
            }
            ours.push_back(ms(Clock::now() - start));
        }
        // tmux control mode: send-keys on the control client, wait for the pane's %output.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) die("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The control client reads its commands from the in pipe and writes its notifications into
        // the out pipe.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        auto args = tmux.cmd({"-C", "attach-session", "-t", "keep"});
        std::vector<char*> argv2;
        for (auto& a : args) argv2.push_back(a.data());
        argv2.push_back(nullptr);
        pid_t ctl;
        if (posix_spawnp(&ctl, "tmux", &fa, nullptr, argv2.data(), environ) != 0) die("tmux -C");
        ::close(in[0]);
        ::close(out[1]);
        std::string pending;
        // Collects output until the needle appears, then drops everything buffered, so the next
        // wait only sees new data.
        auto waitFor = [&](const std::string& needle) {
            char buf[4096];
            while (pending.find(needle) == std::string::npos) {
                ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) die("tmux control mode ended");
                pending.append(buf, size_t(n));
            }
            pending.clear();
        };
        std::vector<double> theirs;
        for (int i = 0; i < 200; ++i) {
            const char byte = char('a' + i % 26);
            // -l sends the character literally rather than as a key name.
            const std::string line = std::string("send-keys -t keep -l ") + byte + "\n";
            const auto start = Clock::now();
            if (::write(in[1], line.data(), line.size()) < 0) die("write to tmux");
            // Any %output line matches here, because "keep" has only its single pane at this
            // point.
            waitFor("%output %");  // the pane's output notification
            theirs.push_back(ms(Clock::now() - start));
        }
        ::close(in[1]);
        ::waitpid(ctl, nullptr, 0);
        ::close(out[0]);
        std::printf("echo-p50 %.3f ms %.3f ms\n", percentile(ours, 0.5), percentile(theirs, 0.5));
        std::printf("echo-p99 %.3f ms %.3f ms\n", percentile(ours, 0.99), percentile(theirs, 0.99));

        // Snapshot of a screen with text on it.
        std::vector<double> snap, capture;
        // The two tools alternate within each round and capture the same screen, which the echo
        // test left filled with letters.
        for (int i = 0; i < 200; ++i) {
            auto start = Clock::now();
            must(client.snapshot(t.id), "snapshot");
            snap.push_back(ms(Clock::now() - start));
            start = Clock::now();
            // Each capture starts a new tmux client process, so its time includes that process
            // start.
            tmux({"capture-pane", "-p", "-t", "keep"});
            capture.push_back(ms(Clock::now() - start));
        }
        std::printf("snapshot %.3f ms %.3f ms\n", percentile(snap, 0.5), percentile(capture, 0.5));
        (void)client.terminate(t.id);
    }

    // Memory: 50 idle terminals, then 50 that have each printed 3 miB (a full 2 miB history).
    {
        // part.txt holds the first 3 MiB of the colour file; 3 << 20 is 3145728 bytes.
        const fs::path part = dir / "part.txt";
        {
            std::ifstream in(file, std::ios::binary);
            std::ofstream out(part, std::ios::binary);
            std::vector<char> buf(3 << 20);
            in.read(buf.data(), std::streamsize(buf.size()));
            // gcount limits the write to what was actually read.
            out.write(buf.data(), in.gcount());
        }
        std::vector<uint64_t> ids;
        // Each terminal waits at read, then prints part.txt, then stays alive running an idle cat.
        for (int i = 0; i < 50; ++i) ids.push_back(must(client.createTerminal(shell("read _; exec cat '" + part.string() + "'; exec cat")), "create").id);
        // The limit is set globally before the windows exist, so each new window gets the larger
        // scrollback.
        tmux({"set-option", "-g", "history-limit", "100000"});
        // The windows become numbers 1 to 50, after keep's first window at 0, which the send-keys
        // targets below rely on.
        for (int i = 0; i < 50; ++i) tmux({"new-window", "-d", "-t", "keep", "sh -c 'read _; cat " + part.string() + "; exec cat'"});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::printf("memory-idle %zu KiB %zu KiB\n", rssKiB(daemonPid), rssKiB(tmuxPid));
        const uint8_t nl = '\n';
        for (auto id : ids) must(client.write(id, std::nullopt, std::span(&nl, 1)), "write");
        // Failures are ignored here (check is false).
        for (int w = 1; w <= 50; ++w) tmux({"send-keys", "-t", "keep:" + std::to_string(w), "Enter"}, false);
        // Polls every 200 ms until every listed terminal's outputTail reaches 3 MiB. After 120 s
        // it goes on even if some have not.
        for (auto deadline = Clock::now() + std::chrono::seconds(120); Clock::now() < deadline;) {
            auto list = must(client.listTerminals(), "list");
            if (std::all_of(list.begin(), list.end(), [](auto& t) { return t.outputTail >= (3u << 20); })) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // tmux gets a fixed 5 s instead, since it offers no progress figure to wait for.
        std::this_thread::sleep_for(std::chrono::seconds(5));  // tmux has no offset to wait for
        std::printf("memory-full %zu KiB %zu KiB\n", rssKiB(daemonPid), rssKiB(tmuxPid));
        for (auto id : ids) (void)client.terminate(id);
    }

    // check is false, so a server that has already gone does not end the run here.
    tmux({"kill-server"}, false);
    client.release();
    fs::remove_all(dir);
    return 0;
}
