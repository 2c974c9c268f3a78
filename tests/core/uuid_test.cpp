/*
 * Checks that a default-constructed UUID is a random version 4 one whose upper-case text parses
 * back to it, and that malformed text is refused.
 */
#include "vornic/core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace vornic {
namespace {

TEST(UUIDTest, RandomVersionFourUpperCaseAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const UUID u;
    const std::string text = u.uuidString();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 (8 + 1 + 4 + 1) opens the third group, index 19 the fourth.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(UUID::fromString(text), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->uuidString(),
            "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  // Wrong hyphens, a non-hex digit or 37 characters each give no value.
  for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                          "E621E1F8-C36C-495A-93FC0-C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"})
    EXPECT_FALSE(UUID::fromString(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vornic
