#include "platform/https_client.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/body_buffer.h"
#include "platform/body_queue.h"
#include "platform/content_decoding.h"
#include "platform/curl_library.h"
#include "platform/request_url.h"
#include "target_system.h"
#include "text/ascii.h"

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curlLibrary()->EasyCleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curlLibrary()->SlistFreeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curlLibrary()->MultiCleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// What one request's callbacks learn, and what they are given to learn it with. The first four
// fields are set up once for the whole fetch and kept from hop to hop; every other field is the
// hop's own and starts afresh with each hop (beginHop).
struct HopState {
    const CurlLibrary* Curl = nullptr;
    std::size_t MaxBodyBytes = 0;
    // How much of the body one pull may decode before the transfer pauses for the reader: the
    // body is read as it is used, not all at once into memory.
    std::size_t PullBudget = 0;
    // The final answer's body, decoded: written only once that answer's headers are in, so no
    // hop before it leaves anything there.
    BodyBuffer Body;

    CURL* Handle = nullptr;                 // the hop's own handle
    std::string Location;                   // of the answer whose headers are being read
    std::string Codings;                    // its Content-Encoding values, joined with commas
    std::optional<ContentDecoder> Decoder;  // the final answer's, made once its headers are in
    bool HeadersDone = false;  // the final answer's headers are complete: a response arrived
    bool Redirected = false;   // the answer is a redirect to follow; its body was not read
    bool TooLarge = false;
    bool OutOfMemory = false;  // a callback could not keep what it was given
    std::size_t Pulled = 0;    // decoded since the reader last asked for more
    bool Paused = false;
    // With a large body, the transfer runs on a thread of its own and decodes into this queue
    // rather than into Body, which is then the reader's alone (HttpFetch::State::startRelay).
    BodyQueue* Relay = nullptr;
    std::size_t Relayed = 0;  // the body's bytes decoded so far, those in Body included
    std::chrono::steady_clock::time_point RelayDeadline;
    bool RelayStopped = false;  // the reader gave up, or the deadline passed, while a room was due

    // Readies the state for a hop on `handle`: what the fetch set up stays, and whatever the
    // last hop's callbacks learnt goes, a field added later included, unless it is named here.
    void beginHop(CURL* handle) {
        HopState next;
        next.Curl = Curl;
        next.MaxBodyBytes = MaxBodyBytes;
        next.PullBudget = PullBudget;
        next.Body = std::move(Body);
        next.Handle = handle;
        *this = std::move(next);
    }
};

// About what a reader takes in one go. With what it still holds and what one chunk may decode to
// past it, this stays within half the body buffer's block, so the block never needs to grow for
// an ordinary body.
constexpr std::size_t kPullBudget = std::size_t{96} * 1024;

// A large body's transfer (TLS, HTTP, gunzip) moves to a thread of its own and runs while the
// reader decodes: a large directory then costs about the longer of the two rather than both. The
// thread, its queue and the bytes crossing from one core to the other cost a fixed amount, which
// a directory of 10,000 gateways (2 MiB, 137 KB gzipped) already more than makes up for when
// zlib undoes it, and a small one does not, so a smaller body stays on the caller's thread. With
// the faster inflater that directory is done sooner on one thread (by 3-4% here), and one of
// 100,000 (1.36 MB gzipped) still much sooner on two (by 12%). A body is large when the answer
// says it is this long as sent (compressed, most often), from the start; or, with no length
// given, once this much of it has been decoded.
constexpr curl_off_t kRelaySent = curl_off_t{64} * 1024;
constexpr curl_off_t kRelaySentInflatedFast = curl_off_t{512} * 1024;
constexpr std::size_t kRelayDecoded = std::size_t{8} << 20;
// How far the transfer's thread may decode ahead of the reader: two of its rooms (RelayOutput).
// A larger ring only adds pages: one of 512 KiB was no faster at 100,000 gateways and held 0.5 MiB
// more at the peak.
constexpr std::size_t kRelayBytes = std::size_t{128} * 1024;
// The reader's side of a relayed body: its bytes come from the ring, a room of it at a time, not
// from the inflater, so a block of the ring's size holds them, and the pages of the larger block
// are never touched. Each read takes at least a quarter of it (more as the ring has it), so that
// what the reader holds while it reads stays within half the block.
constexpr std::size_t kRelayBodyBytes = kRelayBytes;
constexpr std::size_t kRelayPullBudget = kRelayBodyBytes / 4;

