#include "text/json_reader.h"

#include <bit>
#include <cstring>

namespace json {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// A high bit in each byte of `word` that is zero. Borrows can also mark bytes above a zero
// byte, never below one, so the lowest marked byte is always exact.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - kOnes) & ~word & kHighs;
}

// Where the next byte is that ends a run of string bytes copied as they are: a quote, a
// backslash, a control character, and, with StopAtNonAscii, any byte of 0x80 or above (which
// must be checked as UTF-8). Eight bytes at a time, since most of a document is such runs.
template <bool StopAtNonAscii>
const char* findRunEnd(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            std::uint64_t stops = zeroBytes(word ^ (kOnes * '"')) |
                                  zeroBytes(word ^ (kOnes * '\\')) |
                                  ((word - kOnes * 0x20) & ~word & kHighs);
            if constexpr (StopAtNonAscii) stops |= word & kHighs;
            if (stops != 0) return p + (std::countr_zero(stops) >> 3);
            p += 8;
        }
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || (StopAtNonAscii && c >= 0x80)) break;
    }
    return p;
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the complete, well-formed UTF-8 sequence of two to four bytes starting at `p`
// (whose first byte is 0x80 or above), or 0 when none starts there. Checked here rather than
// through the shared UTF-8 walker because it sits in the innermost loop: on texts that are
// mostly non-ASCII the whole decode is about 15% faster this way.
std::size_t wellFormedLength(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const std::ptrdiff_t available = end - p;
    const unsigned char lead = s[0];
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return available >= 2 && isContinuation(s[1]) ? 2 : 0;
    if (lead < 0xF0) {
        if (available < 3 || !isContinuation(s[2])) return 0;
        // E0 must not encode an overlong form, ED must not encode a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return s[1] >= low && s[1] <= high ? 3 : 0;
    }
    if (lead < 0xF5) {
        if (available < 4 || !isContinuation(s[2]) || !isContinuation(s[3])) return 0;
        // F0 must not be overlong, F4 must stay within U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= low && s[1] <= high ? 4 : 0;
    }
    return 0;
}

void appendCodePoint(std::string& out, char32_t c) {
    char bytes[4];
    std::size_t length;
    if (c < 0x80) {
        bytes[0] = static_cast<char>(c);
        length = 1;
    } else if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        length = 2;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (c >> 18));
        bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
        length = 4;
    }
    out.append(bytes, length);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hexadecimal digits at `p` as a number, or -1 when they are not four such digits.
long hex4(const char* p, const char* end) {
    if (end - p < 4) return -1;
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigit(p[i]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isSimpleEscape(char c) {
    switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        default:
            return false;
    }
}

// Decodes the escape at `p` (its backslash) into `out`; the position after it, or nullptr when it
// is not a JSON escape.
const char* unescape(const char* p, const char* end, std::string& out) {
    if (end - p < 2) return nullptr;
    switch (p[1]) {
        case '"':
            out.push_back('"');
            return p + 2;
        case '\\':
            out.push_back('\\');
            return p + 2;
        case '/':
            out.push_back('/');
            return p + 2;
        case 'b':
            out.push_back('\b');
            return p + 2;
        case 'f':
            out.push_back('\f');
            return p + 2;
        case 'n':
            out.push_back('\n');
            return p + 2;
        case 'r':
            out.push_back('\r');
            return p + 2;
        case 't':
            out.push_back('\t');
            return p + 2;
        case 'u':
            break;
        default:
            return nullptr;
    }
    const long unit = hex4(p + 2, end);
    if (unit < 0) return nullptr;
    p += 6;
    if (unit < 0xD800 || unit > 0xDFFF) {
        appendCodePoint(out, static_cast<char32_t>(unit));
        return p;
    }
    // A high surrogate joins only the low surrogate escaped right after it. Anything else is a
    // lone surrogate, and what follows it is read on its own.
    if (unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const long low = hex4(p + 2, end);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            appendCodePoint(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                     (static_cast<char32_t>(low) - 0xDC00));
            return p + 6;
        }
    }
    out.append(kReplacement, 3);
    return p;
}

