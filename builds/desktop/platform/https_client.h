// One GET under one deadline, over libcurl: redirects, proxies, TLS, gzip, HTTP/2.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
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

struct FetchResult {
    FetchOutcome Outcome = FetchOutcome::NoResponse;
    std::string Body;  // what was read, decompressed
};

struct FetchLimits {
    std::chrono::milliseconds Deadline{5000};                  // the whole exchange
    std::size_t MaxBodyBytes = std::size_t{64} * 1024 * 1024;  // after decompression
    int MaxRequests = 10;  // the first request and at most nine redirects
};

// GETs `url` (an absolute http or https URL, scheme in any case) and follows redirects, with the
// proxies, trust store and CGI guard taken from the process environment. Never throws, never
// writes to the terminal.
FetchResult httpGet(std::string_view url, const FetchLimits& limits = {});

// The same with the environment read through `getenv`, so tests need not change the process's.
FetchResult httpGet(std::string_view url, const FetchLimits& limits,
                    const EnvironmentLookup& getenv);

// The URL a first request goes to: `text` read as an absolute http or https URL, with the scheme
// lower-cased, the path kept as written (dot segments too), spaces, non-ASCII bytes and the other
// bytes a request target cannot carry raw percent-encoded in the path and query, and the
// fragment dropped. Empty when the text is no such URL: no "scheme://", another scheme, an empty
// host, a control character, a "%" without two hex digits after it, or anything libcurl rejects.
std::optional<std::string> requestUrl(std::string_view text);

// Where a redirect from `current` (a requestUrl result) to `location` goes: the reference
// resolved as RFC 3986 section 5 says, dot segments removed, then read as requestUrl reads.
std::optional<std::string> redirectUrl(std::string_view current, std::string_view location);
