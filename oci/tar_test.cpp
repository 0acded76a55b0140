/*
 * Checks TarReader against archives written by python3's tarfile in GNU, PAX and ustar formats,
 * and against cut and patched byte streams, then checks decompress on gzip members and plain
 * input. readAll drives the reader the way callers must: next() for each header, then the entry's
 * content through the reader itself before the following next(). formatTar generates the fixtures
 * from a short script whose add() helper each test body calls. Entries are compared by type, name,
 * link, content, uid and mtime.
 */
#include "oci/tar.h"

#include <gtest/gtest.h>

#include "tests/support/oci_fixture.h"

namespace kiv::oci {
namespace {

using namespace testfix;

// One entry as readAll collects it; only the header fields the tests check are kept.
struct Entry {
    char type;
    std::string name, link, data;
    int64_t uid, mtime;
};

// Every entry of a tar file, its content read.
Result<std::vector<Entry>> readAll(const std::string& file) {
    auto f = FileReader::open(file);
    if (!f) return std::unexpected(f.error());
    TarReader t(**f);
    std::vector<Entry> out;
    TarHeader h;
    for (;;) {
        auto more = t.next(h);
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        // size is the content length read() yields, so the buffer is sized to exactly that;
        // directories and links give an empty string.
        std::string data(size_t(h.size), '\0');
        if (auto r = readFull(t, data.data(), data.size()); !r) return std::unexpected(r.error());
        out.push_back({h.typeflag, h.name, h.linkname, data, h.uid, h.mtimeSec});
    }
}

// Writes a tar with python3's tarfile in the given format; entries are added by the body.
void formatTar(const std::string& out, const std::string& format, const std::string& body) {
    std::string script = out + ".py";
    // add() gives a size only to regular files, so links and other types carry no data; mtime
    // defaults to one fixed value, which only the big-number entry changes.
    std::string prog = "import tarfile, io, sys\n"
                       "t = tarfile.open(sys.argv[1], 'w', format=tarfile." + format + ")\n"
                       "def add(name, data=b'', type=tarfile.REGTYPE, link='', uid=0, mtime=1700000000):\n"
                       "    ti = tarfile.TarInfo(name); ti.type = type; ti.linkname = link; ti.uid = uid; ti.mtime = mtime\n"
                       "    ti.size = len(data) if type in (tarfile.REGTYPE, tarfile.AREGTYPE) else 0\n"
                       "    t.addfile(ti, io.BytesIO(data) if ti.size else None)\n" +
                       body + "\nt.close()\n";
    ASSERT_TRUE(writeFileAtomic(script, prog, 0644));
    // The output path reaches the script as sys.argv[1]; both arguments are shell-quoted.
    auto r = sh("python3 " + shellQuote(script) + " " + shellQuote(out));
    ::unlink(script.c_str());
    ASSERT_EQ(r.status, 0) << r.out;
}

TEST(TarReader, Formats) {
    TempDir t;
    // 157 characters, longer than ustar's 100-byte name field, so GNU needs a long-name entry, PAX
    // a path record and ustar the prefix field split at a slash.
    std::string longName = "d/" + std::string(150, 'n') + "/file";
    // 121 characters, over the 100-byte linkname field.
    std::string longLink = "/" + std::string(120, 'l');
    // The uid above eight octal digits and the mtime 2^36 do not fit the octal header fields, so
    // GNU writes them in base-256 and PAX as records.
    std::string body = "add('" + longName + "', b'x' * 1000)\n"
                       "add('lnk', type=tarfile.SYMTYPE, link='" + longLink + "')\n"
                       "add('big', b'y', uid=0o77777777 + 5, mtime=2**36)\n";
    struct {
        const char* format;
        bool bigNumbers;  // ustar cannot hold them
    } cases[] = {{"GNU_FORMAT", true}, {"PAX_FORMAT", true}, {"USTAR_FORMAT", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::string f = t / c.format;
        std::string b = body;
        if (!c.bigNumbers) b = "add('" + longName + "', b'x' * 1000)\n";  // a name that needs the prefix field
        formatTar(f, c.format, b);
        auto es = readAll(f);
        ASSERT_TRUE(es) << es.error().msg;
        // Every format carries the long-name entry; the link and big-number entries exist only in
        // the GNU and PAX bodies.
        ASSERT_GE(es->size(), 1u);
        EXPECT_EQ((*es)[0].name, longName);
        EXPECT_EQ((*es)[0].data, std::string(1000, 'x'));
        if (c.bigNumbers) {
            ASSERT_EQ(es->size(), 3u);
            EXPECT_EQ((*es)[1].type, '2');
            EXPECT_EQ((*es)[1].link, longLink);
            // The uid must come back exact, not cut down to what the octal field holds.
            EXPECT_EQ((*es)[2].uid, 077777777 + 5);
            EXPECT_EQ((*es)[2].mtime, int64_t(1) << 36);
            EXPECT_EQ((*es)[2].data, "y");
        }
    }
}

TEST(TarReader, OddAndBrokenStreams) {
    TempDir t;
    // A NUL type flag with a trailing slash is a folder; a global header is an entry of its own.
    std::string f = t / "odd.tar";
    formatTar(f, "PAX_FORMAT",
              "add('v7dir/', type=b'\\0')\nadd('v7file', b'z', type=b'\\0')\n"
              "g = tarfile.TarInfo('glob'); g.type = tarfile.XGLTYPE; g.pax_headers = {'comment': 'x'}\n"
              "t.addfile(g)\nadd('after', b'a')");
    auto es = readAll(f);
    ASSERT_TRUE(es) << es.error().msg;
    ASSERT_EQ(es->size(), 4u);
    // 'v7dir/' written with type NUL reads back as a directory '5' and 'v7file' as a regular file
    // '0': the trailing slash decides.
    EXPECT_EQ((*es)[0].type, '5');
    EXPECT_EQ((*es)[1].type, '0');
    EXPECT_EQ((*es)[1].data, "z");
    // The global header comes back as a 'g' entry, and the entry after it keeps its own name.
    EXPECT_EQ((*es)[2].type, 'g');
    EXPECT_EQ((*es)[3].name, "after");

    auto data = *readFile(f);
    // All broken cases derive from the archive above: a cut inside a 512-byte block ends in
    // unexpected EOF, a changed first byte breaks the header checksum, and a zero block followed
    // by a non-zero one is rejected, while an empty file or a lone zero block ends cleanly.
    struct {
        const char* name;
        std::string bytes;
        const char* error;  // nullptr: reads to the end without error
    } cases[] = {
        {"empty", "", nullptr},
        {"truncated content", data.substr(0, 512 + 100), "unexpected EOF"},
        {"truncated header", data.substr(0, 300), "unexpected EOF"},
        {"bad checksum", std::string(1, 'X') + data.substr(1), "invalid tar header"},
        {"zero block then garbage", std::string(512, '\0') + std::string(512, 'q'), "invalid tar header"},
        {"one zero block", std::string(512, '\0'), nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = t / "case.tar";
        // Each case overwrites the same file, so readAll sees only that case's bytes.
        ASSERT_TRUE(writeFileAtomic(p, c.bytes, 0644));
        auto r = readAll(p);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().msg;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().msg, c.error);
        }
    }
}

// A base-256 size near 2^63 cannot be skipped: it fails instead of wrapping around and reading the
// bytes after the header as members that other tools never see.
TEST(TarReader, HugeSizeFails) {
    TempDir t;
    std::string f = t / "huge.tar";
    // 'hidden' follows 'big'; with the patched size, reading must stop at 'big' and never list
    // 'hidden'.
    formatTar(f, "GNU_FORMAT", "add('big')\nadd('hidden', b'h')");
    std::string data = *readFile(f);
    std::string size = std::string("\x80\0\0\0\x7f", 5) + std::string(7, '\xff');  // base-256 2^63 - 1
    // Offset 124 holds the 12-byte size field of the first header.
    data.replace(124, 12, size);
    unsigned sum = 0;
    // As ustar requires, the checksum field at 148 counts as eight spaces while all 512 header
    // bytes are summed.
    data.replace(148, 8, 8, ' ');
    for (size_t i = 0; i < 512; i++) sum += uint8_t(data[i]);
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    // Stored as six octal digits and a NUL; the eighth byte keeps the space written above.
    data.replace(148, 7, std::string(chk, 6) + '\0');
    ASSERT_TRUE(writeFileAtomic(f, data, 0644));

    auto file = FileReader::open(f);
    ASSERT_TRUE(file);
    TarReader tar(**file);
    TarHeader h;
    std::vector<std::string> names;
    Result<bool> more;
    while ((more = tar.next(h)) && *more) names.push_back(h.name);
    EXPECT_TRUE(names.empty()) << names.size() << " " << (names.empty() ? "" : names.back());
    ASSERT_FALSE(more);
    // The message names the entry and the decoded size, so the whole base-256 field was read
    // before the size was refused.
    EXPECT_EQ(more.error().msg, "tar entry \"big\": size 9223372036854775807 is too large");
}

TEST(Decompress, GzipMembersAndFailures) {
    TempDir t;
    // Runs bytes through decompress, reads to the end, then calls close(), whose failure is
    // returned as well.
    auto run = [&](const std::string& bytes) -> Result<std::string> {
        std::string p = t / "s";
        (void)writeFileAtomic(p, bytes, 0644);
        auto f = FileReader::open(p);
        auto d = decompress(**f);
        if (!d) return std::unexpected(d.error());
        std::string out;
        char buf[7];  // small reads cross every boundary
        for (;;) {
            auto k = (*d)->read(buf, sizeof buf);
            if (!k) return std::unexpected(k.error());
            if (*k == 0) break;
            out.append(buf, *k);
        }
        if (auto c = (*d)->close(); !c) return std::unexpected(c.error());
        return out;
    };
    // Each call builds one gzip member; joining two gives a multi-member stream.
    auto gz = [&](const std::string& s) { return sh("printf %s " + shellQuote(s) + " | gzip -c").out; };
    EXPECT_EQ(*run(gz("hello ") + gz("world")), "hello world");
    // Input without a gzip header passes through unchanged, down to one byte and nothing at all.
    EXPECT_EQ(*run("plain text"), "plain text");
    EXPECT_EQ(*run("x"), "x");
    EXPECT_EQ(*run(""), "");
    EXPECT_EQ(run(std::string("\x28\xb5\x2f\xfd", 4)).error().msg, "zstd image layers are not supported yet");
    // Bytes after a complete member are read as the start of another member, so the junk fails as
    // a bad header.
    EXPECT_EQ(run(gz("hello") + "junk").error().msg, "gzip: invalid header");
    auto cut = gz(std::string(5000, 'a'));
    // Dropping the last four bytes cuts into the gzip trailer, so the stream ends early.
    EXPECT_EQ(run(cut.substr(0, cut.size() - 4)).error().msg, "unexpected EOF");
    EXPECT_FALSE(run(std::string("\x1f\x8b\x09", 3)));  // bad header, reported by decompress itself
}

}  // namespace
}  // namespace kiv::oci
