// A second reader of the gateway directory document, for the fuzz target to hold the program's
// decoder against. It is written to be read, not to be fast: it parses the whole body into a
// tree of JSON values by recursive descent, then fills plain records of strings from the tree,
// one reading rule at a time. It shares no code with the program's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

struct Gateway {
    std::string ID;
    std::string Country;
    std::string City;
    std::string Flag;
    std::string Host;
    std::string Endpoint;
    std::int64_t BasePingMs = 0;
    bool SupportsTor = false;
    std::string Status;

    bool operator==(const Gateway&) const = default;
};

struct Directory {
    std::int64_t Count = 0;
    std::vector<Gateway> Servers;

    bool operator==(const Directory&) const = default;
};

// The budget the fuzz targets give the program's records: the size the listing gives its
// directory's.
inline constexpr std::size_t kRecordsBudget = std::size_t{64} << 20;

// The document read by the reading rules; nothing when it breaks one. No budget applies: the
// program's records have one (kRecordsBudget), which no body of fewer than kBudgetFreeBodyBytes
// bytes can reach (see the definition), so the two readers agree below that.
std::optional<Directory> readDirectory(std::string_view body);

// Below this many bytes, no body makes the program's records take their budget.
extern const std::size_t kBudgetFreeBodyBytes;

}  // namespace reference
