// The gateway directory document and its two records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Server {
    std::string ID;
    std::string Country;
    std::string City;
    std::string Flag;
    std::string Host;
    std::string Endpoint;
    std::int64_t BasePingMs = 0;
    bool SupportsTor = false;
    std::string Status;

    bool operator==(const Server&) const = default;
};

struct ServerResponse {
    std::int64_t Count = 0;
    std::vector<Server> Servers;

    bool operator==(const ServerResponse&) const = default;
};

// Reads the whole body; nothing when it is not one well-formed document of the right shape.
std::optional<ServerResponse> decodeServerResponse(std::string_view body);

// A decode result the listing can print: it decoded and holds at least one server.
bool isUsable(const std::optional<ServerResponse>& decoded);
