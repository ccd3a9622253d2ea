#include "kestrine/paths/repo_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kestrine::paths {
namespace {

namespace fs = std::filesystem;

TEST(RepoPath, JoinPathTexts) {
  struct Case {
    std::string a, b, want;
  };
  for (auto c : {Case{"a/", "/b", "a/b"}, Case{"", "b", "b"}, Case{"a", "", "a"}}) {
    EXPECT_EQ(join_path_texts(c.a, c.b).cased, c.want) << c.a << " + " << c.b;
  }
}

TEST(RepoPath, JoinKeepsBothForms) {
  auto p = path_join_frozen(empty_path(), "x");
  EXPECT_EQ(p.text(), "x");
  auto d = path_join_frozen(path_from_str("Dir"), "Sub");
  EXPECT_EQ(d.text(), "Dir/Sub");
  EXPECT_EQ(d.folded_text(), "dir/sub");
  auto s = path_from_buffers(path_with_suffix(path_from_str("A/Name"), "~Mine"));
  EXPECT_EQ(s.text(), "A/Name~Mine");
  EXPECT_EQ(s.folded_text(), "a/name~mine");
}

TEST(RepoPath, NonAsciiFoldingStaysAligned) {
  auto p = path_from_str("\xC3\x84/B/\xC4\xB0x");  // "Ä/B/İx"
  EXPECT_EQ(p.folded_text(), "\xC3\xA4/b/i\xCC\x87x");  // lower-casing, not case folding
  RepoPath cursor = p;
  EXPECT_EQ(cursor.next_component(), "\xC3\x84");
  EXPECT_EQ(cursor.text(), "B/\xC4\xB0x");
  EXPECT_EQ(cursor.folded_text(), "b/i\xCC\x87x");
  RepoPath popped = p;
  popped.pop_last_component();
  EXPECT_EQ(popped.text(), "\xC3\x84/B");
  EXPECT_EQ(popped.folded_text(), "\xC3\xA4/b");
  popped.pop_last_component();
  popped.pop_last_component();
  EXPECT_TRUE(popped.empty());
  EXPECT_TRUE(popped.folded_text().empty());
}

TEST(RepoPath, OverlapAncestryOrder) {
  EXPECT_TRUE(paths_overlap("", "x"));
  EXPECT_FALSE(paths_overlap("a", "ab"));
  EXPECT_TRUE(paths_overlap("a", "a/b"));
  EXPECT_TRUE(paths_overlap("a/b", "a"));
  EXPECT_FALSE(path_is_ancestor_or_equal("", "a"));
  EXPECT_TRUE(path_is_ancestor_or_equal("a", "a"));
  EXPECT_TRUE(path_is_ancestor_or_equal("a", "a/b"));
  EXPECT_FALSE(path_is_ancestor_or_equal("a", "ab"));
  EXPECT_LT(compare_path_texts("a/b", "a-b"), 0);
  EXPECT_LT(compare_path_texts("a/b", "a.b"), 0);
  EXPECT_LT(compare_path_texts("a", "a/b"), 0);
  EXPECT_EQ(common_component_count("a/b/c", "a/b/d"), 2u);
  EXPECT_EQ(path_file_name(empty_path()), "");
  EXPECT_FALSE(parent_text("a"));
  EXPECT_TRUE(path_parent(path_from_str("a")).empty());
  EXPECT_EQ(count_path_components(""), 1u);
  EXPECT_EQ(count_path_components("a/b"), 2u);
  EXPECT_EQ(strip_path_prefix(path_from_str("a/b/c"), path_from_str("a")).value_or("?"), "b/c");
  EXPECT_FALSE(strip_path_prefix(path_from_str("ab"), path_from_str("a")));
}

TEST(RepoPath, NormalizeOsPath) {
  struct Case {
    std::string in, want;
  };
  for (auto c : {Case{"\\\\?\\C:\\Work\\.\\x\\..\\y", "C:/Work/y"}, Case{"a//b///c", "a/b/c"}, Case{"./a", "a"},
                 Case{"a/.", "a"}, Case{"/../a", "/a"}, Case{"C:/..", "C:"}, Case{"../../a", "../../a"},
                 Case{"/home/./u/../v", "/home/v"}}) {
    std::string s = c.in;
    normalize_os_path(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
}

class ParsePath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kio-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    fs::create_directories(base / "Repo" / "Sub");
    fs::create_directories(base / "repo");  // another folder on a case-sensitive disk
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
};

TEST_F(ParsePath, BelowTheRoot) {
  auto root = (base / "Repo").string();
  auto r = parse_path(root, (base / "Repo" / "Sub" / "File.txt").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "Sub/File.txt");
  EXPECT_EQ(r->folded_text(), "sub/file.txt");
  EXPECT_TRUE(parse_path(root, ".")->empty());
  EXPECT_TRUE(parse_path(root, "")->empty());
  EXPECT_TRUE(parse_path(root, root + "/")->empty());

  auto other = parse_path(root, (base / "Other" / "x").string());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "invalid path: " + (base / "Other" / "x").string());
  EXPECT_FALSE(is_path_within_root(root, (base / "Other").string()));
}

TEST_F(ParsePath, LetterCaseOfTheRootIsNotIgnoredWhenItNamesAnotherFolder) {
  auto r = parse_path((base / "Repo").string(), (base / "repo" / "x").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().holds<error_set::InvalidPath>());
}

TEST_F(ParsePath, RelativePathUsesTheCallsWorkingDirectory) {
  set_call_working_directory_source([this]() -> std::optional<fs::path> { return base / "Repo"; });
  auto r = parse_path((base / "Repo").string(), "Sub/a.txt");
  set_call_working_directory_source({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "Sub/a.txt");
}

TEST(RepoPath, FromRelative) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (auto c : {Case{"/a/b/", "a/b"}, Case{"a\\b", "a/b"}, Case{"./a", "a"}, Case{".", ""}, Case{"a/./b", "a/./b"},
                 Case{"a/../b", std::nullopt}, Case{"C:x", std::nullopt}}) {
    auto r = repo_path_from_relative(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->text(), *c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().display(), "invalid path: " + c.in);
    }
  }
}

