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
#include <tuple>
#include <type_traits>

#include "directory_document.h"
#include "fuzz_checks.h"
#include "fuzz_random.h"
#include "gateway_table.h"
#include "reference_directory.h"
#include "support/gateway_strings.h"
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

// Hands each field of a gateway to f(key, value, kind), as the decoder's field table lists them,
// texts read through the list: what follows holds for every field, whatever fields there are.
template <class F>
void forEachField(const ServerList& list, const Server& server, F f) {
    std::apply(
        [&](const auto&... field) {
            const auto one = [&](const auto& entry) {
                using Kind = typename std::remove_cvref_t<decltype(entry)>::KindType;
                if constexpr (std::is_same_v<Kind, json::TextKind>) {
                    f(entry.Key, list.text(server.*entry.Target), Kind{});
                } else {
                    f(entry.Key, server.*entry.Target, Kind{});
                }
            };
            (one(field), ...);
        },
        kServerFields.Entries);
}

// The records written back as a document of their own, every field spelled out under its key.
std::string encode(const ServerResponse& response) {
    std::string out = "{\"count\":" + std::to_string(response.Count) + ",\"servers\":[";
    bool first = true;
    for (const Server& s : response.Servers) {
        out += first ? "{" : ",{";
        first = false;
        bool firstField = true;
        forEachField(response.Servers, s,
                     [&out, &firstField](std::string_view key, auto value, auto kind) {
                         if (!firstField) out += ',';
                         firstField = false;
                         out += '"';
                         out += key;
                         out += "\":";
                         using Kind = decltype(kind);
                         if constexpr (std::is_same_v<Kind, json::TextKind>) {
                             appendText(out, value);
                         } else if constexpr (std::is_same_v<Kind, json::IntegerKind>) {
                             out += std::to_string(value);
                         } else {
                             static_assert(std::is_same_v<Kind, json::BooleanKind>);
                             out += value ? "true" : "false";
                         }
                     });
        out += '}';
    }
    return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::optional<ServerResponse> decoded = decodeWhole(body);
    const std::optional<DirectoryStrings> strings = stringsOf(decoded);

    // However the body is cut into pieces, and wherever what the reader still needs is moved, it
    // decodes as it does whole, and the reader never goes back to what it let go.
    PieceSource source(body);
    check(stringsOf(decodeServerResponse(source.first(), source, kRecordsBudget)) == strings);

    // A reader written apart from the program's, by the same rules, reads the same records, or
    // fails too. It keeps no budget, which no body this short can reach.
    if (body.size() < reference::kBudgetFreeBodyBytes) {
        const std::optional<reference::Directory> expected = reference::readDirectory(body);
        check(expected.has_value() == decoded.has_value());
        check(expected == strings);
    }

    if (!decoded) return 0;
    // Every text that leaves the decoder is well-formed UTF-8, whatever the body held.
    for (const Server& server : decoded->Servers) {
        forEachField(decoded->Servers, server, [](std::string_view, auto value, auto kind) {
            if constexpr (std::is_same_v<decltype(kind), json::TextKind>)
                check(isWellFormedUtf8(value));
        });
    }
    // What it read, written back as JSON, reads the same: nothing in a text is lost or changed
    // on the way in.
    check(stringsOf(decodeWhole(encode(*decoded))) == strings);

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
