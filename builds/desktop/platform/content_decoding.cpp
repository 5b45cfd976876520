#include "platform/content_decoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/inflater.h"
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

// A body at least this long as sent is worth loading the faster inflater for, which costs about
// 0.15 ms here: at a directory's ratio of 16 to 1, it saves half a millisecond on one of 64 KiB.
constexpr std::int64_t kFastInflateSent = std::int64_t{64} * 1024;

}  // namespace

// gzip. RFC 1952 lets a body hold several members one after another, as `cat a.gz b.gz` makes
// them; each is decoded in turn, so the body is the members' contents joined. Anything after a
// member that does not begin another one is Corrupt. A zlib stream labelled gzip is read too, as
// zlib's automatic header detection allows.
class ContentDecoder::Gunzip {
  public:
    explicit Gunzip(std::unique_ptr<Inflater> inflater) : inflater_(std::move(inflater)) {}

    DecodeStatus feed(std::string_view coded, DecodedOutput& output) {
        if (!inflater_) return coded.empty() ? DecodeStatus::Ok : DecodeStatus::Corrupt;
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
        if (!inflater_->restart()) return false;
        ended_ = false;
        // The magic was taken from the input; the inflater reads it from this copy. Two header
        // bytes produce nothing and never end a stream.
        std::string_view magic = magic_;
        std::size_t made = 0;
        const InflateResult result = inflater_->inflate(magic, {}, made);
        magic_.clear();
        return result == InflateResult::Ok && magic.empty();
    }

    // Inflates from `coded` until it is used up, the stream ends, or the output is full; what
    // the inflater took is removed from `coded`.
    DecodeStatus inflateSome(std::string_view& coded, DecodedOutput& output) {
        for (;;) {
            const std::span<char> room = output.room();
            if (room.empty()) return DecodeStatus::Full;
            const std::size_t left = coded.size();
            std::size_t made = 0;
            const InflateResult result = inflater_->inflate(coded, room, made);
            if (made > 0) {
                if (const DecodeStatus status = output.wrote(made); status != DecodeStatus::Ok) {
                    return status;
                }
            }
            if (result == InflateResult::Ended) {
                ended_ = true;
                return DecodeStatus::Ok;
            }
            if (result == InflateResult::Corrupt) return DecodeStatus::Corrupt;
            // All taken and room to spare: nothing more comes out before more input does.
            if (coded.empty() && made < room.size()) return DecodeStatus::Ok;
            // Input and room, and neither used: an engine that would only ever do that again.
            if (made == 0 && coded.size() == left) return DecodeStatus::Corrupt;
        }
    }

    std::unique_ptr<Inflater> inflater_;
    bool ended_ = false;
    std::string magic_;
};

ContentDecoder::ContentDecoder(std::string_view codings, std::int64_t sentLength) {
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
    if (coding_ != Coding::Gzip) return;
    std::unique_ptr<Inflater> inflater;
    if (sentLength < 0 || sentLength >= kFastInflateSent) {
        inflater = fastInflater();
        inflatesFast_ = inflater != nullptr;
    }
    if (!inflater) inflater = zlibInflater();
    gunzip_ = std::make_unique<Gunzip>(std::move(inflater));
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
