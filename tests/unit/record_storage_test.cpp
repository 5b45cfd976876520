#include "text/record_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/records_budget.h"

namespace {

struct Record {
    json::Text First;
    json::Text Second;
    std::int64_t Number = 0;
};

// What a text written through the writer is kept as; nothing when it did not fit.
std::optional<json::Text> write(json::Storage& storage, const std::string& bytes,
                                std::size_t piece = 7, bool recurs = false) {
    json::TextWriter writer(storage);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string part = bytes.substr(at, piece);
        if (!writer.put(part.data(), part.size())) return std::nullopt;
    }
    return writer.finish(recurs);
}

// Two texts and a record after each other, the first ending anywhere from well before the end of
// each block below the full one to well after it: the second starts inside the room kept for a
// length, or past the place records begin, and everything comes back whole.
TEST(RecordStorage, TextsAndRecordsAroundTheEndOfEachSmallerBlock) {
    for (const std::size_t block :
         {json::Storage::kFirstBlockBytes, json::Storage::kSecondBlockBytes,
          json::Storage::kHugePageBlockBytes}) {
        if (block == 0) continue;  // no huge pages here
        const std::size_t room = block - json::Storage::kRecentBytes;
        // Every second length near the huge page, each texts of a megabyte and more: the two
        // records still begin within the lengths, and every place a text ends around them is
        // still met by the second text.
        const std::size_t step = block > json::Storage::kSecondBlockBytes ? 2 : 1;
        for (std::size_t length = room - 172; length <= room + 128; length += step) {
            for (std::size_t second = 1; second <= 9; second += step) {
                SCOPED_TRACE(testing::Message() << block << ": " << length << " then " << second);
                json::Records<Record> records(kRecordsBudget);
                ASSERT_TRUE(records.storage().ensureBlock());
                const std::string a(length, 'a');
                const std::string b(second, 'b');
                Record record;
                record.Number = 7;
                // A huge page's worth goes in larger pieces; the last ones still end anywhere.
                const auto first = write(records.storage(), a, length > 65536 ? 4093 : 7);
                const auto next = write(records.storage(), b, 1);
                ASSERT_TRUE(first && next);
                record.First = *first;
                record.Second = *next;
                ASSERT_TRUE(records.append(record));
                // A second record's texts after the first record.
                const auto third = write(records.storage(), std::string(second, 'c'));
                ASSERT_TRUE(third);
                ASSERT_TRUE(records.append({.First = *third, .Second = {}, .Number = 8}));
                EXPECT_EQ(records.text(records[0].First), a);
                EXPECT_EQ(records.text(records[0].Second), b);
                EXPECT_EQ(records[0].Number, 7);
                EXPECT_EQ(records.text(records[1].First), std::string(second, 'c'));
                EXPECT_EQ(records[1].Number, 8);
            }
        }
    }
}

// The writer's every way in checks its room, the code points too; past the budget a write
// fails and leaves what was kept before it as it was.
TEST(RecordStorage, WritesStopAtTheBudget) {
    json::Storage storage(sizeof(Record), kRecordsBudget);
    ASSERT_TRUE(storage.ensureBlock());
    const auto kept = write(storage, "kept");
    ASSERT_TRUE(kept);
    json::TextWriter writer(storage);
    const std::string mebibyte(std::size_t{1} << 20, 'x');
    std::size_t written = 0;
    while (writer.put(mebibyte.data(), mebibyte.size())) written += mebibyte.size();
    EXPECT_LT(written, kRecordsBudget);
    EXPECT_GT(written, kRecordsBudget - 2 * mebibyte.size());
    while (writer.putCodePoint(U'\u00e9')) written += 2;
    while (writer.putByte('y')) ++written;
    EXPECT_FALSE(writer.makeRoom(1));
    EXPECT_FALSE(writer.putCodePoint(U'\u00e9'));
    EXPECT_EQ(storage.text(*kept), "kept");
}

