#include "directory_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Expected servers are written with designated initializers naming only the fields that matter;
// every other field is meant to be empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

void PrintTo(const Server& s, std::ostream* os) {
    *os << "{ID \"" << s.ID << "\", Country \"" << s.Country << "\", City \"" << s.City
        << "\", Flag \"" << s.Flag << "\", Host \"" << s.Host << "\", Endpoint \"" << s.Endpoint
        << "\", BasePingMs " << s.BasePingMs << ", SupportsTor " << s.SupportsTor << ", Status \""
        << s.Status << "\"}";
}

void PrintTo(const ServerResponse& r, std::ostream* os) {
    *os << "{Count " << r.Count << ", Servers [";
    for (const Server& s : r.Servers) {
        PrintTo(s, os);
        *os << ' ';
    }
    *os << "]}";
}

namespace {

ServerResponse listing(const std::vector<Server>& servers, std::int64_t count = 0) {
    ServerResponse response{count, {}};
    for (const Server& server : servers) EXPECT_TRUE(response.Servers.append(server));
    return response;
}

const std::optional<ServerResponse> kFails = std::nullopt;
const ServerResponse kEmpty{};

struct DocumentCase {
    const char* Name;
    std::string Body;
    std::optional<ServerResponse> Expected;  // nothing: the decode fails
    bool Usable;
};

void PrintTo(const DocumentCase& c, std::ostream* os) {
    *os << c.Name;
}

class DirectoryDocuments : public testing::TestWithParam<DocumentCase> {};

TEST_P(DirectoryDocuments, DecodeToTheirRecords) {
    const auto decoded = decodeServerResponse(GetParam().Body);
    EXPECT_EQ(decoded, GetParam().Expected);
    EXPECT_EQ(isUsable(decoded), GetParam().Usable);
}

const Server kFull{"in-mum-01",
                   "India",
                   "Mumbai",
                   "\xF0\x9F\x87\xAE\xF0\x9F\x87\xB3",
                   "mum1.example.net",
                   "198.51.100.7:51820",
                   42,
                   true,
                   "online"};

INSTANTIATE_TEST_SUITE_P(
    Gateways, DirectoryDocuments,
    testing::Values(
        DocumentCase{"EveryField",
                     R"({"count":1,"servers":[{"id":"in-mum-01","country":"India",
                        "city":"Mumbai","flag":"\ud83c\uddee\ud83c\uddf3",
                        "host":"mum1.example.net","endpoint":"198.51.100.7:51820",
                        "basePingMs":42,"supportsTor":true,"status":"online"}]})",
                     listing({kFull}, 1), true},
        DocumentCase{"OnlyAnId", R"({"servers":[{"id":"in-mum-01"}]})",
                     listing({{.ID = "in-mum-01"}}), true},
        DocumentCase{"CountPlaysNoPart", R"({"count":3,"servers":[]})", listing({}, 3), false},
        DocumentCase{"PingAsString", R"({"servers":[{"id":"a","basePingMs":"14"}]})", kFails,
                     false},
        DocumentCase{"PingWithFraction", R"({"servers":[{"id":"a","basePingMs":14.0}]})", kFails,
                     false},
        DocumentCase{"PingWithExponent", R"({"servers":[{"id":"a","basePingMs":1e2}]})", kFails,
                     false},
        DocumentCase{"PingLargest", R"({"servers":[{"basePingMs":9223372036854775807}]})",
                     listing({{.BasePingMs = INT64_MAX}}), true},
        DocumentCase{"PingOneBeyondLargest", R"({"servers":[{"basePingMs":9223372036854775808}]})",
                     kFails, false},
        DocumentCase{"PingSmallest", R"({"servers":[{"basePingMs":-9223372036854775808}]})",
                     listing({{.BasePingMs = INT64_MIN}}), true},
        DocumentCase{"PingOneBelowSmallest", R"({"servers":[{"basePingMs":-9223372036854775809}]})",
                     kFails, false},
        DocumentCase{"PingLeadingZero", R"({"servers":[{"basePingMs":012}]})", kFails, false},
        DocumentCase{"TorAsString", R"({"servers":[{"supportsTor":"true"}]})", kFails, false},
        DocumentCase{"TorAsNumber", R"({"servers":[{"supportsTor":1}]})", kFails, false},
        DocumentCase{"IdAsNumber", R"({"servers":[{"id":7}]})", kFails, false},
        DocumentCase{"StatusAsObject", R"({"servers":[{"id":"a","status":{}}]})", kFails, false},
        DocumentCase{"CountAsString", R"({"count":"1","servers":[{"id":"a"}]})", kFails, false},
        DocumentCase{"MismatchAfterGoodServers",
                     R"({"servers":[{"id":"a"},{"id":"b"}],"count":true})", kFails, false},
        DocumentCase{"ServersAsObject", R"({"servers":{"id":"a"}})", kFails, false},
        DocumentCase{"ServerAsString", R"({"servers":["in-mum-01"]})", kFails, false},
        DocumentCase{"ServerAsArray", R"({"servers":[[{"id":"a"}]]})", kFails, false},
        DocumentCase{"NestedExtrasSkipped",
                     R"({"region":{"servers":[1,2]},"servers":[{"id":"a","extra":{"id":"b",
                        "list":[{"x":[null,true,-1.5e3,"\u00e9"]}]},"tags":["x",{}]}]})",
                     listing({{.ID = "a"}}), true},
        DocumentCase{"SecondValue", R"({"servers":[{"id":"a"}]} {"servers":[]})", kFails, false},
        DocumentCase{"TrailingText", R"({"servers":[{"id":"a"}]}x)", kFails, false},
        DocumentCase{"TrailingWhitespace", "{\"servers\":[{\"id\":\"a\"}]} \t\r\n",
                     listing({{.ID = "a"}}), true},
        DocumentCase{"FieldNamesCapitalised", R"({"Servers":[{"ID":"a","BasePingMs":5}]})",
                     listing({{.ID = "a", .BasePingMs = 5}}), true},
        DocumentCase{"KeysInCapitals", R"({"SERVERS":[{"HOST":"h","SUPPORTSTOR":true}]})",
                     listing({{.Host = "h", .SupportsTor = true}}), true},
        DocumentCase{"LongSFoldsToS",
                     "{\"\xC5\xBF"
                     "ervers\":[{\"\xC5\xBF"
                     "tatu\xC5\xBF\":\"up\"}]}",
                     listing({{.Status = "up"}}), true},
        DocumentCase{"DotlessIMatchesNothing",
                     "{\"servers\":[{\"id\":\"a\",\"\xC4\xB1"
                     "d\":\"b\"}]}",
                     listing({{.ID = "a"}}), true},
        DocumentCase{"EscapedKey", R"({"\u0073ervers":[{"\u0069D":"a"}]})", listing({{.ID = "a"}}),
                     true},
        DocumentCase{"TopLevelNull", "null", kEmpty, false},
        DocumentCase{"TopLevelNullInWhitespace", " null\n", kEmpty, false},
        DocumentCase{"EmptyObject", "{}", kEmpty, false},
        DocumentCase{"SingleNullServer", R"({"servers":[null]})", listing({{}}), true},
        DocumentCase{"ByteOrderMark", "\xEF\xBB\xBF{\"servers\":[{\"id\":\"a\"}]}", kFails, false},
        DocumentCase{"EmptyBody", "", kFails, false},
        DocumentCase{"WhitespaceBody", " \r\n\t", kFails, false},
        DocumentCase{"TopLevelArray", R"([{"id":"a"}])", kFails, false},
        DocumentCase{"TopLevelString", R"("servers")", kFails, false},
        DocumentCase{"IdThenCapitalId", R"({"servers":[{"id":"a","ID":"b"}]})",
                     listing({{.ID = "b"}}), true},
        DocumentCase{"IdThenNull", R"({"servers":[{"id":"a","id":null}]})", listing({{.ID = "a"}}),
                     true},
        DocumentCase{"NullsLeaveFieldsEmpty",
                     R"({"count":null,"servers":[{"id":null,"basePingMs":null,
                        "supportsTor":null}]})",
                     listing({{}}), true},
        DocumentCase{"ServersTwiceReadOver",
                     R"({"servers":[{"id":"a","host":"h"}],"servers":[{"id":"b"}]})",
                     listing({{.ID = "b", .Host = "h"}}), true},
        DocumentCase{"ServersTwiceNullElementKeeps",
                     R"({"servers":[{"id":"a"},{"id":"b"}],"servers":[null,{"host":"h"}]})",
                     listing({{.ID = "a"}, {.ID = "b", .Host = "h"}}), true},
        DocumentCase{"ServersTwiceSecondLonger",
                     R"({"servers":[{"id":"a"}],"servers":[{"host":"h"},{"id":"c"}]})",
                     listing({{.ID = "a", .Host = "h"}, {.ID = "c"}}), true},
        DocumentCase{"ServersTwiceSecondShorter",
                     R"({"servers":[{"id":"a"},{"id":"b"}],"servers":[{"host":"h"}]})",
                     listing({{.ID = "a", .Host = "h"}}), true},
        DocumentCase{"ServersThenNull", R"({"servers":[{"id":"a"}],"servers":null})", kEmpty,
                     false},
        DocumentCase{"ServersThenEmpty", R"({"servers":[{"id":"a"}],"servers":[]})", kEmpty, false},
        DocumentCase{"ServersTwiceUnderTwoSpellings",
                     R"({"servers":[{"id":"a","host":"h"}],"Servers":[{"id":"b"}]})",
                     listing({{.ID = "b", .Host = "h"}}), true},
        DocumentCase{"ServersThriceThirdReadsOverSecond",
                     R"({"servers":[{"id":"a","host":"h"}],"servers":[{"id":"b"}],
                        "servers":[{"city":"c"}]})",
                     listing({{.ID = "b", .City = "c", .Host = "h"}}), true},
        DocumentCase{"ServersThriceCutPositionsStartEmpty",
                     R"({"servers":[{"id":"a"},{"id":"b","host":"h"}],"servers":[{}],
                        "servers":[{"city":"c"},{"city":"d"}]})",
                     listing({{.ID = "a", .City = "c"}, {.City = "d"}}), true},
        DocumentCase{"ServersThriceAfterNull",
                     R"({"servers":[{"id":"a"}],"servers":null,"servers":[{"city":"c"}]})",
                     listing({{.City = "c"}}), true},
        DocumentCase{"ServersInsideServerSkipped",
                     R"({"servers":[{"id":"a","servers":[{"id":"b"}]}]})", listing({{.ID = "a"}}),
                     true},
        DocumentCase{
            "TextsUnescaped",
            R"({"servers":[{"id":"a\"b\\c","city":"S\u00e3o Paulo","host":"\ud800"}]})",
            listing({{.ID = "a\"b\\c", .City = "S\xC3\xA3o Paulo", .Host = "\xEF\xBF\xBD"}}), true},
        DocumentCase{"InvalidUtf8Replaced",
                     "{\"servers\":[{\"id\":\"a\xFF"
                     "b\",\"city\":\"\xC3\"}]}",
                     listing({{.ID = "a\xEF\xBF\xBD"
                                     "b",
                               .City = "\xEF\xBF\xBD"}}),
                     true},
        DocumentCase{"RawControlInText", "{\"servers\":[{\"id\":\"a\x1B[31m\"}]}", kFails, false},
        DocumentCase{"TrailingCommaInServer", R"({"servers":[{"id":"a",}]})", kFails, false},
        DocumentCase{"TrailingCommaInServers", R"({"servers":[{"id":"a"},]})", kFails, false},
        DocumentCase{"MissingComma", R"({"servers":[{"id":"a" "host":"h"}]})", kFails, false},
        DocumentCase{"UnclosedTopLevel", R"({"servers":[{"id":"a"}])", kFails, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// A well-formed document cut anywhere is no JSON, and the reader must stop at the end of the
// bytes it was given (the address sanitizer sees any read past them).
TEST(DirectoryTruncation, FailsAtEveryCut) {
    const std::string body =
        R"({"count":2,"servers":[{"id":"in-mum-01","city":"S\u00e3o \ud83d\ude00",)"
        "\"flag\":\"\xF0\x9F\x87\xAE\xF0\x9F\x87\xB3\",\"basePingMs\":-12,\"supportsTor\":false,"
        R"("extra":{"a":[1.5e-3,true,null,"x\"y"]}},null]})";
    ASSERT_TRUE(isUsable(decodeServerResponse(body)));
    for (std::size_t length = 0; length < body.size(); ++length) {
        const std::string cut = body.substr(0, length);  // own allocation, exact size
        EXPECT_FALSE(decodeServerResponse(cut)) << "cut after " << length << " bytes";
    }
}

