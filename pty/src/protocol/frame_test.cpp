/*
 * Tests the frame functions over a connected Unix stream socket pair. They cover round trips, the
 * exact size limit on both sides, a peer that closes inside a frame, the output-frame byte layout,
 * writing to a closed peer, and signals that interrupt a blocked receive or send. SocketPair owns
 * both ends and closes them on destruction. sendRaw puts unframed bytes on the wire, and pending
 * reads whatever is already queued without blocking.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace vantor::protocol {
namespace {

// closeA and closeB set the descriptor to -1, so closing early in a test and again in the
// destructor closes each end once.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        closeA();
        closeB();
    }
    void closeA() {
        if (a >= 0) close(a);
        a = -1;
    }
    void closeB() {
        if (b >= 0) close(b);
        b = -1;
    }
};

void sendRaw(int fd, std::string_view bytes) {
    // Asserts that all the bytes went out in one send, so a test's raw bytes are fully queued
    // before the read starts.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string pending(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        // MSG_DONTWAIT makes an empty socket return at once with an error, which ends the loop
        // with what was queued.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(buf, n);
    }
}

TEST(Frame, RoundTripAndEmptyPayload) {
    SocketPair s;
    ASSERT_TRUE(writeFrame(s.a, "{\"type\":\"ok\"}"));
    ASSERT_TRUE(writeFrame(s.a, ""));
    auto first = readFrame(s.b);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->begin(), first->end()), "{\"type\":\"ok\"}");
    auto empty = readFrame(s.b);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Frame, LimitIsReadWholeAndOneMoreIsRefusedUnread) {
    SocketPair s;
    std::string big(kMaxFrameBytes, 'x');
    // An 8 MiB frame is larger than the socket buffer, so the writer blocks until the main thread
    // reads. It needs its own thread.
    std::thread writer([&] { EXPECT_TRUE(writeFrame(s.a, big)); });
    auto got = readFrame(s.b);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kMaxFrameBytes);

    // The length 00 80 00 01 is 8388609. The trailing "rest" shows that the refusal consumed only
    // the 4 header bytes.
    sendRaw(s.a, std::string("\x00\x80\x00\x01", 4) + "rest");
    auto refused = readFrame(s.b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "frame claims 8388609 bytes, limit is 8388608");
    EXPECT_EQ(pending(s.b), "rest");

    auto tooBig = writeFrame(s.a, big + "y");
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().what(), "frame exceeds 8388608 byte limit");
    // An empty pending read proves the refused write sent no header either.
    EXPECT_EQ(pending(s.b), "");
}

TEST(Frame, PeerClosingInsideAFrame) {
    // Closes after 2 of the 4 header bytes, then after 2 of the 5 announced payload bytes. Both
    // must give UnexpectedEof.
    for (std::string partial : {std::string("\x00\x00", 2), std::string("\x00\x00\x00\x05" "ab", 6)}) {
        SocketPair s;
        sendRaw(s.a, partial);
        s.closeA();
        auto r = readFrame(s.b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().what(), "failed to fill whole buffer");
        EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
    }
}

TEST(Frame, OutputFrames) {
    SocketPair s;
    const uint8_t data[] = {'h', 'i'};
    ASSERT_TRUE(writeOutputFrame(s.a, 258, 260, data));
    std::string wire = pending(s.b);
    // 23 bytes: length 0x13 (19 = 17 + 2), marker 0, offset 258 as 01 02, offset 260 as 01 04,
    // then "hi".
    EXPECT_EQ(wire, std::string("\x00\x00\x00\x13\x00"
                                "\x00\x00\x00\x00\x00\x00\x01\x02"
                                "\x00\x00\x00\x00\x00\x00\x01\x04"
                                "hi",
                                23));

    // The largest data that fits: the 17-byte header plus this data makes a payload of exactly
    // kMaxFrameBytes.
    std::vector<uint8_t> largest(kMaxFrameBytes - kOutputFrameHeaderBytes, 'z');
    std::thread writer([&] { EXPECT_TRUE(writeOutputFrame(s.a, 0, largest.size(), largest)); });
    auto got = readFrame(s.b);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kMaxFrameBytes);
    EXPECT_EQ((*got)[0], 0);

    largest.push_back('z');
    auto refused = writeOutputFrame(s.a, 0, largest.size(), largest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().what(), "frame exceeds 8388608 byte limit");
    EXPECT_EQ(pending(s.b), "");
}

TEST(Frame, WritingToAVanishedPeerIsBrokenPipe) {
    SocketPair s;
    s.closeB();
    auto r = writeFrame(s.a, "{}");
    ASSERT_FALSE(r);
    // MSG_NOSIGNAL turns the closed peer into an EPIPE result rather than a process-ending
    // SIGPIPE.
    EXPECT_EQ(r.error().what(), "Broken pipe (os error 32)");
    EXPECT_EQ(r.error().err, EPIPE);
}

// Atomic because the handler runs asynchronously on the signalled thread while the test thread
// polls the count.
std::atomic<int> gSignals{0};
void countSignal(int) { gSignals.fetch_add(1); }

TEST(Frame, SignalDuringABlockedReceiveKeepsTheFrame) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = countSignal;  // no SA_RESTART: the receive sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    SocketPair s;
    std::atomic<bool> started{false};
    Result<std::vector<uint8_t>> got = std::vector<uint8_t>{};
    std::thread reader([&] {
        started = true;
        got = readFrame(s.b);
    });
    while (!started) std::this_thread::yield();
    // Sends only 2 of the 4 payload bytes, so the reader stays blocked inside receiveExact while
    // signals arrive.
    sendRaw(s.a, std::string("\x00\x00\x00\x04", 4) + "ab");
    // Up to 20 signals, 20 ms apart, stopping once three were handled. This gives at least one
    // chance to hit the blocked recv.
    for (int k = 0; k < 20 && gSignals.load() < 3; ++k) {
        usleep(20000);
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    sendRaw(s.a, "cd");
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(got) << got.error().what();
    // "abcd" shows that the "ab" received before the interruptions was kept and not read again.
    EXPECT_EQ(std::string(got->begin(), got->end()), "abcd");
    EXPECT_GE(gSignals.load(), 1);
}

TEST(Frame, SignalDuringABlockedSendKeepsTheFrame) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = countSignal;  // no SA_RESTART: the send sees EINTR or returns short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    SocketPair s;
    std::string big(4 * 1024 * 1024, 'x');
    // Marks every 4093rd byte with a letter, so a dropped or repeated chunk after a short send
    // changes the content.
    for (size_t k = 0; k < big.size(); k += 4093) big[k] = static_cast<char>('a' + k % 26);
    // gSignals is shared with the previous test, so only signals counted after this point are
    // checked.
    const int before = gSignals.load();
    std::atomic<bool> started{false};
    Result<> sent;
    std::thread writer([&] {
        started = true;
        sent = writeFrame(s.a, big);  // blocks: nobody reads yet
        s.closeA();                   // a send given up early fails the read below, not hangs it
    });
    while (!started) std::this_thread::yield();
    for (int k = 0; k < 20 && gSignals.load() < before + 3; ++k) {
        usleep(20000);
        pthread_kill(writer.native_handle(), SIGUSR1);
    }
    // Reading here drains the socket and lets the blocked writer finish.
    auto got = readFrame(s.b);
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(sent) << sent.error().what();
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_TRUE(std::string(got->begin(), got->end()) == big);
    EXPECT_GE(gSignals.load(), before + 1);
}

}  // namespace
}  // namespace vantor::protocol
