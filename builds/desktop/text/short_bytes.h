// Loads, compares, copies and fills of short runs of bytes by overlapping words, for the innermost
// loops of the decoder and the table formatter: for the few bytes a typical run holds, a call to
// memcmp, memcpy or memset would cost more than the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace shortbytes {

inline std::uint64_t load64(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

inline std::uint32_t load32(const char* p) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
}

// Whether two runs of the same length, 1 to 32 bytes, are equal. Reads only their bytes.
[[gnu::always_inline]] inline bool same(const char* p, const char* q, std::size_t length) {
    if (length >= 8) {
        if (length > 16 &&
            (load64(p + 8) != load64(q + 8) || load64(p + length - 16) != load64(q + length - 16)))
            return false;
        return load64(p) == load64(q) && load64(p + length - 8) == load64(q + length - 8);
    }
    if (length >= 4)
        return load32(p) == load32(q) && load32(p + length - 4) == load32(q + length - 4);
    return p[0] == q[0] && p[length / 2] == q[length / 2] && p[length - 1] == q[length - 1];
}

// Copies `n` bytes; writes exactly [to, to + n), whatever n is.
[[gnu::always_inline]] inline void copy(char* to, const char* from, std::size_t n) {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        const std::uint64_t head = load64(from);
        const std::uint64_t tail = load64(from + n - 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        const std::uint32_t head = load32(from);
        const std::uint32_t tail = load32(from + n - 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Writes `n` bytes of `c`; writes exactly [to, to + n), whatever n is.
[[gnu::always_inline]] inline void fill(char* to, char c, std::size_t n) {
    if (n > 16) {
        std::memset(to, c, n);
        return;
    }
    const std::uint64_t word = std::uint64_t{0x0101010101010101} * static_cast<unsigned char>(c);
    if (n >= 8) {
        std::memcpy(to, &word, 8);
        std::memcpy(to + n - 8, &word, 8);
    } else if (n >= 4) {
        const auto half = static_cast<std::uint32_t>(word);
        std::memcpy(to, &half, 4);
        std::memcpy(to + n - 4, &half, 4);
    } else if (n > 0) {
        to[0] = c;
        to[n / 2] = c;
        to[n - 1] = c;
    }
}

}  // namespace shortbytes
