#include "text/display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/display_helpers.h"
#include "text/unicode.h"

namespace {

struct Case {
    std::string Input;
    std::string Expected;
};

TEST(PadRight, CountsCodePointsNotBytes) {
    const struct {
        std::string Text;
        std::size_t Width;
        std::string Expected;
    } cases[] = {
        {"", 3, "   "},
        {"abc", 5, "abc  "},
        {"abc", 3, "abc"},
        {"abcdef", 3, "abcdef"},  // a longer text is printed whole
        {"🇳🇱 Netherlands — Amsterdam", 28, "🇳🇱 Netherlands — Amsterdam  "},
        {"straße", 8, "straße  "},
        {"\xff\xfe", 4, "\xff\xfe  "},   // each invalid byte counts as one
        {"e\xcc\x81", 3, "e\xcc\x81 "},  // a combining mark is a code point of its own
    };
    for (const auto& c : cases) EXPECT_EQ(padRight(c.Text, c.Width), c.Expected) << c.Text;
}

TEST(DoubleQuoted, EscapesExactlyWhatDoesNotPrint) {
    const Case cases[] = {
        {"", R"("")"},
        {"https://api.vantorel.example/api/v1", R"("https://api.vantorel.example/api/v1")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
        {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
        {"\xc2\x85", R"("\u0085")"},                     // C1 control
        {"\xc2\xa0", R"("\u00a0")"},                     // no-break space is not the plain space
        {"\xc2\xad", R"("\u00ad")"},                     // soft hyphen: a format character
        {"\xe2\x80\xa8", R"("\u2028")"},                 // line separator
        {"\xee\x80\x80", R"("\ue000")"},                 // private use
        {"\xf0\x9f\xaf\xbf", R"("\U0001fbff")"},         // unassigned
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},         // language tag: a format character
        {"\xff", R"("\xff")"},                           // invalid byte
        {"a\xe2\x82z", R"("a\xe2\x82z")"},               // truncated sequence: each byte alone
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // an encoded surrogate is not UTF-8
        {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong
        {"grüße €5 日本 🚀 é", "\"grüße €5 日本 🚀 é\""},  // letters, symbols, marks
        {"\xef\xb8\x8f", "\"\xef\xb8\x8f\""},            // a variation selector is a mark
    };
    for (const auto& c : cases) EXPECT_EQ(doubleQuoted(c.Input), c.Expected) << c.Expected;
}

TEST(UpperCased, MapsOneCodePointToOne) {
    const Case cases[] = {
        {"wireguard", "WIREGUARD"},
        {"tor_stealth", "TOR_STEALTH"},
        {"TOR_STEALTH", "TOR_STEALTH"},
        {"", ""},
        {"straße", "STRAßE"},  // no expansion to SS
        {"ǆ", "Ǆ"},            // dz digraph to its capital, not the title case
        {"ǅ", "Ǆ"},
        {"ﬁ", "ﬁ"},  // a ligature has no simple upper case
        {"ǰ", "ǰ"},
        {"éß1-_", "Éß1-_"},
        {"a\xffz", "A\xef\xbf\xbdZ"},  // an invalid byte becomes U+FFFD
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(upperCased(c.Input), c.Expected) << c.Input;
}

// Every code point Unicode 15.0 assigns against its simple upper case there (an extract of the
// character database in tests/data/unicode). A later Unicode, which the utf8proc of a newer system
// follows, adds letters: a code point unassigned in 15.0 is left out, and a letter with no capital
// in 15.0 may have gained one among the added letters (16.0 gives U+019B and U+0264 theirs).
TEST(UpperCased, AgreesWithTheUnicodeDataForEveryAssignedCodePoint) {
    std::ifstream data(std::string(UNICODE_DATA_DIR) + "/upper_case.txt");
    ASSERT_TRUE(data);
    std::vector<std::pair<char32_t, char32_t>> assigned;
    std::map<char32_t, char32_t> upper;
    for (std::string line; std::getline(data, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        char kind = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        fields >> kind >> std::hex >> first >> second;
        ASSERT_TRUE(fields && (kind == 'A' || kind == 'U')) << line;
        if (kind == 'A')
            assigned.emplace_back(first, second);
        else
            upper[first] = second;
    }
    ASSERT_GT(upper.size(), 1000u);
    ASSERT_GT(assigned.size(), 500u);
    const auto isAssigned = [&](char32_t c) {
        const auto after =
            std::upper_bound(assigned.begin(), assigned.end(), c,
                             [](char32_t value, const auto& range) { return value < range.first; });
        return after != assigned.begin() && c <= std::prev(after)->second;
    };
    int mismatches = 0;
    for (const auto& [first, last] : assigned) {
        for (char32_t c = first; c <= last; ++c) {
            if (c >= 0xD800 && c < 0xE000) continue;
            std::string in;
            std::string expected;
            appendUtf8(in, c);
            const auto found = upper.find(c);
            appendUtf8(expected, found == upper.end() ? c : found->second);
            const std::string got = upperCased(in);
            if (got == expected) continue;
            if (found == upper.end() && !got.empty()) {
                const Utf8Step step = nextUtf8Step(got);
                if (step.Valid && step.Length == got.size() && !isAssigned(step.CodePoint))
                    continue;
            }
            if (++mismatches < 10)
                ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(WithoutControls, ReplacesEachControlWithOneReplacementCharacter) {
    const std::string r = "\xef\xbf\xbd";
    const Case cases[] = {
        {"plain", "plain"},
        {"\x1b[31mred\x1b[0m", r + "[31mred" + r + "[0m"},
        {std::string("a\0b", 3), "a" + r + "b"},
        {"tab\there\nnl\r", "tab" + r + "here" + r + "nl" + r},
        {"del\x7f", "del" + r},
        {"c1\xc2\x9b"
         "2J",
         "c1" + r + "2J"},
        {"\xc2\xa0\xc2\xa9 ok", "\xc2\xa0\xc2\xa9 ok"},  // no-break space and © are not controls
        {"🇩🇪", "🇩🇪"},
        // Embedding, override and isolate controls reorder what follows; the separators break
        // the row. Each is one code point either side of the replacement.
        {"\u202a\u202b\u202c\u202d\u202e", r + r + r + r + r},
        {"id\u2066\u2067\u2068\u2069x", "id" + r + r + r + r + "x"},
        {"a\u2028b\u2029c", "a" + r + "b" + r + "c"},
        // Their neighbours are ordinary text: marks that only set a direction, and the joiner and
        // variation selector that emoji sequences are made of.
        {"\u200e\u200f\u2027\u202f\u2065\u206a", "\u200e\u200f\u2027\u202f\u2065\u206a"},
        {"🏳️‍🌈 \u200d\ufe0f", "🏳️‍🌈 \u200d\ufe0f"},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutControls(c.Input), c.Expected) << c.Input;
    EXPECT_EQ(countCodePoints(withoutControls("\x1b[2J")), 4u);
}

// The controls as the rule names them, on top of utf8proc's decoding: what the formatter's own
// decoder must agree with.
std::string referenceWithoutControls(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const Utf8Step step = nextUtf8Step(text);
        const char32_t c = step.CodePoint;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                             (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
        out += step.Valid && !control ? text.substr(0, step.Length) : "\xef\xbf\xbd";
        text.remove_prefix(step.Length);
    }
    return out;
}

// Every code point, and every pair of leading bytes followed by the bytes that decide whether a
// sequence is whole (continuation bytes at both ends of their range, and bytes that are not),
// give what the rule gives on top of utf8proc, with as many code points. A sequence cut short at
// the end of a text stays cut short even where the bytes after the text would complete it.
TEST(WithoutControls, AgreesWithTheRuleOnUtf8procDecoding) {
    std::string written;
    char buffer[withoutControlsBound(8)];
    ChunkWriter out(buffer, [&written](std::string_view piece) { written += piece; });
    int mismatches = 0;
    const auto check = [&](std::string_view text) {
        written.clear();
        out.reserve(withoutControlsBound(text.size()));
        const std::size_t codePoints = putWithoutControls(out, text);
        out.flush();
        const std::string expected = referenceWithoutControls(text);
        if ((written != expected || codePoints != countCodePoints(expected)) && ++mismatches < 10)
            ADD_FAILURE() << doubleQuoted(text) << " gives " << doubleQuoted(written);
    };
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;
        std::string text;
        appendUtf8(text, c);
        check(text);
        check("a" + text + "b");
        // Each shorter part, as a view into the whole sequence.
        for (std::size_t length = 1; length < text.size(); ++length)
            check(std::string_view(text).substr(0, length));
    }
    const char* const tails[] = {
        "",         "a",        "\x80",     "\xbf",         "\xc0",
        "\x80\x80", "\xbf\xbf", "\x80\x7f", "\x80\x80\x80", "\xbf\xbf\xbf"};
    for (int lead = 0x80; lead < 0x100; ++lead) {
        for (int second = 0; second < 0x100; ++second) {
            for (const char* tail : tails) {
                check(std::string{static_cast<char>(lead), static_cast<char>(second)} + tail);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The printable ASCII around an unsafe byte is looked at a word or sixteen bytes at a time, with
// loads that overlap near the end: a control, DEL or a byte above ASCII is found at every place
// of texts of every length across those sizes, and the text around it is kept.
TEST(WithoutControls, FindsAnUnsafeByteWhereverItIs) {
    std::string buffer(withoutControlsBound(80), '\0');
    for (std::size_t length = 1; length <= 80; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const char unsafe : {'\x00', '\x1b', '\x1f', '\x7f', '\x80', '\xff'}) {
                std::string text(length, ' ');
                for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + i);
                text[at] = unsafe;
                std::string expected = text;
                expected.replace(at, 1, "\xef\xbf\xbd");
                std::string written;
                ChunkWriter out(buffer, [&written](std::string_view piece) { written += piece; });
                out.reserve(withoutControlsBound(length));
                const std::size_t codePoints = putWithoutControls(out, text);
                out.flush();
                ASSERT_EQ(written, expected) << length << " bytes, unsafe at " << at;
                ASSERT_EQ(codePoints, length);
            }
        }
    }
}

// A long text is made safe a piece at a time. Wherever a piece ends, a character that crosses it
// (flag, two- and three-byte characters, a control, a truncated sequence, a run of stray
// continuation bytes) comes out as it would whole.
TEST(WriteWithoutControls, PiecesNeverCutACharacter) {
    const std::string r = "\xef\xbf\xbd";
    std::string stray;
    for (int i = 0; i < 10; ++i) stray += r;
    const std::string tail = "🇩🇪é\xe2\x80\xae\xe2\x82z" + std::string(10, '\x80') + "b";
    const std::string safeTail = "🇩🇪é" + r + r + r + "z" + stray + "b";
    const std::size_t tailCodePoints = 2 + 1 + 1 + 2 + 1 + 10 + 1;
    for (std::size_t before = kWithoutControlsPiece - 24; before <= kWithoutControlsPiece;
         ++before) {
        for (std::size_t pieces = 1; pieces <= 3; ++pieces) {
            // Repeated, so that the later pieces of a longer text end at other places in it.
            std::string text;
            std::string expected;
            std::size_t codePoints = 0;
            for (std::size_t k = 0; k < pieces; ++k) {
                text += std::string(before, 'a') + tail;
                expected += std::string(before, 'a') + safeTail;
                codePoints += before + tailCodePoints;
            }
            SCOPED_TRACE(testing::Message() << before << " bytes before, " << pieces << " times");
            std::string written;
            std::string buffer(withoutControlsBound(kWithoutControlsPiece), '\0');
            ChunkWriter out(buffer, [&](std::string_view piece) { written += piece; });
            EXPECT_EQ(writeWithoutControls(out, text), codePoints);
            out.flush();
            EXPECT_EQ(written, expected);
            EXPECT_EQ(withoutControls(text), expected);
        }
    }
}

}  // namespace
