#include "tunnel_console.h"

#include <unistd.h>
#include <chrono>
#include <ctime>
#include <string>

#include "platform/console.h"
#include "text/display.h"

namespace {

// Sleeps until a fixed moment, so a pause cut short by a signal that does not end the process
// resumes for the rest of its time instead of starting over or ending early. (Plain nanosleep
// against a monotonic deadline: macOS has no absolute-time clock_nanosleep.)
void pauseMilliseconds(long milliseconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (Clock::duration left = until - Clock::now(); left > Clock::duration::zero();
         left = until - Clock::now()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec request{static_cast<time_t>(seconds.count()),
                               static_cast<long>((left - seconds) / std::chrono::nanoseconds(1))};
        nanosleep(&request, nullptr);
    }
}

// No handler is installed: an interrupt ends the process by its default action, and one that was
// ignored when the program started stays ignored.
[[noreturn]] void waitForever() {
    for (;;) pause();
}

}  // namespace

std::string displayProtocol(std::string_view proto) {
    return upperCased(proto);
}

std::string_view assignedAddress(std::string_view proto) {
    return proto == "tor_stealth" ? "185.220.101.5 (Tor Exit)" : "10.13.0.42";
}

void connectTunnel(std::string_view nodeId, std::string_view proto) {
    const std::string shownProtocol = displayProtocol(proto);
    const std::string node(nodeId);
    writeOut("🚀 Initiating quantum-resistant handshake to [" + node + "] via " + shownProtocol +
             "...\n");
    pauseMilliseconds(600);
    writeOut("🔑 Generating local Curve25519 ephemeral keypair...\n");
    pauseMilliseconds(400);
    writeOut("🛡️  TUNNEL ESTABLISHED!\n");
    writeOut("   • Assigned IP: " + std::string(assignedAddress(proto)) + "\n");
    writeOut("   • Encryption: ChaCha20-Poly1305 AEAD\n");
    writeOut("   • Edge Node: " + node + "\n");
    writeOut("   • Routing: 100% Volatile RAM Gateway\n\n");
    writeOut("Press Ctrl+C to disconnect and restore default routes.\n");
    // The lines above are the sequence callers expect; none of it happened, and the user is told.
    writeErr("⚠️  Simulated tunnel: nothing was set up, and your traffic is not protected.\n");
    waitForever();
}

void checkStatus() {
    writeOut("🔍 Checking network and fail-closed kill switch status...\n");
    writeOut("✓ Fail-Closed Kill Switch: ARMED\n");
    writeOut("✓ DNS Leak Resolver: ACTIVE (Zero-Log 10.13.0.1)\n");
    writeOut("✓ Active Adapter: TUN/TAP Virtual Interface\n");
    writeErr("⚠️  Simulated report: nothing on this machine was checked.\n");
}
