// Gateways as plain strings, for the unit tests, the decoder's fuzz target and the benchmarks:
// they build lists from these and compare lists through them, so that none of them depends on how
// a list keeps its texts. A field added to the gateway record is added here in four places: the
// struct and the three functions after it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "directory_document.h"
#include "support/records_budget.h"

struct GatewayStrings {
    std::string ID;
    std::string Country;
    std::string City;
    std::string Flag;
    std::string Host;
    std::string Endpoint;
    std::int64_t BasePingMs = 0;
    bool SupportsTor = false;
    std::string Status;

    bool operator==(const GatewayStrings&) const = default;
};

struct DirectoryStrings {
    std::int64_t Count = 0;
    std::vector<GatewayStrings> Servers;

    bool operator==(const DirectoryStrings&) const = default;
};

// One gateway of `list`, its texts copied out.
inline GatewayStrings stringsOf(const ServerList& list, const Server& server) {
    const auto text = [&list](json::Text t) { return std::string(list.text(t)); };
    return {.ID = text(server.ID),
            .Country = text(server.Country),
            .City = text(server.City),
            .Flag = text(server.Flag),
            .Host = text(server.Host),
            .Endpoint = text(server.Endpoint),
            .BasePingMs = server.BasePingMs,
            .SupportsTor = server.SupportsTor,
            .Status = text(server.Status)};
}

// Copies a gateway in at the end of `list`, texts first and the record after, as the decoder
// does; false once the list's budget is spent.
inline bool appendGateway(ServerList& list, const GatewayStrings& gateway) {
    json::Records<Server>& records = recordsOf(list);
    Server server;
    server.BasePingMs = gateway.BasePingMs;
    server.SupportsTor = gateway.SupportsTor;
    return records.assign(server.ID, gateway.ID) &&
           records.assign(server.Country, gateway.Country) &&
           records.assign(server.City, gateway.City) && records.assign(server.Flag, gateway.Flag) &&
           records.assign(server.Host, gateway.Host) &&
           records.assign(server.Endpoint, gateway.Endpoint) &&
           records.assign(server.Status, gateway.Status) && records.append(server);
}

inline void PrintTo(const GatewayStrings& s, std::ostream* os) {
    *os << "{ID \"" << s.ID << "\", Country \"" << s.Country << "\", City \"" << s.City
        << "\", Flag \"" << s.Flag << "\", Host \"" << s.Host << "\", Endpoint \"" << s.Endpoint
        << "\", BasePingMs " << s.BasePingMs << ", SupportsTor " << s.SupportsTor << ", Status \""
        << s.Status << "\"}";
}

// What follows goes through the three above only.

inline std::vector<GatewayStrings> stringsOf(const ServerList& list) {
    std::vector<GatewayStrings> gateways;
    gateways.reserve(list.size());
    for (const Server& server : list) gateways.push_back(stringsOf(list, server));
    return gateways;
}

inline DirectoryStrings stringsOf(const ServerResponse& response) {
    return {.Count = response.Count, .Servers = stringsOf(response.Servers)};
}

inline std::optional<DirectoryStrings> stringsOf(const std::optional<ServerResponse>& decoded) {
    if (!decoded) return std::nullopt;
    return stringsOf(*decoded);
}

inline void PrintTo(const DirectoryStrings& d, std::ostream* os) {
    *os << "{Count " << d.Count << ", Servers [";
    for (const GatewayStrings& s : d.Servers) {
        PrintTo(s, os);
        *os << ' ';
    }
    *os << "]}";
}

// Decodes a body that is all there at once: the decoder as the listing drives it, told at the end
// of the bytes that no more will come.
inline std::optional<ServerResponse> decodeWhole(std::string_view body,
                                                 std::size_t budget = kRecordsBudget) {
    struct NoMore final : json::Source {
        Bytes more(const char* end, const char* keep) override { return {keep, end}; }
    } none;
    return decodeServerResponse(body, none, budget);
}
