#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Owns the spawn file actions so every path out of startDetached releases them.
struct FileActions {
    posix_spawn_file_actions_t Actions;
    FileActions() { posix_spawn_file_actions_init(&Actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&Actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

std::optional<std::string> findInSearchPath(std::string_view name, const char* searchPath) {
    if (searchPath == nullptr) return std::nullopt;
    std::string_view rest = searchPath;
    if (rest.empty()) return std::nullopt;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        std::string candidate = entry.empty() ? std::string(".") : std::string(entry);
        candidate += '/';
        candidate += name;
        if (isExecutableFile(candidate)) {
            // A program found through a relative entry would be whatever the current directory
            // holds, so the search ends there without a result.
            if (entry.empty() || entry[0] != '/') return std::nullopt;
            return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

bool startDetached(std::string_view name, std::string_view argument) {
    const std::optional<std::string> path = findInSearchPath(name, std::getenv("PATH"));
    if (!path) return false;

    FileActions files;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const int mode = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
        if (posix_spawn_file_actions_addopen(&files.Actions, fd, "/dev/null", mode, 0) != 0) {
            return false;
        }
    }

    std::string program(name);
    std::string value(argument);
    char* argv[] = {program.data(), value.data(), nullptr};
    pid_t child = 0;
    // glibc reports a failed exec (or a /dev/null that would not open) as the spawn's own error.
    return posix_spawn(&child, path->c_str(), &files.Actions, nullptr, argv, environ) == 0;
}
