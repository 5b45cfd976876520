// What the two gateway tables share: the column headings, their widths and the rule under them;
// and the live table, which the benchmarks format without the listing around it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "directory_document.h"

// Column widths in code points. The location column differs: the built-in registry holds the
// flag inside its location text, the live table prints the flag before a narrower location.
inline constexpr std::size_t kNodeIdWidth = 12;
inline constexpr std::size_t kRegistryLocationWidth = 28;
inline constexpr std::size_t kLiveLocationHeadingWidth = 25;
inline constexpr std::size_t kLiveLocationWidth = 20;
inline constexpr std::size_t kHostWidth = 28;
inline constexpr std::size_t kLatencyHeadingWidth = 10;

// Where a table goes: standard output in the program, a string in the tests and benchmarks.
using TextSink = std::function<void(std::string_view)>;

// The heading line, with the location heading padded to `locationWidth`, and the rule line.
std::string tableHeading(std::size_t locationWidth);

// The live table: heading, rule, one row per gateway, an empty line and the footer, handed to
// `sink` in pieces.
void writeLiveTable(const ServerList& servers, const TextSink& sink);
