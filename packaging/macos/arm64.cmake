# The macOS build for Apple silicon; see toolchain.cmake.
set(MacosArch arm64)
set(HomebrewPrefix /opt/homebrew)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
