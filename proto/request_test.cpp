/*
 * Tests the request line end to end: reading lines against the length limit, the version and token
 * checks of readRequest, the event decoder's handling of shapes and type errors, bytes left in the
 * Reader after the line, and the encoder's key order and omissions. throughSocket carries each
 * input through a Unix socket pair written from a second thread, so the code under test reads a
 * real descriptor and sees EOF once the writer closes its end. The exit info encoding and signal
 * texts are checked last.
 */
#include "proto/request.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

#include "common/fs.h"
#include "proto/exitinfo.h"

namespace {

// Feeds the bytes through a socket pair (from a thread, as they may exceed the socket buffer) and reads them back.
template <class F>
auto throughSocket(const std::string& bytes, F read) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    kiv::Fd a(sv[0]), b(sv[1]);
    std::thread w([&] {
        (void)kiv::writeAll(a.get(), bytes);
        // Closing the write end is what lets the reader see EOF, which the empty case and the
        // cases without a newline rely on.
        a.reset();
    });
    proto::Reader r(b.get());
    auto out = read(r);
    // Closing the read end before the join unblocks a writer still sending, e.g. after "request
    // line too long" fails with bytes left unsent.
    b.reset();
    w.join();
    return out;
}

}  // namespace

TEST(Request, ReadLine) {
    const size_t limit = proto::kMaxRequestLine;
    // The limit cases pin the length rule: limit bytes pass with "\n" or "\r\n", limit + 1 fail,
    // and limit bytes followed by a bare "\r" at EOF fail, since the one byte of grace only holds
    // while that "\r" may still precede "\n". An inner "\r" is kept, and empty input fails with
    // "EOF".
    struct { std::string in; bool ok; std::string want; } cases[] = {
        {"abc\n", true, "abc"},
        {"abc\r\n", true, "abc"},
        {"a\rb\n", true, "a\rb"},
        {"tail without newline", true, "tail without newline"},
        {"", false, "EOF"},
        {std::string(limit, 'x') + "\n", true, std::string(limit, 'x')},
        {std::string(limit + 1, 'x') + "\n", false, "request line too long"},
        {std::string(limit, 'x') + "\r\n", true, std::string(limit, 'x')},
        {std::string(limit + 1, 'x') + "\r\n", false, "request line too long"},
        {std::string(limit, 'x') + "\r", false, "request line too long"},
    };
    for (auto& c : cases) {
        auto got = throughSocket(c.in, [&](proto::Reader& r) { return proto::readLine(r, limit); });
        // Failure messages show only the first 40 bytes, as inputs run to 16 MiB.
        ASSERT_EQ(bool(got), c.ok) << c.in.substr(0, 40);
        if (!c.ok) {
            EXPECT_EQ(got.error().msg, c.want);
            continue;
        }
        EXPECT_TRUE(*got == c.want) << c.in.substr(0, 40);
        // Every connection may hold a line this long at once: it must not hold twice as much.
        EXPECT_LE(got->capacity(), limit + 2) << c.in.substr(0, 40);
    }
}

TEST(Request, ReadRequestChecks) {
    // Cases cover keys matched case-insensitively with unknown keys ignored, a trailing "\r"
    // dropped, the version checked before the token (v 2 with a wrong token reports the version),
    // tokens of another length or an empty expected token rejected, and syntax or type errors
    // prefixed with "bad request: ".
    struct { std::string line; std::string token; std::string err; } cases[] = {
        {R"({"v":1,"token":"secret","op":"ping"})", "secret", ""},
        {R"({"V":1,"TOKEN":"secret","Op":"ping","unknown":[1,2]})", "secret", ""},
        {R"({"v":1,"token":"secret","op":"ping"})" "\r", "secret", ""},
        {R"({"token":"secret","op":"ping"})", "secret", "protocol version 0, want 1"},
        {R"({"v":2,"token":"bad","op":"ping"})", "secret", "protocol version 2, want 1"},
        {R"({"v":1,"token":"secrex","op":"ping"})", "secret", "unauthorized"},
        {R"({"v":1,"token":"secre","op":"ping"})", "secret", "unauthorized"},
        {R"({"v":1,"token":"","op":"ping"})", "", "unauthorized"},
        {R"({"v":1,"token":"secret","op":"ping"} x)", "secret", "bad request: "},
        {R"(not json)", "secret", "bad request: "},
        {R"({"v":"1","token":"secret"})", "secret", "bad request: json: cannot unmarshal string into Go struct field Request.v of type int"},
        {R"([1])", "secret", "bad request: json: cannot unmarshal array into Go value of type proto.Request"},
    };
    for (auto& c : cases) {
        // Each line gets its "\n" here, so the "\r" case arrives as "\r\n".
        auto got = throughSocket(c.line + "\n", [&](proto::Reader& r) { return proto::readRequest(r, c.token); });
        if (c.err.empty()) {
            ASSERT_TRUE(got) << c.line << ": " << got.error().msg;
            EXPECT_EQ(got->op, "ping");
        } else {
            ASSERT_FALSE(got) << c.line;
            // Only the prefix is compared, since the text after "bad request: " for syntax errors
            // comes from the JSON library.
            EXPECT_TRUE(got.error().msg.starts_with(c.err)) << c.line << ": " << got.error().msg;
        }
    }
}

