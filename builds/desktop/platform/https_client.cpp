#include "platform/https_client.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <variant>

#include "platform/content_decoding.h"
#include "platform/curl_library.h"
#include "platform/request_url.h"
#include "text/ascii.h"

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curlLibrary()->EasyCleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curlLibrary()->SlistFreeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What one request's callbacks learn.
struct Exchange {
    const CurlLibrary* Curl = nullptr;
    CURL* Handle = nullptr;
    std::size_t MaxBodyBytes = 0;
    std::string Body;
    std::string Location;                   // of the answer whose headers are being read
    std::string Codings;                    // its Content-Encoding values, joined with commas
    std::optional<ContentDecoder> Decoder;  // the final answer's, made once its headers are in
    bool HeadersDone = false;  // the final answer's headers are complete: a response arrived
    bool Redirected = false;   // the answer is a redirect to follow; its body was not read
    bool TooLarge = false;
    bool OutOfMemory = false;  // a callback could not keep what it was given
};

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One complete header line at a time, status lines and the blank line that ends a block included.
std::size_t readHeader(Exchange& exchange, std::string_view line) {
    const std::size_t length = line.size();
    if (exchange.HeadersDone) return length;  // trailers: a Location there redirects nothing
    if (line.starts_with("HTTP/")) {
        exchange.Location.clear();  // a new answer, after an interim one
        exchange.Codings.clear();
        return length;
    }
    if (ascii::trimmed(line).empty()) {
        long status = 0;
        exchange.Curl->EasyGetinfo(exchange.Handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return length;  // 100 Continue, 103 Early Hints: the answer follows
        if (isFollowedRedirect(status) && !exchange.Location.empty()) {
            // Stop here: the body of a redirect is of no use, and a hostile one could be endless.
            exchange.Redirected = true;
            return CURL_WRITEFUNC_ERROR;
        }
        exchange.Decoder.emplace(exchange.Codings);
        exchange.HeadersDone = true;
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = ascii::trimmed(line.substr(0, colon));
    const std::string_view value = ascii::trimmed(line.substr(colon + 1));
    if (exchange.Location.empty() && ascii::equalsIgnoringCase(name, "location")) {
        exchange.Location = value;
    } else if (ascii::equalsIgnoringCase(name, "content-encoding")) {
        exchange.Codings.append(value).append(",");
    }
    return length;
}

// No exception may cross libcurl's C frames: unwinding through them would skip what libcurl
// undoes on its way out (the broken-pipe signal it ignores while it runs, its own state).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    try {
        return readHeader(exchange, std::string_view(data, size * count));
    } catch (...) {
        exchange.OutOfMemory = true;
        return CURL_WRITEFUNC_ERROR;
    }
}

// The body as it is decoded, up to one byte past the cap: that byte tells a body at the cap
// from one over it.
class BodyOutput final : public DecodedOutput {
  public:
    BodyOutput(std::string& body, std::size_t maxBytes) : body_(body), maxBytes_(maxBytes) {}
    std::span<char> room() override {
        const std::size_t free = maxBytes_ - std::min(maxBytes_, body_.size()) + 1;
        return std::span<char>(buffer_).first(std::min(buffer_.size(), free));
    }
    DecodeStatus wrote(std::size_t count) override {
        body_.append(buffer_.data(), count);
        return body_.size() > maxBytes_ ? DecodeStatus::Full : DecodeStatus::Ok;
    }

  private:
    std::string& body_;
    std::size_t maxBytes_;
    std::array<char, std::size_t{16} * 1024> buffer_{};
};

// Body bytes as they came, decoded here: each gzip member, whatever the compression ratio, is
// checked against the cap as it comes out of zlib.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    try {
        BodyOutput output(exchange.Body, exchange.MaxBodyBytes);
        switch (exchange.Decoder->feed(std::string_view(data, length), output)) {
            case DecodeStatus::Ok:
                return length;
            case DecodeStatus::Full:
                exchange.TooLarge = true;
                return CURL_WRITEFUNC_ERROR;
            case DecodeStatus::Corrupt:
                return CURL_WRITEFUNC_ERROR;  // the body ends here, cut
        }
    } catch (const std::bad_alloc&) {
        exchange.TooLarge = true;  // no exception may cross libcurl's C frames
    }
    return CURL_WRITEFUNC_ERROR;
}

