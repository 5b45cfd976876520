// The built-in gateway registry, printed when the directory gives no usable answer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct FallbackServer {
    std::string_view ID;
    std::string_view Location;
    std::string_view Host;
    std::int64_t PingMs;
};

extern const std::array<FallbackServer, 6> fallbackServers;

void printFallbackServers();
