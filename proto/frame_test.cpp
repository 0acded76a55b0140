/*
 * Tests the frame layer over Unix socket pairs and pipes: splitting of large payloads, where
 * readFrame puts a payload, its error texts and kinds, whole frames from concurrent writers that
 * share one lock, and spliceFrame's copy and splice paths. Writers run in a second thread and
 * close their end when done, so the reader sees EOF after the last frame.
 */
#include "proto/frame.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/fs.h"

namespace {

// A connected stream socket pair; a writes, b reads, and closing a ends drain on b.
struct Pair {
    kiv::Fd a, b;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
};

// Reads everything the other side wrote until it closes.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // Returns on EOF and on error alike.
        if (n <= 0) return out;
        out.append(buf, size_t(n));
    }
}

}  // namespace

TEST(Frame, SplitsPayloads) {
    const size_t miB = 1 << 20;
    // Expected frame lengths for each payload size: 0 gives one empty frame, and MiB + 1 gives a
    // full frame and a one-byte frame.
    struct { size_t size; std::vector<uint32_t> frames; } cases[] = {
        {0, {0}}, {1, {1}}, {miB, {uint32_t(miB)}}, {miB + 1, {uint32_t(miB), 1}}, {2 * miB, {uint32_t(miB), uint32_t(miB)}},
    };
    for (auto& c : cases) {
        Pair p;
        std::string payload(c.size, 'z');
        // A repeating alphabet, so a misplaced or doubled chunk shows up in the joined text.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
        std::thread w([&] {
            EXPECT_TRUE(proto::writeFrame(p.a.get(), proto::kKindStdout, payload));
            // Closing the write end lets drain return once every frame is in.
            p.a.reset();
        });
        std::string wire = drain(p.b.get());
        w.join();
        // Walk the raw bytes: headers where expected, the payload joined back unchanged.
        size_t off = 0;
        std::string joined;
        for (uint32_t want : c.frames) {
            ASSERT_GE(wire.size(), off + 5) << c.size;
            EXPECT_EQ(uint8_t(wire[off]), proto::kKindStdout);
            uint32_t n = uint32_t(uint8_t(wire[off + 1])) << 24 | uint32_t(uint8_t(wire[off + 2])) << 16 |
                         uint32_t(uint8_t(wire[off + 3])) << 8 | uint32_t(uint8_t(wire[off + 4]));
            EXPECT_EQ(n, want) << c.size;
            joined += wire.substr(off + 5, n);
            off += 5 + n;
        }
        // No bytes may follow the expected frames.
        EXPECT_EQ(off, wire.size()) << c.size;
        EXPECT_EQ(joined, payload) << c.size;
    }
}

TEST(Frame, ReadsIntoCallerBufferUpTo64KiB) {
    Pair p;
    std::vector<char> buf(64 * 1024);
    // small exactly fills the 64 KiB buffer; big is one byte over and must land in owned.
    std::string small(64 * 1024, 's'), big(64 * 1024 + 1, 'b');
    std::thread w([&] {
        EXPECT_TRUE(proto::writeFrame(p.a.get(), proto::kKindStdin, small));
        EXPECT_TRUE(proto::writeFrame(p.a.get(), proto::kKindSignal, ""));
        EXPECT_TRUE(proto::writeFrame(p.a.get(), proto::kKindStdin, big));
        p.a.reset();
    });
    proto::Reader r(p.b.get());
    auto f = proto::readFrame(r, buf);
    ASSERT_TRUE(f) << f.error().msg;
    EXPECT_EQ(f->kind, proto::kKindStdin);
    // The same pointer: the payload was read straight into the caller's buffer.
    EXPECT_EQ(f->payload.data(), buf.data());
    EXPECT_FALSE(f->owned);
    EXPECT_EQ(f->payload, small);

    f = proto::readFrame(r, buf);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, proto::kKindSignal);
    EXPECT_TRUE(f->payload.empty());

    f = proto::readFrame(r, buf);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->owned);
    EXPECT_EQ(f->payload, big);

    f = proto::readFrame(r, buf);
    ASSERT_FALSE(f);
    // A clean close between frames is plain EOF, not a framing error.
    EXPECT_TRUE(proto::isEOF(f.error()));
    w.join();
}

