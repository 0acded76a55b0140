/*
 * Parses JSON text into JsonValue trees, and reads records and tagged variants straight from the
 * text, giving each failure a message, a line and a column. parseValue recurses through containers
 * under the enter and leave depth guard, collecting children on the reader's scratch stacks;
 * skipValue passes over a value with an explicit bracket stack instead. Scalars go through
 * parseScalarAt to the number, string and literal parsers, which all advance the one shared index
 * into the text. The record and tagged readers build on nextKey, parseColon, hasNextElement,
 * endMap and endSeq, and fix puts any error built without a position at the current index.
 */
#include "protocol/json_reader.h"

#include <array>
#include <cmath>
#include <limits>

#include "protocol/debug_text.h"
#include "protocol/json_scan.h"

namespace vantor::protocol {
namespace {

// Powers of ten as correctly rounded doubles; numbers are scaled by one of them (not strtod), so the
// values read match the protocol's other readers bit for bit.
constexpr double kPow10[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
    1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31,
    1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47,
    1e48, 1e49, 1e50, 1e51, 1e52, 1e53, 1e54, 1e55,
    1e56, 1e57, 1e58, 1e59, 1e60, 1e61, 1e62, 1e63,
    1e64, 1e65, 1e66, 1e67, 1e68, 1e69, 1e70, 1e71,
    1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87,
    1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95,
    1e96, 1e97, 1e98, 1e99, 1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111,
    1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127,
    1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134, 1e135,
    1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151,
    1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167,
    1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175,
    1e176, 1e177, 1e178, 1e179, 1e180, 1e181, 1e182, 1e183,
    1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215,
    1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223,
    1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231,
    1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247,
    1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255,
    1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263,
    1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271,
    1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295,
    1e296, 1e297, 1e298, 1e299, 1e300, 1e301, 1e302, 1e303,
    1e304, 1e305, 1e306, 1e307, 1e308,
};

// Takes an int so that peek results can be tested without a cast; every value outside '0'..'9',
// negative end markers included, gives false.
bool isDigit(int c) { return c >= '0' && c <= '9'; }


// Encodes one code point as UTF-8 in one to four bytes, chosen by its range; 0xE9, for example,
// becomes 0xC3 0xA9. Callers here pass at most 0x10FFFF, the largest value a surrogate pair can
// combine to, so the last branch never needs a fifth byte.
void pushUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Gives -1 for any byte that is not a hex digit; decodeHexEscape tests for the negative result
// before it trusts the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared message texts, so that every path reporting the same condition uses the same wording.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kRecursion = "recursion limit exceeded";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kKeyString = "key must be a string";
constexpr const char* kExpectedValue = "expected value";

}  // namespace

JsonError TextReader::at(size_t i, std::string message) const {
    JsonError e{std::move(message), true, 1, 0};
    size_t startOfLine = 0;
    for (size_t k = i; k > 0; --k) {
        if (text_[k - 1] == '\n') {
            startOfLine = k;
            break;
        }
    }
    for (size_t k = 0; k < startOfLine; ++k)
        if (text_[k] == '\n') ++e.line;
    e.column = i - startOfLine;
    return e;
}

// Positions the error at the current index, the byte just taken or about to be read.
JsonError TextReader::error(std::string message) const { return at(index_, std::move(message)); }

// Positions the error one byte past the current index, clamped to the text length. Most callers
// peek the offending byte without taking it, so for "[1,]" the trailing comma found at index 3 is
// reported at column 4.
JsonError TextReader::peekError(std::string message) const {
    return at(std::min(index_ + 1, text_.size()), std::move(message));
}

// Errors built without a position, such as those from jsonFail or a bare JsonError, get the
// current index here; positioned ones pass unchanged, so an inner reader's position is never
// overwritten.
JsonError TextReader::fix(JsonError e) const {
    if (e.positioned) return e;
    return at(index_, std::move(e.message));
}

// Moves past spaces, newlines, tabs and carriage returns and stops on the next byte without taking
// it. The byte goes through uint8_t so that bytes of 0x80 and above come back positive and cannot
// be mistaken for the -1 end marker; at the end, index_ equals the size.
int TextReader::peekWs() {
    size_t i = index_;
    const size_t size = text_.size();
    while (i < size) {
        char c = text_[i];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            index_ = i;
            return static_cast<uint8_t>(c);
        }
        ++i;
    }
    index_ = i;
    return -1;
}

