// The URL a request goes to, and where each redirect leads: RFC 3986 text handling around
// libcurl's parser, which checks the host (IPv4 forms, IPv6, IDN) and the port.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct Curl_URL;  // libcurl's parsed URL (CURLU)

struct ParsedUrlDeleter {
    void operator()(Curl_URL* url) const;
};

// One URL as it is sent, with the pieces the proxy rules and the transfer need, parsed once.
struct RequestUrl {
    std::string Text;    // scheme lower-cased, path and query encoded, no fragment
    std::string Scheme;  // "http" or "https"
    std::string Host;    // as libcurl normalises it: an IPv4 address dotted, an IPv6 one bracketed
    int Port = 0;        // the scheme's default when the URL names none
    std::unique_ptr<Curl_URL, ParsedUrlDeleter> Parsed;  // libcurl's parse of Text
};

// `text` read as an absolute http or https URL, with the scheme lower-cased, the path kept as
// written (dot segments too), spaces, non-ASCII bytes and the other bytes a request target cannot
// carry raw percent-encoded in the path and query, and the fragment dropped. Nothing when the
// text is no such URL: no "scheme://", another scheme, an empty host, a control character, a "%"
// without two hex digits after it, or anything libcurl rejects.
std::optional<RequestUrl> requestUrl(std::string_view text);

// Where a redirect from `current` to `location` goes: the reference resolved as RFC 3986
// section 5 says, dot segments removed, then read as requestUrl reads.
std::optional<RequestUrl> redirectUrl(const RequestUrl& current, std::string_view location);
