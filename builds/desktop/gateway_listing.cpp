#include "gateway_listing.h"

#include <string>

#include "build_settings.h"
#include "directory_document.h"
#include "gateway_registry.h"
#include "gateway_table.h"
#include "platform/console.h"
#include "platform/https_client.h"
#include "text/display.h"

namespace {

// The table goes out in pieces of about this size: nothing waits between its lines, a large
// directory costs neither a system call per row nor a second copy of itself in memory.
constexpr std::size_t kWriteChunk = std::size_t{64} * 1024;

void appendRow(std::string& out, const Server& server) {
    // Texts from the directory never reach the terminal raw: a control character would let the
    // server move the cursor or rewrite what the user sees.
    appendPadded(out, withoutControls(server.ID), kNodeIdWidth);
    out += ' ';
    out += withoutControls(server.Flag);
    out += ' ';
    appendPadded(out, withoutControls(server.Country) + " - " + withoutControls(server.City),
                 kLiveLocationWidth);
    out += ' ';
    appendPadded(out, withoutControls(server.Host), kHostWidth);
    out += ' ';
    out += std::to_string(server.BasePingMs);
    out += " ms\n";
}

void printLiveTable(const ServerResponse& directory) {
    std::string out;
    out.reserve(kWriteChunk + 1024);
    out += tableHeading(kLiveLocationHeadingWidth);
    for (const Server& server : directory.Servers) {
        appendRow(out, server);
        if (out.size() >= kWriteChunk) {
            writeOut(out);
            out.clear();
        }
    }
    out += "\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n";
    writeOut(out);
}

}  // namespace

void fetchAndListServers(std::string_view apiBase) {
    const std::string url = std::string(apiBase) + "/servers";
    writeOut("📡 Querying global edge fleet from: " + url + " ...\n\n");

    FetchResult fetched = httpGet(url, {.UserAgent = std::string(settings::UserAgent)});
    if (fetched.Outcome == FetchOutcome::NoResponse) {
        writeOut("⚠️  Using offline fallback gateway registry:\n\n");
        printFallbackServers();
        return;
    }
    std::optional<ServerResponse> directory;
    if (fetched.Outcome != FetchOutcome::TooLarge) directory = decodeServerResponse(fetched.Body);
    std::string().swap(fetched.Body);  // the records hold all that is printed from here on
    if (!isUsable(directory)) {
        printFallbackServers();
        return;
    }
    printLiveTable(*directory);
}