// ---------------------------------------------------------------------------------------------
// The options, one topic at a time. Each returns false when libcurl refused one of them.

class OptionSetter {
  public:
    OptionSetter(const CurlLibrary& curl, CURL* handle) : curl_(curl), handle_(handle) {}
    template <typename T>
    void operator()(CURLoption option, T value) {
        ok_ = ok_ && curl_.EasySetopt(handle_, option, value) == CURLE_OK;
    }
    // For an option an older libcurl may not know, and does without.
    template <typename T>
    void ifKnown(CURLoption option, T value) {
        curl_.EasySetopt(handle_, option, value);
    }
    bool ok() const { return ok_; }

  private:
    const CurlLibrary& curl_;
    CURL* handle_;
    bool ok_ = true;
};

// What is asked for and how: GET over http or https, HTTP/2 where the server offers it, each
// redirect followed by the loop below rather than by libcurl.
bool configureRequest(const CurlLibrary& curl, CURL* handle) {
    OptionSetter set(curl, handle);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOPROGRESS, 1L);
    // SIGPIPE: the process keeps its default action, so that a write into a closed stdout pipe
    // ends it. With CURLOPT_NOSIGNAL at 0, libcurl ignores SIGPIPE only while one of its calls
    // runs and restores the previous action before returning, so a peer closing a socket cannot
    // kill the process mid-transfer and nothing changes outside the call. The price of
    // NOSIGNAL=0, SIGALRM around name resolution, is paid only by the synchronous resolver; this
    // build's resolver is threaded (CURL_VERSION_ASYNCHDNS) and times out without signals.
    set(CURLOPT_NOSIGNAL, 0L);
    // When the deadline strikes during a name lookup, libcurl would otherwise wait for its
    // resolver thread to finish, which glibc lets take ten seconds and more (timeout:N in
    // resolv.conf, times its attempts). With quick exit the thread is left to end by itself.
    // libcurl before 7.87 does not know the option and waits as before.
    set.ifKnown(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop with its own proxy
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));  // h2 by ALPN only
    return set.ok();
}

// The header lines: the client's own user agent and the gzip request, and nothing of libcurl's
// beyond Host. The gzip request is a header of the client's own, and libcurl decodes nothing:
// its decoder stops after a gzip body's first member, where the body may hold several.
bool configureHeaders(const CurlLibrary& curl, CURL* handle, const std::string& userAgent,
                      curl_slist* serverHeaders, curl_slist* proxyHeaders) {
    OptionSetter set(curl, handle);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_USERAGENT, userAgent.c_str());  // libcurl copies it
    set(CURLOPT_HTTPHEADER, serverHeaders);
    set(CURLOPT_PROXYHEADER, proxyHeaders);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    return set.ok();
}

// Certificates are verified, the server's and an https proxy's, against the system's trust store
// or the one the environment names.
bool configureTls(const CurlLibrary& curl, CURL* handle, const EnvironmentLookup& environment) {
    OptionSetter set(curl, handle);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
#if defined(__linux__)
    // The OpenSSL convention on Linux: these name the trust store in place of the built-in one.
    const char* caFile = environment("SSL_CERT_FILE");
    if (caFile != nullptr && *caFile != '\0') {
        set(CURLOPT_CAINFO, caFile);
        set(CURLOPT_PROXY_CAINFO, caFile);
    }
    const char* caDir = environment("SSL_CERT_DIR");
    if (caDir != nullptr && *caDir != '\0') {
        set(CURLOPT_CAPATH, caDir);
        set(CURLOPT_PROXY_CAPATH, caDir);
    }
#else
    (void)environment;
#endif
    return set.ok();
}

// The proxy is chosen per hop by the proxy rules alone: libcurl must not read the variables.
bool configureProxyHandling(const CurlLibrary& curl, CURL* handle) {
    OptionSetter set(curl, handle);
    // An empty exception list keeps libcurl from reading no_proxy / NO_PROXY, which it would do
    // even with CURLOPT_PROXY set.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return set.ok();
}

