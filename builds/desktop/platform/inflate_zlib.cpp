#include <zlib.h>

#include <algorithm>
#include <limits>

#include "platform/inflater.h"
#include "platform/shared_library.h"
#include "target_system.h"

namespace {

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

class ZlibInflater final : public Inflater {
  public:
    explicit ZlibInflater(const ZlibLibrary& zlib) : zlib_(zlib) {}
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;
    ~ZlibInflater() override {
        if (started_) zlib_.InflateEnd(&stream_);
    }

    bool start() {
        // 32: zlib tells the wrapper from the header, and every restart tells it again.
        started_ = zlib_.InflateInit2(&stream_, MAX_WBITS + 32, ZLIB_VERSION,
                                      static_cast<int>(sizeof(z_stream))) == Z_OK;
        return started_;
    }

    InflateResult inflate(std::string_view& in, std::span<char> out, std::size_t& made) override {
        constexpr std::size_t kMost = std::numeric_limits<uInt>::max();
        const std::string_view chunk = in.substr(0, kMost);
        out = out.first(std::min(out.size(), kMost));
        // zlib wants a place for output even when it has no room to offer.
        Bytef unused = 0;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        stream_.avail_in = static_cast<uInt>(chunk.size());
        stream_.next_out = out.empty() ? &unused : reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        const int result = zlib_.Inflate(&stream_, Z_NO_FLUSH);
        in.remove_prefix(chunk.size() - stream_.avail_in);
        made = out.size() - stream_.avail_out;
        if (result == Z_STREAM_END) return InflateResult::Ended;
        // Z_NEED_DICT among the rest: a dictionary no body can name.
        return result == Z_OK || result == Z_BUF_ERROR ? InflateResult::Ok : InflateResult::Corrupt;
    }

    bool restart() override { return zlib_.InflateReset(&stream_) == Z_OK; }

  private:
    const ZlibLibrary& zlib_;
    z_stream stream_{};
    bool started_ = false;
};

}  // namespace

std::unique_ptr<Inflater> zlibInflater() {
    const ZlibLibrary* zlib = zlibLibrary();
    if (zlib == nullptr) return nullptr;
    auto inflater = std::make_unique<ZlibInflater>(*zlib);
    if (!inflater->start()) return nullptr;
    return inflater;
}
