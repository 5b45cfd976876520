// Drives one GET through the HTTP client against a server in this process that answers each
// request with bytes from the input, raw, over loopback: interim answers, header blocks,
// chunking, redirects, gzip bodies and bodies cut short all come from the fuzzer. The body is
// read to its end as the listing reads it, and the response must keep its promises on the way.
//
// The input is one byte of choices, then the answers, split at kNextAnswer; each request the
// server reads takes the next one, whichever connection it comes on. In an answer, {origin}
// becomes the server's own http://127.0.0.1:PORT and {port} its port, so that a Location can lead
// back to it. Choices (the first byte):
//   bits 0-2  after an answer the server closes (0 to 4), waits for the next request on the
//             connection (5), holds the connection open until the client hangs up (6), or resets
//             it (7): the two that keep a connection open make most answers wait for the deadline,
//             so they are chosen less often;
//   bit 3     the answer goes out in short writes, one per turn of the server's loop;
//   bits 4-5  the cap on the decoded body: 64 MiB (the client's own), none, 10 bytes or 64 KiB;
//   bits 6-7  how the reader gives back what it has read: never (0 and 3), all of it, or half.
//
// The server runs on a thread of its own for the life of the process; one run at a time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_checks.h"
#include "platform/curl_library.h"
#include "platform/https_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNextAnswer = "<NEXT>";

// Short, so that answers the client waits out (a body that never ends, a connection held open)
// cost little; the whole exchange must end within it and some slack for a loaded machine.
constexpr std::chrono::milliseconds kDeadline{200};
constexpr std::chrono::milliseconds kSlack{3000};

enum class AfterAnswer { Close, NextRequest, HoldOpen, Reset };

struct Script {
    std::vector<std::string> Answers;
    AfterAnswer After = AfterAnswer::Close;
    std::size_t Write = SIZE_MAX;  // the most sent at one turn
};

