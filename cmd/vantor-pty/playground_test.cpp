// The playground driven as a person would: piped input for the plain paths, tmux for the
// interactive ones.
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace vantor::cli {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;
using kivtest::TempDir;

const std::string kProgram = std::string(KIV_BIN_DIR) + "/vantor-pty";
// Must equal playground.cpp's kHelp byte for byte, because play() checks that the output behind
// the banner starts with it.
const std::string kHelp =
    "  new [PROGRAM ARGS...]  create a terminal (default: your shell)\n"
    "  list                  list persistent terminals\n"
    "  use ID                choose the active terminal\n"
    "  run COMMAND           send a command and show parsed screen state\n"
    "  send TEXT             send bytes without Enter\n"
    "  screen [ID]           inspect authoritative libghostty state\n"
    "  replay [ID] [OFFSET]  inspect bounded raw replay safely\n"
    "  resize COLS ROWS      resize active PTY and parser together\n"
    "  wait [MILLISECONDS]   wait and show active screen\n"
    "  kill [ID]             terminate and remove a terminal\n"
    "  demo                   run parser/query-response demo\n"
    "  help | quit            quit stops the service and all terminals\n";

// Signal 0 only probes for the process: ESRCH means no such process, and any other error, such as
// EPERM, counts as still there.
bool processGone(long pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

struct PlayRun {
    testing::ProgramResult result;
    long daemonPid = 0;
    std::string afterBanner;  // the output behind the banner and the help
};

// One playground session over piped input; checks the banner and that nothing is left behind.
PlayRun play(const std::string& input, char** env = environ) {
    TempDir tmp;
    PlayRun run;
    run.result = runProgram(kProgram, {"play", "--name", "p", "--runtime-dir", tmp.path()}, input, env);
    std::smatch m;
    // The banner's pid is captured so that the daemon's exit can be checked after the run.
    static const std::regex kBanner("^\n  vantor-pty playground\n  owning service pid=([0-9]+) · `quit` stops all terminals\n\n");
    if (!std::regex_search(run.result.out, m, kBanner)) {
        ADD_FAILURE() << "no banner in: " << run.result.out << run.result.err;
        return run;
    }
    run.daemonPid = std::stol(m[1]);
    std::string rest = m.suffix();
    EXPECT_TRUE(rest.starts_with(kHelp)) << rest;
    // min keeps substr in range when the help is missing, which the EXPECT above has already
    // reported.
    run.afterBanner = rest.substr(std::min(rest.size(), kHelp.size()));
    EXPECT_TRUE(processGone(run.daemonPid)) << run.daemonPid;
    EXPECT_FALSE(fs::exists(tmp / "p"));
    return run;
}

TEST(Playground, CreatesRunsAndShowsTheScreen) {
    // `run` looks at the screen after a fixed 80 ms; the `wait` after it lets a loaded machine's shell
    // catch up before the second panel is read.
    auto run = play("new /bin/sh\nrun echo hi\nwait 1500\nquit\n");
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    std::smatch m;
    // The shell's pid is captured from "Some(N)" so the test can check that quit ended it.
    ASSERT_TRUE(std::regex_search(run.afterBanner, m,
                                  std::regex("^\npty> created terminal ([0-9]+) \\(pid Some\\(([0-9]+)\\)\\)\n")))
        << run.afterBanner;
    const std::string id = m[1];
    const long shell = std::stol(m[2]);
    const std::string panel = m.suffix();
    // The panel follows the next prompt directly, and 100x30 is the playground's default size.
    EXPECT_TRUE(panel.starts_with("\npty:" + id + "> \n╭─ terminal " + id + " · 100x30 · cursor ")) << panel;
    EXPECT_NE(panel.find(" · Running\n"), std::string::npos) << panel;
    // Typed before the shell's first prompt, the command's echo comes first and the prompt stands
    // in front of the output.
    EXPECT_TRUE(std::regex_search(panel, std::regex("\n│ (# )?hi\n"))) << panel;
    // quit prints nothing more, so the output must end with a panel footer followed by the last
    // prompt.
    EXPECT_TRUE(std::regex_search(panel, std::regex("\n╰─ checkpoint [0-9]+ bytes\n\npty:" + id + "> $"))) << panel;
    // Polls for up to 50 × 20 ms, one second, for the shell to go after quit.
    for (int i = 0; i < 50 && !processGone(shell); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(processGone(shell));
}

TEST(Playground, CommandsAndTheirFailures) {
    struct Case {
        std::string input;
        std::string out;  // expected output behind the help; "*" in it stands for any text
        std::string err;
        int status;
    };
    // Empty input prints one prompt and then a newline at end of input. A failure ends the session
    // with status 1 after the prompt that read the failing line, and its message goes to standard
    // error behind "error: ".
    const Case cases[] = {
        {"", "\npty> \n", "", 0},
        {"\n   \n help\nexit\n", "\npty> \npty> \npty> unknown command \"\"; type `help`\n\npty> ", "", 0},
        {"bogus arg\nhelp\n", "\npty> unknown command \"bogus\"; type `help`\n\npty> " + kHelp + "\npty> \n", "", 0},
        {"wait 10\nquit\n", "\npty> \npty> ", "", 0},
        {"new 'abc\n", "\npty> ", "error: missing closing quote\n", 1},
        {"run echo x\n", "\npty> ", "error: no active terminal; use `new` or `use ID`\n", 1},
        {"send x\n", "\npty> ", "error: no active terminal; use `new` or `use ID`\n", 1},
        {"kill\n", "\npty> ", "error: no active terminal; use `new` or `use ID`\n", 1},
        {"screen\n", "\npty> ", "error: no active terminal; use `new` or `use ID`\n", 1},
        {"replay\n", "\npty> ", "error: no active terminal\n", 1},
        {"resize 5\n", "\npty> ", "error: usage: resize COLS ROWS\n", 1},
        {"resize 80 x\n", "\npty> ", "error: invalid digit found in string\n", 1},
        {"resize 80 70000\n", "\npty> ", "error: number too large to fit in target type\n", 1},
        {"resize 80 24\n", "\npty> ", "error: no active terminal; use `new` or `use ID`\n", 1},
        {"wait soon\n", "\npty> ", "error: invalid digit found in string\n", 1},
        {"use abc\n", "\npty> ", "error: expected terminal ID: invalid digit found in string\n", 1},
        {"kill -1\n", "\npty> ", "error: expected terminal ID: invalid digit found in string\n", 1},
        {"\xff\n", "\npty> ", "error: stream did not contain valid UTF-8\n", 1},
        {"new /bin/sh\nresize 0 10\n", "*", "error: *", 1},
        {"screen 12345\n", "\npty> ", "error: *", 1},
        {"replay 1\n", "\npty> ", "error: *", 1},
    };
    for (const Case& c : cases) {
        auto run = play(c.input);
        const std::string& out = run.afterBanner;
        if (c.out == "*") EXPECT_FALSE(out.empty()) << c.input;
        else EXPECT_EQ(out, c.out) << c.input;
        // An err ending in "*" is matched as a prefix, for messages whose tail comes from the
        // daemon or the OS.
        if (c.err.ends_with("*")) EXPECT_TRUE(run.result.err.starts_with(c.err.substr(0, c.err.size() - 1))) << run.result.err;
        else EXPECT_EQ(run.result.err, c.err) << c.input;
        EXPECT_EQ(run.result.status, c.status) << c.input;
    }
}

// SHELL is dropped from the environment, so `new` with no words falls back to /bin/sh and gets the
// title "sh".
TEST(Playground, ResizeReplayKillAndTheDefaultShell) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("SHELL=")) envText.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    // `run` with no text sends only CR to run the printf typed by `send`; `replay` and `kill` with
    // no ID act on the active terminal.
    auto run = play("new\nlist\nresize 120 40\nsend printf 'a\\tb'\nrun\nreplay\nkill\nquit\n", env.data());
    EXPECT_EQ(run.result.status, 0) << run.result.err;
    const std::string& out = run.afterBanner;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("created terminal ([0-9]+) "))) << out;
    const std::string id = m[1];
    // The list line checks the title "sh" and that the size is still 100x30 before the resize.
    EXPECT_TRUE(std::regex_search(out, std::regex("\npty:" + id + "> " + id +
                                                  "  pid=Some\\([0-9]+\\)  100x30  Running  raw=[0-9]+\\.\\.[0-9]+  sh\n")))
        << out;
    EXPECT_NE(out.find("\npty:" + id + "> resized to 120x40\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\npty:" + id + "> raw 0\\.\\.[0-9]+ \\(requested 0, truncated=false\\)\n")))
        << out;
    // The raw replay shows the echoed command with its quotes and backslash escaped, then the
    // output with its real tab shown as \t.
    EXPECT_NE(out.find(R"(printf \'a\\tb\'\r\na\tb)"), std::string::npos) << out;  // echo and output, escaped
    // After kill the list is empty, so no terminal is active and the next prompt is "pty> ".
    EXPECT_NE(out.find("\npty:" + id + "> terminated terminal " + id + "\n\npty> "), std::string::npos) << out;
    EXPECT_EQ(run.result.err, "");
}