// The body's length as sent, as the answer's headers give it; -1 when they do not.
curl_off_t sentLength(const CurlLibrary& curl, CURL* handle) {
    curl_off_t length = -1;
    if (curl.EasyGetinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        length = -1;
    }
    return length;
}

bool isFollowedRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One complete header line at a time, status lines and the blank line that ends a block included.
std::size_t readHeader(HopState& hop, std::string_view line) {
    const std::size_t length = line.size();
    if (hop.HeadersDone) return length;  // trailers: a Location there redirects nothing
    if (line.starts_with("HTTP/")) {
        hop.Location.clear();  // a new answer, after an interim one
        hop.Codings.clear();
        return length;
    }
    if (ascii::trimmed(line).empty()) {
        long status = 0;
        hop.Curl->EasyGetinfo(hop.Handle, CURLINFO_RESPONSE_CODE, &status);
        // This client asks for no other protocol, so a switch to one is no answer it can read:
        // the exchange ends here, before any byte of the other protocol is taken for a body.
        if (status == 101) return CURL_WRITEFUNC_ERROR;
        if (status < 200) return length;  // 100 Continue, 103 Early Hints: the answer follows
        if (isFollowedRedirect(status) && !hop.Location.empty()) {
            // Stop here: the body of a redirect is of no use, and a hostile one could be endless.
            hop.Redirected = true;
            return CURL_WRITEFUNC_ERROR;
        }
        hop.Decoder.emplace(hop.Codings, sentLength(*hop.Curl, hop.Handle));
        hop.HeadersDone = true;
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    const std::string_view name = ascii::trimmed(line.substr(0, colon));
    const std::string_view value = ascii::trimmed(line.substr(colon + 1));
    if (hop.Location.empty() && ascii::equalsIgnoringCase(name, "location")) {
        hop.Location = value;
    } else if (ascii::equalsIgnoringCase(name, "content-encoding")) {
        hop.Codings.append(value).append(",");
    }
    return length;
}

// No exception may cross libcurl's C frames: unwinding through them would skip what libcurl
// undoes on its way out (the broken-pipe signal it ignores while it runs, its own state).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<HopState*>(user);
    try {
        return readHeader(hop, std::string_view(data, size * count));
    } catch (...) {
        hop.OutOfMemory = true;
        return CURL_WRITEFUNC_ERROR;
    }
}

// The body as it is decoded, up to one byte past the cap: that byte tells a body at the cap
// from one over it.
class BodyOutput final : public DecodedOutput {
  public:
    BodyOutput(BodyBuffer& body, std::size_t maxBytes) : body_(body), maxBytes_(maxBytes) {}
    // Makes the room it gives (BodyBuffer::makeRoom): what is unread may move.
    std::span<char> room() override {
        const std::span<char> room = body_.makeRoom();
        if (room.empty()) outOfMemory_ = true;
        return room.first(std::min(room.size(), maxBytes_ - body_.total() + 1));
    }
    DecodeStatus wrote(std::size_t count) override {
        body_.wrote(count);
        return body_.total() > maxBytes_ ? DecodeStatus::Full : DecodeStatus::Ok;
    }
    // No room could be had: the decoder's Full meant that, not the cap.
    bool outOfMemory() const { return outOfMemory_; }

  private:
    BodyBuffer& body_;
    std::size_t maxBytes_;
    bool outOfMemory_ = false;
};

