// The file operations' pure helpers, as tables of input and expected output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrine/revision/file_ops/file_ops.h"

namespace kestrine::revision::file_ops {
namespace {

// Gives paths back as plain strings in the order received, duplicates included, so comparing with
// a table row checks order and count as well as content.
std::vector<std::string> texts(const std::vector<paths::RepoPath>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.emplace_back(p.text());
  return out;
}

// Nothing is sorted or dropped here, so the function under test gets the row's paths in the order
// written.
std::vector<paths::RepoPath> repo_paths(const std::vector<std::string>& list) {
  std::vector<paths::RepoPath> out;
  for (const auto& t : list) out.push_back(paths::path_from_str(t));
  return out;
}

TEST(FileNameSafe, ReplacesWhatAFileNameCannotHold) {
  // The NUL row passes its length of 5, since a string built from the bare literal would stop at
  // the NUL. In the row after it, 0x1f is replaced but 0x20, the space, is kept.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"a:b//c*d", "a_b__c_d"},
      {"plain-name.v2.blend", "plain-name.v2.blend"},
      {"q\"<>?\\|", "q______"},
      {"tab\there\x7f", "tab_here_"},
      {std::string("nul\0x", 5), "nul_x"},
      {"\x1f\x20", "_ "},
      {"Grüße ßüper", "Grüße ßüper"},  // other scripts are copied byte for byte
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string out = file_name_safe(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    // Replacement is one byte for one byte: the seven bytes of the quote row give 'q' and six
    // underscores.
    EXPECT_EQ(out.size(), c.input.size());
  }
}

TEST(NormalizePathGroup, SortsDeduplicatesAndKeepsTheRootAlone) {
  // Only exact spellings are duplicates, so "B" and "b" both stay. Plain byte order would put
  // "a-b" before "a/b", as '-' is 0x2D and '/' is 0x2F.
  const struct {
    std::vector<std::string> input;
    std::vector<std::string> expected;
  } cases[] = {
      {{"b", "", "a"}, {""}},
      {{"x/y", "a", "x/y"}, {"a", "x/y"}},
      {{"only"}, {"only"}},
      {{"B", "a", "b"}, {"a", "B", "b"}},  // folded order first, written text breaks the tie
      {{"a/b", "a", "a-b"}, {"a", "a/b", "a-b"}},  // '/' sorts before every other byte
  };
  for (const auto& c : cases) {
    auto group = normalize_path_group(7, repo_paths(c.input));
    // Stops the test here on an empty result, which the next lines would otherwise dereference.
    ASSERT_TRUE(group.has_value());
    EXPECT_EQ(group->group, 7u);
    EXPECT_EQ(texts(group->paths), c.expected);
  }
  // No paths means no group at all, not a group with an empty list.
  EXPECT_FALSE(normalize_path_group(3, {}).has_value());
}

TEST(LocateInLayers, FirstMatchingRootWinsAndPrefixesEndAtASlash) {
  using Kind = LayerPlacement::Kind;
  // "art/old/x" lies below both roots, yet index 0 wins over the longer match and leaves "old/x".
  // For Contains, `layers` holds the indexes of the roots below the path.
  const struct {
    std::string path;
    std::vector<std::string> roots;
    Kind kind;
    std::size_t layer;
    std::string remainder;
    std::vector<std::size_t> layers;
  } cases[] = {
      {"art/old/x", {"art", "art/old"}, Kind::Inside, 0, "old/x", {}},
      {"art", {"art"}, Kind::Inside, 0, "", {}},
      {"a", {"a/b", "a/c"}, Kind::Contains, 0, "", {0, 1}},
      {"ab", {"a/b", "a/c"}, Kind::Outside, 0, "", {}},
      {"", {"x", "y"}, Kind::Contains, 0, "", {0, 1}},
      {"", {}, Kind::Outside, 0, "", {}},
      {"x", {"", "x"}, Kind::Inside, 1, "", {}},  // an empty root never matches
  };
  for (const auto& c : cases) {
    const LayerPlacement placement = locate_in_layers(c.path, c.roots);
    EXPECT_EQ(placement.kind, c.kind) << c.path;
    // In the other rows `layer` and `remainder` are only fillers, so they are compared for Inside
    // alone.
    if (c.kind == Kind::Inside) {
      EXPECT_EQ(placement.layer, c.layer) << c.path;
      EXPECT_EQ(placement.remainder, c.remainder) << c.path;
    }
    // Checked for each kind: Inside and Outside must leave the list empty.
    EXPECT_EQ(placement.layers, c.layers) << c.path;
  }
}

TEST(CollectParentDirectories, ListsOnlyFoldersSharedByConsecutivePaths) {
  // In the "p" row the first pair shares "p" and "p/q"; the second shares "p" again, which is
  // listed once.
  const struct {
    std::vector<std::string> input;
    std::vector<std::string> expected;
  } cases[] = {
      {{"a/b/c", "a/b/d", "x/y"}, {"a", "a/b"}},
      {{"a/b/c"}, {}},
      {{"a/x", "a/y", "a/z"}, {"a"}},
      {{"p/q/r/s", "p/q/t", "p/u"}, {"p", "p/q"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(collect_parent_directories(repo_paths(c.input))), c.expected);
}

TEST(UnifyStageTargets, DropsPathsBelowAKeptOneAndTakesItsSpelling) {
  // "Art/a" and "art/b" both stay, as neither is above the other, but the second takes the folder
  // spelling of the first.
  const struct {
    std::vector<std::string> input;
    std::vector<std::string> expected;
  } cases[] = {
      {{"b", "", "a"}, {""}},
      {{"docs/a.txt", "docs", "x"}, {"docs", "x"}},
      {{"Docs", "docs/b.txt"}, {"Docs"}},
      {{"Art/a", "art/b"}, {"Art/a", "Art/b"}},
      {{"a", "a"}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(unify_stage_targets(repo_paths(c.input))), c.expected);
}

TEST(StageOptionsFromRequest, FollowsTheRequestsCaseChangeAndScan) {
  // Values without a meaning of their own, here 3 and 99, fall back to Error, and a scan byte of 7
  // counts as true.
  const struct {
    std::uint32_t case_change;
    std::uint8_t scan;
    stage::CaseChange expected;
    bool expected_scan;
  } cases[] = {
      {0, 0, stage::CaseChange::Error, false}, {1, 1, stage::CaseChange::Keep, true},
      {2, 7, stage::CaseChange::Rename, true}, {3, 0, stage::CaseChange::Error, false},
      {99, 0, stage::CaseChange::Error, false},
  };
  for (const auto& c : cases) {
    const stage::StageOptions options = stage_options_from_request(c.case_change, c.scan);
    EXPECT_EQ(options.case_change, c.expected) << c.case_change;
    EXPECT_EQ(options.scan, c.expected_scan);
    EXPECT_EQ(options.node_flags, 0);
    EXPECT_FALSE(options.file_id.has_value());
    EXPECT_FALSE(options.no_children);
  }
}

TEST(TakeKestrineString, EmptyAndNullGiveNoneAndInvalidBytesBecomeReplacements) {
  base::KestrineString empty = base::KestrineString::make("");
  EXPECT_FALSE(take_kestrine_string(empty).has_value());
  // The handle is cleared even when no text comes back.
  EXPECT_TRUE(empty.is_null());

  base::KestrineString null{};
  EXPECT_FALSE(take_kestrine_string(null).has_value());

  // The literal is split because a hex escape would otherwise take the 'b' as another digit.
  base::KestrineString bad = base::KestrineString::make(std::string("a\xff" "b", 3));
  auto taken = take_kestrine_string(bad);
  ASSERT_TRUE(taken.has_value());
  // The one invalid byte becomes the three UTF-8 bytes of U+FFFD, so three bytes grow to five.
  EXPECT_EQ(*taken, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(bad.is_null());
  EXPECT_EQ(bad.length, 0u);
}

}  // namespace
}  // namespace kestrine::revision::file_ops
