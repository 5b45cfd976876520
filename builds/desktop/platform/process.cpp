#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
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

// Owns the spawn attributes the same way.
struct SpawnAttributes {
    posix_spawnattr_t Attributes;
    SpawnAttributes() { posix_spawnattr_init(&Attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&Attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

bool settleStandardState() {
    bool settled = true;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is this one: those below it are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0) ::close(opened);
            settled = false;
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
    return settled;
}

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
    // The opener gets the default action for the signal this process ignores for itself.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    if (posix_spawnattr_setsigdefault(&attributes.Attributes, &defaults) != 0 ||
        posix_spawnattr_setflags(&attributes.Attributes, POSIX_SPAWN_SETSIGDEF) != 0) {
        return false;
    }
    pid_t child = 0;
    // glibc reports a failed exec (or a /dev/null that would not open) as the spawn's own error.
    return posix_spawn(&child, path->c_str(), &files.Actions, &attributes.Attributes, argv,
                       environ) == 0;
}
