#include "gateway_table.h"

#include <algorithm>
#include <utility>

#include "text/display.h"

namespace {

constexpr std::string_view kRowEnd = " ms\n";

// The most bytes a row of these cells takes: every text thrice over (each byte may become a
// U+FFFD), every cell's padding and the space after it, and the latency.
std::size_t rowBound(std::span<const std::size_t> widths, std::span<const Cell> cells) {
    std::size_t bound = 1 + ChunkWriter::kMaxDecimal + kRowEnd.size();
    for (std::size_t i = 0; i < cells.size(); ++i)
        bound += widths[i] + 1 + withoutControlsBound(cells[i].Bytes);
    return bound;
}

// The cells one space apart, each padded to its width. With Reserved the room for all of it is
// already there; without, each text and each padding reserves its own.
template <bool Reserved>
void putCells(ChunkWriter& out, std::span<const std::size_t> widths, std::span<const Cell> cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            if constexpr (!Reserved) out.reserve(1);
            out.put(' ');
        }
        std::size_t codePoints = 0;
        for (std::string_view text : cells[i].texts()) {
            if constexpr (Reserved) {
                codePoints += putWithoutControls(out, text);
            } else {
                codePoints += writeWithoutControls(out, text);
            }
        }
        const std::size_t padding = codePoints < widths[i] ? widths[i] - codePoints : 0;
        if constexpr (!Reserved) out.reserve(padding);
        out.fill(' ', padding);
    }
}

}  // namespace

TableWriter::TableWriter(TextSink sink)
    : buffer_(std::make_unique_for_overwrite<char[]>(kChunk + kRowRoom)),
      out_(std::span(buffer_.get(), kChunk + kRowRoom), std::move(sink)) {}

void TableWriter::heading(std::size_t locationWidth) {
    const std::array<std::size_t, 4> widths = {kNodeIdWidth, locationWidth, kHostWidth,
                                               kLatencyHeadingWidth};
    const std::array<Cell, 4> cells = {"NODE ID", "LOCATION", "ENDPOINT HOST", "LATENCY"};
    putCells<false>(out_, widths, cells);
    constexpr std::size_t kRule = 72;
    out_.reserve(1 + kRule + 1);
    out_.put('\n');
    out_.fill('-', kRule);
    out_.put('\n');
}

void TableWriter::text(std::string_view text) {
    while (!text.empty()) {
        const std::size_t piece = std::min(text.size(), kChunk);
        out_.reserve(piece);
        out_.put(text.substr(0, piece));
        text.remove_prefix(piece);
    }
}

void TableWriter::putRow(std::span<const std::size_t> widths, std::span<const Cell> cells,
                         std::int64_t latencyMs) {
    // A row of a real directory fits in one reservation, and its texts are then copied without
    // another look at the room left.
    constexpr std::size_t kLatency = 1 + ChunkWriter::kMaxDecimal + kRowEnd.size();
    if (const std::size_t bound = rowBound(widths, cells); bound <= kRowRoom) {
        out_.reserve(bound);
        putCells<true>(out_, widths, cells);
    } else {
        putCells<false>(out_, widths, cells);
        out_.reserve(kLatency);
    }
    out_.put(' ');
    out_.putDecimal(latencyMs);
    out_.put(kRowEnd);
    if (out_.size() >= kChunk) out_.flush();
}

void writeLiveTable(const ServerList& servers, const TextSink& sink) {
    TableWriter table(sink);
    table.heading(kLiveLocationHeadingWidth);
    for (const Server& server : servers) {
        table.row(kLiveRow,
                  {servers.text(server.ID), servers.text(server.Flag),
                   Cell(servers.text(server.Country), " - ", servers.text(server.City)),
                   servers.text(server.Host)},
                  server.BasePingMs);
    }
    table.text("\nTo connect: vantorel-vpn --connect in-mum-01 --proto wireguard\n");
    table.finish();
}
