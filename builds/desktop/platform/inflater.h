// Undoing deflate, one stream in its gzip or zlib wrapper at a time, by one of the engines the
// system has: zlib's, which every system has, or a faster one where the system has that.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

enum class InflateResult {
    Ok,       // all that could be done with this input and room was done
    Ended,    // the stream ended, its checks passed; what follows it is left in the input
    Corrupt,  // the bytes are no stream in either wrapper, or a check failed
};

class Inflater {
  public:
    virtual ~Inflater() = default;

    // Takes from the front of `in` (removing what was taken) and writes to `out`, setting `made`
    // to how many bytes it wrote there. With Ok, either `in` is used up and nothing more can come
    // out before more input does, or `out` is full. `out` may be empty. The first stream may be
    // either wrapper, told apart by its first byte; each later one is gzip.
    virtual InflateResult inflate(std::string_view& in, std::span<char> out, std::size_t& made) = 0;

    // Ready for the next stream, after one that Ended; false if the engine cannot go on.
    virtual bool restart() = 0;
};

// zlib's, or nullptr when zlib cannot be loaded or set up.
std::unique_ptr<Inflater> zlibInflater();

// One faster than zlib's, or nullptr when this system has none (or it cannot be loaded). Loading
// it costs about as much as it saves on a 200 KB body, so it is for large ones.
std::unique_ptr<Inflater> fastInflater();
