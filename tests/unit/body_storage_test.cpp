#include "platform/body_storage.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::size_t pageSize() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void append(BodyStorage& storage, const std::string& bytes) {
    const std::span<char> room = storage.makeRoom();
    ASSERT_GE(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    storage.wrote(bytes.size());
}

// Which of the pages from `start` on have memory, as the kernel tells; empty where it will not.
std::vector<bool> residentPages(const char* start, std::size_t pages) {
    std::vector<unsigned char> flags(pages);
    if (::mincore(const_cast<char*>(start), pages * pageSize(), flags.data()) != 0) return {};
    std::vector<bool> resident;
    resident.reserve(pages);
    for (const unsigned char flag : flags) resident.push_back((flag & 1) != 0);
    return resident;
}

TEST(BodyStorage, KeepsWhatIsWrittenWhereItIs) {
    BodyStorage storage;
    ASSERT_TRUE(storage.reserve(std::size_t{64} << 20));
    EXPECT_EQ(storage.makeRoom().size(), std::size_t{64} << 20);
    append(storage, "first part,");
    const std::string_view early = storage.written();
    for (int i = 0; i < 1000; ++i)
        append(storage, std::string(1000, static_cast<char>('a' + i % 26)));
    // The view taken early still shows its bytes where they were: nothing moved.
    EXPECT_EQ(storage.written().data(), early.data());
    EXPECT_EQ(early, "first part,");
    EXPECT_EQ(storage.written().size(), 11u + 1000u * 1000u);
    EXPECT_EQ(storage.written().substr(11 + 999 * 1000, 3), "lll");
}

TEST(BodyStorage, TakesNoMoreThanItsCapacity) {
    const struct {
        std::size_t Capacity;
    } cases[] = {{1}, {pageSize() - 1}, {pageSize()}, {pageSize() + 1}, {0}};
    for (const auto& c : cases) {
        BodyStorage storage;
        ASSERT_TRUE(storage.reserve(c.Capacity)) << c.Capacity;
        EXPECT_EQ(storage.makeRoom().size(), c.Capacity);
        std::memset(storage.makeRoom().data(), 'x', c.Capacity);
        storage.wrote(c.Capacity);
        EXPECT_TRUE(storage.makeRoom().empty()) << c.Capacity;
        EXPECT_EQ(storage.written(), std::string(c.Capacity, 'x')) << c.Capacity;
    }
    BodyStorage impossible;
    EXPECT_FALSE(impossible.reserve(SIZE_MAX));
}

// Released pages go back to the system: only the whole pages before the mark, never the one
// the mark is in, nor anything past what is written.
TEST(BodyStorage, GivesReleasedPagesBack) {
    const std::size_t page = pageSize();
    BodyStorage storage;
    ASSERT_TRUE(storage.reserve(16 * page));
    append(storage, std::string(6 * page, 'x'));
    const char* base = storage.written().data();
    const std::vector<bool> before = residentPages(base, 6);
    if (before.empty()) GTEST_SKIP() << "the kernel does not say which pages are resident";
    EXPECT_EQ(before, std::vector<bool>(6, true));

    storage.release(base + 2 * page + page / 2);  // two whole pages and half of the third
    EXPECT_EQ(residentPages(base, 6), (std::vector<bool>{false, false, true, true, true, true}));
    EXPECT_EQ(storage.written().substr(2 * page), std::string(4 * page, 'x'));

    storage.release(base + 100 * page);  // past what is written: up to the written end only
    EXPECT_EQ(residentPages(base, 6), std::vector<bool>(6, false));
    append(storage, "more");
    EXPECT_EQ(storage.written().substr(6 * page), "more");
    EXPECT_EQ(storage.written().data(), base);

    storage.release(base);  // nothing before the start
    storage.release(nullptr);
    EXPECT_EQ(storage.written().substr(6 * page), "more");
}

TEST(BodyStorage, MovesItsReservationAlong) {
    BodyStorage storage;
    ASSERT_TRUE(storage.reserve(1024));
    append(storage, "kept");
    const char* where = storage.written().data();
    BodyStorage moved(std::move(storage));
    EXPECT_EQ(moved.written(), "kept");
    EXPECT_EQ(moved.written().data(), where);
    BodyStorage assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.written(), "kept");
    EXPECT_TRUE(storage.written().empty());  // NOLINT(bugprone-use-after-move): moved from
    EXPECT_TRUE(storage.makeRoom().empty());
}

}  // namespace
