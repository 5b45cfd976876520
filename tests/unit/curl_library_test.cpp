#include "platform/curl_library.h"

#include <gtest/gtest.h>

namespace {

TEST(CurlLibrary, ServesTheClientFrom785WithTlsAndHttp2) {
    constexpr int kBoth = CURL_VERSION_SSL | CURL_VERSION_HTTP2;
    const struct {
        unsigned Version;
        int Features;
        bool Serves;
    } cases[] = {
        {0x075500, kBoth, true},  // 7.85.0: the protocol options by name
        {0x075801, kBoth | CURL_VERSION_ASYNCHDNS, true},
        {0x080b00, kBoth, true},
        {0x075401, kBoth, false},  // 7.84.1
        {0x074f01, kBoth, false},
        {0x075801, CURL_VERSION_SSL, false},    // no HTTP/2
        {0x075801, CURL_VERSION_HTTP2, false},  // no TLS
        {0x075801, 0, false},
    };
    for (const auto& c : cases) {
        curl_version_info_data version{};
        version.version_num = c.Version;
        version.features = c.Features;
        EXPECT_EQ(servesTheClient(version), c.Serves) << std::hex << c.Version << " " << c.Features;
    }
}

TEST(CurlLibrary, LoadsOnlyALibraryWithEveryFunction) {
    EXPECT_FALSE(loadCurlLibrary("libvantorel-no-such-library.so.0"));
#if defined(__linux__)
    // A library this process has loaded already, which is no libcurl.
    EXPECT_FALSE(loadCurlLibrary("libutf8proc.so.2"));
#endif
}

// The libcurl of the machine that builds the client serves it; the table is filled once.
TEST(CurlLibrary, IsReadyOnTheBuildMachine) {
    const CurlLibrary* library = curlLibrary();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(curlLibrary(), library);
    const curl_version_info_data* version = library->VersionInfo(CURLVERSION_NOW);
    ASSERT_NE(version, nullptr);
    EXPECT_TRUE(servesTheClient(*version));
}

}  // namespace
