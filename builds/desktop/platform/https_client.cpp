#include "platform/https_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "build_settings.h"

namespace {

// ---------------------------------------------------------------------------------------------
// URL text. libcurl parses and checks the absolute URL (host, port, IPv4 forms, IDN), but the
// pieces around it are done here: libcurl would take a URL without "//" or with "///" as naming a
// host, encodes a space in a query as "+", and resolves "" and "#frag" references off by a
// segment, where a redirect target must follow RFC 3986 to the letter.

constexpr auto npos = std::string_view::npos;

// RFC 3986 appendix B; an absent component is nullopt, which is not the same as an empty one.
struct UrlParts {
    std::optional<std::string_view> Scheme;
    std::optional<std::string_view> Authority;
    std::string_view Path;
    std::optional<std::string_view> Query;
};

UrlParts splitUrl(std::string_view text) {
    UrlParts parts;
    text = text.substr(0, text.find('#'));
    if (const std::size_t mark = text.find('?'); mark != npos) {
        parts.Query = text.substr(mark + 1);
        text = text.substr(0, mark);
    }
    if (const std::size_t end = text.find_first_of(":/");
        end != npos && end > 0 && text[end] == ':') {
        parts.Scheme = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const std::size_t slash = text.find('/');
        parts.Authority = text.substr(0, slash);
        text = slash == npos ? std::string_view{} : text.substr(slash);
    }
    parts.Path = text;
    return parts;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    const auto dropLastSegment = [&out] {
        const std::size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const std::size_t next = in.find('/', 1);
            out.append(in.substr(0, next));
            in = next == npos ? std::string_view{} : in.substr(next);
        }
    }
    return out;
}

std::string composeUrl(std::string_view scheme, std::string_view authority, std::string_view path,
                       std::optional<std::string_view> query) {
    std::string url;
    url.append(scheme).append("://").append(authority).append(path);
    if (query) url.append("?").append(*query);
    return url;
}

