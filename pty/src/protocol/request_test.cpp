/*
 * Checks the request protocol end to end: the exact JSON for every operation and its round trip,
 * the looser forms the reader accepts, the exact refusal text with its line and column, nesting
 * and size limits, and framing over a real socket pair. Each table case is wrapped in the same
 * envelope prefix, so reported columns count from the start of that prefix. envelopeError reduces
 * a parse to "ok" or the error text, so cases compare as plain strings.
 */
#include "protocol/request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/frame.h"

namespace vantor::protocol {
namespace {

// A Create whose strings need escaping: the quote in the second argument and the newline in env B
// appear as \" and \n in the golden text.
Request::Create sampleCreate() {
    Request::Create c;
    c.program = "/bin/bash";
    c.args = {"-l", "x\"y"};
    c.cwd = "/tmp";
    c.title = "t";
    c.groupId = "g";
    c.env = {{"A", "1"}, {"B", "\n"}};
    c.cols = 80;
    c.rows = 24;
    return c;
}

// Pairs a request with the exact compact JSON its serialiser must produce inside the envelope.
struct Golden {
    Request request;
    std::string json;
};

// Covers all fifteen operations. It includes both states of the optionals in Own, Write and
// ReadRows, and the numeric extremes u16 65535 and u64 18446744073709551615.
std::vector<Golden> goldens() {
    return {
        {{Request::Ping{}}, R"({"op":"ping"})"},
        {{Request::Own{"abc", std::nullopt}}, R"({"op":"own","instance_id":"abc","ticket":null})"},
        {{Request::Own{"abc", "tk"}}, R"({"op":"own","instance_id":"abc","ticket":"tk"})"},
        {{Request::PrepareHandoff{}}, R"({"op":"prepare_handoff"})"},
        {{sampleCreate()},
         R"({"op":"create","program":"/bin/bash","args":["-l","x\"y"],"cwd":"/tmp","title":"t","group_id":"g",)"
         R"("env":{"A":"1","B":"\n"},"cols":80,"rows":24})"},
        {{Request::Create{}},
         R"({"op":"create","program":"","args":[],"cwd":"","title":"","group_id":"","env":{},"cols":0,"rows":0})"},
        {{Request::List{}}, R"({"op":"list"})"},
        {{Request::Write{7, std::nullopt, "aGk="}}, R"({"op":"write","id":7,"attachment_id":null,"data_base64":"aGk="})"},
        {{Request::Write{7, "a1", ""}}, R"({"op":"write","id":7,"attachment_id":"a1","data_base64":""})"},
        {{Request::Resize{1, std::nullopt, 65535, 2}},
         R"({"op":"resize","id":1,"attachment_id":null,"cols":65535,"rows":2})"},
        {{Request::Control{1, "a", 3, 4}}, R"({"op":"control","id":1,"attachment_id":"a","cols":3,"rows":4})"},
        {{Request::Input{1, "a", 3, 4, "eA=="}},
         R"({"op":"input","id":1,"attachment_id":"a","cols":3,"rows":4,"data_base64":"eA=="})"},
        {{Request::Snapshot{18446744073709551615ull}}, R"({"op":"snapshot","id":18446744073709551615})"},
        {{Request::ReadRows{5, std::nullopt}}, R"({"op":"read_rows","id":5,"rows":null})"},
        {{Request::ReadRows{5, 0}}, R"({"op":"read_rows","id":5,"rows":0})"},
        {{Request::Replay{5, 1024}}, R"({"op":"replay","id":5,"offset":1024})"},
        {{Request::Subscribe{3, 0, "a1", Role::Observer, false}},
         R"({"op":"subscribe","id":3,"offset":0,"attachment_id":"a1","role":"observer","takeover":false})"},
        {{Request::Subscribe{3, 9, "", Role::Controller, true}},
         R"({"op":"subscribe","id":3,"offset":9,"attachment_id":"","role":"controller","takeover":true})"},
        {{Request::Terminate{9}}, R"({"op":"terminate","id":9})"},
        {{Request::Shutdown{}}, R"({"op":"shutdown"})"},
    };
}

