#include "platform/content_decoding.h"

#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "target_system.h"
#include "text/ascii.h"

class ContentDecoder::Stage {
  public:
    virtual ~Stage() = default;
    virtual DecodeStatus feed(std::string_view coded, DecodedOutput& output) = 0;
};

namespace {

using Stage = ContentDecoder::Stage;

// More codings than any server applies on purpose; each costs a buffer between two stages.
constexpr std::size_t kMaxCodings = 5;

// How much of a deflate body is kept, while nothing has come out of it, to read it again as raw
// deflate. A zlib header fails within two bytes; this is the most a probe may ever need.
constexpr std::size_t kMaxProbe = std::size_t{64} * 1024;

std::span<char> limited(std::span<char> room, std::size_t most) {
    return room.first(std::min(room.size(), most));
}

// A body sent as it is.
class Identity final : public Stage {
  public:
    DecodeStatus feed(std::string_view coded, DecodedOutput& output) override {
        while (!coded.empty()) {
            const std::span<char> room = limited(output.room(), coded.size());
            if (room.empty()) return DecodeStatus::Full;
            std::memcpy(room.data(), coded.data(), room.size());
            coded.remove_prefix(room.size());
            if (const DecodeStatus status = output.wrote(room.size()); status != DecodeStatus::Ok) {
                return status;
            }
        }
        return DecodeStatus::Ok;
    }
};

// A coding this client does not undo: nothing of such a body is usable.
class Unsupported final : public Stage {
  public:
    DecodeStatus feed(std::string_view coded, DecodedOutput&) override {
        return coded.empty() ? DecodeStatus::Ok : DecodeStatus::Corrupt;
    }
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// zlib, found when the first coded body arrives rather than linked, so that the runs that never
// fetch never map it, and the process holds one zlib: the system's, which libcurl loaded along.
struct ZlibLibrary {
    int (*InflateInit2)(z_streamp stream, int windowBits, const char* version, int size) = nullptr;
    int (*Inflate)(z_streamp stream, int flush) = nullptr;
    int (*InflateEnd)(z_streamp stream) = nullptr;
    int (*InflateReset)(z_streamp stream) = nullptr;
    int (*InflateReset2)(z_streamp stream, int windowBits) = nullptr;
};

const ZlibLibrary* zlibLibrary() {
    static const ZlibLibrary* const library = []() -> const ZlibLibrary* {
        static ZlibLibrary table;
#if defined(VANTOREL_LINK_CURL)
        table = {&inflateInit2_, &inflate, &inflateEnd, &inflateReset, &inflateReset2};
#else
        void* handle = dlopen(os::LibzName, RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr || !resolve(handle, "inflateInit2_", table.InflateInit2) ||
            !resolve(handle, "inflate", table.Inflate) ||
            !resolve(handle, "inflateEnd", table.InflateEnd) ||
            !resolve(handle, "inflateReset", table.InflateReset) ||
            !resolve(handle, "inflateReset2", table.InflateReset2)) {
            return nullptr;
        }
#endif
        return &table;
    }();
    return library;
}

// gzip and deflate through zlib.
//
// gzip: RFC 1952 lets a body hold several members one after another, as `cat a.gz b.gz` makes
// them; each is decoded in turn, so the body is the members' contents joined. Anything after a
// member that does not begin another one is Corrupt. A zlib stream labelled gzip is read too.
//
// deflate: RFC 9110 means a zlib stream, but some servers send raw deflate under that name; a
// body whose first bytes are no zlib header is read again from its start as raw deflate.
class Zlib final : public Stage {
  public:
    enum class Format { Gzip, Deflate };

    explicit Zlib(Format format) : format_(format), zlib_(zlibLibrary()) {
        usable_ = zlib_ != nullptr &&
                  zlib_->InflateInit2(&stream_, format == Format::Gzip ? MAX_WBITS + 32 : MAX_WBITS,
                                      ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) == Z_OK;
        probing_ = format == Format::Deflate;
    }
    Zlib(const Zlib&) = delete;
    Zlib& operator=(const Zlib&) = delete;
    ~Zlib() override {
        if (usable_) zlib_->InflateEnd(&stream_);
    }

