#include "gateway_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/gateway_strings.h"
#include "text/display.h"

// Gateways are written with designated initializers naming only the fields that matter; every
// other field is meant to be empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string R = "\xef\xbf\xbd";  // U+FFFD

std::string spaces(std::size_t n) {
    std::string out(n, ' ');
    return out;
}

// What a table writer hands on, whole and piece by piece.
struct Written {
    std::string Text;
    std::vector<std::size_t> Pieces;

    TextSink sink() {
        return [this](std::string_view piece) {
            Text += piece;
            Pieces.push_back(piece.size());
        };
    }
};

// The rows of the live table for these gateways, without its heading and footer.
std::string liveRows(const std::vector<GatewayStrings>& servers) {
    ServerList list(kRecordsBudget);
    for (const GatewayStrings& server : servers) EXPECT_TRUE(appendGateway(list, server));
    Written written;
    writeLiveTable(list, written.sink());
    const std::string& text = written.Text;
    const std::size_t begin = text.find('\n', text.find('\n') + 1) + 1;
    const std::string footer = "\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n";
    EXPECT_TRUE(text.ends_with(footer));
    return text.substr(begin, text.size() - footer.size() - begin);
}

TEST(TableWriter, HeadingsOfBothTables) {
    for (const auto& [width, location] :
         {std::pair{kLiveLocationHeadingWidth, "LOCATION" + spaces(17)},
          std::pair{kRegistryLocationWidth, "LOCATION" + spaces(20)}}) {
        Written written;
        TableWriter table(written.sink());
        table.heading(width);
        table.finish();
        EXPECT_EQ(written.Text, "NODE ID" + spaces(5) + " " + location + " ENDPOINT HOST" +
                                    spaces(15) + " LATENCY   \n" + std::string(72, '-') + "\n");
    }
}

