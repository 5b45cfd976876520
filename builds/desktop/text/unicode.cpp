#include "text/unicode.h"

#include <utf8proc.h>

Utf8Step nextUtf8Step(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    if (bytes[0] < 0x80) return {bytes[0], 1, true};
    // utf8proc rejects truncated, overlong and surrogate sequences; such a byte stands alone.
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size()), &codePoint);
    if (length <= 0) return {bytes[0], 1, false};
    return {static_cast<char32_t>(codePoint), static_cast<std::size_t>(length), true};
}
