// Which proxy a request takes, from the conventional environment variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// How the environment is read, so the rules can be tested without touching the process's own.
using EnvironmentLookup = std::function<const char*(const char* name)>;

struct ProxyChoice {
    bool Refused = false;  // the request must fail (an HTTP proxy given to a CGI process)
    std::string Proxy;     // the proxy URL to use; empty for a direct connection
};

// The proxy for a request to `scheme` ("http" or "https") on `host` and `port`.
// HTTPS_PROXY serves https and HTTP_PROXY http, each upper case first, then lower case when that
// is unset or empty; a value without a scheme is read as http://value. NO_PROXY / no_proxy lists
// exceptions: comma-separated, "*" for all, host names (matching their subdomains too, a leading
// "." or "*." allowed), IP addresses and CIDR ranges, each with an optional ":port" except the
// ranges. localhost and loopback addresses always go direct. With REQUEST_METHOD non-empty, an
// HTTP_PROXY value for an http request refuses it, before any exception is looked at: in a CGI
// process HTTP_PROXY may come from the client's "Proxy:" request header.
// `host` is as it appears in a URL: an IPv6 address may keep its brackets.
ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, int port,
                        const EnvironmentLookup& getenv);
