// Which proxy a request takes, from the conventional environment variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// How the environment is read, so the rules can be tested without touching the process's own.
using EnvironmentLookup = std::function<const char*(const char* name)>;

enum class ProxyRoute {
    Direct,      // no proxy: connect to the host itself
    Through,     // through the proxy at Url
    CgiRefused,  // the request must fail: an HTTP proxy given to a CGI process
    Unusable,    // the request must fail: the proxy named is none this client can use
};

struct ProxyChoice {
    ProxyRoute Route = ProxyRoute::Direct;
    std::string Url;  // with Through: the proxy as the transfer is to be given it
};

// The proxy for a request to `scheme` ("http" or "https") on `host` and `port`.
// HTTPS_PROXY serves https and HTTP_PROXY http, each upper case first, then lower case when that
// is unset or empty; a value without a scheme is read as http://value. The proxy's scheme is
// lower-cased; http, https and socks5h are used as they are and socks5 is made socks5h, so that
// the proxy resolves the host name and no lookup of it leaves through the local resolver. Any
// other scheme (socks4 resolves locally), an empty host or a bad port make the proxy unusable,
// and the request fails rather than going direct. NO_PROXY / no_proxy lists
// exceptions: comma-separated, "*" for all, host names (matching their subdomains too, a leading
// "." or "*." allowed), IP addresses and CIDR ranges, each with an optional ":port" except the
// ranges. localhost and loopback addresses always go direct. With REQUEST_METHOD non-empty, an
// HTTP_PROXY value for an http request refuses it, before any exception is looked at: in a CGI
// process HTTP_PROXY may come from the client's "Proxy:" request header.
// `host` is as it appears in a URL: an IPv6 address may keep its brackets.
ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, int port,
                        const EnvironmentLookup& environment);
