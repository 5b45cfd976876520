// One GET under one deadline, over libcurl: redirects, proxies, TLS, gzip, HTTP/2.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "text/proxy_rules.h"

// Why no response arrived. Nothing shows it to the user (every one of these gives the same
// fallback); it keeps the reason for the tests and for whoever reads a core dump.
enum class FetchFailure {
    None,                // a response arrived
    BadUrl,              // the text is no absolute http or https URL this client can send
    CgiRefused,          // an HTTP proxy set in a CGI process
    UnusableProxy,       // the proxy variable names no proxy this client can use
    LibraryUnavailable,  // libcurl could not be set up as the client needs it
    OutOfMemory,
    Resolve,           // the server's name did not resolve
    ResolveProxy,      // the proxy's name did not resolve, or libcurl refused the proxy URL
    Connect,           // no connection to the server or to the proxy
    ProxyRefused,      // the proxy turned the tunnel down
    Tls,               // the handshake failed, or the certificate is not trusted
    Deadline,          // the time limit struck before the answer's headers
    TooManyRedirects,  // a tenth redirect
    BadRedirect,       // a redirect's Location leads nowhere this client goes
    BrokenAnswer,      // the server broke off, or spoke no HTTP, before its answer's headers
};

// What one fetch may take and how it introduces itself. The client has no policy of its own:
// each caller says what its fetch may take, beside the fetch.
struct FetchSettings {
    std::chrono::milliseconds Deadline;  // the whole exchange
    std::size_t MaxBodyBytes;            // after decompression
    int MaxRequests;                     // the first request and the redirects after it
    // The User-Agent header's value; none is sent when empty. Copied when the fetch starts.
    std::string_view UserAgent;
};

// How a response's body ended.
enum class BodyEnd {
    Open,      // more may come
    Complete,  // the whole body arrived
    Cut,       // the deadline or a read error stopped it (or bytes the coding does not allow)
    TooLarge,  // it passed the size cap, after decoding
};

// One GET as it happens, the whole exchange with every redirect in it: start() makes the request
// and follows its redirects, and returns once the final answer's headers are in (or nothing will
// come); the body is then read as it arrives, with readMore(), decoded into a small buffer that
// the reader empties as it goes. The connection stays open until the fetch is destroyed. A large
// body's transfer runs on a thread of the fetch's own while the reader decodes what came; that
// thread is joined once the body has ended and when the fetch goes, and the reader sees the same
// calls and the same ends either way. Move-only; nothing here throws or writes to the terminal.
class HttpFetch {
  public:
    // GETs `url` (an absolute http or https URL, scheme in any case) with the proxies, trust
    // store and CGI guard taken from `environment`. Does the network work up to the final
    // answer's headers, within the deadline.
    static HttpFetch start(std::string_view url, const FetchSettings& settings,
                           const EnvironmentLookup& environment);
    // The same with the process environment.
    static HttpFetch start(std::string_view url, const FetchSettings& settings);

    HttpFetch(HttpFetch&& other) noexcept;
    HttpFetch& operator=(HttpFetch&& other) noexcept;
    ~HttpFetch();

    // The final answer's headers came, whatever its status: there is a body to read.
    bool arrived() const;
    // Why nothing arrived; None when something did.
    FetchFailure failure() const;

    // The body decoded so far, from the first byte not yet released. A view of it stays valid
    // until the next readMore(), which may move what it holds.
    std::string_view received() const;
    // Waits for more of the body and reads it, within the deadline; true when received() grew,
    // false once the body has ended (see ending()).
    bool readMore();
    // The bytes of received() before `upTo` will not be read again: received() then starts there,
    // and their room goes to the bytes to come.
    void release(const char* upTo);
    // Open while the body may grow, then how it ended.
    BodyEnd ending() const;

  private:
    struct State;
    explicit HttpFetch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
