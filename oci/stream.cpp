// The direct SHA-256 routines are marked deprecated in favour of EVP; see sha256Digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "oci/stream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <unistd.h>

#include <openssl/sha.h>
#include <zlib.h>

namespace kiv::oci {

// Reads in 64 KiB chunks until a read returns 0. The first error stops it and is returned.
Result<> drain(Reader& r) {
    std::vector<char> buf(65536);
    for (;;) {
        auto n = r.read(buf.data(), buf.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
    }
}

Result<> readFull(Reader& r, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        auto k = r.read(buf + got, n - got);
        if (!k) return std::unexpected(k.error());
        // A zero-byte read before n bytes arrive means the stream ended short. With n 0 nothing is
        // read, and bytes read before a failure stay in buf.
        if (*k == 0) return fail("unexpected EOF");
        got += *k;
    }
    return {};
}

Result<size_t> FdReader::read(char* buf, size_t n) {
    for (;;) {
        ssize_t k = ::read(fd_, buf, n);
        if (k >= 0) return size_t(k);
        // A read interrupted by a signal is retried; any other failure carries errno. A return of
        // 0 means end of file.
        if (errno != EINTR) return fail("read: " + errnoText(errno), errno);
    }
}

Result<std::unique_ptr<FileReader>> FileReader::open(const std::string& path) {
    auto f = std::unique_ptr<FileReader>(new FileReader);
    f->fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f->fd_) return failOS("open", path);
    return f;
}

Result<std::unique_ptr<FileReader>> FileReader::openRegular(const std::string& path) {
    auto f = std::unique_ptr<FileReader>(new FileReader);
    // O_NONBLOCK keeps the open from waiting for a FIFO's writer; fstat then refuses anything that
    // is not a regular file.
    f->fd_ = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f->fd_) return failOS("open", path);
    struct stat st;
    if (::fstat(f->fd_.get(), &st) != 0) return failOS("stat", path);
    if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
    // Passing only the access mode clears O_NONBLOCK, since F_SETFL ignores access-mode bits, so
    // later reads block normally.
    if (::fcntl(f->fd_.get(), F_SETFL, O_RDONLY) != 0) return failOS("fcntl", path);
    return f;
}

// A temporary FdReader supplies the EINTR loop; the descriptor stays owned by fd_.
Result<size_t> FileReader::read(char* buf, size_t n) { return FdReader(fd_.get()).read(buf, n); }

Result<std::string_view> BufReader::fill() {
    // Refills only when every buffered byte is consumed and the end has not been seen. Resetting
    // pos_ and end_ first lets the whole buffer be used; after the end, the view is empty on every
    // call.
    if (pos_ == end_ && !eof_) {
        pos_ = end_ = 0;
        auto k = r_.read(buf_.data(), buf_.size());
        if (!k) return std::unexpected(k.error());
        if (*k == 0) eof_ = true;
        end_ = *k;
    }
    return std::string_view(buf_.data() + pos_, end_ - pos_);
}

Result<std::string_view> BufReader::peek(size_t n) {
    // Clamped to the buffer size, so peek never returns more than bufferSize bytes even before the
    // end.
    n = std::min(n, buf_.size());
    while (end_ - pos_ < n && !eof_) {
        // Unread bytes move to the front only while they fall short of n. With pos_ 65535 and end_
        // 65536, peek(2) moves one byte to offset 0 and reads into the rest.
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        auto k = r_.read(buf_.data() + end_, buf_.size() - end_);
        if (!k) return std::unexpected(k.error());
        if (*k == 0) eof_ = true;
        end_ += *k;
    }
    return std::string_view(buf_.data() + pos_, std::min(n, end_ - pos_));
}

Result<size_t> BufReader::read(char* buf, size_t n) {
    if (n == 0) return size_t(0);
    // The buffer is bypassed only when it holds nothing, so no buffered byte is reordered.
    // Otherwise at most the buffered bytes are returned, a short read the caller must loop on.
    if (pos_ == end_ && n >= buf_.size()) return r_.read(buf, n);  // large reads bypass the buffer
    auto b = fill();
    if (!b) return std::unexpected(b.error());
    size_t k = std::min(n, b->size());
    std::memcpy(buf, b->data(), k);
    pos_ += k;
    return k;
}

