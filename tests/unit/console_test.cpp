#include "platform/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

struct PipeCase {
    const char* Name;
    bool NonBlocking;  // the write end left in O_NONBLOCK mode, as a parent shell may leave it
};

class WriteOut : public ::testing::TestWithParam<PipeCase> {};

// A child writes a text many times the pipe's buffer through writeOut while the parent reads it
// slowly, so the pipe is full for most of the run: every byte must arrive, in order.
TEST_P(WriteOut, DeliversEveryByteThroughAFullPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    if (GetParam().NonBlocking) {
        ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    }
    std::string text;
    for (int i = 0; text.size() < std::size_t{1} << 20; ++i)
        text += "row " + std::to_string(i) + "\n";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        writeOut(text);
        writeOut("end\n");
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string received;
    char buffer[4096];
    for (int reads = 0;; ++reads) {
        if (reads % 16 == 0) ::usleep(2000);  // a slow reader: the writer finds the pipe full
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(received.size(), text.size() + 4);
    EXPECT_TRUE(received == text + "end\n");
}

INSTANTIATE_TEST_SUITE_P(Pipes, WriteOut,
                         ::testing::Values(PipeCase{"Blocking", false},
                                           PipeCase{"NonBlocking", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Where the reader is gone, the broken-pipe signal ends the writer, also on a descriptor that was
// left non-blocking: waiting for room must not turn into waiting for ever.
TEST(WriteOut, ClosedNonBlockingPipeEndsTheWriterBySignal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string chunk(std::size_t{1} << 16, 'x');
        for (int i = 0; i < 1024; ++i) writeOut(chunk);
        ::_exit(0);
    }
    ::close(fds[1]);
    char buffer[100];
    ASSERT_GT(::read(fds[0], buffer, sizeof buffer), 0);
    ::close(fds[0]);  // the reader stops early, the writer is blocked on a full pipe
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