// Checks the rest of a literal after its first letter. Each byte is taken before it is compared,
// so a mismatch is reported just after the wrong byte.
JsonResult<void> TextReader::parseIdent(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= text_.size()) return std::unexpected(error(kEofValue));
        if (text_[index_++] != expected) return std::unexpected(error("expected ident"));
    }
    return {};
}

// Numbers: the significand accumulates in a u64; digits past its range count into the exponent
// (integer part) or are dropped (fraction).
JsonResult<JsonValue> TextReader::parseNumber(bool positive) {
    // Any sign has already been taken by the caller; the first byte here must be a digit.
    if (index_ >= text_.size()) return std::unexpected(error(kEofValue));
    char c = text_[index_++];
    // A leading zero may not be followed by more digits, so "01" is refused, reported one byte
    // past the zero.
    if (c == '0') {
        if (isDigit(peekOrNull())) return std::unexpected(peekError(kInvalidNumber));
        return parseNumberTail(positive, 0);
    }
    if (c < '1' || c > '9') return std::unexpected(error(kInvalidNumber));
    uint64_t significand = static_cast<uint64_t>(c - '0');
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (;;) {
        int d = peekOrNull();
        if (!isDigit(d)) return parseNumberTail(positive, significand);
        uint64_t digit = static_cast<uint64_t>(d - '0');
        // Stops before the next digit would overflow u64: kMax / 10 is 1844674407370955161 and
        // kMax % 10 is 5, so that significand followed by 6 or more switches to parseLongInteger,
        // with the digit still untaken.
        if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
            auto f = parseLongInteger(positive, significand);
            if (!f) return std::unexpected(f.error());
            JsonValue v;
            // A number that overflowed u64 is always a double, even without a fraction or an
            // exponent.
            v.data = double(*f);
            return v;
        }
        ++index_;
        significand = significand * 10 + digit;
    }
}

// Picks the kind of the result: a fraction or an exponent gives a double; otherwise a positive
// number is a u64, a negative one an i64, and -0 or a magnitude above 2^63 a double.
JsonResult<JsonValue> TextReader::parseNumberTail(bool positive, uint64_t significand) {
    JsonValue v;
    int c = peekOrNull();
    if (c == '.' || c == 'e' || c == 'E') {
        auto f = c == '.' ? parseDecimal(positive, significand, 0) : parseExponent(positive, significand, 0);
        if (!f) return std::unexpected(f.error());
        v.data = double(*f);
    } else if (positive) {
        v.data = uint64_t(significand);
    } else if (significand == 0 || significand > (uint64_t(1) << 63)) {
        // -0 and integers below the i64 range are floats.
        v.data = double(-static_cast<double>(significand));
    } else {
        // Unsigned negation wraps, so a significand of exactly 2^63 ("-9223372036854775808")
        // becomes the smallest i64 instead of overflowing.
        v.data = int64_t(static_cast<int64_t>(0 - significand));
    }
    return v;
}

// Integer digits past the u64 range are dropped, and each adds one to the exponent.
// "18446744073709551616" keeps 1844674407370955161 with exponent 1, about 1.8446744073709552e19.
JsonResult<double> TextReader::parseLongInteger(bool positive, uint64_t significand) {
    int exponent = 0;
    for (;;) {
        int c = peekOrNull();
        if (isDigit(c)) {
            ++index_;
            ++exponent;
        } else if (c == '.') {
            return parseDecimal(positive, significand, exponent);
        } else if (c == 'e' || c == 'E') {
            return parseExponent(positive, significand, exponent);
        } else {
            return f64FromParts(positive, significand, exponent);
        }
    }
}