    DecodeStatus feed(std::string_view coded, DecodedOutput& output) override {
        if (!usable_) return coded.empty() ? DecodeStatus::Ok : DecodeStatus::Corrupt;
        if (probing_ && probe_.size() + coded.size() > kMaxProbe) {
            probing_ = false;
            std::string().swap(probe_);
        }
        if (probing_) probe_.append(coded);
        while (!coded.empty()) {
            if (ended_) {
                if (!nextMember(coded)) return DecodeStatus::Corrupt;
                if (ended_) return DecodeStatus::Ok;  // the magic is not all here yet
                continue;
            }
            const DecodeStatus status = inflateSome(coded, output);
            if (status != DecodeStatus::Ok) return status;
        }
        return DecodeStatus::Ok;
    }

  private:
    // After a member: the next one must begin with the gzip magic, which may arrive split.
    bool nextMember(std::string_view& coded) {
        if (format_ != Format::Gzip) return false;
        static constexpr std::string_view kMagic = "\x1f\x8b";
        const std::size_t take = std::min(kMagic.size() - magic_.size(), coded.size());
        magic_.append(coded.substr(0, take));
        coded.remove_prefix(take);
        if (!kMagic.starts_with(magic_)) return false;
        if (magic_.size() < kMagic.size()) return true;
        if (zlib_->InflateReset(&stream_) != Z_OK) return false;
        ended_ = false;
        // The magic was taken from the input; zlib reads it from its own copy.
        stream_.next_in = reinterpret_cast<Bytef*>(magic_.data());
        stream_.avail_in = static_cast<uInt>(magic_.size());
        return stream_.avail_in == 0 || drainMagic();
    }

    bool drainMagic() {
        // Two header bytes produce no output and never end a stream; zlib still wants a place
        // for output, even an empty one.
        Bytef unused = 0;
        stream_.next_out = &unused;
        stream_.avail_out = 0;
        const int result = zlib_->Inflate(&stream_, Z_NO_FLUSH);
        magic_.clear();
        return (result == Z_OK || result == Z_BUF_ERROR) && stream_.avail_in == 0;
    }

    // Inflates from `coded` until it is used up, the stream ends, or the output is full; what
    // zlib took is removed from `coded`.
    DecodeStatus inflateSome(std::string_view& coded, DecodedOutput& output) {
        constexpr std::size_t kMost = std::numeric_limits<uInt>::max();
        const std::string_view chunk = coded.substr(0, kMost);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        stream_.avail_in = static_cast<uInt>(chunk.size());
        const auto done = [&](DecodeStatus status) {
            coded.remove_prefix(chunk.size() - stream_.avail_in);
            return status;
        };
        for (;;) {
            const std::span<char> room = limited(output.room(), kMost);
            if (room.empty()) return done(DecodeStatus::Full);
            stream_.next_out = reinterpret_cast<Bytef*>(room.data());
            stream_.avail_out = static_cast<uInt>(room.size());
            const int result = zlib_->Inflate(&stream_, Z_NO_FLUSH);
            if (const std::size_t produced = room.size() - stream_.avail_out; produced > 0) {
                if (probing_) {
                    probing_ = false;
                    std::string().swap(probe_);
                }
                if (const DecodeStatus status = output.wrote(produced);
                    status != DecodeStatus::Ok) {
                    return done(status);
                }
            }
            if (result == Z_STREAM_END) {
                ended_ = true;
                return done(DecodeStatus::Ok);
            }
            if (result == Z_DATA_ERROR && probing_) {
                coded = {};  // all of it is in the probe
                return readAsRawDeflate(output);
            }
            if (result != Z_OK && result != Z_BUF_ERROR) return done(DecodeStatus::Corrupt);
            // All taken and nothing held back: zlib fills the room before it stops for input.
            if (stream_.avail_in == 0 && (stream_.avail_out != 0 || result == Z_BUF_ERROR)) {
                return done(DecodeStatus::Ok);
            }
        }
    }

    DecodeStatus readAsRawDeflate(DecodedOutput& output) {
        probing_ = false;
        if (zlib_->InflateReset2(&stream_, -MAX_WBITS) != Z_OK) return DecodeStatus::Corrupt;
        const std::string everything = std::move(probe_);
        std::string_view again = everything;
        while (!again.empty() && !ended_) {
            const DecodeStatus status = inflateSome(again, output);
            if (status != DecodeStatus::Ok) return status;
        }
        return again.empty() ? DecodeStatus::Ok : DecodeStatus::Corrupt;
    }

