// Feeds arbitrary bodies to the directory decoder.

#include <cstddef>
#include <cstdint>

#include "directory_document.h"
#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::optional<ServerResponse> decoded = decodeServerResponse(body);
    check(isUsable(decoded) == (decoded && !decoded->Servers.empty()));
    if (!decoded) return 0;
    // Every text that leaves the decoder is well-formed UTF-8, whatever the body held.
    for (const Server& server : decoded->Servers) {
        for (const std::string* text : {&server.ID, &server.Country, &server.City, &server.Flag,
                                        &server.Host, &server.Endpoint, &server.Status}) {
            check(isWellFormedUtf8(*text));
        }
    }
    return 0;
}
