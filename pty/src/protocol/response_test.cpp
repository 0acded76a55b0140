/*
 * Tests Response's JSON writer and readers, the frame-level send and read functions, the
 * subscription stream decoder and the debug form. The helpers info and everyVariant build values
 * that fill every field, and the round-trip and quick-reader tests reuse them. The tests check
 * exact JSON text, exact error messages (with positions for tag errors and without them for field
 * errors), and that the quick reader either declines or agrees with the full one. Two tests run
 * over a UNIX socket pair: one checks that a failed send writes nothing, and one follows the order
 * of frames in a subscription stream.
 */
#include "protocol/response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/frame.h"

namespace vantor::protocol {
namespace {

// Gives every field a value other than its default. lifecycle exited(1) makes the JSON contain
// "status":"exited","exit_code":1, a substring that QuickReaderAgreesWithFullReader searches for
// and replaces.
TerminalInfo info(uint64_t id) {
    TerminalInfo t;
    t.id = id;
    t.pid = 4242;
    t.title = "bash";
    t.groupId = "g1";
    t.command = {"/bin/bash", "-l"};
    t.cwd = "/tmp";
    t.cols = 80;
    t.rows = 24;
    t.lifecycle = TerminalLifecycle::exited(1);
    t.outputHead = 3;
    t.outputTail = 1520;
    return t;
}

// Covers all sixteen variants, plus an empty Terminals and both the present and absent form of
// each optional. The TitleChanged text holds a quote, so its JSON has an escape that the quick
// reader declines.
std::vector<Response> everyVariant() {
    return {
        {Response::Owned{}},
        {Response::Handoff{"tk", 1700000000000}},
        {Response::Pong{"abc", 77, 7}},
        {Response::Created{info(1)}},
        {Response::Terminals{{info(1), info(2)}}},
        {Response::Terminals{}},
        {Response::Ok{}},
        {Response::Snapshot{info(3), "line\n", "G1s=", 5, 6}},
        {Response::Rows{info(4), {"a", "", "c\t"}, 1, 2}},
        {Response::Replay{10, 12, 20, true, "eHk="}},
        {Response::Attached{info(5), Role::Observer, 2, 0, 0, 9, false, "cQ=="}},
        {Response::Resized{100, 30, 4, "Y2s="}},
        {Response::Exited{0, 42}},
        {Response::Exited{std::nullopt, 42}},
        {Response::ControllerChanged{"a1", 3}},
        {Response::ControllerChanged{std::nullopt, 2}},
        {Response::TitleChanged{"t\"i\u00e9"}},
        {Response::ForegroundProcessChanged{"vim"}},
        {Response::ForegroundProcessChanged{std::nullopt}},
        {Response::Error{"authentication failed"}},
    };
}

TEST(Response, EveryVariantRoundTrips) {
    for (const auto& r : everyVariant()) {
        auto text = serializeResponseText(r);
        ASSERT_TRUE(text);
        // The 9 is the length of {"type":" so this checks that the tag comes first with the right
        // name, which the quick reader relies on.
        EXPECT_EQ(text->substr(0, 9 + r.type().size()), "{\"type\":\"" + std::string(r.type()));
        auto back = deserializeResponse(*text);
        ASSERT_TRUE(back) << *text << ": " << back.error().text();
        EXPECT_EQ(*back, r) << *text;
    }
}

TEST(Response, ExampleLines) {
    struct Case {
        Response response;
        std::string json;
    };
    const Case cases[] = {
        {{Response::Owned{}}, R"({"type":"owned"})"},
        {{Response::Ok{}}, R"({"type":"ok"})"},
        {{Response::Exited{std::nullopt, 42}}, R"({"type":"exited","exit_code":null,"final_offset":42})"},
        {{Response::ControllerChanged{std::nullopt, 2}},
         R"({"type":"controller_changed","attachment_id":null,"generation":2})"},
        {{Response::Terminals{}}, R"({"type":"terminals","terminals":[]})"},
        {{Response::Error{"authentication failed"}}, R"({"type":"error","message":"authentication failed"})"},
        {{Response::Pong{"i", 1, 7}}, R"({"type":"pong","instance_id":"i","pid":1,"protocol":7})"},
        {{Response::Replay{1, 2, 3, false, ""}},
         R"({"type":"replay","requested_offset":1,"available_offset":2,"end_offset":3,"truncated":false,"data_base64":""})"},
    };
    // Compares whole strings, fixing key order, null for absent optionals, and [] for an empty
    // list.
    for (const auto& c : cases) EXPECT_EQ(*serializeResponseText(c.response), c.json);

    // Shows the nested TerminalInfo key order, with foreground_process as null because info leaves
    // it unset.
    auto attached = serializeResponseText(Response{Response::Attached{info(5), Role::Controller, 2, 0, 1, 9, true, "cQ=="}});
    EXPECT_EQ(*attached,
              R"({"type":"attached","terminal":{"id":5,"pid":4242,"title":"bash","foreground_process":null,)"
              R"("group_id":"g1","command":["/bin/bash","-l"],"cwd":"/tmp","cols":80,"rows":24,)"
              R"("lifecycle":{"status":"exited","exit_code":1},"output_head":3,"output_tail":1520},)"
              R"("role":"controller","generation":2,"requested_offset":0,"available_offset":1,"end_offset":9,)"
              R"("truncated":true,"replay_base64":"cQ=="})");
}

// Turns success into "ok <type>" and failure into the error text, so the table below can list both
// outcomes.
std::string responseError(std::string_view payload) {
    auto r = deserializeResponse(payload);
    return r ? "ok " + std::string(r->type()) : r.error().text();
}

TEST(Response, ReadingEdgeCases) {
    const std::string types =
        "`owned`, `handoff`, `pong`, `created`, `terminals`, `ok`, `snapshot`, `rows`, `replay`, `attached`, "
        "`resized`, `exited`, `controller_changed`, `title_changed`, `foreground_process_changed`, `error`";
    struct Case {
        std::string payload;
        std::string want;
    };
    // Map form accepts extra and reordered keys, while sequence form is positional and checks its
    // length. Errors met while reading the tag end with "at line L column C"; those met in the
    // fields have no position. Each TerminalInfo in sequence form has twelve elements.
    const Case cases[] = {
        {R"({"type":"ok"})", "ok ok"},
        {R"({"type":"ok","extra":[1,{"a":null}]})", "ok ok"},
        {R"(["ok"])", "ok ok"},
        {R"(["ok",0])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"message":"x","type":"error"})", "ok error"},
        {R"({"type":"exited","final_offset":7})", "ok exited"},
        {R"({"type":"exited","exit_code":3})", "missing field `final_offset`"},
        {R"(["exited",null,7])", "ok exited"},
        {R"(["exited",7])", "invalid length 1, expected struct variant Response::Exited with 2 elements"},
        {R"(["exited",null,7,8])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"replay","requested_offset":1,"available_offset":1,"end_offset":1,"truncated":false,)"
         R"("replay_base64":""})",
         "missing field `data_base64`"},
        {R"({"type":"attached","terminal":[1,null,"",null,"",[],"",1,1,["running"],0,0],"role":"observer",)"
         R"("generation":1,"requested_offset":1,"available_offset":1,"end_offset":1,"truncated":false,)"
         R"("data_base64":""})",
         "missing field `replay_base64`"},
        {R"({"type":"Pong"})", "unknown variant `Pong`, expected one of " + types + " at line 1 column 14"},
        {R"({"type":2})", "invalid type: integer `2`, expected variant identifier at line 1 column 9"},
        {R"({"type":"ok","type":"ok"})", "duplicate field `type` at line 1 column 19"},
        {R"({"type":"error","message":"a","message":"b"})", "duplicate field `message`"},
        {R"({})", "missing field `type` at line 1 column 2"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"({"type":"pong","instance_id":"i","pid":4294967296,"protocol":7})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"snapshot","terminal":null,"text":"","checkpoint_base64":"","cursor_x":70000,"cursor_y":0})",
         "invalid type: null, expected struct TerminalInfo"},
        {R"({"type":"rows","terminal":[1,null,"",null,"",[],"",1,1,["running"],0,0],"lines":[],"cursor_x":70000,)"
         R"("cursor_y":0})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"type":"created","terminal":3})", "invalid type: integer `3`, expected struct TerminalInfo"},
        {R"({"type":"terminals","terminals":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"attached","terminal":[1,null,"",null,"",[],"",1,1,["running"],0,0],"role":"Observer",)"
         R"("generation":1,"requested_offset":1,"available_offset":1,"end_offset":1,"truncated":false,)"
         R"("replay_base64":""})",
         "unknown variant `Observer`, expected `controller` or `observer`"},
        {R"({"type":"created","terminal":[1,null,"",null,"",[],"",1,1,{"status":"stopped"},0,0]})",
         "unknown variant `stopped`, expected one of `running`, `exited`, `failed`"},
        {R"(["created",[1,null,"",null,"",[],"",1,1,["running"],0]])",
         "invalid length 11, expected struct TerminalInfo with 12 elements"},
        {R"(null)", "invalid type: null, expected internally tagged enum Response at line 1 column 4"},
        {R"("ok")", "invalid type: string \"ok\", expected internally tagged enum Response at line 1 column 4"},
        {R"({"type":"ok"} x)", "trailing characters at line 1 column 15"},
        {R"({"type":"exited"} x)", "missing field `final_offset`"},
        {R"({"type":"ok","x":[1,]})", "trailing comma at line 1 column 21"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    // The payload is streamed after a failure so that the failing case is shown.
    for (const auto& c : cases) EXPECT_EQ(responseError(c.payload), c.want) << c.payload;

    // The table checks only the type, so these two lines check the values read from sequence form
    // and from a map with the tag last.
    auto exited = deserializeResponse(R"(["exited",null,7])");
    EXPECT_EQ(*exited, (Response{Response::Exited{std::nullopt, 7}}));
    auto error = deserializeResponse(R"({"message":"x","type":"error"})");
    EXPECT_EQ(*error, (Response{Response::Error{"x"}}));
}

// The quick reader takes our writer's frames; on everything else it must give up or agree with the
// full reader, whose failures are the ones users see.
TEST(Response, QuickReaderAgreesWithFullReader) {
    for (const Response& r : everyVariant()) {
        auto text = serializeResponseText(r);
        ASSERT_TRUE(text);
        // Strings with escapes are left to the full reader.
        auto quick = deserializeResponseQuick(*text);
        // The quick reader must accept exactly the writer's texts that contain no backslash and
        // must give back the same value.
        EXPECT_EQ(bool(quick), text->find('\\') == std::string::npos) << *text;
        if (quick) {
            EXPECT_EQ(*quick, r) << *text;
        }
    }
    const std::string infoText = *serializeResponseText(Response{Response::Created{info(1)}});
    // The substring from ,"terminal" to the end, reused below to build created frames with altered
    // terminals.
    const std::string body = infoText.substr(infoText.find(",\"terminal\""));  // `,"terminal":{...}}`
    // Variations on the writer's shape: whitespace, reordered, missing or duplicated keys, number
    // forms at the edges of their ranges, escapes, raw UTF-8, an invalid byte, a raw tab,
    // truncated literals, and keys without colons.
    const char* cases[] = {
        R"( { "type" : "exited" , "exit_code" : null , "final_offset" : 7 } )",
        R"({"type":"exited","final_offset":7,"exit_code":3})",
        R"({"type":"exited","final_offset":7})",
        R"({"final_offset":7,"type":"exited"})",
        R"({"type":"exited","exit_code":1,"final_offset":7,"extra":1})",
        R"({"type":"exited","final_offset":7,"final_offset":8})",
        R"({"type":"exited","final_offset":7,"type":"exited"})",
        R"({"type":"exited","exit_code":null})",
        R"({"type":"exited","final_offset":7.0})",
        R"({"type":"exited","final_offset":07})",
        R"({"type":"exited","final_offset":-0})",
        R"({"type":"exited","final_offset":1e2})",
        R"({"type":"exited","final_offset":18446744073709551615})",
        R"({"type":"exited","final_offset":18446744073709551616})",
        R"({"type":"exited","exit_code":4294967296,"final_offset":1})",
        R"({"type":"exited","final_offset":7}x)",
        R"({"type":"exited","final_offset":7,})",
        R"({"type":"ok"})",
        R"({"type":"ok","x":1})",
        R"({"type":"o\u006b"})",
        R"({"type":"nope"})",
        R"(["ok"])",
        R"({"type":"title_changed","title":"a\"b"})",
        R"({"type":"title_changed","title":"\u00e9"})",
        "{\"type\":\"title_changed\",\"title\":\"\xc3\xa9\"}",
        "{\"type\":\"title_changed\",\"title\":\"\xff\"}",
        "{\"type\":\"title_changed\",\"title\":\"a\tb\"}",
        R"({"type":"controller_changed","generation":2})",
        R"({"type":"replay","requested_offset":1,"available_offset":1,"end_offset":1,"truncated":tru,"data_base64":""})",
        R"({"type":"replay","requested_offset":1,"available_offset":1,"end_offset":1,"truncated":nullx,"data_base64":""})",
        R"({"type":"attached","terminal":{},"role":{"observer":null},"generation":0,"requested_offset":0,"available_offset":0,"end_offset":0,"truncated":false,"replay_base64":""})",
        // A key without its colon, followed by a well-formed member.
        R"({"type":"error","message""message":"m"})",
        R"({"type":"exited","exit_code""final_offset":7})",
        R"({"type":"exited","exit_code" "exit_code":1,"final_offset":7})",
        R"({"type""type":"ok"})",
    };
    std::vector<std::string> texts(std::begin(cases), std::end(cases));
    texts.push_back("{\"type\":\"created\"" + body);
    for (std::string_view swap : {"\"status\":\"exited\",\"exit_code\":1", "\"exit_code\":1,\"status\":\"exited\""}) {
        std::string t = "{\"type\":\"created\"" + body;
        // Both swap strings are 31 bytes, the same as the text they replace, so the first leaves
        // the frame unchanged and the second swaps the lifecycle's key order.
        t.replace(t.find("\"status\":\"exited\",\"exit_code\":1"), swap.size(), swap);
        texts.push_back(t);
    }
    std::string running = "{\"type\":\"created\"" + body;
    // 31 is the length of "status":"exited","exit_code":1. It becomes a running lifecycle with an
    // extra key.
    running.replace(running.find("\"status\":\"exited\",\"exit_code\":1"), 31, "\"status\":\"running\",\"x\":true");
    texts.push_back(running);
    std::string noPid = "{\"type\":\"created\"" + body;
    // 11 is the length of "pid":4242, so the terminal loses its pid key.
    noPid.erase(noPid.find("\"pid\":4242,"), 11);
    texts.push_back(noPid);
    // Whenever quick succeeds, full must also succeed with an equal value, and the combined reader
    // must match full in outcome, value and error text.
    for (const std::string& t : texts) {
        auto quick = deserializeResponseQuick(t);
        auto full = deserializeResponseFull(t);
        if (quick) {
            ASSERT_TRUE(full) << t << ": " << full.error().text();
            EXPECT_EQ(*quick, *full) << t;
        }
        auto both = deserializeResponse(t);
        EXPECT_EQ(both.has_value(), full.has_value()) << t;
        if (both && full) {
            EXPECT_EQ(*both, *full) << t;
        } else if (!both && !full) {
            EXPECT_EQ(both.error().text(), full.error().text()) << t;
        }
    }
    auto broken = deserializeResponse(R"({"type":"error","message""message":"m"})");
    ASSERT_FALSE(broken);
    // The quick reader declines this text, so the message with its position comes from the full
    // reader.
    EXPECT_EQ(broken.error().text(), "expected `:` at line 1 column 26");
    // The common shapes do take the quick way.
    EXPECT_TRUE(deserializeResponseQuick(cases[0]));
    EXPECT_TRUE(deserializeResponseQuick(cases[1]));
    EXPECT_TRUE(deserializeResponseQuick(texts.back()));
}

TEST(Response, NonUtf8CwdIsNotSent) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    TerminalInfo t = info(1);
    // A cwd byte of 0x80 is not valid UTF-8, so serialising the Snapshot's terminal fails.
    t.cwd = std::string("/\x80");
    auto r = sendResponse(fds[0], Response{Response::Snapshot{t, "", "", 0, 0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "path contains invalid UTF-8 characters");
    char b;
    // recv with MSG_DONTWAIT returning -1 shows that not a single byte reached the peer.
    EXPECT_EQ(recv(fds[1], &b, 1, MSG_DONTWAIT), -1);
    close(fds[0]);
    close(fds[1]);
}

// Writes a sequence of JSON and output frames, then reads it back in order. It covers an empty
// output frame, two short zero-led frames, an empty frame, and finally a closed peer.
TEST(Response, SubscriptionStream) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    Response attached{Response::Attached{info(5), Role::Observer, 1, 0, 0, 0, false, ""}};
    ASSERT_TRUE(sendResponse(fds[0], attached));
    // Start offset 0, end offset 5 and five data bytes, read back as Output{hello, 0, 5}.
    ASSERT_TRUE(writeOutputFrame(fds[0], 0, 5, hello));
    ASSERT_TRUE(sendResponse(fds[0], Response{Response::TitleChanged{"x"}}));
    ASSERT_TRUE(writeOutputFrame(fds[0], 5, 5, {}));
    // Sixteen zero bytes and one zero byte both start with the output marker but are too short for
    // the header.
    ASSERT_TRUE(writeFrame(fds[0], std::string(16, '\0')));
    ASSERT_TRUE(writeFrame(fds[0], std::string(1, '\0')));
    // An empty frame is not an output frame, so it reaches the JSON reader and fails with EOF.
    ASSERT_TRUE(writeFrame(fds[0], ""));
    ASSERT_TRUE(sendResponse(fds[0], Response{Response::Exited{0, 5}}));

    auto e1 = readEventFrame(fds[1]);
    ASSERT_TRUE(e1);
    EXPECT_EQ(*e1, StreamEvent{attached});
    auto e2 = readEventFrame(fds[1]);
    ASSERT_TRUE(e2);
    EXPECT_EQ(*e2, (StreamEvent{StreamEvent::Output{{'h', 'e', 'l', 'l', 'o'}, 0, 5}}));
    auto e3 = readEventFrame(fds[1]);
    ASSERT_TRUE(e3);
    EXPECT_EQ(*e3, StreamEvent{Response{Response::TitleChanged{"x"}}});
    auto e4 = readEventFrame(fds[1]);
    ASSERT_TRUE(e4);
    EXPECT_EQ(*e4, (StreamEvent{StreamEvent::Output{{}, 5, 5}}));
    // The two short zero-led frames written above.
    for (int k = 0; k < 2; ++k) {
        auto bad = readEventFrame(fds[1]);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().what(), "invalid output frame");
    }
    auto empty = readEventFrame(fds[1]);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().what(), "invalid protocol JSON: EOF while parsing a value at line 1 column 0");
    // readResponse reads the next frame as plain JSON, without the output-frame branch.
    auto last = readResponse(fds[1]);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (Response{Response::Exited{0, 5}}));

    ASSERT_TRUE(writeFrame(fds[0], R"({"type":"created","terminal":3})"));
    auto typed = readResponse(fds[1]);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().what(), "invalid protocol JSON: invalid type: integer `3`, expected struct TerminalInfo");
    close(fds[0]);
    auto closed = readEventFrame(fds[1]);
    ASSERT_FALSE(closed);
    // The writer end is closed, so reading the next frame's bytes hits end of stream.
    EXPECT_EQ(closed.error().what(), "failed to fill whole buffer");
    close(fds[1]);
}

