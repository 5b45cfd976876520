// Feeds an --api text and a redirect's Location text (NUL-separated) to the request URL reader
// and the redirect resolver: both take text from outside, the second from any server on the way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "platform/request_url.h"

namespace {

constexpr auto npos = std::string_view::npos;

bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != prefix[i]) return false;
    }
    return true;
}

// The path of a URL as it is sent: what follows the authority, up to the query.
std::string_view pathOf(std::string_view text) {
    const std::size_t start = text.find("://");
    if (start == npos) return {};
    text.remove_prefix(start + 3);
    const std::size_t slash = text.find_first_of("/?");
    if (slash == npos || text[slash] == '?') return {};
    text.remove_prefix(slash);
    return text.substr(0, text.find('?'));
}

bool hasDotSegment(std::string_view path) {
    while (!path.empty()) {
        path.remove_prefix(path.front() == '/' ? 1 : 0);
        const std::string_view segment = path.substr(0, path.find('/'));
        if (segment == "." || segment == "..") return true;
        path.remove_prefix(segment.size());
    }
    return false;
}

// Whether a reference has a path of its own, once its scheme, authority, query and fragment
// are set aside.
bool hasPath(std::string_view reference) {
    reference = reference.substr(0, reference.find_first_of("?#"));
    if (const std::size_t end = reference.find_first_of(":/");
        end != npos && end > 0 && reference[end] == ':') {
        reference.remove_prefix(end + 1);
    }
    if (reference.starts_with("//")) {
        const std::size_t slash = reference.find('/', 2);
        reference = slash == npos ? std::string_view{} : reference.substr(slash);
    }
    return !reference.empty();
}

enum class Reference { Absolute, Relative, Malformed };

// An absolute reference starts with a scheme, a letter and then letters, digits, "+", "-" or
// "." up to a ":"; a relative one has no ":" before its first "/", "?" or "#". Anything else
// (":x", "1a:b") is neither, and how leniently it is read is left open here.
Reference kindOf(std::string_view reference) {
    const std::size_t end = reference.find_first_of(":/?#");
    if (end == npos || reference[end] != ':') return Reference::Relative;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = reference[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other)) return Reference::Malformed;
    }
    return end > 0 ? Reference::Absolute : Reference::Malformed;
}

// What every URL this module hands out must be: absolute http or https with a host, nothing in
// its text that a request line or a log line could be broken by, and pieces that agree with it.
void checkUrl(const RequestUrl& url, bool dotsRemoved) {
    check(url.Scheme == "http" || url.Scheme == "https");
    check(url.Text.starts_with(url.Scheme) && url.Text.substr(url.Scheme.size(), 3) == "://");
    check(url.Parsed != nullptr);
    for (const char c : url.Text) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte > ' ' && byte != 0x7f);
    }
    // Beyond ASCII only as UTF-8, and only in the authority: the path and query are encoded.
    check(isWellFormedUtf8(url.Text));
    const std::string_view text = url.Text;
    const std::string_view afterAuthority =
        text.substr(std::min(text.find_first_of("/?", url.Scheme.size() + 3), text.size()));
    check(std::ranges::all_of(afterAuthority, [](char c) { return c > ' ' && c < 0x7f; }));
    check(url.Text.find('#') == std::string::npos);  // the fragment is never sent

    std::string_view authority = url.Text;
    authority.remove_prefix(url.Scheme.size() + 3);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const std::size_t at = authority.rfind('@'); at != npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        check(close != npos);
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        check(after.empty() || after.front() == ':');
        hasPort = !after.empty();
        if (hasPort) port = after.substr(1);
    } else if (const std::size_t colon = authority.find(':'); colon != npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    check(!host.empty());
    check(host == url.Host);
    check(url.Port >= 1 && url.Port <= 65535);
    if (hasPort) {
        check(isDigits(port) && port.size() <= 5 && std::stoi(std::string(port)) == url.Port);
    } else {
        check(url.Port == (url.Scheme == "https" ? 443 : 80));
    }
    if (dotsRemoved) check(!hasDotSegment(pathOf(url.Text)));
}

bool sameParts(const RequestUrl& a, const RequestUrl& b) {
    return a.Text == b.Text && a.Scheme == b.Scheme && a.Host == b.Host && a.Port == b.Port;
}

bool sameUrl(const std::optional<RequestUrl>& a, const std::optional<RequestUrl>& b) {
    if (!a || !b) return !a && !b;
    return sameParts(*a, *b);
}

// Reading a URL's own text again gives the same URL: what is sent is what was checked.
void checkStable(const RequestUrl& url) {
    const std::optional<RequestUrl> again = requestUrl(url.Text);
    check(again && sameParts(*again, url));
}

const RequestUrl& otherBase() {
    static const RequestUrl base = *requestUrl("https://other.example:8443/p/q?r");
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t separator = input.find('\0');
    const std::string_view api = input.substr(0, separator);

    // The URL the listing asks for, joined as the listing joins it.
    const std::optional<RequestUrl> current = requestUrl(std::string(api) + "/servers");
    if (current) {
        checkUrl(*current, false);
        checkStable(*current);
    }
    if (!current || separator == npos) return 0;
    const std::string_view location = input.substr(separator + 1);

    const std::optional<RequestUrl> next = redirectUrl(*current, location);
    check(sameUrl(redirectUrl(*current, location), next));
    if (next) {
        // A reference without a path ("?q", "#f", "") keeps the page's path as it is, dot
        // segments and all; one with a path has them removed.
        checkUrl(*next, hasPath(location));
        checkStable(*next);
    }

    // "http:" without "//" names no host; nothing after the colon may be taken for one.
    for (const std::string_view scheme : {"http:", "https:"}) {
        if (startsWithIgnoringCase(location, scheme) && location.substr(scheme.size(), 2) != "//") {
            check(!next);
        }
    }

    const Reference kind = kindOf(location);
    if (kind == Reference::Relative && next) {
        check(next->Scheme == current->Scheme);
        if (!location.starts_with("//")) {
            check(next->Host == current->Host && next->Port == current->Port);
        }
    } else if (kind == Reference::Absolute && !current->Login) {
        // An absolute reference owes nothing to the page it came from, but for the request's
        // user part, which goes along to every hop of its origin.
        check(sameUrl(redirectUrl(otherBase(), location), next));
        const std::optional<RequestUrl> direct = requestUrl(location);
        if (direct && !hasDotSegment(pathOf(direct->Text))) check(sameUrl(direct, next));
    }
    return 0;
}
