// The pseudo-terminal layer: a master/slave pair, a child started on the slave as its controlling
// terminal, and the master's reader, writer and controls. Every descriptor is close-on-exec, so a
// child sees only its own slave on 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "common/fs.h"

namespace vantor::service {

struct PtyPair;

// Wakes every blocked read and write on one terminal's master, so the reader and writer threads can
// be ended even while some process still holds the slave open.
class PtyCancel {
public:
    static Result<std::shared_ptr<PtyCancel>> create();
    void cancel();
    int fd() const { return fd_.get(); }

private:
    explicit PtyCancel(kiv::Fd fd) : fd_(std::move(fd)) {}
    kiv::Fd fd_;
};

// Blocking reader of the terminal's output. 0 or EIO once no process holds the slave; ECANCELED
// once the terminal's I/O was cancelled.
class PtyReader {
public:
    Result<size_t> read(std::span<uint8_t> buf);

private:
    friend class PtyMaster;
    PtyReader(kiv::Fd fd, std::shared_ptr<PtyCancel> c) : fd_(std::move(fd)), cancel_(std::move(c)) {}
    kiv::Fd fd_;
    std::shared_ptr<PtyCancel> cancel_;
};

// The master's one writer: bytes reach the child as typed input.
class PtyWriter {
public:
    Result<void> writeAll(std::span<const uint8_t> data);
    Result<void> flush() { return {}; }  // the pty keeps no user-space buffer

private:
    friend class PtyMaster;
    PtyWriter(kiv::Fd fd, std::shared_ptr<PtyCancel> c) : fd_(std::move(fd)), cancel_(std::move(c)) {}
    kiv::Fd fd_;
    std::shared_ptr<PtyCancel> cancel_;
};

class PtyMaster {
public:
    Result<PtyReader> duplicateReader();
    Result<PtyWriter> openWriter();
    Result<void> resize(uint16_t rows, uint16_t cols);
    std::optional<pid_t> foregroundGroup() const;
    std::optional<std::filesystem::path> ttyPath() const;
    const std::shared_ptr<PtyCancel>& canceller() const { return cancel_; }

private:
    friend Result<PtyPair> openPtyPair(uint16_t rows, uint16_t cols);
    kiv::Fd fd_;
    std::string ttyPath_;
    std::shared_ptr<PtyCancel> cancel_;
    bool writerTaken_ = false;
};

class PtySlave {
public:
    const std::string& path() const { return path_; }

private:
    friend Result<PtyPair> openPtyPair(uint16_t rows, uint16_t cols);
    kiv::Fd fd_;  // held until the child has the slave open, so the master never sees a hang-up early
    std::string path_;
};

struct PtyPair {
    PtyMaster master;
    PtySlave slave;
};

Result<PtyPair> openPtyPair(uint16_t rows, uint16_t cols);

// What to run: starts from this process's environment; a key set again takes the last value.
class ChildCommand {
public:
    explicit ChildCommand(std::string program);
    void arg(std::string a) { argv_.push_back(std::move(a)); }
    void cwd(std::filesystem::path dir) { cwd_ = std::move(dir); }
    void env(std::string key, std::string value) { env_[std::move(key)] = std::move(value); }

    const std::vector<std::string>& argv() const { return argv_; }
    const std::map<std::string, std::string>& environment() const { return env_; }
    const std::optional<std::filesystem::path>& cwd() const { return cwd_; }

private:
    std::vector<std::string> argv_;  // program first
    std::optional<std::filesystem::path> cwd_;
    std::map<std::string, std::string> env_;
};

namespace detail {
struct ChildProcess {
    pid_t pid = -1;
    kiv::Fd pidfd;  // signals through it can never reach a process that reused the id
    std::atomic<bool> reaped{false};
    std::atomic<bool> hungUp{false};
};
}  // namespace detail

// Holds only the child's identity; lives apart from the child object.
class ChildSignaller {
public:
    ChildSignaller() = default;
    // Sends SIGHUP once; later calls, and calls after the exit was collected, send nothing.
    Result<void> hangUp();
    // SIGKILL to the child and its process group, for a child that outlived its SIGHUP; nothing
    // once the exit was collected.
    void killGroup();

private:
    friend class PtyChild;
    explicit ChildSignaller(std::shared_ptr<detail::ChildProcess> p) : proc_(std::move(p)) {}
    std::shared_ptr<detail::ChildProcess> proc_;
};

class PtyChild {
public:
    std::optional<uint32_t> processId() const;
    ChildSignaller signaller() const { return ChildSignaller(proc_); }
    // Blocks until the child exits: its exit status, or 128 + the signal that ended it.
    Result<uint32_t> wait();

private:
    friend Result<PtyChild> spawnChild(const PtySlave& slave, const ChildCommand& cmd);
    explicit PtyChild(std::shared_ptr<detail::ChildProcess> p) : proc_(std::move(p)) {}
    std::shared_ptr<detail::ChildProcess> proc_;
};

// Starts the command in a new session with the slave as its controlling terminal on 0, 1 and 2,
// default signal dispositions and an empty signal mask.
Result<PtyChild> spawnChild(const PtySlave& slave, const ChildCommand& cmd);

// The child's working folder: `cwd` when it is a folder, else HOME of its environment, else the
// user's home from the password database (each only when it is a folder).
std::optional<std::filesystem::path> childStartDir(const ChildCommand& cmd);

// The program's path, looked up in PATH of the child's environment when it has no slash.
Result<std::string> resolveProgram(const ChildCommand& cmd, const std::optional<std::filesystem::path>& dir);

}  // namespace vantor::service
