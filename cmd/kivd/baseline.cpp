/*
 * Records and reloads a snapshot of a file tree: one signature per path, holding its kind,
 * permission bits, owner, inode and, for non-directories, timestamps and size. writeBaseline walks
 * the root, maps each path to its parent's record index with ParentTrack, and streams records
 * through BaselineWriter into a gzip file that is renamed into place only after finish succeeds.
 * Baseline::decode reads that format back through Decoder, which bounds every field, into a flat
 * node array indexed by an open-addressed hash on (parent, name). The format is magic plus
 * version, then 'e' records whose parent is stored as index + 1 with 0 for the top, then 'z' and
 * the record count. loadBaseline keeps one decoded copy per process.
 */
#include "cmd/kivd/baseline.h"

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <zlib.h>

#include "cmd/kivd/files.h"
#include "common/fs.h"

namespace kivd {

namespace {

// The header is these 7 bytes followed by one version byte; decode rejects any other version.
constexpr std::string_view kMagic = "KIVBASE";
constexpr uint8_t kVersion = 1;
constexpr const char* kStateDir = "/opt/tarvik/state";

// The four kinds entrySig can produce.
bool validKind(uint8_t k) { return k == 'd' || k == 'f' || k == 'l' || k == 'o'; }

// A name is one path component of 1 to 255 bytes; the upper bound lets its length fit the single
// length byte of a record.
bool validName(std::string_view n) {
    return !n.empty() && n.size() <= 255 && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
           n.find('\0') == std::string_view::npos;
}

// Seven bits per byte, low bits first, high bit set on every byte but the last; e.g. 300 is
// written as 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out += char(uint8_t(v) | 0x80);
        v >>= 7;
    }
    out += char(uint8_t(v));
}

// Zigzag keeps small negative values short: 0, -1, 1, -2 become 0, 1, 2, 3.
void putZigzag(std::string& out, int64_t v) { putVarint(out, (uint64_t(v) << 1) ^ uint64_t(v >> 63)); }

// Z_ERRNO means the fault came from the underlying file, so errno's text says more than zlib's
// message.
std::string gzErrorText(gzFile gz) {
    int code = 0;
    const char* msg = gzerror(gz, &code);
    if (code == Z_ERRNO) return kiv::errnoText(errno);
    return msg && *msg ? msg : "gzip error";
}

// Reads the decompressed stream with bounds on every field. The first failure sticks: later reads
// give zeros, and the caller checks `failed` once per record.
class Decoder {
public:
    explicit Decoder(gzFile gz) : gz_(gz), buf_(64 * 1024) {}

    bool failed() const { return err_.has_value(); }
    const kiv::Error& error() const { return *err_; }
    void fail(std::string msg) {
        if (!err_) err_ = kiv::Error(std::move(msg));
    }

    // -1 at the end of the stream.
    int byte() {
        if (err_) return -1;
        if (pos_ == len_) {
            int n = gzread(gz_, buf_.data(), unsigned(buf_.size()));
            int code = Z_OK;
            if (n <= 0) gzerror(gz_, &code);
            if (n < 0 || code != Z_OK) {
                fail("baseline: gzip: " + gzErrorText(gz_));
                return -1;
            }
            pos_ = 0;
            len_ = size_t(n);
            // A clean end is not an error here; need() turns it into one where data is required.
            if (n == 0) return -1;
        }
        return uint8_t(buf_[pos_++]);
    }
    uint8_t need() {
        int b = byte();
        if (b < 0) {
            fail("baseline: unexpected end of data");
            return 0;
        }
        return uint8_t(b);
    }
    // At most ten bytes: at shift 63 only the lowest bit still fits, so a tenth byte above 1
    // overflows or continues and is rejected.
    uint64_t varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64 && !err_; shift += 7) {
            uint8_t b = need();
            if (shift == 63 && b > 1) break;
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        fail("baseline: bad number");
        return 0;
    }
    int64_t zigzag() {
        uint64_t v = varint();
        // Inverse of putZigzag, e.g. 3 gives 1 ^ -1, which is -2.
        return int64_t(v >> 1) ^ -int64_t(v & 1);
    }
    uint32_t u32() {
        uint64_t v = varint();
        // Out-of-range values fail instead of being truncated.
        if (v > UINT32_MAX) fail("baseline: bad number");
        return uint32_t(v);
    }
    void bytes(char* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = char(need());
    }

private:
    gzFile gz_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    std::optional<kiv::Error> err_;
};

