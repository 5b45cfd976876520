// Where a response body passes through on its way to the reader: one small block, decoded into at
// its end and read from its start. What the reader is done with is dropped, and what it still
// holds moves to the front when the end is reached, so a body of any size goes through the same
// few hundred KiB, which stay in the cache. The block grows only when what the reader holds fills
// more than half of it (a token longer than that), and then stays as large.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

class BodyBuffer {
  public:
    // The size of the block at first, unless useBlocksOf says otherwise.
    static constexpr std::size_t kBlockBytes = std::size_t{384} * 1024;
    // The least room makeRoom() gives: below it, what is unread moves to the front first.
    static constexpr std::size_t kMinRoom = std::size_t{32} * 1024;

    // Makes room at the end, moving what is unread to the front or growing the block when little
    // is left, and returns it: at least kMinRoom bytes, empty only when memory ran out.
    std::span<char> makeRoom();
    // The first `count` bytes of the last room now hold body bytes.
    void wrote(std::size_t count);

    // Blocks of `bytes` (at least twice kMinRoom) from now on, for a body that comes in smaller
    // pieces than the inflater writes: a larger block, whose pages it would only cycle through, is
    // left for one of this size at once, where what is unread fits in half of it.
    void useBlocksOf(std::size_t bytes);

    // What arrived and was not released. It may move when room is made.
    std::string_view unread() const { return {block_.get() + begin_, end_ - begin_}; }
    // The bytes of unread() before `upTo` will not be read again.
    void release(const char* upTo);
    // Every byte written since the start, released or not.
    std::size_t total() const { return total_; }

  private:
    // Moves what is unread to the front of a new block of `capacity`; false when none can be had.
    bool moveTo(std::size_t capacity);

    std::unique_ptr<char[]> block_;
    std::size_t capacity_ = 0;
    std::size_t blockBytes_ = kBlockBytes;  // the least block makeRoom takes
    std::size_t begin_ = 0;                 // unread() is [begin_, end_)
    std::size_t end_ = 0;
    std::size_t total_ = 0;
};
