#include "http/body.h"

#include <gtest/gtest.h>

namespace kiv::http {
namespace {

// Hands out data in chunks of at most `chunk` bytes, then fails when failAtEnd is set.
class Chunks : public Reader {
public:
    Chunks(std::string d, size_t chunk, bool failAtEnd) : d_(std::move(d)), chunk_(chunk), fail_(failAtEnd) {}
    Result<size_t> read(char* p, size_t n) override {
        if (off_ == d_.size()) {
            if (fail_) return fail("connection reset by peer");
            return size_t{0};
        }
        n = std::min({n, chunk_, d_.size() - off_});
        std::copy_n(d_.data() + off_, n, p);
        off_ += n;
        return n;
    }
private:
    std::string d_;
    size_t off_ = 0, chunk_;
    bool fail_;
};

TEST(HttpBody, ReadAtMost) {
    const std::string big(200000, 'x');
    struct Case {
        std::string data;
        size_t chunk, limit;
        bool failAtEnd;
        size_t want;
        bool ok;
    };
    const Case cases[] = {
        {big, 7919, 512, false, 512, true},                  // cut at the limit
        {big, 1 << 20, big.size(), false, big.size(), true}, // exactly the limit
        {big, 1 << 20, big.size() + 1, false, big.size(), true},
        {"", 10, 100, false, 0, true},
        {"abc", 1, 0, false, 0, true},                       // a zero limit reads nothing
        {"partial", 3, 100, true, 7, false},                 // an error keeps what came before it
        {"partial", 3, 7, true, 7, true},                    // nothing is read past the limit: no error
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.data.size()) + " bytes, limit " + std::to_string(k.limit));
        Chunks r(k.data, k.chunk, k.failAtEnd);
        std::string out = "kept:";
        auto got = readAtMost(r, k.limit, out);
        EXPECT_EQ(bool(got), k.ok);
        if (!k.ok) {
            EXPECT_EQ(got.error().msg, "connection reset by peer");
        }
        EXPECT_EQ(out, "kept:" + k.data.substr(0, k.want));
    }
}

}  // namespace
}  // namespace kiv::http
