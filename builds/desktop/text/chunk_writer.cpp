#include "text/chunk_writer.h"

#include <cstdio>
#include <cstdlib>

void ChunkWriter::flush() {
    if (out_ == begin_) return;
    sink_(std::string_view(begin_, size()));
    out_ = begin_;
    limit_ = begin_;
}

void ChunkWriter::makeRoom(std::size_t n) {
    flush();
    // Never fits: a formatter's bound is wrong. Checked in every build, as it costs nothing here.
    if (n > capacity()) checkFailed("more room asked for than the buffer holds");
}

void ChunkWriter::checkFailed(const char* what) {
    // Unformatted, as every libc call of the client is that fortification could check: the
    // package's lintian override says there is none.
    std::fputs("chunk writer check failed: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}
