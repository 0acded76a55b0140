/*
 * Writes and reads the protocol's length-prefixed frames. writeFull is the common sink: it gathers
 * up to two buffers and loops until every byte is out. writeFrame and spliceFrame both build a
 * five-byte header and hand header and payload to it, and spliceFrame first tries to move pipe
 * pages straight into the socket. readFrame decodes the header and places the payload in the
 * caller's buffer or in a fresh allocation.
 */
#include "proto/frame.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>

namespace proto {

Result<> writeFull(int fd, std::string_view a, std::string_view b) {
    // Starts out treating fd as a socket and switches to writev at the first ENOTSOCK; the switch
    // lasts for this call only.
    bool socket = true;
    while (!a.empty() || !b.empty()) {
        iovec iov[2];
        int n = 0;
        if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
        if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
        ssize_t got;
        if (socket) {
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = size_t(n);
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
            got = ::sendmsg(fd, &m, MSG_NOSIGNAL);
            if (got < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            got = ::writev(fd, iov, n);
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            return kiv::fail("write: " + kiv::errnoText(errno), errno);
        }
        // A partial write uses up a first, then b: with a of 5 bytes, b of 100 and 50 written, a
        // empties and b drops 45.
        size_t k = size_t(got);
        size_t fromA = std::min(k, a.size());
        a.remove_prefix(fromA);
        b.remove_prefix(k - fromA);
    }
    return {};
}

Result<> writeFrame(int fd, uint8_t kind, std::string_view payload) {
    // do/while sends one empty frame for an empty payload; a payload of kMaxFrame + 1 leaves as
    // kMaxFrame bytes, then 1.
    do {
        std::string_view part = payload.substr(0, kMaxFrame);
        payload.remove_prefix(part.size());
        uint32_t n = uint32_t(part.size());
        // The kind byte, then the length big-endian: 300 becomes 00 00 01 2C.
        char hdr[5] = {char(kind), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        // Header and payload leave in one gathered write, so a frame is one segment with no-delay set.
        if (auto r = writeFull(fd, std::string_view(hdr, 5), part); !r) return r;
    } while (!payload.empty());
    return {};
}

namespace {
constexpr size_t kSpliceFrom = 64 * 1024;
}  // namespace

Result<> spliceFrame(int sock, uint8_t kind, int pipeFd, size_t n) {
    // Checked before anything is read, so a refused call leaves the pipe untouched.
    if (n > kMaxFrame) return kiv::fail("frame too large: " + std::to_string(n), kiv::ErrorKind::OverLimit);
    char hdr[5] = {char(kind), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    // Small payloads are copied: that costs less than handing their pages over one by one, and the
    // frame leaves in one write.
    if (n < kSpliceFrom) {
        char small[kSpliceFrom];
        size_t got = 0;
        // Takes exactly n bytes and leaves later ones in the pipe; if the pipe ends early, that is
        // reported as EPIPE.
        while (got < n) {
            ssize_t r = ::read(pipeFd, small + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return kiv::fail("read: " + kiv::errnoText(r == 0 ? EPIPE : errno), r == 0 ? EPIPE : errno);
            got += size_t(r);
        }
        return writeFull(sock, std::string_view(hdr, 5), std::string_view(small, n));
    }
    // The header waits for its payload, so header and payload leave together.
    size_t sent = 0;
    while (sent < 5) {
        // MSG_MORE holds the header in the socket until the spliced payload follows.
        ssize_t w = ::send(sock, hdr + sent, 5 - sent, MSG_NOSIGNAL | (n > 0 ? MSG_MORE : 0));
        if (w < 0 && errno == ENOTSOCK) {
            // A pipe or file destination takes the rest of the header through writeFull.
            if (auto r = writeFull(sock, std::string_view(hdr + sent, 5 - sent)); !r) return r;
            break;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return kiv::fail("write: " + kiv::errnoText(errno), errno);
        sent += size_t(w);
    }
    while (n > 0) {
        ssize_t m = ::splice(pipeFd, nullptr, sock, nullptr, n, SPLICE_F_MOVE);
        if (m > 0) {
            n -= size_t(m);
            continue;
        }
        if (m < 0 && errno == EINTR) continue;
        // m == 0 means the pipe ran dry before n bytes and is reported as EPIPE; EINVAL or ENOSYS
        // mean splice cannot be used here.
        if (m == 0 || (errno != EINVAL && errno != ENOSYS)) return kiv::fail("write: " + kiv::errnoText(m == 0 ? EPIPE : errno), m == 0 ? EPIPE : errno);
        break;  // this socket takes no splice: the rest goes through a buffer
    }
    std::unique_ptr<char[]> buf;
    // The fallback buffer is at most 64 KiB, however large n is.
    if (n > 0) buf.reset(new char[std::min<size_t>(n, 64 * 1024)]);
    while (n > 0) {
        ssize_t got = ::read(pipeFd, buf.get(), std::min<size_t>(n, 64 * 1024));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return kiv::fail("read: " + kiv::errnoText(got == 0 ? EPIPE : errno), got == 0 ? EPIPE : errno);
        if (auto r = writeFull(sock, std::string_view(buf.get(), size_t(got))); !r) return r;
        n -= size_t(got);
    }
    return {};
}

Result<Frame> readFrame(Reader& r, std::span<char> buf) {
    unsigned char hdr[5];
    if (auto e = r.readFull(reinterpret_cast<char*>(hdr), 5); !e) return std::unexpected(e.error());
    uint32_t n = uint32_t(hdr[1]) << 24 | uint32_t(hdr[2]) << 16 | uint32_t(hdr[3]) << 8 | uint32_t(hdr[4]);
    // Checked before the payload is read, so a bad length allocates nothing.
    if (n > kMaxFrame) return kiv::fail("frame too large: " + std::to_string(n), kiv::ErrorKind::OverLimit);
    Frame f;
    f.kind = hdr[0];
    char* dst = buf.data();
    // The payload stays in the caller's buffer when it fits, else goes to owned; moving the Frame
    // keeps owned's address, so payload stays valid.
    if (buf.size() < n) {
        f.owned.reset(new char[n]);
        dst = f.owned.get();
    }
    if (n > 0) {
        if (auto e = r.readFull(dst, n); !e) {
            // EOF inside the payload becomes unexpected EOF, unlike EOF before a header, which
            // passes through as it is.
            if (isEOF(e.error())) return kiv::fail(kUnexpectedEOFText, kiv::ErrorKind::UnexpectedEof);
            return std::unexpected(e.error());
        }
    }
    f.payload = std::string_view(dst, n);
    return f;
}

}  // namespace proto