// Arrays and objects nest at most 10000 deep, the top-level object being the first level.
std::string nestedInSkippedKey(int levels) {
    // {"x": then alternating arrays and objects, so that both kinds of level are counted.
    std::string open = "{\"x\":", close = "}";
    for (int level = 2; level <= levels; ++level) {
        open += level % 2 == 0 ? "[" : "{\"k\":";
        close += level % 2 == 0 ? ']' : '}';
    }
    std::reverse(close.begin(), close.end());
    // An object opened last, with its key, still needs a value.
    return open + (levels % 2 == 1 ? "0" : "") + close;
}

std::string nestedInServer(int levels) {
    // Levels 1 to 3 are the top object, the servers array and the server object.
    const int below = levels - 3;
    return R"({"servers":[{"id":"x","extra":)" + std::string(below, '[') + std::string(below, ']') +
           "}]}";
}

TEST(DirectoryNesting, TenThousandLevelsDecodeAndOneMoreFails) {
    struct Case {
        const char* Where;
        std::string (*Document)(int);
        bool UsableAtLimit;
    };
    const Case cases[] = {
        {"skipped key at the top level", nestedInSkippedKey, false},
        {"skipped key of a server", nestedInServer, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Where);
        const auto atLimit = decodeServerResponse(c.Document(10000));
        EXPECT_TRUE(atLimit.has_value());
        EXPECT_EQ(isUsable(atLimit), c.UsableAtLimit);
        EXPECT_FALSE(decodeServerResponse(c.Document(10001)));
        // Far beyond the limit, where a recursive reader would run out of stack.
        EXPECT_FALSE(decodeServerResponse(c.Document(1000000)));
    }
}

