/*
 * Checks a table-driven JSON reader from the outside: small documents go in, and the tests compare
 * the resulting structs, or the fact that the read failed. Two layouts map JSON keys to the
 * members of a sheet and of its array entries. The literal helpers wrap one value in a
 * single-entry document, so that a value travels the full path of document, array, object and
 * field before it is compared. Each read starts with a fresh sheet, so nothing carries over
 * between cases except where one document repeats a key. Key comparison and key lookup are also
 * called directly.
 */
#include "text/json_reader.h"
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/records_budget.h"

using namespace std::string_literals;

namespace {

// Records that have nothing to do with gateways, to show the reading rules on their own.
struct Entry {
    // Not readable on its own: the characters are looked up through the text() of the records that
    // hold the entry, so that storage must still exist when the text is used.
    json::Text Text;
    std::int64_t Number = 0;
    bool Flag = false;
};

// The document's root object. An absent key leaves its member as initialized here, so a Total of 0
// can mean that no matching key was found.
struct Sheet {
    std::int64_t Total = 0;
    json::Records<Entry> Entries{kRecordsBudget};
};

// An entry as the tests compare it: its text out of the sheet's storage.
struct EntryValues {
    std::string Text;
    std::int64_t Number = 0;
    bool Flag = false;

    // Memberwise comparison over text, number and flag; the vector comparisons in the array tests
    // depend on it.
    bool operator==(const EntryValues&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints. The flag comes out as 0 or 1.
void PrintTo(const EntryValues& e, std::ostream* os) {
    *os << "{\"" << e.Text << "\", " << e.Number << ", " << e.Flag << "}";
}

// Copies each text into its own string, so the result stays usable after the sheet is gone. That
// allows callers to pass a temporary sheet.
std::vector<EntryValues> entries(const Sheet& sheet) {
    std::vector<EntryValues> out;
    for (std::size_t i = 0; i < sheet.Entries.size(); ++i) {
        const Entry& e = sheet.Entries[i];
        out.push_back({std::string(sheet.Entries.text(e.Text)), e.Number, e.Flag});
    }
    return out;
}

// Ties each key to a member and to the kind of value it accepts; a value of another kind fails the
// whole read, not just the field.
constexpr auto kEntryLayout =
    json::layout<Entry>(json::field("text", &Entry::Text, json::kText),
                        json::field("number", &Entry::Number, json::kInteger),
                        json::field("flag", &Entry::Flag, json::kBoolean));

// Nests the entry layout, which therefore has to be defined first.
constexpr auto kSheetLayout =
    json::layout<Sheet>(json::field("total", &Sheet::Total, json::kInteger),
                        json::field("entries", &Sheet::Entries, json::arrayOf(kEntryLayout)));

// A failed read gives nothing at all, so values stored before the error was met are dropped with
// the local sheet and cannot be mistaken for a result.
std::optional<Sheet> readSheet(std::string_view text) {
    Sheet sheet;
    if (!json::readDocument(text, sheet, kSheetLayout)) return std::nullopt;
    return sheet;
}

// The text a JSON string literal (quotes included) reads as, or nothing when it fails. Texts are
// kept with the records of an array, so the literal is an entry's text.
std::optional<std::string> readString(const std::string& literal) {
    // The literal is pasted in as it stands, so a malformed one spoils the document around it. An
    // unterminated "abc, for example, takes the closing }]} into the string and the text ends
    // before any closing quote.
    const auto sheet = readSheet("{\"entries\":[{\"text\":" + literal + "}]}");
    if (!sheet) return std::nullopt;
    // The document has exactly one array element, so index 0 exists once the read has succeeded.
    // The copy is needed because the sheet ends with this function.
    return std::string(sheet->Entries.text(sheet->Entries[0].Text));
}

// The optional keeps a number that reads as 0 apart from a literal that is rejected.
std::optional<std::int64_t> readNumber(const std::string& literal) {
    const auto sheet = readSheet("{\"entries\":[{\"number\":" + literal + "}]}");
    if (!sheet) return std::nullopt;
    return sheet->Entries[0].Number;
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

struct TextCase {
    const char* Name;
    // A std::string rather than a char pointer, because some cases hold a NUL byte in the middle;
    // those are written with the s suffix so that their length includes it.
    std::string Literal;
    std::optional<std::string> Expected;  // nothing: the read fails
};

// Prints the name alone, since the strings may hold control bytes or ill-formed UTF-8.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.Name;
}

class JsonTextDecoding : public testing::TestWithParam<TextCase> {};

TEST_P(JsonTextDecoding, GivesTheUnescapedUtf8) {
    EXPECT_EQ(readString(GetParam().Literal), GetParam().Expected);
}

// A surrogate pair becomes one character: D83D and DE00 give 10000 + (3D << 10) + 200 = 1F600 in
// hex, encoded as F0 9F 98 80. An unpaired escaped surrogate gives one replacement character,
// while ill-formed raw bytes give one per byte, so E2 82 before the quote gives two. Raw control
// characters below 0x20 and malformed escapes fail the read instead. Literals are split after some
// hex escapes because a following hex digit, such as the b after \xFF, would join the escape. Case
// names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonTextDecoding,
    testing::Values(
        TextCase{"Empty", R"("")", ""}, TextCase{"Plain", R"("in-mum-01")", "in-mum-01"},
        TextCase{"SimpleEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        TextCase{"EscapedNul", R"("a\u0000b")", "a\0b"s},
        TextCase{"EscapeTwoBytes", R"("\u00e9")", "\xC3\xA9"},
        TextCase{"EscapeThreeBytes", R"("\u20AC")", "\xE2\x82\xAC"},
        TextCase{"SurrogatePair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        TextCase{"SurrogatePairLowerCaseHex", R"("\ud83c\uddee\ud83c\uddf3")",
                 "\xF0\x9F\x87\xAE\xF0\x9F\x87\xB3"},
        TextCase{"HighestPair", R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        TextCase{"LoneHigh", R"("\uD800")", kFffd}, TextCase{"LoneLow", R"("\uDC00")", kFffd},
        TextCase{"PairInWrongOrder", R"("\uDC00\uD800")", kFffd + kFffd},
        TextCase{"TwoLows", R"("\uDC00\uDC00")", kFffd + kFffd},
        TextCase{"HighThenLetter", R"("\uD800x")", kFffd + "x"},
        TextCase{"HighThenOtherEscape", R"("\uD800\n")", kFffd + "\n"},
        TextCase{"HighThenEscapedLetter", R"("\uD800\u0041")", kFffd + "A"},
        TextCase{"HighThenPrivateUse", R"("\uD800\uE000")", kFffd + "\xEE\x80\x80"},
        TextCase{"HighThenPair", R"("\uD800\uD800\uDC00")", kFffd + "\xF0\x90\x80\x80"},
        TextCase{"HighThenRawLowSurrogateBytes", "\"\\uD800\xED\xB0\x80\"",
                 kFffd + kFffd + kFffd + kFffd},
        TextCase{"RawUtf8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        TextCase{"RawDelete", "\"a\x7F\"", "a\x7F"},
        TextCase{"InvalidByte",
                 "\"a\xFF"
                 "b\"",
                 "a" + kFffd + "b"},
        TextCase{"LoneContinuation", "\"\x80\"", kFffd},
        TextCase{"TruncatedBeforeQuote", "\"\xE2\x82\"", kFffd + kFffd},
        TextCase{"TruncatedBeforeAscii",
                 "\"\xF0\x9F\x98"
                 "a\"",
                 kFffd + kFffd + kFffd + "a"},
        TextCase{"OverlongTwoBytes", "\"\xC0\xAF\"", kFffd + kFffd},
        TextCase{"OverlongThreeBytes", "\"\xE0\x80\xAF\"", kFffd + kFffd + kFffd},
        TextCase{"OverlongFourBytes", "\"\xF0\x8F\xBF\xBF\"", kFffd + kFffd + kFffd + kFffd},
        TextCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", kFffd + kFffd + kFffd},
        TextCase{"AboveUnicode", "\"\xF4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},
        TextCase{"LeadF5", "\"\xF5\x80\x80\x80\"", kFffd + kFffd + kFffd + kFffd},
        TextCase{"ValidAfterInvalid", "\"\xC3\xC3\xA9\"", kFffd + "\xC3\xA9"},
        TextCase{"EdgesOfWellFormed", "\"\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\"",
                 "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80"},
        TextCase{"RawTab", "\"a\tb\"", std::nullopt},
        TextCase{"RawNewline", "\"a\nb\"", std::nullopt},
        TextCase{"RawUnitSeparator", "\"\x1F\"", std::nullopt},
        TextCase{"RawNul", "\"a\0b\""s, std::nullopt},
        TextCase{"UnknownEscape", R"("\x41")", std::nullopt},
        TextCase{"SingleQuoteEscape", R"("\'")", std::nullopt},
        TextCase{"ShortUnicodeEscape", R"("\u12")", std::nullopt},
        TextCase{"NonHexUnicodeEscape", R"("\u12G4")", std::nullopt},
        TextCase{"CapitalU", R"("\U0041")", std::nullopt},
        TextCase{"HighThenBrokenEscape", R"("\uD800\u12")", std::nullopt},
        TextCase{"Unterminated", R"("abc)", std::nullopt},
        TextCase{"EndsInBackslash", R"("abc\)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.Name); });

// The reader scans runs of plain bytes sixteen and eight at a time; whatever ends a run must be
// found at every position within and across those blocks, also close to the end of the text.
TEST(JsonTextRuns, AreEndedAtEveryPosition) {
    // Up to 40 bytes before the interruption spans two sixteen-byte blocks and an eight-byte one;
    // the 0 to 20 bytes after it vary how near the end of the text it lies.
    for (std::size_t before = 0; before <= 40; ++before) {
        for (std::size_t after = 0; after <= 20; ++after) {
            const std::string head(before, 'a');
            const std::string tail(after, 'z');
            SCOPED_TRACE("before " + std::to_string(before) + ", after " + std::to_string(after));
            EXPECT_EQ(readString('"' + head + tail + '"'), head + tail);
            EXPECT_EQ(readString('"' + head + "\\n" + tail + '"'), head + "\n" + tail);
            // The two bytes of this character also fall on either side of a block edge: with 15
            // bytes before, they sit at offsets 15 and 16 of the string's content.
            EXPECT_EQ(readString('"' + head + "\xC3\xA9" + tail + '"'), head + "\xC3\xA9" + tail);
            EXPECT_EQ(readString('"' + head + "\xFF" + tail + '"'), head + kFffd + tail);
            EXPECT_EQ(readString('"' + head + "\x01" + tail + '"'), std::nullopt);
            // The middle quote closes the string early, which leaves the tail and a stray quote
            // where a comma or brace must follow. Even an empty tail leaves that quote, so each
            // combination fails.
            EXPECT_EQ(readString('"' + head + '"' + tail + '"'), std::nullopt);
            // The same runs in a value that is skipped, not kept.
            EXPECT_TRUE(readSheet("{\"x\":\"" + head + "\\\"" + tail + "\"}"));
            // No field takes the key x, yet its value must still be valid JSON: skipping a string
            // does not excuse a raw control character.
            EXPECT_FALSE(readSheet("{\"x\":\"" + head + "\x01" + tail + "\"}"));
        }
    }
}

// The reader checks UTF-8 itself, for speed; it must agree with the project's UTF-8 walker on
// where a well-formed sequence starts, byte for byte.
TEST(JsonTextRuns, ReplaceInvalidUtf8AsTheUtf8WalkerDoes) {
    // Values on both sides of the limits that UTF-8 sets for a second byte, which depend on the
    // lead: E0 needs at least A0, ED at most 9F, F0 at least 90 and F4 at most 8F. None is a
    // quote, a backslash or a control character below 0x20, since those would change the JSON
    // string itself.
    const unsigned char seconds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                     0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
    // A plain letter, both ends of the continuation range, and a lead byte that can start a new
    // sequence. With the other loops this makes 128 * 13 * 4 * 4 = 26624 strings.
    const unsigned char laters[] = {0x41, 0x80, 0xBF, 0xC3};
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
        for (unsigned char second : seconds) {
            for (unsigned char third : laters) {
                for (unsigned char fourth : laters) {
                    const char raw[] = {static_cast<char>(lead), static_cast<char>(second),
                                        static_cast<char>(third), static_cast<char>(fourth)};
                    std::string expected;
                    // Builds the expected text with the walker alone: valid sequences are copied
                    // whole, and each invalid step adds one replacement character.
                    for (std::string_view rest(raw, 4); !rest.empty();) {
                        const Utf8Step step = nextUtf8Step(rest);
                        if (step.Valid)
                            expected.append(rest.substr(0, step.Length));
                        else
                            appendUtf8(expected, kReplacementCharacter);
                        // Invalid steps advance by their length as well, so the loop ends only if
                        // the walker reports at least one byte for them too.
                        rest.remove_prefix(step.Length);
                    }
                    // Stops at the first mismatch rather than reporting thousands. The unary plus
                    // turns the bytes into ints, so that they print as hex numbers and not as
                    // characters.
                    ASSERT_EQ(readString('"' + std::string(raw, 4) + '"'), expected)
                        << std::hex << lead << ' ' << +second << ' ' << +third << ' ' << +fourth;
                }
            }
        }
    }
}

struct NumberCase {
    const char* Literal;
    std::optional<std::int64_t> Expected;
};

TEST(JsonIntegerFields, TakeOnlyJsonIntegersWithinSixtyFourBits) {
    // Both ends of the 64-bit range are accepted and the next value beyond each is refused. Larger
    // ones matter because unchecked arithmetic could wrap to something plausible: 2^64 would
    // become 0, and 10^20 would become 7766279631452241920. Forms such as 14.0 and 1e2 are refused
    // for their notation, though their values are whole.
    const NumberCase cases[] = {
        {"0", 0},
        {"-0", 0},
        {"7", 7},
        {"-42", -42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"100000000000000000000", std::nullopt},
        {"012", std::nullopt},
        {"-012", std::nullopt},
        {"00", std::nullopt},
        {"14.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E2", std::nullopt},
        {"0e0", std::nullopt},
        {"1.", std::nullopt},
        {"-", std::nullopt},
        {"+1", std::nullopt},
        {"- 1", std::nullopt},
        {"0x10", std::nullopt},
        {"\"5\"", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readNumber(c.Literal), c.Expected) << c.Literal;
}

TEST(JsonBooleanFields, TakeOnlyTheTwoLiterals) {
    // Null is accepted without being a boolean: it leaves the member at its default, hence false.
    // The case truex checks that a literal may not run on into further characters.
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {"true", true},
        {"false", false},
        {"null", false},
        {"True", std::nullopt},
        {"tru", std::nullopt},
        {"1", std::nullopt},
        {"\"true\"", std::nullopt},
        {"truex", std::nullopt},
    };
    for (const auto& [literal, expected] : cases) {
        const auto sheet = readSheet("{\"entries\":[{\"flag\":" + std::string(literal) + "}]}");
        // An empty optional marks a failed read, which differs from a successful read of false.
        EXPECT_EQ(sheet ? std::optional<bool>(sheet->Entries[0].Flag) : std::nullopt, expected)
            << literal;
    }
}

TEST(JsonTextFields, TakeOnlyStrings) {
    // Null is left out of this list because it is not an error for a field; it leaves the value as
    // it was.
    for (const char* value : {"1", "true", "[]", "{}", "[\"a\"]"})
        EXPECT_FALSE(readSheet("{\"entries\":[{\"text\":" + std::string(value) + "}]}")) << value;
}

TEST(JsonKeyFolding, MatchesOnlyWhatSimpleCaseFoldingMakesEqual) {
    struct Case {
        const char* Key;
        const char* FieldKey;
        bool Equal;
    };
    // The long s and the Kelvin sign are the two characters outside ASCII whose simple case
    // folding is an ASCII letter, so a key may match although its byte length differs from the
    // field's. Truncated forms of both must not match. The literals are split because in \xAAe the
    // e would be read as another hex digit.
    const Case cases[] = {
        {"id", "id", true},
        {"ID", "id", true},
        {"Id", "id", true},
        {"basepingms", "basePingMs", true},
        {"BASEPINGMS", "basePingMs", true},
        {"\xC5\xBF"
         "tatus",
         "status", true},  // U+017F LATIN SMALL LETTER LONG S
        {"\xE2\x84\xAA"
         "ey",
         "key", true},  // U+212A KELVIN SIGN
        {"\xE2\x84\xAA"
         "EY",
         "KEY", true},
        {"\xC4\xB1"
         "d",
         "id", false},  // U+0131 LATIN SMALL LETTER DOTLESS I
        {"\xC4\xB0"
         "D",
         "id", false},  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
        {"\xC5\xBF", "k", false},
        {"\xE2\x84\xAA", "s", false},
        {"\xEF\xBD\x89"
         "d",
         "id", false},  // U+FF49 FULLWIDTH LATIN SMALL LETTER I
        {"\xC5", "s", false},
        {"\xE2\x84", "k", false},
        // Only letters have a case: flipping bit 5 of other characters makes no match.
        {"a[", "a{", false},
        {"@", "`", false},
        {"1", "\x11", false},
        {"i", "id", false},
        {"idd", "id", false},
        {"", "id", false},
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::foldedEquals(c.Key, c.FieldKey), c.Equal)
            << '"' << c.Key << "\" against \"" << c.FieldKey << '"';
}

TEST(JsonKeyMatching, PrefersTheExactKeyOverAFoldedOne) {
    // ID and id are equal when folded, so an exact match has to win wherever it stands: id gives 1
    // although ID comes first. Id matches neither exactly and gets the earlier one, 0. A result of
    // 3, the number of keys, means no match. The last argument varies between calls without
    // overriding these rules.
    const std::string_view keys[] = {"ID", "id", "name"};
    EXPECT_EQ(json::matchKey("id", keys, 3, 0), 1u);
    EXPECT_EQ(json::matchKey("ID", keys, 3, 1), 0u);
    EXPECT_EQ(json::matchKey("Id", keys, 3, 2), 0u);
    EXPECT_EQ(json::matchKey("NAME", keys, 3, 0), 2u);
    EXPECT_EQ(json::matchKey("names", keys, 3, 0), 3u);
}

TEST(JsonKeyMatching, ResolvesEscapesFirst) {
    EXPECT_EQ(readSheet(R"({"t\u006ftal":1})")->Total, 1);
    EXPECT_EQ(readSheet(R"({"\u0054OTAL":1})")->Total, 1);
    // The decoded NUL counts as part of the key, making it longer than total. It is therefore an
    // unknown key, which is skipped without an error, and Total keeps its 0.
    EXPECT_EQ(readSheet(R"({"total\u0000":1})")->Total, 0);
    EXPECT_EQ(entries(*readSheet(R"({"entries":[{"te\u0078t":"b"}]})")).at(0).Text, "b");
}

// Keys the table expects next are found by one compare of up to 16 bytes; these documents
// come close to that compare's edges: keys one byte longer or shorter than the expected one,
// keys too long for it, the end of the document within 16 bytes, whitespace in the token.
TEST(JsonKeyMatching, FindsKeysNearTheEdgesOfTheOneCompare) {
    // With both quotes and the colon, the three keys take 15, 16 and 4 bytes, so the longest fills
    // sixteen bytes exactly.
    struct Wide {
        std::int64_t Twelve = 0;
        std::int64_t Thirteen = 0;
        std::int64_t One = 0;
    };
    static constexpr auto kWideLayout =
        json::layout<Wide>(json::field("twelve_chars", &Wide::Twelve, json::kInteger),
                           json::field("thirteen_char", &Wide::Thirteen, json::kInteger),
                           json::field("o", &Wide::One, json::kInteger));
    struct Case {
        const char* Body;
        // A case sets all three or none; none means that the document must be rejected.
        std::optional<std::int64_t> Twelve, Thirteen, One;
    };
    // Near misses such as twelve_char and thirteen_chars are unknown keys, so the members stay 0
    // and the read succeeds. Keys out of layout order, repeated or in another case must still be
    // found; with o given as 3 and then 4, the later value stays. Misplaced or missing commas fail
    // the read.
    const Case cases[] = {
        {R"({"twelve_chars":1,"thirteen_char":2,"o":3})", 1, 2, 3},
        {R"({"twelve_chars":1,"thirteen_char":2,"o":3}                )", 1, 2, 3},
        {R"({"twelve_char":1,"thirteen_chars":2,"oo":3,"":4})", 0, 0, 0},
        {R"({"twelve_chars" :1, "thirteen_char":2 ,"o" : 3})", 1, 2, 3},
        {R"({"o":3,"twelve_chars":1,"o":4,"thirteen_char":2})", 1, 2, 4},
        {R"({"TWELVE_CHARS":1,"Thirteen_Char":2,"O":3})", 1, 2, 3},
        {R"({"twelve_chars":1,"thirteen_char":2,"o":3,})", std::nullopt, std::nullopt,
         std::nullopt},
        {R"({"twelve_chars":1"thirteen_char":2})", std::nullopt, std::nullopt, std::nullopt},
        {R"({,"twelve_chars":1})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Wide wide;
        const bool read = json::readDocument(c.Body, wide, kWideLayout);
        EXPECT_EQ(read, c.Twelve.has_value()) << c.Body;
        // Skips the value checks when there is nothing to compare, as dereferencing an empty
        // optional is undefined.
        if (!read || !c.Twelve) continue;
        EXPECT_EQ(wide.Twelve, *c.Twelve) << c.Body;
        EXPECT_EQ(wide.Thirteen, *c.Thirteen) << c.Body;
        EXPECT_EQ(wide.One, *c.One) << c.Body;
    }
}

TEST(JsonFields, KeepTheirLastNonNullValue) {
    // Keys that differ only in case feed the same member, so total goes 1, 2 and then stays 2 at
    // the null. In the entry, number ends at 2 and flag at true for the same reason, while the
    // second text replaces x with y.
    const auto sheet = readSheet(
        R"({"total":1,"TOTAL":2,"total":null,
            "entries":[{"number":1,"NUMBER":2,"Number":null,"flag":true,"flag":null,
                        "text":"x","text":"y"}]})");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->Total, 2);
    EXPECT_EQ(entries(*sheet), (std::vector<EntryValues>{{"y", 2, true}}));
}

// An array field read a second or third time is read over what is there, position by position.
TEST(JsonArrayFields, AreReadOverTheElementsAlreadyThere) {
    struct Case {
        const char* Name;
        const char* Body;
        std::vector<EntryValues> Expected;
    };
    // In the first case, position 0 keeps text a and takes number 2, while the null at position 1
    // leaves b untouched. Null for the whole array is different: it empties the field, whereas
    // null for a number, flag or element keeps what is there. In the case with cut positions, the
    // second array drops b and its 9, so the third finds position 1 at its defaults and sets just
    // the flag.
    const Case cases[] = {
        {"SecondKeepsWhatItLeavesOut",
         R"({"entries":[{"text":"a","number":1},{"text":"b"}],
             "entries":[{"number":2},null]})",
         {{"a", 2, false}, {"b", 0, false}}},
        {"LongerSecondAddsFreshEntries",
         R"({"entries":[{"text":"a"}],"entries":[{"flag":true},{"number":5}]})",
         {{"a", 0, true}, {"", 5, false}}},
        {"ShorterSecondCutsTheRest",
         R"({"entries":[{"text":"a"},{"text":"b"}],"entries":[{}]})",
         {{"a", 0, false}}},
        {"EmptySecondEmpties", R"({"entries":[{"text":"a"}],"entries":[]})", {}},
        {"NullSecondEmpties", R"({"entries":[{"text":"a"}],"entries":null})", {}},
        {"ThirdReadsOverSecond",
         R"({"entries":[{"text":"a"}],"entries":[{"number":1}],"entries":[{"flag":true}]})",
         {{"a", 1, true}}},
        // What a shorter array cut off is gone: a later, longer one starts there afresh.
        {"ThirdFindsCutPositionsEmpty",
         R"({"entries":[{"text":"a"},{"text":"b","number":9}],
             "entries":[{"number":1}],
             "entries":[{"flag":true},{"flag":true}]})",
         {{"a", 1, true}, {"", 0, true}}},
        {"NullElementOfFreshPositionIsEmpty", R"({"entries":[null,null]})", {{}, {}}},
        {"FoldedKeyIsTheSameArray",
         R"({"entries":[{"text":"a"}],"ENTRIES":[{"number":3}]})",
         {{"a", 3, false}}},
    };
    for (const auto& c : cases) {
        const auto sheet = readSheet(c.Body);
        // Ends the test on a failed read, because the next line dereferences the sheet.
        ASSERT_TRUE(sheet) << c.Name;
        EXPECT_EQ(entries(*sheet), c.Expected) << c.Name;
    }
}

