// Feeds arbitrary argument lists (NUL-separated) to the option parser.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.h"
#include "text/options.h"

namespace {

// The fuzz input becomes an argument list that is parsed against one fixed option table, and the
// same table then produces the usage text. The checks tie the parsed values, the status and the
// error text to each other, so a disagreement aborts the run.
struct Values {
    std::string Api;
    std::string Connect;
    std::string Proto;
    bool Servers = false;
    bool Status = false;
    bool Gui = false;
};

// The "wireguard" default is repeated in the check on Proto below, so the two must change
// together.
constexpr std::array kDeclarations = {
    textOption("api", &Values::Api, "https://api.example/v1", "API"),
    textOption("connect", &Values::Connect, "", "Node"),
    textOption("proto", &Values::Proto, "wireguard", "Protocol"),
    switchOption("servers", &Values::Servers, "List"),
    switchOption("status", &Values::Status, "Status"),
    switchOption("gui", &Values::Gui, "GUI"),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        // Arguments are views into the fuzz input, not copies. Adjacent NULs give an empty
        // argument, but a final NUL adds none: "a\0\0b\0" gives "a", "" and "b".
        args.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    const ParsedOptions<Values> parsed = parseOptions(kDeclarations, args);
    // A value other than the default can only come from an argument that names its option.
    const auto named = [&](std::string_view name) {
        // A substring match anywhere is enough, so this is a necessary condition, not proof that
        // the option was set.
        return std::ranges::any_of(
            args, [&](std::string_view arg) { return arg.find(name) != std::string_view::npos; });
    };
    if (parsed.Status == ParseStatus::Parsed) {
        check(parsed.Options.Proto == "wireguard" || named("proto"));
        check(!parsed.Options.Gui || named("gui"));
    }
    // Error text is present exactly when parsing failed.
    check((parsed.Status == ParseStatus::Failed) == !parsed.Error.empty());
    check(usageText("prog", kDeclarations).starts_with("Usage of prog:\n"));
    return 0;
}
