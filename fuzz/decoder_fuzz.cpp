// Feeds arbitrary bodies to the directory decoder, whole and in pieces, and prints what it reads
// as the live table.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory_document.h"
#include "fuzz_checks.h"
#include "fuzz_random.h"
#include "gateway_table.h"
#include "reference_directory.h"
#include "text/ascii.h"

namespace {

// Hands the body over in pieces of random sizes, as the HTTPS client does, each piece right after
// the last. What the reader still needs moves at every refill, into a block of exactly its size,
// and the block before is freed: a position the reader failed to move, a read past the bytes
// given, or one before `keep`, is reported.
class PieceSource final : public json::Source {
  public:
    explicit PieceSource(std::string_view body)
        : body_(body), random_{fnv1a(body)}, longest_(1 + random_.next() % 64) {}

    std::string_view first() {
        const std::size_t end = random_.next() % 4 == 0 ? 0 : step(0);
        place(0, end);
        return {block_.get(), end};
    }

    Bytes more(const char* end, const char* keep) override {
        check(end == block_.get() + (end_ - begin_));
        check(keep >= block_.get() && keep <= end);
        const std::size_t from = begin_ + static_cast<std::size_t>(keep - block_.get());
        place(from, step(end_));
        return {block_.get(), block_.get() + (end_ - begin_)};
    }

  private:
    std::size_t step(std::size_t end) {
        const std::size_t piece = 1 + random_.next() % longest_;
        return std::min(body_.size(), end + piece);
    }
    // The bytes of the body from `begin` to `end`, in a block of their own.
    void place(std::size_t begin, std::size_t end) {
        auto block = std::make_unique_for_overwrite<char[]>(end - begin);
        if (end > begin) std::memcpy(block.get(), body_.data() + begin, end - begin);
        block_ = std::move(block);
        begin_ = begin;
        end_ = end;
    }

    std::string_view body_;
    Random random_;
    std::size_t longest_;
    std::unique_ptr<char[]> block_;
    std::size_t begin_ = 0;  // the body's bytes the block holds
    std::size_t end_ = 0;
};

void appendText(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out += ascii::kLowerHexDigits[static_cast<unsigned char>(c) >> 4];
            out += ascii::kLowerHexDigits[c & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

// The records as the reference reader gives them, every text copied out.
reference::Directory asReference(const ServerResponse& response) {
    reference::Directory directory{.Count = response.Count, .Servers = {}};
    for (const Server& s : response.Servers) {
        directory.Servers.push_back({.ID = std::string(s.ID),
                                     .Country = std::string(s.Country),
                                     .City = std::string(s.City),
                                     .Flag = std::string(s.Flag),
                                     .Host = std::string(s.Host),
                                     .Endpoint = std::string(s.Endpoint),
                                     .BasePingMs = s.BasePingMs,
                                     .SupportsTor = s.SupportsTor,
                                     .Status = std::string(s.Status)});
    }
    return directory;
}

// The records written back as a document of their own, every field spelled out.
std::string encode(const ServerResponse& response) {
    std::string out = "{\"count\":" + std::to_string(response.Count) + ",\"servers\":[";
    bool first = true;
    for (const Server& s : response.Servers) {
        out += first ? "{" : ",{";
        first = false;
        const std::pair<const char*, std::string_view> texts[] = {
            {"id", s.ID},     {"country", s.Country},   {"city", s.City},    {"flag", s.Flag},
            {"host", s.Host}, {"endpoint", s.Endpoint}, {"status", s.Status}};
        for (const auto& [key, text] : texts) {
            out += '"';
            out += key;
            out += "\":";
            appendText(out, text);
            out += ',';
        }
        out += "\"basePingMs\":" + std::to_string(s.BasePingMs);
        out += s.SupportsTor ? ",\"supportsTor\":true}" : ",\"supportsTor\":false}";
    }
    return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::optional<ServerResponse> decoded =
        decodeServerResponse(body, reference::kRecordsBudget);

    // However the body is cut into pieces, and wherever what the reader still needs is moved, it
    // decodes as it does whole, and the reader never goes back to what it let go.
    PieceSource source(body);
    check(decodeServerResponse(source.first(), source, reference::kRecordsBudget) == decoded);

    // A reader written apart from the program's, by the same rules, reads the same records, or
    // fails too. It keeps no budget, which no body this short can reach.
    if (body.size() < reference::kBudgetFreeBodyBytes) {
        const std::optional<reference::Directory> expected = reference::readDirectory(body);
        check(expected.has_value() == decoded.has_value());
        if (decoded) check(asReference(*decoded) == *expected);
    }

    if (!decoded) return 0;
    // Every text that leaves the decoder is well-formed UTF-8, whatever the body held.
    for (const Server& server : decoded->Servers) {
        for (std::string_view text : {server.ID, server.Country, server.City, server.Flag,
                                      server.Host, server.Endpoint, server.Status}) {
            check(isWellFormedUtf8(text));
        }
    }
    // What it read, written back as JSON, reads the same: nothing in a text is lost or changed
    // on the way in.
    check(decodeServerResponse(encode(*decoded), reference::kRecordsBudget) == decoded);

    // The live table of it takes nothing to the terminal that acts on it: well-formed, no control
    // but the newline after each of its lines (heading, rule, a row a server, the empty line and
    // the footer), however the texts were made. The writer checks its every write here.
    std::string table;
    writeLiveTable(decoded->Servers, [&table](std::string_view piece) { table += piece; });
    check(isWellFormedUtf8(table) && !hasLayoutControls(table));
    check(static_cast<std::size_t>(std::ranges::count(table, '\n')) == decoded->Servers.size() + 4);
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = table.find('\n', at);
        check(!hasControls(std::string_view(table).substr(at, end - at)));
        at = end + 1;
    }
    return 0;
}
