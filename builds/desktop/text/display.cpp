#include "text/display.h"

#include <utf8proc.h>

#include "text/ascii.h"
#include "text/printable_ascii.h"
#include "text/unicode.h"

namespace {

void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += ascii::kLowerHexDigits[(value >> shift) & 0xF];
}

// Letters, marks, numbers, punctuation and symbols print as themselves; separators other than
// the plain space, controls, format characters, private use and unassigned code points do not.
bool printsAsItself(char32_t codePoint) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return codePoint == U' ';
    }
}

void appendQuotedCodePoint(std::string& out, char32_t codePoint) {
    switch (codePoint) {
        case U'"':
            out += "\\\"";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'\a':
            out += "\\a";
            return;
        case U'\b':
            out += "\\b";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\v':
            out += "\\v";
            return;
        case U'\f':
            out += "\\f";
            return;
        case U'\r':
            out += "\\r";
            return;
        default:
            break;
    }
    if (codePoint < 0x20 || codePoint == 0x7F) {
        out += "\\x";
        appendHex(out, codePoint, 2);
    } else if (printsAsItself(codePoint)) {
        appendUtf8(out, codePoint);
    } else if (codePoint <= 0xFFFF) {
        out += "\\u";
        appendHex(out, codePoint, 4);
    } else {
        out += "\\U";
        appendHex(out, codePoint, 8);
    }
}

// utf8proc maps ß to ẞ, which the Unicode data does not: ß has no simple upper case.
char32_t simpleUpperCase(char32_t codePoint) {
    if (codePoint == U'ß') return codePoint;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(codePoint)));
}

// What a terminal acts on rather than shows: C0, DEL and C1 (cursor moves, escape sequences), the
// bidirectional embedding, override and isolate controls (which make a row display in another
// order than it is written) and the line and paragraph separators (which break it). The joiner
// and the variation selectors stay: flag and emoji sequences are made of them.
bool isTerminalControl(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
           (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069) || codePoint == 0x2028 ||
           codePoint == 0x2029;
}

// The text with each code point replaced by map(code point), and each invalid byte by U+FFFD.
template <class Map>
std::string mapCodePoints(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Step step = nextUtf8Step(text);
        appendUtf8(out, step.Valid ? map(step.CodePoint) : kReplacementCharacter);
        text.remove_prefix(step.Length);
    }
    return out;
}

// How many bytes the well-formed UTF-8 sequence at `p` takes, or 0 where none begins: the byte
// ranges of the Unicode standard's table of well-formed sequences, which leave out overlong
// forms, surrogates and anything above U+10FFFF, as utf8proc does.
std::size_t wellFormedLength(const unsigned char* p, std::size_t available) {
    const auto between = [](unsigned byte, unsigned low, unsigned high) {
        return byte - low <= high - low;
    };
    const auto continues = [](unsigned byte) { return (byte & 0xC0) == 0x80; };
    const unsigned lead = p[0];
    if (between(lead, 0xC2, 0xDF)) return available >= 2 && continues(p[1]) ? 2 : 0;
    if (between(lead, 0xE0, 0xEF)) {
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return available >= 3 && between(p[1], low, high) && continues(p[2]) ? 3 : 0;
    }
    if (between(lead, 0xF0, 0xF4)) {
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        if (available < 4 || !between(p[1], low, high)) return 0;
        return continues(p[2]) && continues(p[3]) ? 4 : 0;
    }
    return 0;
}

// At a byte that is not printable ASCII: the character that starts there, copied when it prints
// and U+FFFD when it is a terminal control or no well-formed character; returns the bytes it
// took, 1 for each byte that starts no well-formed sequence. Needs the room of the bytes taken
// times three.
std::size_t putCharacter(ChunkWriter& out, const char* p, const char* end) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    const std::size_t length = wellFormedLength(bytes, static_cast<std::size_t>(end - p));
    switch (length) {
        case 2:
            // The C1 controls, U+0080 to U+009F, are the two-byte controls.
            if (bytes[0] == 0xC2 && bytes[1] <= 0x9F) break;
            out.put(p, 2);
            return 2;
        case 3:
            // The three-byte controls all lie in U+2000 to U+20FF.
            if (bytes[0] == 0xE2 &&
                isTerminalControl(0x2000 | (bytes[1] & 0x3Fu) << 6 | (bytes[2] & 0x3Fu)))
                break;
            out.put(p, 3);
            return 3;
        case 4:
            out.put(p, 4);
            return 4;
        default:
            break;
    }
    out.put(kReplacementUtf8);
    return length == 0 ? 1 : length;
}

// Where a piece of a long text may end, at most `limit` bytes in: not inside a character. Moving
// back to the start of the last character that would be cut is enough, as no character takes
// more than four bytes; where the last four bytes are all continuation bytes, none of them belongs
// to a character that starts before them, and the piece may end anywhere among them.
std::size_t pieceEnd(std::string_view text, std::size_t limit) {
    const auto isContinuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    for (std::size_t end = limit; end + 3 >= limit && end > 0; --end) {
        if (!isContinuation(end)) return end;
    }
    return limit;
}

}  // namespace

std::string doubleQuoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const Utf8Step step = nextUtf8Step(text);
        if (step.Valid) {
            appendQuotedCodePoint(out, step.CodePoint);
        } else {
            out += "\\x";
            appendHex(out, step.CodePoint, 2);
        }
        text.remove_prefix(step.Length);
    }
    out += '"';
    return out;
}

std::string upperCased(std::string_view text) {
    return mapCodePoints(text, simpleUpperCase);
}

std::size_t putCharactersWithoutControls(ChunkWriter& out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t codePoints = 0;
    while (p != end) {
        const char* const run = printable::findNotPrintableAscii(p, end);
        out.put(p, static_cast<std::size_t>(run - p));
        codePoints += static_cast<std::size_t>(run - p);
        // What is not printable ASCII tends to come together (a flag is two code points, a word
        // of another script several), so it is taken a character at a time until ASCII again.
        for (p = run; p != end && !printable::isPrintableAscii(*p); ++codePoints)
            p += putCharacter(out, p, end);
    }
    return codePoints;
}

std::size_t writeWithoutControls(ChunkWriter& out, std::string_view text) {
    std::size_t codePoints = 0;
    while (text.size() > kWithoutControlsPiece) {
        const std::size_t piece = pieceEnd(text, kWithoutControlsPiece);
        out.reserve(withoutControlsBound(piece));
        codePoints += putWithoutControls(out, text.substr(0, piece));
        text.remove_prefix(piece);
    }
    out.reserve(withoutControlsBound(text.size()));
    return codePoints + putWithoutControls(out, text);
}
