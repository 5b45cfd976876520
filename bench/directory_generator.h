// Generated gateway directory documents for the benchmarks: deterministic, so every run and every
// decoder sees the same bytes.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// The six built-in gateways as a live directory would list them: ASCII texts, raw flag emoji.
std::string smallDocument();

// `count` gateways with ASCII texts and raw flag emoji, one object per line.
std::string plainDocument(std::size_t count);

// `count` gateways whose texts mix ASCII, Latin, Greek, Cyrillic and CJK; some written with
// \u escapes (surrogate pairs for flags), escaped quotes and slashes, and some objects carry
// keys the client does not know (a number with a fraction, an array of strings, a nested object).
std::string richDocument(std::size_t count);

// The same gateways as richDocument, as many as fit in `maxBytes`.
std::string richDocumentOfSize(std::size_t maxBytes);

// Six gateways, then a key no field takes whose value is `levels` arrays nested in one another;
// with the top-level object the document nests levels + 1 deep.
std::string deepDocument(int levels);

}  // namespace bench
