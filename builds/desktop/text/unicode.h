// UTF-8 walking on top of utf8proc, and the one UTF-8 encoder every text reader shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One step through a UTF-8 text: the code point at the start of `text`, or, where no complete
// well-formed sequence starts there, a single invalid byte.
struct Utf8Step {
    char32_t CodePoint;  // the decoded code point; the byte's value when !Valid
    std::size_t Length;  // bytes consumed: 1 to 4, always 1 when !Valid
    bool Valid;
};

// `text` must not be empty.
Utf8Step nextUtf8Step(std::string_view text);

// Writes the UTF-8 encoding of a code point (a Unicode scalar value) at `out`, which has room for
// four bytes, and returns how many it wrote. Inline, since the JSON reader calls it for every
// escaped character.
inline std::size_t encodeUtf8(char32_t codePoint, char* out) {
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

// Appends the UTF-8 encoding of a code point (which must be a Unicode scalar value).
inline void appendUtf8(std::string& out, char32_t codePoint) {
    char bytes[4];
    out.append(bytes, encodeUtf8(codePoint, bytes));
}