// Whether the folded form of the next character of `key` is the ASCII character `want`, already
// folded to lower case; advances past it. Only ASCII letters and two other characters fold onto
// ASCII letters, so every other non-ASCII character (and every invalid byte) matches nothing.
bool nextFoldsTo(std::string_view key, std::size_t& at, char want) {
    const auto c = static_cast<unsigned char>(key[at]);
    if (c < 0x80) {
        ++at;
        const char folded = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return folded == want;
    }
    if (want == 's' && key.substr(at, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
        at += 2;
        return true;
    }
    if (want == 'k' && key.substr(at, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
        at += 3;
        return true;
    }
    return false;
}

}  // namespace

bool foldedEquals(std::string_view key, std::string_view fieldKey) {
    std::size_t at = 0;
    for (char c : fieldKey) {
        if (at == key.size()) return false;
        const char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (!nextFoldsTo(key, at, want)) return false;
    }
    return at == key.size();
}

std::size_t matchKey(std::string_view key, const std::string_view* keys, std::size_t count,
                     std::size_t hint) {
    if (hint < count && keys[hint] == key) return hint;
    for (std::size_t i = 0; i < count; ++i)
        if (keys[i] == key) return i;
    for (std::size_t i = 0; i < count; ++i)
        if (foldedEquals(key, keys[i])) return i;
    return count;
}

bool Reader::readText(std::string& out) {
    out.clear();
    const char* p = pos_ + 1;  // past the opening quote
    const char* run = p;       // start of the bytes not yet copied to `out`
    for (;;) {
        p = findRunEnd<true>(p, end_);
        if (p == end_) return false;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            out.append(run, static_cast<std::size_t>(p - run));
            pos_ = p + 1;
            return true;
        }
        if (c == '\\') {
            out.append(run, static_cast<std::size_t>(p - run));
            p = unescape(p, end_, out);
            if (p == nullptr) return false;
            run = p;
        } else if (c < 0x20) {
            return false;
        } else if (const std::size_t length = wellFormedLength(p, end_); length != 0) {
            p += length;  // stays in the run: well-formed UTF-8 is copied as it is
        } else {
            out.append(run, static_cast<std::size_t>(p - run));
            out.append(kReplacement, 3);
            run = ++p;
        }
    }
}

bool Reader::readKey(std::string_view& key) {
    const char* start = pos_ + 1;
    const char* p = findRunEnd<false>(start, end_);
    if (p == end_) return false;
    if (*p == '"') {
        // No escapes: compare the key where it stands. Invalid UTF-8 needs no replacing here,
        // since it can match no field either way.
        key = std::string_view(start, static_cast<std::size_t>(p - start));
        pos_ = p + 1;
        return true;
    }
    if (*p != '\\') return false;
    if (!readText(keyScratch_)) return false;
    key = keyScratch_;
    return true;
}

bool Reader::skipString() {
    const char* p = pos_ + 1;
    for (;;) {
        p = findRunEnd<false>(p, end_);
        if (p == end_) return false;
        if (*p == '"') {
            pos_ = p + 1;
            return true;
        }
        if (*p != '\\') return false;  // a raw control character
        // Validated, not kept: a skipped value must still be well-formed JSON.
        if (end_ - p < 2) return false;
        if (p[1] == 'u') {
            if (hex4(p + 2, end_) < 0) return false;
            p += 6;
        } else if (isSimpleEscape(p[1])) {
            p += 2;
        } else {
            return false;
        }
    }
}

bool Reader::readInteger(std::int64_t& out) {
    const char* p = pos_;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || !isDigit(*p)) return false;
    // The magnitude may reach 2^63 only when negative.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    if (*p == '0') {
        ++p;  // a zero stands alone: JSON has no leading zeros
    } else {
        for (; p < end_ && isDigit(*p); ++p) {
            const auto digit = static_cast<std::uint64_t>(*p - '0');
            if (magnitude > (limit - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
        }
    }
    // A fraction or an exponent makes it a number of another type, and so a mismatch.
    if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E' || isDigit(*p))) return false;
    out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    pos_ = p;
    return true;
}

bool Reader::skipNumber() {
    const char* p = pos_;
    if (p < end_ && *p == '-') ++p;
    if (p == end_ || !isDigit(*p)) return false;
    if (*p == '0') {
        ++p;
    } else {
        while (p < end_ && isDigit(*p)) ++p;
    }
    if (p < end_ && *p == '.') {
        ++p;
        if (p == end_ || !isDigit(*p)) return false;
        while (p < end_ && isDigit(*p)) ++p;
    }
    if (p < end_ && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end_ && (*p == '+' || *p == '-')) ++p;
        if (p == end_ || !isDigit(*p)) return false;
        while (p < end_ && isDigit(*p)) ++p;
    }
    pos_ = p;
    return true;
}

