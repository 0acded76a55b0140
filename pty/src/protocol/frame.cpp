/*
 * Reads and writes length-prefixed frames on a file descriptor. receiveExact and sendAll loop over
 * partial transfers and EINTR, so a signal never loses or repeats bytes. When the descriptor is
 * not a socket, they fall back to read and writev. readFrame reads the 4-byte big-endian length,
 * checks it against kMaxFrameBytes, and only then allocates and reads the payload. The two writers
 * check the limit before sending anything, then pass header and data as one gathered write. putBe
 * writes the big-endian numbers.
 */
#include "protocol/frame.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace vantor::protocol {
namespace {

// Fills exactly k bytes. Bytes already received are kept across EINTR retries. A zero return means
// the peer closed before k bytes came, which is reported as UnexpectedEof.
Result<> receiveExact(int fd, uint8_t* buf, size_t k) {
    size_t got = 0;
    while (got < k) {
        ssize_t n = recv(fd, buf + got, k - got, 0);
        // recv fails with ENOTSOCK on a pipe or file, so the same bytes are read with read
        // instead.
        if (n < 0 && errno == ENOTSOCK) n = read(fd, buf + got, k - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failNumberedOs(errno);
        }
        if (n == 0) return fail("failed to fill whole buffer", ErrorKind::UnexpectedEof);
        got += static_cast<size_t>(n);
    }
    return {};
}

// Sends every byte of the pieces, gathered; MSG_NOSIGNAL turns a vanished peer into EPIPE.
Result<> sendAll(int fd, iovec* iov, size_t count) {
    while (count > 0) {
        // Empty pieces are dropped first. Otherwise a send of only empty pieces would return 0 and
        // be taken for the failure below.
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = writev(fd, iov, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failNumberedOs(errno);
        }
        if (n == 0) return fail("failed to write whole buffer");
        size_t sent = static_cast<size_t>(n);
        // Advances past the fully sent pieces and trims the partly sent one in place, so the
        // caller's iovec array is changed. Example: pieces of 4 and 10 bytes with n = 6 drop the
        // first piece and leave the second at offset 2 with 8 bytes.
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return {};
}

// Stores the lowest byte last. Example: v = 0x0102 with bytes = 4 gives 00 00 01 02.
void putBe(uint8_t* out, uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) {
        out[k] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

}  // namespace

Result<std::vector<uint8_t>> readFrame(int fd) {
    uint8_t header[4];
    if (auto r = receiveExact(fd, header, sizeof header); !r) return std::unexpected(r.error());
    // Example: header bytes 00 80 00 01 give 8388609, one over the limit.
    uint32_t n = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
    if (n > kMaxFrameBytes)
        return fail("frame claims " + std::to_string(n) + " bytes, limit is " + std::to_string(kMaxFrameBytes),
                    ErrorKind::OverLimit);
    // Allocation happens only after the limit check, so a hostile length cannot force a large
    // buffer.
    std::vector<uint8_t> payload(n);
    // An empty frame returns without a second read.
    if (n == 0) return payload;
    if (auto r = receiveExact(fd, payload.data(), n); !r) return std::unexpected(r.error());
    return payload;
}

Result<> writeFrame(int fd, std::string_view payload) {
    if (payload.size() > kMaxFrameBytes) return fail("frame exceeds 8388608 byte limit", ErrorKind::OverLimit);
    uint8_t header[4];
    // The payload is at most kMaxFrameBytes here, so the length fits in the 4 header bytes.
    putBe(header, payload.size(), 4);
    iovec iov[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
    return sendAll(fd, iov, 2);
}

Result<> writeOutputFrame(int fd, uint64_t startOffset, uint64_t endOffset, std::span<const uint8_t> data) {
    // Guards the addition below against wrapping before the limit is compared.
    if (data.size() > std::numeric_limits<size_t>::max() - kOutputFrameHeaderBytes)
        return fail("output frame length overflow");
    // The frame length counts the 17 bytes of marker and offsets. Example: 2 data bytes give 19,
    // written as 00 00 00 13.
    size_t length = data.size() + kOutputFrameHeaderBytes;
    if (length > kMaxFrameBytes) return fail("frame exceeds 8388608 byte limit", ErrorKind::OverLimit);
    uint8_t header[4 + kOutputFrameHeaderBytes];
    putBe(header, length, 4);
    header[4] = 0x00;
    // Example: startOffset 258 is written as seven zero bytes followed by 01 02.
    putBe(header + 5, startOffset, 8);
    putBe(header + 13, endOffset, 8);
    iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(data.data()), data.size()}};
    return sendAll(fd, iov, 2);
}

}  // namespace vantor::protocol
