#include "platform/body_queue.h"

#include <algorithm>
#include <cstring>

BodyQueue::BodyQueue(std::size_t capacity)
    : ring_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

std::span<char> BodyQueue::room(std::size_t most, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const auto free = [this] { return capacity_ - (written_ - taken_); };
    if (!freed_.wait_until(lock, deadline, [&] { return closed_ || free() != 0; }) || closed_) {
        return {};
    }
    // Up to the ring's end at most: the room is one piece, and the next one starts at the front.
    const std::size_t at = written_ % capacity_;
    return {ring_.get() + at, std::min({free(), capacity_ - at, most})};
}

void BodyQueue::wrote(std::size_t count) {
    {
        const std::lock_guard lock(mutex_);
        written_ += count;
    }
    queued_.notify_one();
}

void BodyQueue::finish() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    queued_.notify_one();
}

std::size_t BodyQueue::take(std::span<char> out, bool wait, Clock::time_point deadline) {
    std::size_t start = 0;
    std::size_t queued = 0;
    {
        std::unique_lock lock(mutex_);
        if (wait) {
            queued_.wait_until(lock, deadline, [this] { return finished_ || written_ != taken_; });
        }
        start = taken_;
        queued = std::min(written_ - taken_, out.size());
    }
    if (queued == 0) return 0;
    // Outside the lock: the writer leaves these bytes alone until they are taken, and only this
    // side moves taken_. In two pieces where they wrap round the ring's end.
    const std::size_t at = start % capacity_;
    const std::size_t first = std::min(queued, capacity_ - at);
    std::memcpy(out.data(), ring_.get() + at, first);
    std::memcpy(out.data() + first, ring_.get(), queued - first);
    {
        const std::lock_guard lock(mutex_);
        taken_ += queued;
    }
    freed_.notify_one();
    return queued;
}

bool BodyQueue::drained() const {
    const std::lock_guard lock(mutex_);
    return finished_ && written_ == taken_;
}

void BodyQueue::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    freed_.notify_one();
}
