#include "platform/body_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

std::span<char> BodyBuffer::makeRoom() {
    if (capacity_ - end_ < kMinRoom) {
        const std::size_t unread = end_ - begin_;
        // Moving is cheap while the reader holds little; once it holds more than half the block,
        // moving would come round again and again, so the block doubles instead.
        std::size_t capacity = std::max(capacity_, blockBytes_);
        while (capacity - unread < kMinRoom || unread > capacity / 2) capacity *= 2;
        if (capacity == capacity_) {
            std::memmove(block_.get(), block_.get() + begin_, unread);
            begin_ = 0;
            end_ = unread;
        } else if (!moveTo(capacity)) {
            return {};
        }
    }
    return {block_.get() + end_, capacity_ - end_};
}

void BodyBuffer::useBlocksOf(std::size_t bytes) {
    // Half of the block can be held with the least room still after it.
    blockBytes_ = std::max(bytes, 2 * kMinRoom);
    // Where no new block can be had, the one in use serves as well.
    if (capacity_ > blockBytes_ && end_ - begin_ <= blockBytes_ / 2) (void)moveTo(blockBytes_);
}

bool BodyBuffer::moveTo(std::size_t capacity) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[capacity]);
    if (!block) return false;
    const std::size_t unread = end_ - begin_;
    if (unread != 0) std::memcpy(block.get(), block_.get() + begin_, unread);
    block_ = std::move(block);
    capacity_ = capacity;
    begin_ = 0;
    end_ = unread;
    return true;
}

void BodyBuffer::wrote(std::size_t count) {
    end_ += count;
    total_ += count;
}

void BodyBuffer::release(const char* upTo) {
    if (!block_) return;
    const char* begin = block_.get() + begin_;
    if (upTo < begin || upTo > block_.get() + end_) return;
    begin_ += static_cast<std::size_t>(upTo - begin);
    // Nothing held: the next bytes start at the front again, where the cache has them.
    if (begin_ == end_) begin_ = end_ = 0;
}