// The body as it is decoded on the transfer's own thread, into the queue the reader takes it
// from, and counted against the same cap.
class RelayOutput final : public DecodedOutput {
  public:
    explicit RelayOutput(HopState& hop) : hop_(hop) {}
    // Waits for the reader to free some of the queue, within the deadline. Each room is kept
    // small, so that the reader has the first bytes of a chunk while the rest is decoded.
    std::span<char> room() override {
        constexpr std::size_t kMost = std::size_t{64} * 1024;
        const std::size_t allowed = hop_.MaxBodyBytes - hop_.Relayed + 1;
        const std::span<char> room = hop_.Relay->room(std::min(kMost, allowed), hop_.RelayDeadline);
        if (room.empty()) hop_.RelayStopped = true;
        return room;
    }
    DecodeStatus wrote(std::size_t count) override {
        hop_.Relay->wrote(count);
        hop_.Relayed += count;
        return hop_.Relayed > hop_.MaxBodyBytes ? DecodeStatus::Full : DecodeStatus::Ok;
    }

  private:
    HopState& hop_;
};

// Called from libcurl on the transfer's thread: nothing thrown may leave it.
std::size_t relayBody(HopState& hop, std::string_view data) {
    try {
        RelayOutput output(hop);
        switch (hop.Decoder->feed(data, output)) {
            case DecodeStatus::Ok:
                return data.size();
            case DecodeStatus::Full:
                // No room because nothing more is taken is a cut; the cap is the only other Full.
                if (!hop.RelayStopped) hop.TooLarge = true;
                return CURL_WRITEFUNC_ERROR;
            case DecodeStatus::Corrupt:
                break;
        }
    } catch (...) {
        hop.OutOfMemory = true;
    }
    return CURL_WRITEFUNC_ERROR;
}

// Body bytes as they came, decoded straight into the body's storage: each gzip member, whatever
// the compression ratio, is checked against the cap as it comes out of zlib.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<HopState*>(user);
    const std::size_t length = size * count;
    // Bytes before a final answer's headers are complete belong to no body (libcurl hands over
    // what follows an interim answer it does not understand): the exchange ends without one.
    if (!hop.HeadersDone || !hop.Decoder) return CURL_WRITEFUNC_ERROR;
    if (hop.Relay != nullptr) return relayBody(hop, std::string_view(data, length));
    if (hop.Pulled >= hop.PullBudget) {
        // libcurl keeps this chunk and stops reading until the reader asks for more.
        hop.Paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    BodyOutput output(hop.Body, hop.MaxBodyBytes);
    const std::size_t before = hop.Body.total();
    const DecodeStatus status = hop.Decoder->feed(std::string_view(data, length), output);
    hop.Pulled += hop.Body.total() - before;
    switch (status) {
        case DecodeStatus::Ok:
            return length;
        case DecodeStatus::Full:
            (output.outOfMemory() ? hop.OutOfMemory : hop.TooLarge) = true;
            return CURL_WRITEFUNC_ERROR;
        case DecodeStatus::Corrupt:
            break;
    }
    return CURL_WRITEFUNC_ERROR;  // the body ends here, cut
}

// ---------------------------------------------------------------------------------------------
// The options, one topic at a time. Each returns false when libcurl refused one of them.

class OptionSetter {
  public:
    OptionSetter(const CurlLibrary& curl, CURL* handle) : curl_(curl), handle_(handle) {}
    template <typename T>
    void operator()(CURLoption option, T value) {
        ok_ = ok_ && curl_.EasySetopt(handle_, option, value) == CURLE_OK;
    }
    // For an option an older libcurl may not know, and does without.
    template <typename T>
    void ifKnown(CURLoption option, T value) {
        curl_.EasySetopt(handle_, option, value);
    }
    bool ok() const { return ok_; }

  private:
    const CurlLibrary& curl_;
    CURL* handle_;
    bool ok_ = true;
};

