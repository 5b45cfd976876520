#include "platform/request_url.h"

#include <charconv>

#include "platform/curl_library.h"

#include "text/ascii.h"
#include "text/authority.h"
#include "text/unicode.h"

// libcurl parses and checks the absolute URL (host, port, IPv4 forms, IDN), but the pieces around
// it are done here: libcurl would take a URL without "//" or with "///" as naming a host, encodes
// a space in a query as "+", and resolves "" and "#frag" references off by a segment, where a
// redirect target must follow RFC 3986 to the letter.

void ParsedUrlDeleter::operator()(Curl_URL* url) const {
    // A parsed URL exists only where the library does.
    curlLibrary()->UrlCleanup(url);
}

namespace {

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
// Nothing when the target has no authority: a reference such as "http:host/path" or "http:/x"
// carries a scheme of its own, so it is absolute, and as it has no "//" it names no host. It
// is not read as if the "//" had been forgotten.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
    const UrlParts b = splitUrl(base);
    const UrlParts r = splitUrl(reference);
    if (r.Scheme) {
        if (!r.Authority) return std::nullopt;
        return composeUrl(*r.Scheme, *r.Authority, removeDotSegments(r.Path), r.Query);
    }
    const std::string_view baseScheme = b.Scheme.value_or("");
    if (r.Authority) {
        return composeUrl(baseScheme, *r.Authority, removeDotSegments(r.Path), r.Query);
    }
    if (!b.Authority) return std::nullopt;
    const std::string_view baseAuthority = *b.Authority;
    if (r.Path.empty())
        return composeUrl(baseScheme, baseAuthority, b.Path, r.Query ? r.Query : b.Query);
    if (r.Path.front() == '/') {
        return composeUrl(baseScheme, baseAuthority, removeDotSegments(r.Path), r.Query);
    }
    std::string merged;
    if (b.Path.empty()) {
        merged = "/";
    } else if (const std::size_t slash = b.Path.rfind('/'); slash != npos) {
        merged = b.Path.substr(0, slash + 1);
    }
    merged.append(r.Path);
    return composeUrl(baseScheme, baseAuthority, removeDotSegments(merged), r.Query);
}

