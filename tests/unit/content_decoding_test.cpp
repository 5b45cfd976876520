#include "platform/content_decoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/inflater.h"

namespace {

// zlib's own encoder makes the coded bodies: gzip (windowBits 31), a zlib stream (15) or raw
// deflate (-15); a gzip member may be given a header of its own.
std::string compressed(const std::string& text, int windowBits, gz_header* header = nullptr) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    if (header != nullptr) deflateSetHeader(&stream, header);
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

std::string gzip(const std::string& text) {
    return compressed(text, 31);
}
// A gzip member whose header carries a name and a checksum of its own.
std::string gzipWithHeaderChecksum(const std::string& text) {
    std::string name = "directory.json";
    gz_header header{};
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.hcrc = 1;
    return compressed(text, 31, &header);
}
// `coded` with the byte `from` places before its end changed.
std::string changedFromEnd(std::string coded, std::size_t from) {
    coded[coded.size() - from] = static_cast<char>(coded[coded.size() - from] ^ 0x5a);
    return coded;
}
std::string zlibStream(const std::string& text) {
    return compressed(text, 15);
}
std::string rawDeflate(const std::string& text) {
    return compressed(text, -15);
}

// Collects what is decoded, taking at most `maxBytes` and offering rooms of `roomBytes`: small
// by default, so that the inflaters stop for room as they do at any output boundary.
class Collected final : public DecodedOutput {
  public:
    explicit Collected(std::size_t maxBytes = 1 << 20, std::size_t roomBytes = 7)
        : maxBytes_(maxBytes), buffer_(roomBytes) {}
    std::span<char> room() override {
        const std::size_t free = maxBytes_ + 1 - std::min(maxBytes_ + 1, text_.size());
        return std::span<char>(buffer_).first(std::min(buffer_.size(), free));
    }
    DecodeStatus wrote(std::size_t count) override {
        text_.append(buffer_.data(), count);
        return text_.size() > maxBytes_ ? DecodeStatus::Full : DecodeStatus::Ok;
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::size_t maxBytes_;
    std::vector<char> buffer_;
};

struct Case {
    const char* Name;
    std::string Codings;
    std::string Coded;
    std::string Decoded;  // what comes out before the end or the first failure
    DecodeStatus Status;  // the first status other than Ok, or Ok
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.Name;
}

const std::string kDocument = R"({"servers":[{"id":"in-mum-01"},{"id":"sg-sin-01"}]})";
const std::string kFirst = kDocument.substr(0, 20);
const std::string kSecond = kDocument.substr(20);

class Decoding : public ::testing::TestWithParam<Case> {};

// What the answer says the body is long as sent: a short body is left to zlib, and one of no
// given length is worth the faster inflater, where the system has one.
constexpr std::array<std::int64_t, 2> kSentLengths = {100, -1};

// The same bytes decode the same whether they come whole or one at a time, as a gzip member
// boundary (and its two magic bytes) may fall anywhere between two reads; and the same by
// either inflater.
TEST_P(Decoding, GivesTheBodyWholeOrByteByByte) {
    const Case& c = GetParam();
    for (const std::int64_t sentLength : kSentLengths) {
        SCOPED_TRACE(sentLength);
        {
            ContentDecoder decoder(c.Codings, sentLength);
            Collected out;
            EXPECT_EQ(decoder.feed(c.Coded, out), c.Status);
            EXPECT_EQ(out.text(), c.Decoded);
        }
        ContentDecoder decoder(c.Codings, sentLength);
        Collected out;
        DecodeStatus status = DecodeStatus::Ok;
        for (std::size_t i = 0; i < c.Coded.size() && status == DecodeStatus::Ok; ++i) {
            status = decoder.feed(std::string_view(c.Coded).substr(i, 1), out);
        }
        EXPECT_EQ(status, c.Status);
        EXPECT_EQ(out.text(), c.Decoded);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gzip, Decoding,
    ::testing::Values(
        Case{"OneMember", "gzip", gzip(kDocument), kDocument, DecodeStatus::Ok},
        Case{"TwoMembers", "gzip", gzip(kFirst) + gzip(kSecond), kDocument, DecodeStatus::Ok},
        Case{"ThreeMembers", "gzip", gzip("a") + gzip("b") + gzip("c"), "abc", DecodeStatus::Ok},
        Case{"EmptyMemberFirst", "gzip", gzip("") + gzip(kDocument), kDocument, DecodeStatus::Ok},
        Case{"XGzipName", "x-gzip", gzip(kDocument), kDocument, DecodeStatus::Ok},
        Case{"NameInCapitals", "GZip", gzip(kDocument), kDocument, DecodeStatus::Ok},
        Case{"ZlibStreamLabelledGzip", "gzip", zlibStream(kDocument), kDocument, DecodeStatus::Ok},
        Case{"ZlibStreamThenMember", "gzip", zlibStream(kFirst) + gzip(kSecond), kDocument,
             DecodeStatus::Ok},
        Case{"HeaderChecksum", "gzip", gzipWithHeaderChecksum(kDocument), kDocument,
             DecodeStatus::Ok},
        Case{"HeaderChecksumInSecondMember", "gzip", gzip(kFirst) + gzipWithHeaderChecksum(kSecond),
             kDocument, DecodeStatus::Ok},
        // The header's checksum is its last two bytes, before the first of the deflate stream.
        Case{"WrongHeaderChecksum", "gzip",
             [] {
                 std::string coded = gzipWithHeaderChecksum(kDocument);
                 const std::size_t end = coded.find('\0', 10) + 1;  // past the name
                 coded[end] = static_cast<char>(coded[end] ^ 1);
                 return coded;
             }(),
             "", DecodeStatus::Corrupt},
        // The member's last eight bytes: the checksum of its contents, then their length.
        Case{"WrongContentsChecksum", "gzip", changedFromEnd(gzip(kDocument), 8), kDocument,
             DecodeStatus::Corrupt},
        Case{"WrongLength", "gzip", changedFromEnd(gzip(kDocument), 1), kDocument,
             DecodeStatus::Corrupt},
        Case{"WrongChecksumInFirstMember", "gzip", changedFromEnd(gzip(kFirst), 5) + gzip(kSecond),
             kFirst, DecodeStatus::Corrupt},
        Case{"EmptyBody", "gzip", "", "", DecodeStatus::Ok},
        // After a member, only another member may follow.
        Case{"GarbageAfterMember", "gzip", gzip(kDocument) + "garbage", kDocument,
             DecodeStatus::Corrupt},
        Case{"ZerosAfterMember", "gzip", gzip(kDocument) + std::string(8, '\0'), kDocument,
             DecodeStatus::Corrupt},
        Case{"HalfAMagicAfterMember", "gzip", gzip(kFirst) + std::string("\x1f\x00", 2), kFirst,
             DecodeStatus::Corrupt},
        Case{"HalfAMagicAtTheEnd", "gzip", gzip(kFirst) + "\x1f", kFirst, DecodeStatus::Ok},
        Case{"ZlibStreamAfterMember", "gzip", gzip(kFirst) + zlibStream(kSecond), kFirst,
             DecodeStatus::Corrupt},
        Case{"PlainTextLabelledGzip", "gzip", kDocument, "", DecodeStatus::Corrupt},
        Case{"SecondMemberOfAnotherMethod", "gzip",
             gzip(kFirst) + "\x1f\x8b\x07" + std::string(7, '\0'), kFirst, DecodeStatus::Corrupt},
        Case{"TruncatedSecondMember", "gzip", gzip(kFirst) + gzip(kSecond).substr(0, 10), kFirst,
             DecodeStatus::Ok}),
    [](const auto& info) { return std::string(info.param.Name); });

// Only gzip was asked for: a body in any other coding, or coded twice, is unusable from its
// first byte, whatever it holds.
INSTANTIATE_TEST_SUITE_P(
    Others, Decoding,
    ::testing::Values(
        Case{"NoCoding", "", kDocument, kDocument, DecodeStatus::Ok},
        Case{"Identity", "identity", kDocument, kDocument, DecodeStatus::Ok},
        Case{"None", "none", kDocument, kDocument, DecodeStatus::Ok},
        Case{"IdentityInTheList", "identity, gzip", gzip(kDocument), kDocument, DecodeStatus::Ok},
        Case{"IdentityAfterGzip", "gzip,identity,", gzip(kDocument), kDocument, DecodeStatus::Ok},
        Case{"Deflate", "deflate", zlibStream(kDocument), "", DecodeStatus::Corrupt},
        Case{"RawDeflate", "deflate", rawDeflate(kDocument), "", DecodeStatus::Corrupt},
        Case{"Brotli", "br", kDocument, "", DecodeStatus::Corrupt},
        Case{"Zstd", "zstd", kDocument, "", DecodeStatus::Corrupt},
        Case{"UnknownCoding", "compress", kDocument, "", DecodeStatus::Corrupt},
        Case{"UnknownCodingEmptyBody", "compress", "", "", DecodeStatus::Ok},
        Case{"GzipTwice", "gzip, gzip", gzip(gzip(kDocument)), "", DecodeStatus::Corrupt},
        Case{"DeflateThenGzip", "deflate,gzip", gzip(zlibStream(kDocument)), "",
             DecodeStatus::Corrupt},
        Case{"UnknownInTheList", "gzip, compress", gzip(kDocument), "", DecodeStatus::Corrupt},
        Case{"UnknownBeforeGzip", "compress, gzip", gzip(kDocument), "", DecodeStatus::Corrupt}),
    [](const auto& info) { return std::string(info.param.Name); });

// The cap counts decoded bytes as they come out, whatever the compression ratio.
TEST(ContentDecoder, StopsOneBytePastTheCap) {
    const std::string zeros(100000, '\0');
    const struct {
        std::string Codings;
        std::string Coded;
    } bodies[] = {{"gzip", gzip(zeros)}, {"", zeros}, {"gzip", zlibStream(zeros)}};
    for (const auto& body : bodies) {
        for (const auto& [cap, sentLength] :
             {std::pair{zeros.size(), -1}, std::pair{zeros.size() - 1, -1},
              std::pair{std::size_t{10}, -1}, std::pair{zeros.size() - 1, 100}}) {
            ContentDecoder decoder(body.Codings, sentLength);
            Collected out(cap);
            const DecodeStatus expected =
                cap >= zeros.size() ? DecodeStatus::Ok : DecodeStatus::Full;
            EXPECT_EQ(decoder.feed(body.Coded, out), expected)
                << body.Codings << " " << cap << " " << sentLength;
            EXPECT_EQ(out.text().size(), std::min(zeros.size(), cap + 1)) << body.Codings;
        }
    }
}

// A broken member found by fuzzing: a match reaches before the body's start, and where the faster
// inflater meets it, it says it left more of the input unread than the call gave it. Both
// inflaters call it Corrupt, and what either gives before is what zlib gives, or less.
TEST(ContentDecoder, BrokenMemberIsCorruptByEitherInflater) {
    const std::string coded(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03\xab\xf6\xad\x56\x4a\xce\x37\xc9\x64\xc6\x48"
        "\x61\x60\x50\xae\x05\x00\x0d\xc6\xe0\x0b\x0f\x00\x00\x00",
        35);
    std::string byZlib;
    for (const std::int64_t sentLength : kSentLengths) {
        ContentDecoder decoder("gzip", sentLength);
        Collected out(1 << 20, 1 << 20);
        EXPECT_EQ(decoder.feed(coded, out), DecodeStatus::Corrupt) << sentLength;
        if (sentLength >= 0) byZlib = out.text();
        EXPECT_TRUE(byZlib.starts_with(out.text())) << sentLength;
    }
}

// A body that says it is short is left to zlib, whose library is already loaded; one that says it
// is long, or says nothing, goes to the faster inflater where the system has one.
TEST(ContentDecoder, ChoosesTheFasterInflaterForLargeBodies) {
    if (fastInflater() == nullptr) GTEST_SKIP() << "no faster inflater on this system";
    constexpr std::int64_t kLarge = std::int64_t{64} * 1024;
    const struct {
        const char* Codings;
        std::int64_t SentLength;
        bool Fast;
    } cases[] = {{"gzip", -1, true}, {"gzip", kLarge, true},  {"gzip", kLarge - 1, false},
                 {"gzip", 0, false}, {"identity", -1, false}, {"br", -1, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(ContentDecoder(c.Codings, c.SentLength).inflatesFast(), c.Fast)
            << c.Codings << " " << c.SentLength;
    }
}

}  // namespace
