// UTF-8 walking on top of utf8proc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step through a UTF-8 text: the code point at the start of `text`, or, where no complete
// well-formed sequence starts there, a single invalid byte.
struct Utf8Step {
    char32_t CodePoint;  // the decoded code point; the byte's value when !Valid
    std::size_t Length;  // bytes consumed: 1 to 4, always 1 when !Valid
    bool Valid;
};

// `text` must not be empty.
Utf8Step nextUtf8Step(std::string_view text);

// Appends the UTF-8 encoding of a code point (which must be a Unicode scalar value).
void appendUtf8(std::string& out, char32_t codePoint);
