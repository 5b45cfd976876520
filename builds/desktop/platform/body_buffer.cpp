#include "platform/body_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

std::span<char> BodyBuffer::makeRoom() {
    if (capacity_ - end_ < kMinRoom) {
        const std::size_t unread = end_ - begin_;
        // Moving is cheap while the reader holds little; once it holds more than half the block,
        // moving would come round again and again, so the block doubles instead.
        std::size_t capacity = std::max(capacity_, kBlockBytes);
        while (capacity - unread < kMinRoom || unread > capacity / 2) capacity *= 2;
        if (capacity == capacity_) {
            std::memmove(block_.get(), block_.get() + begin_, unread);
        } else {
            std::unique_ptr<char[]> block(new (std::nothrow) char[capacity]);
            if (!block) return {};
            if (unread != 0) std::memcpy(block.get(), block_.get() + begin_, unread);
            block_ = std::move(block);
            capacity_ = capacity;
        }
        begin_ = 0;
        end_ = unread;
    }
    return {block_.get() + end_, capacity_ - end_};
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
