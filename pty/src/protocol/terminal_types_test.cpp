/*
 * Checks the readers for TerminalInfo, TerminalLifecycle and Role against exact error texts, the
 * writers against exact output, and the debug forms in both layouts. Most tests are tables of Case
 * rows fed through readError, which parses the text first, so a row only reaches the reader when
 * it is valid JSON. The TerminalInfo rows start from kInfoLine, and infoWith alters or drops one
 * member, so each row differs from a known good record in just one place. exampleInfo builds the
 * same record in code, so write and read results can be compared with each other.
 */
#include "protocol/terminal_types.h"

#include <gtest/gtest.h>

namespace vantor::protocol {
namespace {

// Collapses the outcome to one string: a "syntax:" prefix when parsing fails, so such a row can
// never match a reader message; "ok" on success; otherwise the reader's error text.
template <class F>
std::string readError(std::string_view json, F reader) {
    auto v = parseJson(json);
    if (!v) return "syntax: " + v.error().text();
    auto r = reader(*v);
    return r ? "ok" : r.error().text();
}

// One table row: the JSON text and the exact string readError must return.
struct Case {
    std::string input;
    std::string want;
};

TEST(TerminalLifecycle, ReadsAndRefuses) {
    // Rows cover the map and array forms, tags given as names and as indices, the u32 range of
    // exit_code, and which error wins when duplicate and unknown tags meet.
    const Case cases[] = {
        {R"({"status":"running"})", "ok"},
        {R"(["running"])", "ok"},
        {R"({"status":"running","exit_code":5})", "ok"},
        {R"(["running",null])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"status":"exited"})", "ok"},
        {R"({"exit_code":4294967295,"status":"exited"})", "ok"},
        {R"({"status":"exited","exit_code":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"status":"exited","exit_code":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"status":"exited","exit_code":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"status":"exited","exit_code":"0"})", "invalid type: string \"0\", expected u32"},
        {R"({"status":"exited","exit_code":1,"exit_code":2})", "duplicate field `exit_code`"},
        {R"(["exited"])", "invalid length 0, expected struct variant TerminalLifecycle::Exited with 1 element"},
        {R"(["exited",2,3])", "invalid length 2, expected 1 element in sequence"},
        {R"(["exited","x",3])", "invalid type: string \"x\", expected u32"},
        {R"({"status":"failed"})", "missing field `message`"},
        {R"({"status":"failed","message":5})", "invalid type: integer `5`, expected a string"},
        {R"({"status":"failed","message":"a","message":"b"})", "duplicate field `message`"},
        {R"(["failed"])", "invalid length 0, expected struct variant TerminalLifecycle::Failed with 1 element"},
        {R"(["failed","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"({"status":1})", "ok"},
        {R"([2,"boom"])", "ok"},
        {R"({"status":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"status":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"status":-0})", "invalid type: floating point `-0.0`, expected variant identifier"},
        {R"({"status":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
        {R"({"status":null})", "invalid type: null, expected variant identifier"},
        {R"({"status":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"status":[]})", "invalid type: sequence, expected variant identifier"},
        {R"({"status":"Running"})", "unknown variant `Running`, expected one of `running`, `exited`, `failed`"},
        {R"({"status":"stopped"})", "unknown variant `stopped`, expected one of `running`, `exited`, `failed`"},
        {R"("running")", "invalid type: string \"running\", expected internally tagged enum TerminalLifecycle"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum TerminalLifecycle"},
        {R"({})", "missing field `status`"},
        {R"([])", "missing field `status`"},
        {R"({"status":"running","status":"running"})", "duplicate field `status`"},
        {R"({"status":"bogus","status":"running"})",
         "unknown variant `bogus`, expected one of `running`, `exited`, `failed`"},
    };
    // The input is streamed after each failure so that a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(readError(c.input, deserializeTerminalLifecycle), c.want) << c.input;
}

// Checks the values read, not just success: a missing or null exit_code gives none, and an index
// tag reads the same as its name.
TEST(TerminalLifecycle, Values) {
    // Dereferences without checks, so every input in this test must read successfully.
    auto read = [](std::string_view json) {
        auto v = parseJson(json);
        return *deserializeTerminalLifecycle(*v);
    };
    EXPECT_EQ(read(R"({"status":"exited"})"), TerminalLifecycle::exited(std::nullopt));
    EXPECT_EQ(read(R"({"status":"exited","exit_code":null})"), TerminalLifecycle::exited(std::nullopt));
    EXPECT_EQ(read(R"({"exit_code":0,"status":"exited"})"), TerminalLifecycle::exited(0));
    // The index tag 1 with exit_code 3 reads as Exited(3).
    EXPECT_EQ(read(R"({"status":1,"exit_code":3})"), TerminalLifecycle::exited(3));
    EXPECT_EQ(read(R"(["exited",null])"), TerminalLifecycle::exited(std::nullopt));
    EXPECT_EQ(read(R"({"status":"failed","message":""})"), TerminalLifecycle::failed(""));
    EXPECT_EQ(read(R"(["failed","boom"])"), TerminalLifecycle::failed("boom"));
    EXPECT_EQ(read(R"([2,"boom"])"), TerminalLifecycle::failed("boom"));
    // Extra members after a running tag are ignored in the map form.
    EXPECT_EQ(read(R"({"status":"running","exit_code":5})"), TerminalLifecycle::running());
}

// The members of the example line of the terminal description, in wire order.
const std::vector<std::pair<std::string, std::string>> kInfoMembers = {
    {"id", "7"},         {"pid", "4242"},      {"title", "\"bash\""},
    {"foreground_process", "null"},            {"group_id", "\"g1\""},
    {"command", "[\"/bin/bash\"]"},          {"cwd", "\"/tmp\""},
    {"cols", "80"},      {"rows", "24"},       {"lifecycle", "{\"status\":\"running\"}"},
    {"output_head", "0"}, {"output_tail", "1520"},
};

// The example line with one member's value replaced, or the member left out when `value` is empty.
std::string infoWith(const std::string& key, const std::string& value) {
    // For example, infoWith("pid", "") yields the line without pid, and infoWith("cols", "65536")
    // swaps only the value 80.
    std::string out;
    for (const auto& [k, v] : kInfoMembers) {
        // A dropped member is skipped before the separator is chosen, so dropping the first member
        // still starts the text with {" rather than a comma.
        if (k == key && value.empty()) continue;
        out += (out.empty() ? "{\"" : ",\"") + k + "\":" + (k == key ? value : v);
    }
    return out + "}";
}

// No member has an empty name, so nothing is replaced or dropped and the line is the unchanged
// example.
const std::string kInfoLine = infoWith("", "");

// Built to equal kInfoLine; foregroundProcess stays unset to match that line's null.
TerminalInfo exampleInfo() {
    TerminalInfo info;
    info.id = 7;
    info.pid = 4242;
    info.title = "bash";
    info.groupId = "g1";
    info.command = {"/bin/bash"};
    info.cwd = "/tmp";
    info.cols = 80;
    info.rows = 24;
    info.lifecycle = TerminalLifecycle::running();
    info.outputHead = 0;
    info.outputTail = 1520;
    return info;
}

// The written text must equal kInfoLine member for member, and reading kInfoLine back must give
// exampleInfo.
TEST(TerminalInfo, WritesTheExampleLineAndReadsItBack) {
    JsonWriter w;
    ASSERT_TRUE(serializeTerminalInfo(w, exampleInfo()));
    EXPECT_EQ(w.text(),
              R"({"id":7,"pid":4242,"title":"bash","foreground_process":null,"group_id":"g1","command":["/bin/bash"],)"
              R"("cwd":"/tmp","cols":80,"rows":24,"lifecycle":{"status":"running"},"output_head":0,"output_tail":1520})");
    // kInfoLine is parsed on its own, so the read check does not depend on the writer's output.
    auto v = parseJson(kInfoLine);
    auto back = deserializeTerminalInfo(*v);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, exampleInfo());

    // With pid reset and an exit with no code, both absences must be written as null, not omitted.
    // The failed message then checks that the quote and newline are escaped.
    TerminalInfo bare = exampleInfo();
    bare.pid.reset();
    bare.lifecycle = TerminalLifecycle::exited(std::nullopt);
    JsonWriter w2;
    ASSERT_TRUE(serializeTerminalInfo(w2, bare));
    EXPECT_NE(w2.text().find(R"("pid":null,)"), std::string::npos);
    EXPECT_NE(w2.text().find(R"("lifecycle":{"status":"exited","exit_code":null})"), std::string::npos);
    bare.lifecycle = TerminalLifecycle::failed("a\"\n");
    JsonWriter w3;
    ASSERT_TRUE(serializeTerminalInfo(w3, bare));
    EXPECT_NE(w3.text().find(R"("lifecycle":{"status":"failed","message":"a\"\n"})"), std::string::npos);
}

TEST(TerminalInfo, InvalidUtf8CwdIsNotWritten) {
    TerminalInfo info = exampleInfo();
    // A lone 0xff byte is not valid UTF-8, so the write must fail with the cwd error.
    info.cwd = std::string("/tmp/\xff");
    JsonWriter w;
    auto r = serializeTerminalInfo(w, info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "path contains invalid UTF-8 characters");
}

TEST(TerminalInfo, ReadsAndRefuses) {
    // Rows check required and optional members, each field's numeric range, and the positional
    // form, whose element count must be exactly 12. When several members are missing, the error
    // names the first in kInfoKeys order, such as title ahead of cwd. Unknown keys are ignored
    // even when duplicated, and key names are case sensitive. In the over-long array holding -1,
    // the element error wins over the length error.
    const Case cases[] = {
        {kInfoLine, "ok"},
        {infoWith("pid", "") , "ok"},
        {infoWith("foreground_process", "\"vim\""), "ok"},
        {infoWith("title", ""), "missing field `title`"},
        {infoWith("lifecycle", ""), "missing field `lifecycle`"},
        {infoWith("id", ""), "missing field `id`"},
        {R"({"id":1,"command":[],"group_id":"","cols":1,"rows":1,"lifecycle":["running"],"output_head":0,)"
         R"("output_tail":0})",
         "missing field `title`"},
        {R"({"pid":1,"title":"","command":[],"cwd":"","group_id":"","cols":1,"rows":1,"lifecycle":["running"],)"
         R"("output_head":0})",
         "missing field `id`"},
        {R"({"rows":1,"cols":2})", "missing field `id`"},
        {R"({"id":1,"id":"x"})", "duplicate field `id`"},
        {R"({"ID":1,"extra":[1],"extra":{}})", "missing field `id`"},
        {infoWith("cols", "65535"), "ok"},
        {infoWith("cols", "65536"), "invalid value: integer `65536`, expected u16"},
        {infoWith("pid", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {infoWith("id", "-1"), "invalid value: integer `-1`, expected u64"},
        {infoWith("id", "18446744073709551615"), "ok"},
        {infoWith("output_tail", "1.5"), "invalid type: floating point `1.5`, expected u64"},
        {infoWith("cwd", "5"), "invalid type: integer `5`, expected path string"},
        {infoWith("command", "\"ls\""), "invalid type: string \"ls\", expected a sequence"},
        {infoWith("command", "[1]"), "invalid type: integer `1`, expected a string"},
        {infoWith("command", "[]"), "ok"},
        {infoWith("title", "null"), "invalid type: null, expected a string"},
        {infoWith("title", "\"\""), "ok"},
        {infoWith("lifecycle", "\"running\""),
         "invalid type: string \"running\", expected internally tagged enum TerminalLifecycle"},
        {infoWith("lifecycle", "{}"), "missing field `status`"},
        {R"([7,4242,"bash",null,"g1",["/bin/bash"],"/tmp",80,24,{"status":"running"},0,1520])", "ok"},
        {R"([7,null,"bash",null,"g1",[],"/tmp",80,24,["exited",0],0,1520])", "ok"},
        {R"([7,4242,"bash",null,"g1",["/bin/bash"],"/tmp",80,24,{"status":"running"},0])",
         "invalid length 11, expected struct TerminalInfo with 12 elements"},
        {R"([])", "invalid length 0, expected struct TerminalInfo with 12 elements"},
        {R"([7,4242,"bash",null,"g1",["/bin/bash"],"/tmp",80,24,{"status":"running"},0,1520,9])",
         "invalid length 13, expected 12 elements in sequence"},
        {R"([7,4242,"bash",null,"g1",["/bin/bash"],"/tmp",80,24,{"status":"running"},0,-1,9])",
         "invalid value: integer `-1`, expected u64"},
        {R"(5)", "invalid type: integer `5`, expected struct TerminalInfo"},
    };
    for (const auto& c : cases) EXPECT_EQ(readError(c.input, deserializeTerminalInfo), c.want) << c.input;

    // The positional form with null for pid, null for foreground_process, and an exited lifecycle
    // given as an array.
    auto v = parseJson(R"([7,null,"bash",null,"g1",[],"/tmp",80,24,["exited",0],0,1520])");
    auto info = deserializeTerminalInfo(*v);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, std::nullopt);
    EXPECT_EQ(info->foregroundProcess, std::nullopt);
    EXPECT_EQ(info->lifecycle, TerminalLifecycle::exited(0));
}

TEST(TerminalInfo, Lists) {
    // Each list element is read as a TerminalInfo, and a bad second element fails the whole list
    // with its own error.
    const Case cases[] = {
        {"[]", "ok"},
        {"[" + kInfoLine + "," + kInfoLine + "]", "ok"},
        {"{}", "invalid type: map, expected a sequence"},
        {"[" + kInfoLine + "," + infoWith("rows", "") + "]", "missing field `rows`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readError(c.input, deserializeTerminalInfoList), c.want) << c.input;
}

TEST(Role, ReadsAndRefuses) {
    // Role reads as a lowercase name or as a single-key map whose value is null or an empty map;
    // arrays and numbers are refused.
    const Case cases[] = {
        {R"("observer")", "ok"},
        {R"("controller")", "ok"},
        {R"({"observer":null})", "ok"},
        {R"({"controller":{}})", "ok"},
        {R"("Observer")", "unknown variant `Observer`, expected `controller` or `observer`"},
        {R"({"Observer":null})", "unknown variant `Observer`, expected `controller` or `observer`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"observer":null,"controller":null})", "invalid value: map, expected map with a single key"},
        {R"({"observer":5})", "invalid type: integer `5`, expected unit"},
        {R"({"observer":{"a":1}})", "invalid type: map, expected unit"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(["observer"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(readError(c.input, deserializeRole), c.want) << c.input;
    // An empty map as the unit value must give Observer, not merely succeed.
    auto v = parseJson(R"({"observer":{}})");
    EXPECT_EQ(*deserializeRole(*v), Role::Observer);
    EXPECT_EQ(debugRole(Role::Controller), "Controller");
    EXPECT_EQ(debugRole(Role::Observer), "Observer");
}

TEST(DebugForms, TerminalInfoAndLifecycle) {
    // The one-line form renders optional values as Some(...) or None, and the lifecycle by its
    // variant name.
    EXPECT_EQ(debugTerminalInfo(exampleInfo()),
              R"(TerminalInfo { id: 7, pid: Some(4242), title: "bash", foreground_process: None, group_id: "g1", )"
              R"(command: ["/bin/bash"], cwd: "/tmp", cols: 80, rows: 24, lifecycle: Running, output_head: 0, )"
              R"(output_tail: 1520 })");
    EXPECT_EQ(debugTerminalLifecycle(TerminalLifecycle::exited(0)), "Exited { exit_code: Some(0) }");
    EXPECT_EQ(debugTerminalLifecycle(TerminalLifecycle::exited(std::nullopt)), "Exited { exit_code: None }");
    EXPECT_EQ(debugTerminalLifecycle(TerminalLifecycle::failed("a\nb")), R"(Failed { message: "a\nb" })");

    // Escaping cases: quote and control characters in the title, invalid UTF-8 bytes in cwd that
    // print as hex escapes, and command arguments mixing escaped and printed non-ASCII text with a
    // NUL byte.
    TerminalInfo odd = exampleInfo();
    odd.title = "say \"hi\"\n'x'\t\x01\x7f\\";
    odd.cwd = std::string("/it's/\xff/\xe2\x82/ok");
    odd.command = {"e\xcc\x81", "\xe2\x80\x8b", "\xc3\xa9\xe4\xb8\xad", std::string("\0", 1)};
    odd.foregroundProcess = "vim";
    odd.lifecycle = TerminalLifecycle::failed("boom");
    EXPECT_EQ(debugTerminalInfo(odd),
              R"(TerminalInfo { id: 7, pid: Some(4242), title: "say \"hi\"\n'x'\t\u{1}\u{7f}\\", )"
              R"(foreground_process: Some("vim"), group_id: "g1", )"
              "command: [\"e\\u{301}\", \"\\u{200b}\", \"\xc3\xa9\xe4\xb8\xad\", \"\\0\"], "
              R"(cwd: "/it\'s/\xFF/\xE2\x82/ok", cols: 80, rows: 24, lifecycle: Failed { message: "boom" }, )"
              R"(output_head: 0, output_tail: 1520 })");
    // An empty list prints as bare brackets.
    EXPECT_EQ(debugTerminalInfoList({}), "[]");
}

TEST(DebugForms, MultiLine) {
    TerminalInfo info = exampleInfo();
    info.lifecycle = TerminalLifecycle::exited(0);
    info.command = {};
    // {true, 0} selects the multi-line form: each field on its own line, nested values indented
    // one level deeper, and a trailing comma after every field.
    EXPECT_EQ(debugTerminalInfo(info, {true, 0}),
              "TerminalInfo {\n"
              "    id: 7,\n"
              "    pid: Some(\n"
              "        4242,\n"
              "    ),\n"
              "    title: \"bash\",\n"
              "    foreground_process: None,\n"
              "    group_id: \"g1\",\n"
              "    command: [],\n"
              "    cwd: \"/tmp\",\n"
              "    cols: 80,\n"
              "    rows: 24,\n"
              "    lifecycle: Exited {\n"
              "        exit_code: Some(\n"
              "            0,\n"
              "        ),\n"
              "    },\n"
              "    output_head: 0,\n"
              "    output_tail: 1520,\n"
              "}");
}

// clone must yield an equal record whose command vector is separate, so changing the copy leaves
// the original untouched.
TEST(TerminalInfo, CloneIsEqualAndIndependent) {
    TerminalInfo a = exampleInfo();
    TerminalInfo b = a.clone();
    EXPECT_EQ(a, b);
    b.command[0] = "/bin/sh";
    EXPECT_EQ(a.command[0], "/bin/bash");
}

}  // namespace
}  // namespace vantor::protocol
