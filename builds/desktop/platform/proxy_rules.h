// Which proxy a request takes, from the conventional environment variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How the environment is read, so the rules can be tested without touching the process's own.
using EnvironmentLookup = std::function<const char*(const char* name)>;

struct ProxyChoice {
    bool Refused = false;  // the request must fail (an HTTP proxy given to a CGI process)
    std::string Proxy;     // the proxy URL to use; empty for a direct connection
};

// The proxy for a request to `scheme` (lower case: "http" or "https") on `host` and `port`.
// HTTPS_PROXY serves https and HTTP_PROXY http, each upper case first, then lower case when that
// is unset or empty; NO_PROXY / no_proxy lists exceptions; localhost and loopback go direct.
ProxyChoice chooseProxy(std::string_view scheme, std::string_view host, int port,
                        const EnvironmentLookup& getenv);
