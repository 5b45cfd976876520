// What the two gateway tables share: the column headings, their widths and the rule under them.
#pragma once

#include <cstddef>
#include <string>

// Column widths in code points. The location column differs: the built-in registry holds the
// flag inside its location text, the live table prints the flag before a narrower location.
inline constexpr std::size_t kNodeIdWidth = 12;
inline constexpr std::size_t kRegistryLocationWidth = 28;
inline constexpr std::size_t kLiveLocationHeadingWidth = 25;
inline constexpr std::size_t kLiveLocationWidth = 20;
inline constexpr std::size_t kHostWidth = 28;
inline constexpr std::size_t kLatencyHeadingWidth = 10;

// The heading line, with the location heading padded to `locationWidth`, and the rule line.
std::string tableHeading(std::size_t locationWidth);
