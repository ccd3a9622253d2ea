/*
 * Checks the path functions from both ends: what they build from good text and what they refuse.
 * Most tests are small tables; `ParsePath` adds real folders in a temporary directory, because
 * roots there are compared with what is on disk. `normalize_os_path` is compared with a slower
 * reference on random texts, and `plain_path_refusal` with models that compute the wanted cause
 * for each row. `hostile_texts` feeds both the relative and the absolute parser. Tests that
 * install a working-directory source clear it again before they end.
 */
#include "kestrine/paths/repo_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <filesystem>
#include <random>
#include <vector>

namespace kestrine::paths {
namespace {

namespace fs = std::filesystem;

TEST(RepoPath, JoinPathTexts) {
  struct Case {
    std::string a, b, want;
  };
  // Of the two slashes in "a/" + "/b" one survives, and an empty side brings no separator with it.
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
  // The suffix goes into both buffers, lower-cased in the folded one, so the two forms still name
  // the same path after freezing.
  auto s = path_from_buffers(path_with_suffix(path_from_str("A/Name"), "~Mine"));
  EXPECT_EQ(s.text(), "A/Name~Mine");
  EXPECT_EQ(s.folded_text(), "a/name~mine");
}

TEST(RepoPath, NonAsciiFoldingStaysAligned) {
  // U+0130 takes two bytes, its lower-case form 'i' plus U+0307 three: the cased text has 8 bytes
  // and the folded one 9. An offset found in one is therefore wrong in the other, and each step
  // below has to cut each form at its own '/'.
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
  // Two names are left, "Ä" and "B"; the last pop finds no '/' and must clear both forms.
  popped.pop_last_component();
  popped.pop_last_component();
  EXPECT_TRUE(popped.empty());
  EXPECT_TRUE(popped.folded_text().empty());
}

TEST(RepoPath, OverlapAncestryOrder) {
  // The empty path is the root and overlaps everything, yet the ancestor check below answers false
  // for it. The two functions can't be exchanged where the first path may be empty.
  EXPECT_TRUE(paths_overlap("", "x"));
  EXPECT_FALSE(paths_overlap("a", "ab"));
  EXPECT_TRUE(paths_overlap("a", "a/b"));
  EXPECT_TRUE(paths_overlap("a/b", "a"));
  EXPECT_FALSE(path_is_ancestor_or_equal("", "a"));
  EXPECT_TRUE(path_is_ancestor_or_equal("a", "a"));
  EXPECT_TRUE(path_is_ancestor_or_equal("a", "a/b"));
  EXPECT_FALSE(path_is_ancestor_or_equal("a", "ab"));
  // In byte order '-' (0x2D) and '.' (0x2E) come before '/' (0x2F), which would put "a-b" between
  // "a" and "a/b". The comparison ranks '/' lowest, so a folder's content follows the folder
  // directly.
  EXPECT_LT(compare_path_texts("a/b", "a-b"), 0);
  EXPECT_LT(compare_path_texts("a/b", "a.b"), 0);
  EXPECT_LT(compare_path_texts("a", "a/b"), 0);
  EXPECT_EQ(common_component_count("a/b/c", "a/b/d"), 2u);
  EXPECT_EQ(path_file_name(empty_path()), "");
  EXPECT_FALSE(parent_text("a"));
  EXPECT_TRUE(path_parent(path_from_str("a")).empty());
  // Empty text counts as one empty component, not as none.
  EXPECT_EQ(count_path_components(""), 1u);
  EXPECT_EQ(count_path_components("a/b"), 2u);
  EXPECT_EQ(strip_path_prefix(path_from_str("a/b/c"), path_from_str("a")).value_or("?"), "b/c");
  // A prefix has to end at a component boundary: "a" begins the text "ab" but is no folder of it.
  EXPECT_FALSE(strip_path_prefix(path_from_str("ab"), path_from_str("a")));
}

TEST(RepoPath, NormalizeOsPath) {
  struct Case {
    std::string in, want;
  };
  // The first row loses its `\\?\` prefix, then "." and the pair "x/..", leaving "C:/Work/y". A
  // ".." can't climb over '/' or a drive, but at the start of a relative text it is kept, since
  // nothing before it can be dropped.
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
    // `mkdtemp` writes the chosen name over the XXXXXX in `tmpl`, so `base` may be taken from it
    // only after the call.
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
  // Three spellings of the root itself; each succeeds with an empty path, which is a result and
  // not an error.
  EXPECT_TRUE(parse_path(root, ".")->empty());
  EXPECT_TRUE(parse_path(root, "")->empty());
  EXPECT_TRUE(parse_path(root, root + "/")->empty());

  // `SetUp` makes no "Other" folder: a path outside the root is refused whether or not anything
  // exists there, and the error repeats the text as it was given.
  auto other = parse_path(root, (base / "Other" / "x").string());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "invalid path: " + (base / "Other" / "x").string());
  EXPECT_FALSE(is_path_within_root(root, (base / "Other").string()));
}

TEST_F(ParsePath, LetterCaseOfTheRootIsNotIgnoredWhenItNamesAnotherFolder) {
  // Both "Repo" and "repo" exist, so the other letter case names a second folder and is not
  // another spelling of the root.
  auto r = parse_path((base / "Repo").string(), (base / "repo" / "x").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().holds<error_set::InvalidPath>());
}

TEST_F(ParsePath, RelativePathUsesTheCallsWorkingDirectory) {
  set_call_working_directory_source([this]() -> std::optional<fs::path> { return base / "Repo"; });
  auto r = parse_path((base / "Repo").string(), "Sub/a.txt");
  // Cleared before the assertion, because a failing ASSERT returns at once and would leave behind
  // a source whose lambda holds `this`, a fixture that is destroyed after the test.
  set_call_working_directory_source({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "Sub/a.txt");
}

TEST(RepoPath, FromRelative) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // No value in `want` means refusal. A leading "./" is dropped while one in the middle stays, and
  // ".." is refused even in "a/../b", which would end up inside the repository.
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
  // Folders that differ only in letter case come out under one spelling, here "B", so the same
  // folder isn't listed as two.
  EXPECT_EQ(texts(normalize_path_list({path_from_str("B/x"), path_from_str("b/y")})),
            (std::vector<std::string>{"B/x", "B/y"}));
  // "a/b" is dropped because "a" already covers it.
  EXPECT_EQ(texts(normalize_path_list({path_from_str("a"), path_from_str("a/b"), path_from_str("c")})),
            (std::vector<std::string>{"a", "c"}));
  // One empty path stands for the root and covers all others, and the result is then an empty
  // list, not a list holding an empty path.
  EXPECT_TRUE(normalize_path_list({path_from_str("a"), empty_path()}).empty());
}

TEST(RepoPath, AncestorPrefixWalk) {
  std::vector<std::string> got;
  for (auto& p : ancestor_prefix_walk({path_from_str("a/b"), path_from_str("a/c")})) got.emplace_back(p.text());
  // The shared parent appears once and before its children; the given paths follow in reverse of
  // the order they came in.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a/c", "a/b"}));
}

TEST(RepoPath, PrefixTables) {
  PathTable table{{"a", "X"}, {"a/b/c", "Y"}};
  auto hit = longest_prefix_lookup(table, "a/b/c/d");
  ASSERT_TRUE(hit);
  // The first value is the number of components matched, 3 for the key "a/b/c", and not a length
  // in bytes.
  EXPECT_EQ(hit->first, 3u);
  EXPECT_EQ(hit->second, "Y");
  // "a/b" is no key itself, only the start of one, so the lookup falls back to "a".
  EXPECT_EQ(longest_prefix_lookup(table, "a/b")->second, "X");
  EXPECT_FALSE(longest_prefix_lookup(table, "b"));
  // A mapped path yields the table's value alone, without the remaining "q"; an unmapped one comes
  // back unchanged in `path`.
  EXPECT_EQ(resolve_mapped_path("a/q", table).text, "X");
  EXPECT_EQ(resolve_mapped_path("z", table).path.text(), "z");
}

// The normalisation as it was written first (one replacement pass after
// another), kept here as the reference the one-pass form must agree with.
void reference_replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so one call can leave matches: with "/./" to "/",
  // "a/././b" becomes "a/./b" and the search resumes at the '.'. That is why the caller repeats
  // the call until none is found.
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

void reference_normalize(std::string& text) {
  // Both prefixes are spelled with backslashes and have to go before the next step turns those
  // into '/'. They are removed wherever they occur, not just at the start.
  reference_replace_all(text, "\\\\?\\", "");
  reference_replace_all(text, "\\\\.\\", "");
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.find("//") != std::string::npos) {
    std::string out;
    for (char c : text) {
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out.push_back(c);
    }
    text = out;
  }
  while (text.find("/./") != std::string::npos) reference_replace_all(text, "/./", "/");
  while (text.starts_with("./")) text.erase(0, 2);
  while (text.ends_with("/.")) text.resize(text.size() - 2);
  // Besides saving work, this return decides what happens to a trailing '/': "a/" leaves here
  // unchanged, while "a/../b/" goes through the split below, which skips empty pieces, and ends as
  // "b".
  if (text.find("..") == std::string::npos) return;
  // Noted now, because the split drops the empty piece in front of a leading '/'.
  bool rooted = text.starts_with('/');
  std::vector<std::string> stack;
  std::size_t start = 0;
  for (;;) {
    auto p = text.find('/', start);
    std::string piece = text.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (!piece.empty()) {
      // The order of these cases matters. With nothing on the stack ".." is kept; a lone drive
      // such as "C:" swallows it, so "C:/.." stays "C:"; after another ".." it is kept too, as in
      // "../../a"; otherwise it removes the name before it. Tested later, the drive would be
      // popped like any name.
      if (piece != ".." || stack.empty()) {
        stack.push_back(piece);
      } else if (stack.size() == 1 && stack[0].size() == 2 && stack[0][1] == ':') {
      } else if (stack.back() == "..") {
        stack.push_back(piece);
      } else {
        stack.pop_back();
      }
    }
    if (p == std::string::npos) break;
    start = p + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) joined.push_back('/');
    joined.append(stack[i]);
  }
  // Above '/' there is nothing, so the ".." pieces left in front are dropped: "/../a" has the
  // stack "..", "a", joins to "../a" and ends as "/a". A bare "/.." ends as "/".
  if (rooted) {
    while (joined.starts_with("../")) joined.erase(0, 3);
    if (joined == "..") joined.clear();
    joined.insert(joined.begin(), '/');
  }
  text = joined;
}

