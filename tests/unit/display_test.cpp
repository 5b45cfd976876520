#include "text/display.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// Every code point against the simple upper-case column of the Unicode character database, when
// the machine has it (Debian's unicode-data package).
TEST(UpperCased, AgreesWithTheUnicodeDataForEveryCodePoint) {
    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    if (!data) GTEST_SKIP() << "UnicodeData.txt is not installed";
    std::map<char32_t, char32_t> upper;
    for (std::string line; std::getline(data, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, ';');) fields.push_back(field);
        if (fields.size() > 12 && !fields[12].empty()) {
            upper[std::stoul(fields[0], nullptr, 16)] = std::stoul(fields[12], nullptr, 16);
        }
    }
    ASSERT_GT(upper.size(), 1000u);
    int mismatches = 0;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c >= 0xD800 && c < 0xE000) continue;
        std::string in;
        std::string expected;
        appendUtf8(in, c);
        const auto found = upper.find(c);
        appendUtf8(expected, found == upper.end() ? c : found->second);
        if (upperCased(in) != expected && ++mismatches < 10)
            ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(c);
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

}  // namespace
