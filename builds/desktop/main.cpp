// Entry point: declares the options, parses them once, prints the banner and runs one action.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "banner.h"
#include "browser_launcher.h"
#include "build_settings.h"
#include "gateway_listing.h"
#include "platform/console.h"
#include "platform/process.h"
#include "text/options.h"
#include "tunnel_console.h"

namespace {

struct OptionValues {
    std::string ApiBase;
    std::string ConnectID;
    std::string Proto;
    bool ListServers = false;
    bool ShowStatus = false;
    bool OpenGui = false;
};

// In declaration order; the usage text lists them alphabetically.
constexpr std::array kOptions = {
    textOption("api", &OptionValues::ApiBase, settings::DefaultApiBase,
               "Vantorel VPN API Endpoint"),
    textOption("connect", &OptionValues::ConnectID, "",
               "Server ID to establish tunnel (e.g. in-mum-01)"),
    textOption("proto", &OptionValues::Proto, "wireguard",
               "Tunnel protocol: wireguard or tor_stealth"),
    switchOption("servers", &OptionValues::ListServers, "List available global edge gateways"),
    switchOption("status", &OptionValues::ShowStatus, "Check VPN tunnel status"),
    switchOption("gui", &OptionValues::OpenGui, "Launch visual desktop client GUI"),
};

}  // namespace

int main(int argc, char** argv) {
    // Without its three standard descriptors the program could send its output anywhere (to the
    // directory server, once a socket took descriptor 1), so it does not run at all.
    if (!settleStandardState()) return 1;

    // A process can be started with an empty argument vector, without even a program name. It then
    // has no arguments at all and runs as if started without any; a usage text, should one ever be
    // printed, names the program by its installed name.
    const bool hasProgramName = argc > 0 && argv[0] != nullptr;
    const std::string_view programName = hasProgramName ? argv[0] : "vantorel-vpn";
    const std::vector<std::string_view> args(argv + (hasProgramName ? 1 : 0), argv + argc);

    const ParsedOptions<OptionValues> parsed = parseOptions(kOptions, args);
    if (parsed.Status == ParseStatus::HelpRequested) {
        writeErr(usageText(programName, kOptions));
        return 0;
    }
    if (parsed.Status == ParseStatus::Failed) {
        writeErr(parsed.Error + "\n" + usageText(programName, kOptions));
        return 2;
    }
    const OptionValues& options = parsed.Options;

    printBanner();
    if (options.ListServers) {
        fetchAndListServers(options.ApiBase);
    } else if (options.ShowStatus) {
        checkStatus();
    } else if (!options.ConnectID.empty()) {
        connectTunnel(options.ConnectID, options.Proto);
    } else if (options.OpenGui || argc <= 1) {
        launchGui();
    } else {
        writeErr(usageText(programName, kOptions));
    }
    return 0;
}
