// Names and paths at the system's limits through kestrine-probe. Every name
// length near the longest a folder can hold, and files whose paths below the
// tree run past what the kernel takes in one call, are committed, restored,
// switched and merged back byte-exact: after each step the tree holds exactly
// what a small model of the revisions says (path to bytes), and nothing under
// a temporary name is left. A restore killed at each of its file steps leaves
// nothing under a temporary name once the next restore and commit have run,
// and the tree ends exactly on the revision asked for.
//
// The working tree lies below a root long enough that the deep paths' whole
// text exceeds the kernel's limit; the test itself reaches them through
// folder descriptors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/storage/deep_tree.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::probe {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::entries_of;
using storage::testing::open_folder;
using storage::testing::path_components;
using storage::testing::read_all;
using storage::testing::TempFolder;
using storage::testing::UniqueFd;
using storage::testing::walk_tree;
using storage::testing::write_deep;
using testing::ProbeRun;

constexpr std::size_t kLongestPathArgument = 4095;  // PATH_MAX less its NUL
constexpr std::string_view kTemporarySuffix = ".~kestrinetemp";

// Path (below the tree, '/' between components) to bytes.
using Tree = std::map<std::string, std::string>;

// Every regular file below `root` but the repository's own folder, by path,
// walked through folder descriptors; the names of temporary form go to `strays`.
Tree tree_of(const stdfs::path& root, std::vector<std::string>* strays = nullptr) {
  Tree out;
  walk_tree(root, [&](int folder, const std::string& name, const std::string& path, unsigned char type) {
    if (strays && name.size() >= kTemporarySuffix.size() && name.ends_with(kTemporarySuffix)) {
      strays->push_back(path);
      return false;
    }
    if (type == DT_DIR) return true;
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC));
    out[path] = read_all(file.get());
    return false;
  });
  return out;
}

