#include "directory_document.h"

#include "text/json_reader.h"

namespace {

// One gateway, fields in the order the directory lists them.
constexpr auto kServerLayout =
    json::layout<Server>(json::field("id", &Server::ID, json::kText),
                         json::field("country", &Server::Country, json::kText),
                         json::field("city", &Server::City, json::kText),
                         json::field("flag", &Server::Flag, json::kText),
                         json::field("host", &Server::Host, json::kText),
                         json::field("endpoint", &Server::Endpoint, json::kText),
                         json::field("basePingMs", &Server::BasePingMs, json::kInteger),
                         json::field("supportsTor", &Server::SupportsTor, json::kBoolean),
                         json::field("status", &Server::Status, json::kText));

// The top-level object. "count" is read so that its type is checked, and used for nothing else.
constexpr auto kServerResponseLayout = json::layout<ServerResponse>(
    json::field("count", &ServerResponse::Count, json::kInteger),
    json::field("servers", &ServerResponse::Servers, json::arrayOf(kServerLayout)));

}  // namespace

std::optional<ServerResponse> decodeServerResponse(std::string_view body) {
    std::optional<ServerResponse> decoded(std::in_place);
    if (!json::readDocument(body, *decoded, kServerResponseLayout)) return std::nullopt;
    return decoded;
}

bool isUsable(const std::optional<ServerResponse>& decoded) {
    return decoded.has_value() && !decoded->Servers.empty();
}
