/*
 * Runs one command on the daemon over TCP. It dials the daemon, writes the request, and hands the
 * shared Conn to the signal relay and a detached stdin thread, which send their frames while the
 * calling thread reads reply frames. The Conn mutex covers every write, so frames from these tasks
 * never interleave on the socket. Stdout frames go through OutBuffer, which is flushed before
 * anything goes to fd 2 so both streams keep their order. An exit frame ends the loop; a garbled
 * one, or a lost connection after some output, gives code 125.
 */
#include "cmd/kivsh/remote.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/kivsh/signals_unix.h"
#include "common/text.h"
#include "proto/exitinfo.h"
#include "proto/frame.h"

namespace kivsh {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time on the monotonic clock in milliseconds, used for every timing field.
double msSince(Clock::time_point t) { return kiv::millis(Clock::now() - t); }

// One line to standard error; a failed write is ignored.
void say(const std::string& line) { (void)kiv::writeAll(2, line + "\n"); }

// The connection as the tasks share it: every write holds the mutex, and once closed the descriptor
// is never written again (its number may be reused by then).
struct Conn {
    kiv::Fd fd;
    // Taken by the request write, every send and close; guards both fd and closed.
    std::mutex mu;
    bool closed = false;

    kiv::Result<> send(uint8_t kind, std::string_view payload) {
        std::lock_guard lock(mu);
        // After close() the number may belong to another file, so later sends fail instead of
        // writing.
        if (closed) return kiv::fail("use of closed connection");
        return proto::writeFrame(fd.get(), kind, payload);
    }
    void close() {
        // Wakes a task blocked in a send (holding the mutex) before the mutex is taken.
        ::shutdown(fd.get(), SHUT_RDWR);
        std::lock_guard lock(mu);
        closed = true;
        fd.reset();
    }
};

// Standard output, buffered so that bursts go out in few writes.
class OutBuffer {
public:
    // With this reserve, appends up to cap never reallocate.
    OutBuffer() { buf_.reserve(cap); }
    void write(std::string_view p) {
        // While the rest exceeds the free space, the buffer is topped up to exactly cap and
        // flushed. An empty buffer with more than cap pending gets it written directly. Example:
        // 30 KiB buffered plus a 10 KiB write: 2 KiB fill the buffer, it is flushed, and the
        // remaining 8 KiB are buffered.
        while (p.size() > cap - buf_.size()) {
            if (buf_.empty()) {
                (void)kiv::writeAll(1, p);
                return;
            }
            size_t n = cap - buf_.size();
            buf_.append(p.substr(0, n));
            p.remove_prefix(n);
            flush();
        }
        buf_.append(p);
    }
    void flush() {
        if (buf_.empty()) return;
        (void)kiv::writeAll(1, buf_);
        // Cleared even when the write failed, so output is dropped rather than retried.
        buf_.clear();
    }

private:
    static constexpr size_t cap = 32 * 1024;
    std::string buf_;
};

// Runs on a detached thread and forwards fd 0 in chunks of up to 32 KiB as stdin frames. End of
// input or a read error sends close-stdin so the remote side sees EOF. Send results are ignored:
// after close() they just fail. The shared_ptr keeps Conn alive after runRemote returns.
void stdinTask(std::shared_ptr<Conn> conn) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
        ssize_t n = ::read(0, buf.data(), buf.size());
        // A signal interrupting the read is retried, not taken as end of input.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        (void)conn->send(proto::kKindStdin, std::string_view(buf.data(), size_t(n)));
    }
    (void)conn->send(proto::kKindCloseStdin, {});
}

}  // namespace

kiv::Result<kiv::Fd> dialTCP(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
    // Checked before any lookup, so port 70000 fails with this text alone.
    if (port < 0 || port > 65535) return kiv::fail("dial tcp: address " + std::to_string(port) + ": invalid port");
    // addr is only for messages; a host with a colon is taken as IPv6 and bracketed, e.g. "::1"
    // and 8080 give "[::1]:8080".
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                           : host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The service is the decimal port, so no service-name lookup happens.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? kiv::errnoText(errno) : gai_strerror(rc);
        // Name-not-found codes become "no such host"; EAI_SYSTEM carries its cause in errno.
        if (rc == EAI_NONAME || rc == EAI_NODATA) why = "no such host";
        return kiv::fail("dial tcp: lookup " + host + ": " + why);
    }
    // Frees the address list on every return path.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);

    // One deadline spans all addresses, so later ones get only what remains of timeout.
    const auto deadline = Clock::now() + timeout;
    // Replaced by each failure; the initial text is returned only when the list is empty.
    kiv::Error last("dial tcp " + addr + ": no address");
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        // Non-blocking so the connect can be bounded by poll below.
        kiv::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!fd) {
            last = kiv::Error("dial tcp " + addr + ": socket: " + kiv::errnoText(errno), errno);
            continue;
        }
        int err = 0;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // Stays ETIMEDOUT unless poll reports writability before the deadline.
                err = ETIMEDOUT;
                for (;;) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                    if (left.count() <= 0) break;
                    pollfd p{fd.get(), POLLOUT, 0};
                    int pr = ::poll(&p, 1, int(left.count()));
                    if (pr < 0 && errno == EINTR) continue;
                    if (pr <= 0) break;
                    socklen_t len = sizeof err;
                    // SO_ERROR holds the connect outcome: 0 on success, else e.g. ECONNREFUSED.
                    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                    break;
                }
            }
        }
        if (err == 0) {
            int flags = ::fcntl(fd.get(), F_GETFL);
            ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
            return fd;
        }
        // Once the deadline has passed, no address has time left, so the loop stops here.
        if (err == ETIMEDOUT && Clock::now() >= deadline) {
            return kiv::fail("dial tcp " + addr + ": i/o timeout", err);
        }
        last = kiv::Error("dial tcp " + addr + ": connect: " + kiv::errnoText(err), err);
    }
    return std::unexpected(last);
}

