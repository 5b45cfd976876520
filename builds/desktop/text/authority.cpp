/*
 * Splits an authority into views of the caller's own text, copying nothing, so the results last
 * only as long as that text.
 */
#include "text/authority.h"

std::optional<HostAndPort> splitHostAndPort(std::string_view hostAndPort) {
    constexpr auto npos = std::string_view::npos;
    std::string_view after;
    HostAndPort place;
    if (hostAndPort.starts_with('[')) {
        const std::size_t close = hostAndPort.find(']');
        if (close == npos) return std::nullopt;
        place.Host = hostAndPort.substr(1, close - 1);
        after = hostAndPort.substr(close + 1);
        if (!after.empty() && after.front() != ':') return std::nullopt;
    } else {
        const std::size_t colon = hostAndPort.find(':');
        place.Host = hostAndPort.substr(0, colon);
        if (colon != npos) after = hostAndPort.substr(colon);
    }
    // `after` still begins with its ':', so "h:" gives an empty port and "h" gives none.
    if (!after.empty()) place.Port = after.substr(1);
    return place;
}

std::optional<HostAndPort> splitAuthority(std::string_view authority) {
    // This must come before the split: in "u:p@h:80" the first ':' belongs to the user part.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return splitHostAndPort(authority);
}
