#include "platform/body_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Writes `bytes` through as many rooms as they need, as the decoder does.
void write(BodyBuffer& buffer, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::span<char> room = buffer.makeRoom();
        ASSERT_GE(room.size(), BodyBuffer::kMinRoom);
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        buffer.wrote(n);
        bytes.remove_prefix(n);
    }
}

std::string pattern(std::size_t size, std::size_t from = 0) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (from + i) % 23);
    return text;
}

// A reader that keeps `kept` bytes behind each step and takes `step` at a time sees the body,
// every byte of it once and in order, however it moves; and the block stays at its first size
// until what the reader keeps passes half of it.
TEST(BodyBuffer, PassesAnyBodyThroughWhatTheReaderKeeps) {
    const std::size_t block = BodyBuffer::kBlockBytes;
    constexpr std::size_t kKiB = 1024;
    const struct {
        std::size_t Step;
        std::size_t Kept;  // what the reader still holds after each step
        bool Grows;
    } cases[] = {
        {1000, 0, false},
        {96 * kKiB, 0, false},
        {96 * kKiB, 40 * kKiB, false},
        {7, 3, false},
        {block, 0, false},
        {1000, block / 2 + 1, true},
        {64 * kKiB, block, true},
    };
    const std::string body = pattern(std::size_t{5} << 20);
    for (const auto& c : cases) {
        BodyBuffer buffer;
        std::string seen;          // what the reader has let go, in order
        std::uintptr_t front = 0;  // the first block's
        bool grew = false;         // unread bytes were seen outside it
        for (std::size_t at = 0; at < body.size(); at += c.Step) {
            write(buffer, std::string_view(body).substr(at, c.Step));
            const std::string_view unread = buffer.unread();
            const auto begin = reinterpret_cast<std::uintptr_t>(unread.data());
            if (front == 0) front = begin;
            grew = grew || begin < front || begin + unread.size() > front + block;
            ASSERT_EQ(unread, std::string_view(body).substr(seen.size(), unread.size()))
                << c.Step << " " << c.Kept;
            const std::size_t go = unread.size() - std::min(unread.size(), c.Kept);
            seen.append(unread.substr(0, go));
            buffer.release(unread.data() + go);
        }
        seen.append(buffer.unread());
        EXPECT_EQ(seen, body) << c.Step << " " << c.Kept;
        EXPECT_EQ(buffer.total(), body.size());
        EXPECT_EQ(grew, c.Grows) << c.Step << " " << c.Kept;
    }
}

// Releasing everything starts the next bytes at the front again; a release outside what is
// unread changes nothing.
TEST(BodyBuffer, ReleasesOnlyWhatItHolds) {
    BodyBuffer buffer;
    buffer.release(nullptr);  // nothing held yet
    write(buffer, "first,second");
    const char* front = buffer.unread().data();
    buffer.release(front + 6);
    EXPECT_EQ(buffer.unread(), "second");
    const std::string elsewhere = "x";
    buffer.release(elsewhere.data());
    buffer.release(front + 2);  // already released
    EXPECT_EQ(buffer.unread(), "second");
    buffer.release(buffer.unread().data() + buffer.unread().size());
    EXPECT_TRUE(buffer.unread().empty());
    write(buffer, "third");
    EXPECT_EQ(buffer.unread(), "third");
    EXPECT_EQ(buffer.unread().data(), front);
    EXPECT_EQ(buffer.total(), 17u);
}

}  // namespace
