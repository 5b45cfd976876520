#include "platform/console.h"

#include <unistd.h>
#include <cerrno>

namespace {

// Straight to the file descriptor: there is no buffer to flush, so a line is visible the moment
// it is written, and a closed pipe raises the broken-pipe signal on the first write after it.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void writeOut(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}
