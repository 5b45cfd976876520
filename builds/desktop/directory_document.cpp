#include "directory_document.h"

#include <algorithm>

namespace {

// One gateway, fields in the order the directory lists them.
constexpr auto kServerLayout = json::layout<StoredServer>(
    json::field("id", &StoredServer::ID, json::kText),
    json::field("country", &StoredServer::Country, json::kText),
    json::field("city", &StoredServer::City, json::kText),
    json::field("flag", &StoredServer::Flag, json::kText),
    json::field("host", &StoredServer::Host, json::kText),
    json::field("endpoint", &StoredServer::Endpoint, json::kText),
    json::field("basePingMs", &StoredServer::BasePingMs, json::kInteger),
    json::field("supportsTor", &StoredServer::SupportsTor, json::kBoolean),
    json::field("status", &StoredServer::Status, json::kText));

// The top-level object. "count" is read so that its type is checked, and used for nothing else.
constexpr auto kServerResponseLayout = json::layout<ServerResponse>(
    json::field("count", &ServerResponse::Count, json::kInteger),
    json::field("servers", &ServerResponse::Servers, json::arrayOf(kServerLayout)));

// The reader takes memory only through the records' storage, which reports a block it cannot
// have as a spent budget: an allocation failure is a failed decode like any other, never an
// exception.
std::optional<ServerResponse> decode(std::string_view first, json::Source* rest,
                                     std::size_t budget) {
    std::optional<ServerResponse> decoded(
        ServerResponse{.Count = 0, .Servers = ServerList(budget)});
    if (!json::readDocument(first, rest, *decoded, kServerResponseLayout)) return std::nullopt;
    return decoded;
}

}  // namespace

Server ServerList::operator[](std::size_t index) const {
    const StoredServer& s = servers_[index];
    return {servers_.text(s.ID),    servers_.text(s.Country),
            servers_.text(s.City),  servers_.text(s.Flag),
            servers_.text(s.Host),  servers_.text(s.Endpoint),
            s.BasePingMs,           s.SupportsTor,
            servers_.text(s.Status)};
}

bool ServerList::append(const Server& server) {
    // Texts first, records after: a place in the storage stays right wherever the block is.
    StoredServer stored;
    stored.BasePingMs = server.BasePingMs;
    stored.SupportsTor = server.SupportsTor;
    if (!servers_.assign(stored.ID, server.ID) ||
        !servers_.assign(stored.Country, server.Country) ||
        !servers_.assign(stored.City, server.City) || !servers_.assign(stored.Flag, server.Flag) ||
        !servers_.assign(stored.Host, server.Host) ||
        !servers_.assign(stored.Endpoint, server.Endpoint) ||
        !servers_.assign(stored.Status, server.Status))
        return false;
    return servers_.append(stored);
}

bool ServerList::operator==(const ServerList& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
}

std::optional<ServerResponse> decodeServerResponse(std::string_view body, std::size_t budget) {
    return decode(body, nullptr, budget);
}

std::optional<ServerResponse> decodeServerResponse(std::string_view first, json::Source& rest,
                                                   std::size_t budget) {
    return decode(first, &rest, budget);
}

bool isUsable(const std::optional<ServerResponse>& decoded) {
    return decoded.has_value() && !decoded->Servers.empty();
}
