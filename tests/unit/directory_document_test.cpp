#include "directory_document.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/gateway_strings.h"

#if defined(__SANITIZE_ADDRESS__)
#define VANTOREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_ADDRESS_SANITIZER 1
#endif
#endif

// Expected servers are written with designated initializers naming only the fields that matter;
// every other field is meant to be empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

DirectoryStrings listing(std::vector<GatewayStrings> servers, std::int64_t count = 0) {
    return {count, std::move(servers)};
}

const std::optional<DirectoryStrings> kFails = std::nullopt;
const DirectoryStrings kEmpty{};

// Hands a body over in pieces, as the HTTPS client does, each call making the next piece
// available right after the last. What the reader still needs moves at every call, into a block
// of exactly its size, and the block before is overwritten and freed (under the address sanitizer
// a read of it is reported), so that a reader going back to bytes it let go, a position it failed
// to move, or records pointing into the body, show.
class PieceSource final : public json::Source {
  public:
    // The body is cut before each offset in `cuts` (increasing, within the body).
    PieceSource(std::string_view body, std::vector<std::size_t> cuts)
        : body_(body), cuts_(std::move(cuts)) {}

    std::string_view first() {
        place(0, nextCut());
        return {block_.data(), block_.size()};
    }

    Bytes more(const char* end, const char* keep) override {
        const char* begin = block_.data();
        EXPECT_EQ(end, begin + block_.size()) << "asked for more before the end";
        EXPECT_TRUE(keep >= begin && keep <= end) << "keeps bytes it let go, or not yet given";
        const std::size_t from =
            keep >= begin && keep <= end ? begin_ + static_cast<std::size_t>(keep - begin) : begin_;
        longestKept_ = std::max(longestKept_, static_cast<std::size_t>(end_ - from));
        place(from, nextCut());
        return {block_.data(), block_.data() + block_.size()};
    }

    // Overwrites what is left, as the client's buffer is reused once the decode is over.
    void scribbleAll() { std::fill(block_.begin(), block_.end(), 'x'); }
    std::size_t given() const { return end_; }
    // The most the reader kept at once behind the end of what it had.
    std::size_t longestKept() const { return longestKept_; }

  private:
    std::size_t nextCut() {
        while (next_ < cuts_.size() && cuts_[next_] <= end_) ++next_;
        return next_ < cuts_.size() ? cuts_[next_++] : body_.size();
    }
    void place(std::size_t begin, std::size_t end) {
        std::vector<char> block(body_.begin() + static_cast<std::ptrdiff_t>(begin),
                                body_.begin() + static_cast<std::ptrdiff_t>(end));
        scribbleAll();
        block_ = std::move(block);
        begin_ = begin;
        end_ = end;
    }

    std::string_view body_;
    std::vector<std::size_t> cuts_;
    std::vector<char> block_;  // the body's bytes from begin_ to end_
    std::size_t next_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t longestKept_ = 0;
};

std::vector<std::size_t> everyNth(std::size_t n, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = n; at < size; at += n) cuts.push_back(at);
    return cuts;
}

// Decodes `body` in the pieces `cuts` make, then overwrites the body before the result is looked
// at: the records must hold everything themselves.
std::optional<DirectoryStrings> decodeInPieces(std::string_view body, std::vector<std::size_t> cuts,
                                               std::size_t* longestKept = nullptr) {
    PieceSource source(body, std::move(cuts));
    std::optional<ServerResponse> decoded =
        decodeServerResponse(source.first(), source, kRecordsBudget);
    source.scribbleAll();
    if (longestKept != nullptr) *longestKept = source.longestKept();
    return stringsOf(decoded);
}

struct DocumentCase {
    const char* Name;
    std::string Body;
    std::optional<DirectoryStrings> Expected;  // nothing: the decode fails
    bool Usable;
};

void PrintTo(const DocumentCase& c, std::ostream* os) {
    *os << c.Name;
}

class DirectoryDocuments : public testing::TestWithParam<DocumentCase> {};

