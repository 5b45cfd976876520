// Text formatted into a buffer of fixed size and handed on each time it fills, so that a long
// output costs neither a write per line nor a second copy of itself in memory.
//
// Formatters copy into the buffer with raw stores, so every store goes through this class:
// reserve(n) makes room for n bytes, then put, fill and putDecimal write within those n and no
// further. Debug and fuzz builds (VANTOREL_CHECKED) check each write against the room reserved
// last, so a bound that a formatter gets wrong stops the program there instead of writing past
// the buffer.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "text/short_bytes.h"

#if !defined(NDEBUG) || defined(VANTOREL_CHECKED)
#define CHUNK_WRITER_CHECKED 1
#else
#define CHUNK_WRITER_CHECKED 0
#endif

// Where the pieces go: standard output in the program, a string in the tests and benchmarks.
using TextSink = std::function<void(std::string_view)>;

class ChunkWriter {
  public:
    // The most bytes putDecimal writes: a sign and 19 digits.
    static constexpr std::size_t kMaxDecimal = 20;

    // Formats into `buffer`, handing what it holds to `sink` when more room is needed and at
    // flush(). The buffer must outlive the writer.
    ChunkWriter(std::span<char> buffer, TextSink sink)
        : begin_(buffer.data()),
          out_(buffer.data()),
          end_(buffer.data() + buffer.size()),
          limit_(buffer.data()),
          sink_(std::move(sink)) {}

    std::size_t capacity() const { return static_cast<std::size_t>(end_ - begin_); }
    // Bytes held, not yet handed on.
    std::size_t size() const { return static_cast<std::size_t>(out_ - begin_); }

    // Room for `n` more bytes, at most capacity(): what is held is handed on first when they do
    // not fit after it. The writes that follow may fill those n bytes and no more.
    void reserve(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - out_)) makeRoom(n);
        limit_ = out_ + n;
    }

    void put(char c) {
        check(1);
        *out_++ = c;
    }
    void put(const char* bytes, std::size_t n) {
        check(n);
        shortbytes::copy(out_, bytes, n);
        out_ += n;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void fill(char c, std::size_t n) {
        check(n);
        shortbytes::fill(out_, c, n);
        out_ += n;
    }
    // The integer in decimal, with a minus sign when negative; needs kMaxDecimal of room.
    void putDecimal(std::int64_t value) {
        check(kMaxDecimal);
        out_ = std::to_chars(out_, out_ + kMaxDecimal, value).ptr;
    }

    // Hands on what is held, if anything.
    void flush();

  private:
    void check([[maybe_unused]] std::size_t n) const {
#if CHUNK_WRITER_CHECKED
        if (n > static_cast<std::size_t>(limit_ - out_))
            checkFailed("written past the room reserved");
#endif
    }
    [[noreturn]] static void checkFailed(const char* what);
    // Out of the way of the formatting: reached once a buffer's worth of bytes.
    [[gnu::noinline]] void makeRoom(std::size_t n);

    char* begin_;
    char* out_;    // where the next byte goes
    char* end_;    // the end of the buffer
    char* limit_;  // the end of the room reserved last; never past end_
    TextSink sink_;
};
