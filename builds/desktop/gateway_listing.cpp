#include "gateway_listing.h"

#include <string>

#include "directory_document.h"
#include "gateway_registry.h"
#include "platform/console.h"
#include "platform/https_client.h"
#include "platform/text.h"

namespace {

// Texts from the directory never reach the terminal raw: a control character would let the
// server move the cursor or rewrite what the user sees.
std::string shown(std::string_view text) {
    return withoutControls(text);
}

std::string liveTable(const ServerResponse& directory) {
    std::string table = padRight("NODE ID", 12) + " " + padRight("LOCATION", 25) + " " +
                        padRight("ENDPOINT HOST", 28) + " " + padRight("LATENCY", 10) + "\n";
    table += std::string(72, '-') + "\n";
    for (const Server& server : directory.Servers) {
        table += padRight(shown(server.ID), 12) + " " + shown(server.Flag) + " " +
                 padRight(shown(server.Country) + " - " + shown(server.City), 20) + " " +
                 padRight(shown(server.Host), 28) + " " + std::to_string(server.BasePingMs) +
                 " ms\n";
    }
    table += "\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n";
    return table;
}

}  // namespace

void fetchAndListServers(std::string_view apiBase) {
    const std::string url = std::string(apiBase) + "/servers";
    writeOut("📡 Querying global edge fleet from: " + url + " ...\n\n");

    const FetchResult fetched = httpGet(url);
    if (fetched.Outcome == FetchOutcome::NoResponse) {
        writeOut("⚠️  Using offline fallback gateway registry:\n\n");
        printFallbackServers();
        return;
    }
    std::optional<ServerResponse> directory;
    if (fetched.Outcome != FetchOutcome::TooLarge) directory = decodeServerResponse(fetched.Body);
    if (!isUsable(directory)) {
        printFallbackServers();
        return;
    }
    // One write for the whole table: nothing waits between its lines, and a large directory
    // does not cost a system call per row.
    writeOut(liveTable(*directory));
}
