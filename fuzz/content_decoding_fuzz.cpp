// Feeds gzip and identity bodies to the content decoder, whole and in pieces, into outputs of a
// small capacity, and holds what comes out against zlib's own inflate: with each inflater the
// decoder may choose, zlib's and the faster one where the system has one.
//
// The input is four bytes of choices and a payload:
//   [0] what the payload becomes: a raw gzip body, gzip members made of it (with trailing
//       garbage, or with one byte changed, or led by a zlib stream), or a body sent as it is,
//       labelled identity or with a coding the client never asked for;
//   [1] the output's capacity, from none to a mebibyte;
//   [2] the output's kind (see CappedOutput), the most it offers at a time, the pieces' length;
//   [3] how the members are compressed.
// Where the input leaves a choice open (cuts, headers, garbage), a generator seeded from the
// input makes it.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_random.h"
#include "platform/content_decoding.h"

namespace {

using namespace std::string_view_literals;

// What a body decodes to, by the reference or by the decoder.
struct Outcome {
    DecodeStatus Status = DecodeStatus::Ok;
    std::string Bytes;
};

// ---------------------------------------------------------------------------------------------
// The reference: zlib's inflate over the whole body at once, with every member in turn as a
// gzip body may hold them, and no limit but `limit` on what it keeps.

struct Reference {
    bool Corrupt = false;   // the bytes break the coding (checked up to `limit` output bytes)
    bool Longer = false;    // more than `limit` bytes came out; Bytes holds the first of them
    bool Complete = false;  // every member ended, and nothing follows the last
    std::string Bytes;
};

Reference inflateReference(std::string_view coded, std::size_t limit) {
    Reference ref;
    z_stream stream{};
    // 32: a zlib or a gzip header, whichever the first member has.
    check(inflateInit2(&stream, MAX_WBITS + 32) == Z_OK);
    bool memberEnded = false;
    while (!coded.empty() && !ref.Corrupt && !ref.Longer) {
        if (memberEnded) {
            // Only another gzip member may follow one; a lone first byte of its magic may still
            // be followed by the rest.
            if (coded == "\x1f"sv) break;
            if (!coded.starts_with("\x1f\x8b"sv)) {
                ref.Corrupt = true;
                break;
            }
            check(inflateReset(&stream) == Z_OK);
            memberEnded = false;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
        stream.avail_in = static_cast<uInt>(coded.size());
        int result = Z_OK;
        while (result == Z_OK) {
            std::array<char, 16384> buffer;
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            result = inflate(&stream, Z_NO_FLUSH);
            ref.Bytes.append(buffer.data(), buffer.size() - stream.avail_out);
            if (ref.Bytes.size() > limit) {
                ref.Longer = true;
                break;
            }
            if (stream.avail_in == 0 && stream.avail_out != 0) break;  // wants more input
        }
        coded.remove_prefix(coded.size() - stream.avail_in);
        if (ref.Longer) break;
        if (result == Z_STREAM_END) {
            memberEnded = true;
        } else if (result == Z_OK || result == Z_BUF_ERROR) {
            check(coded.empty());  // a member cut short: the rest may come later
        } else {
            ref.Corrupt = true;  // Z_DATA_ERROR, or Z_NEED_DICT: a dictionary no body can name
        }
    }
    inflateEnd(&stream);
    ref.Complete = memberEnded && coded.empty() && !ref.Corrupt && !ref.Longer;
    return ref;
}

// ---------------------------------------------------------------------------------------------
// Making coded bodies

struct Compression {
    int Level;
    int Strategy;
    int WindowBits;  // 9 to 15
    int MemLevel;    // 1 to 9
};

Compression compressionOf(std::uint8_t choice) {
    static constexpr std::array<int, 5> kStrategies = {Z_DEFAULT_STRATEGY, Z_FILTERED,
                                                       Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    return {.Level = choice % 10,
            .Strategy = kStrategies[(choice / 10) % kStrategies.size()],
            .WindowBits = 9 + (choice / 50) % 7,
            .MemLevel = 1 + choice % 9};
}

std::string randomBytes(Random& random, std::size_t most) {
    std::string bytes(random.below(most + 1), '\0');
    for (char& c : bytes) c = static_cast<char>(random.next());
    return bytes;
}

// `text` as one gzip member, or as one zlib stream, compressed in one to three steps each ending
// in a flush of a random kind, so that stored, empty and sync blocks turn up too. A gzip member
// may carry a header with a time, a name, a comment, extra fields and a header checksum.
std::string compressed(std::string_view text, const Compression& how, bool gzip, Random& random) {
    z_stream stream{};
    check(deflateInit2(&stream, how.Level, Z_DEFLATED, how.WindowBits + (gzip ? 16 : 0),
                       how.MemLevel, how.Strategy) == Z_OK);
    gz_header header{};
    std::string extra;
    std::string name;
    std::string comment;
    if (gzip && random.below(2) == 0) {
        extra = randomBytes(random, 40);
        name = randomBytes(random, 20);
        comment = randomBytes(random, 20);
        // The name and the comment end at their first zero byte, as the format has them.
        header.text = static_cast<int>(random.below(2));
        header.time = static_cast<uLong>(random.next() & 0xFFFFFFFF);
        header.os = static_cast<int>(random.below(256));
        if (random.below(2) == 0) {
            header.extra = reinterpret_cast<Bytef*>(extra.data());
            header.extra_len = static_cast<uInt>(extra.size());
        }
        if (random.below(2) == 0) header.name = reinterpret_cast<Bytef*>(name.data());
        if (random.below(2) == 0) header.comment = reinterpret_cast<Bytef*>(comment.data());
        header.hcrc = static_cast<int>(random.below(2));
        check(deflateSetHeader(&stream, &header) == Z_OK);
    }
    std::string out;
    const auto run = [&](std::string_view input, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        int result = Z_OK;
        do {
            std::array<char, 4096> buffer;
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&stream, flush);
            check(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    static constexpr std::array<int, 5> kFlushes = {Z_NO_FLUSH, Z_PARTIAL_FLUSH, Z_SYNC_FLUSH,
                                                    Z_FULL_FLUSH, Z_BLOCK};
    for (std::uint64_t steps = random.below(3); steps > 0 && !text.empty(); --steps) {
        const std::size_t take = random.below(text.size() + 1);
        run(text.substr(0, take), kFlushes[random.below(kFlushes.size())]);
        text.remove_prefix(take);
    }
    run(text, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// `payload` cut into one to three parts, each compressed on its own, one after another; the first
// is a zlib stream when `zlibFirst`.
std::string members(std::string_view payload, const Compression& how, bool zlibFirst,
                    Random& random) {
    std::string coded;
    const std::uint64_t parts = 1 + random.below(3);
    for (std::uint64_t part = 0; part < parts; ++part) {
        const std::size_t take =
            part + 1 == parts ? payload.size() : random.below(payload.size() + 1);
        coded += compressed(payload.substr(0, take), how, !(zlibFirst && part == 0), random);
        payload.remove_prefix(take);
    }
    return coded;
}

// ---------------------------------------------------------------------------------------------
// Decoding

// Takes at most `capacity` decoded bytes, from the last bytes of a block that ends exactly where
// the room it offers does, so that a write past what room() gave is an overflow the sanitizer
// reports. The block is the process's one, made once for the largest capacity: a fresh mebibyte
// every run would cost more than the decoding. Two kinds:
//  - exact: room() shrinks to nothing at the capacity, and the decoder must say Full itself;
//  - past the cap: one byte more is offered, and wrote() says Full once it is taken, as the HTTPS
//    client's body storage does to tell a body at the cap from one over it.
// Either offers at most `grain` bytes at a time, as a storage that hands out pages would.
class CappedOutput final : public DecodedOutput {
  public:
    static constexpr std::size_t kLargestCapacity = std::size_t{1} << 20;

    CappedOutput(std::size_t capacity, bool pastTheCap, std::size_t grain)
        : capacity_(capacity),
          size_(capacity + (pastTheCap ? 1 : 0)),
          begin_(blockEnd() - size_),
          grain_(grain) {
        check(capacity <= kLargestCapacity);
    }

    std::span<char> room() override {
        offered_ = std::min(size_ - filled_, grain_);
        return {begin_ + filled_, offered_};
    }
    DecodeStatus wrote(std::size_t count) override {
        check(count <= offered_);  // only what the last room() offered, and only once
        offered_ = 0;
        filled_ += count;
        return filled_ > capacity_ ? DecodeStatus::Full : DecodeStatus::Ok;
    }
    std::string bytes() const { return {begin_, filled_}; }

  private:
    static char* blockEnd() {
        static const std::unique_ptr<char[]> block =
            std::make_unique_for_overwrite<char[]>(kLargestCapacity + 1);
        return block.get() + kLargestCapacity + 1;
    }

    std::size_t capacity_;
    std::size_t size_;
    char* begin_;
    std::size_t grain_;
    std::size_t filled_ = 0;
    std::size_t offered_ = 0;
};

struct OutputChoice {
    std::size_t Capacity;
    bool PastTheCap;
    std::size_t Grain;
};

// Feeds `pieces` in order until one gives a status other than Ok, as a caller stops there.
// `sentLength` is what the answer would say the body is long: it chooses the inflater.
Outcome decoded(std::string_view codings, std::int64_t sentLength,
                std::span<const std::string_view> pieces, const OutputChoice& choice) {
    ContentDecoder decoder(codings, sentLength);
    CappedOutput output(choice.Capacity, choice.PastTheCap, choice.Grain);
    Outcome outcome;
    for (std::string_view piece : pieces) {
        outcome.Status = decoder.feed(piece, output);
        if (outcome.Status != DecodeStatus::Ok) break;
    }
    outcome.Bytes = output.bytes();
    return outcome;
}

// The body cut at random places into pieces of at most `longest` bytes, some of them empty.
std::vector<std::string_view> cut(std::string_view body, std::size_t longest, Random& random) {
    std::vector<std::string_view> pieces;
    while (!body.empty()) {
        const std::size_t length = std::min(body.size(), random.below(longest + 1));
        pieces.push_back(body.substr(0, length));
        body.remove_prefix(length);
    }
    return pieces;
}

// How closely the decoder must follow the reference on a body that breaks the coding or is cut
// short. zlib's inflater stops where zlib does. The faster one reads some broken blocks further
// than zlib, or stops at a fault zlib has not reached yet, or waits for a member's length before
// it checks the checksum that precedes it: on a broken body it may give other bytes, and say Ok
// or Corrupt, but never that the body holds more than the cap, and never anything past what its
// output offered. From a body cut short in the middle of a stream it gives what zlib gives, but
// for the last symbols, which it decodes only once more bits follow them. A whole, sound body
// both must give exactly as zlib does.
enum class OnCorrupt { SamePlace, Loose };

// What the decoder must give for `coded`, whose reference is `ref`, made with the capacity as
// limit.
void checkAgainst(const Outcome& got, const Reference& ref, const OutputChoice& choice,
                  OnCorrupt onCorrupt, std::string_view coded) {
    const std::size_t cap = choice.Capacity;
    const std::size_t taken = cap + (choice.PastTheCap ? 1 : 0);  // what the output can hold
    check(got.Bytes.size() <= taken);
    if (onCorrupt == OnCorrupt::Loose && (ref.Corrupt || ref.Longer || !ref.Complete)) {
        const Reference whole =
            ref.Longer ? inflateReference(coded, 64 * CappedOutput::kLargestCapacity) : ref;
        if (whole.Complete) {
            // Sound, and longer than the cap: the cap is what stops it.
            check(got.Status == DecodeStatus::Full && got.Bytes.size() == taken);
            check(std::string_view(ref.Bytes).starts_with(got.Bytes));
        } else if (!whole.Corrupt) {
            // Cut short: as zlib gives it, as far as it goes, unless seen to be broken already.
            check(got.Status != DecodeStatus::Full || got.Bytes.size() == taken);
            check(std::string_view(ref.Bytes).starts_with(got.Bytes));
        } else {
            check(got.Status != DecodeStatus::Full || got.Bytes.size() == taken);
        }
        return;
    }
    // Whatever came out is what the body holds, from its start.
    check(std::string_view(ref.Bytes).starts_with(got.Bytes));
    if (ref.Longer) {
        // The body holds more than the cap: the decoder stops at the output's end, and says so.
        check(got.Status == DecodeStatus::Full);
        check(got.Bytes.size() == taken);
        return;
    }
    const DecodeStatus expected = ref.Corrupt ? DecodeStatus::Corrupt : DecodeStatus::Ok;
    check(got.Bytes == ref.Bytes);
    if (got.Status == expected) return;
    // An exact output that the body fills to the last byte has no room left to show that nothing
    // more comes: the decoder may stop there and call it Full.
    check(!choice.PastTheCap && ref.Bytes.size() == cap && got.Status == DecodeStatus::Full);
}

OutputChoice outputOf(std::uint8_t capacity, std::uint8_t kind) {
    const std::size_t low = capacity & 0x3F;
    std::size_t cap = 0;
    switch (capacity >> 6) {
        case 0:
            cap = low;
            break;
        case 1:
            cap = low * 61;
            break;
        case 2:
            cap = low * 4099;
            break;
        default:
            cap = CappedOutput::kLargestCapacity;
            break;
    }
    static constexpr std::array<std::size_t, 8> kGrains = {1,  2,    3,        7,
                                                           64, 4096, SIZE_MAX, SIZE_MAX};
    std::size_t grain = kGrains[(kind >> 1) & 7];
    // A byte at a time through a mebibyte would take most of a second.
    if (cap > 16384) grain = std::max<std::size_t>(grain, 4096);
    return {.Capacity = cap, .PastTheCap = (kind & 1) != 0, .Grain = grain};
}

enum class Mode { RawGzip, Members, MembersAndGarbage, ChangedByte, ZlibFirst, Identity };
constexpr int kModes = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const auto mode = static_cast<Mode>(data[0] % kModes);
    const OutputChoice output = outputOf(data[1], data[2]);
    const Compression how = compressionOf(data[3]);
    const std::string_view payload(reinterpret_cast<const char*>(data + 4), size - 4);
    Random random{fnv1a({reinterpret_cast<const char*>(data), size})};

    std::string coded;
    switch (mode) {
        case Mode::RawGzip:
        case Mode::Identity:
            coded = payload;
            break;
        case Mode::Members:
        case Mode::MembersAndGarbage:
        case Mode::ChangedByte:
            coded = members(payload, how, false, random);
            break;
        case Mode::ZlibFirst:
            coded = members(payload, how, true, random);
            break;
    }
    if (mode == Mode::MembersAndGarbage) coded += randomBytes(random, 16);
    if (mode == Mode::ChangedByte && !coded.empty()) {
        char& changed = coded[random.below(coded.size())];
        changed = static_cast<char>(static_cast<unsigned char>(changed) ^ (1 + random.below(255)));
    }

    // The labels of a body sent as it is, then those of codings the client never asked for, which
    // make any body unusable.
    static constexpr std::array<std::string_view, 4> kIdentity = {"", "identity", "Identity",
                                                                  " identity "};
    static constexpr std::array<std::string_view, 5> kUnrequested = {"deflate", "br", "gzip, gzip",
                                                                     "identity,zstd", "compress"};
    static constexpr std::array<std::string_view, 2> kGzip = {"gzip", "GZip"};
    std::string_view codings = kGzip[random.below(2)];
    bool unrequested = false;
    if (mode == Mode::Identity) {
        const std::size_t label = random.below(kIdentity.size() + kUnrequested.size());
        unrequested = label >= kIdentity.size();
        codings = unrequested ? kUnrequested[label - kIdentity.size()] : kIdentity[label];
    }

    Reference ref;
    if (unrequested) {
        ref.Corrupt = !payload.empty();
    } else if (mode == Mode::Identity) {
        ref.Longer = payload.size() > output.Capacity;
        ref.Bytes = payload.substr(0, output.Capacity + 1);
    } else {
        ref = inflateReference(coded, output.Capacity);
    }
    // Members made by zlib decode to what was compressed, every byte of it.
    if (mode == Mode::Members || mode == Mode::ZlibFirst) {
        check(!ref.Corrupt);
        check(ref.Longer ? payload.starts_with(ref.Bytes) : ref.Bytes == payload);
    }
    if (mode == Mode::MembersAndGarbage) {
        check(ref.Longer ? payload.starts_with(ref.Bytes) : ref.Bytes.starts_with(payload));
    }

    static constexpr std::array<std::size_t, 4> kLongest = {1, 3, 64, 4096};
    const std::string_view whole[] = {coded};
    const std::vector<std::string_view> pieces = cut(coded, kLongest[data[2] >> 6], random);
    // A small body is left to zlib; one of unknown length is worth the faster inflater.
    for (const auto& [sentLength, onCorrupt] : {std::pair{std::int64_t{0}, OnCorrupt::SamePlace},
                                                std::pair{std::int64_t{-1}, OnCorrupt::Loose}}) {
        const Outcome atOnce = decoded(codings, sentLength, whole, output);
        checkAgainst(atOnce, ref, output, onCorrupt, coded);
        const Outcome inPieces = decoded(codings, sentLength, pieces, output);
        checkAgainst(inPieces, ref, output, onCorrupt, coded);
        // Where the faster inflater may stop earlier, how early depends on the pieces.
        if (onCorrupt == OnCorrupt::SamePlace || ref.Complete) {
            check(inPieces.Bytes == atOnce.Bytes);
        }
    }
    return 0;
}