// The decoder walks the line without building it: known keys land in their fields, unknown ones of any
// shape are passed over, and type errors name the first wrong value.
TEST(Request, DecodeShapes) {
    const std::string cu = "json: cannot unmarshal ";
    // Every case must fail with a message starting with the given text; the first wrong value in a
    // line is the one named, so {"v":true,"op":2} reports v. Numbers that are not int64 keep their
    // own digits in the message: 1.5, and 9223372036854775808, one past the int64 maximum. The
    // last case shows that a second value after the object is a parse error even when the first
    // holds only skipped content.
    struct { std::string line; std::string err; } cases[] = {
        {R"({"argv":"x"})", cu + "string into Go struct field Request.argv of type []string"},
        {R"({"argv":["a",1]})", cu + "number into Go struct field Request.argv of type string"},
        {R"({"paths":[["a"]]})", cu + "array into Go struct field Request.paths of type string"},
        {R"({"env":{"A":1}})", cu + "number into Go struct field Request.env of type string"},
        {R"({"env":{"A":{"x":1}}})", cu + "object into Go struct field Request.env of type string"},
        {R"({"env":[]})", cu + "array into Go struct field Request.env of type map[string]string"},
        {R"({"wait":1.5})", cu + "number 1.5 into Go struct field Request.wait of type int"},
        {R"({"port":9223372036854775808})", cu + "number 9223372036854775808 into Go struct field Request.port of type int"},
        {R"({"root":"yes"})", cu + "string into Go struct field Request.root of type bool"},
        {R"({"op":{"a":[1]}})", cu + "object into Go struct field Request.op of type string"},
        {R"({"v":true,"op":2})", cu + "bool into Go struct field Request.v of type int"},
        {R"("str")", cu + "string into Go value of type proto.Request"},
        {R"({"op":1,)", "parse error"},
        {R"({"zz":[{"a":[1,{"b":2}]}],"v":1} {})", "parse error"},
    };
    for (auto& c : cases) {
        auto got = proto::decodeRequest(c.line);
        ASSERT_FALSE(got) << c.line;
        EXPECT_TRUE(got.error().msg.starts_with(c.err)) << c.line << ": " << got.error().msg;
    }

    // The success line mixes keys to ignore with keys that land: "op" and "token" nested under the
    // unknown keys zz and x stay unread, "Op" matches case-insensitively, "ARGV":null clears the
    // argv set just before it, an env null becomes an empty string, and a null port leaves 0.
    auto req = proto::decodeRequest(
        R"({"zz":[{"op":"no","a":[1,{"b":2}]}],"v":1,"Op":"ping","env":{"A":null,"B":"b"},"argv":["x"],"ARGV":null,)"
        R"("paths":["/a","/b"],"wait":7,"root":true,"port":null,"x":{"token":"no"},"token":"t"})");
    ASSERT_TRUE(req) << req.error().msg;
    EXPECT_EQ(req->v, 1);
    EXPECT_EQ(req->op, "ping");
    EXPECT_EQ(req->token, "t");
    EXPECT_EQ(req->env, (std::map<std::string, std::string>{{"A", ""}, {"B", "b"}}));
    EXPECT_TRUE(req->argv.empty());
    EXPECT_EQ(req->paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(req->wait, 7);
    EXPECT_TRUE(req->root);
    EXPECT_EQ(req->port, 0);
    // A top-level null decodes to a zero Request, so v stays 0.
    auto empty = proto::decodeRequest("null");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->v, 0);
}

