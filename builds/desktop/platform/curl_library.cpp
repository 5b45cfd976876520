#include "platform/curl_library.h"

#include <cstdlib>

#include "platform/shared_library.h"
#include "target_system.h"

namespace {

// Opens `name` with what it brings along told, by os::DeferredStartVariable, not to start itself
// as it loads: a library the client never calls would otherwise cost every listing 0.2 ms and
// 0.7 MiB resident. A value the user gave the variable stands; the one set here is taken out again
// once the library is open, so that nothing after sees it.
void* openWithoutStarts(const char* name) {
    const char* variable = os::DeferredStartVariable;
    if (variable == nullptr || std::getenv(variable) != nullptr || setenv(variable, "1", 0) != 0) {
        return openLibrary(name);
    }
    void* handle = openLibrary(name);
    unsetenv(variable);
    return handle;
}

#if defined(VANTOREL_LINK_CURL)
CurlLibrary linkedLibrary() {
    CurlLibrary library;
#define VANTOREL_CURL_LINKED(Field, function) library.Field = &function;
    VANTOREL_CURL_FUNCTIONS(VANTOREL_CURL_LINKED)
#undef VANTOREL_CURL_LINKED
    return library;
}
#endif

const CurlLibrary* readyLibrary() {
    static CurlLibrary library{};
#if defined(VANTOREL_LINK_CURL)
    library = linkedLibrary();
#else
    std::optional<CurlLibrary> loaded = loadCurlLibrary(os::LibcurlName);
    if (!loaded) return nullptr;
    library = *loaded;
#endif
    const curl_version_info_data* version = library.VersionInfo(CURLVERSION_NOW);
    if (version == nullptr || !servesTheClient(*version)) return nullptr;
    // Once per process and never undone: libcurl's global state is the one the library imposes,
    // and the process ends soon after its one request.
    // The TLS library would write every session's secrets to the file this variable names: the
    // program keeps no files, and a secret on disk is one anybody who can read it can use. Taken
    // out of the environment before libcurl starts its TLS library, which reads it then; only
    // the listing loads libcurl, and it starts no other program that could miss the variable.
    unsetenv("SSLKEYLOGFILE");
    if (library.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &library;
}

}  // namespace

const CurlLibrary* curlLibrary() {
    static const CurlLibrary* const library = readyLibrary();
    return library;
}

std::optional<CurlLibrary> loadCurlLibrary(const char* name) {
    // Never closed once in use: its threads (a name lookup the deadline gave up on) may outlive
    // the request.
    void* handle = openWithoutStarts(name);
    if (handle == nullptr) return std::nullopt;
    CurlLibrary library;
    // Each function in turn, up to the first the library lacks.
#define VANTOREL_CURL_RESOLVED(Field, function) resolveFunction(handle, #function, library.Field)&&
    const bool complete = VANTOREL_CURL_FUNCTIONS(VANTOREL_CURL_RESOLVED) true;
#undef VANTOREL_CURL_RESOLVED
    if (!complete) {
        closeLibrary(handle);
        return std::nullopt;
    }
    return library;
}

bool servesTheClient(const curl_version_info_data& version) {
    constexpr unsigned kOldest = 0x075500;  // 7.85.0
    constexpr int kNeeded = CURL_VERSION_SSL | CURL_VERSION_HTTP2;
    return version.version_num >= kOldest && (version.features & kNeeded) == kNeeded;
}
