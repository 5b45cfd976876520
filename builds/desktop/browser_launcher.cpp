#include "browser_launcher.h"

#include <string>

#include "build_settings.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

#if defined(__APPLE__)
constexpr std::string_view kOpener = "open";
#else
constexpr std::string_view kOpener = "xdg-open";
#endif

}  // namespace

void launchGui() {
    const std::string url(settings::WebClientUrl);
    writeOut("🌐 Launching Vantorel VPN Visual Cybersecurity Client: " + url + " ...\n");
    if (!startDetached(kOpener, url)) writeOut("Please open in your browser: " + url + "\n");
}