TEST(RepoPath, NormalizeOsPathAgreesWithTheStepByStepForm) {
  // A fixed seed gives the same texts on every run, so a reported input can be reproduced.
  std::mt19937 rng(12345);
  // Nearly all of these characters steer a rule of the normalisation, so texts of 0 to 13 of them
  // often combine prefixes, dots, drives and repeated separators.
  const std::string alphabet = "/.\\?a:";
  for (int n = 0; n < 50000; ++n) {
    std::string text;
    std::size_t length = rng() % 14;
    for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    std::string want = text;
    reference_normalize(want);
    std::string got = text;
    normalize_os_path(got);
    ASSERT_EQ(got, want) << "input: " << text;
  }
}

TEST(RepoPath, NormalizationOfLongRepetitionsIsOnePass) {
  // Each of these took one shift of the whole text per repetition before.
  constexpr std::size_t kCount = 1 << 18;
  struct Case {
    std::string unit, prefix, suffix, want;
  };
  // Every row has 262144 repetitions, and the last one alone is over 786 thousand bytes. No time
  // is asserted: work that grows with the square of the length would show only as a run that
  // hardly ends.
  for (const auto& c : {Case{"/.", "a", "/b", "a/b"}, Case{"./", "", "b", "b"}, Case{"\\\\?\\", "", "c", "c"},
                        Case{"/..", "", "/d", "/d"}}) {
    std::string text = c.prefix;
    for (std::size_t i = 0; i < kCount; ++i) text += c.unit;
    text += c.suffix;
    normalize_os_path(text);
    EXPECT_EQ(text, c.want) << c.unit;
  }
  // The same for the relative parser. The text has 524289 bytes and yields one, so the path length
  // bound must apply to what is left after the leading "./" parts are gone, not to the input.
  std::string relative = "";
  for (std::size_t i = 0; i < kCount; ++i) relative += "./";
  relative += "a";
  auto r = repo_path_from_relative(relative);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "a");
}

