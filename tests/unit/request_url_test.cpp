#include "platform/request_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

std::optional<std::string> textOf(const std::optional<RequestUrl>& url) {
    if (!url) return std::nullopt;
    return url->Text;
}

struct UrlCase {
    std::string Text;
    std::optional<std::string> Expected;
};

TEST(RequestUrl, ReadsTheJoinedTextAsOneUrl) {
    const UrlCase cases[] = {
        {"https://api.example/api/v1/servers", "https://api.example/api/v1/servers"},
        {"HTTPS://api.example/api/v1/servers", "https://api.example/api/v1/servers"},
        {"HtTp://api.example/servers", "http://api.example/servers"},
        {"https://api.example/api/v1//servers", "https://api.example/api/v1//servers"},
        {"https://api.example/a/../b/./servers", "https://api.example/a/../b/./servers"},
        {"https://api.example:8443/servers", "https://api.example:8443/servers"},
        {"https://api.example", "https://api.example/"},
        {"https://[::1]:8443/servers", "https://[::1]:8443/servers"},
        {"https://user:pw@api.example/servers", "https://user:pw@api.example/servers"},
        // An empty user part holds no credentials: nothing of it is kept.
        {"https://@api.example/servers", "https://api.example/servers"},
        {"https://:@api.example/servers", "https://api.example/servers"},
        {"https://user@api.example/servers", "https://user@api.example/servers"},
        {"https://:pw@api.example/servers", "https://:pw@api.example/servers"},
        // Loopback spelled otherwise is normalised before the proxy rules look at the host.
        {"http://127.1/servers", "http://127.0.0.1/servers"},
        // A query or a fragment in the base receives the suffix; the fragment is never sent.
        {"https://api.example/api?v=1/servers", "https://api.example/api?v=1/servers"},
        {"https://api.example/api#top/servers", "https://api.example/api"},
        // What a request line cannot carry raw is percent-encoded, in the path and in the query.
        {"https://api.example/a b/servers", "https://api.example/a%20b/servers"},
        {"https://api.example/caf\xC3\xA9/servers", "https://api.example/caf%C3%A9/servers"},
        {"https://api.example/\xFF/servers", "https://api.example/%FF/servers"},
        {"https://api.example/a\"<>\\^`{|}/servers",
         "https://api.example/a%22%3C%3E%5C%5E%60%7B%7C%7D/servers"},
        {"https://api.example/api?q=a b/servers", "https://api.example/api?q=a%20b/servers"},
        {"https://api.example/a%2Fb/servers", "https://api.example/a%2Fb/servers"},
        // An international name stays as written; it is converted when it is looked up.
        {"https://b\xC3\xBC"
         "cher.example/servers",
         "https://b\xC3\xBC"
         "cher.example/servers"},
    };
    for (const UrlCase& c : cases) EXPECT_EQ(textOf(requestUrl(c.Text)), c.Expected) << c.Text;
}

TEST(RequestUrl, RefusesWhatIsNoHttpUrl) {
    const char* const cases[] = {
        "",
        "/servers",  // an empty base
        "api.example/api/v1/servers",
        "api.example:443/servers",  // no scheme is guessed, even from a port
        "localhost:8080/servers",
        "ftp://api.example/servers",
        "file:///etc/passwd",
        "mailto:ops@api.example",
        "https:/api.example/servers",
        "https:api.example/servers",
        "https:///servers",  // libcurl alone would take "servers" for the host
        "https://",
        " https://api.example/servers",
        "https://exa mple/servers",
        "https://api.example:99999/servers",
        "https://[::1/servers",
        "https://api.example/a\r\nX-Injected: 1/servers",
        "https://api.example/\x01/servers",
        "https://api.example/%zz/servers",
        "https://api.example/100%/servers",
        "https://api.example/api?a=%2/servers",
        // Port 0 names no server.
        "https://api.example:0/servers",
        // A percent escape in a host reads as another host the second time ("%32" is host "2",
        // then address 0.0.0.2), decodes into bytes no host holds, or names an IPv6 zone.
        "http://%32/servers",
        "http://%31%32%37.1/servers",
        "http://a%7fb/servers",
        "http://[fe80::1%25eth0]/servers",
        // A host whose bytes are not UTF-8 names nothing.
        "http://\x80/servers",
        "http://a\xC3/servers",
    };
    for (const char* text : cases) EXPECT_EQ(textOf(requestUrl(text)), std::nullopt) << text;
}

// The pieces the proxy rules are asked about come from the same parse as the URL sent.
TEST(RequestUrl, GivesSchemeHostAndPortAsSent) {
    const struct {
        std::string Text;
        std::string Scheme;
        std::string Host;
        int Port;
    } cases[] = {
        {"HTTPS://api.example/servers", "https", "api.example", 443},
        {"http://api.example/servers", "http", "api.example", 80},
        {"http://api.example:8080/servers", "http", "api.example", 8080},
        {"https://api.example:80/servers", "https", "api.example", 80},
        {"http://127.1/servers", "http", "127.0.0.1", 80},
        {"https://[::1]:8443/servers", "https", "[::1]", 8443},
        {"https://user:pw@api.example/servers", "https", "api.example", 443},
    };
    for (const auto& c : cases) {
        const std::optional<RequestUrl> url = requestUrl(c.Text);
        ASSERT_TRUE(url) << c.Text;
        EXPECT_EQ(url->Scheme, c.Scheme) << c.Text;
        EXPECT_EQ(url->Host, c.Host) << c.Text;
        EXPECT_EQ(url->Port, c.Port) << c.Text;
    }
}

TEST(RedirectUrl, ResolvesLocationsAsRfc3986Says) {
    const RequestUrl base = *requestUrl("http://h.example:8080/a/b?old");
    const UrlCase cases[] = {
        {"next", "http://h.example:8080/a/next"},
        {"/next", "http://h.example:8080/next"},
        {"?q=1", "http://h.example:8080/a/b?q=1"},
        {"#frag", "http://h.example:8080/a/b?old"},
        {"../c", "http://h.example:8080/c"},
        {"../../../c", "http://h.example:8080/c"},
        {"./x/./y/../z", "http://h.example:8080/a/x/z"},
        {"//other.example/x", "http://other.example/x"},
        {"https://other.example/x", "https://other.example/x"},
        {"HTTPS://other.example/a/../x", "https://other.example/x"},
        {"/a b?c d", "http://h.example:8080/a%20b?c%20d"},
        {"/caf\xC3\xA9", "http://h.example:8080/caf%C3%A9"},
        {"ftp://other.example/x", std::nullopt},
        {"mailto:ops@other.example", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"http:///x", std::nullopt},
        // With a scheme but without "//" a reference has no authority, so it names no host:
        // nothing after the colon may be taken for one.
        {"http:other.example/x", std::nullopt},
        {"http:127.0.0.1:8080/ok", std::nullopt},
        {"HTTPS:ok", std::nullopt},
        {"http:/x", std::nullopt},
        {"http:", std::nullopt},
        {"http:?q", std::nullopt},
        {"//", std::nullopt},
        {"http://exa mple/", std::nullopt},
        {"/%zz", std::nullopt},
    };
    for (const UrlCase& c : cases) {
        EXPECT_EQ(textOf(redirectUrl(base, c.Text)), c.Expected) << c.Text;
    }
    EXPECT_EQ(textOf(redirectUrl(*requestUrl("http://h.example"), "x")), "http://h.example/x");
}

}  // namespace