TEST(Response, DebugForms) {
    EXPECT_EQ(debugResponse(Response{Response::Ok{}}), "Ok");
    EXPECT_EQ(debugResponse(Response{Response::Owned{}}), "Owned");
    EXPECT_EQ(debugResponse(Response{Response::Exited{0, 42}}), "Exited { exit_code: Some(0), final_offset: 42 }");
    EXPECT_EQ(debugResponse(Response{Response::ControllerChanged{std::nullopt, 2}}),
              "ControllerChanged { attachment_id: None, generation: 2 }");
    EXPECT_EQ(debugResponse(Response{Response::Error{"authentication failed"}}),
              R"(Error { message: "authentication failed" })");
    EXPECT_EQ(debugResponse(Response{Response::Terminals{}}), "Terminals { terminals: [] }");
    EXPECT_EQ(debugResponse(Response{Response::TitleChanged{"a\"b\nc'\xcc\x81"}}),
              R"(TitleChanged { title: "a\"b\nc'\u{301}" })");
    EXPECT_EQ(debugResponse(Response{Response::Replay{1, 2, 3, true, ""}}),
              R"(Replay { requested_offset: 1, available_offset: 2, end_offset: 3, truncated: true, data_base64: "" })");
    // 38 characters cover the variant name and the start of the nested TerminalInfo.
    EXPECT_EQ(debugResponse(Response{Response::Rows{info(1), {"a", "b"}, 0, 1}}).substr(0, 38),
              "Rows { terminal: TerminalInfo { id: 1,");

    TerminalInfo odd = info(9);
    // This cwd is not valid UTF-8, and the expected text shows ' as \' and the byte as \xFF.
    odd.cwd = std::string("/it's/\xff");
    odd.foregroundProcess.reset();
    odd.pid.reset();
    odd.lifecycle = TerminalLifecycle::running();
    EXPECT_EQ(debugResponse(Response{Response::Attached{odd, Role::Observer, 1, 2, 3, 4, false, "cQ=="}}),
              R"(Attached { terminal: TerminalInfo { id: 9, pid: None, title: "bash", foreground_process: None, )"
              R"(group_id: "g1", command: ["/bin/bash", "-l"], cwd: "/it\'s/\xFF", cols: 80, rows: 24, )"
              R"(lifecycle: Running, output_head: 3, output_tail: 1520 }, role: Observer, generation: 1, )"
              R"(requested_offset: 2, available_offset: 3, end_offset: 4, truncated: false, replay_base64: "cQ==" })");
    // Size minus 4 is the index of the first element's closing brace in the one-element form.
    // Finding ", TerminalInfo" right after it proves that elements are joined by ", " and that the
    // first renders identically.
    EXPECT_EQ(debugResponse(Response{Response::Terminals{{odd, odd}}}).find("}, TerminalInfo { id: 9"),
              debugResponse(Response{Response::Terminals{{odd}}}).size() - 4);
}

}  // namespace
}  // namespace vantor::protocol
