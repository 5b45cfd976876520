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
// every byte of it once and in order, however it moves; and the block stays at its first size,
// the default or the one asked for, until what the reader keeps passes half of it.
TEST(BodyBuffer, PassesAnyBodyThroughWhatTheReaderKeeps) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kDefault = BodyBuffer::kBlockBytes;
    const struct {
        std::size_t Block;  // asked for before the first byte; kBlockBytes is the default
        std::size_t Step;
        std::size_t Kept;  // what the reader still holds after each step
        bool Grows;
    } cases[] = {
        {kDefault, 1000, 0, false},
        {kDefault, 96 * kKiB, 0, false},
        {kDefault, 96 * kKiB, 40 * kKiB, false},
        {kDefault, 7, 3, false},
        {kDefault, kDefault, 0, false},
        {kDefault, 1000, kDefault / 2 + 1, true},
        {kDefault, 64 * kKiB, kDefault, true},
        {128 * kKiB, 32 * kKiB, 0, false},
        {128 * kKiB, 32 * kKiB, 30 * kKiB, false},
        {128 * kKiB, 1000, 64 * kKiB + 1, true},
        {2 * BodyBuffer::kMinRoom, 100, 20 * kKiB, false},
    };
    const std::string body = pattern(std::size_t{5} << 20);
    for (const auto& c : cases) {
        const std::size_t block = c.Block;
        BodyBuffer buffer;
        if (block != kDefault) buffer.useBlocksOf(block);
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
                << block << " " << c.Step << " " << c.Kept;
            const std::size_t go = unread.size() - std::min(unread.size(), c.Kept);
            seen.append(unread.substr(0, go));
            buffer.release(unread.data() + go);
        }
        seen.append(buffer.unread());
        EXPECT_EQ(seen, body) << block << " " << c.Step << " " << c.Kept;
        EXPECT_EQ(buffer.total(), body.size());
        EXPECT_EQ(grew, c.Grows) << block << " " << c.Step << " " << c.Kept;
    }
}

// Asked for smaller blocks once bytes are held, the buffer moves them into one at once when they
// fill no more than half of it, and otherwise keeps its block; a request below twice the least
// room gets that, the smallest block that never has to grow for what it holds.
TEST(BodyBuffer, MovesToSmallerBlocksWithWhatItHolds) {
    constexpr std::size_t kKiB = 1024;
    const struct {
        std::size_t Held;
        std::size_t Asked;
        std::size_t Room;  // what makeRoom gives next
    } cases[] = {
        {0, 128 * kKiB, 128 * kKiB},
        {10, 128 * kKiB, 128 * kKiB - 10},
        {64 * kKiB, 128 * kKiB, 64 * kKiB},
        {64 * kKiB + 1, 128 * kKiB, BodyBuffer::kBlockBytes - 64 * kKiB - 1 - 7},
        {5, 1, 2 * BodyBuffer::kMinRoom - 5},
    };
    for (const auto& c : cases) {
        BodyBuffer buffer;
        const std::string held = pattern(c.Held + 7);
        write(buffer, held);
        buffer.release(buffer.unread().data() + 7);  // the reader is past the first bytes
        buffer.useBlocksOf(c.Asked);
        EXPECT_EQ(buffer.unread(), std::string_view(held).substr(7)) << c.Held << " " << c.Asked;
        EXPECT_EQ(buffer.makeRoom().size(), c.Room) << c.Held << " " << c.Asked;
        EXPECT_EQ(buffer.total(), held.size());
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
