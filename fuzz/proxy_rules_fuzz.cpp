// Feeds a request and a proxy environment to the proxy rules. The input is four header bytes,
// then NUL-separated texts: the host, then the values of the variables in kNames order.
//   byte 0: bit 0 https (else http); bit 1 the host is read through requestUrl as the client
//           does, which gives the scheme, host and port; bit 2 the scheme in capitals
//   byte 1: bit i set leaves kNames[i] unset, whatever text is given for it
//   bytes 2-3: the port, big-endian (when the host is not read through requestUrl)
// A variable without a text of its own is unset too.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "platform/request_url.h"
#include "text/proxy_rules.h"

namespace {

constexpr auto npos = std::string_view::npos;

constexpr std::array<const char*, 7> kNames = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",     "http_proxy",
    "NO_PROXY",    "no_proxy",    "REQUEST_METHOD",
};
enum Variable : std::size_t {
    HttpsUpper,
    HttpsLower,
    HttpUpper,
    HttpLower,
    NoUpper,
    NoLower,
    Method
};

using Values = std::array<std::optional<std::string>, kNames.size()>;

struct Request {
    std::string Scheme;
    std::string Host;
    int Port = 0;
};

ProxyChoice choose(const Request& request, const Values& values) {
    const EnvironmentLookup lookup = [&values](const char* name) -> const char* {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (std::string_view(name) == kNames[i]) {
                return values[i] ? values[i]->c_str() : nullptr;
            }
        }
        return nullptr;
    };
    return chooseProxy(request.Scheme, request.Host, request.Port, lookup);
}

bool sameChoice(const ProxyChoice& a, const ProxyChoice& b) {
    return a.Route == b.Route && a.Url == b.Url;
}

// The first of the two with a non-empty value: an empty value counts as unset.
std::string_view eitherOf(const Values& values, Variable upper, Variable lower) {
    for (const Variable name : {upper, lower}) {
        if (values[name] && !values[name]->empty()) return *values[name];
    }
    return {};
}

char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

char toUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool isLoopback(std::string_view host) {
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::string name(host);
    for (char& c : name) c = toLower(c);
    // A name with its root dot is the same name. An address with a dot after it is no address
    // but a name, which libcurl hands to the resolver like any other.
    if (name == "localhost" || name == "localhost.") return true;
    // The resolver also reads the short and the hexadecimal IPv4 forms ("127.1", "0x7f.1",
    // "2130706433") as addresses, so a host spelled so connects to the loopback all the same.
    if (!bracketed && !name.empty() && name.find_first_not_of("0123456789abcdefx.") == npos) {
        in_addr address{};
        if (inet_aton(name.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
    }
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, name.c_str(), bytes.data()) == 1) return bytes[0] == 127;
    if (inet_pton(AF_INET6, name.c_str(), bytes.data()) != 1) return false;
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (bytes == kLoopback) return true;
    return std::equal(kMapped.begin(), kMapped.end(), bytes.begin()) && bytes[12] == 127;
}

// The value with the letters of its "scheme://" prefix in capitals, when it has one.
std::string withSchemeInCapitals(std::string value) {
    const std::size_t separator = value.find("://");
    if (separator == std::string::npos) return value;
    for (std::size_t i = 0; i < separator; ++i) {
        const char c = value[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other)) return value;
    }
    for (std::size_t i = 0; i < separator; ++i) value[i] = toUpper(value[i]);
    return value;
}

// True when the list holds a "*" entry, spaces or tabs around it allowed.
bool listsStar(std::string_view list) {
    while (true) {
        const std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        const std::size_t first = entry.find_first_not_of(" \t");
        if (first != npos) {
            entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
            if (entry == "*") return true;
        }
        if (comma == npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool https = (data[0] & 1) != 0;
    const bool throughUrl = (data[0] & 2) != 0;
    const bool capitals = (data[0] & 4) != 0;
    const unsigned unsetMask = data[1];
    const int port = (data[2] << 8) | data[3];
    std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);

    std::array<std::optional<std::string>, 1 + kNames.size()> fields;
    for (auto& field : fields) {
        const std::size_t end = rest.find('\0');
        field = std::string(rest.substr(0, end));
        if (end == npos) break;
        rest.remove_prefix(end + 1);
    }
    Values values;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if ((unsetMask & (1U << i)) == 0) values[i] = fields[i + 1];
    }

    Request request{https ? "https" : "http", fields[0].value_or(""), port};
    if (throughUrl) {
        const std::optional<RequestUrl> url = requestUrl(request.Scheme + "://" + request.Host);
        if (!url) return 0;
        request = {url->Scheme, url->Host, url->Port};
    }
    const ProxyChoice choice = choose(request, values);

    const bool forHttps = request.Scheme == "https";
    const std::string_view proxy = forHttps ? eitherOf(values, HttpsUpper, HttpsLower)
                                            : eitherOf(values, HttpUpper, HttpLower);
    const bool cgi = !forHttps && !proxy.empty() && values[Method] && !values[Method]->empty();

    // A CGI process may find HTTP_PROXY filled from its client's "Proxy:" header.
    check((choice.Route == ProxyRoute::CgiRefused) == cgi);
    if (!cgi && isLoopback(request.Host)) check(choice.Route == ProxyRoute::Direct);
    if (proxy.empty()) check(choice.Route == ProxyRoute::Direct);
    check((choice.Route == ProxyRoute::Through) == !choice.Url.empty());
    if (choice.Route == ProxyRoute::Through) {
        check(choice.Url.starts_with("http://") || choice.Url.starts_with("https://") ||
              choice.Url.starts_with("socks5h://"));
    }
    if (listsStar(eitherOf(values, NoUpper, NoLower)) && !cgi) {
        check(choice.Route == ProxyRoute::Direct);
    }

    // A "*" entry added to the exceptions in force leaves nothing but a CGI refusal.
    Values excepted = values;
    const Variable list = values[NoUpper] && !values[NoUpper]->empty() ? NoUpper : NoLower;
    excepted[list] = "*," + values[list].value_or("");
    const ProxyChoice exceptedChoice = choose(request, excepted);
    check(exceptedChoice.Route == (cgi ? ProxyRoute::CgiRefused : ProxyRoute::Direct));

    // Neither the request's scheme nor the proxy's is read with regard to case.
    Values capitalised = values;
    for (const Variable name : {HttpsUpper, HttpsLower, HttpUpper, HttpLower}) {
        if (capitalised[name]) capitalised[name] = withSchemeInCapitals(*capitalised[name]);
    }
    check(sameChoice(choose(request, capitalised), choice));
    if (capitals) {
        Request upper = request;
        for (char& c : upper.Scheme) c = toUpper(c);
        check(sameChoice(choose(upper, values), choice));
    }
    return 0;
}
