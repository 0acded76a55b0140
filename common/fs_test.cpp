#include "common/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(WriteAll, EveryByteThroughShortWritesAndAGonePeerIsAnError) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    kiv::Fd rd(p[0]), wr(p[1]);
    std::string data(1 << 20, 'x');  // far above the pipe's capacity: many short writes
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(rd.get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    });
    EXPECT_TRUE(kiv::writeAll(wr.get(), data));
    wr.reset();
    reader.join();
    EXPECT_EQ(got.size(), data.size());

    // A vanished peer must come back as EPIPE, not end the process with SIGPIPE.
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    kiv::Fd a(s[0]);
    ::close(s[1]);
    auto r = kiv::sendAll(a.get(), "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err, EPIPE);
}

}  // namespace
