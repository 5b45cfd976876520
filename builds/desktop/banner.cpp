#include "banner.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "platform/console.h"
#include "target_system.h"

namespace {

// Texts joined when compiling, into one array of static storage.
template <const std::string_view&... Parts>
struct Joined {
    static constexpr auto Text = [] {
        std::array<char, (Parts.size() + ...)> text{};
        auto out = text.begin();
        ((out = std::copy(Parts.begin(), Parts.end(), out)), ...);
        return text;
    }();
    static constexpr std::string_view View{Text.data(), Text.size()};
};

constexpr std::string_view kPlatformLead = "🔒 Platform: ";
constexpr std::string_view kSlash = "/";
constexpr std::string_view kPlatformTail = " | Cryptography: ChaCha20 + Tor\n";

// The platform line, made when compiling and written from where it lies, so the executable holds
// "darwin/arm64" whole: a build for another system can be told apart by reading it where it
// cannot be run.
constexpr std::string_view kPlatformLine =
    Joined<kPlatformLead, os::Name, kSlash, settings::TargetArch, kPlatformTail>::View;

}  // namespace

void printBanner() {
    const std::string rule(56, '=');
    writeOut(rule + "\n");
    writeOut("🛡️  " + std::string(settings::ProductName) + " v" +
             std::string(settings::ProductVersion) + " — High-Performance Multi-Hop Tunnel\n");
    writeOut(kPlatformLine);
    writeOut(rule + "\n\n");
}
