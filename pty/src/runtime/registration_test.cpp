/*
 * Tests the registration round trip: the exact seven-line text, the 0600 mode and the escaping of
 * quotes and backslashes. It also tests the clash with a leftover temporary file, the UTF-8
 * refusal, and the reader's acceptance rules and error text with line and column. The remaining
 * tests cover the context added to read errors and the instance-id check on removal. Each test
 * works in its own temporary directory.
 */
#include "runtime/registration.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace vantor::runtime {
namespace {

namespace fs = std::filesystem;
using kivtest::TempDir;

// Sample record in field order: instance id, pid, protocol, socket, token.
const Registration kSample{"0123456789abcdef0123456789abcdef", 4242, 7, "/tmp/vantor-pty-0/ab.sock",
                           "fedcba9876543210fedcba9876543210"};

// Reads the whole file in binary, so the exact bytes can be compared, including the absence of a
// final line break.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Registration, WritesSevenLinesPrivatelyAndReadsBack) {
    TempDir tmp;
    ASSERT_TRUE(writeRegistration(tmp.path(), kSample));
    // Two-space indent, keys in fixed order, and nothing after the closing brace.
    EXPECT_EQ(slurp(tmp / "service.json"),
              "{\n"
              "  \"instance_id\": \"0123456789abcdef0123456789abcdef\",\n"
              "  \"pid\": 4242,\n"
              "  \"protocol\": 7,\n"
              "  \"socket\": \"/tmp/vantor-pty-0/ab.sock\",\n"
              "  \"token\": \"fedcba9876543210fedcba9876543210\"\n"
              "}");
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "service.json").c_str(), &st), 0);
    // Only the permission bits are compared, and they must be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // After the rename, no temporary file is left behind.
    EXPECT_FALSE(fs::exists(tmp / ("service." + kSample.instanceId + ".tmp")));

    auto back = readRegistration(tmp.path());
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(*back, kSample);

    // A second write over the existing file checks two things: the quote and backslash in the path
    // are escaped, and rename replaces the earlier file.
    Registration escaped = kSample;
    escaped.socket = "/tmp/a\"b\\c";
    ASSERT_TRUE(writeRegistration(tmp.path(), escaped));
    EXPECT_NE(slurp(tmp / "service.json").find(R"("socket": "/tmp/a\"b\\c",)"), std::string::npos);
    EXPECT_EQ(*readRegistration(tmp.path()), escaped);
}

TEST(Registration, WriteFailuresLeaveTheTemporaryFile) {
    TempDir tmp;
    const fs::path leftover = tmp / ("service." + kSample.instanceId + ".tmp");
    // A stale temporary file with the same instance id makes the exclusive open fail.
    std::ofstream(leftover) << "half";
    auto clash = writeRegistration(tmp.path(), kSample);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().err, EEXIST);
    // The leftover is neither truncated nor removed, and no service.json is created.
    EXPECT_EQ(slurp(leftover), "half");
    EXPECT_FALSE(fs::exists(tmp / "service.json"));

    Registration bad = kSample;
    bad.socket = std::string("/tmp/\xff.sock");
    // The directory `other` does not exist. Getting the UTF-8 message instead of an open error
    // shows the text is rendered before any file is created.
    auto invalid = writeRegistration(tmp / "other", bad);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().what(), "path contains invalid UTF-8 characters");
}

TEST(Registration, ReaderAcceptsAndRefusesLikeTheProtocol) {
    const std::string fields = R"("instance_id": "i", "pid": 1, "protocol": 7, "socket": "/s", "token": "t")";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // Columns count from 1 and point where reading stopped. `fields` is 73 characters, so in
    // `{...}x` the closing brace is column 75 and the `x` column 76. Unknown keys in an object are
    // skipped, and a five-element array is read in key order.
    const Case cases[] = {
        {"{" + fields + "}", ""},
        {" \n{" + fields + R"(, "extra": [1, {"x": null}]})" + "\n\t", ""},
        {R"(["i", 1, 7, "/s", "t"])", ""},
        {"{" + fields + "}x", "trailing characters at line 1 column 76"},
        {R"({"pid": 1, "pid": 2})", "duplicate field `pid` at line 1 column 16"},
        {"{\n  \"instance_id\": \"i\",\n  \"pid\": 1,\n  \"protocol\": 7,\n  \"socket\": \"/s\"\n}",
         "missing field `token` at line 6 column 1"},
        {R"(["i", 1, 7, "/s"])", "invalid length 4, expected struct Registration with 5 elements at line 1 column 17"},
        {R"(["i", 1, 7, "/s", "t", 6])", "trailing characters at line 1 column 24"},
        {R"({"instance_id": "i", "pid": -1, "protocol": 7, "socket": "/s", "token": "t"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 30"},
        {R"({"instance_id": "i", "pid": 4294967296, "protocol": 7, "socket": "/s", "token": "t"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
        {"17", "invalid type: integer `17`, expected struct Registration at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        auto r = parseRegistrationText(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, (Registration{"i", 1, 7, "/s", "t"}));
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.error) << c.text;
        }
    }
    // Two hundred unclosed brackets inside a value must give a failure.
    std::string deep(200, '[');
    ASSERT_FALSE(parseRegistrationText("{\"x\": " + deep));
}

TEST(Registration, ReadFailuresCarryTheirContext) {
    TempDir tmp;
    auto missing = readRegistration(tmp.path());
    ASSERT_FALSE(missing);
    // The context prefix comes first, followed by the operating system's own text.
    EXPECT_EQ(missing.error().what(), "vantor-pty registration is unavailable: No such file or directory (os error 2)");

    std::ofstream(tmp / "service.json") << R"({"pid": 1, "pid": 2})";
    auto invalid = readRegistration(tmp.path());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().what(), "invalid vantor-pty registration: duplicate field `pid` at line 1 column 16");
}

TEST(Registration, RemovedOnlyWhenItIsOurs) {
    TempDir tmp;
    // With no file present, removal succeeds and does nothing.
    EXPECT_TRUE(removeRegistrationIfOurs(tmp.path(), kSample.instanceId));
    ASSERT_TRUE(writeRegistration(tmp.path(), kSample));
    // A different instance id leaves the file in place.
    EXPECT_TRUE(removeRegistrationIfOurs(tmp.path(), "ffffffffffffffffffffffffffffffff"));
    EXPECT_TRUE(fs::exists(tmp / "service.json"));
    EXPECT_TRUE(removeRegistrationIfOurs(tmp.path(), kSample.instanceId));
    EXPECT_FALSE(fs::exists(tmp / "service.json"));
}

}  // namespace
}  // namespace vantor::runtime
