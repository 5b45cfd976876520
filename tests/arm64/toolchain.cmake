# Builds for linux/arm64 on an x86-64 Debian machine, for make test-arm64: Debian's cross compiler,
# the arm64 libraries of Debian's multiarch beside the host's (scripts/install-deps --arm64), and
# qemu-user to run what was built, the unit tests at build time (to list them) and under ctest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The arm64 dynamic loader and libraries are installed where they would be on an arm64 Debian
# machine (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu), so the emulator needs no
# prefix of its own to run the executables.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# Libraries and headers are the arm64 ones under /usr; programs are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
