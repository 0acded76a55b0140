// Debug forms of texts and paths, as used in reader messages and in the debug forms of the
// protocol's types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::protocol {

// True for a code point that the debug form writes as \u{hex}: control, format, private-use,
// unassigned and separator characters (not the blank) and combining (grapheme-extending) marks.
bool debugEscapesCodePoint(uint32_t c);

// A UTF-8 text between double quotes: \" \\ \t \r \n \0, \u{hex} for the characters above.
// Bytes that are not valid UTF-8 (never in decoded JSON) are shown as \xNN.
std::string debugText(std::string_view text);

// A path's bytes, like debugText but with the single quote escaped too.
std::string debugPath(std::string_view bytes);

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
size_t utf8Decode(std::string_view s, size_t i, uint32_t& cp);
bool isValidUtf8(std::string_view s);

}  // namespace vantor::protocol