// A path or query with the bytes a request line cannot carry raw percent-encoded: space, the
// characters RFC 3986 excludes ("<>\^`{|}), and every non-ASCII byte. An existing escape is kept;
// a "%" without two hex digits after it makes the text unusable rather than guessed at.
std::optional<std::string> encodedTarget(std::string_view text) {
    static constexpr std::string_view kExcluded = R"("<>\^`{|})";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '%' && (i + 2 >= text.size() || !ascii::isHexDigit(text[i + 1]) ||
                            !ascii::isHexDigit(text[i + 2]))) {
            return std::nullopt;
        }
        const bool raw =
            byte > ' ' && byte < 0x7f && kExcluded.find(static_cast<char>(byte)) == npos;
        if (raw) {
            out.push_back(static_cast<char>(byte));
        } else {
            out.push_back('%');
            out.push_back(ascii::kUpperHexDigits[byte >> 4]);
            out.push_back(ascii::kUpperHexDigits[byte & 0xf]);
        }
    }
    return out;
}

struct CurlText {
    const CurlLibrary& Curl;
    char* Text = nullptr;
    explicit CurlText(const CurlLibrary& curl) : Curl(curl) {}
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { Curl.Free(Text); }
};

std::optional<std::string> urlPart(const CurlLibrary& curl, CURLU* url, CURLUPart part,
                                   unsigned flags = 0) {
    CurlText text(curl);
    if (curl.UrlGet(url, part, &text.Text, flags) != CURLUE_OK || text.Text == nullptr) {
        return std::nullopt;
    }
    return std::string(text.Text);
}

std::optional<int> portNumber(std::string_view digits) {
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;  // port 0 names no server
    return port;
}

// A host must name the same server wherever it is read. A percent escape in it does not:
// libcurl decodes it into a name that a second reading takes otherwise ("%32" is host "2" here
// and address 0.0.0.2 there), into bytes no host holds (DEL, a space), or into an IPv6 zone,
// which a listing has no use for. Such hosts are refused.
bool isPlainHost(std::string_view host) {
    return host.find('%') == std::string_view::npos;
}

// A part of the URL as libcurl gives it back, refused when it holds what no request may carry:
// a control character, a space, DEL, or bytes that are not UTF-8. An international name stays as
// it is written; it is converted when it is looked up.
std::optional<std::string> sendablePart(const CurlLibrary& curl, CURLU* url, CURLUPart part) {
    std::optional<std::string> text = urlPart(curl, url, part);
    if (!text) return std::nullopt;
    for (std::string_view rest = *text; !rest.empty();) {
        const Utf8Step step = nextUtf8Step(rest);
        if (!step.Valid || step.CodePoint <= U' ' || step.CodePoint == 0x7f) return std::nullopt;
        rest.remove_prefix(step.Length);
    }
    return text;
}

// An absolute http or https URL, parsed by libcurl with the path exactly as given.
std::optional<RequestUrl> parseAbsolute(std::string_view text) {
    const CurlLibrary* curl = curlLibrary();
    if (curl == nullptr) return std::nullopt;
    for (char c : text) {
        // A control character (a CR LF above all) has no place in a URL; it is refused, not
        // encoded, since it is far likelier an injected header than a real path.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    const UrlParts parts = splitUrl(text);
    if (!parts.Scheme || !parts.Authority || parts.Authority->empty()) return std::nullopt;
    // An authority that splits into no host and port ("[::1", "[::1]x") is one libcurl refuses
    // as well.
    const std::optional<HostAndPort> place = splitAuthority(*parts.Authority);
    if (!place || !isPlainHost(place->Host)) return std::nullopt;
    std::string scheme = ascii::lowered(*parts.Scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::optional<std::string> path = encodedTarget(parts.Path);
    std::optional<std::string> query;
    if (parts.Query && !(query = encodedTarget(*parts.Query))) return std::nullopt;
    if (!path) return std::nullopt;

    RequestUrl url;
    url.Parsed.reset(curl->Url());
    const std::string absolute = composeUrl(scheme, *parts.Authority, *path, query);
    // No CURLU_GUESS_SCHEME or CURLU_DEFAULT_SCHEME: a URL without its scheme is refused.
    if (!url.Parsed || curl->UrlSet(url.Parsed.get(), CURLUPART_URL, absolute.c_str(),
                                    CURLU_PATH_AS_IS) != CURLUE_OK) {
        return std::nullopt;
    }
    // An empty user part ("http://@host/", "http://:@host/") holds no credentials, yet libcurl
    // would send it as an Authorization header. Dropped, it leaves the default headers alone.
    if (urlPart(*curl, url.Parsed.get(), CURLUPART_USER).value_or("").empty() &&
        urlPart(*curl, url.Parsed.get(), CURLUPART_PASSWORD).value_or("").empty() &&
        (curl->UrlSet(url.Parsed.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
         curl->UrlSet(url.Parsed.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK)) {
        return std::nullopt;
    }
    std::optional<std::string> whole = sendablePart(*curl, url.Parsed.get(), CURLUPART_URL);
    std::optional<std::string> host = sendablePart(*curl, url.Parsed.get(), CURLUPART_HOST);
    const std::optional<std::string> port =
        urlPart(*curl, url.Parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const std::optional<int> portValue = port ? portNumber(*port) : std::nullopt;
    if (!whole || !host || !portValue) return std::nullopt;
    url.Text = std::move(*whole);
    url.Scheme = std::move(scheme);
    url.Host = std::move(*host);
    url.Port = *portValue;
    std::optional<std::string> user = urlPart(*curl, url.Parsed.get(), CURLUPART_USER);
    if (user) {
        url.Login = Credentials{
            .User = std::move(*user),
            .Password = urlPart(*curl, url.Parsed.get(), CURLUPART_PASSWORD).value_or(""),
            .Scheme = url.Scheme,
            .Host = url.Host,
            .Port = url.Port};
    }
    return url;
}

bool isOriginOf(const Credentials& login, const RequestUrl& url) {
    return login.Scheme == url.Scheme && login.Host == url.Host && login.Port == url.Port;
}

// Gives `url`, which names no user part of its own, the request's: written into it when it is of
// their origin, only carried along when it is not.
bool carryLogin(RequestUrl& url, const Credentials& login) {
    url.Login = login;
    if (!isOriginOf(login, url)) return true;
    const CurlLibrary* curl = curlLibrary();
    if (curl->UrlSet(url.Parsed.get(), CURLUPART_USER, login.User.c_str(), 0) != CURLUE_OK ||
        (!login.Password.empty() && curl->UrlSet(url.Parsed.get(), CURLUPART_PASSWORD,
                                                 login.Password.c_str(), 0) != CURLUE_OK)) {
        return false;
    }
    std::optional<std::string> whole = sendablePart(*curl, url.Parsed.get(), CURLUPART_URL);
    if (!whole) return false;
    url.Text = std::move(*whole);
    return true;
}

}  // namespace

std::optional<RequestUrl> requestUrl(std::string_view text) {
    try {
        return parseAbsolute(text);
    } catch (...) {
        return std::nullopt;  // out of memory: no exception leaves this module
    }
}

std::optional<RequestUrl> redirectUrl(const RequestUrl& current, std::string_view location) {
    try {
        const std::optional<std::string> target = resolveReference(current.Text, location);
        if (!target) return std::nullopt;
        std::optional<RequestUrl> next = parseAbsolute(*target);
        if (!next) return std::nullopt;
        // A reference relative to a URL with the user part inherits it; one that names an
        // authority of its own names its own user part, or none.
        if (current.Login && (!next->Login || (next->Login->User == current.Login->User &&
                                               next->Login->Password == current.Login->Password &&
                                               isOriginOf(*current.Login, *next)))) {
            if (!next->Login && !carryLogin(*next, *current.Login)) return std::nullopt;
            next->Login = current.Login;
        }
        return next;
    } catch (...) {
        return std::nullopt;
    }
}
