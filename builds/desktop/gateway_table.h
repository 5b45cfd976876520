// The gateway tables: the row formatter (TableWriter) through which both the live table and the
// built-in registry's table are written, with the headings and the rule under them; the layout of
// each table's rows; and the live table itself, which the benchmarks format without the listing
// around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "directory_document.h"
#include "text/chunk_writer.h"

// Column widths in code points. The location column differs: the built-in registry holds the
// flag inside its location text, the live table prints the flag before a narrower location.
inline constexpr std::size_t kNodeIdWidth = 12;
inline constexpr std::size_t kRegistryLocationWidth = 28;
inline constexpr std::size_t kLiveLocationHeadingWidth = 25;
inline constexpr std::size_t kLiveLocationWidth = 20;
inline constexpr std::size_t kHostWidth = 28;
inline constexpr std::size_t kLatencyHeadingWidth = 10;

// The two layouts of a row, the widths of its cells before the latency; 0 leaves a cell
// unpadded. The built-in registry: ID, location, host. The live table: ID, flag, location, host.
inline constexpr std::array<std::size_t, 3> kRegistryRow = {kNodeIdWidth, kRegistryLocationWidth,
                                                            kHostWidth};
inline constexpr std::array<std::size_t, 4> kLiveRow = {kNodeIdWidth, 0, kLiveLocationWidth,
                                                        kHostWidth};

// One cell of a row: its texts, printed one after another and padded as one text. Most cells
// hold one; the live table's location is the country, " - " and the city.
struct Cell {
    static constexpr std::size_t kMaxTexts = 3;

    // NOLINTBEGIN(google-explicit-constructor): a text is the usual cell
    Cell(std::string_view text) : Texts{text}, Count(1), Bytes(text.size()) {}
    Cell(const char* text) : Cell(std::string_view(text)) {}
    // NOLINTEND(google-explicit-constructor)
    Cell(std::string_view first, std::string_view second, std::string_view third)
        : Texts{first, second, third},
          Count(3),
          Bytes(first.size() + second.size() + third.size()) {}

    std::span<const std::string_view> texts() const { return {Texts.data(), Count}; }

    std::array<std::string_view, kMaxTexts> Texts;
    std::size_t Count;
    std::size_t Bytes;  // of all its texts
};

// A table as it is formatted: written in pieces of about kChunk bytes, so that nothing waits
// between its lines and a large directory costs neither a system call per row nor a second copy
// of itself in memory. Every text of a cell is made safe for the terminal on the way: the
// directory's texts never reach it raw, since a control character would let the server move the
// cursor or rewrite what the user sees.
class TableWriter {
  public:
    static constexpr std::size_t kChunk = std::size_t{64} * 1024;

    explicit TableWriter(TextSink sink);

    // The heading line, with the location heading padded to `locationWidth`, and the rule line.
    void heading(std::size_t locationWidth);

    // One row: the cells one space apart, each padded to its width, then a space, the latency in
    // milliseconds, " ms" and a newline.
    template <std::size_t N>
    void row(const std::array<std::size_t, N>& widths, const std::array<Cell, N>& cells,
             std::int64_t latencyMs) {
        putRow(widths, cells, latencyMs);
    }

    // A text of the program's own, as it is.
    void text(std::string_view text);

    // Hands on what is left; the writer holds nothing after it.
    void finish() { out_.flush(); }

  private:
    // The room a row may take in one reservation, its longest texts thrice over; a longer row
    // is written a piece at a time.
    static constexpr std::size_t kRowRoom = std::size_t{16} * 1024;

    void putRow(std::span<const std::size_t> widths, std::span<const Cell> cells,
                std::int64_t latencyMs);

    std::unique_ptr<char[]> buffer_;
    ChunkWriter out_;
};

// The live table: heading, rule, one row per gateway, an empty line and the footer.
void writeLiveTable(const ServerList& servers, const TextSink& sink);