// The budget is the owner's to choose: below a heap block, just past it or well past it, in
// whole 16-byte units or not (the records stay aligned), texts and records together stop just
// short of it, and everything kept before stays whole.
TEST(RecordStorage, StopsAtTheBudgetItIsGiven) {
    const std::string piece(1000, 'p');
    constexpr std::size_t kFirst = json::Storage::kFirstBlockBytes;
    constexpr std::size_t kSecond = json::Storage::kSecondBlockBytes;
    // Where there are no huge pages, the sizes around one are budgets like any other.
    const std::size_t huge = std::max(json::Storage::kHugePageBlockBytes, std::size_t{2} << 20);
    for (const std::size_t budget :
         {std::size_t{8} << 10, kFirst, kFirst + 1, kFirst + 16, kSecond - 16, kSecond, kSecond + 1,
          kSecond + 16, (std::size_t{1} << 20) + 8, huge - 16, huge, huge + 16, 3 * huge}) {
        SCOPED_TRACE(budget);
        json::Records<Record> records(budget);
        ASSERT_TRUE(records.storage().ensureBlock());
        for (std::int64_t number = 0;; ++number) {
            const auto text = write(records.storage(), piece, 300);
            if (!text || !records.append({.First = *text, .Second = {}, .Number = number})) break;
        }
        EXPECT_LE(records.storage().bytesUsed(), budget);
        EXPECT_GT(records.storage().bytesUsed() + 2 * piece.size(), budget);
        ASSERT_FALSE(records.empty());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records.text(records[i].First), piece) << i;
            EXPECT_EQ(records[i].Number, static_cast<std::int64_t>(i));
        }
    }
}

// A recurring text kept recently is given again and takes no room; one that only shares its
// length, its slot or its first bytes, or one that is not said to recur, is kept as it is. Many
// short texts, each kept twice, fall on the same slots: every one still reads back as itself.
TEST(RecordStorage, RecurringTextsAreKeptOnce) {
    json::Storage storage(sizeof(Record), kRecordsBudget);
    ASSERT_TRUE(storage.ensureBlock());
    const auto first = write(storage, "Netherlands", 7, true);
    ASSERT_TRUE(first);
    const std::size_t used = storage.bytesUsed();
    const auto again = write(storage, "Netherlands", 3, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->At, first->At);
    EXPECT_EQ(storage.bytesUsed(), used);
    for (const auto& [text, recurs] : {std::pair{"Netherlandz", true},
                                       {"Netherland", true},
                                       {"Netherlands!", true},
                                       {"Netherlands", false}}) {
        const auto kept = write(storage, text, 7, recurs);
        ASSERT_TRUE(kept) << text;
        EXPECT_NE(kept->At, first->At) << text;
        EXPECT_EQ(storage.text(*kept), text);
    }
    EXPECT_EQ(storage.text(*first), "Netherlands");

    std::vector<std::pair<std::string, json::Text>> kept;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3000; ++i) {
            const std::string text =
                std::string(static_cast<std::size_t>(i % 24), 'x') + std::to_string(i);
            const auto at = write(storage, text.substr(0, 24), 5, true);
            ASSERT_TRUE(at);
            kept.emplace_back(text.substr(0, 24), *at);
        }
    }
    for (const auto& [text, at] : kept) EXPECT_EQ(storage.text(at), text);
}

// A budget that cannot hold even the table of recent texts holds nothing, rather than writing
// past it.
TEST(RecordStorage, ABudgetTooSmallForAnythingTakesNoBlock) {
    json::Records<Record> records(100);
    EXPECT_FALSE(records.storage().ensureBlock());
    EXPECT_FALSE(records.append({}));
    Record record;
    EXPECT_FALSE(records.assign(record.First, "text"));
    EXPECT_TRUE(records.empty());
}

// A text copied in from the storage itself survives the move to the full block it may cause.
TEST(RecordStorage, AssignFromItselfAcrossTheMove) {
    json::Records<Record> records(kRecordsBudget);
    ASSERT_TRUE(records.storage().ensureBlock());
    const std::string big(20'000, 'q');
    const auto first = write(records.storage(), big);
    ASSERT_TRUE(first);
    Record record;
    ASSERT_TRUE(records.assign(record.First, records.text(*first)));
    ASSERT_TRUE(records.append(record));
    EXPECT_EQ(records.text(records[0].First), big);
}

}  // namespace
