/*
 * Announces the web client's address, then starts the system opener on it, and asks the user to
 * open it by hand if that start fails.
 */
#include "browser_launcher.h"

#include <string>

#include "build_settings.h"
#include "platform/console.h"
#include "platform/process.h"
#include "target_system.h"

void launchGui() {
    const std::string url(settings::WebClientUrl);
    writeOut("🌐 Launching Vantorel VPN Visual Cybersecurity Client: " + url + " ...\n");
    if (!startDetached(os::OpenerCommand, url))
        writeOut("Please open in your browser: " + url + "\n");
}