// Texts that try to leave the repository or to reach the kernel cut short.
const std::vector<std::string>& hostile_texts() {
  // The explicit lengths keep the NUL and what follows it; built from the literal alone, the
  // string would stop at the first NUL and the row would test something else.
  static const std::vector<std::string> texts = {
      std::string("..\0", 3),
      std::string("..\0/x", 5),
      std::string("a\0b", 3),
      std::string("a/\0/b", 5),
      std::string("\0", 1),
      "a/../..",
      "../x",
      "a/b/../../..",
      "a\\..\\..",
      "a\xff",
      "a\xfe",
      "\xc0\xaf..",                        // an overlong '/'
      "x/\xed\xa0\x80",                    // a surrogate
      std::string(4096, 'n'),              // a 4 KiB name
      "d/" + std::string(256, 'n'),        // one byte over a name on disk
      std::string(2100, 'a') + "/" + std::string(2100, 'b'),  // a path over the kernel's limit
      "C:x",
  };
  return texts;
}

TEST(RepoPath, HostileRelativeTextsAreRefused) {
  for (const auto& text : hostile_texts()) {
    auto r = repo_path_from_relative(text);
    // The message is evaluated only when the assertion fails, that is when `r` holds a path, so
    // reading it there is valid.
    ASSERT_FALSE(r) << "accepted: " << r->text();
    EXPECT_TRUE(r.error().holds<error_set::InvalidPath>());
    // The error text is always valid UTF-8.
    std::string shown = r.error().display();
    // 0xFF occurs in no UTF-8 sequence, so finding it would mean that the raw byte of the "a\xff"
    // row was copied into the message.
    EXPECT_EQ(shown.find('\xff'), std::string::npos);
    // The text check works on a path's own text: a drive letter or a '\' is
    // only a name there.
    if (text != "C:x" && text != "a\\..\\..") {
      EXPECT_FALSE(check_repo_path_text(text)) << text;
    }
  }
  // A leading '/' is trimmed: the path stays below the root.
  for (std::string text : {"//x", "/x", "\\x", "///etc/passwd"}) {
    auto r = repo_path_from_relative(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->text().starts_with('/')) << text;
    // `rfind` from position 0 is a starts-with test: the joined path must lie below "/repo/".
    EXPECT_EQ(absolute_os_path("/repo", *r).string().rfind("/repo/", 0), 0u) << text;
  }
  EXPECT_TRUE(check_repo_path_text("a/./b"));
  // Both names are exactly at the 255-byte bound, which counts per name and not over the 511 bytes
  // together.
  EXPECT_TRUE(check_repo_path_text(std::string(255, 'n') + "/" + std::string(255, 'm')));
  // Dots that are only part of a name are no "..".
  EXPECT_TRUE(check_repo_path_text("a/..b/c.."));
  // The check for OS paths lets ".." pass, unlike the one for repository paths, but refuses a NUL
  // just the same.
  EXPECT_TRUE(check_os_path_text("/any/../thing"));
  EXPECT_FALSE(check_os_path_text(std::string("/a\0", 3)));
}

