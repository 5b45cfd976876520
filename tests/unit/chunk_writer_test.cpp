#include "text/chunk_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// A bound a formatter gets wrong stops the program instead of writing past the buffer: asking for
// more room than there is, in every build, and writing past the room asked for, in the checked
// builds.
TEST(ChunkWriterDeathTest, StopsWhereMoreRoomIsAskedForThanThereIs) {
    std::string buffer(16, '\0');
    EXPECT_DEATH(
        {
            ChunkWriter out(buffer, [](std::string_view) {});
            out.reserve(17);
        },
        "more room asked for than the buffer holds");
}

TEST(ChunkWriterDeathTest, StopsAtAWritePastTheRoomReserved) {
#if CHUNK_WRITER_CHECKED
    std::string buffer(16, '\0');
    EXPECT_DEATH(
        {
            ChunkWriter out(buffer, [](std::string_view) {});
            out.reserve(4);
            out.put("abcde");
        },
        "written past the room reserved");
#else
    GTEST_SKIP() << "writes are checked in debug and fuzz builds";
#endif
}

}  // namespace
