// The host and port an authority of a URL names, "[user[:password]@]host[:port]", split as the
// request reader and the proxy rules both read it.
#pragma once

#include <optional>
#include <string_view>

struct HostAndPort {
    std::string_view Host;                 // an IPv6 address without its brackets
    std::optional<std::string_view> Port;  // the text after the host's ':', perhaps empty; none
                                           // when no ':' follows the host
};

// The host and port of "host[:port]" or "[address][:port]". A host without brackets ends at its
// first ':', since neither a name nor an IPv4 address holds one; one in brackets ends at the
// first ']', which nothing but a ':' may follow. Nothing when a '[' has no ']' or something else
// follows it. Neither part is checked further: the host may be empty and the port any text.
std::optional<HostAndPort> splitHostAndPort(std::string_view hostAndPort);

// The same for an authority: its user part, up to the last '@', is set aside first.
std::optional<HostAndPort> splitAuthority(std::string_view authority);
