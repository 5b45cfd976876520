#include "platform/content_decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "platform/shared_library.h"
#include "target_system.h"
#include "text/ascii.h"

namespace {

std::span<char> limited(std::span<char> room, std::size_t most) {
    return room.first(std::min(room.size(), most));
}

// A body sent as it is.
DecodeStatus copyAcross(std::string_view coded, DecodedOutput& output) {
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

// zlib, found when the first coded body arrives rather than linked, so that the runs that never
// fetch never map it, and the process holds one zlib: the system's, which libcurl loaded along.
struct ZlibLibrary {
    int (*InflateInit2)(z_streamp stream, int windowBits, const char* version, int size) = nullptr;
    int (*Inflate)(z_streamp stream, int flush) = nullptr;
    int (*InflateEnd)(z_streamp stream) = nullptr;
    int (*InflateReset)(z_streamp stream) = nullptr;
};

const ZlibLibrary* zlibLibrary() {
    static const ZlibLibrary* const library = []() -> const ZlibLibrary* {
        static ZlibLibrary table;
#if defined(VANTOREL_LINK_CURL)
        table = {&inflateInit2_, &inflate, &inflateEnd, &inflateReset};
#else
        void* handle = openLibrary(os::LibzName);
        if (handle == nullptr || !resolveFunction(handle, "inflateInit2_", table.InflateInit2) ||
            !resolveFunction(handle, "inflate", table.Inflate) ||
            !resolveFunction(handle, "inflateEnd", table.InflateEnd) ||
            !resolveFunction(handle, "inflateReset", table.InflateReset)) {
            return nullptr;
        }
#endif
        return &table;
    }();
    return library;
}

}  // namespace

// gzip through zlib. RFC 1952 lets a body hold several members one after another, as
// `cat a.gz b.gz` makes them; each is decoded in turn, so the body is the members' contents
// joined. Anything after a member that does not begin another one is Corrupt. A zlib stream
// labelled gzip is read too, as zlib's automatic header detection allows.
class ContentDecoder::Gunzip {
  public:
    Gunzip() : zlib_(zlibLibrary()) {
        usable_ =
            zlib_ != nullptr && zlib_->InflateInit2(&stream_, MAX_WBITS + 32, ZLIB_VERSION,
                                                    static_cast<int>(sizeof(z_stream))) == Z_OK;
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;
    ~Gunzip() {
        if (usable_) zlib_->InflateEnd(&stream_);
    }

    DecodeStatus feed(std::string_view coded, DecodedOutput& output) {
        if (!usable_) return coded.empty() ? DecodeStatus::Ok : DecodeStatus::Corrupt;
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
                if (const DecodeStatus status = output.wrote(produced);
                    status != DecodeStatus::Ok) {
                    return done(status);
                }
            }
            if (result == Z_STREAM_END) {
                ended_ = true;
                return done(DecodeStatus::Ok);
            }
            if (result != Z_OK && result != Z_BUF_ERROR) return done(DecodeStatus::Corrupt);
            // All taken and nothing held back: zlib fills the room before it stops for input.
            if (stream_.avail_in == 0 && (stream_.avail_out != 0 || result == Z_BUF_ERROR)) {
                return done(DecodeStatus::Ok);
            }
        }
    }

    const ZlibLibrary* zlib_;
    z_stream stream_{};
    bool usable_ = false;
    bool ended_ = false;
    std::string magic_;
};

ContentDecoder::ContentDecoder(std::string_view codings) {
    while (!codings.empty()) {
        const std::size_t comma = codings.find(',');
        const std::string_view coding = ascii::trimmed(codings.substr(0, comma));
        codings = comma == std::string_view::npos ? std::string_view{} : codings.substr(comma + 1);
        if (coding.empty() || ascii::equalsIgnoringCase(coding, "identity") ||
            ascii::equalsIgnoringCase(coding, "none")) {
            continue;
        }
        const bool gzip = ascii::equalsIgnoringCase(coding, "gzip") ||
                          ascii::equalsIgnoringCase(coding, "x-gzip");
        // gzip once is what was asked for; gzip twice, or any other coding, was not.
        coding_ = gzip && coding_ == Coding::Identity ? Coding::Gzip : Coding::Unusable;
    }
    if (coding_ == Coding::Gzip) gunzip_ = std::make_unique<Gunzip>();
}

ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

DecodeStatus ContentDecoder::feed(std::string_view coded, DecodedOutput& output) {
    switch (coding_) {
        case Coding::Identity:
            return copyAcross(coded, output);
        case Coding::Gzip:
            return gunzip_->feed(coded, output);
        case Coding::Unusable:
            break;
    }
    return coded.empty() ? DecodeStatus::Ok : DecodeStatus::Corrupt;
}