    Format format_;
    const ZlibLibrary* zlib_;
    z_stream stream_{};
    bool usable_ = false;
    bool ended_ = false;
    bool probing_ = false;  // deflate, nothing decoded yet: the input is kept to read it again
    std::string probe_;
    std::string magic_;
};

// br and zstd are decoded with the libraries libcurl brings along, when it does: looked up
// among the libraries already loaded, never loaded for this alone, so that a body in either
// coding fares as it did when libcurl itself undid the codings.
void* loadedLibrary(const char* name) {
    return dlopen(name, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
}

struct BrotliLibrary {
    void* (*Create)(void*, void*, void*) = nullptr;
    int (*Decompress)(void*, std::size_t*, const std::uint8_t**, std::size_t*, std::uint8_t**,
                      std::size_t*) = nullptr;
    void (*Destroy)(void*) = nullptr;
};

const BrotliLibrary* brotliLibrary() {
    static const BrotliLibrary* const library = []() -> const BrotliLibrary* {
        static BrotliLibrary table;
        void* handle = loadedLibrary(os::BrotliDecoderName);
        if (handle == nullptr || !resolve(handle, "BrotliDecoderCreateInstance", table.Create) ||
            !resolve(handle, "BrotliDecoderDecompressStream", table.Decompress) ||
            !resolve(handle, "BrotliDecoderDestroyInstance", table.Destroy)) {
            return nullptr;
        }
        return &table;
    }();
    return library;
}

class Brotli final : public Stage {
  public:
    explicit Brotli(const BrotliLibrary& library)
        : library_(library), state_(library.Create(nullptr, nullptr, nullptr)) {}
    Brotli(const Brotli&) = delete;
    Brotli& operator=(const Brotli&) = delete;
    ~Brotli() override {
        if (state_ != nullptr) library_.Destroy(state_);
    }

    DecodeStatus feed(std::string_view coded, DecodedOutput& output) override {
        if (coded.empty()) return DecodeStatus::Ok;
        if (state_ == nullptr || ended_) return DecodeStatus::Corrupt;
        std::size_t inLeft = coded.size();
        const auto* in = reinterpret_cast<const std::uint8_t*>(coded.data());
        for (;;) {
            const std::span<char> room = output.room();
            if (room.empty()) return DecodeStatus::Full;
            std::size_t outLeft = room.size();
            auto* out = reinterpret_cast<std::uint8_t*>(room.data());
            const int result = library_.Decompress(state_, &inLeft, &in, &outLeft, &out, nullptr);
            if (const std::size_t produced = room.size() - outLeft; produced > 0) {
                if (const DecodeStatus status = output.wrote(produced);
                    status != DecodeStatus::Ok) {
                    return status;
                }
            }
            switch (result) {
                case 1:  // success: the stream has ended
                    ended_ = true;
                    return inLeft == 0 ? DecodeStatus::Ok : DecodeStatus::Corrupt;
                case 2:  // needs more input
                    return DecodeStatus::Ok;
                case 3:  // needs more output
                    continue;
                default:
                    return DecodeStatus::Corrupt;
            }
        }
    }

  private:
    const BrotliLibrary& library_;
    void* state_;
    bool ended_ = false;
};

struct ZstdInput {
    const void* Source;
    std::size_t Size;
    std::size_t Position;
};
struct ZstdOutput {
    void* Destination;
    std::size_t Size;
    std::size_t Position;
};

struct ZstdLibrary {
    void* (*Create)() = nullptr;
    std::size_t (*Decompress)(void*, ZstdOutput*, ZstdInput*) = nullptr;
    unsigned (*IsError)(std::size_t) = nullptr;
    std::size_t (*Free)(void*) = nullptr;
};

const ZstdLibrary* zstdLibrary() {
    static const ZstdLibrary* const library = []() -> const ZstdLibrary* {
        static ZstdLibrary table;
        void* handle = loadedLibrary(os::ZstdName);
        if (handle == nullptr || !resolve(handle, "ZSTD_createDStream", table.Create) ||
            !resolve(handle, "ZSTD_decompressStream", table.Decompress) ||
            !resolve(handle, "ZSTD_isError", table.IsError) ||
            !resolve(handle, "ZSTD_freeDStream", table.Free)) {
            return nullptr;
        }
        return &table;
    }();
    return library;
}

// Frames one after another are read in turn, as the format allows.
class Zstd final : public Stage {
  public:
    explicit Zstd(const ZstdLibrary& library) : library_(library), stream_(library.Create()) {}
    Zstd(const Zstd&) = delete;
    Zstd& operator=(const Zstd&) = delete;
    ~Zstd() override {
        if (stream_ != nullptr) library_.Free(stream_);
    }

    DecodeStatus feed(std::string_view coded, DecodedOutput& output) override {
        if (coded.empty()) return DecodeStatus::Ok;
        if (stream_ == nullptr) return DecodeStatus::Corrupt;
        ZstdInput in{coded.data(), coded.size(), 0};
        for (;;) {
            const std::span<char> room = output.room();
            if (room.empty()) return DecodeStatus::Full;
            ZstdOutput out{room.data(), room.size(), 0};
            const std::size_t result = library_.Decompress(stream_, &out, &in);
            if (library_.IsError(result) != 0) return DecodeStatus::Corrupt;
            if (out.Position > 0) {
                if (const DecodeStatus status = output.wrote(out.Position);
                    status != DecodeStatus::Ok) {
                    return status;
                }
            }
            if (in.Position == in.Size && out.Position < out.Size) return DecodeStatus::Ok;
        }
    }

  private:
    const ZstdLibrary& library_;
    void* stream_;
};

std::unique_ptr<Stage> stageFor(std::string_view coding) {
    if (ascii::equalsIgnoringCase(coding, "gzip") || ascii::equalsIgnoringCase(coding, "x-gzip")) {
        return std::make_unique<Zlib>(Zlib::Format::Gzip);
    }
    if (ascii::equalsIgnoringCase(coding, "deflate")) {
        return std::make_unique<Zlib>(Zlib::Format::Deflate);
    }
    if (ascii::equalsIgnoringCase(coding, "br")) {
        if (const BrotliLibrary* library = brotliLibrary())
            return std::make_unique<Brotli>(*library);
    }
    if (ascii::equalsIgnoringCase(coding, "zstd")) {
        if (const ZstdLibrary* library = zstdLibrary()) return std::make_unique<Zstd>(*library);
    }
    return std::make_unique<Unsupported>();
}

constexpr std::size_t kBetweenStages = std::size_t{16} * 1024;

DecodeStatus feedFrom(std::span<const std::unique_ptr<Stage>> stages, std::string_view coded,
                      DecodedOutput& output) {
    if (stages.size() == 1) return stages.front()->feed(coded, output);
    // What this stage decodes goes on to the next one through a buffer between the two.
    class Chain final : public DecodedOutput {
      public:
        Chain(std::span<const std::unique_ptr<Stage>> rest, DecodedOutput& output)
            : rest_(rest), output_(output) {}
        std::span<char> room() override { return buffer_; }
        DecodeStatus wrote(std::size_t count) override {
            return feedFrom(rest_, std::string_view(buffer_.data(), count), output_);
        }

      private:
        std::span<const std::unique_ptr<Stage>> rest_;
        DecodedOutput& output_;
        std::array<char, kBetweenStages> buffer_{};
    };
    Chain chain(stages.subspan(1), output);
    return stages.front()->feed(coded, chain);
}

}  // namespace

ContentDecoder::ContentDecoder(std::string_view codings) {
    std::vector<std::string_view> listed;
    while (!codings.empty()) {
        const std::size_t comma = codings.find(',');
        const std::string_view coding = ascii::trimmed(codings.substr(0, comma));
        codings = comma == std::string_view::npos ? std::string_view{} : codings.substr(comma + 1);
        if (coding.empty() || ascii::equalsIgnoringCase(coding, "identity") ||
            ascii::equalsIgnoringCase(coding, "none")) {
            continue;
        }
        listed.push_back(coding);
    }
    if (listed.size() > kMaxCodings) {
        stages_.push_back(std::make_unique<Unsupported>());
        return;
    }
    // Codings are listed in the order they were applied, so they are undone from the last.
    std::reverse(listed.begin(), listed.end());
    for (const std::string_view coding : listed) stages_.push_back(stageFor(coding));
    if (stages_.empty()) stages_.push_back(std::make_unique<Identity>());
}

ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

DecodeStatus ContentDecoder::feed(std::string_view coded, DecodedOutput& output) {
    return feedFrom(stages_, coded, output);
}
