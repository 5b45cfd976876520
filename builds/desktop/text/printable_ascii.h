// Finding printable ASCII, a space to a tilde: the bytes a text from the network may take to the
// terminal as they are, one byte a code point. Most texts of a directory are nothing else, so
// the question is asked of every text in every row, and answered here a word or sixteen bytes
// at a time: SSE2 where it is there (every x86-64), 64-bit words elsewhere. Every load lies
// within the text; a short text is covered by two loads that overlap rather than run past it.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/short_bytes.h"

namespace printable {

constexpr bool isPrintableAscii(char c) {
    return c >= 0x20 && c < 0x7F;
}

// A high bit in each byte of `word` that is a control, DEL, or of 0x80 and above: one taken
// from a control sets it, as does one added to DEL, and the bytes above 0x7F have it already.
// Borrows and carries cross only out of marked bytes (those below 0x20 and 0xFF) and only
// upwards, so they can mark bytes above a marked one but never below it: the lowest marked byte
// is always exact.
template <class Word>
constexpr Word notPrintableBytes(Word word) {
    constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
    return ((word - kOnes * 0x20) | word | (word + kOnes)) & (kOnes * 0x80);
}

#ifdef __SSE2__
// A bit for each of the sixteen bytes at `p` that is not printable ASCII.
[[gnu::always_inline]] inline unsigned notPrintableMask(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes of 0x80 and above are negative as signed bytes: below the space like controls.
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F)))));
}
#endif

// Whether every byte of the text is printable ASCII.
[[gnu::always_inline]] inline bool isPrintableAscii(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
#ifdef __SSE2__
    if (n >= 16) {
        const char* const last = p + n - 16;
        for (; p < last; p += 16) {
            if (notPrintableMask(p) != 0) return false;
        }
        return notPrintableMask(last) == 0;
    }
#endif
    // The test of a whole word for none marked holds whatever the byte order.
    if (n >= 8) {
        const char* const last = p + n - 8;
        for (; p < last; p += 8) {
            if (notPrintableBytes(shortbytes::load64(p)) != 0) return false;
        }
        return notPrintableBytes(shortbytes::load64(last)) == 0;
    }
    if (n >= 4) {
        return (notPrintableBytes(shortbytes::load32(p)) |
                notPrintableBytes(shortbytes::load32(p + n - 4))) == 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!isPrintableAscii(p[i])) return false;
    }
    return true;
}

// Where the first byte in [p, end) is that is not printable ASCII; `end` when there is none.
inline const char* findNotPrintableAscii(const char* p, const char* end) {
#ifdef __SSE2__
    if (end - p >= 16) {
        for (; end - p >= 16; p += 16) {
            if (const unsigned mask = notPrintableMask(p); mask != 0)
                return p + std::countr_zero(mask);
        }
        if (p == end) return end;
        // The last sixteen, overlapping bytes already known to be printable.
        const unsigned mask = notPrintableMask(end - 16);
        return mask != 0 ? end - 16 + std::countr_zero(mask) : end;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // The lowest marked byte of a word is the first stop in it; of two words that overlap,
        // the second is looked at only when the first has none.
        if (end - p >= 8) {
            for (; end - p >= 8; p += 8) {
                if (const std::uint64_t stops = notPrintableBytes(shortbytes::load64(p)))
                    return p + (std::countr_zero(stops) >> 3);
            }
            if (p == end) return end;
            const std::uint64_t stops = notPrintableBytes(shortbytes::load64(end - 8));
            return stops != 0 ? end - 8 + (std::countr_zero(stops) >> 3) : end;
        }
    }
    while (p != end && isPrintableAscii(*p)) ++p;
    return p;
}

}  // namespace printable