// Each fraction digit joins the significand and lowers the exponent by one: "1.25" becomes 125
// with exponent -2, which is 125 / 100.
JsonResult<double> TextReader::parseDecimal(bool positive, uint64_t significand, int exponentBefore) {
    ++index_;  // '.'
    int exponentAfter = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    while (isDigit(peekOrNull())) {
        uint64_t digit = static_cast<uint64_t>(peekOrNull() - '0');
        if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
            // Further fraction digits cannot change the value.
            while (isDigit(peekOrNull())) ++index_;
            int exponent = exponentBefore + exponentAfter;
            int c = peekOrNull();
            if (c == 'e' || c == 'E') return parseExponent(positive, significand, exponent);
            return f64FromParts(positive, significand, exponent);
        }
        ++index_;
        significand = significand * 10 + digit;
        --exponentAfter;
    }
    // No digit followed the point; the error is "invalid number" when some byte is there and an
    // EOF error when the text ended.
    if (exponentAfter == 0) {
        if (peek() >= 0) return std::unexpected(peekError(kInvalidNumber));
        return std::unexpected(peekError(kEofValue));
    }
    int exponent = exponentBefore + exponentAfter;
    int c = peekOrNull();
    if (c == 'e' || c == 'E') return parseExponent(positive, significand, exponent);
    return f64FromParts(positive, significand, exponent);
}

// Reads an optional sign and at least one digit, then adds the exponent to the one that the
// integer and fraction digits left.
JsonResult<double> TextReader::parseExponent(bool positive, uint64_t significand, int startingExp) {
    ++index_;  // 'e'
    bool positiveExp = true;
    if (peekOrNull() == '+') {
        ++index_;
    } else if (peekOrNull() == '-') {
        ++index_;
        positiveExp = false;
    }
    if (index_ >= text_.size()) return std::unexpected(error(kEofValue));
    char next = text_[index_++];
    if (!isDigit(next)) return std::unexpected(error(kInvalidNumber));
    int32_t exp = next - '0';
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    while (isDigit(peekOrNull())) {
        int32_t digit = peekOrNull() - '0';
        ++index_;
        // The digit has already been taken here. An exponent past the i32 range is out of range
        // for a positive exponent with a nonzero significand; otherwise the value can only be
        // zero, so the remaining digits are skipped and a zero with the number's sign is returned.
        if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
            if (significand != 0 && positiveExp) return std::unexpected(error(kOutOfRange));
            while (isDigit(peekOrNull())) ++index_;
            return positive ? 0.0 : -0.0;
        }
        exp = exp * 10 + digit;
    }
    // The sum is taken in i64 and clamped to i32, so a large written exponent plus the digit shift
    // cannot overflow the int passed on.
    int64_t finalExp = positiveExp ? int64_t(startingExp) + exp : int64_t(startingExp) - exp;
    finalExp = std::clamp<int64_t>(finalExp, std::numeric_limits<int32_t>::min(), kMax);
    return f64FromParts(positive, significand, static_cast<int>(finalExp));
}

// Scales the significand by a power of ten from kPow10. Exponents beyond the table are refused
// when positive; when negative, the value is divided by 1e308 and 308 is added until the table
// covers the rest. For 1e-400 that is one division by 1e308, then one by 1e92.
JsonResult<double> TextReader::f64FromParts(bool positive, uint64_t significand, int exponent) {
    double f = static_cast<double>(significand);
    for (;;) {
        uint64_t magnitude = exponent < 0 ? uint64_t(-int64_t(exponent)) : uint64_t(exponent);
        if (magnitude < std::size(kPow10)) {
            if (exponent >= 0) {
                f *= kPow10[magnitude];
                // Multiplying can overflow to infinity, as with 2e308, and that is reported as out
                // of range.
                if (std::isinf(f)) return std::unexpected(error(kOutOfRange));
            } else {
                f /= kPow10[magnitude];
            }
            break;
        }
        // A zero significand stays zero at any exponent, so "0e400" reads as 0 instead of failing.
        if (f == 0.0) break;
        if (exponent >= 0) return std::unexpected(error(kOutOfRange));
        f /= 1e308;
        exponent += 308;
    }
    return positive ? f : -f;
}

