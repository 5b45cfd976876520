#include "text/proxy_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "text/ascii.h"
#include "text/authority.h"

namespace {

// The first of the two names with a non-empty value; an empty value counts as unset, so that
// `HTTPS_PROXY= cmd` does not hide a lower-case setting.
std::string_view lookupEither(const EnvironmentLookup& environment, const char* upper,
                              const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* value = environment(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

std::string_view withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// An address in network byte order; IPv4 (also IPv4-mapped IPv6) keeps 4 bytes, IPv6 16.
struct IpAddress {
    std::array<std::uint8_t, 16> Bytes{};
    int Length = 0;
};

std::optional<IpAddress> parseIp(std::string_view text) {
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string copy(text);
    IpAddress ip;
    if (inet_pton(AF_INET, copy.c_str(), ip.Bytes.data()) == 1) {
        ip.Length = 4;
        return ip;
    }
    if (inet_pton(AF_INET6, copy.c_str(), ip.Bytes.data()) != 1) return std::nullopt;
    ip.Length = 16;
    static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0,    0,
                                                                0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.Bytes.begin())) {
        std::copy(ip.Bytes.begin() + 12, ip.Bytes.end(), ip.Bytes.begin());
        ip.Length = 4;
    }
    return ip;
}

bool inPrefix(const IpAddress& ip, const IpAddress& net, int bits) {
    if (ip.Length != net.Length) return false;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((ip.Bytes[i] & mask) != (net.Bytes[i] & mask)) return false;
    }
    return true;
}

bool sameIp(const IpAddress& a, const IpAddress& b) {
    return inPrefix(a, b, a.Length * 8);
}

// An IPv4 address in any form the system's resolver takes for one: "127.1", "0x7f.1" and
// "2130706433" are 127.0.0.1 to it, never names to look up.
bool isLoopbackIpv4Form(std::string_view host) {
    if (host.empty()) return false;
    const std::string copy(host);
    in_addr address{};
    return inet_aton(copy.c_str(), &address) != 0 && (ntohl(address.s_addr) >> 24) == 127;
}

bool isLoopback(std::string_view host, const std::optional<IpAddress>& ip) {
    if (host == "localhost") return true;
    if (!ip) return isLoopbackIpv4Form(host);
    if (ip->Length == 4) return ip->Bytes[0] == 127;
    static const IpAddress kIpv6Loopback = *parseIp("::1");
    return sameIp(*ip, kIpv6Loopback);
}

