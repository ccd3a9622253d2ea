#include "common/text/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vellumo::common::text {
namespace {

TEST(RandomUuid, VersionFourLowerCaseHyphenatedAndFresh) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vellumo::common::text
