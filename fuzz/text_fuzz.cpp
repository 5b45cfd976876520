// Feeds arbitrary bytes to the padding, quoting, upper-casing and terminal-safety helpers.

#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"
#include "support/display_helpers.h"
#include "text/display.h"

// Splits each input into a pad width and a text, runs every helper on that same text, and checks
// each result against the text's code point count or the output rules.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // One byte keeps the width within 0 to 255, so padding stays small.
    const std::size_t width = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t length = countCodePoints(text);

    const std::string padded = padRight(text, width);
    check(padded.starts_with(text));
    check(countCodePoints(padded) == (length > width ? length : width));

    const std::string quotedText = doubleQuoted(text);
    // The size test comes first, so a lone quote cannot pass as both ends.
    check(quotedText.size() >= 2 && quotedText.front() == '"' && quotedText.back() == '"');
    check(isWellFormedUtf8(quotedText));
    check(!hasControls(quotedText));
    check(!hasLayoutControls(quotedText));

    const std::string upper = upperCased(text);
    check(isWellFormedUtf8(upper));
    check(countCodePoints(upper) == length);

    const std::string safe = withoutControls(text);
    check(isWellFormedUtf8(safe));
    // Holds for malformed input too: each stray byte counts as one.
    check(countCodePoints(safe) == length);
    check(!hasControls(safe));
    check(!hasLayoutControls(safe));
    return 0;
}
