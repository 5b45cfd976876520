#include "banner.h"

#include <string>

#include "build_settings.h"
#include "platform/console.h"
#include "target_system.h"

void printBanner() {
    const std::string rule(56, '=');
    writeOut(rule + "\n");
    writeOut("🛡️  " + std::string(settings::ProductName) + " v" +
             std::string(settings::ProductVersion) + " — High-Performance Multi-Hop Tunnel\n");
    writeOut("🔒 Platform: " + std::string(os::Name) + "/" + std::string(settings::TargetArch) +
             " | Cryptography: ChaCha20 + Tor\n");
    writeOut(rule + "\n\n");
}
