/*
 * Checks how chooseProxy turns a request's scheme, host and port, together with the proxy
 * environment variables, into a route: direct, through a proxy URL, refused under CGI, or
 * unusable. One parameterized test does the checking, and the suites after it supply Case rows
 * grouped by rule. For each row lookupIn stands in for the process environment, and outcome folds
 * the result into one string to compare with the expected one. Two helpers build the rows that
 * vary just the proxy value, or just the exception list, host and port.
 */
#include "text/proxy_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace {

using Environment = std::map<std::string, std::string>;

// Serves variables from the map in place of the real environment, so a row sees just what it sets
// and the machine running the tests has no influence. The map is captured by reference and the
// returned pointers lead into its strings, so it must outlive the lookup and stay unchanged
// meanwhile. The parameter of the running test meets both conditions.
EnvironmentLookup lookupIn(const Environment& env) {
    return [&env](const char* name) -> const char* {
        // Names are compared exactly, so HTTPS_PROXY and https_proxy are separate entries and a
        // row can give them different values.
        const auto found = env.find(name);
        // Null means unset, while a variable set to nothing yields a pointer to "". Rows cover
        // both: with HTTPS_PROXY unset or empty, the value of https_proxy is expected to be used.
        return found == env.end() ? nullptr : found->second.c_str();
    };
}

// Rows fill these fields by position, so moving or inserting one changes the meaning of every row,
// including those built by proxyValue and noProxy.
struct Case {
    // Also becomes the last part of the test's name through the lambda given to each suite.
    // GoogleTest therefore needs it to be unique within its suite and made of letters and digits.
    const char* Name;
    // Holds the variables that are set; one that is not listed counts as unset.
    Environment Env;
    // Decides which variable is consulted: HTTPS_PROXY for https, HTTP_PROXY for http, each with
    // its lower-case twin as the fallback. Capitals make no difference, as the row with "HTTPS"
    // shows.
    std::string Scheme;
    std::string Host;
    // Counts when an exception names a port: for a request to port 443, "api.example:443" means
    // direct, while "api.example:8443" leaves the proxy in use.
    int Port;
    std::string Expected;  // the proxy, "" for direct, "refused" (CGI) or "unusable"
};

// GoogleTest prints the parameter of a failed test through this operator; without it the output
// would be a dump of the object's bytes. It has to stay in the namespace of Case, where
// argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.Name;
}

// Folds route and URL into one string, so that a row needs a single expected value and a failure
// shows both sides in readable form.
std::string outcome(const ProxyChoice& choice) {
    switch (choice.Route) {
        case ProxyRoute::Direct:
            // A direct route must carry no URL. One that does gives a text that equals no expected
            // value, so the row fails and shows the stray URL.
            return choice.Url.empty() ? "" : "direct with a URL: " + choice.Url;
        case ProxyRoute::Through:
            return choice.Url;
        // For this route and the next the URL is not looked at; the rows check only that the
        // request is stopped, and for which of the two reasons.
        case ProxyRoute::CgiRefused:
            return "refused";
        case ProxyRoute::Unusable:
            return "unusable";
    }
    // Reached only if the route holds a value outside the cases above. No row expects "?", so that
    // fails the test. Leaving out a default label lets compilers warn when a new enumerator is not
    // handled.
    return "?";
}

class ChooseProxy : public ::testing::TestWithParam<Case> {};

// Runs once for each row of each suite below, so a new rule needs only new rows.
TEST_P(ChooseProxy, FollowsTheEnvironment) {
    const Case& c = GetParam();
    // The lookup is a temporary that lives until the end of this statement, long enough for
    // chooseProxy to call it. The result is turned into a string before anything in the row could
    // go away.
    EXPECT_EQ(outcome(chooseProxy(c.Scheme, c.Host, c.Port, lookupIn(c.Env))), c.Expected);
}

