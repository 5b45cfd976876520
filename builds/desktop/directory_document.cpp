#include "directory_document.h"

namespace {

// The top-level object. "count" is read so that its type is checked, and used for nothing else.
constexpr auto kServerResponseLayout = json::layout<ServerResponse>(
    json::field("count", &ServerResponse::Count, json::kInteger),
    json::field("servers", &ServerResponse::Servers, json::arrayOf(kServerFields)));

}  // namespace

// The reader takes memory only through the records' storage, which reports a block it cannot
// have as a spent budget: an allocation failure is a failed decode like any other, never an
// exception.
std::optional<ServerResponse> decodeServerResponse(std::string_view first, json::Source& rest,
                                                   std::size_t budget) {
    std::optional<ServerResponse> decoded(
        ServerResponse{.Count = 0, .Servers = ServerList(budget)});
    if (!json::readDocument(first, &rest, *decoded, kServerResponseLayout)) return std::nullopt;
    return decoded;
}

bool isUsable(const std::optional<ServerResponse>& decoded) {
    return decoded.has_value() && !decoded->Servers.empty();
}
