// Text formatting: double-quoted quoting, upper-casing, terminal safety.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/chunk_writer.h"
#include "text/printable_ascii.h"

// The text inside double quotes, with a backslash before " and \, printable characters copied,
// \a \b \t \n \v \f \r for those controls, \xHH for other controls, DEL and each invalid byte,
// and \uHHHH or \UHHHHHHHH for every other character that does not print.
std::string doubleQuoted(std::string_view text);

// Simple Unicode upper-case mapping, one code point for one; each invalid byte becomes U+FFFD.
std::string upperCased(std::string_view text);

// A text without its controls, as the functions below write it: every C0 control, DEL, C1
// control, bidirectional embedding, override or isolate control (U+202A-U+202E, U+2066-U+2069)
// and line or paragraph separator (U+2028, U+2029) replaced by one U+FFFD, so that text from the
// network can neither move the cursor, send escape sequences to the user's terminal, nor make a
// row display reordered or broken. Each byte that starts no well-formed sequence is replaced too.

// The most bytes a text of `n` bytes becomes without its controls: each byte may turn into the
// three of U+FFFD.
constexpr std::size_t withoutControlsBound(std::size_t n) {
    return 3 * n;
}

// The text without its controls, written to `out` within room already reserved there for
// withoutControlsBound(text.size()) bytes; returns the code points written. Inline, since a
// table row asks it of every text: printable ASCII goes across whole, and only the rest is
// looked at character by character, in putCharactersWithoutControls.
std::size_t putCharactersWithoutControls(ChunkWriter& out, std::string_view text);
inline std::size_t putWithoutControls(ChunkWriter& out, std::string_view text) {
    if (printable::isPrintableAscii(text)) [[likely]] {
        out.put(text);
        return text.size();
    }
    return putCharactersWithoutControls(out, text);
}

// The same for a text of any length, which reserves its own room a piece at a time: pieces of
// at most this many bytes of the text, each ending between two characters.
inline constexpr std::size_t kWithoutControlsPiece = 4096;
std::size_t writeWithoutControls(ChunkWriter& out, std::string_view text);