// Every byte as a name of its own and inside one ("a?b"), each at every
// position of a three-name path, and the names and paths at the length
// bounds. The oracle, a model of plain names: a name is refused where it is
// empty, "." or "..", holds a NUL ('/' splits it), a byte below 0x20, 0x7f
// or a backslash, is not UTF-8 (a single byte from 0x80 never is) or is
// longer than 255 bytes; a path longer than 4095 bytes is refused whole. The
// reason names the cause and starts with NOT_A_PATH_OF_PLAIN_NAMES; and a
// path the rule takes is one the read check takes too.
TEST(PlainPathRefusal, EveryByteAtEveryPositionAndTheLengthBounds) {
  enum class Cause { None, Structure, NotUtf8, Backslash, Control, NameLength, PathLength };
  // The order of the tests is part of the model, since a path gets one cause: the length of the
  // whole path comes first, and a NUL counts as structure although it is also below 0x20.
  const auto model = [](const std::vector<std::string>& names, std::size_t size) {
    if (size > 4095) return Cause::PathLength;
    for (const std::string& name : names) {
      if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return Cause::Structure;
      for (const char c : name) {
        if (c == '\\') return Cause::Backslash;
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Cause::Control;
      }
      // A single byte from 0x80 among ASCII ones is no UTF-8 sequence (the names below hold one, or "\xc3\xa9").
      const auto high = std::count_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      if (high == 1) return Cause::NotUtf8;
      if (name.size() > 255) return Cause::NameLength;
    }
    return Cause::None;
  };
  const auto cause_of = [](std::optional<std::string_view> reason) {
    if (!reason) return Cause::None;
    // All reasons start with this constant, so only an exact match means the bare structural
    // refusal; a search for it would match every cause.
    if (*reason == NOT_A_PATH_OF_PLAIN_NAMES) return Cause::Structure;
    if (reason->find("not UTF-8") != std::string_view::npos) return Cause::NotUtf8;
    if (reason->find("backslash") != std::string_view::npos) return Cause::Backslash;
    if (reason->find("control") != std::string_view::npos) return Cause::Control;
    // Has to come before the next test: "a name in it is longer" contains "it is longer" and would
    // otherwise be taken for the bound of the whole path.
    if (reason->find("a name in it is longer") != std::string_view::npos) return Cause::NameLength;
    if (reason->find("it is longer") != std::string_view::npos) return Cause::PathLength;
    return Cause::Structure;
  };
  std::vector<std::string> spelled;
  for (int byte = 0; byte < 256; ++byte) {
    // '/' would split the name in two, and the model judges names that are already separated.
    if (byte == '/') continue;
    spelled.push_back(std::string(1, static_cast<char>(byte)));
    spelled.push_back(std::string("a") + static_cast<char>(byte) + "b");
  }
  for (const std::string name : {"", ".", "..", "...", " ", "name ", "\xc3\xa9"}) spelled.push_back(name);
  spelled.push_back(std::string(255, 'n'));
  spelled.push_back(std::string(256, 'n'));
  std::map<std::string, std::size_t> matrix;
  std::size_t rows = 0, wrong = 0;
  // Indexed by the value of `Cause`, so the order must follow the enum.
  const char* cause_names[] = {"taken", "structure", "not UTF-8", "backslash", "control", "name length", "path length"};
  for (const std::string& name : spelled) {
    for (std::size_t at = 0; at < 3; ++at) {
      std::vector<std::string> names = {"x", "y", "z"};
      // The position matters most for the empty name: it gives "/y/z", "x//z" and "x/y/", a
      // leading, a doubled and a trailing separator.
      names[at] = name;
      const std::string path = names[0] + "/" + names[1] + "/" + names[2];
      const Cause want = model(names, path.size());
      const std::optional<std::string_view> reason = plain_path_refusal(path);
      // The last condition holds in one direction only: what this rule takes,
      // `check_repo_path_text` must take, but that check also takes "a/./b", which is refused
      // here.
      const bool sound = cause_of(reason) == want && (!reason || reason->starts_with(NOT_A_PATH_OF_PLAIN_NAMES)) &&
                         (reason || check_repo_path_text(path));
      // 519 names at three positions make 1557 rows, and the four path lengths below bring the
      // total to 1561.
      ++rows;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << "name of " << name.size() << " bytes (first 0x" << std::hex
                         << (name.empty() ? 0 : static_cast<unsigned char>(name[0])) << ") at " << at << ": "
                         << (reason ? std::string(*reason) : "taken");
      ++matrix[std::string(cause_names[static_cast<int>(want)]) + (sound ? "" : " WRONG")];
    }
  }
  // The whole path's bound, of names within theirs.
  for (const std::size_t size : {4094, 4095, 4096, 5000}) {
    // A '/' goes in whenever the size is a multiple of 200, so no name exceeds 200 bytes and only
    // the bound of the whole path can refuse the text.
    std::string path;
    while (path.size() < size) path += path.empty() ? "n" : (path.size() % 200 == 0 ? "/n" : "n");
    path.resize(size);
    // A '/' at the end would leave an empty name and turn the wanted cause into a structural one.
    if (path.back() == '/') path.back() = 'n';
    const Cause want = size > 4095 ? Cause::PathLength : Cause::None;
    const bool sound = cause_of(plain_path_refusal(path)) == want;
    ++rows;
    wrong += sound ? 0 : 1;
    EXPECT_TRUE(sound) << "a path of " << size << " bytes";
    ++matrix[std::string(cause_names[static_cast<int>(want)]) + (sound ? "" : " WRONG")];
  }
  std::printf("plain_path_refusal over every byte at every position and the length bounds (%zu rows, %zu wrong)\n",
              rows, wrong);
  for (const auto& [cell, count] : matrix) std::printf("  %-20s %zu\n", cell.c_str(), count);
  EXPECT_EQ(wrong, 0u);
}