TEST(DirectoryNesting, CountsEveryOpenContainerOnce) {
    EXPECT_TRUE(decodeServerResponse(nestedInSkippedKey(2)));
    EXPECT_TRUE(decodeServerResponse(nestedInSkippedKey(3)));
    // Sibling containers do not add up: depth is how many are open at once.
    std::string wide = "{\"x\":[";
    for (int i = 0; i < 20000; ++i) wide += "[],{},";
    wide += "0]}";
    EXPECT_TRUE(decodeServerResponse(wide));
}

// The public conformance corpus, each case embedded as the value of a key that matches no field.
TEST(DirectoryConformanceCorpus, AcceptsEveryValidAndRejectsEveryInvalidValue) {
    int accepted = 0, rejected = 0;
    for (const auto& entry : std::filesystem::directory_iterator(JSON_TEST_SUITE_DIR)) {
        const std::string name = entry.path().filename().string();
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string value{std::istreambuf_iterator<char>(file), {}};
        const auto decoded =
            decodeServerResponse(R"({"servers":[{"id":"x","extra":)" + value + "}]}");
        if (name.starts_with("y_")) {
            EXPECT_TRUE(isUsable(decoded)) << name;
            ++accepted;
        } else if (name.starts_with("n_")) {
            EXPECT_FALSE(decoded.has_value()) << name;
            ++rejected;
        }
        // i_ cases may go either way; that they decode without a fault is what is checked.
    }
    EXPECT_GE(accepted, 95);
    EXPECT_GE(rejected, 188);
}

}  // namespace
