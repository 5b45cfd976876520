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