// Every folder's entries removed below `path` (a top-level folder of the tree), then the folder.
void remove_tree(const stdfs::path& root, const std::string& top) {
  UniqueFd base = open_folder(root);
  struct Level {
    UniqueFd folder;
    std::string name;
  };
  std::vector<Level> stack;
  stack.push_back(Level{UniqueFd(::openat(base.get(), top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), top});
  while (!stack.empty()) {
    Level& level = stack.back();
    std::string folder_below;
    for (const auto& [name, type] : entries_of(level.folder.get())) {
      if (type == DT_DIR) {
        folder_below = name;
        break;
      }
      ::unlinkat(level.folder.get(), name.c_str(), 0);
    }
    if (!folder_below.empty()) {
      stack.push_back(
          Level{UniqueFd(::openat(level.folder.get(), folder_below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                folder_below});
      continue;
    }
    const std::string name = level.name;
    stack.pop_back();
    ::unlinkat(stack.empty() ? base.get() : stack.back().folder.get(), name.c_str(), AT_REMOVEDIR);
  }
}

// Bytes of a file of the model: every byte value, and its own mark.
std::string content_for(const std::string& mark) {
  std::string bytes = mark + "\n";
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes + mark;
}

struct Probe {
  TempFolder temp;
  stdfs::path work;
  std::vector<std::string> matrix;

  // A tree below a root of `root_length` bytes, so that paths below it cross the kernel's limit
  // where the test wants them to.
  explicit Probe(std::size_t root_length = 0) {
    stdfs::path root = temp.path() / "w";
    const std::size_t have = root.native().size();
    if (root_length > have + 1) root = temp.path() / ("w" + std::string(root_length - have - 1, 'w'));
    work = root;
    stdfs::create_directories(work);
    must({"init", work.string()});
  }
  std::size_t root_length() const { return work.native().size(); }

  ProbeRun run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    return testing::run_probe(args, temp.path(), std::nullopt, environment);
  }
  nlohmann::json must(const std::vector<std::string>& args) {
    ProbeRun r = run(args);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << r.story().substr(0, 2000);
    return r.line;
  }
  std::string commit(const std::string& message) {
    return must({"commit", work.string(), "-m", message}).value("revision", "");
  }
  // The tree against the model after `step`: exact paths and bytes, nothing under a temporary name.
  void expect_tree(const Tree& model, const std::string& step) {
    std::vector<std::string> strays;
    const Tree found = tree_of(work, &strays);
    std::size_t wrong = 0;
    for (const auto& [path, bytes] : model) {
      auto at = found.find(path);
      if (at == found.end() || at->second != bytes) {
        ++wrong;
        ADD_FAILURE() << step << ": " << (at == found.end() ? "missing" : "other bytes at") << " a path of "
                      << path.size() << " bytes, last name of " << path_components(path).back().size() << " bytes";
      }
    }
    for (const auto& [path, bytes] : found) {
      if (!model.contains(path)) {
        ++wrong;
        ADD_FAILURE() << step << ": a path of " << path.size() << " bytes is not in the revision";
      }
    }
    for (const std::string& stray : strays) ADD_FAILURE() << step << ": left under a temporary name: " << stray;
    matrix.push_back(step + ": " + std::to_string(model.size()) + " files, " +
                     (wrong == 0 && strays.empty() ? "exact" : std::to_string(wrong) + " wrong"));
  }
  void print(const std::string& title) {
    std::printf("%s\n", title.c_str());
    for (const std::string& row : matrix) std::printf("  %s\n", row.c_str());
  }
};

Tree merged(Tree a, const Tree& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// A branch `side` made at revision `from` (whose tree is `base`) and given one file of its own, switched
// to and back from the branch whose tree is `on_main`, then merged with it: every switch and the
// merge must write their trees exactly. Answers the merge's answer.
nlohmann::json switch_away_and_merge_back(Probe& p, const std::string& from, const Tree& base, const Tree& on_main) {
  p.must({"branch", p.work.string(), "side", "--from", from});
  p.must({"switch", p.work.string(), "side"});
  p.expect_tree(base, "switch to a branch without them");
  write_deep(p.work, "side.txt", content_for("side"));
  p.commit("side");
  const Tree side = merged(base, Tree{{"side.txt", content_for("side")}});
  p.must({"switch", p.work.string(), "main"});
  p.expect_tree(on_main, "switch back");
  p.must({"switch", p.work.string(), "side"});
  p.expect_tree(side, "switch to the other branch");
  const nlohmann::json merge = p.must({"merge", p.work.string(), "main"});
  p.expect_tree(merged(side, on_main), "merge of the branch holding them");
  return merge;
}

// The longest name a folder of the tree can hold, and the 16 lengths up to it: a file of each
// length (an ASCII name, and a name of two-byte letters where the length allows), and a folder of
// each length holding a file. Committed, restored away and back, switched away and back, and
// merged in from another branch, the tree is each time exactly its revision.
TEST(ProbeLongNames, EveryNameLengthUpToTheFoldersLimitRoundTrips) {
  Probe p;
  const long longest = ::pathconf(p.work.c_str(), _PC_NAME_MAX);
  ASSERT_GE(longest, 16);
  Tree base{{"keep.txt", content_for("keep")}};
  Tree names;
  for (long length = longest - 15; length <= longest; ++length) {
    const std::string tag = std::to_string(length);
    const std::string ascii = tag + "-" + std::string(static_cast<std::size_t>(length) - tag.size() - 5, 'n') + ".txt";
    names[ascii] = content_for("ascii " + tag);
    // "é" is two bytes: names of an even length left after the tag are made of it.
    const std::size_t room = static_cast<std::size_t>(length) - tag.size() - 1;
    if (room % 2 == 0) {
      std::string wide = tag + "-";
      for (std::size_t i = 0; i < room / 2; ++i) wide += "\xC3\xA9";
      names[wide] = content_for("wide " + tag);
    }
    names[tag + "+" + std::string(static_cast<std::size_t>(length) - tag.size() - 1, 'd') + "/inner.txt"] =
        content_for("folder " + tag);
  }
  for (const auto& [path, bytes] : base) write_deep(p.work, path, bytes);
  const std::string a = p.commit("base");
  for (const auto& [path, bytes] : names) write_deep(p.work, path, bytes);
  const std::string b = p.commit("long names");
  const Tree with_names = merged(base, names);
  p.expect_tree(with_names, "commit");

  p.must({"restore", p.work.string(), a});
  p.expect_tree(base, "restore to the revision before them");
  p.must({"restore", p.work.string(), b});
  p.expect_tree(with_names, "restore back");

  // Switched to a branch without them and back, then merged in: the merge writes every long name
  // onto the other branch.
  const nlohmann::json merge = switch_away_and_merge_back(p, a, base, with_names);
  EXPECT_TRUE(merge.contains("other_parent")) << merge.dump();
  const ProbeRun again = p.run({"commit", p.work.string(), "-m", "nothing"});
  EXPECT_FALSE(again.ok()) << "the merge left something uncommitted: " << again.story();
  p.must({"verify", p.work.string()});
  p.print("names of " + std::to_string(longest - 15) + " to " + std::to_string(longest) + " bytes (" +
          std::to_string(names.size()) + " paths):");
}

// Files whose whole path (the tree's root included) is a few bytes short of the kernel's limit,
// at it, and past it, up to the longest path a revision holds (its own text of kLongestPathArgument
// bytes) and one 505 folders deep: committed, restored away and back, switched away and back and
// merged in exactly; an edit of the deepest file is committed and restored over; once the user
// removes the deep folders, the next commit and restore go on as usual.
TEST(ProbeLongNames, PathsAroundTheKernelsLimitRoundTrip) {
  Probe p(200);
  const std::size_t root = p.root_length() + 1;  // the root and the slash after it
  ASSERT_LT(root + 64, kLongestPathArgument);
  Tree base{{"keep.txt", content_for("keep")}};
  Tree deep;
  // A path of `total` bytes below top folder `top`: folders of 100 bytes, then the file's name.
  auto path_of_length = [](const std::string& top, std::size_t total) {
    std::string path = top;
    while (total - path.size() > 100 + 1 + 20) path += "/" + std::string(100 - 1, 'f') + "x";
    const std::size_t name = total - path.size() - 1;
    return path + "/" + std::string(name, 'e');
  };
  std::vector<std::size_t> wholes;  // the whole path's length, the root's included
  for (long delta : {-3L, -1L, 0L, 1L, 2L, 50L}) {
    wholes.push_back(static_cast<std::size_t>(static_cast<long>(kLongestPathArgument) + delta));
  }
  for (std::size_t whole : wholes) {
    deep[path_of_length("at" + std::to_string(whole), whole - root)] = content_for("whole " + std::to_string(whole));
  }
  deep[path_of_length("longest", kLongestPathArgument)] = content_for("the longest path");
  {
    std::string path = "many";
    for (int i = 0; i < 504; ++i) path += "/abcdefg";
    path += "/" + std::string(4080 - path.size() - 1, 'z');
    ASSERT_EQ(path.size(), 4080u);
    deep[path] = content_for("505 folders deep");
  }
  for (const auto& [path, bytes] : base) write_deep(p.work, path, bytes);
  const std::string a = p.commit("base");
  for (const auto& [path, bytes] : deep) write_deep(p.work, path, bytes);
  const std::string b = p.commit("deep paths");
  ASSERT_FALSE(b.empty());
  const Tree with_deep = merged(base, deep);
  p.expect_tree(with_deep, "commit");
  p.must({"restore", p.work.string(), a});
  p.expect_tree(base, "restore to the revision before them");
  p.must({"restore", p.work.string(), b});
  p.expect_tree(with_deep, "restore back");
  p.must({"verify", p.work.string()});

  // The deepest file edited, committed, and restored over.
  const std::string deepest = path_of_length("longest", kLongestPathArgument);
  write_deep(p.work, deepest, content_for("edited at the bottom"));
  const std::string c = p.commit("edit at the bottom");
  Tree edited = with_deep;
  edited[deepest] = content_for("edited at the bottom");
  p.must({"restore", p.work.string(), b});
  p.expect_tree(with_deep, "restore over the edit");
  p.must({"restore", p.work.string(), c});
  p.expect_tree(edited, "restore onto the edit");

  switch_away_and_merge_back(p, a, base, edited);
  p.must({"verify", p.work.string()});
  const Tree side = merged(base, Tree{{"side.txt", content_for("side")}});

  // The user removes them: the next commit and restore go on.
  for (const auto& [path, bytes] : deep) remove_tree(p.work, path_components(path).front());
  p.commit("without the deep folders");
  p.expect_tree(side, "commit after removing them");
  p.must({"restore", p.work.string(), c});
  p.expect_tree(edited, "restore after removing them");
  p.must({"verify", p.work.string()});
  p.print("paths of " + std::to_string(wholes.front()) + " to " + std::to_string(root + kLongestPathArgument) +
          " bytes from the root (" + std::to_string(deep.size()) + " files):");
}

// A restore of long names and deep paths killed just before each of its writes and renames in
// turn: the next restore onto the same revision finishes it exactly, a commit after it finds
// nothing to take, and nothing under a temporary name is left anywhere; a restore killed the same
// way and followed by a restore back to where it started ends on that revision.
TEST(ProbeLongNames, ARestoreKilledAtEachStepIsFinishedAndLeavesNoTemporary) {
  Probe p(200);
  const long longest = ::pathconf(p.work.c_str(), _PC_NAME_MAX);
  Tree base{{"keep.txt", content_for("keep")}};
  Tree files;
  files[std::string(static_cast<std::size_t>(longest), 'n')] = content_for("longest name");
  files[std::string(static_cast<std::size_t>(longest) - 10, 'm')] = content_for("long name");
  // Its own text as long as a revision's path can be: the longest name below folders of 100 bytes.
  std::string deep = "deep";
  while (deep.size() + 100 + 1 + static_cast<std::size_t>(longest) <= kLongestPathArgument) {
    deep += "/" + std::string(99, 'f');
  }
  files[deep + "/" + std::string(static_cast<std::size_t>(longest), 'z')] = content_for("deep, long name");
  files[deep + "/small.txt"] = content_for("deep");
  for (const auto& [path, bytes] : base) write_deep(p.work, path, bytes);
  const std::string a = p.commit("base");
  for (const auto& [path, bytes] : files) write_deep(p.work, path, bytes);
  const std::string b = p.commit("long");
  const Tree with_files = merged(base, files);
  p.must({"restore", p.work.string(), a});
  std::size_t kills = 0;
  for (const char* step : {"write", "rename"}) {
    for (int n = 1; n < 40; ++n) {
      const std::string at = std::string(step) + ":" + std::to_string(n);
      const ProbeRun killed = p.run({"restore", p.work.string(), b}, {"KESTRINE_PROBE_KILL_AT=" + at});
      if (!killed.killed) {
        EXPECT_TRUE(killed.ok()) << at << ": " << killed.story();
        p.expect_tree(with_files, at + " never reached: the restore ends on its revision");
        p.must({"restore", p.work.string(), a});
        break;
      }
      ++kills;
      if (n % 2 == 1) {
        // Finished by the same restore.
        p.must({"restore", p.work.string(), b});
        p.expect_tree(with_files, "killed before " + at + ", restored again");
        const ProbeRun nothing = p.run({"commit", p.work.string(), "-m", "nothing"});
        EXPECT_FALSE(nothing.ok()) << at << ": a commit took something of the killed restore: " << nothing.story();
        p.expect_tree(with_files, "killed before " + at + ", then a commit");
      } else {
        // Taken back by a restore to where it started.
        p.must({"restore", p.work.string(), a});
        p.expect_tree(base, "killed before " + at + ", restored back");
        p.must({"restore", p.work.string(), b});
        p.expect_tree(with_files, "killed before " + at + ", restored back and again");
      }
      p.must({"restore", p.work.string(), a});
      p.expect_tree(base, "killed before " + at + ", restored to the start");
    }
  }
  EXPECT_GT(kills, 4u);
  p.must({"verify", p.work.string()});
  p.print("a restore killed at each write and rename (" + std::to_string(kills) + " kills):");
}

}  // namespace
}  // namespace kestrine::probe
