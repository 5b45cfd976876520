#include "platform/curl_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "target_system.h"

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

// What loading sets in the environment to keep the libraries it brings from starting is gone
// again afterwards, and a value the user gave that variable is left as it was.
TEST(CurlLibrary, LoadingLeavesTheEnvironmentAsItFoundIt) {
    const char* variable = os::DeferredStartVariable;
    if (variable == nullptr) GTEST_SKIP() << "nothing is set on this system";
    const std::optional<std::string> cases[] = {std::nullopt, "0", "1", ""};
    for (const auto& before : cases) {
        if (before) {
            setenv(variable, before->c_str(), 1);
        } else {
            unsetenv(variable);
        }
        EXPECT_TRUE(loadCurlLibrary(os::LibcurlName));
        const char* after = std::getenv(variable);
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, before)
            << before.value_or("(unset)");
    }
    unsetenv(variable);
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