// tmux, driven with send-keys and read with capture-pane, on a server of the test's own.
class Tmux {
public:
    explicit Tmux(const fs::path& socket) : socket_(socket.string()) {}
    ~Tmux() { tmux({"kill-server"}); }
    testing::ProgramResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket_, "-f", "/dev/null"});
        return runProgram("/usr/bin/tmux", args);
    }
    std::string capture() { return tmux({"capture-pane", "-p", "-t", "play"}).out; }
    // The pane's text once `text` shows in it, or the last capture after 10 s.
    std::string waitFor(const std::string& text) {
        std::string screen;
        // 200 tries at 50 ms each come to about 10 s.
        for (int i = 0; i < 200; ++i) {
            screen = capture();
            if (screen.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return screen;
    }

private:
    std::string socket_;
};

TEST(Playground, InteractiveUnderTmux) {
    TempDir tmp;
    Tmux tmux(tmp / "tmux.sock");
    // The echo puts the exit status on the pane, and the sleep keeps the pane open so it can still
    // be captured.
    const std::string command = kProgram + " play --name p --runtime-dir " + tmp.path() +
                                "; echo \"play exited $?\"; sleep 30";
    // 160 columns leave room for the 100-column panel rows behind their "│ " prefix.
    ASSERT_EQ(tmux.tmux({"new-session", "-d", "-s", "play", "-x", "160", "-y", "50", command}).status, 0);
    // capture-pane drops the blanks at the ends of lines, the prompt's included.
    ASSERT_NE(tmux.waitFor("pty>").find("owning service pid="), std::string::npos);

    tmux.tmux({"send-keys", "-t", "play", "new /bin/sh", "Enter"});
    std::string screen = tmux.waitFor("created terminal");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(screen, m, std::regex("created terminal ([0-9]+) "))) << screen;
    EXPECT_NE(tmux.waitFor("pty:" + std::string(m[1]) + ">").find("pty:" + std::string(m[1]) + ">"), std::string::npos);

    tmux.tmux({"send-keys", "-t", "play", "demo", "Enter"});
    screen = tmux.waitFor("╰─ checkpoint");
    // On a slow machine the fixture may not have answered within the demo's wait; `wait` looks again.
    if (screen.find("FIXTURE_READY") == std::string::npos) tmux.tmux({"send-keys", "-t", "play", "wait 1000", "Enter"});
    screen = tmux.waitFor("FIXTURE_READY");
    EXPECT_NE(screen.find("QUERY_FIXTURE pid="), std::string::npos) << screen;
    EXPECT_NE(screen.find("QUERY_RESPONSE_OK bytes=ESC[0n"), std::string::npos) << screen;

    // The input line is empty after the previous Enter, so C-d ends input; readLine then returns
    // empty, and play exits with 0.
    tmux.tmux({"send-keys", "-t", "play", "C-d"});
    screen = tmux.waitFor("play exited");
    EXPECT_NE(screen.find("play exited 0"), std::string::npos) << screen;
    EXPECT_FALSE(fs::exists(tmp / "p"));
}

}  // namespace
}  // namespace vantor::cli