namespace {

// The exit frame's payload, decoded once its code is known to be a whole number from 0 to 255.
kiv::Result<proto::ExitInfo> checkedExit(std::string_view payload) {
    // Parsing without exceptions; malformed text, trailing garbage or an empty payload yields a
    // discarded value.
    auto j = nlohmann::json::parse(payload, nullptr, false);
    // At most 200 bytes of the payload, quoted, for the messages below.
    std::string shown = kiv::quote(payload.substr(0, 200));
    if (j.is_discarded() || !j.is_object()) return kiv::fail("the sandbox sent an unreadable exit status " + shown);
    auto it = j.find("code");
    // Rejects strings like "3" and floats like 3.5 or 1e30.
    if (it == j.end() || !it->is_number_integer())
        return kiv::fail("the sandbox sent an exit status without a code " + shown);
    // nlohmann stores non-negative integers as unsigned and negative ones as signed, so each is
    // compared in its own type: 256 fails the first test, -1 the second.
    bool inRange = it->is_number_unsigned() ? it->get<uint64_t>() <= 255
                                            : it->get<int64_t>() >= 0 && it->get<int64_t>() <= 255;
    if (!inRange) return kiv::fail("the sandbox sent an exit code outside 0-255: " + it->dump());
    // The full decode runs only after the range check, so only codes 0–255 reach it.
    auto info = proto::decodeExitInfo(payload);
    if (!info) return kiv::fail("the sandbox sent an unreadable exit status " + shown);
    return info;
}

}  // namespace

kiv::Result<int> exitCode(std::string_view payload) {
    auto info = checkedExit(payload);
    if (!info) return std::unexpected(info.error());
    return info->code;
}

RemoteResult runRemote(const Record& rec, const proto::Request& req) {
    RemoteResult res;
    const auto start = Clock::now();
    // An empty host means loopback; dialling gets 3 seconds.
    auto fd = dialTCP(rec.host.empty() ? "127.0.0.1" : rec.host, rec.port, std::chrono::seconds(3));
    if (!fd) {
        // dial is true, so the caller can tell an unreachable daemon from a broken session.
        res.err = RemoteError{fd.error().msg, true};
        return res;
    }
    int one = 1;
    ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    res.timing.connectMs = msSince(start);

    auto conn = std::make_shared<Conn>();
    conn->fd = std::move(*fd);
    {
        std::lock_guard lock(conn->mu);
        if (auto w = proto::writeRequest(conn->fd.get(), req); !w) {
            conn->closed = true;
            conn->fd.reset();
            // Nothing has reached the standard streams yet, so this is reported as an error rather
            // than a code.
            res.err = RemoteError{w.error().msg, false};
            return res;
        }
    }

    // Each relayed signal name becomes a signal frame; after close() these sends fail quietly.
    relaySignals([conn](const std::string& name) { (void)conn->send(proto::kKindSignal, name); });
    // Detached because a read blocked on fd 0 can outlive this function.
    std::thread(stdinTask, conn).detach();

    proto::Reader reader(conn->fd.get(), 64 * 1024);
    // As large as the daemon's output frames, so those are read straight into it; left unfilled, so a
    // command with little output never touches most of it.
    std::unique_ptr<char[]> frameMem(new char[proto::kMaxFrame]);
    std::span<char> frameBuf(frameMem.get(), proto::kMaxFrame);
    OutBuffer out;
    bool any = false;
    for (;;) {
        auto f = proto::readFrame(reader, frameBuf);
        if (!f) {
            // Before any frame, nothing was shown, so the failure goes back to the caller as err;
            // after output it becomes code 125.
            if (!any) {
                res.err = RemoteError{f.error().msg, false};
                break;
            }
            out.flush();
            say("tarvik sandbox: the connection to the sandbox was lost");
            res.code = 125;
            break;
        }
        if (!any) {
            any = true;
            res.timing.firstMs = msSince(start);
        }
        if (f->kind == proto::kKindStdout) {
            out.write(f->payload);
            // Flushed when no further bytes are buffered from the socket, so a burst of frames
            // coalesces into one write.
            if (reader.buffered() == 0) out.flush();
        } else if (f->kind == proto::kKindStderr) {
            // Pending stdout goes first so the two streams stay in order.
            out.flush();
            (void)kiv::writeAll(2, f->payload);
        } else if (f->kind == proto::kKindError) {
            out.flush();
            // The loop goes on after an error frame; only an exit frame or a read failure ends it.
            say("tarvik sandbox: " + std::string(f->payload));
        } else if (f->kind == proto::kKindExit) {
            // A garbled or impossible exit status is a failure of the sandbox, never a success.
            auto info = checkedExit(f->payload);
            if (!info) {
                out.flush();
                say("tarvik sandbox: " + info.error().msg);
                res.code = 125;
                break;
            }
            res.code = info->code;
            res.timing.daemonMs = info->ms;
            res.timing.waitedMs = info->waitedMs;
            break;
        }
    }
    out.flush();
    // Also wakes a stdin thread blocked in a send and turns later signal sends into failures.
    conn->close();
    return res;
}

}  // namespace kivsh