TEST_P(DirectoryDocuments, DecodeToTheirRecords) {
    std::string body = GetParam().Body;
    const auto decoded = decodeWhole(body);
    EXPECT_EQ(stringsOf(decoded), GetParam().Expected);
    EXPECT_EQ(isUsable(decoded), GetParam().Usable);
    // The records hold their own texts: the body can go once it is decoded.
    body.assign(body.size(), 'x');
    EXPECT_EQ(stringsOf(decoded), GetParam().Expected);
}

// However the body is cut into pieces, it decodes as it does whole.
TEST_P(DirectoryDocuments, DecodeTheSameInPieces) {
    const std::string& body = GetParam().Body;
    for (std::size_t cut = 0; cut <= body.size(); ++cut)
        EXPECT_EQ(decodeInPieces(body, {cut}), GetParam().Expected) << "cut at " << cut;
    for (std::size_t piece : {1, 2, 3, 7, 16})
        EXPECT_EQ(decodeInPieces(body, everyNth(piece, body.size())), GetParam().Expected)
            << "pieces of " << piece;
}

const GatewayStrings kFull{"in-mum-01",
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
    ASSERT_TRUE(isUsable(decodeWhole(body)));
    for (std::size_t length = 0; length < body.size(); ++length) {
        const std::string cut = body.substr(0, length);  // own allocation, exact size
        EXPECT_FALSE(decodeWhole(cut)) << "cut after " << length << " bytes";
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
        const auto atLimit = decodeWhole(c.Document(10000));
        EXPECT_TRUE(atLimit.has_value());
        EXPECT_EQ(isUsable(atLimit), c.UsableAtLimit);
        EXPECT_FALSE(decodeWhole(c.Document(10001)));
        // Far beyond the limit, where a recursive reader would run out of stack.
        EXPECT_FALSE(decodeWhole(c.Document(1000000)));
    }
}

TEST(DirectoryNesting, CountsEveryOpenContainerOnce) {
    EXPECT_TRUE(decodeWhole(nestedInSkippedKey(2)));
    EXPECT_TRUE(decodeWhole(nestedInSkippedKey(3)));
    // Sibling containers do not add up: depth is how many are open at once.
    std::string wide = "{\"x\":[";
    for (int i = 0; i < 20000; ++i) wide += "[],{},";
    wide += "0]}";
    EXPECT_TRUE(decodeWhole(wide));
}