// What is asked for and how: GET over http or https, HTTP/2 where the server offers it, each
// redirect followed by the loop below rather than by libcurl.
bool configureRequest(const CurlLibrary& curl, CURL* handle) {
    OptionSetter set(curl, handle);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOPROGRESS, 1L);
    // SIGPIPE: the process keeps its default action, so that a write into a closed stdout pipe
    // ends it. With CURLOPT_NOSIGNAL at 0, libcurl ignores SIGPIPE only while one of its calls
    // runs and restores the previous action before returning, so a peer closing a socket cannot
    // kill the process mid-transfer and nothing changes outside the call. The price of
    // NOSIGNAL=0, SIGALRM around name resolution, is paid only by the synchronous resolver; this
    // build's resolver is threaded (CURL_VERSION_ASYNCHDNS) and times out without signals.
    set(CURLOPT_NOSIGNAL, 0L);
    // When the deadline strikes during a name lookup, libcurl would otherwise wait for its
    // resolver thread to finish, which glibc lets take ten seconds and more (timeout:N in
    // resolv.conf, times its attempts). With quick exit the thread is left to end by itself.
    // libcurl before 7.87 does not know the option and waits as before.
    set.ifKnown(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop with its own proxy
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));  // h2 by ALPN only
    return set.ok();
}

// The header lines: the client's own user agent and the gzip request, and nothing of libcurl's
// beyond Host. The gzip request is a header of the client's own, and libcurl decodes nothing:
// its decoder stops after a gzip body's first member, where the body may hold several.
bool configureHeaders(const CurlLibrary& curl, CURL* handle, const std::string& userAgent,
                      curl_slist* serverHeaders, curl_slist* proxyHeaders) {
    OptionSetter set(curl, handle);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_USERAGENT, userAgent.c_str());  // libcurl copies it
    set(CURLOPT_HTTPHEADER, serverHeaders);
    set(CURLOPT_PROXYHEADER, proxyHeaders);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    return set.ok();
}

// The value of a variable that names a trust store, or nullptr when it is unset or empty or the
// system has no such variable.
const char* trustStoreSetting(const EnvironmentLookup& environment, const char* variable) {
    if (variable == nullptr) return nullptr;
    const char* value = environment(variable);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Certificates are verified, the server's and an https proxy's, against the system's trust store
// or the one the environment names.
bool configureTls(const CurlLibrary& curl, CURL* handle, const EnvironmentLookup& environment) {
    OptionSetter set(curl, handle);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (const char* caFile = trustStoreSetting(environment, os::TrustStoreFileVariable)) {
        set(CURLOPT_CAINFO, caFile);
        set(CURLOPT_PROXY_CAINFO, caFile);
    }
    if (const char* caDir = trustStoreSetting(environment, os::TrustStoreDirectoryVariable)) {
        set(CURLOPT_CAPATH, caDir);
        set(CURLOPT_PROXY_CAPATH, caDir);
    }
    return set.ok();
}

// The proxy is chosen per hop by the proxy rules alone: libcurl must not read the variables.
bool configureProxyHandling(const CurlLibrary& curl, CURL* handle) {
    OptionSetter set(curl, handle);
    // An empty exception list keeps libcurl from reading no_proxy / NO_PROXY, which it would do
    // even with CURLOPT_PROXY set.
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return set.ok();
}

bool configureCallbacks(const CurlLibrary& curl, CURL* handle, HopState& hop) {
    OptionSetter set(curl, handle);
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, &hop);
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, &hop);
    return set.ok();
}

