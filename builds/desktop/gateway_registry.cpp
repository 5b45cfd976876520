#include "gateway_registry.h"

#include <string>

#include "gateway_table.h"
#include "platform/console.h"
#include "text/display.h"

const std::array<FallbackServer, 6> fallbackServers = {{
    {"in-mum-01", "🇮🇳 India — Mumbai", "in-mum-01.vantorel.example", 14},
    {"sg-sin-01", "🇸🇬 Singapore — Central", "sg-sin-01.vantorel.example", 42},
    {"de-fra-01", "🇩🇪 Germany — Frankfurt", "de-fra-01.vantorel.example", 110},
    {"nl-ams-01", "🇳🇱 Netherlands — Amsterdam", "nl-ams-01.vantorel.example", 118},
    {"uk-lon-01", "🇬🇧 UK — London", "uk-lon-01.vantorel.example", 124},
    {"us-nyc-01", "🇺🇸 USA — New York", "us-nyc-01.vantorel.example", 185},
}};

void printFallbackServers() {
    writeOut(tableHeading(kRegistryLocationWidth));
    for (const FallbackServer& server : fallbackServers) {
        std::string row;
        appendPadded(row, server.ID, kNodeIdWidth);
        row += ' ';
        appendPadded(row, server.Location, kRegistryLocationWidth);
        row += ' ';
        appendPadded(row, server.Host, kHostWidth);
        row += ' ';
        row += std::to_string(server.PingMs);
        row += " ms\n";
        writeOut(row);
    }
}
