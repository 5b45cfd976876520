// libcurl as the HTTPS client uses it: the few functions it calls, in one table, filled when the
// first request is made. Every call into libcurl goes through this table.
#pragma once

#include <curl/curl.h>

#include <optional>

// Every libcurl function the client calls, each named once: the table's field, and the function
// it holds. The field takes the type libcurl's header declares; the same list fills the table
// from the linked functions or from a loaded library, so no function can be in one and missing
// from the other.
#define VANTOREL_CURL_FUNCTIONS(FUNCTION)                 \
    FUNCTION(GlobalInit, curl_global_init)                \
    FUNCTION(VersionInfo, curl_version_info)              \
    FUNCTION(EasyInit, curl_easy_init)                    \
    FUNCTION(EasyCleanup, curl_easy_cleanup)              \
    FUNCTION(EasySetopt, curl_easy_setopt)                \
    FUNCTION(EasyGetinfo, curl_easy_getinfo)              \
    FUNCTION(SlistAppend, curl_slist_append)              \
    FUNCTION(SlistFreeAll, curl_slist_free_all)           \
    FUNCTION(Url, curl_url)                               \
    FUNCTION(UrlCleanup, curl_url_cleanup)                \
    FUNCTION(UrlSet, curl_url_set)                        \
    FUNCTION(UrlGet, curl_url_get)                        \
    FUNCTION(Free, curl_free)                             \
    FUNCTION(EasyPause, curl_easy_pause)                  \
    FUNCTION(MultiInit, curl_multi_init)                  \
    FUNCTION(MultiCleanup, curl_multi_cleanup)            \
    FUNCTION(MultiAddHandle, curl_multi_add_handle)       \
    FUNCTION(MultiRemoveHandle, curl_multi_remove_handle) \
    FUNCTION(MultiPerform, curl_multi_perform)            \
    FUNCTION(MultiPoll, curl_multi_poll)                  \
    FUNCTION(MultiInfoRead, curl_multi_info_read)

struct CurlLibrary {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a member's name is no expression to parenthesise
#define VANTOREL_CURL_FIELD(Field, function) decltype(&(function)) Field = nullptr;
    VANTOREL_CURL_FUNCTIONS(VANTOREL_CURL_FIELD)
#undef VANTOREL_CURL_FIELD
};

// libcurl ready for use, or nullptr when it cannot be had: not found, lacking a function of the
// table, or not serving the client (below). Made once per process, on the first call, with its
// global state set up. Built with VANTOREL_LINK_CURL, the table holds the linked functions;
// otherwise libcurl.so.4 is loaded then, so that the runs that never fetch never map it.
const CurlLibrary* curlLibrary();

// The table from the shared library `name`, without the checks and the global set-up. It may set
// a variable of the environment while the library loads, and takes it out again: a process calls
// it before it starts threads of its own.
std::optional<CurlLibrary> loadCurlLibrary(const char* name);

// Whether a libcurl of this version serves the client: 7.85 or later (protocols chosen by name),
// built with TLS and with HTTP/2.
bool servesTheClient(const curl_version_info_data& version);
