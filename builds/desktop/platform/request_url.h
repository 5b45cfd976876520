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

// The user part written in the first URL of a request, and the origin (scheme, host, port) it
// was written for: it goes with every hop to that origin, and with no other.
struct Credentials {
    std::string User;      // as the URL writes them, percent-encoded
    std::string Password;  // empty when the URL has none
    std::string Scheme;
    std::string Host;
    int Port = 0;
};

// One URL as it is sent, with the pieces the proxy rules and the transfer need, parsed once.
struct RequestUrl {
    std::string Text;    // scheme lower-cased, path and query encoded, no fragment
    std::string Scheme;  // "http" or "https"
    std::string Host;    // as libcurl normalises it: an IPv4 address dotted, an IPv6 one bracketed
    int Port = 0;        // the scheme's default when the URL names none
    std::unique_ptr<Curl_URL, ParsedUrlDeleter> Parsed;  // libcurl's parse of Text
    // The request's user part, carried from hop to hop; sent (in Parsed and Text) only when this
    // URL is of the origin it was written for.
    std::optional<Credentials> Login;
};

// `text` read as an absolute http or https URL, with the scheme lower-cased, the path kept as
// written (dot segments too), spaces, non-ASCII bytes and the other bytes a request target cannot
// carry raw percent-encoded in the path and query, and the fragment dropped. Nothing when the
// text is no such URL: no "scheme://", another scheme, an empty host, a control character, a "%"
// without two hex digits after it, or anything libcurl rejects.
std::optional<RequestUrl> requestUrl(std::string_view text);

// Where a redirect from `current` to `location` goes: the reference resolved as RFC 3986
// section 5 says, dot segments removed, then read as requestUrl reads. The user part of the
// request goes along to every hop of its own origin, however the Location is written (a
// server's directory redirects with absolute Locations), and to no other; a Location with a
// user part of its own keeps that one.
std::optional<RequestUrl> redirectUrl(const RequestUrl& current, std::string_view location);