JsonResult<uint16_t> TextReader::decodeHexEscape() {
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return std::unexpected(error(kEofString));
    }
    uint16_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hexValue(text_[index_ + k]);
        if (h < 0) ok = false;
        n = static_cast<uint16_t>((n << 4) | (h & 15));
    }
    index_ += 4;
    if (!ok) return std::unexpected(error("invalid escape"));
    return n;
}

// The backslash has already been taken; one escape is appended to out as UTF-8.
JsonResult<void> TextReader::parseEscape(std::string& out) {
    if (index_ >= text_.size()) return std::unexpected(error(kEofString));
    char ch = text_[index_++];
    switch (ch) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
    }
    auto n = decodeHexEscape();
    if (!n) return std::unexpected(n.error());
    if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    // A code unit outside the surrogate ranges stands for itself and is encoded directly.
    if (*n < 0xD800 || *n > 0xDBFF) {
        pushUtf8(out, *n);
        return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        if (index_ >= text_.size()) return std::unexpected(error(kEofString));
        if (text_[index_++] != expected) return std::unexpected(error("unexpected end of hex escape"));
    }
    auto n2 = decodeHexEscape();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    pushUtf8(out, ((uint32_t(*n - 0xD800) << 10) | uint32_t(*n2 - 0xDC00)) + 0x10000);
    return {};
}