HeaderList makeList(const CurlLibrary& curl, std::initializer_list<const char*> lines) {
    HeaderList list;
    for (const char* line : lines) {
        // The head stays the same once there is one; on failure the list is still whole.
        curl_slist* head = curl.SlistAppend(list.get(), line);
        if (head == nullptr) return nullptr;
        if (!list) list.reset(head);
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// The exchange, driven through libcurl's multi interface on the caller's thread: start() runs it
// hop by hop until an answer's headers are in, readMore() pulls the body forward.

using Clock = std::chrono::steady_clock;

enum class HopEnd { Answer, Redirect, Failed };

// Why a transfer that ended before its answer's headers got no answer.
FetchFailure failureOf(const CurlLibrary& curl, CURLcode code, CURL* handle) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return FetchFailure::Resolve;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return FetchFailure::ResolveProxy;
        case CURLE_OPERATION_TIMEDOUT:
            return FetchFailure::Deadline;
        case CURLE_OUT_OF_MEMORY:
            return FetchFailure::OutOfMemory;
        case CURLE_PROXY:  // a SOCKS proxy's refusal
            return FetchFailure::ProxyRefused;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return FetchFailure::Tls;
        default:
            break;
    }
    // An HTTP proxy's answer to CONNECT other than 2xx: the tunnel was turned down, whichever
    // code libcurl ends the transfer with.
    long connectCode = 0;
    if (curl.EasyGetinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
        connectCode >= 300) {
        return FetchFailure::ProxyRefused;
    }
    return code == CURLE_COULDNT_CONNECT ? FetchFailure::Connect : FetchFailure::BrokenAnswer;
}

const char* processEnvironment(const char* name) {
    return std::getenv(name);
}

}  // namespace

