#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "platform/inflater.h"
#include "platform/shared_library.h"
#include "target_system.h"

namespace {

// ISA-L's inflate, loaded when the first large coded body arrives: about two and a half times as
// fast as zlib's on a directory, and a system without it still has zlib.
struct IsalLibrary {
    void (*InflateInit)(inflate_state* state) = nullptr;
    void (*InflateReset)(inflate_state* state) = nullptr;
    int (*Inflate)(inflate_state* state) = nullptr;
};

const IsalLibrary* isalLibrary() {
    static const IsalLibrary* const library = []() -> const IsalLibrary* {
        static IsalLibrary table;
        void* handle = openLibrary(os::LibisalName);
        if (handle == nullptr || !resolveFunction(handle, "isal_inflate_init", table.InflateInit) ||
            !resolveFunction(handle, "isal_inflate_reset", table.InflateReset) ||
            !resolveFunction(handle, "isal_inflate", table.Inflate)) {
            return nullptr;
        }
        return &table;
    }();
    return library;
}

class IsalInflater final : public Inflater {
  public:
    explicit IsalInflater(const IsalLibrary& isal) : isal_(isal) {
        isal_.InflateInit(&state_);
        state_.crc_flag = ISAL_GZIP;
    }

    InflateResult inflate(std::string_view& in, std::span<char> out, std::size_t& made) override {
        made = 0;
        if (!readerKnown_) {
            switch (chooseReader(in)) {
                case Reader::NotYet:
                    return InflateResult::Ok;
                case Reader::Zlib:
                    byZlib_ = zlibInflater();
                    if (!byZlib_) return InflateResult::Corrupt;
                    break;
                case Reader::Isal:
                    break;
            }
            readerKnown_ = true;
            // The lead is a header's first bytes: it makes nothing and ends no stream.
            std::string_view lead(lead_.data(), leadSize_);
            std::size_t none = 0;
            const InflateResult result =
                byZlib_ ? byZlib_->inflate(lead, {}, none) : inflateHere(lead, {}, none);
            if (result != InflateResult::Ok || !lead.empty()) return InflateResult::Corrupt;
        }
        return byZlib_ ? byZlib_->inflate(in, out, made) : inflateHere(in, out, made);
    }

    bool restart() override {
        byZlib_.reset();
        isal_.InflateReset(&state_);
        state_.crc_flag = ISAL_GZIP;
        readerKnown_ = false;
        leadSize_ = 0;
        return true;
    }

  private:
    // The first bytes of a stream decide who reads it. ISA-L reads a gzip member whose header
    // holds only a name, a comment, extra fields and the text mark: that is what servers send.
    // zlib reads the rest, rare in a body, where ISA-L and zlib part ways: a header with a
    // checksum of its own, which ISA-L checks only when the whole header comes in one call, and
    // a body's pieces need not give that; a header with flags the format does not define, which
    // zlib refuses; any other method or magic; and a zlib stream (labelled gzip), whose end
    // ISA-L finds a few bytes late. NotYet while those bytes are still coming, each held in the
    // lead.
    enum class Reader { NotYet, Isal, Zlib };
    Reader chooseReader(std::string_view& in) {
        // FTEXT, FEXTRA, FNAME and FCOMMENT; not FHCRC, nor the three reserved bits.
        constexpr unsigned char kPlainFlags = 0x1d;
        while (leadSize_ < lead_.size() && !in.empty()) {
            lead_[leadSize_++] = in.front();
            in.remove_prefix(1);
            // A gzip member begins with 1f; no zlib header can, as its low four bits say deflate.
            if (lead_[0] != '\x1f') return Reader::Zlib;
        }
        if (leadSize_ < lead_.size()) return Reader::NotYet;
        const auto flags = static_cast<unsigned char>(lead_[3]);
        const bool plain = lead_[1] == '\x8b' && lead_[2] == '\x08' && (flags & ~kPlainFlags) == 0;
        return plain ? Reader::Isal : Reader::Zlib;
    }

    InflateResult inflateHere(std::string_view& in, std::span<char> out, std::size_t& made) {
        constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
        const std::string_view chunk = in.substr(0, kMost);
        out = out.first(std::min(out.size(), kMost));
        std::uint8_t unused = 0;
        state_.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data()));
        state_.avail_in = static_cast<std::uint32_t>(chunk.size());
        state_.next_out = out.empty() ? &unused : reinterpret_cast<std::uint8_t*>(out.data());
        state_.avail_out = static_cast<std::uint32_t>(out.size());
        const int result = isal_.Inflate(&state_);
        // At a stream's end ISA-L gives back the bytes it read past it. More than this call had
        // would be bytes of an earlier call, no longer in `in`: on bodies that break the coding
        // it can get that far wrong, and nothing of what it says then is to be believed, least
        // of all a count past what the call offered.
        if (state_.avail_in > chunk.size() || state_.avail_out > out.size()) {
            return InflateResult::Corrupt;
        }
        in.remove_prefix(chunk.size() - state_.avail_in);
        // A member's checksum or length that does not match is found once all of its contents
        // are written, and they stand, as with zlib. Any other fault (a broken block, symbol,
        // distance or wrapper; ISAL_NEED_DICT, a dictionary no body can name) may come in the
        // middle of expanding symbols into the output, so what the call wrote is not the body's.
        if (result == ISAL_INCORRECT_CHECKSUM) {
            made = out.size() - state_.avail_out;
            return InflateResult::Corrupt;
        }
        if (result < 0 || result == ISAL_NEED_DICT) return InflateResult::Corrupt;
        made = out.size() - state_.avail_out;
        return state_.block_state == ISAL_BLOCK_FINISH ? InflateResult::Ended : InflateResult::Ok;
    }

    const IsalLibrary& isal_;
    std::unique_ptr<Inflater> byZlib_;  // this stream's reader, when zlib reads it
    bool readerKnown_ = false;
    std::array<char, 4> lead_{};  // magic, method, flags
    std::size_t leadSize_ = 0;
    inflate_state state_;  // set up by isal_inflate_init; 90 KB, so the inflater lives on the heap
};

}  // namespace

std::unique_ptr<Inflater> fastInflater() {
    const IsalLibrary* isal = isalLibrary();
    if (isal == nullptr) return nullptr;
    return std::make_unique<IsalInflater>(*isal);
}
