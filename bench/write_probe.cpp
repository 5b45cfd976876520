// Runs a program under ptrace and holds it at the first write to standard output that completes
// a given text, copying its memory map at that moment. The map then shows which libraries the
// program had loaded when it wrote the text. A reader of the program's pipe cannot tell that: by
// the time it wakes up and opens /proc/PID/maps, the program has run on.
//
//   vantorel-bench-write-probe TEXT MAPS_FILE PROGRAM [ARGUMENT...]
//
// Exit status: 0 when the text was written and the map copied; 3 when the program ended first;
// 2 on a usage or tracing error. The program is killed once its map is copied, so it never gets
// further than that write.

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kExitFound = 0;
constexpr int kExitError = 2;
constexpr int kExitEnded = 3;
// Bytes of one write looked at; a line longer than this is not what is being looked for.
constexpr std::size_t kMaxLook = std::size_t{1} << 16;

struct Probe {
    pid_t Program = 0;
    std::string Text;
    std::string MapsFile;
    std::string Written;  // what the program wrote to standard output so far
    pid_t Writer = 0;     // the thread whose write completes the text, once seen
};

bool copyMaps(const Probe& probe) {
    std::ifstream in("/proc/" + std::to_string(probe.Program) + "/maps");
    std::ofstream out(probe.MapsFile);
    if (!in || !out) return false;
    std::stringstream all;
    all << in.rdbuf();
    out << all.str();
    return static_cast<bool>(out);
}

// `size` bytes at `address` in the thread's memory; fewer when part of it cannot be read.
std::string readMemory(pid_t thread, std::uint64_t address, std::size_t size) {
    std::string bytes(std::min(size, kMaxLook), '\0');
    iovec local{.iov_base = bytes.data(), .iov_len = bytes.size()};
    iovec remote{.iov_base = reinterpret_cast<void*>(address),  // NOLINT(performance-no-int-to-ptr)
                 .iov_len = bytes.size()};
    const ssize_t got = process_vm_readv(thread, &local, 1, &remote, 1, 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// At a system call's entry: the bytes it is about to write to standard output, if it is a
// write or writev there.
void noteWrite(Probe& probe, pid_t thread, const __ptrace_syscall_info& info) {
    const auto& args = info.entry.args;
    if (args[0] != STDOUT_FILENO) return;
    if (info.entry.nr == SYS_write) {
        probe.Written += readMemory(thread, args[1], args[2]);
    } else if (info.entry.nr == SYS_writev) {
        const std::size_t count = std::min<std::uint64_t>(args[2], IOV_MAX);
        const std::string vector = readMemory(thread, args[1], count * sizeof(iovec));
        for (std::size_t i = 0; i + sizeof(iovec) <= vector.size(); i += sizeof(iovec)) {
            iovec part{};
            std::memcpy(&part, vector.data() + i, sizeof part);
            probe.Written +=
                readMemory(thread, reinterpret_cast<std::uint64_t>(part.iov_base), part.iov_len);
        }
    } else {
        return;
    }
    if (probe.Written.find(probe.Text) != std::string::npos) probe.Writer = thread;
}

int fail(const char* what) {
    std::fprintf(stderr, "vantorel-bench-write-probe: %s: %s\n", what, std::strerror(errno));
    return kExitError;
}

int trace(Probe& probe) {
    constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE;
    bool optionsSet = false;
    for (;;) {
        int status = 0;
        const pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0) return errno == ECHILD ? kExitEnded : fail("waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (thread == probe.Program) return kExitEnded;
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        if (!optionsSet) {  // the stop after exec, before the program's first instruction
            if (ptrace(PTRACE_SETOPTIONS, thread, nullptr, kOptions) != 0)
                return fail("PTRACE_SETOPTIONS");
            optionsSet = true;
            ptrace(PTRACE_SYSCALL, thread, nullptr, 0);
            continue;
        }
        int deliver = 0;
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, thread, sizeof info, &info) <= 0)
                return fail("PTRACE_GET_SYSCALL_INFO");
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && probe.Writer == 0) {
                noteWrite(probe, thread, info);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && thread == probe.Writer) {
                // The text is written. The other threads stay at their next system call, so no
                // mapping appears while the map is read.
                const bool copied = copyMaps(probe);
                kill(probe.Program, SIGKILL);
                return copied ? kExitFound : fail("copying the memory map");
            }
        } else if (signal != SIGTRAP && signal != SIGSTOP) {
            deliver = signal;  // a signal for the program, not a stop of the tracing
        }
        // Once the text's write has begun, only its thread goes on, to the end of that write.
        if (probe.Writer == 0 || thread == probe.Writer)
            ptrace(PTRACE_SYSCALL, thread, nullptr, deliver);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TEXT MAPS_FILE PROGRAM [ARGUMENT...]\n", argv[0]);
        return kExitError;
    }
    Probe probe;
    probe.Text = argv[1];
    probe.MapsFile = argv[2];
    probe.Program = fork();
    if (probe.Program < 0) return fail("fork");
    if (probe.Program == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    const int result = trace(probe);
    while (waitpid(-1, nullptr, __WALL) > 0) {
    }
    return result;
}