// The opening quote has already been taken. Runs of plain bytes are scanned with the kStringStop
// table and appended in one piece, so escapes are the only bytes added one at a time.
JsonResult<void> TextReader::parseString(std::string& out) {
    out.clear();
    size_t start = index_;
    // Plain ASCII between the quotes is valid as it stands; only other bytes or escapes need the
    // UTF-8 check at the end.
    bool checkUtf8 = false;
    const size_t size = text_.size();
    const char* data = text_.data();
    for (;;) {
        size_t i = index_;  // a local: the byte reads below could alias the member
        while (i < size && !kStringStop[static_cast<uint8_t>(data[i])]) ++i;
        // The first scan stops on any byte with a nonzero kStringStop entry. When that byte is
        // 0x80 or above, the string is marked for the UTF-8 check, and the second scan then passes
        // every byte whose entry is not exactly 1.
        if (i < size && static_cast<uint8_t>(data[i]) >= 0x80) {
            checkUtf8 = true;
            while (i < size && kStringStop[static_cast<uint8_t>(data[i])] != 1) ++i;
        }
        index_ = i;
        // The text ended before the closing quote.
        if (index_ == size) return std::unexpected(error(kEofString));
        char c = data[index_];
        if (c == '"') {
            out.append(data + start, index_ - start);
            ++index_;
            // A single validation of the whole decoded string covers both raw non-ASCII bytes and
            // the bytes that escapes added.
            if (checkUtf8 && !isValidUtf8(out)) return std::unexpected(error("invalid unicode code point"));
            return {};
        }
        if (c == '\\') {
            out.append(data + start, index_ - start);
            ++index_;
            if (auto r = parseEscape(out); !r) return r;
            // An escape can add non-ASCII bytes, so the final check is needed; the next plain run
            // starts after the escape.
            checkUtf8 = true;
            start = index_;
            continue;
        }
        // The only other stop byte left is a control character. It is taken first, so the error
        // points just after it.
        ++index_;
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
}

// c is the byte at index_, not yet taken. The literal letters and '-' are taken here, but a
// leading digit is left for parseNumber to read.
JsonResult<JsonValue> TextReader::parseScalarAt(int c) {
    JsonValue v;
    switch (c) {
    case 'n':
        ++index_;
        if (auto r = parseIdent("ull"); !r) return std::unexpected(r.error());
        return v;
    case 't':
    case 'f':
        ++index_;
        if (auto r = parseIdent(c == 't' ? "rue" : "alse"); !r) return std::unexpected(r.error());
        v.data = bool(c == 't');
        return v;
    case '-': ++index_; return parseNumber(false);
    case '"':
        ++index_;
        v.data.emplace<std::string>();
        if (auto r = parseString(v.s()); !r) return std::unexpected(r.error());
        return v;
    default:
        if (isDigit(c)) return parseNumber(true);
        return std::unexpected(peekError(kExpectedValue));
    }
}

// Reads one value of any kind. The depth check comes before the bracket is taken, so a recursion
// error points just past that bracket.
JsonResult<JsonValue> TextReader::parseValue() {
    int c = peekWs();
    if (c < 0) return std::unexpected(peekError(kEofValue));
    if (c != '[' && c != '{') return parseScalarAt(c);
    if (!enter()) return std::unexpected(peekError(kRecursion));
    ++index_;
    // Children collect on the reader's scratch stacks and move into a container of the exact size
    // once it closes: one allocation per container instead of one per growth step.
    JsonValue v;
    bool first = true;
    if (c == '[') {
        // Nested calls push to the same scratch stack, so this container's children are exactly
        // the entries from base to the end.
        const size_t base = items_.size();
        for (;;) {
            auto has = hasNextElement(first);
            if (!has) return std::unexpected(has.error());
            if (!*has) break;
            auto e = parseValue();
            if (!e) return e;
            items_.push_back(std::move(*e));
        }
        if (auto r = endSeq(); !r) return std::unexpected(r.error());
        auto from = items_.begin() + static_cast<std::ptrdiff_t>(base);
        v.data.emplace<JsonArray>(std::make_move_iterator(from), std::make_move_iterator(items_.end()));
        items_.erase(from, items_.end());
    } else {
        const size_t base = members_.size();
        for (;;) {
            // nextKey handles the comma between members and gives an empty optional at '}' without
            // taking it; endMap takes the brace afterwards.
            auto key = nextKey(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            if (auto r = parseColon(); !r) return std::unexpected(r.error());
            auto e = parseValue();
            if (!e) return e;
            members_.emplace_back(std::move(**key), std::move(*e));
        }
        if (auto r = endMap(); !r) return std::unexpected(r.error());
        auto from = members_.begin() + static_cast<std::ptrdiff_t>(base);
        v.data.emplace<JsonObject>(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
        members_.erase(from, members_.end());
    }
    leave();
    return v;
}

// Same checks and texts as parseValue, but iterative: a value skipped under an unknown key of a
// record read from the text has no depth limit, and a frame of brackets must not exhaust the stack.
JsonResult<void> TextReader::skipValue() {
    // Acts as a stack of the containers still open; the innermost is at the back.
    std::string frames;  // '[' or '{' per open container
    std::string key;
    for (;;) {
        int c = peekWs();
        if (c < 0) return std::unexpected(peekError(kEofValue));
        bool closed = true;  // a complete value was just passed
        if (c == '[') {
            ++index_;
            int d = peekWs();
            if (d < 0) return std::unexpected(peekError(kEofList));
            if (d == ']') {
                ++index_;
            } else {
                frames += '[';
                closed = false;
            }
        } else if (c == '{') {
            ++index_;
            int d = peekWs();
            if (d < 0) return std::unexpected(peekError(kEofObject));
            if (d == '}') {
                ++index_;
            } else {
                // A non-empty object must start with a string key; the key is read into scratch
                // and dropped, and its colon is checked.
                if (d != '"') return std::unexpected(peekError(kKeyString));
                ++index_;
                if (auto r = parseString(key); !r) return r;
                if (auto r = parseColon(); !r) return r;
                frames += '{';
                closed = false;
            }
        } else {
            auto v = parseScalarAt(c);
            if (!v) return std::unexpected(v.error());
        }
        // A container was just opened, so the loop goes back to read its first value.
        if (!closed) continue;
        // After a complete value: close containers or move to the next element.
        for (;;) {
            if (frames.empty()) return {};
            char top = frames.back();
            int d = peekWs();
            if (top == '[') {
                if (d < 0) return std::unexpected(peekError(kEofList));
                if (d == ']') {
                    ++index_;
                    frames.pop_back();
                    continue;
                }
                if (d != ',') return std::unexpected(peekError("expected `,` or `]`"));
                ++index_;
                int e = peekWs();
                if (e == ']') return std::unexpected(peekError(kTrailingComma));
                if (e < 0) return std::unexpected(peekError(kEofValue));
                // Leaves the closing loop to read the next element of the innermost array.
                break;
            }
            if (d < 0) return std::unexpected(peekError(kEofObject));
            if (d == '}') {
                ++index_;
                frames.pop_back();
                continue;
            }
            if (d != ',') return std::unexpected(peekError("expected `,` or `}`"));
            ++index_;
            int e = peekWs();
            // The next member's key and colon are checked here, so the outer loop then reads that
            // member's value.
            if (e == '"') {
                ++index_;
                if (auto r = parseString(key); !r) return r;
                if (auto r = parseColon(); !r) return r;
                break;
            }
            if (e == '}') return std::unexpected(peekError(kTrailingComma));
            if (e < 0) return std::unexpected(peekError(kEofValue));
            return std::unexpected(peekError(kKeyString));
        }
    }
}

// Used for typed reads: a bracket is refused with an invalid type error that names the container
// kind, and it is not parsed.
JsonResult<JsonValue> TextReader::parseScalar(std::string_view expected) {
    int c = peekWs();
    if (c < 0) return std::unexpected(peekError(kEofValue));
    if (c == '[') return std::unexpected(error(invalidType("sequence", expected)));
    if (c == '{') return std::unexpected(error(invalidType("map", expected)));
    return parseScalarAt(c);
}

// On the first call a key may come directly; after that a comma must come first. For "{,\"a\":1}"
// the first call finds ',' and fails with "key must be a string".
JsonResult<std::optional<std::string>> TextReader::nextKey(bool& first) {
    int c = peekWs();
    if (c < 0) return std::unexpected(peekError(kEofObject));
    if (c == '}') return std::optional<std::string>();
    if (c == ',' && !first) {
        ++index_;
        c = peekWs();
    } else if (first) {
        first = false;
    } else {
        return std::unexpected(peekError("expected `,` or `}`"));
    }
    if (c == '"') {
        ++index_;
        std::string key;
        if (auto r = parseString(key); !r) return std::unexpected(r.error());
        return std::optional<std::string>(std::move(key));
    }
    if (c == '}') return std::unexpected(peekError(kTrailingComma));
    if (c < 0) return std::unexpected(peekError(kEofValue));
    return std::unexpected(peekError(kKeyString));
}

JsonResult<void> TextReader::parseColon() {
    int c = peekWs();
    if (c == ':') {
        ++index_;
        return {};
    }
    if (c < 0) return std::unexpected(peekError(kEofObject));
    return std::unexpected(peekError("expected `:`"));
}

// Reports whether another element follows, taking the comma between elements but never the closing
// bracket. A comma directly before ']' is refused as a trailing comma.
JsonResult<bool> TextReader::hasNextElement(bool& first) {
    int c = peekWs();
    if (c < 0) return std::unexpected(peekError(kEofList));
    if (c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') return std::unexpected(peekError("expected `,` or `]`"));
    ++index_;
    c = peekWs();
    if (c == ']') return std::unexpected(peekError(kTrailingComma));
    if (c < 0) return std::unexpected(peekError(kEofValue));
    return true;
}

JsonResult<void> TextReader::endMap() {
    int c = peekWs();
    if (c == '}') {
        ++index_;
        return {};
    }
    if (c == ',') return std::unexpected(peekError(kTrailingComma));
    if (c < 0) return std::unexpected(peekError(kEofObject));
    return std::unexpected(peekError(kTrailingChars));
}

// When a fixed number of elements has been read, a comma means more remain: the error is a
// trailing comma when only ']' follows and trailing characters otherwise.
JsonResult<void> TextReader::endSeq() {
    int c = peekWs();
    if (c == ']') {
        ++index_;
        return {};
    }
    if (c == ',') {
        ++index_;
        if (peekWs() == ']') return std::unexpected(peekError(kTrailingComma));
        return std::unexpected(peekError(kTrailingChars));
    }
    if (c < 0) return std::unexpected(peekError(kEofList));
    return std::unexpected(peekError(kTrailingChars));
}

// After the top-level value, only blanks may remain.
JsonResult<void> TextReader::end() {
    if (peekWs() >= 0) return std::unexpected(peekError(kTrailingChars));
    return {};
}

// Reads a record either as an array with exactly one element per key in layout order, or as an
// object keyed by name. Unknown keys are checked and skipped, and each key is marked in a bitmask
// so that duplicates and missing required fields are caught.
JsonResult<void> readRecordText(TextReader& r, const RecordLayout& layout,
                                  const std::function<JsonResult<void>(size_t, TextReader&)>& readField) {
    int c = r.peekWs();
    if (c < 0) return std::unexpected(r.peekError(kEofValue));
    if (c != '[' && c != '{') {
        // A scalar is still parsed, so that the error can name what was found; the error is placed
        // after that value.
        auto v = r.parseScalar(layout.expected);
        if (!v) return std::unexpected(v.error());
        return std::unexpected(r.fix(JsonError{invalidType(foundText(*v), layout.expected)}));
    }
    if (!r.enter()) return std::unexpected(r.peekError(kRecursion));
    r.eat();
    const size_t n = layout.keys.size();
    auto body = [&]() -> JsonResult<void> {
        bool first = true;
        if (c == '[') {
            for (size_t k = 0; k < n; ++k) {
                auto has = r.hasNextElement(first);
                if (!has) return std::unexpected(has.error());
                // Fewer elements than keys gives an invalid length error. Extra elements are
                // caught afterwards by endSeq.
                if (!*has) return jsonFail(invalidLength(k, elementsText(layout.expected, n)));
                if (auto f = readField(k, r); !f) return f;
            }
            return {};
        }
        uint64_t present = 0;
        for (;;) {
            auto key = r.nextKey(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            size_t k = 0;
            while (k < n && layout.keys[k] != **key) ++k;
            // A known key seen twice fails before its value is read. Unknown keys are not tracked,
            // so they may repeat.
            if (k < n && (present >> k & 1)) return jsonFail(duplicateField(layout.keys[k]));
            if (auto col = r.parseColon(); !col) return col;
            if (k == n) {
                if (auto s = r.skipValue(); !s) return s;
                continue;
            }
            if (auto f = readField(k, r); !f) return f;
            present |= uint64_t(1) << k;
        }
        // Every key not present must have its bit set in optionalMask, or the first such key is
        // reported missing.
        for (size_t k = 0; k < n; ++k)
            if (!(present >> k & 1) && !(layout.optionalMask >> k & 1)) return jsonFail(missingField(layout.keys[k]));
        return {};
    };
    auto result = body();
    // The closing bracket is read even when the body failed. Unpositioned body errors are then
    // placed after it: a missing field in {"a":1} is reported just past the '}'. A body error
    // takes precedence over a closing error.
    auto closing = c == '[' ? r.endSeq() : r.endMap();
    r.leave();
    if (!result) return std::unexpected(r.fix(std::move(result.error())));
    if (!closing) return closing;
    return {};
}

// Reads a tagged value: the tag is the first element of an array or the member named tag anywhere
// in an object. readTag turns it into a variant index, and the other elements or members are
// parsed fully and kept in order in remainder for a later read.
JsonResult<TaggedText> readTaggedText(TextReader& r, std::string_view tag, std::string_view expected,
                                        const std::function<JsonResult<size_t>(TextReader&)>& readTag) {
    int c = r.peekWs();
    if (c < 0) return std::unexpected(r.peekError(kEofValue));
    if (c != '[' && c != '{') {
        // The value is parsed in full only so that the error can say what was found.
        auto v = r.parseValue();
        if (!v) return std::unexpected(v.error());
        return std::unexpected(r.fix(JsonError{invalidType(foundText(*v), expected)}));
    }
    if (!r.enter()) return std::unexpected(r.peekError(kRecursion));
    r.eat();
    TaggedText out;
    auto body = [&]() -> JsonResult<void> {
        bool first = true;
        if (c == '[') {
            out.remainder.data.emplace<JsonArray>();
            auto has = r.hasNextElement(first);
            if (!has) return std::unexpected(has.error());
            // An empty array has no tag.
            if (!*has) return jsonFail(missingField(tag));
            auto index = readTag(r);
            if (!index) return std::unexpected(index.error());
            out.index = *index;
            for (;;) {
                has = r.hasNextElement(first);
                if (!has) return std::unexpected(has.error());
                if (!*has) return {};
                auto v = r.parseValue();
                if (!v) return std::unexpected(v.error());
                out.remainder.a().push_back(std::move(*v));
            }
        }
        out.remainder.data.emplace<JsonObject>();
        bool haveTag = false;
        for (;;) {
            auto key = r.nextKey(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            if (**key == tag) {
                // A second tag member fails even when its value would match the first.
                if (haveTag) return jsonFail(duplicateField(tag));
                if (auto col = r.parseColon(); !col) return col;
                auto index = readTag(r);
                if (!index) return std::unexpected(index.error());
                out.index = *index;
                haveTag = true;
                continue;
            }
            if (auto col = r.parseColon(); !col) return col;
            auto v = r.parseValue();
            if (!v) return std::unexpected(v.error());
            out.remainder.o().emplace_back(std::move(**key), std::move(*v));
        }
        if (!haveTag) return jsonFail(missingField(tag));
        return {};
    };
    auto result = body();
    auto closing = c == '[' ? r.endSeq() : r.endMap();
    r.leave();
    if (!result) return std::unexpected(r.fix(std::move(result.error())));
    if (!closing) return std::unexpected(closing.error());
    return out;
}

// The variant name must be a string equal to one of names; its position in that list is the index
// returned. Any other string fails with an error that lists the names.
JsonResult<size_t> readVariantNameText(TextReader& r, std::span<const std::string_view> names) {
    auto v = r.parseScalar("variant identifier");
    if (!v) return std::unexpected(v.error());
    if (v->kind() != JsonValue::Kind::String)
        return std::unexpected(r.fix(JsonError{invalidType(foundText(*v), "variant identifier")}));
    for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == v->s()) return k;
    return std::unexpected(r.fix(JsonError{unknownVariant(v->s(), names.data(), names.size())}));
}

}  // namespace vantor::protocol

namespace vantor::protocol {

// Reads the whole text as one value; anything but blanks after it fails with "trailing
// characters".
JsonResult<JsonValue> parseJson(std::string_view text) {
    TextReader r(text);
    auto v = r.parseValue();
    if (!v) return v;
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return v;
}

}  // namespace vantor::protocol
