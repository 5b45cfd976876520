// The whole exchange at once, for the tests: redirects followed, the body read to its end and
// copied out. The program itself reads a body as it arrives and never holds it whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/https_client.h"

struct WholeFetch {
    std::optional<BodyEnd> End;                 // how the body ended; nothing when no answer came
    std::string Body;                           // what was read, decoded; empty when TooLarge
    FetchFailure Failure = FetchFailure::None;  // with no answer: why
};

// GETs `url` with the proxies, trust store and CGI guard taken from `environment`, so that a
// test need not change the process's own.
WholeFetch fetchWhole(std::string_view url, const FetchSettings& settings,
                      const EnvironmentLookup& environment);