// Every code point at the edges of each UTF-8 length, and every one of them
// spelled in each byte count its bits fit in (the overlong forms), with the
// surrogates and the ones past U+10FFFF, each sequence cut at every byte, as
// a name alone and inside one, at each position of a path; then names of
// 2-, 3- and 4-byte characters at 255 and 256 bytes, and paths of them at
// exactly 4095 and 4096 bytes. The oracle decodes nothing: a sequence is
// UTF-8 where it is the shortest spelling of a code point that is no
// surrogate and at most U+10FFFF; the bounds count bytes.
TEST(PlainPathRefusal, EveryUtf8SpellingAndTheBoundsInMultibyteCharacters) {
  // Puts the bits into the given number of bytes without asking whether fewer would do. '/' (0x2F)
  // in two bytes becomes C0 AF: the lead takes the upper bits, here 0, and the second byte is 0x80
  // | 0x2F.
  const auto spell = [](std::uint32_t code_point, int bytes) {
    std::string out;
    if (bytes == 1) return std::string(1, static_cast<char>(code_point));
    static constexpr unsigned char LEADS[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8};
    out.push_back(static_cast<char>(LEADS[bytes] | (code_point >> (6 * (bytes - 1)))));
    for (int k = bytes - 2; k >= 0; --k) out.push_back(static_cast<char>(0x80 | ((code_point >> (6 * k)) & 0x3F)));
    return out;
  };
  const auto shortest = [](std::uint32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : code_point < 0x200000 ? 4 : 5;
  };
  // A lead byte of an n-byte form holds 7 - n bits and each of the n - 1 others 6, together 5n +
  // 1: 11, 16, 21 and 26 bits for two to five bytes.
  const auto capacity = [](int bytes) { return bytes == 1 ? 7 : 5 * bytes + 1; };  // bits a form of that length holds
  struct Row {
    std::string sequence;
    bool utf8;
    std::string label;
  };
  std::vector<Row> rows_of;
  const std::uint32_t points[] = {'A',     '.',     '/',     0x7E,    0x80,     0x9F,     0xA0,     0x7FF,
                                  0x800,   0xFFF,   0x1000,  0xD7FF,  0xD800,   0xDBFF,   0xDC00,   0xDFFF,
                                  0xE000,  0xFDD0,  0xFFFD,  0xFFFE,  0xFFFF,   0x10000,  0x1F600,  0x10FFFF,
                                  0x110000, 0x13FFFF, 0x1FFFFF, 0x200000};
  for (const std::uint32_t point : points) {
    for (int bytes = 1; bytes <= 5; ++bytes) {
      // Skips forms too short for the value: 0x800 needs 12 bits and two bytes hold 11, so its
      // first row has three bytes and the longer ones are overlong.
      if (point >= (std::uint32_t{1} << capacity(bytes))) continue;
      const std::string sequence = spell(point, bytes);
      // Only the one-byte form is skipped; the overlong spellings of '/' contain no 0x2F byte and
      // stay in as rows to refuse.
      if (sequence.find('/') != std::string::npos) continue;  // '/' itself: the separator, no name
      const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
      // All three conditions are needed: 0x110000 in four bytes is the shortest spelling and no
      // surrogate, yet lies past the last code point. Noncharacters such as U+FFFE are valid UTF-8
      // and expected to be taken.
      const bool utf8 = bytes == shortest(point) && !surrogate && point <= 0x10FFFF;
      char label[64];
      std::snprintf(label, sizeof label, "U+%04X in %d", point, bytes);
      rows_of.push_back({sequence, utf8, label});
      // Cut short at every byte: no sequence of UTF-8 ends before its length.
      for (std::size_t cut = 1; cut < sequence.size(); ++cut) {
        // Whatever follows the cut, a '/', the "b" of the surrounding name or the end of the path,
        // is no continuation byte, so nothing can complete the sequence by chance.
        std::snprintf(label, sizeof label, "U+%04X in %d cut at %zu", point, bytes, cut);
        rows_of.push_back({sequence.substr(0, cut), false, label});
      }
    }
  }
  for (int byte = 0x80; byte < 0x100; ++byte) {
    char label[64];
    std::snprintf(label, sizeof label, "lone 0x%02X", byte);
    rows_of.push_back({std::string(1, static_cast<char>(byte)), false, label});
  }
  std::map<std::string, std::size_t> matrix;
  std::size_t rows = 0, wrong = 0;
  const auto judge = [&](const std::string& path, bool want_taken, std::string_view want_reason, const std::string& row) {
    const std::optional<std::string_view> reason = plain_path_refusal(path);
    // A refusal must give the wanted reason as well; being refused for some other cause counts as
    // wrong.
    const bool sound = want_taken ? !reason : (reason && reason->find(want_reason) != std::string_view::npos &&
                                               reason->starts_with(NOT_A_PATH_OF_PLAIN_NAMES));
    ++rows;
    wrong += sound ? 0 : 1;
    EXPECT_TRUE(sound) << row << ": " << (reason ? std::string(*reason) : "taken");
    ++matrix[std::string(want_taken ? "taken" : want_reason) + (sound ? "" : " WRONG")];
  };
  for (const Row& row : rows_of) {
    for (const bool inside : {false, true}) {
      const std::string name = inside ? "a" + row.sequence + "b" : row.sequence;
      for (std::size_t at = 0; at < 3; ++at) {
        std::vector<std::string> names = {"x", "y", "z"};
        names[at] = name;
        // Below U+0020 and U+007F: the control characters, refused as such.
        const bool control = std::any_of(name.begin(), name.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
        });
        // U+0080 and U+009F in their two-byte form are to be taken, as only the bytes below 0x20
        // and 0x7F count as control. The "." row is valid UTF-8 but no name when it stands alone;
        // inside "a.b" it is fine.
        const bool taken = row.utf8 && !control && name != ".";
        const std::string_view why = control ? "control" : name == "." ? NOT_A_PATH_OF_PLAIN_NAMES : "not UTF-8";
        judge(names[0] + "/" + names[1] + "/" + names[2], taken, why,
              row.label + (inside ? " inside a name" : " as a name") + " at " + std::to_string(at));
      }
    }
  }
  // Bounds in bytes, of names made of one character of each width.
  for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (const std::size_t size : {254, 255, 256, 257}) {
      // The remainder is filled with 'n' so that whole characters reach the exact size: 255 bytes
      // of a 4-byte character are 3 + 63 * 4. At 256 bytes there are just 64 characters, which
      // shows that bytes are counted.
      std::string name(size % character.size(), 'n');
      while (name.size() < size) name += character;
      const bool taken = name.size() <= 255;
      judge("x/" + name + "/z", taken, "a name in it is longer than 255 bytes",
            "a name of " + std::to_string(name.size()) + " bytes of " + std::to_string(character.size()) + "-byte characters");
    }
    for (const std::size_t size : {4094, 4095, 4096, 4097}) {
      // Names of 252 bytes or so of the character, '/' between, padded with ASCII to the exact size.
      const std::size_t per_name = 252 / character.size();
      std::string path;
      // The 8 bytes held back leave room for the '/' and at least seven 'n'. For 4095 the loop
      // stops after 16 names of 252 bytes at 4047; the '/' makes 4048 and 47 bytes of padding
      // follow.
      while (path.size() + 1 + per_name * character.size() <= size - 8) {
        if (!path.empty()) path += '/';
        for (std::size_t k = 0; k < per_name; ++k) path += character;
      }
      path += '/';
      path += std::string(size - path.size(), 'n');
      ASSERT_EQ(path.size(), size);
      judge(path, size <= 4095, "it is longer than 4095 bytes",
            "a path of " + std::to_string(size) + " bytes of " + std::to_string(character.size()) + "-byte characters");
    }
  }
  std::printf("plain_path_refusal over every UTF-8 spelling at every position, and the bounds in multibyte "
              "characters (%zu rows, %zu wrong)\n",
              rows, wrong);
  for (const auto& [cell, count] : matrix) std::printf("  %-40s %zu\n", cell.c_str(), count);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(ParsePath, HostileTextsAreRefused) {
  const std::string root = (base / "Repo").string();
  // With a working directory inside the repository, a relative text is refused for what it says
  // and not for want of a folder to start from. The loops use only EXPECT, so the reset at the end
  // is reached even when rows fail.
  set_call_working_directory_source([this]() -> std::optional<fs::path> { return base / "Repo"; });
  for (const auto& text : hostile_texts()) {
    if (text == "C:x") continue;  // a relative name on this system
    // Each text is tried on its own and behind the absolute root, where "a/../.." resolves to the
    // parent of "Repo" and so leaves it.
    for (const std::string& candidate : {text, root + "/" + text}) {
      auto r = parse_path(root, candidate);
      EXPECT_FALSE(r) << "accepted: " << (r ? std::string(r->text()) : "");
      if (!r) {
        EXPECT_TRUE(r.error().holds<error_set::InvalidPath>());
      }
    }
  }
  // Absolute texts outside the root are not trimmed to relative ones here, as
  // `repo_path_from_relative` does with "//x".
  for (std::string text : {"//x", "/", "//", "/../x"}) {
    EXPECT_FALSE(parse_path(root, text)) << text;
  }
  // NUL in the root is refused as well.
  EXPECT_FALSE(parse_path(root + std::string(1, '\0'), root + "/x"));
  set_call_working_directory_source({});
}

