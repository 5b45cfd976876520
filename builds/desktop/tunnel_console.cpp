#include "tunnel_console.h"

#include <unistd.h>
#include <cerrno>
#include <ctime>
#include <string>

#include "platform/console.h"
#include "platform/text.h"

namespace {

// Sleeps until a fixed moment, so a pause cut short by a signal that does not end the process
// resumes for the rest of its time instead of starting over or ending early.
void pauseMilliseconds(long milliseconds) {
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += (milliseconds % 1000) * 1'000'000L;
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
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
