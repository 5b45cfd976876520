// What the client does differently on Linux. The build includes this header or one of its
// siblings (system_<name>.h, the same names in each) as "target_system.h", chosen once by the
// system it builds for, so that no program file asks which system it is on.
#pragma once

#include <cstddef>
#include <string_view>

namespace os {

// The banner's name of the system, lower case as the banner writes it.
inline constexpr std::string_view Name = "linux";

// The desktop's URL opener, looked up on PATH.
inline constexpr std::string_view OpenerCommand = "xdg-open";

// The libraries found by name at run time. Each is the soname of the ABI the client calls (for
// libcurl, that of every release since 7.16): a library of another ABI is not one to call.
inline constexpr const char* LibcurlName = "libcurl.so.4";
inline constexpr const char* LibzName = "libz.so.1";
// ISA-L, whose inflate undoes large gzip bodies; without it, zlib does.
inline constexpr const char* LibisalName = "libisal.so.2";
// Set to 1 while libcurl loads: Debian's libcurl links GnuTLS (for protocols the client never
// speaks), which otherwise starts itself, and p11-kit with it, as it is loaded.
inline constexpr const char* DeferredStartVariable = "GNUTLS_NO_IMPLICIT_INIT";

// The OpenSSL convention: these name the trust store in place of the built-in one.
inline constexpr const char* TrustStoreFileVariable = "SSL_CERT_FILE";
inline constexpr const char* TrustStoreDirectoryVariable = "SSL_CERT_DIR";

}  // namespace os
