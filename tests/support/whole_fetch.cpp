#include "whole_fetch.h"

#include <cstddef>

namespace {

// The body copied out of the fetch, each piece given back once copied. The fetch's buffer has
// grown to hold all of it by now, since nothing was released while it arrived.
std::string copiedOut(HttpFetch& fetch) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const std::string_view received = fetch.received();
    std::string body;
    body.reserve(received.size());
    for (std::size_t at = 0; at < received.size(); at += kPiece) {
        const std::string_view piece = received.substr(at, kPiece);
        body.append(piece);
        fetch.release(piece.data() + piece.size());
    }
    return body;
}

}  // namespace

WholeFetch fetchWhole(std::string_view url, const FetchSettings& settings,
                      const EnvironmentLookup& environment) {
    HttpFetch fetch = HttpFetch::start(url, settings, environment);
    if (!fetch.arrived()) return {.End = std::nullopt, .Body = {}, .Failure = fetch.failure()};
    while (fetch.readMore()) {
    }
    // The body cannot still be open once readMore() is done; were it, it would have been cut short.
    const BodyEnd end = fetch.ending() == BodyEnd::Open ? BodyEnd::Cut : fetch.ending();
    try {
        return {.End = end,
                .Body = end == BodyEnd::TooLarge ? std::string() : copiedOut(fetch),
                .Failure = FetchFailure::None};
    } catch (...) {
        // No room for the copy: as the client's own allocations do, that counts as no answer.
        return {.End = std::nullopt, .Body = {}, .Failure = FetchFailure::OutOfMemory};
    }
}