TEST(RepoPath, NormalizePathList) {
  auto texts = [](const std::vector<RepoPath>& v) {
    std::vector<std::string> out;
    for (auto& p : v) out.emplace_back(p.text());
    return out;
  };
  EXPECT_EQ(texts(normalize_path_list({path_from_str("B/x"), path_from_str("b/y")})),
            (std::vector<std::string>{"B/x", "B/y"}));
  EXPECT_EQ(texts(normalize_path_list({path_from_str("a"), path_from_str("a/b"), path_from_str("c")})),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(normalize_path_list({path_from_str("a"), empty_path()}).empty());
}

TEST(RepoPath, AncestorPrefixWalk) {
  std::vector<std::string> got;
  for (auto& p : ancestor_prefix_walk({path_from_str("a/b"), path_from_str("a/c")})) got.emplace_back(p.text());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a/c", "a/b"}));
}

TEST(RepoPath, PrefixTables) {
  PathTable table{{"a", "X"}, {"a/b/c", "Y"}};
  auto hit = longest_prefix_lookup(table, "a/b/c/d");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, 3u);
  EXPECT_EQ(hit->second, "Y");
  EXPECT_EQ(longest_prefix_lookup(table, "a/b")->second, "X");
  EXPECT_FALSE(longest_prefix_lookup(table, "b"));
  EXPECT_EQ(resolve_mapped_path("a/q", table).text, "X");
  EXPECT_EQ(resolve_mapped_path("z", table).path.text(), "z");
}

}  // namespace
}  // namespace kestrine::paths
