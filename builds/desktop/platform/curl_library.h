// libcurl as the HTTPS client uses it: the few functions it calls, in one table, filled when the
// first request is made. Every call into libcurl goes through this table.
#pragma once

#include <curl/curl.h>

#include <optional>

struct CurlLibrary {
    CURLcode (*GlobalInit)(long flags);
    curl_version_info_data* (*VersionInfo)(CURLversion stamp);
    CURL* (*EasyInit)();
    void (*EasyCleanup)(CURL* handle);
    CURLcode (*EasySetopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*EasyGetinfo)(CURL* handle, CURLINFO info, ...);
    curl_slist* (*SlistAppend)(curl_slist* list, const char* line);
    void (*SlistFreeAll)(curl_slist* list);
    CURLU* (*Url)();
    void (*UrlCleanup)(CURLU* url);
    CURLUcode (*UrlSet)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*UrlGet)(CURLU* url, CURLUPart part, char** content, unsigned int flags);
    void (*Free)(void* memory);
    CURLcode (*EasyPause)(CURL* handle, int bitmask);
    CURLM* (*MultiInit)();
    CURLMcode (*MultiCleanup)(CURLM* multi);
    CURLMcode (*MultiAddHandle)(CURLM* multi, CURL* handle);
    CURLMcode (*MultiRemoveHandle)(CURLM* multi, CURL* handle);
    CURLMcode (*MultiPerform)(CURLM* multi, int* running);
    CURLMcode (*MultiPoll)(CURLM* multi, curl_waitfd extra[], unsigned int extraCount,
                           int timeoutMs, int* ready);
    CURLMsg* (*MultiInfoRead)(CURLM* multi, int* queued);
};

// libcurl ready for use, or nullptr when it cannot be had: not found, lacking a function of the
// table, or not serving the client (below). Made once per process, on the first call, with its
// global state set up. Built with VANTOREL_LINK_CURL, the table holds the linked functions;
// otherwise libcurl.so.4 is loaded then, so that the runs that never fetch never map it.
const CurlLibrary* curlLibrary();

// The table from the shared library `name`, without the checks and the global set-up.
std::optional<CurlLibrary> loadCurlLibrary(const char* name);

// Whether a libcurl of this version serves the client: 7.85 or later (protocols chosen by name),
// built with TLS and with HTTP/2.
bool servesTheClient(const curl_version_info_data& version);
