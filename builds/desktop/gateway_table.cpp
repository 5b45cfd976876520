#include "gateway_table.h"

#include <charconv>
#include <iterator>

#include "text/display.h"

namespace {

// The table goes out in pieces of about this size: nothing waits between its lines, a large
// directory costs neither a system call per row nor a second copy of itself in memory.
constexpr std::size_t kWriteChunk = std::size_t{64} * 1024;

void appendRow(std::string& out, const Server& server) {
    // Texts from the directory never reach the terminal raw: a control character would let the
    // server move the cursor or rewrite what the user sees.
    appendPadding(out, appendWithoutControls(out, server.ID), kNodeIdWidth);
    out += ' ';
    appendWithoutControls(out, server.Flag);
    out += ' ';
    std::size_t location = appendWithoutControls(out, server.Country);
    out += " - ";
    location += 3 + appendWithoutControls(out, server.City);
    appendPadding(out, location, kLiveLocationWidth);
    out += ' ';
    appendPadding(out, appendWithoutControls(out, server.Host), kHostWidth);
    out += ' ';
    char digits[24];
    const auto printed = std::to_chars(std::begin(digits), std::end(digits), server.BasePingMs);
    out.append(std::begin(digits), printed.ptr);
    out += " ms\n";
}

}  // namespace

std::string tableHeading(std::size_t locationWidth) {
    std::string out;
    appendPadded(out, "NODE ID", kNodeIdWidth);
    out += ' ';
    appendPadded(out, "LOCATION", locationWidth);
    out += ' ';
    appendPadded(out, "ENDPOINT HOST", kHostWidth);
    out += ' ';
    appendPadded(out, "LATENCY", kLatencyHeadingWidth);
    out += '\n';
    out.append(72, '-');
    out += '\n';
    return out;
}

void writeLiveTable(const ServerList& servers, const TextSink& sink) {
    std::string out;
    out.reserve(kWriteChunk + 1024);
    out += tableHeading(kLiveLocationHeadingWidth);
    for (const Server& server : servers) {
        appendRow(out, server);
        if (out.size() >= kWriteChunk) {
            sink(out);
            out.clear();
        }
    }
    out += "\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n";
    sink(out);
}