struct HttpFetch::State {
    const CurlLibrary* Curl = nullptr;
    Clock::time_point Deadline;
    int MaxRequests = 0;
    std::string UserAgent;  // the User-Agent header's value; none is sent when empty
    // Declared before the handles that point to them, so that they go after the handles.
    HeaderList ServerHeaders;
    HeaderList ProxyHeaders;
    std::optional<RequestUrl> Url;  // the current hop's: the transfer reads its parse
    HopState Hop;
    MultiHandle Multi;  // closes the connections when it goes
    EasyHandle Handle;
    bool Attached = false;  // Handle is in Multi
    bool Done = false;      // the transfer has ended, with Result
    CURLcode Result = CURLE_OK;
    FetchFailure Failure = FetchFailure::None;
    BodyEnd End = BodyEnd::Open;
    // A large body's transfer thread, while it runs (startRelay): until it is joined, it alone
    // touches libcurl's handles and the fields above, but for Hop.Body and End, which are the
    // reader's, and those that no longer change once the answer is in (Deadline, Failure).
    std::unique_ptr<BodyQueue> Queue;
    std::thread Transfer;
    std::array<int, 2> Wake = {-1, -1};  // a pipe: a byte in it ends the thread's wait in poll
    bool RelayTried = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        stopRelay();
        detach();
    }

    void detach() {
        if (Attached) Curl->MultiRemoveHandle(Multi.get(), Handle.get());
        Attached = false;
    }

    std::chrono::milliseconds left() const {
        return std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now());
    }

    // What holds for the whole exchange: the multi handle, which keeps the connections from hop
    // to hop, the header lists and the body's storage.
    FetchFailure open(const FetchSettings& settings) {
        Multi.reset(Curl->MultiInit());
        // "Name:" removes a header libcurl would add: Accept: */* to the server,
        // Proxy-Connection to a proxy (libcurl looks it up in the proxy list for absolute-form
        // requests and CONNECT). The client's own header lines follow Host and User-Agent.
        ServerHeaders = makeList(*Curl, {"Accept:", "Accept-Encoding: gzip"});
        ProxyHeaders = makeList(*Curl, {"Proxy-Connection:"});
        if (!Multi || !ServerHeaders || !ProxyHeaders) {
            return FetchFailure::OutOfMemory;
        }
        UserAgent = settings.UserAgent;
        Hop.Curl = Curl;
        Hop.MaxBodyBytes = settings.MaxBodyBytes;
        Hop.PullBudget = kPullBudget;
        return FetchFailure::None;
    }

    // A handle of its own for each hop, with every option that holds for all hops; an option
    // refused means a libcurl without what the client needs. A handle is not reused: libcurl
    // before 8.1 keeps a pointer to the last header of a handle's previous answer, which a
    // continuation line at the start of the next answer then writes through, so a redirecting
    // server could corrupt the heap. The connections stay with the multi handle all the same.
    FetchFailure freshHandle(const EnvironmentLookup& environment) {
        Handle.reset(Curl->EasyInit());
        if (!Handle) return FetchFailure::OutOfMemory;
        CURL* handle = Handle.get();
        if (!configureRequest(*Curl, handle) ||
            !configureHeaders(*Curl, handle, UserAgent, ServerHeaders.get(), ProxyHeaders.get()) ||
            !configureTls(*Curl, handle, environment) || !configureProxyHandling(*Curl, handle) ||
            !configureCallbacks(*Curl, handle, Hop)) {
            return FetchFailure::LibraryUnavailable;
        }
        return FetchFailure::None;
    }

    // Starts the request to Url with the time left and the hop's own proxy.
    FetchFailure startHop(const EnvironmentLookup& environment) {
        const ProxyChoice choice = chooseProxy(Url->Scheme, Url->Host, Url->Port, environment);
        if (choice.Route == ProxyRoute::CgiRefused) return FetchFailure::CgiRefused;
        if (choice.Route == ProxyRoute::Unusable) return FetchFailure::UnusableProxy;
        // CURLOPT_TIMEOUT_MS 0 would mean no limit at all.
        const std::chrono::milliseconds time = left();
        if (time.count() <= 0) return FetchFailure::Deadline;
        if (const FetchFailure failure = freshHandle(environment); failure != FetchFailure::None) {
            return failure;
        }

        CURL* handle = Handle.get();
        Hop.beginHop(handle);
        Done = false;
        // "" is a direct connection, and keeps libcurl off the variables.
        if (Curl->EasySetopt(handle, CURLOPT_CURLU, Url->Parsed.get()) != CURLE_OK ||
            Curl->EasySetopt(handle, CURLOPT_PROXY, choice.Url.c_str()) != CURLE_OK ||
            Curl->EasySetopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(time.count())) !=
                CURLE_OK ||
            Curl->MultiAddHandle(Multi.get(), handle) != CURLM_OK) {
            return FetchFailure::OutOfMemory;  // the options were taken before: only copies fail
        }
        Attached = true;
        return FetchFailure::None;
    }

    // Lets the transfer do what it can without waiting, and notes its end.
    void step() {
        int running = 0;
        if (const CURLMcode code = Curl->MultiPerform(Multi.get(), &running); code != CURLM_OK) {
            Done = true;
            Result = code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
            return;
        }
        int queued = 0;
        while (const CURLMsg* message = Curl->MultiInfoRead(Multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == Handle.get()) {
                Done = true;
                Result = message->data.result;
            }
        }
    }

    // Waits until the transfer can go on, its own timers are due or the deadline strikes; false
    // once the deadline has passed.
    bool await() const {
        const std::chrono::milliseconds time = left();
        if (time.count() <= 0) return false;
        Curl->MultiPoll(Multi.get(), nullptr, 0, static_cast<int>(time.count()), nullptr);
        return true;
    }

    // Runs the hop until its answer's headers are in or it ends.
    HopEnd awaitHeaders() {
        for (;;) {
            step();
            if (Hop.OutOfMemory) {
                Failure = FetchFailure::OutOfMemory;
                return HopEnd::Failed;
            }
            if (Hop.HeadersDone) return HopEnd::Answer;
            if (Done) break;
            if (!await()) {
                Failure = FetchFailure::Deadline;
                return HopEnd::Failed;
            }
        }
        if (Hop.Redirected) return HopEnd::Redirect;
        Failure = failureOf(*Curl, Result, Handle.get());
        return HopEnd::Failed;
    }

    // The request, redirects followed, up to the final answer's headers; Failure says why not.
    void run(std::string_view text, const FetchSettings& settings,
             const EnvironmentLookup& environment) {
        Deadline = Clock::now() + settings.Deadline;
        MaxRequests = settings.MaxRequests;
        // Loaded here, when the first request is made, and only then.
        Curl = curlLibrary();
        if (Curl == nullptr) {
            Failure = FetchFailure::LibraryUnavailable;
            return;
        }
        Url = requestUrl(text);
        if (!Url) {
            Failure = FetchFailure::BadUrl;
            return;
        }
        if ((Failure = open(settings)) != FetchFailure::None) return;
        for (int request = 1;; ++request) {
            if ((Failure = startHop(environment)) != FetchFailure::None) return;
            const HopEnd end = awaitHeaders();
            if (end == HopEnd::Answer) return;
            detach();
            if (end == HopEnd::Failed) return;
            if (request >= MaxRequests) {
                Failure = FetchFailure::TooManyRedirects;
                return;
            }
            std::optional<RequestUrl> next = redirectUrl(*Url, Hop.Location);
            if (!next) {
                Failure = FetchFailure::BadRedirect;
                return;
            }
            Url = std::move(next);
        }
    }

    // Moves the transfer of a large body to a thread of its own (relay()); false when the body is
    // not large, or the thread or what it needs could not be had: the body is then read on this
    // thread as before.
    bool startRelay() {
        if (Done || RelayTried || !largeBody()) return false;
        RelayTried = true;
        try {
            Queue = std::make_unique<BodyQueue>(kRelayBytes);
        } catch (...) {
            return false;
        }
        if (!openWakePipe()) {
            Queue.reset();
            return false;
        }
        Hop.Relay = Queue.get();
        Hop.Relayed = Hop.Body.total();
        Hop.RelayDeadline = Deadline;
        // On the transfer's thread libcurl must not swap the process's action for SIGPIPE while
        // the caller's thread may write: that thread blocks the signal for itself instead.
        Curl->EasySetopt(Handle.get(), CURLOPT_NOSIGNAL, 1L);
        try {
            Transfer = std::thread([this] { relay(); });
        } catch (...) {
            endRelay();
            return false;
        }
        Hop.Body.useBlocksOf(kRelayBodyBytes);
        return true;
    }

    bool largeBody() const {
        const curl_off_t length = sentLength(*Curl, Handle.get());
        const bool fast = Hop.Decoder && Hop.Decoder->inflatesFast();
        return length >= (fast ? kRelaySentInflatedFast : kRelaySent) ||
               Hop.Body.total() >= kRelayDecoded;
    }

    bool openWakePipe() {
        if (::pipe(Wake.data()) != 0) return false;
        for (const int fd : Wake) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
        }
        return true;
    }

    // The transfer's thread: runs libcurl until the body has ended, the deadline passes or the
    // reader stops it, each decoded byte going to the queue.
    void relay() {
        // A write into a socket the peer closed raises SIGPIPE on the thread that wrote; blocked
        // here, it stays pending on this thread and goes with it, and the write fails instead.
        sigset_t brokenPipe;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
        if (Hop.Paused) {
            Hop.Paused = false;
            if (const CURLcode code = Curl->EasyPause(Handle.get(), CURLPAUSE_CONT);
                code != CURLE_OK) {
                Done = true;
                Result = code;
            }
        }
        while (!Done) {
            step();
            if (Done || Hop.RelayStopped || !awaitOrWake()) break;
        }
        Queue->finish();
    }

    // await(), ended early by a byte in the wake pipe; false once the deadline has passed or the
    // reader has stopped the transfer.
    bool awaitOrWake() const {
        const std::chrono::milliseconds time = left();
        if (time.count() <= 0) return false;
        curl_waitfd wake{.fd = Wake[0], .events = CURL_WAIT_POLLIN, .revents = 0};
        Curl->MultiPoll(Multi.get(), &wake, 1, static_cast<int>(time.count()), nullptr);
        return (wake.revents & CURL_WAIT_POLLIN) == 0;
    }

    // The reader's readMore() while the transfer runs on its thread: up to the pull budget from
    // the queue, waiting for the first bytes within the deadline.
    bool readRelayed() {
        const std::size_t before = Hop.Body.total();
        bool wait = true;
        while (Hop.Body.total() - before < kRelayPullBudget) {
            const std::span<char> room = Hop.Body.makeRoom();
            if (room.empty()) {  // out of memory: the body is cut here, as on the caller's thread
                stopRelay();
                End = BodyEnd::Cut;
                return Hop.Body.total() > before;
            }
            const std::size_t got = Queue->take(room, wait, Deadline);
            if (got == 0) break;
            Hop.Body.wrote(got);
            wait = false;
        }
        if (Queue->drained()) {
            stopRelay();
            End = ended();
        } else if (Hop.Body.total() == before && Clock::now() >= Deadline) {
            stopRelay();
            End = BodyEnd::Cut;
        }
        return Hop.Body.total() > before;
    }

    // Stops the transfer's thread, if one runs, and joins it: what it did is this thread's again.
    void stopRelay() {
        if (!Transfer.joinable()) return;
        Queue->close();
        const char byte = 0;
        (void)!::write(Wake[1], &byte, 1);
        Transfer.join();
        endRelay();
    }

    void endRelay() {
        Hop.Relay = nullptr;
        Queue.reset();
        // libcurl ignores SIGPIPE again while it closes the connection on this thread.
        Curl->EasySetopt(Handle.get(), CURLOPT_NOSIGNAL, 0L);
        for (int& fd : Wake) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // How the body ended, once the transfer has.
    BodyEnd ended() const {
        if (Hop.TooLarge) return BodyEnd::TooLarge;
        return Done && Result == CURLE_OK ? BodyEnd::Complete : BodyEnd::Cut;
    }
};

