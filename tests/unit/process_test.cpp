#include "platform/process.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A scratch tree: bin/ holds an executable "tool", other/ holds another, plain/ a file without
// execute permission, dir/ a directory named "tool". The tests run from inside the tree, so the
// relative entry "rel" and the empty entry resolve into it.
class SearchPath : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("search-path-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char* dir : {"bin", "other", "plain", "dir/tool", "rel"})
            fs::create_directories(root_ / dir);
        makeFile("bin/tool", true);
        makeFile("other/tool", true);
        makeFile("plain/tool", false);
        makeFile("rel/tool", true);
        makeFile("tool", true);  // in the current directory
        previous_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    void makeFile(const std::string& relative, bool executable) {
        std::ofstream(root_ / relative) << "#!/bin/sh\n";
        fs::permissions(root_ / relative,
                        executable ? fs::perms::owner_all : fs::perms::owner_read);
    }
    std::string at(const std::string& relative) const { return (root_ / relative).string(); }

    fs::path root_;
    fs::path previous_;
};

TEST_F(SearchPath, FirstExecutableEndsTheSearchAndRelativeEntriesFail) {
    const struct {
        std::string Path;
        std::optional<std::string> Expected;
    } cases[] = {
        {at("bin"), at("bin/tool")},
        {at("bin") + ":" + at("other"), at("bin/tool")},
        {at("other") + ":" + at("bin"), at("other/tool")},
        {at("dir") + ":" + at("bin"), at("bin/tool")},        // a directory of that name is skipped
        {at("plain") + ":" + at("other"), at("other/tool")},  // so is a file nobody may run
        {"/nonexistent:" + at("bin"), at("bin/tool")},
        {at("dir"), std::nullopt},
        {"", std::nullopt},
        {":" + at("bin"), std::nullopt},    // the empty entry finds ./tool first
        {at("bin") + ":", at("bin/tool")},  // a trailing empty entry is never reached
        {at("dir") + "::" + at("bin"), std::nullopt},
        {"rel:" + at("bin"), std::nullopt},        // relative entry holding the tool
        {"nowhere:" + at("bin"), at("bin/tool")},  // relative entry without it is passed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findInSearchPath("tool", c.Path.c_str()), c.Expected) << c.Path;
    }
    EXPECT_EQ(findInSearchPath("tool", nullptr), std::nullopt);
}

}  // namespace
