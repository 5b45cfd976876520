// What the client does differently on macOS; see system_linux.h for how the build picks it.
#pragma once

#include <cstddef>
#include <string_view>

namespace os {

// The banner's name of the system, lower case as the banner writes it.
inline constexpr std::string_view Name = "darwin";

// The system's URL opener, /usr/bin/open, looked up on PATH.
inline constexpr std::string_view OpenerCommand = "open";

// libcurl and zlib are linked on macOS (the system's are no files to load by name); the names
// serve a build that loads them all the same.
inline constexpr const char* LibcurlName = "libcurl.4.dylib";
inline constexpr const char* LibzName = "libz.1.dylib";
// None: nothing the system's libcurl brings starts itself at load time.
inline constexpr const char* DeferredStartVariable = nullptr;

// None: the system's libcurl verifies against the system's trust settings, and no variable of
// the environment replaces them.
inline constexpr const char* TrustStoreFileVariable = nullptr;
inline constexpr const char* TrustStoreDirectoryVariable = nullptr;

}  // namespace os
