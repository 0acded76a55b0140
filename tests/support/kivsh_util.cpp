/*
 * Test helpers for kivsh. ScopedEnv saves and restores environment variables, and writeText and
 * readText handle whole files. Proc forks a program with its three standard streams on pipes.
 * pump() moves whatever is ready into outBuf_ and errBuf_, and waitForOutput() and wait() loop
 * over pump() until their condition or deadline. wait() reaps the child and sets pid_ to -1, so
 * the destructor only kills a program that was never waited for. run() writes all input, closes
 * stdin, then waits.
 */
#include "tests/support/kivsh_util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivsh::testing {

namespace {
// A child that exits before reading its input must not end the test program.
const bool kIgnoreSigpipe = [] { signal(SIGPIPE, SIG_IGN); return true; }();
}  // namespace

// Old values are saved in list order and restored in reverse. With A unset, {A,"1"},{A,"2"} saves
// (A,unset),(A,"1"); restoring sets A=1, then unsets it, leaving the original state.
ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
        else unsetenv(it->first.c_str());
    }
}

// The text goes to path + ".writing" and is renamed over path, so a reader sees either the old
// file or the complete new one. The stream closes at the end of its block, before the mode is set
// and the rename is done.
void writeText(const std::string& path, const std::string& text, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string tmp = path + ".writing";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
    }
    std::filesystem::permissions(tmp, std::filesystem::perms(mode));
    std::filesystem::rename(tmp, path);
}

// A file that cannot be opened reads as an empty string.
std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// All pipe ends are close-on-exec; dup2 clears that flag on 0, 1 and 2, so the child keeps only
// its standard streams.
Proc::Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env, const ProcOptions& opt) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // With mergeErr, the error pipe still exists but nothing in the child writes to it, so
        // err_ reaches end of stream at once.
        dup2(opt.mergeErr ? out[1] : err[1], 2);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        // Groups and gid are dropped before setuid, because after setuid the process may no longer
        // change them; the uid is also used as the gid. Exit 126 marks a failed setup and 127 a
        // failed exec.
        if (opt.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(opt.uid)) != 0 || setuid(uid_t(opt.uid)) != 0))
            _exit(126);
        // The exec'd program inherits the signal mask and ignored signals, so both are reset;
        // otherwise it would keep the test program's ignored SIGPIPE.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    // The parent closes the child's ends, so end of stream arrives when the child closes its own.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

Proc::~Proc() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

// Partial writes are continued and EINTR is retried; any other error abandons the remaining data.
void Proc::write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(in_, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += size_t(n);
    }
}

void Proc::closeStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// A single poll of up to timeoutMs, then at most one read per ready stream. POLLHUP counts as
// ready, so the read that returns 0 can close the fd. Entries with fd < 0 are ignored by poll.
void Proc::pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    char buf[65536];
    for (int k = 0; k < 2; ++k) {
        int& fd = k == 0 ? out_ : err_;
        if (fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) (k == 0 ? outBuf_ : errBuf_).append(buf, size_t(n));
        else if (n == 0) {
            close(fd);
            fd = -1;
        }
    }
}

// The text may appear anywhere in all stdout gathered so far. The result is false at the deadline
// or once both streams have ended without it.
bool Proc::waitForOutput(const std::string& text, int timeoutSec) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    while (outBuf_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end || (out_ < 0 && err_ < 0)) return false;
        pump(100);
    }
    return true;
}

// At the deadline the child is killed and the loop stops; waitpid then reaps it, and the code is
// 128 + 9 = 137 for SIGKILL.
ProcResult Proc::wait(int timeoutSec) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    while (out_ >= 0 || err_ >= 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid_, SIGKILL);
            break;
        }
        // Both fds are polled; a closed one is skipped by poll because fd < 0.
        pump(100);
    }
    ProcResult r;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = outBuf_;
    r.err = errBuf_;
    return r;
}

// Closing stdin after the input lets a program that reads to end of input finish.
ProcResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
               const ProcOptions& opt, int timeoutSec) {
    Proc p(argv, env, opt);
    p.write(input);
    p.closeStdin();
    return p.wait(timeoutSec);
}

std::string kivshPath() { return std::string(KIV_BIN_DIR) + "/kivsh"; }

}  // namespace kivsh::testing
