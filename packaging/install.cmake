# Installs the manual page and the shell completions beside the executable, and describes the
# Debian package that CPack builds from the installed tree (`cpack` or the `package` target in
# the build directory). Included from the top-level CMakeLists.txt.

include(GNUInstallDirs)

# The manual page shows the build-time settings, written so that roff prints them as given.
function(vantorel_roff_text out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "\"" "\\(dq" text "${text}")
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
vantorel_roff_text(ManProductName "${ProductName}")
vantorel_roff_text(ManProductVersion "${ProductVersion}")
vantorel_roff_text(ManDefaultApiBase "${DefaultApiBase}")
vantorel_roff_text(ManWebClientUrl "${WebClientUrl}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/man/vantorel-vpn.1.in
  ${CMAKE_BINARY_DIR}/packaging/vantorel-vpn.1 @ONLY)

install(FILES ${CMAKE_BINARY_DIR}/packaging/vantorel-vpn.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/vantorel-vpn.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME vantorel-vpn)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/_vantorel-vpn
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/completions/vantorel-vpn.fish
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

# Debian package: vantorel-vpn_<ProductVersion>_<arch>.deb, installing under /usr, its library
# dependencies worked out by dpkg-shlibdeps from the executable. debian/stage.cmake adds what
# Debian asks of a package beyond the installed tree (see there).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorel-vpn)
set(CPACK_PACKAGE_VERSION ${ProductVersion})
set(CPACK_PACKAGE_VENDOR "Vantorel")
set(CPACK_PACKAGE_CONTACT "Vantorel VPN packaging <packaging@vantorel.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL ${WebClientUrl})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the ${ProductName} service")
set(CPACK_PACKAGE_DESCRIPTION
  "Lists the gateways of the ${ProductName} service, prints a status report,\n\
runs a connect sequence for one gateway and opens the service's web client\n\
in the browser. The status report and the connect sequence are scripted\n\
text: they change nothing on the machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees only the libraries the executable links; libcurl and zlib are named here so
# that the package keeps depending on them when the executable loads them at run time instead
# (zlib undoes gzip bodies). 7.85.0 brought the *_PROTOCOLS_STR options the client sets; libcurl4
# is the build against OpenSSL, the one the client is built and tested with (Debian 13's
# libcurl4t64 provides it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), zlib1g")
# ISA-L undoes large gzip bodies about two and a half times as fast as zlib; without it, zlib does.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libisal2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")  # the opener of --gui
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/stage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/archive_modes.cmake)
set(CPACK_VANTOREL_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_VANTOREL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_VANTOREL_STRIP ${CMAKE_STRIP})
include(CPack)