// Already in the form chooseProxy hands out, with a lower-case scheme that needs no rewriting, so
// rows expect it back unchanged. It must stay above the suites and noProxy, which use it.
const std::string kProxy = "http://proxy.test:3128";

// Which variable serves which scheme, and the upper-before-lower order.
INSTANTIATE_TEST_SUITE_P(
    Variables, ChooseProxy,
    ::testing::Values(
        Case{"NothingSetIsDirect", {}, "https", "api.example", 443, ""},
        Case{"HttpsProxyForHttps", {{"HTTPS_PROXY", kProxy}}, "https", "api.example", 443, kProxy},
        Case{"HttpProxyNotForHttps", {{"HTTP_PROXY", kProxy}}, "https", "api.example", 443, ""},
        Case{"HttpProxyForHttp", {{"HTTP_PROXY", kProxy}}, "http", "api.example", 80, kProxy},
        Case{"HttpsProxyNotForHttp", {{"HTTPS_PROXY", kProxy}}, "http", "api.example", 80, ""},
        Case{"AllProxyIsNotRead",
             {{"ALL_PROXY", kProxy}, {"all_proxy", kProxy}},
             "https",
             "api.example",
             443,
             ""},
        Case{"LowerCaseWhenUpperUnset",
             {{"https_proxy", kProxy}},
             "https",
             "api.example",
             443,
             kProxy},
        Case{"LowerCaseWhenUpperEmpty",
             {{"HTTPS_PROXY", ""}, {"https_proxy", kProxy}},
             "https",
             "api.example",
             443,
             kProxy},
        Case{"UpperCaseFirst",
             {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
             "https",
             "api.example",
             443,
             "http://upper:1"},
        Case{"HttpLowerCase", {{"http_proxy", kProxy}}, "http", "api.example", 80, kProxy},
        Case{"BothEmptyIsDirect",
             {{"HTTPS_PROXY", ""}, {"https_proxy", ""}},
             "https",
             "api.example",
             443,
             ""},
        Case{"SchemeInAnyCase", {{"HTTPS_PROXY", kProxy}}, "HTTPS", "api.example", 443, kProxy},
        Case{"ValueWithoutSchemeIsHttp",
             {{"HTTPS_PROXY", "proxy.test:3128"}},
             "https",
             "api.example",
             443,
             "http://proxy.test:3128"},
        Case{"BareHostIsHttp",
             {{"HTTPS_PROXY", "proxy.test"}},
             "https",
             "api.example",
             443,
             "http://proxy.test"},
        Case{"Socks5ResolvesThroughTheProxy",
             {{"HTTPS_PROXY", "socks5://proxy.test:1080"}},
             "https",
             "api.example",
             443,
             "socks5h://proxy.test:1080"},
        Case{"HttpsProxyKept",
             {{"HTTPS_PROXY", "https://proxy.test"}},
             "https",
             "api.example",
             443,
             "https://proxy.test"},
        Case{"ColonInCredentialsIsNoScheme",
             {{"HTTPS_PROXY", "user:pw@proxy.test:3128"}},
             "https",
             "api.example",
             443,
             "http://user:pw@proxy.test:3128"}),
    [](const auto& info) { return std::string(info.param.Name); });

Case proxyValue(const char* name, std::string value, std::string expected) {
    return {name,    {{"HTTPS_PROXY", std::move(value)}},
            "https", "api.example",
            443,     std::move(expected)};
}

// The value as the transfer gets it: the scheme lower-cased and made one that never resolves the
// target locally, or refused so that the request fails instead of going direct.
INSTANTIATE_TEST_SUITE_P(
    ProxyValues, ChooseProxy,
    ::testing::Values(
        proxyValue("SchemeLowerCased", "HTTP://proxy.test:3128", "http://proxy.test:3128"),
        proxyValue("Socks5InCapitals", "SOCKS5://proxy.test", "socks5h://proxy.test"),
        proxyValue("Socks5hKept", "socks5h://proxy.test:1080", "socks5h://proxy.test:1080"),
        proxyValue("HostKeptAsWritten", "http://Proxy.Test:3128/", "http://Proxy.Test:3128/"),
        proxyValue("Ipv6Proxy", "http://[::1]:3128", "http://[::1]:3128"),
        proxyValue("CredentialsKept", "http://u:p@proxy.test:3128", "http://u:p@proxy.test:3128"),
        proxyValue("EmptyPortIsTheDefault", "http://proxy.test:", "http://proxy.test:"),
        proxyValue("Socks4ResolvesLocally", "socks4://proxy.test:1080", "unusable"),
        proxyValue("Socks4aRefused", "socks4a://proxy.test:1080", "unusable"),
        proxyValue("OtherScheme", "ftp://proxy.test", "unusable"),
        proxyValue("NoHost", "http://", "unusable"),
        proxyValue("OnlyAPort", "http://:3128", "unusable"),
        proxyValue("OnlyCredentials", "http://user:pw@", "unusable"),
        proxyValue("BarePortIsNoHost", ":3128", "unusable"),
        proxyValue("PortTooLarge", "http://proxy.test:65536", "unusable"),
        proxyValue("PortZero", "http://proxy.test:0", "unusable"),
        proxyValue("PortNotANumber", "http://proxy.test:http", "unusable"),
        proxyValue("UnclosedBracket", "http://[::1:3128", "unusable"),
        proxyValue("JunkAfterBracket", "http://[::1]x:3128", "unusable"),
        proxyValue("SpaceInHost", "http://proxy .test:3128", "unusable"),
        proxyValue("LeadingSpace", " http://proxy.test:3128", "unusable"),
        proxyValue("ControlCharacter", "http://proxy.test\r\n:3128", "unusable")),
    [](const auto& info) { return std::string(info.param.Name); });

// An unusable proxy that is not to be used at all changes nothing.
INSTANTIATE_TEST_SUITE_P(
    UnusableButUnused, ChooseProxy,
    ::testing::Values(
        Case{"LoopbackStaysDirect",
             {{"HTTPS_PROXY", "socks4://p:1"}},
             "https",
             "localhost",
             443,
             ""},
        Case{"ExceptionStaysDirect",
             {{"HTTPS_PROXY", "http://"}, {"NO_PROXY", "api.example"}},
             "https",
             "api.example",
             443,
             ""},
        Case{"OtherSchemesProxy", {{"HTTP_PROXY", "ftp://p"}}, "https", "api.example", 443, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// Loopback is always direct; names that only look like it are not.
INSTANTIATE_TEST_SUITE_P(
    Loopback, ChooseProxy,
    ::testing::Values(
        Case{"Localhost", {{"HTTPS_PROXY", kProxy}}, "https", "localhost", 443, ""},
        Case{"LocalhostUpperCase", {{"HTTPS_PROXY", kProxy}}, "https", "LOCALHOST", 443, ""},
        Case{"LocalhostTrailingDot", {{"HTTPS_PROXY", kProxy}}, "https", "localhost.", 443, ""},
        Case{"Ipv4Loopback", {{"HTTP_PROXY", kProxy}}, "http", "127.0.0.1", 8080, ""},
        Case{"WholeLoopbackNet", {{"HTTP_PROXY", kProxy}}, "http", "127.45.6.7", 80, ""},
        Case{"Ipv6Loopback", {{"HTTP_PROXY", kProxy}}, "http", "::1", 80, ""},
        Case{"Ipv6LoopbackBracketed", {{"HTTP_PROXY", kProxy}}, "http", "[::1]", 80, ""},
        Case{"MappedIpv4Loopback", {{"HTTP_PROXY", kProxy}}, "http", "[::ffff:127.0.0.1]", 80, ""},
        Case{"JustOutsideLoopbackNet", {{"HTTP_PROXY", kProxy}}, "http", "128.0.0.1", 80, kProxy},
        // The short, hexadecimal and single-number forms the resolver reads as 127.0.0.1.
        Case{"ShortIpv4Loopback", {{"HTTP_PROXY", kProxy}}, "http", "127.1", 80, ""},
        Case{"HexIpv4Loopback", {{"HTTP_PROXY", kProxy}}, "http", "0x7f.1", 80, ""},
        Case{"NumberIpv4Loopback", {{"HTTP_PROXY", kProxy}}, "http", "2130706433", 80, ""},
        // However long the resolver's reading of it is: leading zeros change nothing.
        Case{"ZeroPaddedIpv4Loopback",
             {{"HTTP_PROXY", kProxy}},
             "http",
             "0x7f." + std::string(90, '0') + "1",
             80,
             ""},
        Case{"NumberOutsideLoopback", {{"HTTP_PROXY", kProxy}}, "http", "2147483649", 80, kProxy},
        Case{"LocalhostAsLabel",
             {{"HTTPS_PROXY", kProxy}},
             "https",
             "localhost.example",
             443,
             kProxy},
        Case{"Ipv6NotLoopback", {{"HTTP_PROXY", kProxy}}, "http", "[::2]", 80, kProxy}),
    [](const auto& info) { return std::string(info.param.Name); });

// Builds a row with a valid proxy and the given exception list, so the list alone decides between
// direct and kProxy. The last argument says whether an entry is expected to match. Hosts passed
// here must not be loopback, since those go direct whatever the list holds and the row would prove
// nothing.
Case noProxy(const char* name, std::string list, std::string host, int port, bool direct) {
    // The list goes in under the upper-case name; rows about no_proxy, or about both names
    // together, are written out as a full Case instead.
    return {name,    {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", std::move(list)}},
            "https", std::move(host),
            port,    direct ? "" : kProxy};
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, ChooseProxy,
    ::testing::Values(
        noProxy("StarMatchesAll", "*", "api.example", 443, true),
        noProxy("StarAmongOthers", "other.test, *", "api.example", 443, true),
        noProxy("NameMatchesItself", "api.example", "api.example", 443, true),
        noProxy("NameMatchesSubdomain", "example", "api.example", 443, true),
        noProxy("NameMatchesDeepSubdomain", "example", "a.b.api.example", 443, true),
        noProxy("NameIsNoSuffixMatch", "example", "badexample", 443, false),
        noProxy("NameIsNoPrefixMatch", "api.example", "api.example.evil", 443, false),
        noProxy("SubdomainDoesNotMatchParent", "api.example", "example", 443, false),
        noProxy("LeadingDotMatchesSubdomain", ".example", "api.example", 443, true),
        noProxy("LeadingDotMatchesItself", ".example", "example", 443, true),
        noProxy("LeadingStarDot", "*.example", "api.example", 443, true),
        noProxy("CaseInsensitive", "API.Example", "api.EXAMPLE", 443, true),
        noProxy("TrailingDotOnHost", "api.example", "api.example.", 443, true),
        noProxy("SpacesAroundEntries", "  other.test ,  api.example  ", "api.example", 443, true),
        noProxy("EmptyEntriesSkipped", ",,api.example,", "api.example", 443, true),
        noProxy("NoEntryMatches", "other.test,another.test", "api.example", 443, false),
        noProxy("EmptyList", "", "api.example", 443, false),
        noProxy("PortMatches", "api.example:443", "api.example", 443, true),
        noProxy("PortDiffers", "api.example:8443", "api.example", 443, false),
        noProxy("BadPortMatchesNothing", "api.example:https", "api.example", 443, false),
        noProxy("Ipv4Address", "192.0.2.10", "192.0.2.10", 443, true),
        noProxy("Ipv4AddressDiffers", "192.0.2.10", "192.0.2.11", 443, false),
        noProxy("Ipv4AddressWithPort", "192.0.2.10:443", "192.0.2.10", 443, true),
        noProxy("Ipv4AddressOtherPort", "192.0.2.10:80", "192.0.2.10", 443, false),
        noProxy("AddressDoesNotMatchName", "192.0.2.10", "api.example", 443, false),
        noProxy("NameEntryDoesNotMatchAddress", "example", "192.0.2.10", 443, false),
        noProxy("Ipv4Cidr", "10.0.0.0/8", "10.200.3.4", 443, true),
        noProxy("Ipv4CidrOutside", "10.0.0.0/8", "11.0.0.1", 443, false),
        noProxy("Ipv4CidrOddLength", "192.0.2.128/25", "192.0.2.200", 443, true),
        noProxy("Ipv4CidrOddLengthOutside", "192.0.2.128/25", "192.0.2.100", 443, false),
        noProxy("CidrZeroMatchesAllOfItsFamily", "0.0.0.0/0", "198.51.100.7", 443, true),
        noProxy("CidrTooLongMatchesNothing", "10.0.0.0/33", "10.0.0.0", 443, false),
        noProxy("Ipv4CidrNotForIpv6", "0.0.0.0/0", "[2001:db8::1]", 443, false),
        noProxy("Ipv6Address", "2001:db8::1", "[2001:db8::1]", 443, true),
        noProxy("Ipv6AddressOtherSpelling", "2001:db8:0::1", "[2001:DB8::1]", 443, true),
        noProxy("Ipv6BracketedWithPort", "[2001:db8::1]:443", "[2001:db8::1]", 443, true),
        noProxy("Ipv6BracketedOtherPort", "[2001:db8::1]:80", "[2001:db8::1]", 443, false),
        noProxy("Ipv6Cidr", "2001:db8::/32", "[2001:db8:ffff::1]", 443, true),
        noProxy("Ipv6CidrOutside", "2001:db8::/32", "[2001:db9::1]", 443, false),
        noProxy("MappedAddressMatchesIpv4", "192.0.2.0/24", "[::ffff:192.0.2.9]", 443, true),
        Case{"LowerCaseList",
             {{"HTTPS_PROXY", kProxy}, {"no_proxy", "api.example"}},
             "https",
             "api.example",
             443,
             ""},
        Case{"UpperCaseListFirst",
             {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", "other.test"}, {"no_proxy", "api.example"}},
             "https",
             "api.example",
             443,
             kProxy},
        Case{"LowerCaseListWhenUpperEmpty",
             {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ""}, {"no_proxy", "api.example"}},
             "https",
             "api.example",
             443,
             ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// A CGI process may find HTTP_PROXY filled from its client's "Proxy:" header, so an http
// request refuses it outright, before loopback and the exceptions are considered.
INSTANTIATE_TEST_SUITE_P(
    Cgi, ChooseProxy,
    ::testing::Values(
        Case{"HttpProxyRefused",
             {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", kProxy}},
             "http",
             "api.example",
             80,
             "refused"},
        Case{"LowerCaseHttpProxyRefused",
             {{"REQUEST_METHOD", "GET"}, {"http_proxy", kProxy}},
             "http",
             "api.example",
             80,
             "refused"},
        Case{"RefusedEvenForLoopback",
             {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", kProxy}},
             "http",
             "127.0.0.1",
             80,
             "refused"},
        Case{"RefusedEvenWhenExcepted",
             {{"REQUEST_METHOD", "POST"}, {"HTTP_PROXY", kProxy}, {"NO_PROXY", "*"}},
             "http",
             "api.example",
             80,
             "refused"},
        Case{"EmptyMethodIsNoCgi",
             {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", kProxy}},
             "http",
             "api.example",
             80,
             kProxy},
        Case{"NoHttpProxyNothingRefused",
             {{"REQUEST_METHOD", "GET"}},
             "http",
             "api.example",
             80,
             ""},
        Case{"EmptyHttpProxyNothingRefused",
             {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", ""}},
             "http",
             "api.example",
             80,
             ""},
        Case{"HttpsProxyStillServesHttps",
             {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", kProxy}, {"HTTP_PROXY", kProxy}},
             "https",
             "api.example",
             443,
             kProxy}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
