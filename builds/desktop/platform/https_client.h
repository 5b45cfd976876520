// One GET under one deadline, over libcurl: redirects, proxies, TLS, gzip, HTTP/2.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

enum class FetchOutcome {
    NoResponse,  // no final answer's headers arrived: bad address, DNS, connect, TLS, deadline, redirects
    Complete,    // the whole body arrived
    Cut,         // the headers arrived, then the deadline or a read error stopped the body
    TooLarge,    // the decoded body passed the size cap; Body is empty
};

struct FetchResult {
    FetchOutcome Outcome = FetchOutcome::NoResponse;
    std::string Body;  // what was read, decompressed
};

struct FetchLimits {
    std::chrono::milliseconds Deadline{5000};    // the whole exchange
    std::size_t MaxBodyBytes = 64u * 1024 * 1024;  // after decompression
    int MaxRequests = 10;                        // the first request and at most nine redirects
};

FetchResult httpGet(std::string_view url, const FetchLimits& limits = {});
