/*
 * Runs short command lines through parseOptions and checks the status, the error text and the
 * values they leave, then checks the help that usageText builds from the same table. The
 * declarations tie each option name to a member of Values, so a parsed result can be read back
 * member by member. A row of the case table may leave out trailing expectations that equal the
 * defaults, and one loop feeds the rows to the parser in turn.
 */
#include "text/options.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The same shape as the program's own table: three text options, then three switches.
struct Values {
    std::string Api;
    std::string Connect;
    std::string Proto;
    bool Servers = false;
    bool Status = false;
    bool Gui = false;
};

// The defaults for api and proto are repeated in Case, and the defaults and descriptions in the
// usage test, so a change here has to be made there too. The order is not alphabetical (servers,
// status, gui), which lets the usage test show that usageText sorts.
constexpr std::array kDeclarations = {
    textOption("api", &Values::Api, "https://api.example/v1", "API base"),
    textOption("connect", &Values::Connect, "", "Node"),
    textOption("proto", &Values::Proto, "wireguard", "Protocol"),
    switchOption("servers", &Values::Servers, "List"),
    switchOption("status", &Values::Status, "Status"),
    switchOption("gui", &Values::Gui, "GUI"),
};

struct Case {
    std::vector<std::string_view> Args;
    ParseStatus Status;
    std::string Error;  // when Failed
    // Expected values when Parsed: the switches that are on (s, t, g), then the three texts.
    std::string Switches = "";
    // Has to equal the default in kDeclarations: the row for "-servers" ends after "s" and so
    // expects the text options untouched.
    std::string Api = "https://api.example/v1";
    std::string Connect = "";
    std::string Proto = "wireguard";
};

// The letters come in this fixed order whatever the command line says: "--gui=T --status=1
// --servers=True" still gives "stg".
std::string switchesOf(const Values& values) {
    std::string on;
    if (values.Servers) on += 's';
    if (values.Status) on += 't';
    if (values.Gui) on += 'g';
    return on;
}

constexpr auto P = ParseStatus::Parsed;
constexpr auto H = ParseStatus::HelpRequested;
constexpr auto F = ParseStatus::Failed;

TEST(ParseOptions, FollowsTheCommandLineRules) {
    const Case cases[] = {
        {{}, P, ""},
        {{"-servers"}, P, "", "s"},
        {{"--servers", "--status", "--gui"}, P, "", "stg"},
        {{"--api=a=b"}, P, "", "", "a=b"},
        {{"-api", "x"}, P, "", "", "x"},
        {{"--api", "--servers"}, P, "", "", "--servers"},  // a text option takes the next word
        {{"--api", "-h"}, P, "", "", "-h"},
        {{"--api="}, P, "", "", ""},
        {{"--connect=", "x"}, P, "", "", "https://api.example/v1", ""},  // an empty joined value
                                                                         // takes nothing more
        {{"--proto", "a", "--proto", "b"},
         P,
         "",
         "",
         "https://api.example/v1",
         "",
         "b"},  // last value wins
        {{"--gui=false"}, P, ""},
        {{"--gui", "--gui=0"}, P, ""},
        {{"--gui=T", "--status=1", "--servers=True"}, P, "", "stg"},
        {{"--gui", "false"}, P, "", "g"},  // a switch never takes the next word
        {{"extra", "--servers"}, P, ""},   // parsing stops at the first word
        {{"--servers", "extra", "--bogus"}, P, "", "s"},
        {{"-", "--servers"}, P, ""},
        {{"--", "--servers"}, P, ""},
        {{"", "--servers"}, P, ""},
        {{"-h"}, H, ""},
        {{"--help"}, H, ""},
        {{"-help=no"}, H, ""},
        {{"--h=1"}, H, ""},
        {{"--servers", "-h", "--bogus"}, H, ""},
        {{"-h", "--bogus"}, H, ""},
        {{"--bogus"}, F, "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, F, "flag provided but not defined: -bogus"},
        {{"--Servers"}, F, "flag provided but not defined: -Servers"},  // names are case-sensitive
        {{"--bogus", "-h"}, F, "flag provided but not defined: -bogus"},
        {{"--proto"}, F, "flag needs an argument: -proto"},
        {{"--gui=yes"}, F, "invalid boolean value \"yes\" for -gui: parse error"},
        {{"--gui="}, F, "invalid boolean value \"\" for -gui: parse error"},
        {{"--status=tRUE"}, F, "invalid boolean value \"tRUE\" for -status: parse error"},
        {{"--gui=\x1b"}, F, "invalid boolean value \"\\x1b\" for -gui: parse error"},
        {{"---servers"}, F, "bad flag syntax: ---servers"},
        {{"-=x"}, F, "bad flag syntax: -=x"},
        {{"--=x"}, F, "bad flag syntax: --=x"},
        {{"--=", "--bogus"}, F, "bad flag syntax: --="},
    };
    for (const Case& c : cases) {
        std::string argsText;
        // A space follows each word, so an empty argument shows in the trace as a lone space.
        for (auto a : c.Args) argsText += std::string(a) + " ";
        SCOPED_TRACE(argsText);
        const ParsedOptions<Values> parsed = parseOptions(kDeclarations, c.Args);
        // A wrong status ends the whole test, later rows included, because the comparisons below
        // depend on it; the EXPECT checks let the loop go on.
        ASSERT_EQ(parsed.Status, c.Status);
        EXPECT_EQ(parsed.Error, c.Error);
        // Values are compared only after a successful parse, so rows for help and failure leave
        // those fields at their defaults. The error is checked before this, so a help request must
        // also come with an empty one.
        if (c.Status != P) continue;
        EXPECT_EQ(parsed.Options.Api, c.Api);
        EXPECT_EQ(parsed.Options.Connect, c.Connect);
        EXPECT_EQ(parsed.Options.Proto, c.Proto);
        EXPECT_EQ(switchesOf(parsed.Options), c.Switches);
    }
}

TEST(UsageText, ListsOptionsAlphabeticallyWithDeclaredDefaults) {
    // A text option shows the word "string" after its name, a switch does not. The empty default
    // of connect gets no "(default ...)" part.
    EXPECT_EQ(usageText("./prog", kDeclarations),
              "Usage of ./prog:\n"
              "  -api string\n    \tAPI base (default \"https://api.example/v1\")\n"
              "  -connect string\n    \tNode\n"
              "  -gui\n    \tGUI\n"
              "  -proto string\n    \tProtocol (default \"wireguard\")\n"
              "  -servers\n    \tList\n"
              "  -status\n    \tStatus\n");
}

}  // namespace
