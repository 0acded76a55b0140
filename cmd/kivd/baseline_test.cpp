/*
 * Tests the baseline store end to end. A BaselineWriter writes a small or a large tree to a
 * temporary gzip file, Baseline::decode reads it back, and the test checks lookups, paths,
 * signatures and memory use. Damaged files are built by hand from the good file's header and
 * hand-made entry records, wrapped by the local gzip helper, so each decode failure can be matched
 * by the start of its error message.
 */
#include "cmd/kivd/baseline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <zlib.h>

#include "common/fs.h"
#include "tests/harness/testroot.h"

using kivd::Baseline;
using kivd::BaselineWriter;
using kivd::Sig;
using kivtest::TempDir;

namespace {

// Folder signatures keep times and size at zero, matching the rule that folders carry no times and
// no size.
Sig dirSig(uint64_t ino) { return Sig{0, 0, 0, ino, 0755, 0, 0, 'd'}; }
// A negative mt, a ct near the top of the nanosecond range, a mode with a bit above 0777 and a gid
// above 65535 push the zigzag and varint encodings past one byte.
Sig fileSig(uint64_t ino, int64_t size) { return Sig{-5, 1700000000123456789, size, ino, 04644, 1000, 70000, 'f'}; }

std::string gzip(const std::string& raw) {
    // compressBound covers the deflate data, and the extra 64 bytes leave room for the gzip header
    // and trailer.
    std::string out(compressBound(raw.size()) + 64, '\0');
    z_stream z{};
    // Window bits 15 + 16 make zlib write the gzip wrapper, so decode reads the result the way it
    // reads a real baseline file.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    z.next_in = (Bytef*)raw.data();
    z.avail_in = uInt(raw.size());
    z.next_out = (Bytef*)out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Reads the uncompressed bytes of a gzip file; the damaged cases are built from a good file's
// contents read this way.
std::string gunzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    gzclose(gz);
    return out;
}

// std::stol skips the spaces after the VmRSS label and stops at the unit, giving KiB; the result
// is 0 when the line is absent.
long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

}  // namespace

TEST(Baseline, RoundTripAndLookups) {
    TempDir tmp("kivtest-base");
    std::string file = tmp / "b.gz";
    {
        auto w = BaselineWriter::create(file);
        ASSERT_TRUE(w) << w.error().msg;
        // Entries are numbered in the order they are added: etc is 0, hosts is 1 and bin is 2.
        auto etc = w->add(Baseline::kTop, "etc", dirSig(2));
        ASSERT_TRUE(etc);
        ASSERT_TRUE(w->add(*etc, "hosts", fileSig(3, 12)));
        ASSERT_TRUE(w->add(Baseline::kTop, "bin", dirSig(4)));
        ASSERT_TRUE(w->finish());
    }
    auto b = Baseline::decode(file);
    ASSERT_TRUE(b) << b.error().msg;
    ASSERT_EQ(b->size(), 3u);
    uint32_t hosts = b->find("/etc/hosts");
    ASSERT_NE(hosts, Baseline::kNone);
    EXPECT_EQ(b->path(hosts), "/etc/hosts");
    EXPECT_EQ(b->sig(hosts), fileSig(3, 12));
    EXPECT_EQ(b->find("/etc"), b->find(Baseline::kTop, "etc"));
    // None of these is recorded: a name one character short, the right name under the wrong
    // folder, the root itself, a relative path and a path below a file.
    for (const char* p : {"/etc/host", "/bin/hosts", "/", "etc", "/etc/hosts/x"}) EXPECT_EQ(b->find(p), Baseline::kNone) << p;
}

