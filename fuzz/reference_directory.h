// A second reader of the gateway directory document, for the fuzz target to hold the program's
// decoder against. It is written to be read, not to be fast: it parses the whole body into a
// tree of JSON values by recursive descent, then fills plain records of strings from the tree,
// one reading rule at a time. It shares no code with the program's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/gateway_strings.h"

namespace reference {

// Plain records of strings, the same the tests compare lists through.
using Gateway = GatewayStrings;
using Directory = DirectoryStrings;

// The document read by the reading rules; nothing when it breaks one. No budget applies: the
// program's records have one (kRecordsBudget), which no body of fewer than kBudgetFreeBodyBytes
// bytes can reach (see the definition), so the two readers agree below that.
std::optional<Directory> readDirectory(std::string_view body);

// Below this many bytes, no body makes the program's records take their budget.
extern const std::size_t kBudgetFreeBodyBytes;

}  // namespace reference