TEST(JsonArrayFields, TakeOnlyArraysOfObjectsOrNulls) {
    // One wrong element fails the document; it is not skipped or replaced by an empty entry. The
    // last two values check that commas may stand only between elements.
    for (const char* value :
         {"{}", "\"x\"", "1", "true", "[1]", "[\"a\"]", "[[]]", "[true]", "[{},]", "[,{}]"})
        EXPECT_FALSE(readSheet("{\"entries\":" + std::string(value) + "}")) << value;
}

TEST(JsonDocuments, AreOneValueWithOnlyJsonWhitespaceAround) {
    EXPECT_TRUE(
        readSheet(" \t\r\n{ \t\r\n\"entries\" \t\r\n: \t\r\n[ \t\r\n{ \t\r\n\"text\" \t\r\n: "
                  "\t\r\n\"a\" \t\r\n} \t\r\n] \t\r\n} \t\r\n"));
    // Null is accepted in place of the root object, just as it is for fields and array elements.
    EXPECT_TRUE(readSheet("null"));
    // JSON whitespace is space, tab, carriage return and line feed, so a byte order mark, form
    // feed, vertical tab or no-break space around the object is an error. A second value after the
    // first is refused too, as is a root that is neither object nor null. The two bodies with key
    // x show that values without a field are still checked for syntax.
    for (const char* body :
         {"", " ", "{}{}", "{} null", "{}x", "\xEF\xBB\xBF{}", "\f{}", "{}\v", "\xC2\xA0{}",
          "{\"x\":{a\":1}}", "{\"x\":[1 2]}", "[]", "\"{}\"", "1", "nul", "nullnull", "{"})
        EXPECT_FALSE(readSheet(body)) << body;
}

}  // namespace
