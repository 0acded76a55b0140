/*
 * Splits a command line into words in one left-to-right pass. The current word collects
 * characters, and inWord records that a word has begun even when it is still empty, so '' or ""
 * yields an empty word. Only an unquoted space or tab closes a word, which lets quoted and
 * unquoted pieces join into one word, as in a'b'c.
 */
#include "words.h"

namespace vantor::cli {

Result<std::vector<std::string>> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            ++i;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '\'') {
            // Inside single quotes nothing is an escape: everything up to the next quote is
            // appended as it stands, backslashes included.
            const size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return fail("missing closing quote");
            word.append(text.substr(i + 1, close - i - 1));
            inWord = true;
            i = close + 1;
        } else if (c == '"') {
            inWord = true;
            for (++i;; ++i) {
                if (i >= text.size()) return fail("missing closing quote");
                if (text[i] == '"') break;
                // Any other backslash inside double quotes is kept together with the character
                // after it, so \n stays the two characters backslash and n.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '$' || text[i + 1] == '`' || text[i + 1] == '"' || text[i + 1] == '\\')) {
                    word += text[++i];
                } else {
                    word += text[i];
                }
            }
            ++i;
        } else if (c == '\\') {
            // A backslash with nothing after it escapes nothing: the word is left open.
            if (i + 1 >= text.size()) return fail("missing closing quote");
            inWord = true;
            word += text[i + 1];
            i += 2;
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    // The last word has no separator after it, so it is pushed here.
    if (inWord) words.push_back(std::move(word));
    return words;
}

}  // namespace vantor::cli
