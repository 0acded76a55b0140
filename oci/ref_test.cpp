/*
 * Table-driven tests of the reference parser and its helpers. Each accepted input is checked four
 * ways: the parsed Ref, its string form, the reference to fetch, and whether it is plain. Each
 * refused input is checked against its exact error message, so the wording of parseRef's failures
 * is pinned down here as well. The digest, architecture and archive tables cover near misses such
 * as wrong case, wrong length and bare prefixes.
 */
#include "oci/ref.h"

#include <gtest/gtest.h>

namespace kiv::oci {
namespace {

// A well-formed digest made of 64 copies of the digit a, shared by the accept and refuse tables.
const std::string D = "sha256:" + std::string(64, 'a');
// The default registry as Ref stores it, and as string() writes it.
const std::string kHub = std::string(kDefaultRegistry);
const std::string kHubName = std::string(kDefaultRegistryName);

// One accepted input with the Ref it must produce and the results expected from string(),
// reference() and Plain().
struct RefCase {
    std::string in;
    Ref want;
    std::string str, reference;
    bool plain;
};

TEST(ParseRef, Accepts) {
    const RefCase cases[] = {
        {"ubuntu", {kHub, "library/ubuntu", "latest", ""}, kHubName + "/library/ubuntu:latest", "latest", false},
        {"  ubuntu:22.04\t", {kHub, "library/ubuntu", "22.04", ""}, kHubName + "/library/ubuntu:22.04", "22.04", false},
        {"\xC2\xA0ubuntu\xE3\x80\x80", {kHub, "library/ubuntu", "latest", ""}, kHubName + "/library/ubuntu:latest", "latest", false},
        {"ubuntu:", {kHub, "library/ubuntu", "latest", ""}, kHubName + "/library/ubuntu:latest", "latest", false},
        {"team/app", {kHub, "team/app", "latest", ""}, kHubName + "/team/app:latest", "latest", false},
        {"a/b/c:v1", {kHub, "a/b/c", "v1", ""}, kHubName + "/a/b/c:v1", "v1", false},
        {"docker.io/ubuntu", {kHub, "library/ubuntu", "latest", ""}, kHubName + "/library/ubuntu:latest", "latest", false},
        {"index.docker.io/team/app", {kHub, "team/app", "latest", ""}, kHubName + "/team/app:latest", "latest", false},
        {kHub + "/ubuntu", {kHub, "library/ubuntu", "latest", ""}, kHubName + "/library/ubuntu:latest", "latest", false},
        {"localhost/app", {"localhost", "app", "latest", ""}, "localhost/app:latest", "latest", true},
        {"localhost:5000/app:1", {"localhost:5000", "app", "1", ""}, "localhost:5000/app:1", "1", true},
        {"127.0.0.1:5000/a/b", {"127.0.0.1:5000", "a/b", "latest", ""}, "127.0.0.1:5000/a/b:latest", "latest", true},
        {"127.0.0.1/app", {"127.0.0.1", "app", "latest", ""}, "127.0.0.1/app:latest", "latest", true},
        {"[::1]:5000/app", {"[::1]:5000", "app", "latest", ""}, "[::1]:5000/app:latest", "latest", true},
        {"[::1]/app", {"[::1]", "app", "latest", ""}, "[::1]/app:latest", "latest", true},
        {"localhost.example.com/app", {"localhost.example.com", "app", "latest", ""},
         "localhost.example.com/app:latest", "latest", false},
        {"127.0.0.2:5000/app", {"127.0.0.2:5000", "app", "latest", ""}, "127.0.0.2:5000/app:latest", "latest", false},
        {"ghcr.io/o/app:x", {"ghcr.io", "o/app", "x", ""}, "ghcr.io/o/app:x", "x", false},
        {"app@" + D, {kHub, "library/app", "", D}, kHubName + "/library/app@" + D, D, false},
        {"app:1.0@" + D, {kHub, "library/app", "1.0", D}, kHubName + "/library/app:1.0@" + D, D, false},
        {"localhost:5000/app@" + D, {"localhost:5000", "app", "", D}, "localhost:5000/app@" + D, D, true},
        // Tags are not validated beyond "no / after the last colon".
        {"app:We!rd", {kHub, "library/app", "We!rd", ""}, kHubName + "/library/app:We!rd", "We!rd", false},
        {"caf\xC3\xA9", {kHub, "library/caf\xC3\xA9", "latest", ""}, kHubName + "/library/caf\xC3\xA9:latest", "latest", false},
        // A bare archive prefix is an ordinary reference.
        {"docker-archive:", {kHub, "library/docker-archive", "latest", ""},
         kHubName + "/library/docker-archive:latest", "latest", false},
        // "host:port/name" without a dot: the first component is a registry because of the colon.
        {"myhost:5000/app", {"myhost:5000", "app", "latest", ""}, "myhost:5000/app:latest", "latest", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseRef(c.in);
        // ASSERT ends this case before a failed result is dereferenced, and prints the parser's
        // message to show why it failed.
        ASSERT_TRUE(r.has_value()) << r.error().msg;
        EXPECT_EQ(*r, c.want);
        EXPECT_EQ(r->string(), c.str);
        EXPECT_EQ(r->reference(), c.reference);
        EXPECT_EQ(r->Plain(), c.plain);
    }
}

TEST(ParseRef, Refuses) {
    // Each pair is an input and its exact message. The quoted text shows a tab and a non-UTF-8
    // byte in escaped form. ":tag" leaves an empty name, reported as "library/". A second @digest
    // makes the whole tail an invalid digest.
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty image reference"},
        {" \t\n", "empty image reference"},
        {"Ubuntu", "bad repository \"library/Ubuntu\""},
        {"team/My App", "bad repository \"team/My App\""},
        {"localhost:5000/a\tb", "bad repository \"a\\tb\""},
        {"localhost:5000/", "bad repository \"\""},
        {":tag", "bad repository \"library/\""},
        {"team//app", "bad repository \"team//app\""},
        // Lower case is the whole of Unicode's, and bytes that are not UTF-8 have no lower-case form.
        {"\xC3\x84pp", "bad repository \"library/\xC3\x84pp\""},
        {"team/\xC7\x85x", "bad repository \"team/\xC7\x85x\""},
        {"app\xFF", "bad repository \"library/app\\xff\""},
        {"team/", "bad repository \"team/\""},
        {"app@" + std::string("sha256:") + std::string(64, 'A'), "bad digest \"sha256:" + std::string(64, 'A') + "\""},
        {"app@sha256:" + std::string(63, 'a'), "bad digest \"sha256:" + std::string(63, 'a') + "\""},
        {"app@sha256:" + std::string(65, 'a'), "bad digest \"sha256:" + std::string(65, 'a') + "\""},
        {"app@sha512:" + std::string(64, 'a'), "bad digest \"sha512:" + std::string(64, 'a') + "\""},
        {"app@", "bad digest \"\""},
        {"app@" + D + "@" + D, "bad digest \"" + D + "@" + D + "\""},
    };
    for (const auto& [in, msg] : cases) {
        SCOPED_TRACE(in);
        auto r = parseRef(in);
        // ASSERT_FALSE guards the error() call on the next line.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().msg, msg);
    }
}

TEST(ParseRef, ShortAndFullHostNamesAgree) {
    // Both spellings of the default registry parse to the same Ref as the bare name, through alias
    // folding and the library/ prefix.
    EXPECT_EQ(*parseRef("docker.io/library/busybox:1"), *parseRef("busybox:1"));
    EXPECT_EQ(*parseRef(kHub + "/library/busybox:1"), *parseRef("busybox:1"));
}

TEST(ValidDigest, Table) {
    // Refused: upper-case hex, a non-hex letter, lengths 63 and 65, an upper-case or different
    // algorithm name, and 71 characters with no prefix.
    const std::pair<std::string, bool> cases[] = {
        {D, true},
        {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
        {"sha256:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", false},
        {"sha256:" + std::string(64, 'g'), false},
        {"sha256:" + std::string(63, 'a'), false},
        {"sha256:" + std::string(65, 'a'), false},
        {"SHA256:" + std::string(64, 'a'), false},
        {"sha512:" + std::string(64, 'a'), false},
        {"", false},
        {std::string(71, 'a'), false},
    };
    for (const auto& [d, ok] : cases) EXPECT_EQ(validDigest(d), ok) << d;
}

TEST(ArchOf, Table) {
    // The mapping is case-sensitive: AMD64 and X86_64 pass through unchanged, as do unknown names
    // and the empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"x64", "amd64"}, {"x86_64", "amd64"}, {"amd64", "amd64"}, {"aarch64", "arm64"}, {"arm64", "arm64"},
        {"AMD64", "AMD64"}, {"X86_64", "X86_64"}, {"arm", "arm"}, {"riscv64", "riscv64"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(archOf(in), out) << in;
}

TEST(ArchivePath, Table) {
    // Bare prefixes give nullopt, and leading white space is not trimmed here as it is in
    // parseRef.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"docker-archive:/tmp/x.tar", "/tmp/x.tar"},
        {"oci-archive:rel/x.tar", "rel/x.tar"},
        {"docker-archive:", std::nullopt},
        {"oci-archive:", std::nullopt},
        {"busybox", std::nullopt},
        {" docker-archive:/x", std::nullopt},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(archivePath(in), out) << in;
        // isArchiveRef has to agree with archivePath on every row.
        EXPECT_EQ(isArchiveRef(in), out.has_value()) << in;
    }
}

}  // namespace
}  // namespace kiv::oci