bool configureCallbacks(const CurlLibrary& curl, CURL* handle, Exchange& exchange) {
    OptionSetter set(curl, handle);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &exchange);
    return set.ok();
}

HeaderList makeList(const CurlLibrary& curl, std::initializer_list<const char*> lines) {
    HeaderList list;
    for (const char* line : lines) {
        // The head stays the same once there is one; on failure the list is still whole.
        curl_slist* head = curl.SlistAppend(list.get(), line);
        if (head == nullptr) return nullptr;
        if (!list) list.reset(head);
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// The exchange: one hop at a time, each classified as an answer, a redirect to follow, or a
// failure.

using Clock = std::chrono::steady_clock;

struct Transfer {
    const CurlLibrary* Curl = nullptr;
    EasyHandle Handle;
    HeaderList ServerHeaders;
    HeaderList ProxyHeaders;
    Exchange Callbacks;
};

// A handle with every option that holds for all hops, or why there is none: an option refused
// means a libcurl without what the client needs.
std::variant<FetchFailure, std::unique_ptr<Transfer>> openTransfer(
    const CurlLibrary& curl, const FetchSettings& settings, const EnvironmentLookup& environment) {
    auto transfer = std::make_unique<Transfer>();
    transfer->Curl = &curl;
    transfer->Handle.reset(curl.EasyInit());
    // "Name:" removes a header libcurl would add: Accept: */* to the server, Proxy-Connection
    // to a proxy (libcurl looks it up in the proxy list for absolute-form requests and CONNECT).
    // The client's own header lines follow libcurl's Host and User-Agent.
    transfer->ServerHeaders = makeList(curl, {"Accept:", "Accept-Encoding: gzip"});
    transfer->ProxyHeaders = makeList(curl, {"Proxy-Connection:"});
    if (!transfer->Handle || !transfer->ServerHeaders || !transfer->ProxyHeaders) {
        return FetchFailure::OutOfMemory;
    }
    transfer->Callbacks.Curl = &curl;
    transfer->Callbacks.Handle = transfer->Handle.get();
    transfer->Callbacks.MaxBodyBytes = settings.MaxBodyBytes;
    CURL* handle = transfer->Handle.get();
    if (!configureRequest(curl, handle) ||
        !configureHeaders(curl, handle, settings.UserAgent, transfer->ServerHeaders.get(),
                          transfer->ProxyHeaders.get()) ||
        !configureTls(curl, handle, environment) || !configureProxyHandling(curl, handle) ||
        !configureCallbacks(curl, handle, transfer->Callbacks)) {
        return FetchFailure::LibraryUnavailable;
    }
    return transfer;
}

FetchResult failure(FetchFailure reason) {
    return {.Outcome = FetchOutcome::NoResponse, .Body = {}, .Failure = reason};
}

// Sends one request to `url` with the time left and its own proxy. A failure when it could not
// be sent at all; the transfer's own result otherwise.
std::variant<FetchFailure, CURLcode> runHop(Transfer& transfer, const RequestUrl& url,
                                            std::chrono::milliseconds left,
                                            const EnvironmentLookup& environment) {
    const ProxyChoice choice = chooseProxy(url.Scheme, url.Host, url.Port, environment);
    if (choice.Route == ProxyRoute::CgiRefused) return FetchFailure::CgiRefused;
    if (choice.Route == ProxyRoute::Unusable) return FetchFailure::UnusableProxy;
    // "" is a direct connection, and keeps libcurl off the variables.
    const std::string& proxy = choice.Url;

    Exchange& exchange = transfer.Callbacks;
    exchange.Body.clear();
    exchange.Location.clear();
    exchange.Codings.clear();
    exchange.Decoder.reset();
    exchange.HeadersDone = exchange.Redirected = exchange.TooLarge = exchange.OutOfMemory = false;
    const CurlLibrary& curl = *transfer.Curl;
    CURL* handle = transfer.Handle.get();
    if (curl.EasySetopt(handle, CURLOPT_CURLU, url.Parsed.get()) != CURLE_OK ||
        curl.EasySetopt(handle, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
        curl.EasySetopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) != CURLE_OK) {
        return FetchFailure::OutOfMemory;  // the options were taken before: only copies fail
    }
    return curl.EasyPerform(handle);
}

enum class HopEnd { Answer, Redirect, Failed };

// What a finished hop means for the request.
HopEnd classifyHop(const Exchange& exchange) {
    if (exchange.OutOfMemory) return HopEnd::Failed;
    if (exchange.TooLarge) return HopEnd::Answer;
    if (exchange.Redirected) return HopEnd::Redirect;
    return exchange.HeadersDone ? HopEnd::Answer : HopEnd::Failed;
}

// Why a transfer that ended before its answer's headers got no answer.
FetchFailure failureOf(const CurlLibrary& curl, CURLcode code, CURL* handle) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return FetchFailure::Resolve;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FetchFailure::ResolveProxy;
        case CURLE_OPERATION_TIMEDOUT:
            return FetchFailure::Deadline;
        case CURLE_OUT_OF_MEMORY:
            return FetchFailure::OutOfMemory;
        case CURLE_PROXY:  // a SOCKS proxy's refusal
            return FetchFailure::ProxyRefused;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return FetchFailure::Tls;
        default:
            break;
    }
    // An HTTP proxy's answer to CONNECT other than 2xx: the tunnel was turned down, whichever
    // code libcurl ends the transfer with.
    long connectCode = 0;
    if (curl.EasyGetinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
        connectCode >= 300) {
        return FetchFailure::ProxyRefused;
    }
    return code == CURLE_COULDNT_CONNECT ? FetchFailure::Connect : FetchFailure::Exchange;
}