std::optional<int> parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : digits) {
        if (!ascii::isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    return port;
}

// The request as the exceptions see it: a lower-case name without a trailing dot, or an address.
struct Target {
    std::string Name;
    std::optional<IpAddress> Ip;
    int Port = 0;
};

bool matchesCidr(std::string_view entry, const Target& target) {
    const std::size_t slash = entry.find('/');
    const std::optional<IpAddress> net = parseIp(entry.substr(0, slash));
    const std::optional<int> bits = parsePort(entry.substr(slash + 1));
    if (!net || !bits || *bits > net->Length * 8 || !target.Ip) return false;
    return inPrefix(*target.Ip, *net, *bits);
}

// Matches one NO_PROXY entry, already trimmed, lower-cased and not "*".
bool matchesEntry(std::string_view entry, const Target& target) {
    if (entry.find('/') != std::string_view::npos) return matchesCidr(entry, target);

    // A bare IPv6 address is full of colons, so it is tried whole before a port is split off.
    std::string_view host = entry;
    std::optional<int> port;
    if (!parseIp(entry)) {
        if (entry.front() == '[') {
            const std::optional<HostAndPort> place = splitHostAndPort(entry);
            if (!place) return false;
            host = place->Host;
            if (place->Port && !(port = parsePort(*place->Port))) return false;
        } else if (const std::size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
            // An entry is no URL authority: a bare IPv6 address may carry a port after its last
            // colon ("::ffff:10.0.0.1:8080").
            if (!(port = parsePort(entry.substr(colon + 1)))) return false;
            host = entry.substr(0, colon);
        }
    }
    if (port && *port != target.Port) return false;

    if (const std::optional<IpAddress> ip = parseIp(host)) {
        return target.Ip && sameIp(*target.Ip, *ip);
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.starts_with(".")) host.remove_prefix(1);
    if (host.ends_with(".")) host.remove_suffix(1);
    if (host.empty() || target.Ip) return false;
    const std::string_view name = target.Name;
    return name == host || (name.size() > host.size() && name.ends_with(host) &&
                            name[name.size() - host.size() - 1] == '.');
}

bool bypassesProxy(std::string_view noProxy, const Target& target) {
    while (!noProxy.empty()) {
        const std::size_t comma = noProxy.find(',');
        const std::string entry = ascii::lowered(ascii::trimmed(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*" || matchesEntry(entry, target)) return true;
    }
    return false;
}

// The scheme of a proxy value, when it names one: only "scheme://" marks one, so a value such as
// "proxy.corp:3128" names a host.
std::optional<std::string_view> schemeOf(std::string_view value) {
    const std::size_t separator = value.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    for (std::size_t i = 0; i < separator; ++i) {
        const char c = value[i];
        const bool other = ascii::isDigit(c) || c == '+' || c == '-' || c == '.';
        if (!ascii::isAlpha(c) && !(i > 0 && other)) return std::nullopt;
    }
    return value.substr(0, separator);
}

// The host and port of a proxy's authority, "[user[:password]@]host[:port]", must name a
// place to connect to: a host, and a port that is a number libcurl would take.
bool namesAProxy(std::string_view rest) {
    const std::optional<HostAndPort> place =
        splitAuthority(rest.substr(0, rest.find_first_of("/?#")));
    if (!place || place->Host.empty()) return false;
    // "host:" is the scheme's default port, as in any URL.
    if (!place->Port || place->Port->empty()) return true;
    const std::optional<int> number = parsePort(*place->Port);
    return number && *number > 0 && *number <= 65535;
}

// The proxy URL the transfer is given, or nothing when the value names no usable proxy.
std::optional<std::string> proxyUrl(std::string_view value) {
    for (const char c : value) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
    }
    const std::optional<std::string_view> written = schemeOf(value);
    std::string scheme = written ? ascii::lowered(*written) : "http";
    const std::string_view rest = written ? value.substr(written->size() + 3) : value;
    if (scheme == "socks5") {
        scheme = "socks5h";
    } else if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
        return std::nullopt;
    }
    if (!namesAProxy(rest)) return std::nullopt;
    return scheme + "://" + std::string(rest);
}

}  // namespace

ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, int port,
                        const EnvironmentLookup& environment) {
    const std::string lowerScheme = ascii::lowered(scheme);
    std::string_view proxy;
    if (lowerScheme == "https") {
        proxy = lookupEither(environment, "HTTPS_PROXY", "https_proxy");
    } else if (lowerScheme == "http") {
        proxy = lookupEither(environment, "HTTP_PROXY", "http_proxy");
        const char* method = environment("REQUEST_METHOD");
        if (!proxy.empty() && method != nullptr && *method != '\0') {
            return {.Route = ProxyRoute::CgiRefused, .Url = {}};
        }
    }
    if (proxy.empty()) return {};

    Target target;
    target.Name = ascii::lowered(withoutBrackets(host));
    target.Ip = parseIp(target.Name);
    if (!target.Ip && target.Name.ends_with('.')) target.Name.pop_back();
    target.Port = port;
    if (isLoopback(target.Name, target.Ip)) return {};
    if (bypassesProxy(lookupEither(environment, "NO_PROXY", "no_proxy"), target)) return {};
    std::optional<std::string> url = proxyUrl(proxy);
    if (!url) return {.Route = ProxyRoute::Unusable, .Url = {}};
    return {.Route = ProxyRoute::Through, .Url = std::move(*url)};
}