// Every damaged or foreign file is an error, never a crash or an allocation its numbers ask for.
TEST(Baseline, DamagedFilesAreErrors) {
    TempDir tmp("kivtest-base");
    std::string good = tmp / "good.gz";
    {
        auto w = BaselineWriter::create(good);
        ASSERT_TRUE(w);
        auto d = w->add(Baseline::kTop, "d", dirSig(2));
        ASSERT_TRUE(w->add(*d, "f", fileSig(3, 1)));
        ASSERT_TRUE(w->finish());
    }
    const std::string raw = gunzip(good);
    auto gzBytes = kiv::readFile(good);
    ASSERT_TRUE(gzBytes);
    // The first 8 bytes are "KIVBASE" and the version byte, the header that every hand-made stream
    // below starts with.
    const std::string head = raw.substr(0, 8);
    // A record below the top with an explicit parent number.
    auto rec = [](uint8_t parentPlus1, const std::string& name, char kind) {
        // The parent byte is a one-byte varint of parent + 1, so 0 names the top and 1 the first
        // entry. The seven bytes after the kind fill the seven number fields, one byte each.
        std::string r = "e";
        r += char(parentPlus1);
        r += char(name.size());
        r += name;
        r += kind;
        r += std::string("\x01\x00\x00\x05\x00\x00\x00", 7);
        return r;
    };
    // The gzip cases start from the good file's compressed bytes. Dropping the last 12 bytes cuts
    // into the deflate data, and overwriting the last 8 spoils the CRC-32 and length trailer. The
    // endless number is 20 bytes with the continuation bit set, more than a 64-bit varint can
    // take.
    struct Case {
        const char* what;
        std::string bytes;  // the file as written
        std::string want;   // the start of the error
    } cases[] = {
        {"missing", "", "no baseline: open "},
        {"first-boot marker of an older kivd", gzip(""), "no baseline: "},
        {"plain garbage", "not a baseline at all", "baseline: not a baseline file"},
        {"other version", gzip(std::string("KIVBASE\x02", 8) + "z\x00"), "baseline: version 2"},
        {"gzip cut short", gzBytes->substr(0, gzBytes->size() - 12), "baseline: gzip: "},
        {"gzip checksum wrong", gzBytes->substr(0, gzBytes->size() - 8) + std::string(8, '\xff'), "baseline: gzip: "},
        {"data cut short", gzip(raw.substr(0, raw.size() - 3)), "baseline: unexpected end of data"},
        {"no end record", gzip(head + rec(0, "a", 'd')), "baseline: unexpected end of data"},
        {"parent not yet written", gzip(head + rec(1, "a", 'd') + "z\x01"), "baseline: bad parent"},
        {"parent not a folder", gzip(head + rec(0, "a", 'f') + rec(1, "b", 'f') + "z\x02"), "baseline: bad parent"},
        {"repeated path", gzip(head + rec(0, "a", 'f') + rec(0, "a", 'f') + "z\x02"), "baseline: repeated path"},
        {"slash in a name", gzip(head + rec(0, "a/b", 'f') + "z\x01"), "baseline: bad name"},
        {"dot dot", gzip(head + rec(0, "..", 'd') + "z\x01"), "baseline: bad name"},
        {"unknown kind", gzip(head + rec(0, "a", 'q') + "z\x01"), "baseline: bad entry"},
        {"count off", gzip(head + rec(0, "a", 'f') + "z\x07"), "baseline: entry count does not match"},
        {"data after the end", gzip(raw + "x"), "baseline: data after the end"},
        {"endless number", gzip(head + "e" + std::string(20, '\xff')), "baseline: bad number"},
        {"unknown record", gzip(head + "q"), "baseline: bad record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = tmp / "case.gz";
        ::unlink(f.c_str());
        // The missing case leaves the file unlinked, so decode fails when it opens the file.
        if (std::string(c.what) != "missing") kivtest::writeFile(f, c.bytes);
        auto b = Baseline::decode(f);
        ASSERT_FALSE(b);
        EXPECT_TRUE(b.error().msg.starts_with(c.want)) << b.error().msg;
    }
    // The good file still decodes, so each failure above comes from its damage and not from the
    // writer.
    EXPECT_TRUE(Baseline::decode(good));
}

// 400,000 paths in a realistic shape stay far below 100 MB once loaded.
TEST(Baseline, FourHundredThousandPathsAreCompact) {
    TempDir tmp("kivtest-base");
    std::string file = tmp / "big.gz";
    {
        auto w = BaselineWriter::create(file);
        ASSERT_TRUE(w);
        // 4,000 folders with 99 files each give 4,000 × 100 = 400,000 entries.
        for (int d = 0; d < 4000; ++d) {
            auto dir = w->add(Baseline::kTop, "folder-with-a-longish-name-" + std::to_string(d), dirSig(uint64_t(d)));
            ASSERT_TRUE(dir);
            for (int f = 0; f < 99; ++f)
                ASSERT_TRUE(w->add(*dir, "some-library-file-" + std::to_string(f) + ".so.1.2.3", fileSig(uint64_t(f), f)));
        }
        ASSERT_TRUE(w->finish());
    }
    long before = rssKiB();
    auto b = Baseline::decode(file);
    ASSERT_TRUE(b) << b.error().msg;
    // Only the growth in resident size across decode is measured, so memory used before loading
    // does not count against the 60 MiB limit.
    long grown = rssKiB() - before;
    EXPECT_EQ(b->size(), 400000u);
#ifndef __SANITIZE_ADDRESS__
    // The address sanitizer's shadow memory and guard zones weigh on this process's own size.
    EXPECT_LT(grown, 60 * 1024) << grown << " KiB";
#else
    (void)grown;
#endif
    EXPECT_EQ(b->path(b->find("/folder-with-a-longish-name-3999/some-library-file-98.so.1.2.3")),
              "/folder-with-a-longish-name-3999/some-library-file-98.so.1.2.3");
}