HttpFetch::HttpFetch(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpFetch::HttpFetch(HttpFetch&& other) noexcept = default;
HttpFetch& HttpFetch::operator=(HttpFetch&& other) noexcept = default;
HttpFetch::~HttpFetch() = default;

HttpFetch HttpFetch::start(std::string_view url, const FetchSettings& settings,
                           const EnvironmentLookup& environment) {
    std::unique_ptr<State> state;
    try {
        state = std::make_unique<State>();
        state->run(url, settings, environment);
    } catch (...) {
        // Out of memory on the way: no exception leaves this module. The transfer, if any, is
        // given up with its state.
        state.reset();
    }
    return HttpFetch(std::move(state));
}

HttpFetch HttpFetch::start(std::string_view url, const FetchSettings& settings) {
    return start(url, settings, processEnvironment);
}

bool HttpFetch::arrived() const {
    return state_ && state_->Failure == FetchFailure::None;
}

FetchFailure HttpFetch::failure() const {
    return state_ ? state_->Failure : FetchFailure::OutOfMemory;
}

std::string_view HttpFetch::received() const {
    return arrived() ? state_->Hop.Body.unread() : std::string_view{};
}

bool HttpFetch::readMore() {
    if (!arrived() || state_->End != BodyEnd::Open) return false;
    State& state = *state_;
    if (state.Transfer.joinable() || state.startRelay()) return state.readRelayed();
    const std::size_t before = state.Hop.Body.total();
    state.Hop.Pulled = 0;
    if (state.Hop.Paused) {
        // libcurl hands over the chunk it kept at once, inside this call.
        // When that chunk ends the body (past the cap, or not what its coding says), the call
        // fails as the transfer does.
        state.Hop.Paused = false;
        if (const CURLcode code = state.Curl->EasyPause(state.Handle.get(), CURLPAUSE_CONT);
            code != CURLE_OK) {
            state.Done = true;
            state.Result = code;
        }
    }
    for (;;) {
        if (!state.Done) state.step();
        if (state.Done) state.End = state.ended();
        if (state.Hop.Body.total() > before) return true;
        if (state.Done) return false;
        if (!state.await()) {
            state.End = BodyEnd::Cut;  // the deadline, even where libcurl's timer has not fired
            return false;
        }
    }
}

void HttpFetch::release(const char* upTo) {
    if (arrived()) state_->Hop.Body.release(upTo);
}

BodyEnd HttpFetch::ending() const {
    return arrived() ? state_->End : BodyEnd::Cut;
}
