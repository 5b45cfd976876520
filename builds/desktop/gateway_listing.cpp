#include "gateway_listing.h"

#include <chrono>
#include <cstddef>
#include <new>
#include <optional>
#include <string>

#include "build_settings.h"
#include "directory_document.h"
#include "gateway_registry.h"
#include "gateway_table.h"
#include "platform/console.h"
#include "platform/https_client.h"
#include "text/json_reader.h"

namespace {

// The largest directory taken, decoded, and what its gateways and their texts may take once read:
// more than twice what a real directory of that size takes (some 120 bytes a gateway), so that no
// body taken runs the records out of memory however it is built (64 MiB of empty objects would
// make 22 million records). One size for both, so that no body under the cap fails for want of
// room in the records.
constexpr std::size_t kMaxDirectoryBytes = std::size_t{64} << 20;

// The one fetch of a listing: five seconds for all of it, the first request and at most nine
// redirects.
constexpr FetchSettings kDirectoryFetch{
    .Deadline = std::chrono::seconds(5),
    .MaxBodyBytes = kMaxDirectoryBytes,
    .MaxRequests = 10,
    .UserAgent = settings::UserAgent,
};

void printLiveTable(const ServerResponse& directory) {
    writeLiveTable(directory.Servers, writeOut);
}

// The response body as the decoder reads it: as it arrives, with what the decoder is done with
// given back at once, so the body is never held whole.
class ArrivingBody final : public json::Source {
  public:
    explicit ArrivingBody(HttpFetch& fetch) : fetch_(fetch) {}

    // What the reader keeps stays at the front of what is received, wherever that moves to.
    Bytes more(const char* end, const char* keep) override {
        const auto kept = static_cast<std::size_t>(end - keep);
        fetch_.release(keep);
        while (fetch_.received().size() == kept) {
            if (!fetch_.readMore()) break;
        }
        const std::string_view received = fetch_.received();
        return {received.data(), received.data() + received.size()};
    }

  private:
    HttpFetch& fetch_;
};

// What is left of a body the decoder gave up on is still read to its end, as it would be had it
// been read whole first, and given back as it comes.
void readToTheEnd(HttpFetch& fetch) {
    do {
        const std::string_view received = fetch.received();
        fetch.release(received.data() + received.size());
    } while (fetch.readMore());
}

}  // namespace

void fetchAndListServers(std::string_view apiBase) {
    const std::string url = std::string(apiBase) + "/servers";
    writeOut("📡 Querying global edge fleet from: " + url + " ...\n\n");

    bool printing = false;  // once a table has begun, a failure adds nothing to it
    try {
        // Lives until the last line is written: the connection closes only then.
        HttpFetch fetch = HttpFetch::start(url, kDirectoryFetch);
        if (!fetch.arrived()) {
            printing = true;
            writeOut("⚠️  Using offline fallback gateway registry:\n\n");
            printFallbackServers();
            return;
        }
        ArrivingBody body(fetch);
        const std::optional<ServerResponse> directory =
            decodeServerResponse(fetch.received(), body, kMaxDirectoryBytes);
        readToTheEnd(fetch);
        printing = true;
        // A body past the size cap is unusable whatever its first part held.
        if (fetch.ending() == BodyEnd::TooLarge || !isUsable(directory)) {
            printFallbackServers();
            return;
        }
        printLiveTable(*directory);
    } catch (const std::bad_alloc&) {
        // Memory ran out on the way. Before any table, that is one more unusable answer; within
        // one, the rows written stay and nothing is added to them.
        if (!printing) printFallbackServers();
    }
}
