/*
 * Checks, row by row, how a protocol name is turned into its display form and its assigned
 * address.
 */
#include "tunnel_console.h"

#include <gtest/gtest.h>

namespace {

// Neither function trims: "tor_stealth " keeps its space and misses the exit address.
TEST(TunnelConsole, ProtocolNameDecidesDisplayAndAddress) {
    const struct {
        std::string_view Proto;
        std::string_view Shown;
        std::string_view Address;
    } cases[] = {
        {"wireguard", "WIREGUARD", "10.13.0.42"},
        {"tor_stealth", "TOR_STEALTH", "185.220.101.5 (Tor Exit)"},
        {"TOR_STEALTH", "TOR_STEALTH", "10.13.0.42"},  // compared before upper-casing
        {"tor_stealth ", "TOR_STEALTH ", "10.13.0.42"},
        {"foo", "FOO", "10.13.0.42"},
        {"straße", "STRAßE", "10.13.0.42"},
        {"", "", "10.13.0.42"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayProtocol(c.Proto), c.Shown) << c.Proto;
        EXPECT_EQ(assignedAddress(c.Proto), c.Address) << c.Proto;
    }
}

}  // namespace
