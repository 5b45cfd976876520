#include "text/authority.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

// An absent port and an empty one differ: a proxy "host:" takes the scheme's default, while a
// NO_PROXY entry "host:" matches nothing. Brackets hold colons of their own; a user part may
// hold '@' and ':' too.
TEST(SplitAuthority, TellsHostFromPortAroundBracketsAndUserParts) {
    constexpr std::optional<std::string_view> kNoPort;
    const struct {
        std::string_view Authority;
        bool Splits;
        std::string_view Host;
        std::optional<std::string_view> Port;
    } cases[] = {
        {"host", true, "host", kNoPort},
        {"host:8080", true, "host", "8080"},
        {"host:", true, "host", ""},
        {"host:a:b", true, "host", "a:b"},  // the first colon ends a host without brackets
        {":8080", true, "", "8080"},
        {"", true, "", kNoPort},
        {"[::1]", true, "::1", kNoPort},
        {"[::1]:8443", true, "::1", "8443"},
        {"[::1]:", true, "::1", ""},
        {"[]", true, "", kNoPort},
        {"[::1]]", false, "", kNoPort},
        {"[::1]x:80", false, "", kNoPort},
        {"[::1:80", false, "", kNoPort},
        {"user:pw@host:1", true, "host", "1"},
        {"u@x:p@w@[::1]:2", true, "::1", "2"},  // the last '@' ends the user part
        {"u@[::1", false, "", kNoPort},
    };
    for (const auto& c : cases) {
        const std::optional<HostAndPort> place = splitAuthority(c.Authority);
        ASSERT_EQ(place.has_value(), c.Splits) << c.Authority;
        if (!place) continue;
        EXPECT_EQ(place->Host, c.Host) << c.Authority;
        EXPECT_EQ(place->Port, c.Port) << c.Authority;
    }
}

// Without the user part: an '@' is part of the host, as the NO_PROXY entries read it.
TEST(SplitHostAndPort, KeepsAnAtSign) {
    const std::optional<HostAndPort> place = splitHostAndPort("u@host:1");
    ASSERT_TRUE(place);
    EXPECT_EQ(place->Host, "u@host");
    EXPECT_EQ(place->Port, "1");
}

}  // namespace
