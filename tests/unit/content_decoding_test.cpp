#include "platform/content_decoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <ostream>
#include <string>

namespace {

// zlib's own encoder makes the coded bodies: gzip (windowBits 31), a zlib stream (15) or raw
// deflate (-15).
std::string compressed(const std::string& text, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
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
std::string zlibStream(const std::string& text) {
    return compressed(text, 15);
}
std::string rawDeflate(const std::string& text) {
    return compressed(text, -15);
}

// Collects what is decoded, taking at most `maxBytes` and offering small rooms, so that zlib
// stops for room as it does at any output boundary.
class Collected final : public DecodedOutput {
  public:
    explicit Collected(std::size_t maxBytes = 1 << 20) : maxBytes_(maxBytes) {}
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
    std::array<char, 7> buffer_{};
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

// The same bytes decode the same whether they come whole or one at a time, as a gzip member
// boundary (and its two magic bytes) may fall anywhere between two reads.
TEST_P(Decoding, GivesTheBodyWholeOrByteByByte) {
    const Case& c = GetParam();
    {
        ContentDecoder decoder(c.Codings);
        Collected out;
        EXPECT_EQ(decoder.feed(c.Coded, out), c.Status);
        EXPECT_EQ(out.text(), c.Decoded);
    }
    ContentDecoder decoder(c.Codings);
    Collected out;
    DecodeStatus status = DecodeStatus::Ok;
    for (std::size_t i = 0; i < c.Coded.size() && status == DecodeStatus::Ok; ++i) {
        status = decoder.feed(std::string_view(c.Coded).substr(i, 1), out);
    }
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(out.text(), c.Decoded);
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
        for (const std::size_t cap : {zeros.size(), zeros.size() - 1, std::size_t{10}}) {
            ContentDecoder decoder(body.Codings);
            Collected out(cap);
            const DecodeStatus expected =
                cap >= zeros.size() ? DecodeStatus::Ok : DecodeStatus::Full;
            EXPECT_EQ(decoder.feed(body.Coded, out), expected) << body.Codings << " " << cap;
            EXPECT_EQ(out.text().size(), std::min(zeros.size(), cap + 1)) << body.Codings;
        }
    }
}

}  // namespace
