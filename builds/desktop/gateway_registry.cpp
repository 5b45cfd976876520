#include "gateway_registry.h"

#include <string>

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
    writeOut(padRight("NODE ID", 12) + " " + padRight("LOCATION", 28) + " " +
             padRight("ENDPOINT HOST", 28) + " " + padRight("LATENCY", 10) + "\n");
    writeOut(std::string(72, '-') + "\n");
    for (const FallbackServer& server : fallbackServers) {
        writeOut(padRight(server.ID, 12) + " " + padRight(server.Location, 28) + " " +
                 padRight(server.Host, 28) + " " + std::to_string(server.PingMs) + " ms\n");
    }
}
