#include "platform/https_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/body_queue.h"
#include "support/whole_fetch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// Readable names in failure messages; found by GoogleTest next to the enum.
void PrintTo(FetchFailure failure, std::ostream* out) {
    static constexpr const char* kNames[] = {
        "None",        "BadUrl",   "CgiRefused",       "UnusableProxy", "LibraryUnavailable",
        "OutOfMemory", "Resolve",  "ResolveProxy",     "Connect",       "ProxyRefused",
        "Tls",         "Deadline", "TooManyRedirects", "BadRedirect",   "BrokenAnswer"};
    *out << kNames[static_cast<int>(failure)];
}

// Allocation failures on demand: while gFailAllocationsFrom is not 0, every allocation through
// operator new of at least that many bytes fails. Nothing but the test that arms it is affected.
// The replacement takes its memory from malloc, as the library's own does, so the library's
// operator delete still matches it. The address sanitizer keeps its own operator new.
#if defined(__SANITIZE_ADDRESS__)
#define VANTOREL_FAILING_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_FAILING_NEW 0
#endif
#endif
#ifndef VANTOREL_FAILING_NEW
#define VANTOREL_FAILING_NEW 1
#endif

namespace {
std::atomic<std::size_t> gFailAllocationsFrom{0};
}  // namespace

