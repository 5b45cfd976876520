// Whole-string forms of the terminal formatting, for the tests and fuzz targets to check it with.
// The program itself writes into a chunk writer (text/display.h): a table cell is made safe with
// putWithoutControls or writeWithoutControls, which count the code points it takes, and padded
// with the writer's fill; none of it needs these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/chunk_writer.h"
#include "text/display.h"
#include "text/unicode.h"

// Code points in a UTF-8 text; each byte that starts no well-formed sequence counts as one.
inline std::size_t countCodePoints(std::string_view text) {
    if (ascii::isAscii(text)) return text.size();
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(nextUtf8Step(text).Length);
        ++count;
    }
    return count;
}

// The text followed by spaces until it spans `width` code points; a longer text comes back whole.
inline std::string padRight(std::string_view text, std::size_t width) {
    std::string out(text);
    if (const std::size_t codePoints = countCodePoints(text); codePoints < width) {
        out.append(width - codePoints, ' ');
    }
    return out;
}

// The text as writeWithoutControls writes it, in one string.
inline std::string withoutControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string buffer(withoutControlsBound(std::min(text.size(), kWithoutControlsPiece)), '\0');
    ChunkWriter writer(buffer, [&out](std::string_view piece) { out.append(piece); });
    writeWithoutControls(writer, text);
    writer.flush();
    return out;
}
