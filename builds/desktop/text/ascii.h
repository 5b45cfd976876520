// Small ASCII helpers shared by the readers of protocol text: header names, URLs, environment
// values, JSON escapes. Locale-free on purpose: these texts are bytes on the wire, not prose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ascii {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

constexpr char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toLower(c);
    return out;
}

// Header names, schemes and codings compare without regard to ASCII case, and without a copy.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLower(a[i]) != toLower(b[i])) return false;
    }
    return true;
}

// Space, tab, CR and LF: the whitespace around header values, list entries and JSON tokens. One
// comparison for every byte above the space, the usual case between tokens.
constexpr bool isSpace(char c) {
    constexpr std::uint64_t kSpaces = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t' |
                                      std::uint64_t{1} << '\r' | std::uint64_t{1} << '\n';
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' && (kSpaces >> byte & 1) != 0;
}

constexpr std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Whether every byte of the text is below 0x80: one code point a byte, and nothing to fold or
// decode. Constexpr, so that texts fixed at build time are checked as they are compiled.
constexpr bool isAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isHexDigit(char c) {
    return hexValue(c) >= 0;
}

}  // namespace ascii