bool Reader::skipLiteral(std::string_view word) {
    if (static_cast<std::size_t>(end_ - pos_) < word.size() ||
        std::memcmp(pos_, word.data(), word.size()) != 0)
        return false;
    pos_ += word.size();
    return true;
}

bool Reader::readBoolean(bool& out) {
    if (skipLiteral("true")) {
        out = true;
        return true;
    }
    if (skipLiteral("false")) {
        out = false;
        return true;
    }
    return false;
}

bool Reader::readNull() {
    return skipLiteral("null");
}

bool Reader::deeper() {
    if (depth_ == kMaxDepth) return false;
    ++depth_;
    return true;
}

bool Reader::enter() {
    if (!deeper()) return false;
    ++pos_;
    first_ = true;
    return true;
}

bool Reader::beginObject() {
    return peek() == '{' && enter();
}
bool Reader::beginArray() {
    return peek() == '[' && enter();
}

Reader::Step Reader::afterItem(char close) {
    skipWhitespace();
    if (pos_ == end_) return Step::Fail;
    const bool first = first_;
    first_ = false;
    if (*pos_ == close) {
        ++pos_;
        --depth_;
        return Step::End;
    }
    if (!first) {
        if (*pos_ != ',') return Step::Fail;
        ++pos_;
        skipWhitespace();
    }
    return Step::Item;
}

Reader::Step Reader::nextKey(std::string_view& key) {
    const Step step = afterItem('}');
    if (step != Step::Item) return step;
    if (pos_ == end_ || *pos_ != '"' || !readKey(key)) return Step::Fail;
    skipWhitespace();
    if (pos_ == end_ || *pos_ != ':') return Step::Fail;
    ++pos_;
    return Step::Item;
}

Reader::Step Reader::nextElement() {
    return afterItem(']');
}

bool Reader::skipValue() {
    // Walks one value of any depth without recursing: inObject_ says, for each container opened
    // here, which closing bracket and separators it takes.
    const int base = depth_;
    for (;;) {
        // The cursor is where a value must start.
        skipWhitespace();
        if (pos_ == end_) return false;
        bool complete = true;  // false once a container is opened and has items to come
        switch (*pos_) {
            case '{':
            case '[': {
                const bool object = *pos_ == '{';
                if (!deeper()) return false;
                inObject_[static_cast<std::size_t>(depth_)] = object;
                ++pos_;
                skipWhitespace();
                if (pos_ < end_ && *pos_ == (object ? '}' : ']')) {
                    ++pos_;
                    --depth_;
                } else {
                    complete = false;
                }
                break;
            }
            case '"':
                if (!skipString()) return false;
                break;
            case 't':
                if (!skipLiteral("true")) return false;
                break;
            case 'f':
                if (!skipLiteral("false")) return false;
                break;
            case 'n':
                if (!skipLiteral("null")) return false;
                break;
            default:
                if (!skipNumber()) return false;
                break;
        }
        if (complete) {
            // Close every container this value finished, until one wants another item.
            for (;;) {
                if (depth_ == base) return true;
                skipWhitespace();
                if (pos_ == end_) return false;
                const bool object = inObject_[static_cast<std::size_t>(depth_)];
                if (*pos_ == (object ? '}' : ']')) {
                    ++pos_;
                    --depth_;
                    continue;
                }
                if (*pos_ != ',') return false;
                ++pos_;
                break;
            }
        }
        // Inside an object, a key and a colon come before the next value.
        if (inObject_[static_cast<std::size_t>(depth_)]) {
            skipWhitespace();
            if (pos_ == end_ || *pos_ != '"' || !skipString()) return false;
            skipWhitespace();
            if (pos_ == end_ || *pos_ != ':') return false;
            ++pos_;
        }
    }
}

}  // namespace json