// RFC 3986 section 5.2.2, strict; `base` is absolute. The fragment is not kept: it is never sent.
std::string resolveReference(std::string_view base, std::string_view reference) {
    const UrlParts b = splitUrl(base);
    const UrlParts r = splitUrl(reference);
    if (r.Scheme) {
        return composeUrl(*r.Scheme, r.Authority.value_or(""), removeDotSegments(r.Path), r.Query);
    }
    const std::string_view baseScheme = b.Scheme.value_or("");
    if (r.Authority) {
        return composeUrl(baseScheme, *r.Authority, removeDotSegments(r.Path), r.Query);
    }
    const std::string_view baseAuthority = b.Authority.value_or("");
    if (r.Path.empty())
        return composeUrl(baseScheme, baseAuthority, b.Path, r.Query ? r.Query : b.Query);
    if (r.Path.front() == '/') {
        return composeUrl(baseScheme, baseAuthority, removeDotSegments(r.Path), r.Query);
    }
    std::string merged;
    if (b.Authority && b.Path.empty()) {
        merged = "/";
    } else if (const std::size_t slash = b.Path.rfind('/'); slash != npos) {
        merged = b.Path.substr(0, slash + 1);
    }
    merged.append(r.Path);
    return composeUrl(baseScheme, baseAuthority, removeDotSegments(merged), r.Query);
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A path or query with the bytes a request line cannot carry raw percent-encoded: space, the
// characters RFC 3986 excludes ("<>\^`{|}), and every non-ASCII byte. An existing escape is kept;
// a "%" without two hex digits after it makes the text unusable rather than guessed at.
std::optional<std::string> encodedTarget(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr char kExcluded[] = R"("<>\^`{|})";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '%' &&
            (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
            return std::nullopt;
        }
        const bool raw = byte > ' ' && byte < 0x7f &&
                         std::string_view(kExcluded).find(static_cast<char>(byte)) == npos;
        if (raw) {
            out.push_back(static_cast<char>(byte));
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xf]);
        }
    }
    return out;
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* Text = nullptr;
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { curl_free(Text); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    CurlText text;
    if (curl_url_get(url, part, &text.Text, flags) != CURLUE_OK || text.Text == nullptr) {
        return std::nullopt;
    }
    return std::string(text.Text);
}

// An absolute http or https URL, parsed by libcurl with the path exactly as given.
UrlHandle parseAbsolute(std::string_view text) {
    for (char c : text) {
        // A control character (a CR LF above all) has no place in a URL; it is refused, not
        // encoded, since it is far likelier an injected header than a real path.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return nullptr;
    }
    const UrlParts parts = splitUrl(text);
    if (!parts.Scheme || !parts.Authority || parts.Authority->empty()) return nullptr;
    const std::string scheme = lowerAscii(*parts.Scheme);
    if (scheme != "http" && scheme != "https") return nullptr;
    const std::optional<std::string> path = encodedTarget(parts.Path);
    std::optional<std::string> query;
    if (parts.Query && !(query = encodedTarget(*parts.Query))) return nullptr;
    if (!path) return nullptr;

    const std::string absolute = composeUrl(scheme, *parts.Authority, *path, query);
    UrlHandle url(curl_url());
    // No CURLU_GUESS_SCHEME or CURLU_DEFAULT_SCHEME: a URL without its scheme is refused.
    if (!url ||
        curl_url_set(url.get(), CURLUPART_URL, absolute.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
        return nullptr;
    }
    return url;
}

// ---------------------------------------------------------------------------------------------
// The exchange.

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool curlReady() {
    // Once per process and never undone: libcurl's global state is the one the library imposes,
    // and the process ends soon after its one request.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// What one request's callbacks learn.
struct Exchange {
    CURL* Handle = nullptr;
    std::size_t MaxBodyBytes = 0;
    std::string Body;
    std::string Location;      // of the answer whose headers are being read
    bool HeadersDone = false;  // the final answer's headers are complete: a response arrived
    bool Redirected = false;   // the answer is a redirect to follow; its body was not read
    bool TooLarge = false;
};

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimmedField(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// One complete header line at a time, status lines and the blank line that ends a block included.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (exchange.HeadersDone) return length;  // trailers: a Location there redirects nothing
    if (line.starts_with("HTTP/")) {
        exchange.Location.clear();  // a new answer, after an interim one
        return length;
    }
    if (trimmedField(line).empty()) {
        long status = 0;
        curl_easy_getinfo(exchange.Handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) return length;  // 100 Continue, 103 Early Hints: the answer follows
        if (isFollowedRedirect(status) && !exchange.Location.empty()) {
            // Stop here: the body of a redirect is of no use, and a hostile one could be endless.
            exchange.Redirected = true;
            return CURL_WRITEFUNC_ERROR;
        }
        exchange.HeadersDone = true;
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon != npos && exchange.Location.empty() &&
        lowerAscii(trimmedField(line.substr(0, colon))) == "location") {
        exchange.Location = trimmedField(line.substr(colon + 1));
    }
    return length;
}

// Decoded body bytes; gzip is undone by libcurl in chunks of a few kilobytes, so checking the cap
// here bounds memory whatever the compression ratio.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (length > exchange.MaxBodyBytes - exchange.Body.size()) {
        exchange.TooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    try {
        exchange.Body.append(data, length);
    } catch (const std::bad_alloc&) {
        exchange.TooLarge = true;  // no exception may cross libcurl's C frames
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// The proxy as libcurl is to use it. A SOCKS5 proxy is asked to resolve the name itself
// (socks5h): a host name is never resolved locally when a proxy carries the request. Other
// schemes (SOCKS4 resolves locally) are refused.
std::optional<std::string> curlProxy(const std::string& proxy) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return std::nullopt;
    }
    const std::string scheme = lowerAscii(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme == "socks5") {
        if (curl_url_set(url.get(), CURLUPART_SCHEME, "socks5h", 0) != CURLUE_OK)
            return std::nullopt;
    } else if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
        return std::nullopt;
    }
    return urlPart(url.get(), CURLUPART_URL);
}

// Options that hold for every hop.
bool configure(CURL* handle, Exchange& exchange, curl_slist* serverHeaders,
               curl_slist* proxyHeaders, const EnvironmentLookup& getenv) {
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
    };
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOPROGRESS, 1L);
    // SIGPIPE: the process keeps its default action, so that a write into a closed stdout pipe
    // ends it. With CURLOPT_NOSIGNAL at 0, libcurl ignores SIGPIPE only while one of its calls
    // runs and restores the previous action before returning, so a peer closing a socket cannot
    // kill the process mid-transfer and nothing changes outside the call. The price of
    // NOSIGNAL=0, SIGALRM around name resolution, is paid only by the synchronous resolver; this
    // build's resolver is threaded (CURL_VERSION_ASYNCHDNS) and times out without signals.
    set(CURLOPT_NOSIGNAL, 0L);

    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop with its own proxy
    set(CURLOPT_PATH_AS_IS, 1L);
    // The proxy is always given per hop; an empty exception list keeps libcurl from reading
    // no_proxy / NO_PROXY, which it would do even with CURLOPT_PROXY set.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));  // h2 by ALPN only
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_USERAGENT, std::string(settings::UserAgent).c_str());  // libcurl copies it
    set(CURLOPT_HTTPHEADER, serverHeaders);
    set(CURLOPT_PROXYHEADER, proxyHeaders);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
#if defined(__linux__)
    // The OpenSSL convention on Linux: these name the trust store in place of the built-in one.
    const char* caFile = getenv("SSL_CERT_FILE");
    if (caFile != nullptr && *caFile != '\0') {
        set(CURLOPT_CAINFO, caFile);
        set(CURLOPT_PROXY_CAINFO, caFile);
    }
    const char* caDir = getenv("SSL_CERT_DIR");
    if (caDir != nullptr && *caDir != '\0') {
        set(CURLOPT_CAPATH, caDir);
        set(CURLOPT_PROXY_CAPATH, caDir);
    }
#else
    (void)getenv;
#endif

    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &exchange);
    return ok;
}

HeaderList makeList(std::initializer_list<const char*> lines) {
    HeaderList list;
    for (const char* line : lines) {
        // The head stays the same once there is one; on failure the list is still whole.
        curl_slist* head = curl_slist_append(list.get(), line);
        if (head == nullptr) return nullptr;
        if (!list) list.reset(head);
    }
    return list;
}

FetchResult fetch(std::string_view text, const FetchLimits& limits,
                  const EnvironmentLookup& getenv) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limits.Deadline;

    UrlHandle url = parseAbsolute(text);
    if (!url || !curlReady()) return {};
    EasyHandle handle(curl_easy_init());
    if (!handle) return {};
    // "Name:" removes a header libcurl would add: Accept: */* to the server, Proxy-Connection
    // to a proxy (libcurl looks it up in the proxy list for absolute-form requests and CONNECT).
    const HeaderList serverHeaders = makeList({"Accept:"});
    const HeaderList proxyHeaders = makeList({"Proxy-Connection:"});
    if (!serverHeaders || !proxyHeaders) return {};

    Exchange exchange;
    exchange.Handle = handle.get();
    exchange.MaxBodyBytes = limits.MaxBodyBytes;
    if (!configure(handle.get(), exchange, serverHeaders.get(), proxyHeaders.get(), getenv)) {
        return {};
    }

    for (int request = 1;; ++request) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {};  // CURLOPT_TIMEOUT_MS 0 would mean no limit at all

        const std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
        const std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);
        const std::optional<std::string> port =
            urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (!scheme || !host || !port) return {};
        const ProxyChoice choice = chooseProxy(*scheme, *host, std::atoi(port->c_str()), getenv);
        if (choice.Refused) return {};
        std::string proxy;  // "" is a direct connection, and keeps libcurl off the variables
        if (!choice.Proxy.empty()) {
            std::optional<std::string> usable = curlProxy(choice.Proxy);
            if (!usable) return {};
            proxy = std::move(*usable);
        }

        exchange.Body.clear();
        exchange.Location.clear();
        exchange.HeadersDone = exchange.Redirected = exchange.TooLarge = false;
        if (curl_easy_setopt(handle.get(), CURLOPT_CURLU, url.get()) != CURLE_OK ||
            curl_easy_setopt(handle.get(), CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
            curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) !=
                CURLE_OK) {
            return {};
        }
        const CURLcode result = curl_easy_perform(handle.get());

        if (exchange.TooLarge) return {.Outcome = FetchOutcome::TooLarge, .Body = {}};
        if (exchange.Redirected) {
            if (request >= limits.MaxRequests) return {};
            const std::optional<std::string> current = urlPart(url.get(), CURLUPART_URL);
            if (!current) return {};
            UrlHandle next = parseAbsolute(resolveReference(*current, exchange.Location));
            if (!next) return {};
            url = std::move(next);
            continue;
        }
        if (!exchange.HeadersDone) return {};
        return {.Outcome = result == CURLE_OK ? FetchOutcome::Complete : FetchOutcome::Cut,
                .Body = std::move(exchange.Body)};
    }
}

const char* processEnvironment(const char* name) {
    return std::getenv(name);
}

}  // namespace

FetchResult httpGet(std::string_view url, const FetchLimits& limits) {
    return httpGet(url, limits, processEnvironment);
}

FetchResult httpGet(std::string_view url, const FetchLimits& limits,
                    const EnvironmentLookup& getenv) {
    try {
        return fetch(url, limits, getenv);
    } catch (...) {
        return {};  // out of memory on the way: no exception leaves this module
    }
}

std::optional<std::string> requestUrl(std::string_view text) {
    try {
        const UrlHandle url = parseAbsolute(text);
        if (!url) return std::nullopt;
        return urlPart(url.get(), CURLUPART_URL);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> redirectUrl(std::string_view current, std::string_view location) {
    try {
        return requestUrl(resolveReference(current, location));
    } catch (...) {
        return std::nullopt;
    }
}