TEST(Request, FramesAfterTheLineStayInTheReader) {
    // The request line and seven frame bytes go out in one write, so one read can pull both into
    // the Reader's buffer; readFull must then still return the frame bytes intact.
    std::string wire = R"({"v":1,"token":"t","op":"exec","argv":["cat"]})" "\n" + std::string("i\0\0\0\2hi", 7);
    auto ok = throughSocket(wire, [&](proto::Reader& r) {
        auto req = proto::readRequest(r, "t");
        if (!req || req->argv != std::vector<std::string>{"cat"}) return false;
        char buf[7];
        return bool(r.readFull(buf, 7)) && std::string(buf, 7) == std::string("i\0\0\0\2hi", 7);
    });
    EXPECT_TRUE(ok);
}

TEST(Request, WriteRequestLine) {
    proto::Request req;
    req.token = "tok";
    req.op = "exec";
    req.argv = {"sh", "-c", "echo \"hi\""};
    req.cwd = "/work";
    // env is given out of order to show that the std::map writes ALPHA before ZED.
    req.env = {{"ZED", "1"}, {"ALPHA", "2"}};
    // The expected text pins the key order v, token, op, argv, cwd, env and the omission of empty
    // or zero fields such as paths, wait, root and port.
    EXPECT_EQ(proto::encodeRequest(req),
              R"({"v":1,"token":"tok","op":"exec","argv":["sh","-c","echo \"hi\""],"cwd":"/work","env":{"ALPHA":"2","ZED":"1"}})");

    proto::Request all = req;
    all.paths = {"/a"};
    all.wait = 5;
    all.root = true;
    all.port = 8080;
    all.v = 7;  // always written as 1
    auto line = proto::encodeRequest(all);
    EXPECT_TRUE(line.starts_with(R"({"v":1,)")) << line;
    // Non-zero wait and port and a true root are written after paths, in that order.
    EXPECT_TRUE(line.ends_with(R"("paths":["/a"],"wait":5,"root":true,"port":8080})")) << line;
    proto::Request ping;
    ping.token = "t";
    ping.op = "ping";
    EXPECT_EQ(proto::encodeRequest(ping), R"({"v":1,"token":"t","op":"ping"})");

    // Decoding the encoded line brings back each field set above, including argv's escaped quotes.
    auto back = proto::decodeRequest(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->argv, all.argv);
    EXPECT_EQ(back->env, all.env);
    EXPECT_EQ(back->wait, 5);
    EXPECT_TRUE(back->root);
    EXPECT_EQ(back->port, 8080);
}

TEST(ExitInfo, EncodingAndSignalTexts) {
    // An empty signal and a zero waitedMs are left out of the JSON; non-zero values appear under
    // "signal" and "waited_ms".
    EXPECT_EQ(proto::encodeExitInfo({.code = 0, .signal = "", .ms = 12.345, .waitedMs = 0}), R"({"code":0,"ms":12.345})");
    EXPECT_EQ(proto::encodeExitInfo({.code = 130, .signal = "interrupt", .ms = 5, .waitedMs = 0.001}),
              R"({"code":130,"signal":"interrupt","ms":5,"waited_ms":0.001})");
    auto e = proto::decodeExitInfo(R"({"code":143,"signal":"terminated","ms":1.5,"waited_ms":2})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 143);
    EXPECT_EQ(e->signal, "terminated");
    EXPECT_EQ(e->ms, 1.5);
    EXPECT_EQ(e->waitedMs, 2);
    // Known signal numbers map to fixed texts, and other numbers, 0 and 34 among them, to "signal
    // N".
    struct { int sig; const char* text; } sigs[] = {
        {1, "hangup"}, {2, "interrupt"}, {9, "killed"}, {15, "terminated"}, {19, "stopped (signal)"},
        {31, "bad system call"}, {34, "signal 34"}, {0, "signal 0"},
    };
    for (auto& s : sigs) EXPECT_EQ(proto::signalText(s.sig), s.text);
}