#if VANTOREL_FAILING_NEW
void* operator new(std::size_t size) {
    const std::size_t limit = gFailAllocationsFrom.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
#endif

void PrintTo(BodyEnd end, std::ostream* out) {
    static constexpr const char* kNames[] = {"Open", "Complete", "Cut", "TooLarge"};
    *out << kNames[static_cast<int>(end)];
}

namespace {

// ---------------------------------------------------------------------------------------------
// A loopback HTTP server in the test process: one connection at a time, each answered by the
// test's handler and then closed. It stops with the test, and by itself after a while.

void sendText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Blocks until the client hangs up (or a few seconds pass): a server that never answers.
void waitForHangUp(int fd) {
    const auto end = Clock::now() + 5s;
    char buffer[4096];
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

std::string answer(int status, std::string_view body, std::string_view extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

std::string targetOf(const std::string& head) {
    const std::size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

class LoopbackServer {
  public:
    using Handler = std::function<void(int fd, const std::string& head)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<std::string> heads() const {
        const std::lock_guard lock(mutex_);
        return heads_;
    }
    int connections() const { return connections_; }  // HTTP or not

  private:
    void serve() {
        const auto end = Clock::now() + 30s;
        while (!stop_ && Clock::now() < end) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            if (const std::string head = readHead(fd); !head.empty()) {
                {
                    const std::lock_guard lock(mutex_);
                    heads_.push_back(head);
                }
                handler_(fd, head);
            }
            ::close(fd);
        }
    }
    // The request head; empty when the client hangs up, stalls, or speaks no HTTP at all (a TLS
    // handshake begins with a byte below any method's first letter).
    static std::string readHead(int fd) {
        std::string data;
        char buffer[4096];
        const auto end = Clock::now() + 3s;
        while (Clock::now() < end && data.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return {};
            data.append(buffer, static_cast<std::size_t>(got));
            if (data[0] < 'A' || data[0] > 'Z') return {};
        }
        const std::size_t endOfHead = data.find("\r\n\r\n");
        return endOfHead == std::string::npos ? std::string{} : data.substr(0, endOfHead);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

LoopbackServer::Handler always(std::string response) {
    return [response = std::move(response)](int fd, const std::string&) { sendText(fd, response); };
}

// An environment of the test's own: nothing from the developer's shell leaks in.
using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookupIn(const Environment& env) {
    return [&env](const char* name) -> const char* {
        const auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
    };
}

// The user agent the tests give the client; the listing gives it the product's.
constexpr std::string_view kUserAgent = "vantorel-test/0.1";

// What the listing's fetch may take, but for the user agent; each test changes what it is about.
FetchSettings defaults() {
    return {.Deadline = 5000ms,
            .MaxBodyBytes = std::size_t{64} << 20,
            .MaxRequests = 10,
            .UserAgent = kUserAgent};
}

WholeFetch get(const std::string& url, const FetchSettings& settings = defaults(),
               const Environment& env = {}) {
    return fetchWhole(url, settings, lookupIn(env));
}

FetchSettings withDeadline(std::chrono::milliseconds deadline) {
    FetchSettings settings = defaults();
    settings.Deadline = deadline;
    return settings;
}

// The names and values of a request's header lines, in order, the request line left out.
std::vector<std::string> headerLines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const std::size_t end = head.find("\r\n", start);
        lines.push_back(head.substr(start, end - start));
        start = end;
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------
// What is sent.

TEST(HttpGet, SendsOnlyHostUserAgentAndAcceptEncoding) {
    LoopbackServer server(always(answer(200, "{}")));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::string UserAgent;
        std::vector<std::string> Lines;
    } cases[] = {
        {std::string(kUserAgent),
         {host, "User-Agent: " + std::string(kUserAgent), "Accept-Encoding: gzip"}},
        {"", {host, "Accept-Encoding: gzip"}},  // no agent given, none sent (not libcurl's)
    };
    for (const auto& c : cases) {
        FetchSettings settings = defaults();
        settings.UserAgent = c.UserAgent;
        ASSERT_EQ(get(server.url("/api/v1/servers"), settings).End, BodyEnd::Complete);
        ASSERT_FALSE(server.heads().empty());
        const std::string head = server.heads().back();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /api/v1/servers HTTP/1.1");
        EXPECT_EQ(headerLines(head), c.Lines) << c.UserAgent;
    }
}

// Credentials go out only when the URL holds some: an empty user part ("http://@host/") sends
// the default headers alone.
TEST(HttpGet, SendsAuthorizationOnlyForCredentials) {
    LoopbackServer server(always(answer(200, "{}")));
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::string UserInfo;
        std::optional<std::string> Authorization;
    } cases[] = {
        {"", std::nullopt},          {"@", std::nullopt},    {":@", std::nullopt},
        {"user@", "Basic dXNlcjo="}, {":pw@", "Basic OnB3"}, {"user:pw@", "Basic dXNlcjpwdw=="},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(get("http://" + c.UserInfo + address + "/").End, BodyEnd::Complete) << c.UserInfo;
        ASSERT_FALSE(server.heads().empty());
        std::optional<std::string> sent;
        for (const std::string& line : headerLines(server.heads().back())) {
            if (line.starts_with("Authorization: ")) sent = line.substr(15);
        }
        EXPECT_EQ(sent, c.Authorization) << c.UserInfo;
    }
}

TEST(HttpGet, SendsTheRequestTargetBuiltFromTheText) {
    LoopbackServer server(always(answer(200, "{}")));
    const struct {
        std::string Suffix;
        std::string Target;
    } cases[] = {
        {"/api/v1/servers", "/api/v1/servers"},
        {"/api/v1//servers", "/api/v1//servers"},
        {"/a/../b/servers", "/a/../b/servers"},  // libcurl must not fold dot segments here
        {"/a b/caf\xC3\xA9/servers", "/a%20b/caf%C3%A9/servers"},
        {"/api?v=1/servers", "/api?v=1/servers"},
        {"/api#top/servers", "/api"},
        {"", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get(server.url(c.Suffix)).End, BodyEnd::Complete) << c.Suffix;
        ASSERT_FALSE(server.heads().empty());
        EXPECT_EQ(targetOf(server.heads().back()), c.Target) << c.Suffix;
    }
    const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/servers";
    EXPECT_EQ(get(upper).End, BodyEnd::Complete);
    EXPECT_EQ(targetOf(server.heads().back()), "/servers");
}

// ---------------------------------------------------------------------------------------------
// What comes back.

TEST(HttpGet, FailsWithoutResponseAndWithoutConnectingOnBadUrls) {
    LoopbackServer server(always(answer(200, "{}")));
    const std::string port = std::to_string(server.port());
    const std::string cases[] = {
        "",
        "/servers",
        "127.0.0.1:" + port + "/servers",
        "ftp://127.0.0.1:" + port + "/servers",
        "http:///servers",
        "http://127.0.0.1:" + port + "/%zz",
        "http://127.0.0.1:" + port + "/a\r\nX: 1",
    };
    for (const std::string& url : cases) {
        const WholeFetch result = get(url);
        EXPECT_EQ(result.End, std::nullopt) << url;
        EXPECT_EQ(result.Failure, FetchFailure::BadUrl) << url;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpGet, FailsWithoutResponseWhenNothingAnswers) {
    int closedPort = 0;
    {
        LoopbackServer gone(always(""));
        closedPort = gone.port();
    }
    const WholeFetch refused = get("http://127.0.0.1:" + std::to_string(closedPort) + "/");
    EXPECT_EQ(refused.End, std::nullopt);
    EXPECT_EQ(refused.Failure, FetchFailure::Connect);

    // TLS against a server that speaks plain HTTP: the handshake fails.
    LoopbackServer plain(always(answer(200, "{}")));
    const WholeFetch handshake = get("https://127.0.0.1:" + std::to_string(plain.port()) + "/");
    EXPECT_EQ(handshake.End, std::nullopt);
    EXPECT_EQ(handshake.Failure, FetchFailure::Tls);
}

// A server that hangs up, or answers with something that is no HTTP, before any answer's headers.
TEST(HttpGet, FailsWithoutResponseWhenTheServerBreaksOff) {
    for (const std::string& reply : {std::string(), std::string("SSH-2.0-OpenSSH\r\n\r\n"),
                                     std::string("HTTP/1.1 200 OK\r\nContent-Le")}) {
        LoopbackServer server(always(reply));
        const WholeFetch result = get(server.url("/"));
        EXPECT_EQ(result.End, std::nullopt) << reply;
        EXPECT_EQ(result.Failure, FetchFailure::BrokenAnswer) << reply;
        EXPECT_EQ(server.connections(), 1) << reply;
    }
}

TEST(HttpGet, ReadsAnyAnswerWhateverItsStatus) {
    const struct {
        std::string Response;
        std::string Body;
    } cases[] = {
        {answer(200, R"({"servers":[]})"), R"({"servers":[]})"},
        {answer(404, "<html>not found</html>", "Content-Type: text/html\r\n"),
         "<html>not found</html>"},
        {answer(500, R"({"servers":[]})"), R"({"servers":[]})"},
        {answer(200, ""), ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "abcde"},
        {"HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},  // ended by the close
        {"HTTP/1.1 100 Continue\r\n\r\n" + answer(200, "after interim"), "after interim"},
    };
    for (const auto& c : cases) {
        LoopbackServer server(always(c.Response));
        const WholeFetch result = get(server.url("/"));
        EXPECT_EQ(result.End, BodyEnd::Complete) << c.Response;
        EXPECT_EQ(result.Body, c.Body) << c.Response;
        EXPECT_EQ(result.Failure, FetchFailure::None) << c.Response;
    }
}

TEST(HttpGet, CutsOnAReadErrorAfterTheHeaders) {
    const std::string cases[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"servers\":",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n{\"servers\":\r\n",
    };
    for (const std::string& response : cases) {
        LoopbackServer server(always(response));
        const WholeFetch result = get(server.url("/"));
        EXPECT_EQ(result.End, BodyEnd::Cut) << response;
        EXPECT_EQ(result.Body, "{\"servers\":") << response;
    }
}

// ---------------------------------------------------------------------------------------------
// One deadline over everything.

template <typename F>
std::chrono::milliseconds timed(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(HttpGet, DeadlineBeforeTheHeadersIsNoResponse) {
    LoopbackServer server([](int fd, const std::string&) { waitForHangUp(fd); });
    WholeFetch result;
    const auto elapsed = timed([&] { result = get(server.url("/"), withDeadline(300ms)); });
    EXPECT_EQ(result.End, std::nullopt);
    EXPECT_EQ(result.Failure, FetchFailure::Deadline);
    EXPECT_GE(elapsed, 280ms);  // libcurl's millisecond timer may round down
    EXPECT_LT(elapsed, 1500ms);
}

TEST(HttpGet, DeadlineInTheBodyCutsItWithWhatWasRead) {
    LoopbackServer server([](int fd, const std::string&) {
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"servers\":[");
        waitForHangUp(fd);
    });
    WholeFetch result;
    const auto elapsed = timed([&] { result = get(server.url("/"), withDeadline(300ms)); });
    EXPECT_EQ(result.End, BodyEnd::Cut);
    EXPECT_EQ(result.Body, "{\"servers\":[");
    EXPECT_GE(elapsed, 280ms);  // libcurl's millisecond timer may round down
    EXPECT_LT(elapsed, 1500ms);
}

// Each hop is well inside the deadline; together they are not. The last hop alone would fit a
// deadline of its own, so only the time left over from the earlier hops makes it fail.
TEST(HttpGet, DeadlineSpansEveryRedirect) {
    LoopbackServer server([](int fd, const std::string& head) {
        const int hop = std::atoi(targetOf(head).c_str() + 1);
        std::this_thread::sleep_for(hop < 4 ? 120ms : 300ms);
        sendText(fd, hop < 4 ? answer(302, "", "Location: /" + std::to_string(hop + 1) + "\r\n")
                             : answer(200, "arrived"));
    });
    WholeFetch result;
    const auto elapsed = timed([&] { result = get(server.url("/1"), withDeadline(500ms)); });
    EXPECT_EQ(result.End, std::nullopt);
    EXPECT_EQ(result.Failure, FetchFailure::Deadline);
    EXPECT_LT(elapsed, 1200ms);

    result = get(server.url("/1"), withDeadline(3000ms));
    EXPECT_EQ(result.End, BodyEnd::Complete);
    EXPECT_EQ(result.Body, "arrived");
}

// An interim answer's headers are not the answer's: a redirect or a stall may still follow, and
// a Location among them belongs to no redirect.
TEST(HttpGet, InterimAnswersAreSkipped) {
    const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n";
    const struct {
        std::string Start;
        std::string Body;
    } cases[] = {
        {interim + answer(302, "moved", "Location: /next\r\n"), "next hop"},
        {"HTTP/1.1 103 Early Hints\r\nLocation: /next\r\n\r\n" + answer(302, "stay"), "stay"},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](int fd, const std::string& head) {
            sendText(fd, targetOf(head) == "/start" ? c.Start : answer(200, "next hop"));
        });
        EXPECT_EQ(get(server.url("/start")).Body, c.Body) << c.Start;
    }

    LoopbackServer stalled([&](int fd, const std::string&) {
        sendText(fd, interim);
        waitForHangUp(fd);
    });
    const WholeFetch result = get(stalled.url("/"), withDeadline(300ms));
    EXPECT_EQ(result.End, std::nullopt);
    EXPECT_EQ(result.Failure, FetchFailure::Deadline);
}

// ---------------------------------------------------------------------------------------------
// Name lookups. Each case runs in a child process with a network namespace of its own, holding
// nothing but loopback, and a resolv.conf of its own naming 127.0.0.1 as the name server: so no
// lookup can leave the machine, and the name server is the test's. Skipped where the process may
// not make namespaces.

enum class NameServer {
    Silent,   // takes every query and never answers, as a resolver behind a dead link
    Missing,  // nothing listens: each query is refused at once
};

struct IsolatedRun {
    bool Skipped = false;
    bool Arrived = true;  // the final answer's headers came
    FetchFailure Failure = FetchFailure::None;
    std::chrono::milliseconds Elapsed{0};
};

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// In the child: 0 ready, 1 namespaces not allowed here, 2 the isolation could not be set up.
int isolate(NameServer nameServer, const std::string& resolvConf, int& silentSocket) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 1;
    // The bind mount below must stay inside this mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 1;
    if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 1;
    if (!bringLoopbackUp()) return 2;
    if (nameServer == NameServer::Silent) {
        silentSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silentSocket < 0 ||
            ::bind(silentSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return 2;
        }
    }
    return 0;
}

IsolatedRun fetchInIsolation(NameServer nameServer, const std::string& url,
                             const FetchSettings& settings, const Environment& env = {}) {
    char resolvConf[] = "/tmp/vantorel-resolv-XXXXXX";
    const int confFd = ::mkstemp(resolvConf);
    if (confFd < 0) {
        ADD_FAILURE() << "cannot write a resolv.conf";
        return {};
    }
    sendText(confFd, "nameserver 127.0.0.1\n");  // glibc's defaults: 5 s a try, two tries
    ::close(confFd);
    int results[2];
    if (::pipe2(results, O_CLOEXEC) != 0) {
        ::unlink(resolvConf);
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(results[0]);
        int silentSocket = -1;
        const int ready = isolate(nameServer, resolvConf, silentSocket);
        int report[4] = {ready, 0, 0, 0};
        if (ready == 0) {
            const auto start = Clock::now();
            const WholeFetch result = fetchWhole(url, settings, lookupIn(env));
            report[1] = result.End.has_value() ? 1 : 0;
            report[2] = static_cast<int>(result.Failure);
            report[3] = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
        }
        const ssize_t written = ::write(results[1], report, sizeof report);
        ::_exit(written == sizeof report ? 0 : 1);
    }
    ::close(results[1]);
    int report[4] = {2, 0, 0, 0};
    const bool read = child > 0 && ::read(results[0], report, sizeof report) == sizeof report;
    ::close(results[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    ::unlink(resolvConf);
    if (!read || report[0] == 2) {
        ADD_FAILURE() << "the isolated child could not run";
        return {};
    }
    IsolatedRun run;
    run.Skipped = report[0] == 1;
    run.Arrived = report[1] != 0;
    run.Failure = static_cast<FetchFailure>(report[2]);
    run.Elapsed = std::chrono::milliseconds(report[3]);
    return run;
}

// The deadline covers a lookup that never ends, the server's and the proxy's alike: libcurl must
// not sit out the resolver's own timeouts (ten seconds with glibc's defaults) before returning.
TEST(HttpGet, DeadlineCoversANameLookupThatNeverEnds) {
    const struct {
        const char* Name;
        std::string Url;
        Environment Env;
    } cases[] = {
        {"server", "https://directory.invalid/servers", {}},
        {"proxy",
         "https://directory.invalid/servers",
         {{"HTTPS_PROXY", "http://proxy.invalid:3128"}}},
    };
    for (const auto& c : cases) {
        const IsolatedRun run =
            fetchInIsolation(NameServer::Silent, c.Url, withDeadline(1000ms), c.Env);
        if (run.Skipped) GTEST_SKIP() << "network namespaces are not allowed here";
        EXPECT_FALSE(run.Arrived) << c.Name;
        EXPECT_EQ(run.Failure, FetchFailure::Deadline) << c.Name;
        EXPECT_GE(run.Elapsed, 900ms) << c.Name;
        EXPECT_LT(run.Elapsed, 4000ms) << c.Name;
    }
}

TEST(HttpGet, NamesThatDoNotResolveFailAtOnce) {
    const struct {
        const char* Name;
        std::string Url;
        Environment Env;
        FetchFailure Failure;
    } cases[] = {
        {"server", "https://directory.invalid/servers", {}, FetchFailure::Resolve},
        {"proxy",
         "https://directory.invalid/servers",
         {{"HTTPS_PROXY", "http://proxy.invalid:3128"}},
         FetchFailure::ResolveProxy},
    };
    for (const auto& c : cases) {
        const IsolatedRun run = fetchInIsolation(NameServer::Missing, c.Url, defaults(), c.Env);
        if (run.Skipped) GTEST_SKIP() << "network namespaces are not allowed here";
        EXPECT_FALSE(run.Arrived) << c.Name;
        EXPECT_EQ(run.Failure, c.Failure) << c.Name;
        EXPECT_LT(run.Elapsed, 3000ms) << c.Name;
    }
}

// ---------------------------------------------------------------------------------------------
// Redirects, followed by the client's own loop.

// Serves /hop/N as a redirect to /hop/N+1 up to /hop/<last>, which answers.
LoopbackServer::Handler chain(int last, int status = 302) {
    return [last, status](int fd, const std::string& head) {
        const std::string target = targetOf(head);
        if (!target.starts_with("/hop/")) return sendText(fd, answer(404, ""));
        const int hop = std::atoi(target.c_str() + 5);
        sendText(fd, hop < last ? answer(status, "moved",
                                         "Location: /hop/" + std::to_string(hop + 1) + "\r\n")
                                : answer(200, "end of chain"));
    };
}

TEST(HttpGet, FollowsTheFiveRedirectStatusesAsGet) {
    for (const int status : {301, 302, 303, 307, 308}) {
        LoopbackServer server(chain(2, status));
        const WholeFetch result = get(server.url("/hop/1"));
        EXPECT_EQ(result.End, BodyEnd::Complete) << status;
        EXPECT_EQ(result.Body, "end of chain") << status;
        ASSERT_EQ(server.heads().size(), 2u) << status;
        EXPECT_TRUE(server.heads()[1].starts_with("GET /hop/2 HTTP/1.1\r\n")) << status;
    }
}

TEST(HttpGet, OtherRedirectionStatusesAreAnswers) {
    for (const int status : {300, 305, 306, 399}) {
        LoopbackServer server(chain(2, status));
        const WholeFetch result = get(server.url("/hop/1"));
        EXPECT_EQ(result.End, BodyEnd::Complete) << status;
        EXPECT_EQ(result.Body, "moved") << status;
        EXPECT_EQ(server.heads().size(), 1u) << status;
    }
}

// A Location that is empty, or that arrives only in the trailers after the body, leads nowhere.
TEST(HttpGet, RedirectWithoutLocationIsTheAnswer) {
    const std::string responses[] = {
        answer(302, "no way on"),
        answer(302, "no way on", "Location: \r\n"),
        "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\n\r\n"
        "9\r\nno way on\r\n0\r\nLocation: /next\r\n\r\n",
    };
    for (const std::string& response : responses) {
        LoopbackServer server(always(response));
        const WholeFetch result = get(server.url("/"));
        EXPECT_EQ(result.End, BodyEnd::Complete) << response;
        EXPECT_EQ(result.Body, "no way on") << response;
        EXPECT_EQ(server.heads().size(), 1u) << response;
    }
}

TEST(HttpGet, TenRequestsAtMost) {
    LoopbackServer nine(chain(10));  // /hop/1 .. /hop/10: nine redirects, ten requests
    const WholeFetch result = get(nine.url("/hop/1"));
    EXPECT_EQ(result.End, BodyEnd::Complete);
    EXPECT_EQ(result.Body, "end of chain");
    EXPECT_EQ(nine.heads().size(), 10u);

    LoopbackServer ten(chain(11));  // the tenth redirect is one too many
    const WholeFetch tooMany = get(ten.url("/hop/1"));
    EXPECT_EQ(tooMany.End, std::nullopt);
    EXPECT_EQ(tooMany.Failure, FetchFailure::TooManyRedirects);
    EXPECT_EQ(ten.heads().size(), 10u);
}

TEST(HttpGet, RedirectLocationsResolveAgainstTheCurrentUrl) {
    LoopbackServer server([](int fd, const std::string& head) {
        const std::string target = targetOf(head);
        if (target == "/a/b") return sendText(fd, answer(301, "", "Location: c d?x=1 2\r\n"));
        sendText(fd, answer(200, target));
    });
    const WholeFetch result = get(server.url("/a/b"));
    EXPECT_EQ(result.End, BodyEnd::Complete);
    EXPECT_EQ(result.Body, "/a/c%20d?x=1%202");
}

TEST(HttpGet, LocationHeaderNameInAnyCase) {
    for (const char* name : {"location", "LOCATION", "LoCaTiOn"}) {
        LoopbackServer server([name](int fd, const std::string& head) {
            if (targetOf(head) == "/next") return sendText(fd, answer(200, "next hop"));
            sendText(fd, answer(302, "", std::string(name) + ": /next\r\n"));
        });
        EXPECT_EQ(get(server.url("/")).Body, "next hop") << name;
    }
}

TEST(HttpGet, RedirectToAnotherSchemeFails) {
    for (const char* location : {"ftp://127.0.0.1/servers", "file:///etc/passwd", "http:///x"}) {
        LoopbackServer server(
            always(answer(302, "", "Location: " + std::string(location) + "\r\n")));
        const WholeFetch result = get(server.url("/"));
        EXPECT_EQ(result.End, std::nullopt) << location;
        EXPECT_EQ(result.Failure, FetchFailure::BadRedirect) << location;
        EXPECT_EQ(server.heads().size(), 1u) << location;
    }
}

// "http:HOST:PORT/path" has a scheme and no authority: it names no host, so it is not followed,
// even where a host could be read out of its path.
TEST(HttpGet, RedirectWithoutAuthorityIsNotFollowed) {
    std::atomic<int> port{0};
    LoopbackServer server([&port](int fd, const std::string& head) {
        if (targetOf(head) == "/ok") return sendText(fd, answer(200, "followed"));
        const std::string location = "http:127.0.0.1:" + std::to_string(port) + "/ok";
        sendText(fd, answer(302, "", "Location: " + location + "\r\n"));
    });
    port = server.port();
    const WholeFetch result = get(server.url("/start"));
    EXPECT_EQ(result.End, std::nullopt);
    EXPECT_EQ(result.Failure, FetchFailure::BadRedirect);
    EXPECT_EQ(server.heads().size(), 1u);
}

// A hop starts with nothing of the one before it: after a redirect, a server that breaks off is
// a broken answer, not the redirect again, and a body after a redirect that named a coding is
// read as its own headers say.
TEST(HttpGet, EachHopStartsAfresh) {
    const struct {
        const char* Name;
        std::string Final;  // the answer to /next
        std::optional<BodyEnd> End;
        FetchFailure Failure;
    } cases[] = {
        {"hangs up", "", std::nullopt, FetchFailure::BrokenAnswer},
        {"no HTTP", "SSH-2.0-OpenSSH\r\n\r\n", std::nullopt, FetchFailure::BrokenAnswer},
        {"plain body", answer(200, "plain"), BodyEnd::Complete, FetchFailure::None},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&c](int fd, const std::string& head) {
            if (targetOf(head) == "/next") return sendText(fd, c.Final);
            sendText(fd, answer(302, "", "Location: /next\r\nContent-Encoding: gzip\r\n"));
        });
        const WholeFetch result = get(server.url("/start"));
        EXPECT_EQ(result.End, c.End) << c.Name;
        EXPECT_EQ(result.Failure, c.Failure) << c.Name;
        EXPECT_EQ(result.Body, c.End ? "plain" : "") << c.Name;
        EXPECT_EQ(server.heads().size(), 2u) << c.Name;
    }
}

// The redirect is followed as soon as its headers are in: an endless body does not hold it up.
TEST(HttpGet, RedirectBodyIsNotRead) {
    LoopbackServer server([](int fd, const std::string& head) {
        if (targetOf(head) != "/start") return sendText(fd, answer(200, "next hop"));
        sendText(fd, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 1000000000\r\n\r\n");
        waitForHangUp(fd);
    });
    WholeFetch result;
    const auto elapsed = timed([&] { result = get(server.url("/start"), withDeadline(3000ms)); });
    EXPECT_EQ(result.End, BodyEnd::Complete);
    EXPECT_EQ(result.Body, "next hop");
    EXPECT_LT(elapsed, 2000ms);
}

// ---------------------------------------------------------------------------------------------
// Running out of memory inside libcurl's callbacks fails the request; no exception may cross
// libcurl's C frames, where it would end the process.

class FailingAllocations {
  public:
    explicit FailingAllocations(std::size_t from) { gFailAllocationsFrom = from; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    ~FailingAllocations() { gFailAllocationsFrom = 0; }
};

TEST(HttpGet, OutOfMemoryInTheHeadersFailsTheRequest) {
    if (!VANTOREL_FAILING_NEW)
        GTEST_SKIP() << "the sanitizer's operator new cannot be made to fail";
    // A Location line too long to copy while large allocations fail.
    const std::string location = "/" + std::string(std::size_t{80} * 1024, 'a');
    LoopbackServer server(always(answer(302, "", "Location: " + location + "\r\n")));
    const std::string url = server.url("/");
    std::signal(SIGPIPE, SIG_DFL);
    WholeFetch result;
    {
        const FailingAllocations failing(std::size_t{64} * 1024);
        result = get(url);
    }
    EXPECT_EQ(result.End, std::nullopt);
    EXPECT_EQ(result.Failure, FetchFailure::OutOfMemory);
    EXPECT_EQ(server.heads().size(), 1u);
    // An exception unwinding through libcurl would skip what it undoes on the way out, such as
    // the broken-pipe signal it ignores while it runs.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// ---------------------------------------------------------------------------------------------
// Compression and the size cap.

std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A gzip member around a raw deflate stream.
std::string gzipMember(const std::string& deflate, std::string_view original) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += deflate;
    for (const std::uint32_t word :
         {crc32(original), static_cast<std::uint32_t>(original.size())}) {
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(word >> shift));
    }
    return out;
}

// Deflate with one stored block: no compression, enough to prove the body is decoded.
std::string storedDeflate(std::string_view text) {
    const auto length = static_cast<std::uint16_t>(text.size());
    std::string deflate{'\x01', static_cast<char>(length & 0xff), static_cast<char>(length >> 8),
                        static_cast<char>(~length & 0xff),
                        static_cast<char>((~length >> 8) & 0xff)};
    deflate.append(text);
    return deflate;
}

std::string gzipStored(std::string_view text) {
    return gzipMember(storedDeflate(text), text);
}

// Deflate of `count` zero bytes with the fixed Huffman codes: one literal 0, then matches of 258
// at distance 1 at 13 bits each, about 160 to 1. A bomb small enough to build in a test.
std::string gzipZeros(std::size_t count) {
    std::string deflate;
    std::uint32_t bits = 0;
    int used = 0;
    const auto put = [&](std::uint32_t value, int width) {  // least significant bit first
        bits |= value << used;
        used += width;
        while (used >= 8) {
            deflate.push_back(static_cast<char>(bits & 0xff));
            bits >>= 8;
            used -= 8;
        }
    };
    const auto putCode = [&](std::uint32_t code, int width) {  // Huffman codes go MSB first
        std::uint32_t reversed = 0;
        for (int i = 0; i < width; ++i) reversed |= ((code >> i) & 1u) << (width - 1 - i);
        put(reversed, width);
    };
    put(1, 1);  // final block
    put(1, 2);  // fixed codes
    std::size_t left = count;
    putCode(0x30, 8);  // literal 0
    --left;
    for (; left >= 258; left -= 258) {
        putCode(0xC5, 8);  // length 258 (code 285)
        putCode(0, 5);     // distance 1
    }
    for (; left > 0; --left) putCode(0x30, 8);
    putCode(0, 7);  // end of block
    if (used > 0) put(0, 8 - used);
    return gzipMember(deflate, std::string(count, '\0'));
}

TEST(HttpGet, AsksForGzipAndDecodesIt) {
    const std::string document = R"({"servers":[{"id":"in-mum-01"}]})";
    LoopbackServer server(always(answer(200, gzipStored(document), "Content-Encoding: gzip\r\n")));
    const WholeFetch result = get(server.url("/"));
    EXPECT_EQ(result.End, BodyEnd::Complete);
    EXPECT_EQ(result.Body, document);
    ASSERT_EQ(server.heads().size(), 1u);
    EXPECT_NE(server.heads()[0].find("\r\nAccept-Encoding: gzip"), std::string::npos);
}

// RFC 1952 lets a gzip body hold several members one after another; the body is all of them.
TEST(HttpGet, ReadsEveryGzipMember) {
    const std::string document = R"({"servers":[{"id":"in-mum-01"},{"id":"sg-sin-01"}]})";
    const std::string members[] = {
        gzipStored(document.substr(0, 10)) + gzipStored(document.substr(10)),
        gzipStored("") + gzipStored(document),
        gzipStored(document.substr(0, 1)) + gzipStored(document.substr(1, 30)) +
            gzipStored(document.substr(31)),
    };
    for (const std::string& body : members) {
        LoopbackServer server(always(answer(200, body, "Content-Encoding: gzip\r\n")));
        const WholeFetch result = get(server.url("/"));
        EXPECT_EQ(result.End, BodyEnd::Complete);
        EXPECT_EQ(result.Body, document);
    }
}

// Only gzip is asked for, and only gzip is read: a body sent as it is passes through, and one
// in any other coding is unusable, however well formed in its own.
TEST(HttpGet, ReadsNoCodingItDidNotAskFor) {
    const std::string document = R"({"servers":[{"id":"br-01"}]})";
    // A brotli stream of one uncompressed meta-block, and a zstd frame of a raw block.
    const unsigned char brotli[] = {0x8b, 0x0d, 0x80, 0x7b, 0x22, 0x73, 0x65, 0x72,
                                    0x76, 0x65, 0x72, 0x73, 0x22, 0x3a, 0x5b, 0x7b,
                                    0x22, 0x69, 0x64, 0x22, 0x3a, 0x22, 0x62, 0x72,
                                    0x2d, 0x30, 0x31, 0x22, 0x7d, 0x5d, 0x7d, 0x03};
    const unsigned char zstd[] = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x58, 0x49, 0x00, 0x00,
                                  0x70, 0x61, 0x72, 0x74, 0x20, 0x6f, 0x6e, 0x65, 0x2c};
    const auto bytes = [](const auto& array) {
        return std::string(reinterpret_cast<const char*>(array), sizeof array);
    };
    const struct {
        std::string Coding;
        std::string Body;
        BodyEnd End;
        std::string Decoded;
    } cases[] = {
        {"identity", document, BodyEnd::Complete, document},
        {"deflate", storedDeflate(document), BodyEnd::Cut, ""},
        {"br", bytes(brotli), BodyEnd::Cut, ""},
        {"zstd", bytes(zstd), BodyEnd::Cut, ""},
        {"compress", document, BodyEnd::Cut, ""},
        {"gzip, gzip", gzipStored(gzipStored(document)), BodyEnd::Cut, ""},
    };
    for (const auto& c : cases) {
        LoopbackServer server(
            always(answer(200, c.Body, "Content-Encoding: " + c.Coding + "\r\n")));
        const WholeFetch result = get(server.url("/"));
        EXPECT_EQ(result.End, c.End) << c.Coding;
        EXPECT_EQ(result.Body, c.Decoded) << c.Coding;
    }
}

TEST(HttpGet, GzipBombStopsAtTheCap) {
    const std::size_t inflated = 4u << 20;
    const std::string bomb = gzipZeros(inflated);
    ASSERT_LT(bomb.size(), inflated / 100);
    LoopbackServer server(always(answer(200, bomb, "Content-Encoding: gzip\r\n")));

    FetchSettings roomy = defaults();
    roomy.MaxBodyBytes = inflated;
    const WholeFetch whole = get(server.url("/"), roomy);
    EXPECT_EQ(whole.End, BodyEnd::Complete);
    EXPECT_EQ(whole.Body, std::string(inflated, '\0'));

    FetchSettings tight = defaults();
    tight.MaxBodyBytes = 256u << 10;
    const WholeFetch capped = get(server.url("/"), tight);
    EXPECT_EQ(capped.End, BodyEnd::TooLarge);
    EXPECT_TRUE(capped.Body.empty());
}

// Wherever the cap falls among the reads (the transfer pauses between the reader's pulls), a body
// one byte over it is too large.
TEST(HttpGet, CapHoldsAcrossPulls) {
    for (std::size_t cap = std::size_t{240} << 10; cap <= (std::size_t{272} << 10); cap += 1024) {
        LoopbackServer server(always(answer(200, std::string(cap + 1, 'x'))));
        FetchSettings settings = defaults();
        settings.MaxBodyBytes = cap;
        const WholeFetch result = get(server.url("/"), settings);
        EXPECT_EQ(result.End, BodyEnd::TooLarge) << cap;
        EXPECT_TRUE(result.Body.empty()) << cap;
    }
}

TEST(HttpGet, CapCountsDecodedBytesUpToTheLastOne) {
    FetchSettings limits = defaults();
    limits.MaxBodyBytes = 1000;
    const struct {
        std::size_t Size;
        BodyEnd End;
    } cases[] = {{999, BodyEnd::Complete}, {1000, BodyEnd::Complete}, {1001, BodyEnd::TooLarge}};
    for (const auto& c : cases) {
        LoopbackServer server(always(answer(200, std::string(c.Size, 'x'))));
        EXPECT_EQ(get(server.url("/"), limits).End, c.End) << c.Size;
    }
}

// ---------------------------------------------------------------------------------------------
// Proxies. The loopback server plays the proxy. The target is named gateway.localhost: the
// proxy rules treat it as any other name, so it must reach the proxy unresolved, while libcurl
// itself would resolve it to loopback without asking DNS, so that even a failing test sends
// nothing off the machine.

TEST(HttpGet, HttpGoesThroughTheProxyInAbsoluteForm) {
    LoopbackServer proxy(always(answer(200, "via proxy")));
    for (const std::string& value : {proxy.url(""), "127.0.0.1:" + std::to_string(proxy.port())}) {
        const WholeFetch result =
            get("http://gateway.localhost/api/v1/servers", defaults(), {{"HTTP_PROXY", value}});
        EXPECT_EQ(result.End, BodyEnd::Complete) << value;
        EXPECT_EQ(result.Body, "via proxy") << value;
        ASSERT_FALSE(proxy.heads().empty());
        const std::string head = proxy.heads().back();
        EXPECT_EQ(head.substr(0, head.find("\r\n")),
                  "GET http://gateway.localhost/api/v1/servers HTTP/1.1");
        const std::vector<std::string> expected = {"Host: gateway.localhost",
                                                   "User-Agent: " + std::string(kUserAgent),
                                                   "Accept-Encoding: gzip"};
        EXPECT_EQ(headerLines(head), expected) << "no Proxy-Connection or Accept of libcurl's";
    }
}

TEST(HttpGet, HttpsGoesThroughTheProxyWithConnect) {
    LoopbackServer proxy(always("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    const WholeFetch result = get("https://gateway.localhost/api/v1/servers", defaults(),
                                  {{"HTTPS_PROXY", proxy.url("")}});
    EXPECT_EQ(result.End, std::nullopt);  // the proxy's refusal is no answer
    EXPECT_EQ(result.Failure, FetchFailure::ProxyRefused);
    ASSERT_EQ(proxy.heads().size(), 1u);
    const std::string head = proxy.heads()[0];
    EXPECT_TRUE(head.starts_with("CONNECT gateway.localhost:443 HTTP/1.1\r\n")) << head;
    EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos);

    // The proxy's own 200 opens the tunnel; it is not the answer, so a silent tunnel is none.
    LoopbackServer tunnel([](int fd, const std::string&) {
        sendText(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        waitForHangUp(fd);
    });
    const Environment viaTunnel = {{"HTTPS_PROXY", tunnel.url("")}};
    const WholeFetch silent = get("https://gateway.localhost/", withDeadline(300ms), viaTunnel);
    EXPECT_EQ(silent.End, std::nullopt);
    EXPECT_EQ(silent.Failure, FetchFailure::Deadline);
    EXPECT_EQ(tunnel.heads().size(), 1u);
}

TEST(HttpGet, CgiProcessRefusesHttpProxy) {
    LoopbackServer proxy(always(answer(200, "via proxy")));
    LoopbackServer direct(always(answer(200, "direct")));
    const Environment cgi = {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", proxy.url("")}};
    for (const std::string& url :
         {direct.url("/servers"), std::string("http://gateway.localhost/")}) {
        const WholeFetch result = get(url, defaults(), cgi);
        EXPECT_EQ(result.End, std::nullopt) << url;
        EXPECT_EQ(result.Failure, FetchFailure::CgiRefused) << url;
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(direct.connections(), 0);
}

TEST(HttpGet, UnusableProxyFailsInsteadOfGoingDirect) {
    LoopbackServer proxy(always(answer(200, "via proxy")));
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    for (const std::string& value :
         {"socks4://" + address, "ftp://" + address, std::string("http://")}) {
        const WholeFetch result =
            get("http://gateway.localhost/", defaults(), {{"HTTP_PROXY", value}});
        EXPECT_EQ(result.End, std::nullopt) << value;
        EXPECT_EQ(result.Failure, FetchFailure::UnusableProxy) << value;
    }
    EXPECT_EQ(proxy.connections(), 0);
}

// The first hop is on loopback, so direct; the redirect leads off it, through the proxy.
TEST(HttpGet, EachHopChoosesItsOwnProxy) {
    LoopbackServer proxy(always(answer(200, "via proxy")));
    LoopbackServer origin(
        always(answer(302, "", "Location: http://gateway.localhost/servers\r\n")));
    const WholeFetch result =
        get(origin.url("/start"), defaults(), {{"HTTP_PROXY", proxy.url("")}});
    EXPECT_EQ(result.End, BodyEnd::Complete);
    EXPECT_EQ(result.Body, "via proxy");
    ASSERT_EQ(origin.heads().size(), 1u);
    EXPECT_TRUE(origin.heads()[0].starts_with("GET /start HTTP/1.1\r\n"));
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_TRUE(proxy.heads()[0].starts_with("GET http://gateway.localhost/servers HTTP/1.1\r\n"));
}

class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// libcurl would read these by itself (all_proxy, lower-case http_proxy, no_proxy); the choice
// made from the environment given to the client must be the only one.
TEST(HttpGet, LibcurlReadsNoProxyVariableOfItsOwn) {
    LoopbackServer proxy(always(answer(200, "via proxy")));
    LoopbackServer origin(always(answer(200, "direct")));
    {
        const ScopedVariable all("ALL_PROXY", proxy.url("").c_str());
        const ScopedVariable allLower("all_proxy", proxy.url("").c_str());
        const ScopedVariable http("http_proxy", proxy.url("").c_str());
        EXPECT_EQ(get(origin.url("/")).Body, "direct");
        EXPECT_TRUE(proxy.heads().empty());
    }
    {
        const ScopedVariable noProxy("no_proxy", "*");
        const ScopedVariable noProxyUpper("NO_PROXY", "*");
        const std::string url = "http://gateway.localhost:" + std::to_string(origin.port()) + "/";
        EXPECT_EQ(get(url, defaults(), {{"HTTP_PROXY", proxy.url("")}}).Body, "via proxy");
        EXPECT_EQ(proxy.heads().size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// The body as it arrives.

HttpFetch startFetch(const std::string& url, const FetchSettings& settings = defaults()) {
    return HttpFetch::start(url, settings, lookupIn({}));
}

// Waits up to `limit` for `flag`.
bool becomes(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!flag && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return flag;
}

TEST(HttpFetch, GivesTheBodyAsItArrives) {
    std::atomic<bool> goOn{false};
    LoopbackServer server([&goOn](int fd, const std::string&) {
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\npart one,");
        becomes(goOn, 3000ms);
        sendText(fd, "part two");
    });
    HttpFetch fetch = startFetch(server.url("/"));
    ASSERT_TRUE(fetch.arrived());
    EXPECT_EQ(fetch.failure(), FetchFailure::None);
    // The first part is there to read while the rest is still held back by the server.
    while (fetch.received().size() < 9 && fetch.readMore()) {
    }
    EXPECT_EQ(fetch.received(), "part one,");
    EXPECT_EQ(fetch.ending(), BodyEnd::Open);
    goOn = true;
    while (fetch.readMore()) {
    }
    // What was not released is still there, with what came after it.
    EXPECT_EQ(fetch.received(), "part one,part two");
    EXPECT_EQ(fetch.ending(), BodyEnd::Complete);
    EXPECT_FALSE(fetch.readMore());  // and it stays ended
}

// The transfer goes no faster than the reader: a body that arrives at once is not held whole
// before it is asked for.
TEST(HttpFetch, ReadsNoFurtherAheadThanAsked) {
    const std::string body(std::size_t{8} << 20, 'x');
    LoopbackServer server(always(answer(200, body)));
    HttpFetch fetch = startFetch(server.url("/"));
    ASSERT_TRUE(fetch.arrived());
    std::this_thread::sleep_for(100ms);  // the whole body is on its way meanwhile
    EXPECT_LT(fetch.received().size(), std::size_t{2} << 20);
    std::size_t pulls = 0;
    while (fetch.readMore()) ++pulls;
    EXPECT_GT(pulls, 3u);
    EXPECT_EQ(fetch.received().size(), body.size());
    EXPECT_EQ(fetch.ending(), BodyEnd::Complete);
}

// A reader that gives back what it has read, all of it or part, sees every byte of the body once
// and in order, what it kept included, wherever the buffer moves it: the body is large enough to
// come through the transfer's own thread, and the most kept is more than half the buffer.
TEST(HttpFetch, KeepsWhatIsNotReleased) {
    std::string body;
    for (int i = 0; body.size() < (std::size_t{3} << 20); ++i) body += std::to_string(i) + ",";
    std::string members;  // many gzip members, as stored blocks hold 64 KiB at most
    for (std::size_t at = 0; at < body.size(); at += 60000) {
        members += gzipStored(std::string_view(body).substr(at, 60000));
    }
    for (const bool compressed : {false, true}) {
        LoopbackServer server(always(compressed ? answer(200, members, "Content-Encoding: gzip\r\n")
                                                : answer(200, body)));
        for (const std::size_t keep :
             {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{200'000}}) {
            HttpFetch fetch = startFetch(server.url("/"));
            ASSERT_TRUE(fetch.arrived());
            std::size_t released = 0;  // the body's bytes before received()
            bool same = true;
            do {
                const std::string_view received = fetch.received();
                same = same && received == std::string_view(body).substr(released, received.size());
                const std::size_t upTo = received.size() - std::min(received.size(), keep);
                fetch.release(received.data() + upTo);
                released += upTo;
            } while (fetch.readMore());
            EXPECT_TRUE(same) << compressed << " " << keep;
            EXPECT_EQ(released + fetch.received().size(), body.size()) << compressed << " " << keep;
            EXPECT_EQ(fetch.ending(), BodyEnd::Complete) << compressed;
        }
    }
}

// The connection is closed when the response goes, not when the body has ended: the reader
// may keep it until its last line is written.
TEST(HttpFetch, ClosesTheConnectionWhenDestroyed) {
    std::atomic<bool> hungUp{false};
    LoopbackServer server([&hungUp](int fd, const std::string&) {
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
        waitForHangUp(fd);
        hungUp = true;
    });
    {
        HttpFetch fetch = startFetch(server.url("/"));
        while (fetch.readMore()) {
        }
        EXPECT_EQ(fetch.received(), "done");
        EXPECT_EQ(fetch.ending(), BodyEnd::Complete);
        EXPECT_FALSE(becomes(hungUp, 300ms));
        HttpFetch moved = std::move(fetch);  // moving it keeps it open
        EXPECT_EQ(moved.received(), "done");
        EXPECT_FALSE(becomes(hungUp, 100ms));
    }
    EXPECT_TRUE(becomes(hungUp, 2000ms));
}

TEST(HttpFetch, EndsAsTheBodyDoes) {
    FetchSettings small = withDeadline(500ms);
    small.MaxBodyBytes = 1000;
    const struct {
        std::string Response;
        BodyEnd End;
        std::string Received;
    } cases[] = {
        {answer(200, "whole"), BodyEnd::Complete, "whole"},
        {answer(200, ""), BodyEnd::Complete, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", BodyEnd::Cut, "part"},
        {answer(200, std::string(1001, 'x')), BodyEnd::TooLarge, ""},
        {answer(200, "plain", "Content-Encoding: gzip\r\n"), BodyEnd::Cut, ""},
    };
    for (const auto& c : cases) {
        LoopbackServer server(always(c.Response));
        HttpFetch fetch = startFetch(server.url("/"), small);
        ASSERT_TRUE(fetch.arrived()) << c.Response;
        while (fetch.readMore()) {
        }
        EXPECT_EQ(fetch.ending(), c.End) << c.Response;
        if (c.End != BodyEnd::TooLarge) {
            EXPECT_EQ(fetch.received(), c.Received) << c.Response;
        }
    }
}

TEST(HttpFetch, StopsAtTheDeadlineInTheBody) {
    LoopbackServer server([](int fd, const std::string&) {
        sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"servers\":[");
        waitForHangUp(fd);
    });
    const auto start = Clock::now();
    HttpFetch fetch = startFetch(server.url("/"), withDeadline(400ms));
    ASSERT_TRUE(fetch.arrived());
    while (fetch.readMore()) {
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(fetch.ending(), BodyEnd::Cut);
    EXPECT_EQ(fetch.received(), "{\"servers\":[");
    EXPECT_GE(elapsed, 380ms);
    EXPECT_LT(elapsed, 1500ms);
}

// A body whose answer gives it megabytes is read on a thread of the client's own while the
// reader decodes. A large body that stalls there is still cut at the deadline, with every byte
// that came before it; and a fetch given up there lets its connection go at once, not when the
// deadline would have ended the wait, whether the transfer was waiting for the server (the body
// stalls) or for the reader (the body comes faster than it is read).
struct LargeBody {
    static constexpr std::size_t kPromised = 10'000'000;
    static constexpr std::size_t kStalls = std::size_t{2}
                                           << 20;  // what is sent of a body that stalls

    explicit LargeBody(std::size_t sent)
        : Server([this, sent](int fd, const std::string&) {
              sendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPromised) +
                               "\r\n\r\n" + std::string(sent, 'x'));
              waitForHangUp(fd);
              HungUp = true;
          }) {}

    std::atomic<bool> HungUp{false};
    LoopbackServer Server;
};

TEST(HttpFetch, ALargeBodyThatStallsIsCutAtTheDeadline) {
    LargeBody stalling(LargeBody::kStalls);
    const auto start = Clock::now();
    HttpFetch fetch = startFetch(stalling.Server.url("/"), withDeadline(800ms));
    ASSERT_TRUE(fetch.arrived());
    std::size_t read = 0;
    do {
        const std::string_view received = fetch.received();
        read += received.size();
        fetch.release(received.data() + received.size());
    } while (fetch.readMore());
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(fetch.ending(), BodyEnd::Cut);
    EXPECT_EQ(read + fetch.received().size(), LargeBody::kStalls);
    EXPECT_GE(elapsed, 780ms);
    EXPECT_LT(elapsed, 3000ms);
}

TEST(HttpFetch, GivingUpALargeBodyLetsTheConnectionGoAtOnce) {
    for (const std::size_t sent : {LargeBody::kStalls, LargeBody::kPromised}) {
        LargeBody body(sent);
        std::optional<HttpFetch> fetch = startFetch(body.Server.url("/"), withDeadline(20000ms));
        ASSERT_TRUE(fetch->arrived());
        std::size_t read = 0;
        for (;;) {
            const std::string_view received = fetch->received();
            read += received.size();
            fetch->release(received.data() + received.size());
            if (read >= LargeBody::kStalls) break;
            ASSERT_TRUE(fetch->readMore());
        }
        EXPECT_EQ(fetch->ending(), BodyEnd::Open) << sent;
        std::this_thread::sleep_for(100ms);  // the transfer gets to its wait meanwhile
        const auto givenUp = Clock::now();
        fetch.reset();
        EXPECT_TRUE(becomes(body.HungUp, 3000ms)) << sent;
        EXPECT_LT(Clock::now() - givenUp, 3000ms) << sent;
    }
}

TEST(HttpFetch, WithoutAnAnswerHasNoBody) {
    HttpFetch fetch = startFetch("ftp://127.0.0.1/servers");
    EXPECT_FALSE(fetch.arrived());
    EXPECT_EQ(fetch.failure(), FetchFailure::BadUrl);
    EXPECT_TRUE(fetch.received().empty());
    EXPECT_FALSE(fetch.readMore());
    EXPECT_EQ(fetch.ending(), BodyEnd::Cut);
    fetch.release(nullptr);  // harmless
}

// ---------------------------------------------------------------------------------------------
// A write to a closed stdout pipe must still end the process after a transfer.

TEST(HttpGet, LeavesTheBrokenPipeSignalAtItsDefault) {
    std::signal(SIGPIPE, SIG_DFL);
    LoopbackServer server(always(answer(200, "{}")));
    ASSERT_EQ(get(server.url("/")).End, BodyEnd::Complete);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
