#include "platform/curl_library.h"

#include <cstdlib>

#include <dlfcn.h>

#include "target_system.h"

namespace {

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

#if defined(VANTOREL_LINK_CURL)
CurlLibrary linkedLibrary() {
    return {
        .GlobalInit = &curl_global_init,
        .VersionInfo = &curl_version_info,
        .EasyInit = &curl_easy_init,
        .EasyCleanup = &curl_easy_cleanup,
        .EasySetopt = &curl_easy_setopt,
        .EasyGetinfo = &curl_easy_getinfo,
        .SlistAppend = &curl_slist_append,
        .SlistFreeAll = &curl_slist_free_all,
        .Url = &curl_url,
        .UrlCleanup = &curl_url_cleanup,
        .UrlSet = &curl_url_set,
        // Later libcurl versions declare its handle const; a call fits either declaration.
        .UrlGet = [](CURLU* url, CURLUPart part, char** content,
                     unsigned int flags) { return curl_url_get(url, part, content, flags); },
        .Free = &curl_free,
        .EasyPause = &curl_easy_pause,
        .MultiInit = &curl_multi_init,
        .MultiCleanup = &curl_multi_cleanup,
        .MultiAddHandle = &curl_multi_add_handle,
        .MultiRemoveHandle = &curl_multi_remove_handle,
        .MultiPerform = &curl_multi_perform,
        .MultiPoll = &curl_multi_poll,
        .MultiInfoRead = &curl_multi_info_read,
    };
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
    // Local: libcurl's symbols and those of the libraries it brings stay out of the lookups of
    // everything else in the process. Lazy: the functions of the table are looked up here, and
    // what libcurl calls is bound when it is first called, not all of it at once. Never closed
    // once in use: its threads (a name lookup the deadline gave up on) may outlive the request.
    void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) return std::nullopt;
    CurlLibrary library{};
    const bool complete = resolve(handle, "curl_global_init", library.GlobalInit) &&
                          resolve(handle, "curl_version_info", library.VersionInfo) &&
                          resolve(handle, "curl_easy_init", library.EasyInit) &&
                          resolve(handle, "curl_easy_cleanup", library.EasyCleanup) &&
                          resolve(handle, "curl_easy_setopt", library.EasySetopt) &&
                          resolve(handle, "curl_easy_getinfo", library.EasyGetinfo) &&
                          resolve(handle, "curl_slist_append", library.SlistAppend) &&
                          resolve(handle, "curl_slist_free_all", library.SlistFreeAll) &&
                          resolve(handle, "curl_url", library.Url) &&
                          resolve(handle, "curl_url_cleanup", library.UrlCleanup) &&
                          resolve(handle, "curl_url_set", library.UrlSet) &&
                          resolve(handle, "curl_url_get", library.UrlGet) &&
                          resolve(handle, "curl_free", library.Free) &&
                          resolve(handle, "curl_easy_pause", library.EasyPause) &&
                          resolve(handle, "curl_multi_init", library.MultiInit) &&
                          resolve(handle, "curl_multi_cleanup", library.MultiCleanup) &&
                          resolve(handle, "curl_multi_add_handle", library.MultiAddHandle) &&
                          resolve(handle, "curl_multi_remove_handle", library.MultiRemoveHandle) &&
                          resolve(handle, "curl_multi_perform", library.MultiPerform) &&
                          resolve(handle, "curl_multi_poll", library.MultiPoll) &&
                          resolve(handle, "curl_multi_info_read", library.MultiInfoRead);
    if (!complete) {
        dlclose(handle);
        return std::nullopt;
    }
    return library;
}

bool servesTheClient(const curl_version_info_data& version) {
    constexpr unsigned kOldest = 0x075500;  // 7.85.0
    constexpr int kNeeded = CURL_VERSION_SSL | CURL_VERSION_HTTP2;
    return version.version_num >= kOldest && (version.features & kNeeded) == kNeeded;
}
