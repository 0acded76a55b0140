#include "cmd/kivd/tar_export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/fs.h"
#include "tests/harness/testroot.h"

using kivtest::TempDir;

namespace {

std::string runWithInput(const std::string& cmd, const std::string& input, const std::string& dir) {
    std::string in = dir + "/in.tar", out = dir + "/out.txt";
    kivtest::writeFile(in, input);
    int rc = std::system((cmd + " < " + in + " > " + out + " 2>&1").c_str());
    auto r = kiv::readFile(out);
    return (rc == 0 ? "" : "exit " + std::to_string(rc) + ": ") + (r ? *r : "");
}

// The archive of the paths as TarWriter streams it.
std::string archive(const std::vector<std::string>& paths, int64_t uid = 0, int64_t gid = 0,
                    size_t* sinks = nullptr) {
    std::string out;
    size_t calls = 0;
    kivd::TarWriter tw([&](std::string_view d) {
        out.append(d);
        ++calls;
        return kiv::Result<>();
    });
    for (const auto& p : paths) EXPECT_TRUE(tw.addPath(p, uid, gid));
    EXPECT_TRUE(tw.close());
    if (sinks) *sinks = calls;
    return out;
}

// What python's tarfile reads of each member: name, type, link target, owner, size and exact mtime.
constexpr const char* kPyList = R"(/usr/bin/python3 -c '
import sys, tarfile
with tarfile.open(fileobj=sys.stdin.buffer, mode="r|") as t:
    for m in t:
        print(m.name, m.type.decode(), m.linkname, m.uid, m.gid, oct(m.mode), m.size, repr(m.mtime),
              (t.extractfile(m).read() if m.isreg() else b"").decode(errors="replace"), sep="|")
')";

}  // namespace

// Names, link targets, ids and times that do not fit ustar go into a pax header that both readers take.
TEST(TarExport, HeadersReadBackByIndependentReaders) {
    struct Case {
        const char* what;
        kivd::TarHeader h;
        std::string want;  // python's line
    } cases[] = {
        {"plain ustar", {'5', "etc/", "", 0755, 0, 0, 0, 1700000000, 0}, "etc|5||0|0|0o755|0|1700000000|"},
        {"sub-second mtime", {'5', "d/", "", 0700, 0, 0, 0, 1700000000, 500000000},
         "d|5||0|0|0o700|0|1700000000.5|"},
        {"long name split into prefix", {'5', std::string(120, 'a') + "/" + std::string(90, 'b') + "/", "", 0755, 0, 0, 0, 1, 0},
         std::string(120, 'a') + "/" + std::string(90, 'b') + "|5||0|0|0o755|0|1|"},
        {"long name without a split", {'5', std::string(200, 'c') + "/", "", 0755, 0, 0, 0, 1, 0},
         std::string(200, 'c') + "|5||0|0|0o755|0|1|"},
        {"non-ASCII name", {'2', "caf\xC3\xA9", "t", 0777, 0, 0, 0, 1, 0}, "caf\xC3\xA9|2|t|0|0|0o777|0|1|"},
        {"long link target", {'2', "l", std::string(150, 't'), 0777, 0, 0, 0, 1, 0},
         "l|2|" + std::string(150, 't') + "|0|0|0o777|0|1|"},
        {"large ids", {'5', "big/", "", 01755, 3000000, 4000000, 0, 1, 0}, "big|5||3000000|4000000|0o1755|0|1|"},
        {"negative mtime", {'5', "old/", "", 0755, 0, 0, 0, -2, 250000000}, "old|5||0|0|0o755|0|-1.75|"},
    };
    TempDir tmp("kivtest-tarhdr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string a = kivd::tarHeaderBlocks(c.h) + std::string(1024, '\0');
        ASSERT_EQ(a.size() % 512, 0u);
        EXPECT_EQ(runWithInput(kPyList, a, tmp.path()), c.want + "\n");
        std::string gnu = runWithInput("tar -tf -", a, tmp.path());
        EXPECT_EQ(gnu.substr(0, gnu.find('\n')), c.h.name) << gnu;
    }
    // A header that fits ustar exactly is one block; a sub-second time adds the pax header before it.
    EXPECT_EQ(kivd::tarHeaderBlocks(cases[0].h).size(), 512u);
    std::string pax = kivd::tarHeaderBlocks(cases[1].h);
    ASSERT_EQ(pax.size(), 1536u);
    EXPECT_EQ(pax[156], 'x');
    EXPECT_EQ(std::string(pax.data()), "d/PaxHeaders.0");
    EXPECT_EQ(pax.substr(512, 22), "22 mtime=1700000000.5\n");
}

// Files with their data, a hard-link pair as one link entry, the sandbox user's files as root's,
// unreadable and relative paths left out, the end marker without record padding.
TEST(TarExport, EntriesFromFiles) {
    TempDir tmp("kivtest-tarfiles");
    const std::string d = tmp.path();
    kivtest::writeFile(d + "/t/a", "hello");
    kivtest::writeFile(d + "/t/big", std::string(700000, 'z'));
    ASSERT_EQ(::link((d + "/t/a").c_str(), (d + "/t/b").c_str()), 0);
    ASSERT_EQ(::symlink("a", (d + "/t/s").c_str()), 0);
    ASSERT_EQ(::mkfifo((d + "/t/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::chown((d + "/t/a").c_str(), 1234, 1234), 0);
    struct timeval tv[2] = {{1600000000, 123456}, {1600000000, 123456}};
    ASSERT_EQ(::utimes((d + "/t/a").c_str(), tv), 0);

    size_t sinks = 0;
    std::vector<std::string> paths = {d + "/t/s", d + "/t/b", d + "/t/a", d + "/t", d + "/t/fifo", d + "/t/none",
                                      "t/a", d + "/t/big"};
    std::sort(paths.begin(), paths.end());
    std::string a = archive(paths,
                            1234, 1234, &sinks);
    EXPECT_EQ(a.size() % 512, 0u);
    EXPECT_EQ(a.substr(a.size() - 1024), std::string(1024, '\0'));
    EXPECT_GE(sinks, 3u);  // 256 KiB at a time
    std::string rel = d.substr(1);
    std::vector<std::string> lines;
    std::string listing = runWithInput(kPyList, a, tmp.path());
    for (size_t at = 0; at < listing.size();) {
        auto nl = listing.find('\n', at);
        lines.push_back(listing.substr(at, nl - at));
        at = nl + 1;
    }
    // Sorted by path; the fifo, the missing and the relative path give nothing.
    ASSERT_EQ(lines.size(), 5u) << listing;
    EXPECT_TRUE(lines[0].starts_with(rel + "/t|5||0|0|0o755|0|")) << lines[0];
    EXPECT_EQ(lines[1], rel + "/t/a|0||0|0|0o644|5|1600000000.123456|hello");
    EXPECT_EQ(lines[2], rel + "/t/b|1|" + rel + "/t/a|0|0|0o644|0|1600000000.123456|");
    EXPECT_TRUE(lines[3].starts_with(rel + "/t/big|0||0|0|0o644|700000|")) << lines[3].substr(0, 80);
    EXPECT_TRUE(lines[4].starts_with(rel + "/t/s|2|a|0|0|0o777|0|")) << lines[4];

    // Nothing archivable: exactly the end marker.
    EXPECT_EQ(archive({"relative", d + "/missing"}), std::string(1024, '\0'));
}
