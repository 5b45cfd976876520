/*
 * Keeps a fixed set of gateways and prints them through the live table's row formatter, so padding
 * and latency look alike.
 */
#include "gateway_registry.h"

#include "gateway_table.h"
#include "platform/console.h"

const std::array<FallbackServer, 6> fallbackServers = {{
    {"in-mum-01", "🇮🇳 India — Mumbai", "in-mum-01.vantorel.example", 14},
    {"sg-sin-01", "🇸🇬 Singapore — Central", "sg-sin-01.vantorel.example", 42},
    {"de-fra-01", "🇩🇪 Germany — Frankfurt", "de-fra-01.vantorel.example", 110},
    {"nl-ams-01", "🇳🇱 Netherlands — Amsterdam", "nl-ams-01.vantorel.example", 118},
    {"uk-lon-01", "🇬🇧 UK — London", "uk-lon-01.vantorel.example", 124},
    {"us-nyc-01", "🇺🇸 USA — New York", "us-nyc-01.vantorel.example", 185},
}};

void printFallbackServers() {
    // The whole table in one write: it is short, and nothing waits between its lines.
    TableWriter table(writeOut);
    table.heading(kRegistryLocationWidth);
    // The flag counts toward the location's 28 code points: "🇬🇧 UK — London" has 14, two of them
    // the flag, so 14 spaces pad it.
    for (const FallbackServer& server : fallbackServers)
        table.row(kRegistryRow, {server.ID, server.Location, server.Host}, server.PingMs);
    // Six rows never fill a chunk, so without this flush they would stay in the buffer unprinted.
    table.finish();
}