FetchResult fetch(std::string_view text, const FetchSettings& settings,
                  const EnvironmentLookup& environment) {
    const Clock::time_point deadline = Clock::now() + settings.Deadline;

    // Loaded here, when the first request is made, and only then.
    const CurlLibrary* curl = curlLibrary();
    if (curl == nullptr) return failure(FetchFailure::LibraryUnavailable);
    std::optional<RequestUrl> url = requestUrl(text);
    if (!url) return failure(FetchFailure::BadUrl);
    auto opened = openTransfer(*curl, settings, environment);
    if (const auto* reason = std::get_if<FetchFailure>(&opened)) return failure(*reason);
    Transfer* transfer = std::get<std::unique_ptr<Transfer>>(opened).get();

    for (int request = 1;; ++request) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // CURLOPT_TIMEOUT_MS 0 would mean no limit at all.
        if (left.count() <= 0) return failure(FetchFailure::Deadline);
        const std::variant<FetchFailure, CURLcode> sent =
            runHop(*transfer, *url, left, environment);
        if (const auto* reason = std::get_if<FetchFailure>(&sent)) return failure(*reason);
        const CURLcode result = std::get<CURLcode>(sent);

        Exchange& exchange = transfer->Callbacks;
        switch (classifyHop(exchange)) {
            case HopEnd::Failed:
                if (exchange.OutOfMemory) return failure(FetchFailure::OutOfMemory);
                return failure(failureOf(*curl, result, transfer->Handle.get()));
            case HopEnd::Answer:
                if (exchange.TooLarge) {
                    return {.Outcome = FetchOutcome::TooLarge,
                            .Body = {},
                            .Failure = FetchFailure::None};
                }
                return {.Outcome = result == CURLE_OK ? FetchOutcome::Complete : FetchOutcome::Cut,
                        .Body = std::move(exchange.Body),
                        .Failure = FetchFailure::None};
            case HopEnd::Redirect:
                if (request >= settings.MaxRequests) return failure(FetchFailure::TooManyRedirects);
                std::optional<RequestUrl> next = redirectUrl(*url, exchange.Location);
                if (!next) return failure(FetchFailure::BadRedirect);
                url = std::move(next);
                break;
        }
    }
}

const char* processEnvironment(const char* name) {
    return std::getenv(name);
}

}  // namespace

FetchResult httpGet(std::string_view url, const FetchSettings& settings) {
    return httpGet(url, settings, processEnvironment);
}

FetchResult httpGet(std::string_view url, const FetchSettings& settings,
                    const EnvironmentLookup& environment) {
    try {
        return fetch(url, settings, environment);
    } catch (...) {
        // Out of memory on the way: no exception leaves this module.
        return failure(FetchFailure::OutOfMemory);
    }
}
