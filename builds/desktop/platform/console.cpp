#include "platform/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A descriptor the caller made non-blocking (a pipe or terminal shared with its own process)
// refuses a write when its buffer is full. That is a wait, not a failure: the rest follows as
// soon as the reader takes some.
bool waitUntilWritable(int fd) {
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// Straight to the file descriptor: there is no buffer to flush, so a line is visible the moment
// it is written, and a closed pipe raises the broken-pipe signal on the first write after it.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) continue;
        return;  // a real error (EBADF, ENOSPC, EIO, ...): the rest is dropped
    }
}

}  // namespace

void writeOut(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}