TEST(RepoPath, BuildersNeverStartWithASlash) {
  EXPECT_EQ(join_path_texts("", "//etc/passwd").cased, "etc/passwd");
  EXPECT_EQ(join_path_texts("/", "/etc").cased, "etc");
  EXPECT_EQ(join_path_texts("a", "//b").cased, "a//b");  // one '/' dropped, not a root
  EXPECT_EQ(join_path_texts("/base", "/x").cased, "/base/x");  // the first text is the caller's own start
  EXPECT_EQ(path_join_frozen(empty_path(), "/x").text(), "x");
  EXPECT_EQ(path_from_buffers(path_with_suffix(empty_path(), "//s")).text(), "s");
  // Filled by hand, without the join functions, to show that freezing itself trims the leading
  // slashes, and from both forms alike.
  RepoPathBuf raw;
  raw.cased = "//Etc";
  raw.folded = "//etc";
  auto frozen = path_from_buffers(raw);
  EXPECT_EQ(frozen.text(), "Etc");
  EXPECT_EQ(frozen.folded_text(), "etc");
  auto p = path_from_str("/etc/passwd");
  EXPECT_EQ(p.text(), "etc/passwd");
  EXPECT_EQ(absolute_os_path("/repo", p), fs::path("/repo/etc/passwd"));
  // An empty path gives the root without a trailing '/', which `fs::path` would compare as a
  // different path.
  EXPECT_EQ(absolute_os_path("/repo", empty_path()), fs::path("/repo"));
}

TEST(RepoPath, UndecodableNamesKeepTheirBytesWhenFolded) {
  auto ff = path_from_str("A\xff");
  auto fe = path_from_str("A\xfe");
  EXPECT_EQ(ff.folded_text(), "a\xff");
  EXPECT_EQ(fe.folded_text(), "a\xfe");
  // If folding replaced bad bytes with one common character, these two different names would
  // become equal and overlap.
  EXPECT_FALSE(paths_overlap(ff, fe));
  // One bad byte changes how the whole text is folded: "Ä" keeps its upper case here, while the
  // ASCII 'A' above is still lowered.
  EXPECT_EQ(path_from_str("\xC3\x84\xff").folded_text(), "\xC3\x84\xff");
}

}  // namespace
}  // namespace kestrine::paths
