// The content codings of a response body, undone as the body arrives. The client asks for gzip
// alone, so that is the one coding it reads (with every member a body holds); a body sent as it
// is passes through, and one in any other coding is unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

enum class DecodeStatus {
    Ok,
    Corrupt,  // the bytes are not what the coding says, or something follows the coded stream
    Full,     // the decoded bytes passed what the output takes
};

// Where decoded bytes go: room() is the space the next ones may be written to (empty when no
// more are taken), wrote(n) says that the first n bytes of it now hold decoded bytes.
class DecodedOutput {
  public:
    virtual ~DecodedOutput() = default;
    virtual std::span<char> room() = 0;
    virtual DecodeStatus wrote(std::size_t count) = 0;
};

class ContentDecoder {
  public:
    class Gunzip;

    // `codings` as the answer's Content-Encoding values give them, joined with commas, in the
    // order in which they were applied. Empty, identity and none leave the body as it is; gzip
    // (or x-gzip) once is undone; anything else makes every non-empty body Corrupt.
    // `sentLength` is the body's length as sent, as the answer gives it (-1 when it does not):
    // a large body is worth a faster inflater, where the system has one. Throws only
    // std::bad_alloc.
    explicit ContentDecoder(std::string_view codings, std::int64_t sentLength = -1);
    ContentDecoder(ContentDecoder&&) noexcept;
    ContentDecoder& operator=(ContentDecoder&&) noexcept;
    ~ContentDecoder();

    // The next bytes of the body as they came; what they decode to goes to `output`.
    DecodeStatus feed(std::string_view coded, DecodedOutput& output);

    // gzip is undone by the faster inflater, not zlib's.
    bool inflatesFast() const { return inflatesFast_; }

  private:
    enum class Coding { Identity, Gzip, Unusable };
    Coding coding_ = Coding::Identity;
    std::unique_ptr<Gunzip> gunzip_;  // with Gzip
    bool inflatesFast_ = false;
};