Result<size_t> CountingReader::read(char* buf, size_t n) {
    auto k = r_.read(buf, n);
    // Only positive counts reach the callback; errors and end of stream are not reported.
    if (k && *k > 0 && read_) read_(*k);
    return k;
}

// Each byte becomes two digits, high nibble first: 0x3a gives "3a".
std::string hexText(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The direct SHA-256 routines: the first digest through EVP loads the library's configuration and
// providers, milliseconds a start of a sandbox would pay for one short name.
std::string sha256Digest(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_CTX c;
    SHA256_Init(&c);
    // The whole view is hashed in one update.
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(md, &c);
    return "sha256:" + hexText(md, sizeof md);
}

HashingReader::HashingReader(Reader& r) : r_(r), ctx_(EVP_MD_CTX_new()) {
    // The copy operations are deleted, so the context is freed exactly once, by the destructor.
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

HashingReader::~HashingReader() { EVP_MD_CTX_free(ctx_); }

Result<size_t> HashingReader::read(char* buf, size_t n) {
    auto k = r_.read(buf, n);
    // Only the k bytes actually returned are hashed, so a short read adds just those bytes.
    if (k && *k > 0) EVP_DigestUpdate(ctx_, buf, *k);
    return k;
}

std::string HashingReader::digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalises the context; for SHA-256 len comes back as 32, giving 64 hex digits.
    EVP_DigestFinal_ex(ctx_, md, &len);
    return "sha256:" + hexText(md, len);
}

namespace {

class Plain : public Decompressed {
public:
    // own_ keeps alive a BufReader that decompress had to create; br_ refers either to it or to
    // the caller's reader.
    Plain(std::unique_ptr<BufReader> own, BufReader& br) : own_(std::move(own)), br_(br) {}
    Result<size_t> read(char* buf, size_t n) override { return br_.read(buf, n); }
    Result<> close() override { return {}; }
private:
    std::unique_ptr<BufReader> own_;
    BufReader& br_;
};

// Inflates gzip members one after the other, straight into the caller's buffer.
class Gzip : public Decompressed {
public:
    Gzip(std::unique_ptr<BufReader> own, BufReader& br) : own_(std::move(own)), br_(br) {
        // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocators.
        std::memset(&z_, 0, sizeof z_);
    }
    ~Gzip() override {
        // inflateEnd runs only after inflateInit2 succeeded.
        if (init_) inflateEnd(&z_);
    }

    Result<> start() {
        // 16 + MAX_WBITS makes zlib expect a gzip wrapper and check each trailer's CRC and length.
        if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
        init_ = true;
        return readHeader();
    }

    Result<size_t> read(char* buf, size_t n) override {
        // The error is sticky: once recorded, every later read and close return it.
        if (err_) return std::unexpected(*err_);
        if (done_ || n == 0) return size_t(0);
        // avail_out is a 32-bit uInt, so a larger request is clamped and the caller gets a short
        // read.
        size_t want = std::min<size_t>(n, UINT32_MAX);
        for (;;) {
            auto in = br_.fill();
            if (!in) return setErr(in.error());
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
            z_.avail_in = uInt(in->size());
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = uInt(want);
            size_t before = z_.avail_in;
            int rc = inflate(&z_, Z_NO_FLUSH);
            // Only what zlib took is consumed, so the rest stays buffered for the next call or for
            // the member check below.
            br_.consume(before - z_.avail_in);
            size_t out = want - z_.avail_out;
            if (rc == Z_STREAM_END) {
                // Another member may follow; anything else after a member is an error.
                auto next = br_.peek(2);
                if (!next) return setErr(next.error());
                if (next->empty()) {
                    done_ = true;
                } else if (next->size() < 2 || (unsigned char)(*next)[0] != 0x1f ||
                           (unsigned char)(*next)[1] != 0x8b) {
                    err_ = Error("gzip: invalid header");
                    // Bytes already decoded in this call are returned first, and the error comes
                    // on the next read.
                    if (out > 0) return out;
                    return std::unexpected(*err_);
                } else {
                    inflateReset(&z_);
                }
                if (out > 0 || done_) return out;
                // A member that ended with no output in this call, such as an empty one, goes
                // straight on to the next.
                continue;
            }
            if (rc == Z_OK || rc == Z_BUF_ERROR) {
                if (out > 0) return out;
                // No output and no progress on an empty fill means the stream ended inside a
                // member. Otherwise the loop refills and tries again.
                if (in->empty()) return setErr(Error("unexpected EOF"));
                continue;
            }
            // Any other zlib result, such as corrupt data, is recorded with zlib's message.
            return setErr(Error(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data")));
        }
    }

    // Reads what the caller left, so that every member's CRC and length are checked: a layer's tar
    // ends before its gzip trailer, and a damaged body must not pass as a good one.
    Result<> close() override {
        // Every failing path of read records err_ through setErr or directly, so drain's own
        // result is not needed.
        if (!err_ && !done_) (void)drain(*this);
        if (err_) return std::unexpected(*err_);
        return {};
    }

private:
    std::unexpected<Error> setErr(Error e) {
        err_ = e;
        return std::unexpected(std::move(e));
    }

    // Consumes the first member's header so that a bad one is reported by decompress itself.
    Result<> readHeader() {
        gz_header& head = head_;
        std::memset(&head, 0, sizeof head);
        // Registered before any header byte is decoded; zlib sets head.done once the gzip header
        // is complete.
        inflateGetHeader(&z_, &head);
        char sink[1];
        while (!head.done) {
            auto in = br_.fill();
            if (!in) return std::unexpected(in.error());
            if (in->empty()) return fail("unexpected EOF");
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
            z_.avail_in = uInt(in->size());
            z_.next_out = reinterpret_cast<Bytef*>(sink);
            z_.avail_out = 0;
            size_t before = z_.avail_in;
            // With Z_BLOCK and no output space, inflate stops right after the gzip header instead
            // of decoding data.
            int rc = inflate(&z_, Z_BLOCK);
            br_.consume(before - z_.avail_in);
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid header"));
            // Input left over with no progress and the header still unfinished is treated as a
            // malformed header.
            if (rc == Z_BUF_ERROR && z_.avail_in > 0 && !head.done)
                return fail("gzip: invalid header");
        }
        return {};
    }

    std::unique_ptr<BufReader> own_;
    BufReader& br_;
    z_stream z_;
    gz_header head_;  // zlib writes into it while the first header is read
    bool init_ = false;
    bool done_ = false;
    std::optional<Error> err_;
};

}  // namespace

Result<std::unique_ptr<Decompressed>> decompress(Reader& r) {
    std::unique_ptr<BufReader> own;
    auto* br = dynamic_cast<BufReader*>(&r);
    // A caller's BufReader is reused only when its buffer is at least kDefaultSize; otherwise a
    // new one is created and owned by the result.
    if (!br || br->bufferSize() < BufReader::kDefaultSize) {
        own = std::make_unique<BufReader>(r);
        br = own.get();
    }
    auto magic = br->peek(2);
    if (!magic) return std::unexpected(magic.error());
    auto m = *magic;
    if (m.size() == 2 && (unsigned char)m[0] == 0x1f && (unsigned char)m[1] == 0x8b) {
        auto g = std::make_unique<Gzip>(std::move(own), *br);
        // A bad first header fails here, before any read.
        if (auto s = g->start(); !s) return std::unexpected(s.error());
        return g;
    }
    if (m.size() == 2 && (unsigned char)m[0] == 0x28 && (unsigned char)m[1] == 0xb5)
        return fail("zstd image layers are not supported yet");
    // Anything else, including a stream shorter than two bytes, passes through. The peeked bytes
    // stay buffered, so Plain returns them first.
    return std::make_unique<Plain>(std::move(own), *br);
}

}  // namespace kiv::oci
