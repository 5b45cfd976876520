#include "text/json_reader.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "text/short_bytes.h"
#include "text/unicode.h"

namespace json {

// ---------------------------------------------------------------------------------------------
// Strings

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// A high bit in each byte of `word` that is zero. Borrows can also mark bytes above a zero
// byte, never below one, so the lowest marked byte is always exact.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
    return (word - kOnes) & ~word & kHighs;
}

// Where the next byte is that ends a run of string bytes copied as they are: a quote, a
// backslash, a control character, and, with StopAtNonAscii, any byte of 0x80 or above (which
// must be checked as UTF-8). Sixteen bytes at a time where SSE2 is there (every x86-64), else
// eight, since most of a document is such runs.
#ifdef __SSE2__
// The stops among the sixteen bytes at `p`, a bit each, lowest first.
template <bool StopAtNonAscii>
[[gnu::always_inline]] inline unsigned stopMask(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                 _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    // Bytes below 0x20, and with StopAtNonAscii those of 0x80 and above, are those whose signed
    // value is below 0x20; without it, the unsigned minimum with 0x1F finds them.
    if constexpr (StopAtNonAscii) {
        stops = _mm_or_si128(stops, _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
    } else {
        stops =
            _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

template <bool StopAtNonAscii>
[[gnu::always_inline]] inline const char* findRunEnd(const char* p, const char* end) {
#ifdef __SSE2__
    while (end - p >= 16) {
        if (const unsigned mask = stopMask<StopAtNonAscii>(p); mask != 0)
            return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            const std::uint64_t word = shortbytes::load64(p);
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
[[gnu::always_inline]] inline std::size_t wellFormedLength(const char* p, const char* end) {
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

// The byte each simple escape stands for, by the letter after the backslash; 0 for a letter that
// makes none (\u is read apart). Both reading and skipping a string go by this one table.
constexpr auto kSimpleEscapes = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
}();

char simpleEscape(char letter) {
    return kSimpleEscapes[static_cast<unsigned char>(letter)];
}

// The value of each hexadecimal digit by its byte; kNotHex for any other byte, a bit no digit has,
// so that four digits are checked with one test.
constexpr unsigned kNotHex = 0x10;
constexpr auto kHexDigits = [] {
    std::array<std::uint8_t, 256> table{};
    for (auto& digit : table) digit = kNotHex;
    for (int c = 0; c < 256; ++c)
        if (const int value = ascii::hexValue(static_cast<char>(c)); value >= 0)
            table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(value);
    return table;
}();

// The four hexadecimal digits at `p` as a number, or -1 when they are not four such digits.
long hex4(const char* p) {
    const auto digit = [p](int i) -> unsigned {
        return kHexDigits[static_cast<unsigned char>(p[i])];
    };
    const unsigned a = digit(0);
    const unsigned b = digit(1);
    const unsigned c = digit(2);
    const unsigned d = digit(3);
    if (((a | b | c | d) & kNotHex) != 0) return -1;
    return static_cast<long>(a << 12 | b << 8 | c << 4 | d);
}

// Keys written with escapes go into a buffer of kKeyRoom bytes. What does not fit is dropped: a
// key that long matches no field either way.
struct KeySink {
    char* Begin;
    std::size_t Length = 0;

    bool put(const char* p, std::size_t n) {
        n = std::min(n, kKeyRoom - Length);
        std::memcpy(Begin + Length, p, n);
        Length += n;
        return true;
    }
    bool putByte(char c) { return put(&c, 1); }
    bool putCodePoint(char32_t c) {
        char bytes[4];
        return put(bytes, encodeUtf8(c, bytes));
    }
};

// Whether the folded form of the next character of `key` is the ASCII character `want`, already
// folded to lower case; advances past it. Only ASCII letters and two other characters fold onto
// ASCII letters, so every other non-ASCII character (and every invalid byte) matches nothing.
bool nextFoldsTo(std::string_view key, std::size_t& at, char want) {
    const auto c = static_cast<unsigned char>(key[at]);
    if (c < 0x80) {
        ++at;
        return ascii::toLower(static_cast<char>(c)) == want;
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
        if (!nextFoldsTo(key, at, ascii::toLower(c))) return false;
    }
    return at == key.size();
}

std::size_t matchKey(std::string_view key, const std::string_view* keys, std::size_t count,
                     std::size_t hint) {
    // Field keys are short: compared by words, without a call.
    const auto equals = [key](std::string_view fieldKey) {
        const std::size_t n = key.size();
        if (fieldKey.size() != n) return false;
        if (n == 0) return true;
        return n <= 32 ? shortbytes::same(key.data(), fieldKey.data(), n)
                       : std::memcmp(key.data(), fieldKey.data(), n) == 0;
    };
    if (hint < count && equals(keys[hint])) return hint;
    for (std::size_t i = 0; i < count; ++i)
        if (equals(keys[i])) return i;
    // A folded match is never shorter than the field key, and as long when the key is all ASCII
    // (only U+017F and U+212A, two and three bytes, fold onto ASCII letters).
    const bool allAscii = ascii::isAscii(key);
    for (std::size_t i = 0; i < count; ++i)
        if ((allAscii ? key.size() == keys[i].size() : key.size() > keys[i].size()) &&
            foldedEquals(key, keys[i]))
            return i;
    return count;
}

// Out of line and cold: only the ends of pieces come here.
[[gnu::noinline, gnu::cold]] bool Reader::more(const char*& keep) {
    if (source_ == nullptr) return false;
    const auto cursor = pos_ - keep;  // may be negative: then the cursor is reset by its caller
    const auto kept = end_ - keep;
    const Source::Bytes bytes = source_->more(end_, keep);
    keep = bytes.Keep;
    end_ = bytes.End;
    pos_ = cursor >= 0 ? keep + cursor : keep;
    if (end_ - keep == kept) {
        source_ = nullptr;  // it said so: no more will come
        return false;
    }
    return true;
}

[[gnu::noinline, gnu::cold]] void Reader::skipWhitespaceInMore(const char*& keep) {
    for (;;) {
        if (keep == nullptr) {
            if (!more(pos_)) return;
        } else if (!more(keep)) {
            return;
        }
        while (pos_ < end_ && ascii::isSpace(*pos_)) ++pos_;
        if (pos_ != end_) return;
    }
}

// Decodes the escape at `p` (its backslash) into `sink`; the position after it, or nullptr when
// it is not a JSON escape or the sink is full.
template <class Sink>
const char* Reader::unescape(const char* p, Sink& sink) {
    // An escape takes at most twelve bytes (a surrogate pair): have them here before looking.
    if (end_ - p < 12) have(p, 12);
    if (end_ - p < 2) return nullptr;
    if (p[1] != 'u') {
        const char byte = simpleEscape(p[1]);
        return byte != 0 && sink.putByte(byte) ? p + 2 : nullptr;
    }
    if (end_ - p < 6) return nullptr;
    const long unit = hex4(p + 2);
    if (unit < 0) return nullptr;
    p += 6;
    if (unit < 0xD800 || unit > 0xDFFF)
        return sink.putCodePoint(static_cast<char32_t>(unit)) ? p : nullptr;
    // A high surrogate joins only the low surrogate escaped right after it. Anything else is a
    // lone surrogate, and what follows it is read on its own.
    if (unit <= 0xDBFF && end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const long low = hex4(p + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            const char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                               (static_cast<char32_t>(low) - 0xDC00);
            return sink.putCodePoint(c) ? p + 6 : nullptr;
        }
    }
    return sink.put(kReplacementUtf8.data(), kReplacementUtf8.size()) ? p : nullptr;
}

template <class Sink>
bool Reader::readString(Sink& sink, const char* run, const char* p) {
    for (;;) {
        p = findRunEnd<true>(p, end_);
        if (p == end_) {
            // What is read goes to the sink first, so the source may let it go.
            if (!sink.put(run, static_cast<std::size_t>(p - run)) || !more(p)) return false;
            run = p;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
            if (!sink.put(run, static_cast<std::size_t>(p - run))) return false;
            pos_ = p + 1;
            return true;
        }
        if (c == '\\') {
            if (!sink.put(run, static_cast<std::size_t>(p - run))) return false;
            p = unescape(p, sink);
            if (p == nullptr) return false;
            run = p;
            continue;
        }
        if (c < 0x20) return false;
        // Non-ASCII: well-formed sequences stay in the run, copied as they are, and texts in
        // other scripts are mostly one after another.
        std::size_t length;
        while ((length = wellFormedLength(p, end_)) != 0) {
            p += length;
            if (p == end_ || static_cast<unsigned char>(*p) < 0x80) break;
        }
        if (length != 0) continue;
        if (end_ - p < 4 && source_ != nullptr) {
            // The sequence may go on in bytes still to come.
            if (!sink.put(run, static_cast<std::size_t>(p - run))) return false;
            have(p, 4);
            run = p;
            if (wellFormedLength(p, end_) != 0) continue;
        }
        if (!sink.put(run, static_cast<std::size_t>(p - run)) ||
            !sink.put(kReplacementUtf8.data(), kReplacementUtf8.size()))
            return false;
        run = ++p;
    }
}

bool Reader::readText(Text& out, bool recurs) {
    if (texts_ == nullptr) return false;
    // Unescaped straight into the records' storage, each write checked against its room.
    TextWriter writer(*texts_);
    // Most texts are plain ASCII and in view up to their closing quote: copied sixteen bytes at a
    // time as they are scanned, each block written whole and counted up to its first stop.
    const char* start = pos_ + 1;
    const char* p = start;
#ifdef __SSE2__
    for (; end_ - p >= 16; p += 16) {
        if (const unsigned mask = stopMask<true>(p); mask != 0) {
            const auto n = static_cast<std::size_t>(std::countr_zero(mask));
            if (!writer.putBlock(p, n)) return false;
            p += n;
            break;
        }
        if (!writer.putBlock(p, 16)) return false;
    }
    if (end_ - p < 16) {
        // The last bytes in view, short of a block.
        const char* stop = findRunEnd<true>(p, end_);
        if (!writer.put(p, static_cast<std::size_t>(stop - p))) return false;
        p = stop;
    }
#else
    p = findRunEnd<true>(p, end_);
    if (!writer.put(start, static_cast<std::size_t>(p - start))) return false;
#endif
    if (p != end_ && *p == '"') {
        out = writer.finishCopyOf(start, recurs);
        pos_ = p + 1;
        return true;
    }
    if (!readString(writer, p, p)) return false;
    out = writer.finish(recurs);
    return true;
}

// Out of line: nextKey finds most keys where the field table expects them, and the registers a
// scan needs would cost every key.
[[gnu::noinline]] bool Reader::readKey(std::string_view& key) {
    const char* p = pos_ + 1;
    for (;;) {
        p = findRunEnd<false>(p, end_);
        if (p < end_) break;
        const auto scanned = p - pos_;
        if (!more(pos_)) return false;  // the whole key stays, to be compared
        p = pos_ + scanned;
    }
    const char* start = pos_ + 1;
    if (*p == '"') {
        // No escapes: compare the key where it stands. Invalid UTF-8 needs no replacing here,
        // since it can match no field either way.
        key = std::string_view(start, static_cast<std::size_t>(p - start));
        pos_ = p + 1;
        return true;
    }
    if (*p != '\\') return false;
    return readEscapedKey(key);
}

// Keys with escapes are rarer still.
[[gnu::noinline]] bool Reader::readEscapedKey(std::string_view& key) {
    KeySink sink{keyBuffer_};
    if (!readString(sink, pos_ + 1, pos_ + 1)) return false;
    key = std::string_view(keyBuffer_, sink.Length);
    return true;
}

bool Reader::skipString() {
    const char* p = pos_ + 1;
    for (;;) {
        p = findRunEnd<false>(p, end_);
        if (p == end_) {
            if (!more(p)) return false;
            continue;
        }
        if (*p == '"') {
            pos_ = p + 1;
            return true;
        }
        if (*p != '\\') return false;  // a raw control character
        // Validated, not kept: a skipped value must still be well-formed JSON.
        if (!have(p, 2)) return false;
        if (p[1] == 'u') {
            if (!have(p, 6) || hex4(p + 2) < 0) return false;
            p += 6;
        } else if (simpleEscape(p[1]) != 0) {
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
    if (!have(p) || !ascii::isDigit(*p)) return false;
    // The magnitude may reach 2^63 only when negative.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    if (*p == '0') {
        ++p;  // a zero stands alone: JSON has no leading zeros
    } else {
        // Eighteen digits cannot pass the limit, so where that many bytes are in view they are
        // read without checking it; the checked loop below takes any further digits.
        const char* unchecked = end_ - p > 18 ? p + 18 : p;
        for (; p < unchecked && ascii::isDigit(*p); ++p)
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
        // Short of the end of the view or of eighteen digits, the number ended there.
        if (p == unchecked) {
            for (; have(p) && ascii::isDigit(*p); ++p) {
                const auto digit = static_cast<std::uint64_t>(*p - '0');
                if (magnitude > (limit - digit) / 10) return false;
                magnitude = magnitude * 10 + digit;
            }
        }
    }
    // A fraction or an exponent makes it a number of another type, and so a mismatch.
    if (have(p) && (*p == '.' || *p == 'e' || *p == 'E' || ascii::isDigit(*p))) return false;
    out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    pos_ = p;
    return true;
}

bool Reader::skipNumber() {
    const char* p = pos_;
    if (*p == '-') ++p;
    const auto digits = [&] {
        if (!have(p) || !ascii::isDigit(*p)) return false;
        while (have(p) && ascii::isDigit(*p)) ++p;
        return true;
    };
    if (!have(p) || !ascii::isDigit(*p)) return false;
    if (*p == '0') {
        ++p;
    } else {
        digits();
    }
    if (have(p) && *p == '.') {
        ++p;
        if (!digits()) return false;
    }
    if (have(p) && (*p == 'e' || *p == 'E')) {
        ++p;
        if (have(p) && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
    }
    pos_ = p;
    return true;
}

bool Reader::skipLiteral(std::string_view word) {
    if (!have(pos_, word.size()) || std::memcmp(pos_, word.data(), word.size()) != 0) return false;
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

// Inline: every key and element goes through it.
[[gnu::always_inline]] inline Reader::Step Reader::afterItem(char close) {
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

Reader::Step Reader::nextKey(std::string_view& key, std::string_view likely) {
    const Step step = afterItem('}');
    if (step != Step::Item) return step;
    if (pos_ == end_ || *pos_ != '"') return Step::Fail;
    const std::size_t n = likely.size();
    if (n != 0 && n <= 32 && static_cast<std::size_t>(end_ - pos_) > n + 1 && pos_[n + 1] == '"' &&
        shortbytes::same(pos_ + 1, likely.data(), n)) {
        // Written as it stands: no escapes, no control characters, since `likely` has none.
        key = likely;
        pos_ += n + 2;
    } else if (!readKey(key)) {
        return Step::Fail;
    }
    // A key read where it stands must stay until it is matched, and moves with the bytes.
    if (key.data() == keyBuffer_ || key.data() == likely.data()) {
        skipWhitespace();
    } else {
        const char* keep = key.data();
        skipWhitespace(keep);
        key = std::string_view(keep, key.size());
    }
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
