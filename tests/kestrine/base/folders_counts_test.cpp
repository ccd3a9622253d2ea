/*
 * Checks how project folders are derived from environment variables and how fragment write
 * counters add up and subtract. The folder tests pass a map-backed lookup to project_dirs_from, so
 * the real environment has no influence on them. The counter tests add writes to a live object,
 * copy it to a snapshot and compare snapshots through counts_since.
 */
#include <gtest/gtest.h>

#include <map>

#include "kestrine/base/fragment_write_counts.h"
#include "kestrine/base/project_dirs.h"

namespace kestrine::base {
namespace {

// The lambda holds its own copy of the map, so it stays valid after this call returns. A name not
// in the map reads as unset, not as empty.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProjectDirsTest, XdgFoldersAndDefaults) {
  auto dirs = project_dirs_from(env_of({{"HOME", "/home/u"}}));
  ASSERT_TRUE(dirs);
  EXPECT_EQ(global_data_dir(*dirs), "/home/u/.local/state/Taldren/kestrine/data");
  EXPECT_EQ(global_config_dir(*dirs), "/home/u/.local/state/Taldren/kestrine/config");
  EXPECT_EQ(credential_base_dir(*dirs), "/home/u/.local/state/Taldren/kestrine/config");
  EXPECT_EQ(dirs->config, "/home/u/.local/share/Taldren/kestrine/config");
  EXPECT_EQ(dirs->preference, dirs->config);
  EXPECT_EQ(dirs->cache, "/home/u/.local/state/Taldren/kestrine/cache");
  EXPECT_EQ(dirs->data.string().find("com"), std::string::npos);

  // The absolute state folder replaces the default, while the relative data folder is ignored and
  // the one under HOME is used.
  auto xdg = project_dirs_from(
      env_of({{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "relative/ignored"}}));
  ASSERT_TRUE(xdg);
  EXPECT_EQ(xdg->data_local, "/s/Taldren/kestrine/data");
  EXPECT_EQ(xdg->data, "/home/u/.local/share/Taldren/kestrine/data");
}

TEST(ProjectDirsTest, MissingRoamingFolderGivesNone) {
  EXPECT_FALSE(project_dirs_from(env_of({})));
  // Local found, roaming not: none even though only local folders are used.
  EXPECT_FALSE(project_dirs_from(env_of({{"XDG_STATE_HOME", "/s"}})));
}

TEST(FragmentWriteCountsTest, AddTouchesOnlyItsCounters) {
  LiveFragmentWriteCounts live;
  live.add({false, 10, 100});
  FragmentWriteCounts expected;
  expected.dataFragments = 1;
  expected.dataPayloadBytes = 10;
  expected.dataContentBytes = 100;
  EXPECT_EQ(live.copy(), expected);

  const FragmentWriteCounts before = live.copy();
  // The true flag selects the list counters. Its 64 payload bytes are counted, but the 999 content
  // bytes appear in no counter.
  live.add({true, 64, 999});
  FragmentWriteCounts list_only;
  list_only.fragmentlists = 1;
  list_only.fragmentlistPayloadBytes = 64;
  EXPECT_EQ(counts_since(live.copy(), before), list_only);
}

// Each counter is subtracted on its own and stops at zero: 9 - 5 gives 4, while 5 - 9 gives 0 and
// does not wrap.
TEST(FragmentWriteCountsTest, DifferenceSaturatesAtZero) {
  FragmentWriteCounts a;
  a.remotePutBytes = 5;
  FragmentWriteCounts b;
  b.remotePutBytes = 9;
  b.localWrites = 1;
  EXPECT_EQ(counts_since(a, a), FragmentWriteCounts{});
  EXPECT_EQ(counts_since(a, b), FragmentWriteCounts{});
  EXPECT_EQ(counts_since(b, a).remotePutBytes, 4u);
  // Pins the struct at 24 eight-byte counters, so adding one breaks the build here until the
  // number is updated.
  static_assert(sizeof(FragmentWriteCounts) == 24 * 8);
}

}  // namespace
}  // namespace kestrine::base