// Deleter so decode's early returns close the gzip stream and, through it, the descriptor it took
// over.
struct GzCloser {
    void operator()(gzFile_s* gz) const { gzclose(gz); }
};
using GzPtr = std::unique_ptr<gzFile_s, GzCloser>;

}  // namespace

// mode keeps only the 07777 bits; mt and ct are nanoseconds since the epoch, e.g. 1 s and 5 ns
// give 1000000005; directories leave mt, ct and size unset.
Sig entrySig(const struct stat& st) {
    Sig s;
    if (S_ISDIR(st.st_mode)) s.kind = 'd';
    else if (S_ISREG(st.st_mode)) s.kind = 'f';
    else if (S_ISLNK(st.st_mode)) s.kind = 'l';
    else s.kind = 'o';
    s.mode = st.st_mode & 07777;
    s.ino = st.st_ino;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    if (s.kind != 'd') {
        s.mt = int64_t(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.ct = int64_t(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
        s.size = st.st_size;
    }
    return s;
}

// ---- the in-memory tree

size_t Baseline::slot(uint32_t parent, std::string_view name) const {
    // FNV-1a seeded with the parent index, then a shift-xor so high hash bits reach the low bits
    // the mask keeps.
    uint64_t h = 1469598103934665603ULL ^ parent;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
    h ^= h >> 29;
    // index_ size is a power of two, 1024 doubled, so the mask wraps linear probing; add keeps it
    // at most half full, so an empty slot always ends the probe.
    size_t mask = index_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
        // Entries are node index + 1, so 0 marks an empty slot; the return is either the matching
        // slot or the empty slot where that key would go.
        uint32_t e = index_[i];
        if (e == 0) return i;
        const Node& n = nodes_[e - 1];
        if (n.parent == parent && this->name(n) == name) return i;
    }
}

// Doubles the table and reinserts every node; nodes are never removed, so no deleted markers are
// needed.
void Baseline::grow() {
    size_t cap = index_.empty() ? 1024 : index_.size() * 2;
    index_.assign(cap, 0);
    for (uint32_t i = 0; i < nodes_.size(); ++i) index_[slot(nodes_[i].parent, name(nodes_[i]))] = i + 1;
}

uint32_t Baseline::find(uint32_t parent, std::string_view name) const {
    if (parent == kNone || index_.empty()) return kNone;
    uint32_t e = index_[slot(parent, name)];
    return e == 0 ? kNone : e - 1;
}

// Walks an absolute path one component at a time from kTop; "/etc/hosts" looks up "etc" under the
// top, then "hosts" under it. "/" and paths with an empty component give kNone.
uint32_t Baseline::find(std::string_view path) const {
    if (!path.starts_with('/')) return kNone;
    uint32_t cur = kTop;
    while (!path.empty()) {
        path.remove_prefix(1);
        auto slash = path.find('/');
        cur = find(cur, path.substr(0, slash));
        if (cur == kNone) return kNone;
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    return cur == kTop ? kNone : cur;
}

std::string Baseline::path(uint32_t i) const {
    std::vector<uint32_t> chain;
    // Terminates because add only accepts a parent that already exists, so every parent index is
    // below its child's.
    for (uint32_t c = i; c != kTop; c = nodes_[c].parent) chain.push_back(c);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '/';
        out += name(nodes_[*it]);
    }
    return out;
}

// A parent must be kTop or an earlier directory node, so records must come parents first.
kiv::Result<uint32_t> Baseline::add(uint32_t parent, std::string_view n, const Sig& sig) {
    if (nodes_.size() >= kMaxEntries) return kiv::fail("baseline: too many entries");
    if (!validName(n)) return kiv::fail("baseline: bad name");
    if (!validKind(sig.kind) || sig.mode > 07777) return kiv::fail("baseline: bad entry");
    if (parent != kTop && (parent >= nodes_.size() || nodes_[parent].sig.kind != 'd'))
        return kiv::fail("baseline: bad parent");
    // Grows before inserting: the first add creates 1024 slots, and the 513th node doubles them to
    // 2048.
    if ((nodes_.size() + 1) * 2 > index_.size()) grow();
    size_t s = slot(parent, n);
    // A second entry with the same parent and name is refused.
    if (index_[s] != 0) return kiv::fail("baseline: repeated path");
    // Names are concatenated in names_; each node keeps an offset and a one-byte length, which
    // validName's 255 limit makes enough.
    nodes_.push_back({sig, parent, uint32_t(names_.size()), uint8_t(n.size())});
    names_.append(n);
    index_[s] = uint32_t(nodes_.size());
    return uint32_t(nodes_.size() - 1);
}

kiv::Result<Baseline> Baseline::decode(const std::string& path) {
    // O_NOFOLLOW refuses a symlink in place of the file.
    kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return kiv::fail("no baseline", kiv::osError("open", path, errno));
    GzPtr gz(gzdopen(fd.get(), "rb"));
    if (!gz) return kiv::fail("baseline: gzip: " + kiv::errnoText(errno ? errno : ENOMEM));
    // Released only after gzdopen succeeds, since the gzip stream then owns the descriptor; before
    // that, fd closes it on failure.
    fd.release();
    Decoder d(gz.get());

    // Read on its own so an empty file is told apart from a truncated header.
    int first = d.byte();
    if (d.failed()) return std::unexpected(d.error());
    // An older kivd wrote an empty stream as a first-boot marker.
    if (first < 0) return kiv::fail("no baseline: " + path + " holds no recorded paths");
    char head[8];
    head[0] = char(first);
    d.bytes(head + 1, 7);
    if (d.failed()) return std::unexpected(d.error());
    if (std::string_view(head, 7) != kMagic) return kiv::fail("baseline: not a baseline file");
    if (uint8_t(head[7]) != kVersion) return kiv::fail("baseline: version " + std::to_string(uint8_t(head[7])));

    Baseline b;
    char name[256];
    for (;;) {
        uint8_t tag = d.need();
        if (d.failed()) return std::unexpected(d.error());
        if (tag == 'z') break;
        if (tag != 'e') return kiv::fail("baseline: bad record");
        // Stored as index + 1, with 0 meaning the top.
        uint32_t parent = d.u32();
        uint8_t len = d.need();
        d.bytes(name, len);
        Sig s;
        s.kind = d.need();
        s.mode = d.u32();
        s.uid = d.u32();
        s.gid = d.u32();
        s.ino = d.varint();
        s.mt = d.zigzag();
        s.ct = d.zigzag();
        s.size = d.zigzag();
        // Decoder gives zeros after its first failure, so one check per record suffices before the
        // fields are used.
        if (d.failed()) return std::unexpected(d.error());
        if (auto r = b.add(parent == 0 ? kTop : parent - 1, std::string_view(name, len), s); !r)
            return std::unexpected(r.error());
    }
    // The trailer count must match the records added, and nothing may follow it.
    uint64_t count = d.varint();
    int end = d.byte();
    if (d.failed()) return std::unexpected(d.error());
    if (count != b.size()) return kiv::fail("baseline: entry count does not match");
    if (end >= 0) return kiv::fail("baseline: data after the end");
    return b;
}

// ---- writing

kiv::Result<BaselineWriter> BaselineWriter::create(const std::string& path) {
    // A stale temporary file (or anything planted under its name) is replaced, never written through.
    ::unlink(path.c_str());
    // With O_EXCL and O_NOFOLLOW, anything recreated under the name between unlink and open makes
    // the open fail instead of being followed.
    kiv::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return kiv::failOS("open", path);
    gzFile gz = gzdopen(fd.get(), "wb");
    if (!gz) return kiv::fail("gzip: " + kiv::errnoText(errno ? errno : ENOMEM));
    fd.release();
    BaselineWriter w(gz);
    // The header only goes into the buffer; nothing reaches the file until the buffer passes 64
    // KiB or finish runs.
    w.buf_.assign(kMagic);
    w.buf_ += char(kVersion);
    return w;
}

// The source's stream is nulled so only one destructor closes it.
BaselineWriter::BaselineWriter(BaselineWriter&& o) noexcept
    : gz_(std::exchange(o.gz_, nullptr)), buf_(std::move(o.buf_)), count_(o.count_) {}

// Closes a stream that finish never ran on, as on writeBaseline's error returns.
BaselineWriter::~BaselineWriter() {
    if (gz_) gzclose(static_cast<gzFile>(gz_));
}

kiv::Result<> BaselineWriter::put(std::string_view bytes) {
    if (bytes.empty()) return {};
    // gzwrite returns the uncompressed bytes it took; any other count is a failure.
    if (gzwrite(static_cast<gzFile>(gz_), bytes.data(), unsigned(bytes.size())) != int(bytes.size()))
        return kiv::fail("gzip: " + gzErrorText(static_cast<gzFile>(gz_)));
    return {};
}

// Fields follow decode's order exactly; the returned index is the position decode will give this
// record, so parent references stay aligned.
kiv::Result<uint32_t> BaselineWriter::add(uint32_t parent, std::string_view name, const Sig& s) {
    if (count_ >= Baseline::kMaxEntries) return kiv::fail("baseline: too many entries");
    if (!validName(name)) return kiv::fail("baseline: bad name");
    buf_ += 'e';
    putVarint(buf_, parent == Baseline::kTop ? 0 : uint64_t(parent) + 1);
    buf_ += char(uint8_t(name.size()));
    buf_ += name;
    buf_ += char(s.kind);
    putVarint(buf_, s.mode);
    putVarint(buf_, s.uid);
    putVarint(buf_, s.gid);
    putVarint(buf_, s.ino);
    putZigzag(buf_, s.mt);
    putZigzag(buf_, s.ct);
    putZigzag(buf_, s.size);
    // The buffer is flushed to gzip roughly every 64 KiB.
    if (buf_.size() >= 64 * 1024) {
        auto r = put(buf_);
        buf_.clear();
        if (!r) return std::unexpected(r.error());
    }
    return count_++;
}

kiv::Result<> BaselineWriter::finish() {
    buf_ += 'z';
    putVarint(buf_, count_);
    auto r = put(buf_);
    buf_.clear();
    // gzclose writes the compressed tail, so its result is checked too.
    int rc = gzclose(static_cast<gzFile>(std::exchange(gz_, nullptr)));
    if (!r) return r;
    if (rc != Z_OK) return kiv::fail("gzip: close failed (" + std::to_string(rc) + ")");
    return {};
}

// Stack of (directory path, record index) for the current walk branch; entries are popped until
// the path's directory is on top. With [/usr, /usr/lib], "/usr/bin" pops /usr/lib and gets /usr's
// index. Top-level paths reset the stack; a directory not on the stack gives kNone.
uint32_t ParentTrack::parentOf(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (dir.empty()) {
        stack_.clear();
        return Baseline::kTop;
    }
    while (!stack_.empty() && stack_.back().first != dir) stack_.pop_back();
    return stack_.empty() ? Baseline::kNone : stack_.back().second;
}

std::pair<long, kiv::Result<>> writeBaseline() {
    const std::string tmp = std::string(kBaselinePath) + ".tmp";
    // Each level is created with mode 0700; an existing directory is accepted.
    if (::mkdir("/opt", 0700) != 0 && errno != EEXIST) return {0, kiv::failOS("mkdir", "/opt")};
    if (::mkdir("/opt/tarvik", 0700) != 0 && errno != EEXIST) return {0, kiv::failOS("mkdir", "/opt/tarvik")};
    if (::mkdir(kStateDir, 0700) != 0 && errno != EEXIST) return {0, kiv::failOS("mkdir", kStateDir)};
    auto w = BaselineWriter::create(tmp);
    if (!w) return {0, std::unexpected(w.error())};

    ParentTrack track;
    kiv::Result<> err;
    walkRoot(Skipper({}, kSkipDirs), [&](const std::string& path, const struct stat& st) {
        // After the first error the rest of the walk is ignored.
        if (!err) return;
        uint32_t parent = track.parentOf(path);
        // Entries whose parent was not recorded are left out, which keeps every written parent
        // before its children.
        if (parent == Baseline::kNone) return;
        auto idx = w->add(parent, std::string_view(path).substr(path.rfind('/') + 1), entrySig(st));
        if (!idx) {
            err = std::unexpected(idx.error());
            return;
        }
        // Directories go on the stack so their children find them.
        if (S_ISDIR(st.st_mode)) track.pushDir(path, *idx);
    });
    if (!err) return {0, err};
    long count = w->count();
    if (auto r = w->finish(); !r) return {0, r};
    // The rename replaces the baseline in one step, so readers see either the old file or the
    // complete new one; the count is returned even when it fails.
    if (::rename(tmp.c_str(), kBaselinePath) != 0) return {count, kiv::failOS("rename", tmp)};
    return {count, {}};
}

kiv::Result<std::shared_ptr<const Baseline>> loadBaseline() {
    // Loaded under the lock, so concurrent first requests read the file once; a failure is not kept.
    static std::mutex mu;
    static std::shared_ptr<const Baseline> cache;
    std::lock_guard lock(mu);
    if (cache) return cache;
    auto b = Baseline::decode(kBaselinePath);
    if (!b) return std::unexpected(b.error());
    cache = std::make_shared<const Baseline>(std::move(*b));
    return cache;
}

}  // namespace kivd
