// Feeds arbitrary argument lists (NUL-separated) to the option parser.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_checks.h"
#include "text/options.h"

namespace {

constexpr std::array<OptionDeclaration, 6> kDeclarations = {{
    {"api", OptionKind::Text, "https://api.example/v1", "API"},
    {"connect", OptionKind::Text, "", "Node"},
    {"proto", OptionKind::Text, "wireguard", "Protocol"},
    {"servers", OptionKind::Switch, "", "List"},
    {"status", OptionKind::Switch, "", "Status"},
    {"gui", OptionKind::Switch, "", "GUI"},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        args.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    const ParsedOptions parsed = parseOptions(kDeclarations, args);
    check(parsed.Values.size() == kDeclarations.size());
    check((parsed.Status == ParseStatus::Failed) == !parsed.Error.empty());
    check(usageText("prog", kDeclarations).starts_with("Usage of prog:\n"));
    return 0;
}