// The public conformance corpus, each case embedded as the value of a key that matches no field.
TEST(DirectoryConformanceCorpus, AcceptsEveryValidAndRejectsEveryInvalidValue) {
    int accepted = 0, rejected = 0;
    for (const auto& entry : std::filesystem::directory_iterator(JSON_TEST_SUITE_DIR)) {
        const std::string name = entry.path().filename().string();
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string value{std::istreambuf_iterator<char>(file), {}};
        const auto decoded = decodeWhole(R"({"servers":[{"id":"x","extra":)" + value + "}]}");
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

// A document that exercises every token kind near piece boundaries: escapes and surrogate pairs,
// invalid UTF-8 and multi-byte characters, escaped and folded keys, numbers, literals, skipped
// values, and the second "servers" read over the first.
std::string mixedDocument(int servers) {
    std::string out = "{ \"count\" : " + std::to_string(servers) + ",\n \"servers\":[";
    for (int i = 0; i < servers; ++i) {
        const std::string n = std::to_string(i);
        if (i > 0) out += ",\n  ";
        if (i % 11 == 5) {
            out += "null";
            continue;
        }
        out += "{\"id\":\"gw-" + n + "\",\"country\":\"\\u00c9ire \\ud83c\\uddee\\ud83c\\uddea\",";
        out += "\"city\":\"M\xC3\xBCnchen \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 \xFF\xC3\",";
        out += "\"fl\\u0061g\":\"\\ud800\\n\\t\\\"\\/\",\"HOST\" : \"h" + n + ".example\",";
        out += "\"basePingMs\":" + std::to_string(i % 3 == 0 ? -i : i * 1000003) + ",";
        out += "\"supportsTor\":" + std::string(i % 2 == 0 ? "true" : "false") + ",";
        out += "\"extra\":{\"a\":[1.5e-3,-0,true,null,\"x\\\"y\",{}],\"b\":{\"c\":[[]]}},";
        out += "\"\xC5\xBFtatus\":\"online\",\"endpoint\":null}";
    }
    out += "],\"servers\":[";
    for (int i = 0; i < servers - 1; ++i) out += i == 0 ? "{\"id\":\"again\"}" : ",null";
    return out + "]}";
}

TEST(DirectoryPieces, DecodeAsTheWholeAndKeepOnlyTheTokenInProgress) {
    const std::string body = mixedDocument(40);
    const auto decoded = decodeWhole(body);
    ASSERT_TRUE(isUsable(decoded));
    const auto whole = stringsOf(decoded);
    ASSERT_EQ(whole->Servers.size(), 39u);
    EXPECT_EQ(whole->Servers[0].ID, "again");
    EXPECT_EQ(whole->Servers[1].City,
              "M\xC3\xBCnchen \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 "
              "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(whole->Servers[1].Flag, "\xEF\xBF\xBD\n\t\"/");
    for (std::size_t piece = 1; piece <= 40; ++piece) {
        std::size_t longestKept = 0;
        EXPECT_EQ(decodeInPieces(body, everyNth(piece, body.size()), &longestKept), whole)
            << "pieces of " << piece;
        // What the reader holds on to is at most one token: a key from its opening quote
        // ("supportsTor" with its quotes is 13 bytes) or an escape (a surrogate pair is 12),
        // never a whole object or text.
        EXPECT_LE(longestKept, 13u) << "pieces of " << piece;
    }
}

// The records of one array take at most kRecordsBudget bytes: a body the client accepts
// cannot make it build more, however small its elements.
std::string emptyServers(std::size_t count) {
    std::string body = "{\"servers\":[";
    body.reserve(body.size() + count * 3 + 2);
    for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
    return body + "]}";
}

TEST(DirectoryBudget, StopsADocumentOfTwentyTwoMillionEmptyServers) {
    const std::string body = emptyServers(22'000'000);  // 64 MiB, the largest body accepted
    ASSERT_LE(body.size(), kRecordsBudget);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decodeWhole(body));
    // Arriving in pieces, it is stopped once the budget is spent: most of it is never asked for.
    PieceSource source(body, everyNth(std::size_t{64} * 1024, body.size()));
    EXPECT_FALSE(decodeServerResponse(source.first(), source, kRecordsBudget));
    EXPECT_LT(source.given(), body.size() / 4);
    // Generous: the budget is spent in well under a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The budget is the caller's: the same body decodes within one that holds its gateways and fails
// within one that does not, whole or in pieces.
TEST(DirectoryBudget, IsTheOneTheCallerGives) {
    const std::string body = emptyServers(20'000);
    const struct {
        std::size_t Budget;
        bool Decodes;
    } cases[] = {{std::size_t{4} << 20, true}, {std::size_t{64} << 10, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(decodeWhole(body, c.Budget).has_value(), c.Decodes) << c.Budget;
        PieceSource source(body, everyNth(4096, body.size()));
        EXPECT_EQ(decodeServerResponse(source.first(), source, c.Budget).has_value(), c.Decodes)
            << c.Budget;
    }
}

TEST(DirectoryBudget, CountsRecordsAndTextsAlike) {
    struct Case {
        const char* Name;
        std::string Body;
        bool Decodes;
    };
    // Each invalid byte becomes three bytes of U+FFFD.
    const std::string invalid(kRecordsBudget / 3 + 1, '\xFF');
    const Case cases[] = {
        {"a million servers fit", emptyServers(1'000'000), true},
        {"two million do not", emptyServers(2'000'000), false},
        {"a text of a third of the budget in invalid bytes does not",
         "{\"servers\":[{\"id\":\"" + invalid + "\"}]}", false},
        {"a text of a tenth fits",
         "{\"servers\":[{\"id\":\"" + invalid.substr(0, invalid.size() / 3) + "\"}]}", true},
        {"nor does the same text kept again and again in one server",
         "{\"servers\":[{\"id\":\"" + invalid.substr(0, invalid.size() / 3) + "\",\"id\":\"" +
             invalid.substr(0, invalid.size() / 3) + "\",\"id\":\"" +
             invalid.substr(0, invalid.size() / 3) + "\",\"id\":\"" +
             invalid.substr(0, invalid.size() / 3) + "\"}]}",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeWhole(c.Body).has_value(), c.Decodes) << c.Name;
}

#ifndef VANTOREL_ADDRESS_SANITIZER
// Decodes with no address space left for a mapping, and exits with 0 when the decode failed, 1
// when it did not, 2 when something was thrown.
[[noreturn]] void decodeWithoutMemory(const std::string& body) {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_AS, &none);
    try {
        std::_Exit(decodeWhole(body).has_value() ? 1 : 0);
    } catch (...) {
        std::_Exit(2);
    }
}

// Whether a process here gets no mapping once its address space is limited to nothing. A user-mode
// emulator (qemu running the arm64 build) maps the guest's memory itself and keeps no such limit.
bool addressSpaceLimitHolds() {
    const pid_t child = fork();
    if (child == 0) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_AS, &none);
        void* mapped = mmap(nullptr, std::size_t{1} << 20, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::_Exit(mapped == MAP_FAILED ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// When the records' storage cannot be had, the decode fails like any other: nothing is thrown.
// (Not under the address sanitizer, whose own allocator needs address space to report with.)
TEST(DirectoryBudgetDeathTest, FailsWithoutMemoryRatherThanThrowing) {
    if (!addressSpaceLimitHolds()) GTEST_SKIP() << "no address-space limit holds here";
    std::string body = "{\"servers\":[";
    for (int i = 0; i < 2000; ++i)
        body += (i == 0 ? "{\"id\":\"gw-" : ",{\"id\":\"gw-") + std::to_string(i) + "\"}";
    body += "]}";
    ASSERT_TRUE(isUsable(decodeWhole(body)));
    EXPECT_EXIT(decodeWithoutMemory(body), testing::ExitedWithCode(0), "");
}
#endif

// The list starts in a small block and moves to larger ones: texts and records that cross those
// points, or a text longer than a block, come through whole.
TEST(DirectoryStorage, KeepsWhatCrossesTheFirstBlock) {
    struct Case {
        const char* Name;
        int Servers;
        std::size_t HostLength;
    };
    const Case cases[] = {
        {"many short texts", 3000, 12},
        {"texts crossing the first block", 200, 301},
        {"one text longer than the first block", 1, 100'000},
        {"many short texts past the second block", 10'000, 12},
        {"texts crossing the second block", 1'000, 301},
        {"one text longer than the second block", 1, 300'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string body = "{\"servers\":[";
        std::vector<std::string> hosts;
        for (int i = 0; i < c.Servers; ++i) {
            std::string host = std::to_string(i) + "-";
            host.resize(c.HostLength, static_cast<char>('a' + i % 26));
            body += (i == 0 ? "{\"id\":\"" : ",{\"id\":\"") + std::to_string(i) + "\",\"host\":\"" +
                    host + "\",\"basePingMs\":" + std::to_string(i) + "}";
            hosts.push_back(std::move(host));
        }
        body += "]}";
        const auto decoded = decodeWhole(body);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->Servers.size(), static_cast<std::size_t>(c.Servers));
        for (int i = 0; i < c.Servers; ++i) {
            const GatewayStrings server =
                stringsOf(decoded->Servers, decoded->Servers[static_cast<std::size_t>(i)]);
            ASSERT_EQ(server.ID, std::to_string(i));
            ASSERT_EQ(server.Host, hosts[static_cast<std::size_t>(i)]);
            ASSERT_EQ(server.BasePingMs, i);
        }
        EXPECT_EQ(decodeInPieces(body, everyNth(4096, body.size())), stringsOf(decoded));
    }
}

// Texts written one after another in one server, the first ending anywhere near the end of a
// block below the full one, the next one spilling over it: every byte lands in the list's own
// storage and comes back whole. (Under the address sanitizer this swept a write past the first
// block, when one text ended within the room kept for a length and the next began there.)
TEST(DirectoryStorage, TextsEndingAtEveryPlaceNearEachSmallerBlocksEnd) {
    const std::string longText = "\xC3\xA9\xFF";  // a character, then a byte that becomes U+FFFD
    for (const std::size_t block :
         {json::Storage::kFirstBlockBytes, json::Storage::kSecondBlockBytes,
          json::Storage::kHugePageBlockBytes}) {
        if (block == 0) continue;  // no huge pages here
        const std::size_t room = block - json::Storage::kRecentBytes;
        // Nearer the end for the huge page, whose documents are larger: the records the two
        // servers take begin within these bytes either way.
        const std::size_t before = block > json::Storage::kSecondBlockBytes ? 48 : 112;
        for (const bool invalidBytes : {false, true}) {
            // The longest country, with a byte that becomes U+FFFD at every seventh place from
            // the fourth, and what it decodes to; each length takes the first bytes of both.
            std::string country;
            std::string expected;
            while (country.size() < room + 28) {
                country += invalidBytes && country.size() % 7 == 3 ? '\xFF' : 'c';
                expected += country.back() == '\xFF' ? "\xEF\xBF\xBD" : "c";
            }
            for (std::size_t length = room - before; length <= room + 28; ++length) {
                SCOPED_TRACE(testing::Message() << length << (invalidBytes ? " with U+FFFD" : ""));
                const std::size_t replaced = invalidBytes ? (length + 3) / 7 : 0;
                const std::string body = R"({"servers":[{"id":"gw-1","country":")" +
                                         country.substr(0, length) +
                                         R"(","city":"Mumbai","flag":")" + longText +
                                         R"("},{"id":"gw-2","host":"h.example"}]})";
                const auto decoded = decodeWhole(body);
                ASSERT_TRUE(decoded);
                EXPECT_EQ(stringsOf(*decoded),
                          listing({{.ID = "gw-1",
                                    .Country = expected.substr(0, length + 2 * replaced),
                                    .City = "Mumbai",
                                    .Flag = "\xC3\xA9\xEF\xBF\xBD"},
                                   {.ID = "gw-2", .Host = "h.example"}}));
                EXPECT_EQ(decodeInPieces(body, everyNth(4093, body.size())), stringsOf(decoded));
            }
        }
    }
}

// The answer fuzzing found that corrupted the heap (tests/data/fuzz-found): decoded without a
// write outside the storage, into the two servers it holds.
TEST(DirectoryStorage, FuzzFoundHeapOverflow) {
    std::ifstream file(std::string(FUZZ_FOUND_DIR) + "/directory-heap-overflow.json",
                       std::ios::binary);
    ASSERT_TRUE(file);
    const std::string body{std::istreambuf_iterator<char>(file), {}};
    const auto decoded = stringsOf(decodeWhole(body));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->Servers.size(), 2u);
    EXPECT_EQ(decoded->Servers[0].ID, "gw-1");
    EXPECT_EQ(decoded->Servers[0].City, "Mumbai");
    EXPECT_EQ(decoded->Servers[1], GatewayStrings{});
    EXPECT_EQ(decodeInPieces(body, everyNth(97, body.size())), decoded);
}

// A list moved into another holds its texts there, lets go of what that one held, and grows like
// the original.
TEST(DirectoryStorage, MovedListsKeepTheirTexts) {
    auto original = std::make_unique<ServerResponse>(
        *decodeWhole(R"({"servers":[{"id":"a","city":"x"},{"id":"b","status":"up"}]})"));
    ServerResponse moved = std::move(*original);
    auto replaced = decodeWhole(R"({"servers":[{"id":"replaced","host":"h"}]})");
    ASSERT_TRUE(replaced);
    replaced->Servers = std::move(moved.Servers);
    original.reset();
    const DirectoryStrings expected =
        listing({{.ID = "a", .City = "x"}, {.ID = "b", .Status = "up"}});
    EXPECT_EQ(stringsOf(*replaced), expected);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(appendGateway(replaced->Servers, {.ID = "more", .City = "x"}));
    EXPECT_EQ(replaced->Servers.size(), 1002u);
    EXPECT_EQ(stringsOf(replaced->Servers, replaced->Servers[1001]),
              (GatewayStrings{.ID = "more", .City = "x"}));
}

}  // namespace