// A live row is "%-12s %s %-20s %-28s %d ms": ID, flag, country " - " city, host, latency, each
// width counted in code points, after what the terminal safety makes of the text.
TEST(TableWriter, LiveRows) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const struct {
        const char* Name;
        GatewayStrings Gateway;
        std::string Expected;
    } cases[] = {
        {"plain",
         {.ID = "in-mum-01",
          .Country = "India",
          .City = "Mumbai",
          .Flag = "🇮🇳",
          .Host = "in-mum-01.vantorel.example",
          .BasePingMs = 14},
         "in-mum-01   " + spaces(1) + "🇮🇳 India - Mumbai" + spaces(6) +
             " in-mum-01.vantorel.example   14 ms\n"},
        // Six code points for seven bytes: the escape becomes one U+FFFD.
        {"escape sequence in the ID",
         {.ID = "a\x1b[2Jb", .Country = "X", .City = "Y", .Flag = "", .Host = "h", .BasePingMs = 1},
         "a" + R + "[2Jb" + spaces(6) + "  X - Y" + spaces(15) + " h" + spaces(27) + " 1 ms\n"},
        {"C1 control, DEL, tab and newline",
         {.ID = "id",
          .Country = "Ger\xc2\x9bmany",
          .City = "a\x7f\t\nb",
          .Flag = "F",
          .Host = "h",
          .BasePingMs = 2},
         "id" + spaces(10) + " F Ger" + R + "many - a" + R + R + R + "b" + spaces(4) + " h" +
             spaces(27) + " 2 ms\n"},
        // Each byte that starts no well-formed sequence is a code point of its own.
        {"invalid bytes",
         {.ID = "\xff",
          .Country = "Mu\xe2\x82",
          .City = "\xc0\xaf",
          .Flag = "\xf0\x9f",
          .Host = "\xed\xa0\x80",
          .BasePingMs = 3},
         R + spaces(11) + " " + R + R + " Mu" + R + R + " - " + R + R + spaces(11) + " " + R + R +
             R + spaces(25) + " 3 ms\n"},
        {"reordering controls and separators",
         {.ID = "\u202eid",
          .Country = "a\u2066b",
          .City = "c\u2028",
          .Flag = "",
          .Host = "h\u2029",
          .BasePingMs = 4},
         R + "id" + spaces(9) + "  a" + R + "b - c" + R + spaces(12) + " h" + R + spaces(26) +
             " 4 ms\n"},
        // The joiner and the variation selector are not controls: flag sequences need them.
        {"emoji sequence flag",
         {.ID = "x",
          .Country = "A",
          .City = "B",
          .Flag = "🏳️‍🌈",
          .Host = "h",
          .BasePingMs = 5},
         "x" + spaces(11) + " 🏳️‍🌈 A - B" + spaces(15) + " h" + spaces(27) + " 5 ms\n"},
        {"widths in code points, not bytes",
         {.ID = "ñandú-01",
          .Country = "日本",
          .City = "東京都",
          .Flag = "🇯🇵",
          .Host = "bücher.example",
          .BasePingMs = 6},
         "ñandú-01" + spaces(4) + " 🇯🇵 日本 - 東京都" + spaces(12) + " bücher.example" +
             spaces(14) + " 6 ms\n"},
        {"texts exactly as wide as their columns",
         {.ID = "abcdefghijkl",
          .Country = "Netherlands",
          .City = "Zwolle",
          .Flag = "🇳🇱",
          .Host = "h234567890123456789012345678",
          .BasePingMs = 7},
         "abcdefghijkl 🇳🇱 Netherlands - Zwolle h234567890123456789012345678 7 ms\n"},
        {"longer texts printed whole",
         {.ID = "abcdefghijklmno",
          .Country = "Bosnia and Herzegovina",
          .City = "Sarajevo",
          .Flag = "🇧🇦",
          .Host = "a-very-long-host-name.sarajevo.vantorel.example",
          .BasePingMs = 8},
         "abcdefghijklmno 🇧🇦 Bosnia and Herzegovina - Sarajevo "
         "a-very-long-host-name.sarajevo.vantorel.example 8 ms\n"},
        {"everything empty",
         {},
         spaces(12) + "  " + " - " + spaces(17) + " " + spaces(28) + " 0 ms\n"},
        {"negative latency",
         {.ID = "n", .BasePingMs = -5},
         "n" + spaces(11) + "  " + " - " + spaces(17) + " " + spaces(28) + " -5 ms\n"},
        {"lowest latency",
         {.ID = "n", .BasePingMs = kMin},
         "n" + spaces(11) + "  " + " - " + spaces(17) + " " + spaces(28) +
             " -9223372036854775808 ms\n"},
        {"highest latency",
         {.ID = "n", .BasePingMs = kMax},
         "n" + spaces(11) + "  " + " - " + spaces(17) + " " + spaces(28) +
             " 9223372036854775807 ms\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(liveRows({c.Gateway}), c.Expected) << c.Name;
}

// A registry row is "%-12s %-28s %-28s %d ms", the flag inside the location text.
TEST(TableWriter, RegistryRows) {
    Written written;
    TableWriter table(written.sink());
    table.row(kRegistryRow,
              {"nl-ams-01", "🇳🇱 Netherlands — Amsterdam", "nl-ams-01.vantorel.example"}, 118);
    table.row(kRegistryRow, {"uk-lon-01", "🇬🇧 UK — London", "uk-lon-01.vantorel.example"}, 124);
    table.finish();
    EXPECT_EQ(written.Text,
              "nl-ams-01    🇳🇱 Netherlands — Amsterdam   nl-ams-01.vantorel.example   118 ms\n"
              "uk-lon-01    🇬🇧 UK — London" +
                  spaces(14) + " uk-lon-01.vantorel.example   124 ms\n");
    EXPECT_EQ(written.Pieces.size(), 1u);
}

// Rows go out in pieces of at least a chunk, each ending with a whole row, so that nothing waits
// behind a row and no row is split between two writes when rows are short.
TEST(TableWriter, ShortRowsGoOutInChunksOfWholeRows) {
    std::vector<GatewayStrings> servers(3000, {.ID = "de-fra-01",
                                               .Country = "Germany",
                                               .City = "Frankfurt",
                                               .Flag = "🇩🇪",
                                               .Host = "de-fra-01.vantorel.example",
                                               .BasePingMs = 110});
    ServerList list(kRecordsBudget);
    for (const GatewayStrings& server : servers) ASSERT_TRUE(appendGateway(list, server));
    Written written;
    writeLiveTable(list, written.sink());
    const std::string row =
        "de-fra-01    🇩🇪 Germany - Frankfurt  de-fra-01.vantorel.example   110 ms\n";
    ASSERT_GT(written.Pieces.size(), 2u);
    std::string rows;
    for (std::size_t i = 0; i < servers.size(); ++i) rows += row;
    EXPECT_EQ(liveRows(servers), rows);
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < written.Pieces.size(); ++i) {
        EXPECT_GE(written.Pieces[i], TableWriter::kChunk);
        EXPECT_LT(written.Pieces[i], TableWriter::kChunk + row.size());
        at += written.Pieces[i];
        EXPECT_EQ(written.Text[at - 1], '\n');
    }
}

// A text longer than a whole chunk, as a hostile directory may send: the row is written a piece
// at a time, whole, and the padding of the cells after it is still right.
TEST(TableWriter, RowLongerThanAChunk) {
    std::string host;
    std::string safeHost;
    for (std::size_t i = 0; host.size() < 3 * TableWriter::kChunk; ++i) {
        const char* const parts[] = {"abc", "\x1b", "日本", "🇩🇪", "\xe2\x80\xae", "\xff"};
        const char* const safe[] = {"abc", "\xef\xbf\xbd", "日本",
                                    "🇩🇪",  "\xef\xbf\xbd", "\xef\xbf\xbd"};
        host += parts[i % 6];
        safeHost += safe[i % 6];
    }
    const std::vector<GatewayStrings> servers = {
        {.ID = "long", .Country = "A", .City = "B", .Flag = "", .Host = host, .BasePingMs = 9},
        {.ID = "next", .Country = "C", .City = "D", .Flag = "", .Host = "h", .BasePingMs = 10},
    };
    EXPECT_EQ(liveRows(servers), "long" + spaces(8) + "  A - B" + spaces(15) + " " + safeHost +
                                     " 9 ms\n" + "next" + spaces(8) + "  C - D" + spaces(15) +
                                     " h" + spaces(27) + " 10 ms\n");
    // The same long text as a location, padded by its code points: none to add.
    std::string ascii(2 * TableWriter::kChunk, 'x');
    EXPECT_EQ(liveRows({{.ID = "i", .Country = ascii, .City = "", .Flag = "", .Host = "h"}}),
              "i" + spaces(11) + "  " + ascii + " - " + " h" + spaces(27) + " 0 ms\n");
}

}  // namespace
