# The macOS build for Intel Macs; see toolchain.cmake.
set(MacosArch x86_64)
set(HomebrewPrefix /usr/local)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