TEST(Request, WritesGoldenTextsAndReadsThemBack) {
    for (const auto& g : goldens()) {
        Envelope env{"tok\x01", g.request};
        auto payload = serializeEnvelope(env);
        ASSERT_TRUE(payload);
        EXPECT_EQ(*payload, "{\"token\":\"tok\\u0001\",\"request\":" + g.json + "}");
        auto back = deserializeEnvelope(*payload);
        ASSERT_TRUE(back) << back.error().text();
        // Reading the text back must give an equal envelope, so the writer and the reader agree on
        // every field.
        EXPECT_EQ(*back, env) << g.json;
    }
}

// A Create whose cwd cannot be serialised must fail before any byte is written to the socket.
TEST(Request, CreateWithNonUtf8CwdSendsNothing) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Request::Create c = sampleCreate();
    // Byte 0xfe never occurs in UTF-8, so the path is refused.
    c.cwd = std::string("/tmp/\xfe");
    auto r = sendEnvelope(fds[0], Envelope{"t", Request{c}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "path contains invalid UTF-8 characters");
    char b;
    // With MSG_DONTWAIT, an empty socket returns -1 instead of blocking, which shows that no frame
    // was sent.
    EXPECT_EQ(recv(fds[1], &b, 1, MSG_DONTWAIT), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(Request, ReadsAcceptedForms) {
    struct Case {
        std::string request;
        Request want;
    };
    const Case cases[] = {
        {R"({"id":5,"op":"snapshot"})", {Request::Snapshot{5}}},
        {R"({"op":"snapshot","id":5,"note":1,"note":[{}]})", {Request::Snapshot{5}}},
        {R"(["snapshot",5])", {Request::Snapshot{5}}},
        {R"(["ping"])", {Request::Ping{}}},
        {R"({"op":"ping","x":[1,{"a":null}],"id":"?"})", {Request::Ping{}}},
        {R"({"op":"own","instance_id":"i"})", {Request::Own{"i", std::nullopt}}},
        {R"({"op":"own","instance_id":"i","ticket":null})", {Request::Own{"i", std::nullopt}}},
        {R"(["own","i",null])", {Request::Own{"i", std::nullopt}}},
        {R"({"program":"p","args":[],"cwd":"","title":"","group_id":"","env":{"A":"1","A":"2"},"cols":0,"rows":0,)"
         R"("op":"create"})",
         {Request::Create{"p", {}, "", "", "", {{"A", "2"}}, 0, 0}}},
        {R"({"op":"create","\u0070rogram":"p","args":[],"cwd":"","title":"","group_id":"","env":{},"cols":0,"rows":0})",
         {Request::Create{"p", {}, "", "", "", {}, 0, 0}}},
        {R"({"op":"write","id":7,"data_base64":"!!"})", {Request::Write{7, std::nullopt, "!!"}}},
        {R"(["write",7,null,"aGk="])", {Request::Write{7, std::nullopt, "aGk="}}},
        {R"({"op":"write","id":7,"cols":3,"attachment_id":null,"data_base64":""})", {Request::Write{7, std::nullopt, ""}}},
        {R"({"op":"resize","id":1,"cols":65535,"rows":0})", {Request::Resize{1, std::nullopt, 65535, 0}}},
        {R"({"op":"read_rows","id":1})", {Request::ReadRows{1, std::nullopt}}},
        {R"({"op":"read_rows","id":1,"rows":0})", {Request::ReadRows{1, 0}}},
        {R"({"op":"subscribe","id":1,"offset":2,"attachment_id":"a","role":{"observer":null},"takeover":false})",
         {Request::Subscribe{1, 2, "a", Role::Observer, false}}},
    };
    for (const auto& c : cases) {
        auto env = deserializeEnvelope(R"({"token":"t","request":)" + c.request + "}");
        ASSERT_TRUE(env) << c.request << ": " << env.error().text();
        EXPECT_EQ(env->request, c.want) << c.request;
    }
}

// Returns "ok" on success, so accepted and refused payloads can share one table of expected
// strings.
std::string envelopeError(const std::string& payload) {
    auto env = deserializeEnvelope(payload);
    return env ? "ok" : env.error().text();
}

// The prefix {"token":"t","request": is 23 characters, so for {"op":"Ping"} the closing quote of
// the bad name is at column 23 + 12 = 35, and {} or [] report the missing op at 23 + 2 = 25.
TEST(Request, RefusalsWithPositions) {
    // Unknown-variant errors list the accepted names in kRequestOps order.
    const std::string ops =
        "`ping`, `own`, `prepare_handoff`, `create`, `list`, `write`, `resize`, `control`, `input`, `snapshot`, "
        "`read_rows`, `replay`, `subscribe`, `terminate`, `shutdown`";
    struct Case {
        std::string request;  // inside {"token":"t","request":...}
        std::string want;
    };
    // Numbers must be integers in range: 65536 exceeds u16, and -1 fails the unsigned types. 1.0,
    // 8e1 and -0 count as floating point despite their integer values and are shown as 80.0 and
    // -0.0. Arrays with too few elements name the struct variant and its count, while too many
    // give "expected N elements in sequence".
    const Case cases[] = {
        {R"({"op":"snapshot"})", "missing field `id` at line 1 column 41"},
        {R"({"op":"Ping"})", "unknown variant `Ping`, expected one of " + ops + " at line 1 column 35"},
        {R"({"op":" ping"})", "unknown variant ` ping`, expected one of " + ops + " at line 1 column 36"},
        {R"({"op":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 30"},
        {R"({"op":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 33"},
        {R"({"op":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 29"},
        {R"({"id":5})", "missing field `op` at line 1 column 31"},
        {R"({})", "missing field `op` at line 1 column 25"},
        {R"([])", "missing field `op` at line 1 column 25"},
        {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 40"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column 29"},
        {R"(null)", "invalid type: null, expected internally tagged enum Request at line 1 column 27"},
        {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 34"},
        {R"({"op":"resize","id":1,"cols":80})", "missing field `rows` at line 1 column 56"},
        {R"({"op":"resize","id":1,"cols":65536,"rows":1})",
         "invalid value: integer `65536`, expected u16 at line 1 column 68"},
        {R"({"op":"resize","id":1,"cols":1.5,"rows":1})",
         "invalid type: floating point `1.5`, expected u16 at line 1 column 66"},
        {R"({"op":"snapshot","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 49"},
        {R"({"op":"snapshot","id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 50"},
        {R"({"op":"snapshot","id":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 49"},
        {R"(["own","x"])", "invalid length 1, expected struct variant Request::Own with 2 elements at line 1 column 35"},
        {R"(["own","a","b","c"])", "invalid length 3, expected 2 elements in sequence at line 1 column 43"},
        {R"({"op":"own"})", "missing field `instance_id` at line 1 column 36"},
        {R"({"op":"own","instance_id":"a","instance_id":5})", "duplicate field `instance_id` at line 1 column 70"},
        {R"({"op":"create","program":"p","args":[],"cwd":"/","group_id":"g","env":{}})",
         "missing field `title` at line 1 column 97"},
        {R"({"op":"create","Program":"p","args":[],"cwd":"/","title":"","group_id":"g","env":{},"cols":1,"rows":1})",
         "missing field `program` at line 1 column 126"},
        {R"(["create","p",[],"/","","g",{},1])",
         "invalid length 7, expected struct variant Request::Create with 8 elements at line 1 column 57"},
        {R"(["create","p",[],"/","","g",{},1,2,3])",
         "invalid length 9, expected 8 elements in sequence at line 1 column 61"},
        {R"(["create","p",[],"/","","g",{},70000,2,3])",
         "invalid value: integer `70000`, expected u16 at line 1 column 65"},
        {R"({"op":"create","program":"p","args":"a","cwd":"/","title":"","group_id":"g","env":{},"cols":1,"rows":1})",
         "invalid type: string \"a\", expected a sequence at line 1 column 127"},
        {R"({"op":"create","program":"p","args":[],"cwd":5,"title":"","group_id":"g","env":{},"cols":1,"rows":1})",
         "invalid type: integer `5`, expected path string at line 1 column 124"},
        {R"({"op":"create","program":"p","args":[],"cwd":"/","title":"","group_id":"g","env":[],"cols":1,"rows":1})",
         "invalid type: sequence, expected a map at line 1 column 126"},
        {R"({"op":"create","program":"p","args":[],"cwd":"/","title":"","group_id":"g","env":{"A":1},"cols":1,"rows":1})",
         "invalid type: integer `1`, expected a string at line 1 column 131"},
        {R"({"op":"create","program":"p","args":[],"cwd":"/","group_id":"g","env":{},"rows":1})",
         "missing field `title` at line 1 column 106"},
        {R"({"op":"resize","id":1,"cols":-1,"rows":1})", "invalid value: integer `-1`, expected u16 at line 1 column 65"},
        {R"({"op":"resize","id":1,"cols":80.0,"rows":1})",
         "invalid type: floating point `80.0`, expected u16 at line 1 column 67"},
        {R"({"op":"resize","id":1,"cols":8e1,"rows":1})",
         "invalid type: floating point `80.0`, expected u16 at line 1 column 66"},
        {R"({"op":"resize","id":1,"cols":"80","rows":1})",
         "invalid type: string \"80\", expected u16 at line 1 column 67"},
        {R"({"op":"subscribe","id":1,"offset":0,"attachment_id":"a","role":"observer","takeover":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 116"},
        {R"({"op":"control","id":1,"cols":1,"rows":1})", "missing field `attachment_id` at line 1 column 65"},
        {R"({"op":"write","id":1,"attachment_id":5,"data_base64":""})",
         "invalid type: integer `5`, expected a string at line 1 column 80"},
        {R"({"op":"write","id":1,"id":"x","data_base64":""})", "duplicate field `id` at line 1 column 71"},
        {R"(["write",7])", "invalid length 1, expected struct variant Request::Write with 3 elements at line 1 column 35"},
        {R"(["terminate",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 41"},
        {R"(["snapshot"])", "invalid length 0, expected struct variant Request::Snapshot with 1 element at line 1 column 36"},
        {R"(["read_rows",1])",
         "invalid length 1, expected struct variant Request::ReadRows with 2 elements at line 1 column 39"},
        {R"({"op":"subscribe","id":1})", "missing field `offset` at line 1 column 49"},
        {R"({"op":"subscribe","id":1,"offset":0,"attachment_id":"a","role":"observer"})",
         "missing field `takeover` at line 1 column 98"},
        {R"({"op":"subscribe","id":1,"offset":0,"attachment_id":"a","role":"Controller","takeover":true})",
         "unknown variant `Controller`, expected `controller` or `observer` at line 1 column 116"},
        {R"({"op":"subscribe","id":1,"offset":0,"attachment_id":"a","role":"observer","takeover":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 111"},
        {R"({"op":"replay","id":1,"offset":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 58"},
        {R"({"op":"snapshot","id":5,"x":[1,]})", "trailing comma at line 1 column 55"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(envelopeError(R"({"token":"t","request":)" + c.request + "}"), c.want) << c.request;
}

TEST(Envelope, RefusalsWithPositions) {
    struct Case {
        std::string payload;
        std::string want;
    };
    // The first two cases pass: the array form of the envelope, and a trailing newline after the
    // object.
    const Case cases[] = {
        {R"(["t",{"op":"list"}])", "ok"},
        {"{\"token\":\"t\",\"request\":{\"op\":\"ping\"}}\n", "ok"},
        {R"({"token":"t","request":{"op":"ping"}}x)", "trailing characters at line 1 column 38"},
        {R"(["t"])", "invalid length 1, expected struct Envelope with 2 elements at line 1 column 5"},
        {R"(["t",{"op":"list"},1])", "trailing characters at line 1 column 20"},
        {R"(["t",{"op":"list"},])", "trailing comma at line 1 column 20"},
        {R"("t")", "invalid type: string \"t\", expected struct Envelope at line 1 column 3"},
        {R"({"request":{"op":"ping"}})", "missing field `token` at line 1 column 25"},
        {R"({"token":"t"})", "missing field `request` at line 1 column 13"},
        {R"({"token":"t","token":"u","request":{"op":"ping"}})", "duplicate field `token` at line 1 column 20"},
        {R"({"token":5,"request":{"op":"ping"}})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"token":"t","request":{"op":"ping"},"request":{"op":"ping"}})",
         "duplicate field `request` at line 1 column 46"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"token\":\"t\",\n\"request\":{\"op\":\"snapshot\"}\n}", "missing field `id` at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(envelopeError(c.payload), c.want) << c.payload;
}

// Nesting inside the request counts toward a depth limit, while nesting under an unknown envelope
// key does not.
TEST(Envelope, NestingLimits) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto underRequest = [&](int depth) {
        return R"({"token":"t","request":{"op":"ping","x":)" + nested(depth) + "}}";
    };
    // The envelope and request objects plus 125 arrays are accepted.
    EXPECT_EQ(envelopeError(underRequest(125)), "ok");
    // The text before the arrays is 40 characters, so the 126th opening bracket sits at column 40
    // + 126 = 166, where the limit is hit.
    EXPECT_EQ(envelopeError(underRequest(126)), "recursion limit exceeded at line 1 column 166");
    // 200000 levels under the unknown envelope key x are skipped without hitting the limit.
    std::string deep = R"({"x":)" + nested(200000) + R"(,"token":"t","request":{"op":"ping"}})";
    EXPECT_EQ(envelopeError(deep), "ok");
    // Five characters plus kMaxFrameBytes - 5 brackets make an unclosed payload of exactly
    // kMaxFrameBytes bytes, so the EOF is reported at its last column.
    std::string brackets = R"({"x":)" + std::string(kMaxFrameBytes - 5, '[');
    EXPECT_EQ(envelopeError(brackets), "EOF while parsing a list at line 1 column 8388608");
}

// Sends three frames down one socket and reads them in order, showing that a frame which fails to
// parse does not disturb the next one.
TEST(Envelope, ReadFromASocket) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(sendEnvelope(fds[0], Envelope{"t", Request{Request::ReadRows{5, std::nullopt}}}));
    // The frame is well formed but its text has trailing characters, so reading succeeds and the
    // parse fails with the prefixed message.
    ASSERT_TRUE(writeFrame(fds[0], R"({"token":"t","request":{"op":"ping"}}x)"));
    // An empty frame reaches the JSON reader as an empty payload.
    ASSERT_TRUE(writeFrame(fds[0], ""));
    auto first = readEnvelope(fds[1]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request, (Request{Request::ReadRows{5, std::nullopt}}));
    auto second = readEnvelope(fds[1]);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().what(), "invalid protocol JSON: trailing characters at line 1 column 38");
    auto third = readEnvelope(fds[1]);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().what(), "invalid protocol JSON: EOF while parsing a value at line 1 column 0");
    close(fds[0]);
    // Once the writing end is closed, reading the frame itself fails, and its error text carries
    // no JSON prefix.
    auto closed = readEnvelope(fds[1]);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().what(), "failed to fill whole buffer");
    close(fds[1]);
}

}  // namespace
}  // namespace vantor::protocol
