// The decoded body on its way from the transfer's thread to the reader: one fixed ring of bytes,
// written at one end by the thread that runs the transfer and read at the other by the thread
// that reads the body. Every index is read and changed under the one mutex, and each side touches
// only the bytes the indices give it, so the ring's bytes are never read and written at once. It
// never grows: when it is full the writer waits for the reader, so the transfer goes no faster
// than the body is read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

class BodyQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // The ring's size. Throws std::bad_alloc.
    explicit BodyQueue(std::size_t capacity);
    BodyQueue(const BodyQueue&) = delete;
    BodyQueue& operator=(const BodyQueue&) = delete;

    // The writer's side. room() waits until some of the ring is free, and gives at most
    // `most` bytes of it, in one piece; it is empty once the reader has closed the queue or
    // `deadline` has passed. wrote(n) hands the first n bytes of the last room to the reader.
    // finish() says that nothing more will be written.
    std::span<char> room(std::size_t most, Clock::time_point deadline);
    void wrote(std::size_t count);
    void finish();

    // The reader's side. take() copies what is queued into `out`, as much as fits, and gives the
    // number of bytes copied; with `wait`, it first waits until something is queued, the writer
    // has finished or `deadline` has passed. drained() is true once the writer has finished and
    // every byte it wrote has been taken. close() tells the writer that nothing more will be
    // taken.
    std::size_t take(std::span<char> out, bool wait, Clock::time_point deadline);
    bool drained() const;
    void close();

  private:
    std::unique_ptr<char[]> ring_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;  // bytes were written, or the writer finished
    std::condition_variable freed_;   // bytes were taken, or the reader closed
    // Counted from the start, never wrapped: the ring's offset is the count modulo its size.
    std::size_t written_ = 0;
    std::size_t taken_ = 0;
    bool finished_ = false;
    bool closed_ = false;
};
