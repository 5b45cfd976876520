// Preloaded into the client for its runs under valgrind: the monotonic clocks run kSlowdown times
// slower, so the listing's five-second limit on the whole exchange holds for kSlowdown times as
// long. callgrind runs a program some fifty times slower than it runs by itself, and a large
// listing would otherwise strike the limit halfway through its body, fall back to the built-in
// list and leave nothing of the listing to count. The client's code is the same, so are its
// instructions; the wall clock is left alone, since certificates are checked against it.
//
//   LD_PRELOAD=vantorel-bench-slow-clock.so valgrind --tool=callgrind vantorel-vpn --servers
//
// Every caller of clock_gettime goes through here: the C++ runtime's steady_clock, libcurl's
// timers and its timeout. Each reading costs a few instructions more than it would.

#include <dlfcn.h>

#include <cstdint>
#include <ctime>

namespace {

constexpr std::int64_t kSlowdown = 50;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime realClockGettime() {
    static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

bool isMonotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the C library's name, which this replaces
extern "C" int clock_gettime(clockid_t clock, timespec* reading) {
    const ClockGettime real = realClockGettime();
    if (real == nullptr) return -1;
    const int status = real(clock, reading);
    if (status != 0 || !isMonotonic(clock)) return status;
    // Only differences of these clocks mean anything, so dividing the reading keeps them
    // steady and every interval kSlowdown times shorter.
    const std::int64_t slowed =
        (std::int64_t{reading->tv_sec} * kNanosecondsPerSecond + reading->tv_nsec) / kSlowdown;
    reading->tv_sec = static_cast<time_t>(slowed / kNanosecondsPerSecond);
    reading->tv_nsec = static_cast<long>(slowed % kNanosecondsPerSecond);
    return 0;
}