TEST(Frame, ReadErrors) {
    using K = kiv::ErrorKind;
    // 1048577 is one over kMaxFrame and fails before the trailing bytes are read; a payload
    // shorter than its length and a cut header both read as unexpected EOF; an empty stream is
    // plain EOF.
    struct { std::string wire, want; K kind; } cases[] = {
        {std::string("o\x00\x10\x00\x01", 5) + "payload never read", "frame too large: 1048577", K::OverLimit},
        {std::string("o\x00\x00\x00\x05" "ab", 7), "unexpected EOF", K::UnexpectedEof},
        {std::string("o\x00\x00", 3), "unexpected EOF", K::UnexpectedEof},
        {"", "EOF", K::EndOfStream},
    };
    for (auto& c : cases) {
        Pair p;
        ASSERT_TRUE(kiv::writeAll(p.a.get(), c.wire));
        p.a.reset();
        proto::Reader r(p.b.get());
        // 16 bytes are enough, as no case gets as far as storing a payload.
        std::vector<char> buf(16);
        auto f = proto::readFrame(r, buf);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().msg, c.want);
        EXPECT_EQ(f.error().kind, c.kind) << c.want;
    }
}

TEST(Frame, ConcurrentWritersNeverInterleave) {
    Pair p;
    std::mutex mu;
    const int per = 200;
    auto writer = [&](uint8_t kind, char fill) {
        std::string payload(70000, fill);  // larger than a socket buffer's share, so writes are partial
        for (int i = 0; i < per; ++i) {
            // The lock around each writeFrame keeps one frame's partial writes together, as
            // writeFrame's contract asks.
            std::lock_guard lock(mu);
            EXPECT_TRUE(proto::writeFrame(p.a.get(), kind, payload));
        }
    };
    std::thread t1(writer, proto::kKindStdout, 'o'), t2(writer, proto::kKindStderr, 'e');
    proto::Reader r(p.b.get());
    std::vector<char> buf(64 * 1024);
    int seen = 0;
    for (; seen < 2 * per; ++seen) {
        auto f = proto::readFrame(r, buf);
        ASSERT_TRUE(f) << f.error().msg;
        char want = f->kind == proto::kKindStdout ? 'o' : 'e';
        ASSERT_EQ(f->payload.size(), 70000u);
        // Each payload holds only its own writer's fill byte, so no bytes of the other stream got
        // in.
        ASSERT_EQ(f->payload.find_first_not_of(want), std::string_view::npos);
    }
    t1.join();
    t2.join();
    EXPECT_EQ(seen, 2 * per);
}

// The frame holds exactly n bytes of the pipe, to a socket (moved) and to a pipe (the header written
// plainly); what follows in the pipe stays there.
TEST(Frame, SplicesPipeBytesIntoOneFrame) {
    std::string payload(300000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    for (bool toSocket : {true, false}) {
        // 0, 1 and 65535 take the copy path; 65536 and 300000 reach splice, since kSpliceFrom is
        // 64 KiB.
        for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(65536), payload.size()}) {
            int src[2], dst[2];
            ASSERT_EQ(pipe2(src, O_CLOEXEC), 0);
            ASSERT_EQ(toSocket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, dst) : pipe2(dst, O_CLOEXEC), 0);
            kiv::Fd srcR(src[0]), srcW(src[1]), dstA(toSocket ? dst[0] : dst[1]), dstB(toSocket ? dst[1] : dst[0]);
            // The pipe is grown to hold the payload and "rest" at once, because both are written
            // before any reader runs; the kernel may round the size up, so only a lower bound is
            // checked.
            ASSERT_GE(fcntl(srcW.get(), F_SETPIPE_SZ, 1 << 20), 1 << 19);
            ASSERT_TRUE(kiv::writeAll(srcW.get(), payload.substr(0, n) + "rest"));
            std::thread w([&] {
                EXPECT_TRUE(proto::spliceFrame(dstA.get(), proto::kKindStdout, srcR.get(), n));
                dstA.reset();
            });
            proto::Reader r(dstB.get());
            std::vector<char> buf(16);
            // The reader runs alongside the writer thread, so the socket and pipe buffers drain.
            auto f = proto::readFrame(r, buf);
            w.join();
            ASSERT_TRUE(f) << f.error().msg << " " << toSocket << " " << n;
            EXPECT_EQ(f->kind, proto::kKindStdout);
            EXPECT_EQ(f->payload, payload.substr(0, n)) << toSocket << " " << n;
            // Only one frame was sent, so the next read hits EOF.
            EXPECT_FALSE(proto::readFrame(r, buf));
            srcW.reset();
            EXPECT_EQ(drain(srcR.get()), "rest");
        }
    }
    // An oversized n fails with OverLimit before fds 0 and 1 are touched.
    EXPECT_EQ(proto::spliceFrame(1, proto::kKindStdout, 0, proto::kMaxFrame + 1).error().kind, kiv::ErrorKind::OverLimit);
}
