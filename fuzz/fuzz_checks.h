// Invariants the fuzz targets assert on every input; a violation aborts, which the fuzzer reports.
#pragma once

#include <cstdlib>
#include <string_view>

#include "text/unicode.h"

inline void check(bool condition) {
    if (!condition) std::abort();
}

inline bool isWellFormedUtf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = nextUtf8Step(text);
        if (!step.Valid) return false;
        text.remove_prefix(step.Length);
    }
    return true;
}

// True when the text holds a C0 control, DEL or a C1 control: what a terminal acts on.
inline bool hasControls(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = nextUtf8Step(text);
        const char32_t c = step.CodePoint;
        if (step.Valid && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return true;
        text.remove_prefix(step.Length);
    }
    return false;
}

// True when the text holds a character that reorders or breaks a displayed line: the
// bidirectional embedding, override and isolate controls, and the line and paragraph separators.
inline bool hasLayoutControls(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = nextUtf8Step(text);
        const char32_t c = step.CodePoint;
        if (step.Valid && ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
                           c == 0x2028 || c == 0x2029))
            return true;
        text.remove_prefix(step.Length);
    }
    return false;
}