// The loopback server. Its thread serves every connection at once (a redirect to another origin
// opens a second while the first may stay open), each request answered with the script's next
// answer; requests beyond the script's answers get their connection closed.
class Server {
  public:
    Server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        check(listener_ >= 0 &&
              ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener_, 64) == 0 &&
              ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port_ = ntohs(address.sin_port);
        check(::pipe2(wake_.data(), O_NONBLOCK | O_CLOEXEC) == 0);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }

    void begin(Script script) {
        const std::lock_guard lock(mutex_);
        script_ = std::move(script);
        next_ = 0;
        answered_ = 0;
    }

    // Once the client has let go of its connections: closes what is left of them, and of those
    // still waiting to be accepted, so that nothing of this run reaches the next. Gives the number
    // of requests the run had answered with some bytes.
    std::size_t end() {
        std::unique_lock lock(mutex_);
        ending_ = true;
        wake();
        ended_.wait(lock, [this] { return !ending_; });
        return answered_;
    }

  private:
    enum class Phase { Reading, Writing, Holding };
    struct Connection {
        int Fd = -1;
        Phase State = Phase::Reading;
        std::string In;
        std::string Out;
        std::size_t Sent = 0;
    };

    void wake() const {
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }

    static void close(const Connection& c, bool reset) {
        if (reset) {
            const linger abort{.l_onoff = 1, .l_linger = 0};
            ::setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(c.Fd);
    }

    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            connections_.emplace_back().Fd = fd;
        }
    }

    // Whether the connection stays.
    bool reading(Connection& c) {
        std::array<char, 4096> buffer;
        const ssize_t got = ::recv(c.Fd, buffer.data(), buffer.size(), 0);
        if (got < 0) return errno == EAGAIN;         // nothing yet
        if (got == 0) return false;                  // the client hung up
        if (c.State == Phase::Holding) return true;  // whatever comes, until the hang-up
        c.In.append(buffer.data(), static_cast<std::size_t>(got));
        return answerIfComplete(c);
    }

    bool answerIfComplete(Connection& c) {
        const std::size_t head = c.In.find("\r\n\r\n");
        if (head == std::string::npos) return true;
        c.In.erase(0, head + 4);  // a GET carries no body
        if (next_ == script_.Answers.size()) return false;
        c.Out = script_.Answers[next_++];
        if (!c.Out.empty()) ++answered_;
        c.Sent = 0;
        c.State = Phase::Writing;
        return writing(c);
    }

    bool writing(Connection& c) {
        const std::size_t length = std::min(c.Out.size() - c.Sent, script_.Write);
        if (length > 0) {
            const ssize_t sent = ::send(c.Fd, c.Out.data() + c.Sent, length, MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN;
            c.Sent += static_cast<std::size_t>(sent);
        }
        if (c.Sent < c.Out.size()) return true;
        switch (script_.After) {
            case AfterAnswer::Close:
                return false;
            case AfterAnswer::Reset:
                close(c, true);
                c.Fd = -1;
                return false;
            case AfterAnswer::HoldOpen:
                c.State = Phase::Holding;
                return true;
            case AfterAnswer::NextRequest:
                // After the last answer there is nothing to wait for: a body that runs to the
                // end of the connection ends here rather than at the deadline.
                if (next_ == script_.Answers.size()) return false;
                c.State = Phase::Reading;
                return answerIfComplete(c);
        }
        return false;
    }

    void serve() {
        std::vector<pollfd> polled;
        for (;;) {
            polled.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
            {
                const std::lock_guard lock(mutex_);
                for (const Connection& c : connections_) {
                    const short events = c.State == Phase::Writing ? POLLOUT : POLLIN;
                    polled.push_back({c.Fd, events, 0});
                }
            }
            ::poll(polled.data(), polled.size(), 1000);
            const std::lock_guard lock(mutex_);
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
            acceptAll();
            if (ending_) {
                for (const Connection& c : connections_) close(c, false);
                connections_.clear();
                ending_ = false;
                ended_.notify_all();
                continue;
            }
            for (auto it = connections_.begin(); it != connections_.end();) {
                Connection& c = *it;
                const bool stays = c.State == Phase::Writing ? writing(c) : reading(c);
                if (stays) {
                    ++it;
                } else {
                    if (c.Fd >= 0) close(c, false);
                    it = connections_.erase(it);
                }
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::array<int, 2> wake_{};
    std::mutex mutex_;
    std::condition_variable ended_;
    bool ending_ = false;
    Script script_;
    std::size_t next_ = 0;
    std::size_t answered_ = 0;
    std::list<Connection> connections_;
};

Server* gServer = nullptr;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

AfterAnswer afterAnswerOf(std::uint8_t choices) {
    static constexpr std::array<AfterAnswer, 8> kAfter = {
        AfterAnswer::Close, AfterAnswer::Close,       AfterAnswer::Close,    AfterAnswer::Close,
        AfterAnswer::Close, AfterAnswer::NextRequest, AfterAnswer::HoldOpen, AfterAnswer::Reset};
    return kAfter[choices & 7];
}

Script scriptOf(std::uint8_t choices, std::string_view answers, int port) {
    Script script;
    script.After = afterAnswerOf(choices);
    if ((choices & 8) != 0) script.Write = 7;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    for (;;) {
        const std::size_t split = answers.find(kNextAnswer);
        std::string answer(answers.substr(0, split));
        answer = replaced(std::move(answer), "{origin}", origin);
        answer = replaced(std::move(answer), "{port}", std::to_string(port));
        script.Answers.push_back(std::move(answer));
        if (split == std::string_view::npos) break;
        answers.remove_prefix(split + kNextAnswer.size());
    }
    return script;
}

const char* noEnvironment(const char*) {
    return nullptr;  // no proxy, no trust store of the developer's
}

// Reads the body to its end, checking at every step what the response promises.
void readBody(HttpFetch& fetch, const FetchSettings& settings, int releasing) {
    std::string seen(fetch.received());  // every byte received so far, as it was received
    std::size_t released = 0;            // of them, those given back: received() starts there
    for (;;) {
        const bool grew = fetch.readMore();
        const std::string_view now = fetch.received();
        // What was not given back is still there as it was, wherever it moved, and the body only
        // grows after it.
        const std::size_t kept = seen.size() - released;
        check(grew ? now.size() > kept : now.size() == kept);
        check(now.substr(0, kept) == std::string_view(seen).substr(released));
        seen.append(now.substr(kept));
        // At most one byte past the cap: the one that tells a body over it.
        check(seen.size() <= settings.MaxBodyBytes + 1);
        if (!grew) break;
        check(fetch.arrived() && fetch.failure() == FetchFailure::None);
        const std::size_t upTo = releasing == 1 ? now.size() : releasing == 2 ? now.size() / 2 : 0;
        fetch.release(now.data() + upTo);
        released += upTo;
    }
    const BodyEnd end = fetch.ending();
    check(end != BodyEnd::Open);
    check(end == BodyEnd::TooLarge ? seen.size() == settings.MaxBodyBytes + 1
                                   : seen.size() <= settings.MaxBodyBytes);
    // An ended body stays ended.
    check(!fetch.readMore() && fetch.ending() == end &&
          fetch.received().size() == seen.size() - released);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libcurl's global state is made once, here, before the server's thread is there to race it.
    check(curlLibrary() != nullptr);
    gServer = new Server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choices = data[0];
    const std::string_view answers(reinterpret_cast<const char*>(data + 1), size - 1);
    gServer->begin(scriptOf(choices, answers, gServer->port()));

    static constexpr std::array<std::size_t, 4> kCaps = {std::size_t{64} << 20, 0, 10, 65536};
    const FetchSettings settings{.Deadline = kDeadline,
                                 .MaxBodyBytes = kCaps[(choices >> 4) & 3],
                                 .MaxRequests = 10,
                                 .UserAgent = "exchange-fuzz"};
    const auto start = Clock::now();
    {
        HttpFetch fetch = HttpFetch::start(
            "http://127.0.0.1:" + std::to_string(gServer->port()) + "/api/v1/servers", settings,
            noEnvironment);
        // A response arrived exactly when there is no reason why none did.
        check(fetch.arrived() == (fetch.failure() == FetchFailure::None));
        if (fetch.arrived()) {
            readBody(fetch, settings, choices >> 6);
        } else {
            check(fetch.received().empty() && !fetch.readMore());
            check(fetch.ending() == BodyEnd::Cut);
        }
    }
    check(Clock::now() - start < kDeadline + kSlack);
    // The first request and at most nine redirects. Each answer with bytes in it is one of them:
    // libcurl asks again on a fresh connection only when a reused one gave nothing, which a reset
    // can also make of an answer that was sent, so resets are not counted.
    const std::size_t answered = gServer->end();
    if (afterAnswerOf(choices) != AfterAnswer::Reset)
        check(answered <= static_cast<std::size_t>(settings.MaxRequests));
    return 0;
}
