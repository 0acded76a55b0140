// Our own JSON text reader: the protocol's failure texts and their positions are a contract that no
// JSON library reproduces. It reads straight from a frame's bytes, without copying them; records
// read from the text (Envelope, Registration, the tag stage of Request and Response) use it
// directly, everything else is taken into a JsonValue tree first.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"

namespace vantor::protocol {

class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    // Skips blanks and returns the next byte without taking it, or -1 at the end.
    int peekWs();
    void eat() { ++index_; }
    size_t index() const { return index_; }

    // Failures at the reader's position, or just past the byte it only looked at.
    JsonError error(std::string message) const;
    JsonError peekError(std::string message) const;
    // Gives a failure without position the reader's current position.
    JsonError fix(JsonError e) const;

    // Nesting: 127 levels pass, opening the 128th fails.
    bool enter() { return --remainingDepth_ != 0; }
    void leave() { ++remainingDepth_; }

    // One whole value into a tree (nesting limited).
    JsonResult<JsonValue> parseValue();
    // One whole value checked and passed over, at any depth, without recursion.
    JsonResult<void> skipValue();
    // A value for a field of a scalar kind: an array or object start is refused as an invalid type of
    // `expected` where it stands; any other value is parsed whole and returned.
    JsonResult<JsonValue> parseScalar(std::string_view expected);

    // Object and array walking, in the reader's order of checks.
    JsonResult<std::optional<std::string>> nextKey(bool& first);
    JsonResult<void> parseColon();
    JsonResult<bool> hasNextElement(bool& first);
    JsonResult<void> endMap();
    JsonResult<void> endSeq();
    // Only blanks may follow the value.
    JsonResult<void> end();

private:
    JsonResult<void> parseIdent(std::string_view rest);
    JsonResult<JsonValue> parseNumber(bool positive);
    JsonResult<JsonValue> parseNumberTail(bool positive, uint64_t significand);
    JsonResult<double> parseLongInteger(bool positive, uint64_t significand);
    JsonResult<double> parseDecimal(bool positive, uint64_t significand, int exponentBefore);
    JsonResult<double> parseExponent(bool positive, uint64_t significand, int startingExp);
    JsonResult<double> f64FromParts(bool positive, uint64_t significand, int exponent);
    JsonResult<void> parseString(std::string& out);  // after the opening quote
    JsonResult<void> parseEscape(std::string& out);
    JsonResult<uint16_t> decodeHexEscape();
    JsonResult<JsonValue> parseScalarAt(int c);

    int peek() const { return index_ < text_.size() ? static_cast<uint8_t>(text_[index_]) : -1; }
    int peekOrNull() const { return index_ < text_.size() ? static_cast<uint8_t>(text_[index_]) : 0; }
    JsonError at(size_t i, std::string message) const;

    std::string_view text_;
    size_t index_ = 0;
    int remainingDepth_ = 128;
    std::string scratch_;
    std::vector<JsonValue> items_;     // elements of the arrays being read, innermost last
    std::vector<JsonMember> members_;  // members of the objects being read, innermost last
};

// Field layout of a record: its expectation text ("struct Envelope"), keys in declaration order and
// which fields may be absent.
struct RecordLayout {
    std::string_view expected;
    std::span<const std::string_view> keys;
    uint32_t optionalMask = 0;  // bit i: field i may be absent
};

// Reads a record straight from the text, as an object or an array. `readField(i)` reads field i's
// value at the reader's position. A failure without position gets the one where the record ends.
JsonResult<void> readRecordText(TextReader& r, const RecordLayout& layout,
                                  const std::function<JsonResult<void>(size_t, TextReader&)>& readField);

// Reads a tagged enum's tag straight from the text and keeps the remainder (object or array) as a
// tree. `readTag` reads the tag value at the reader's position and gives the variant index.
struct TaggedText {
    size_t index = 0;
    JsonValue remainder;
};
JsonResult<TaggedText> readTaggedText(TextReader& r, std::string_view tag, std::string_view expected,
                                        const std::function<JsonResult<size_t>(TextReader&)>& readTag);

// Reads a variant identifier straight from the text: a JSON string equal to one of `names`.
JsonResult<size_t> readVariantNameText(TextReader& r, std::span<const std::string_view> names);

}  // namespace vantor::protocol

namespace vantor::protocol {

// One whole JSON text into a tree: one value, blanks around it, nothing else.
JsonResult<JsonValue> parseJson(std::string_view text);

}  // namespace vantor::protocol
