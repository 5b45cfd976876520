// One GET under one deadline, over libcurl: redirects, proxies, TLS, gzip, HTTP/2.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/proxy_rules.h"

enum class FetchOutcome {
    NoResponse,  // no final answer's headers arrived: bad address, DNS, connect, TLS, deadline,
                 // redirects
    Complete,    // the whole body arrived
    Cut,         // the headers arrived, then the deadline or a read error stopped the body
    TooLarge,    // the decoded body passed the size cap; Body is empty
};

// Why no response arrived. Nothing shows it to the user (every one of these gives the same
// fallback); it keeps the reason for the tests and for whoever reads a core dump.
enum class FetchFailure {
    None,                // a response arrived
    BadUrl,              // the text is no absolute http or https URL this client can send
    CgiRefused,          // an HTTP proxy set in a CGI process
    UnusableProxy,       // the proxy variable names no proxy this client can use
    LibraryUnavailable,  // libcurl could not be set up as the client needs it
    OutOfMemory,
    Resolve,           // the server's name did not resolve
    ResolveProxy,      // the proxy's name did not resolve, or libcurl refused the proxy URL
    Connect,           // no connection to the server or to the proxy
    ProxyRefused,      // the proxy turned the tunnel down
    Tls,               // the handshake failed, or the certificate is not trusted
    Deadline,          // the time limit struck before the answer's headers
    TooManyRedirects,  // a tenth redirect
    BadRedirect,       // a redirect's Location leads nowhere this client goes
    Exchange,          // the server broke off, or spoke no HTTP, before its answer's headers
};

struct FetchResult {
    FetchOutcome Outcome = FetchOutcome::NoResponse;
    std::string Body;                           // what was read, decompressed
    FetchFailure Failure = FetchFailure::None;  // with NoResponse: why
};

struct FetchSettings {
    std::chrono::milliseconds Deadline{5000};                  // the whole exchange
    std::size_t MaxBodyBytes = std::size_t{64} * 1024 * 1024;  // after decompression
    int MaxRequests = 10;   // the first request and at most nine redirects
    std::string UserAgent;  // the User-Agent header's value; none is sent when empty
};

// GETs `url` (an absolute http or https URL, scheme in any case) and follows redirects, with the
// proxies, trust store and CGI guard taken from the process environment. Never throws, never
// writes to the terminal.
FetchResult httpGet(std::string_view url, const FetchSettings& settings = {});

// The same with the environment read through `environment`, so tests need not change the
// process's.
FetchResult httpGet(std::string_view url, const FetchSettings& settings,
                    const EnvironmentLookup& environment);
