// What a merge or a restore may write over, and what taking one back may
// touch, through `kestrine-probe` as a user runs them: every kind of thing of
// the user's in the way of a merge (an untracked file, folder or link, an
// uncommitted mode change) is refused before anything is written; a failed
// merge and a restore that stopped part-way take back only the files they
// wrote themselves, known by the identity noted before each was written,
// never a file the user wrote since, whatever bytes it holds, nor anything of
// the user's under a name like the library's temporaries. Each test
// enumerates its rows at run time, derives what each ends in from a small
// model and prints its matrix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/fsutil/fsutil.h"
#include "kestrine/revision/fs/side_files.h"
#include "kestrine/revision/fs/write_record.h"
#include "kestrine/storage/payload_file.h"
#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/revision/fs/recorded_names.h"
#include "tests/kestrine/storage/deep_tree.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::merge {
namespace {

namespace stdfs = std::filesystem;
using probe::testing::ProbeRun;
using probe::testing::run_probe;
using storage::testing::read_bytes;
using storage::testing::entries_of;
using storage::testing::open_folder;
using storage::testing::open_folder_at;
using storage::testing::read_all;
using storage::testing::TempFolder;
using storage::testing::UniqueFd;
using storage::testing::walk_tree;
using storage::testing::write_bytes;
using storage::testing::write_deep;

// ---------------------------------------------------------------------------
// The tree as the user sees it: every entry outside the repository's folder,
// folders and links included, with content, link target and executable bit.

struct Entry {
  char kind = 'f';  // f file, d folder, l link, p anything else (a pipe, a device)
  std::string content;
  bool executable = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;

bool is_scratch(const std::string& path) {
  return path.size() >= 14 && path.compare(path.size() - 14, 14, ".~kestrinetemp") == 0;
}

// `base` / a folder named `letter`, below as many folders of up to 200
// letters as make the whole path at least `length` bytes long.
stdfs::path long_root(const stdfs::path& base, std::size_t length, char letter) {
  stdfs::path out = base;
  while (out.native().size() + 2 < length) {
    out /= std::string(std::min<std::size_t>(200, length - out.native().size() - 1), letter);
  }
  return out / std::string(1, letter);
}

// The tree below `root` (walked through folder descriptors, so that paths
// past the kernel's one-call limit are read too); entries under a temporary
// name go to `strays` when asked for, else are left out.
Tree tree_of(const stdfs::path& root, std::vector<std::string>* strays = nullptr) {
  Tree out;
  walk_tree(root, [&](int folder, const std::string& name, const std::string& relative, unsigned char) {
    if (is_scratch(relative)) {
      if (strays) strays->push_back(relative);
      return false;
    }
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
      target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      out[relative] = Entry{'l', target, false};
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      out[relative] = Entry{'d', "", false};
      return true;
    }
    if (!S_ISREG(st.st_mode)) {  // a pipe or a device: never opened
      out[relative] = Entry{'p', "", false};
      return false;
    }
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    out[relative] = Entry{'f', read_all(file.get()), (st.st_mode & S_IXUSR) != 0};
    return false;
  });
  return out;
}

// The user's tree below `work`: all of it but the repository's own folder.
Tree user_tree(const stdfs::path& work, std::vector<std::string>* strays = nullptr) {
  Tree tree = tree_of(work, strays);
  std::erase_if(tree, [](const auto& entry) {
    return entry.first == ".kestrine" || entry.first.rfind(".kestrine/", 0) == 0;
  });
  return tree;
}

// Everything in the folder at `root`, however deep, removed through folder descriptors.
void remove_below(const stdfs::path& root) {
  std::vector<std::pair<UniqueFd, std::string>> stack;  // a folder and its name in the one above
  stack.emplace_back(open_folder(root), "");
  while (!stack.empty()) {
    const int folder = stack.back().first.get();
    if (folder < 0) return;
    std::string below;
    for (const auto& [name, type] : entries_of(folder)) {
      struct stat st {};
      if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        below = name;
        break;
      }
      ::unlinkat(folder, name.c_str(), 0);
    }
    if (!below.empty()) {
      stack.emplace_back(open_folder_at(folder, below), below);
      continue;
    }
    const std::string name = stack.back().second;
    stack.pop_back();
    if (!stack.empty()) ::unlinkat(stack.back().first.get(), name.c_str(), AT_REMOVEDIR);
  }
}

std::string differences(const Tree& want, const Tree& got) {
  std::string out;
  for (const auto& [path, entry] : want) {
    auto found = got.find(path);
    if (found == got.end()) {
      out += " lost " + path + ";";
    } else if (!(found->second == entry)) {
      out += " changed " + path + ";";
    }
  }
  for (const auto& [path, entry] : got) {
    if (!want.count(path)) out += " new " + path + ";";
  }
  return out;
}

// What a kill at one count left, as a search for a stop again sees it.
enum class StopSeen { Sought, Other, RanThrough };

// The kill count nearest `at` whose stop is the one sought (`at` first, then one more and one
// less, and so on); none once the counts below it reach 0 and the operation runs through above
// it, or past `limit` either way. The count of writes before a given step of a merge is not the
// same from one run of it to the next: the merge writes the files of different folders side by
// side, so the order of their writes among the others is the threads' (and a fresh repository's
// store takes another number of writes before the merge's first file, as its contents' names
// differ), so the stop is looked for by what it leaves, not in a window of counts.
std::optional<int> nearest_stop(int at, const std::function<StopSeen(int)>& seen, int limit = 1000) {
  bool above = true;
  for (int d = 0; d <= limit; ++d) {
    const bool below = at - d >= 1;
    if (!above && !below) break;
    if (above) {
      const StopSeen up = seen(at + d);
      if (up == StopSeen::Sought) return at + d;
      if (up == StopSeen::RanThrough) above = false;
    }
    if (d > 0 && below && seen(at - d) == StopSeen::Sought) return at - d;
  }
  return std::nullopt;
}

// The merge of "side" killed at `kill` in a fresh copy of `work` made at `stopped` (what stood
// there before removed), run from `scratch`.
ProbeRun killed_merge_copy(const stdfs::path& work, const stdfs::path& stopped, const stdfs::path& scratch,
                           const std::string& kill) {
  stdfs::remove_all(stopped);
  stdfs::copy(work, stopped, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  return run_probe({"merge", stopped.string(), "side"}, scratch, std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + kill});
}

// The first kill, at "rename:N" then "write:N" (N from 1), that stops the merge of "side" in a
// fresh copy of `work` made at `stopped` recorded, with the user's files as `mine` and no
// temporary left (a copy of the stop would hold it as another file, no longer the merge's); ""
// where none does before the merge runs through.
std::string merge_kill_before_its_first_write(const stdfs::path& work, const stdfs::path& stopped,
                                              const stdfs::path& scratch, const Tree& mine) {
  for (const char* step : {"rename", "write"}) {
    for (int n = 1; n < 60; ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      if (!killed_merge_copy(work, stopped, scratch, kill).killed) break;
      const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch);
      const bool recorded = logged.ok() && !logged.line["staged"].is_null();
      std::vector<std::string> strays;
      if (recorded && differences(mine, user_tree(stopped, &strays)).empty() && strays.empty()) return kill;
    }
  }
  return "";
}

std::string bytes_of(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

void set_executable(const stdfs::path& file) {
  stdfs::permissions(file, stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                     stdfs::perm_options::add);
}

// One working copy driven through the probe.
class Copy {
 public:
  // A working copy below a root of at least `root_length` bytes, so that
  // paths below it can cross the kernel's one-call limit.
  explicit Copy(std::size_t root_length = 0) {
    work_ = long_root(temp_.path(), root_length, 'w');
    stdfs::create_directories(work_.parent_path());
    make_dir();
  }
  ~Copy() { remove_below(temp_.path()); }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  const stdfs::path& work() const { return work_; }
  ProbeRun run(std::vector<std::string> args, std::vector<std::string> environment = {}) {
    ++runs_;
    return run_probe(args, temp_.path(), std::nullopt, environment);
  }
  // The operation, which must answer ok; its JSON line.
  nlohmann::json must(std::vector<std::string> args) {
    ProbeRun answer = run(args);
    if (!answer.ok()) throw std::runtime_error(args.front() + ": " + answer.story());
    return answer.line;
  }
  std::string commit() { return must({"commit", work_.string()})["revision"].get<std::string>(); }
  // What the working copy holds committed, then a branch "side" made there
  // with `change` committed on it, and the copy back on main: the other
  // side of a merge of "side". The side's revision.
  std::string commit_on_side(const std::function<void()>& change) {
    commit();
    must({"branch", work_.string(), "side"});
    must({"switch", work_.string(), "side"});
    change();
    const std::string head = commit();
    must({"switch", work_.string(), "main"});
    return head;
  }
  std::string current() { return must({"files", work_.string()})["revision"].get<std::string>(); }
  // The committed files (not folders) of the current revision: path -> hash.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    const nlohmann::json listed = must({"files", work_.string()});
    for (const auto& file : listed["files"]) {
      if (file.value("folder", false)) continue;
      out[file["path"].get<std::string>()] = file.value("hash", "");
    }
    return out;
  }
  std::size_t runs() const { return runs_; }

 private:
  void make_dir() {
    must({"init", work_.string()});
  }
  TempFolder temp_;
  stdfs::path work_ = temp_.path() / "w";
  std::size_t runs_ = 0;
};

// The stored copy of `content` in the immutable store, one byte flipped:
// a damaged packfile. False when no store file holds it.
bool damage_stored(const stdfs::path& work, const std::string& content) {
  const std::string needle = content.substr(content.size() / 3, 64);
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(work / ".kestrine" / "immutable", ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string bytes = read_bytes(it->path());
    const auto at = bytes.find(needle);
    if (at == std::string::npos) continue;
    bytes[at + 7] = static_cast<char>(bytes[at + 7] ^ 0x5a);
    write_bytes(it->path(), bytes);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Obstacles: what of the user's stands at a path the merge writes.

struct Obstacle {
  std::string name;
  bool tracked_base;  // the path holds a committed file before either side changes it
  std::function<void(const stdfs::path& at)> make;
};

const std::vector<Obstacle>& obstacles() {
  static const std::vector<Obstacle> list = {
      {"untracked file", false, [](const stdfs::path& at) { write_bytes(at, "my untracked notes\n"); }},
      {"untracked folder", false, [](const stdfs::path& at) { write_bytes(at / "mine.txt", "my own file\n"); }},
      {"link (untracked)", false, [](const stdfs::path& at) { stdfs::create_symlink("/tmp", at); }},
      {"link over the file", true,
       [](const stdfs::path& at) {
         stdfs::remove(at);
         stdfs::create_symlink("elsewhere", at);
       }},
      {"uncommitted mode change", true, [](const stdfs::path& at) { set_executable(at); }},
  };
  return list;
}

struct Incoming {
  std::string name;
  bool needs_tracked_base;
  bool writes_folder;  // what the merge puts at the path is a folder
  std::function<void(const stdfs::path& at)> change;
};

const std::vector<Incoming>& incomings() {
  static const std::vector<Incoming> list = {
      {"adds a file", false, false, [](const stdfs::path& at) { write_bytes(at, "the other side's file\n"); }},
      {"adds a folder", false, true, [](const stdfs::path& at) { write_bytes(at / "in.txt", "inside\n"); }},
      {"edits the file", true, false, [](const stdfs::path& at) { write_bytes(at, "edited there\n"); }},
      {"deletes the file", true, false, [](const stdfs::path& at) { stdfs::remove(at); }},
      {"makes the file a folder", true, true,
       [](const stdfs::path& at) {
         stdfs::remove(at);
         write_bytes(at / "in.txt", "inside\n");
       }},
  };
  return list;
}

// The model: whether merging the incoming change over the obstacle would
// replace or remove something of the user's. Only an untracked folder under
// an incoming folder survives the merge (the merge writes beside its file).
bool refused(const Obstacle& obstacle, const Incoming& incoming) {
  if (obstacle.name == "untracked folder") return !incoming.writes_folder;
  return true;
}

TEST(MergeObstacles, EveryKindInTheWayIsRefusedBeforeAnythingIsWritten) {
  std::string matrix;
  std::size_t rows = 0;
  for (const std::string depth : {"x", "d/x"}) {
    for (const Obstacle& obstacle : obstacles()) {
      for (const Incoming& incoming : incomings()) {
        if (incoming.needs_tracked_base != obstacle.tracked_base) continue;
        const std::string name = depth + ": " + obstacle.name + " / other side " + incoming.name;
        SCOPED_TRACE(name);
        ++rows;
        Copy copy;
        const stdfs::path& w = copy.work();
        write_bytes(w / "k.txt", "k\n");
        if (depth != "x") write_bytes(w / "d" / "y", "beside\n");
        if (obstacle.tracked_base) write_bytes(w / depth, "the committed file\n");
        copy.commit_on_side([&] { incoming.change(w / depth); });
        obstacle.make(w / depth);
        const Tree before = tree_of(w);
        const std::string revision = copy.current();
        const ProbeRun merged = copy.run({"merge", w.string(), "side"});
        const bool expect_refused = refused(obstacle, incoming);
        std::string cell;
        if (expect_refused) {
          EXPECT_FALSE(merged.ok()) << merged.story();
          EXPECT_EQ(merged.line.value("code", ""), "LocalModifications") << merged.story();
          EXPECT_NE(merged.out.find(depth), std::string::npos) << "the refusal names the path: " << merged.story();
          EXPECT_EQ(differences(before, tree_of(w)), "");
          EXPECT_EQ(copy.current(), revision);
          // Nothing was recorded: the same merge is refused the same way, not as one in progress.
          const ProbeRun again = copy.run({"merge", w.string(), "side"});
          EXPECT_EQ(again.line.value("code", ""), "LocalModifications") << again.story();
          // Killed at any of its first writes, and a commit after it: the user's item stays.
          for (int k = 1; k <= 3; ++k) {
            const ProbeRun killed =
                copy.run({"merge", w.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=write:" + std::to_string(k)});
            EXPECT_FALSE(killed.ok()) << killed.story();
          }
          // A link alone is nothing to commit.
          const ProbeRun committed = copy.run({"commit", w.string()});
          EXPECT_TRUE(committed.ok() || committed.line.value("code", "") == "NothingStaged") << committed.story();
          const Tree after = tree_of(w);
          for (const auto& [path, entry] : before) {
            if (path == depth || path.rfind(depth + "/", 0) == 0) {
              EXPECT_TRUE(after.count(path) && after.at(path) == entry) << "lost after the commit: " << path;
            }
          }
          cell = merged.ok() ? "merged (WRONG)" : "refused";
        } else {
          EXPECT_TRUE(merged.ok()) << merged.story();
          const Tree after = tree_of(w);
          for (const auto& [path, entry] : before) {
            if (path.rfind(depth + "/", 0) == 0) {
              EXPECT_TRUE(after.count(path) && after.at(path) == entry) << "lost: " << path;
            }
          }
          EXPECT_TRUE(after.count(depth + "/in.txt"));
          cell = merged.ok() ? "merged beside it" : "refused (WRONG)";
        }
        char line[200];
        std::snprintf(line, sizeof line, "%-58s %s\n", name.c_str(), cell.c_str());
        matrix += line;
      }
    }
  }
  std::printf("merge over what the user has at a path it writes (%zu rows)\n%s", rows, matrix.c_str());
}

// The permission bits a revision does not keep (who may read or write a
// file, set-id bits) are the user's local state: a file the merge writes, by
// any of its kinds of write (a text merged clean, the other side's content
// taken whole, a text merged with conflict markers), keeps them as the user
// set them, its execute bits changed only where the other side changed the
// executable bit. Every mode the user may set, crossed with every kind of
// write and every change of the bit on the other side.
TEST(MergeObstacles, AMergedFileKeepsTheUsersPermissionBits) {
  // The model: the user's bits, the execute bit of each class that may read
  // the file added or taken away only where the owner's differs from the
  // bit the merge keeps.
  auto expected_mode = [](unsigned mode, bool executable) {
    if (((mode & 0100) != 0) == executable) return mode;
    return executable ? mode | ((mode & 0444) >> 2) : mode & ~0111u;
  };
  enum class Write { Clean, Theirs, Conflicted };
  const std::vector<std::pair<Write, std::string>> writes = {
      {Write::Clean, "merged clean"}, {Write::Theirs, "taken whole"}, {Write::Conflicted, "conflicted"}};
  std::string matrix;
  std::size_t rows = 0;
  for (const unsigned mode : {0444u, 0400u, 0600u, 0640u, 0755u, 0700u}) {
    for (const auto& [write, write_name] : writes) {
      for (const bool bit_changed : {false, true}) {
        const bool committed_bit = (mode & 0100) != 0;
        const bool merged_bit = bit_changed ? !committed_bit : committed_bit;
        const unsigned want = expected_mode(mode, merged_bit);
        char name[120];
        std::snprintf(name, sizeof name, "%04o, %s, other side %s", mode, write_name.c_str(),
                      bit_changed ? (merged_bit ? "sets +x" : "clears +x") : "keeps the bit");
        SCOPED_TRACE(name);
        ++rows;
        auto set_up = [&](Copy& copy) {
          const stdfs::path& w = copy.work();
          write_bytes(w / "x", "1\n2\n3\n4\n");
          if (committed_bit) set_executable(w / "x");
          copy.commit_on_side([&] {
            write_bytes(w / "x", "1\n2\n3\nside\n");
            if (bit_changed) {
              stdfs::permissions(w / "x", stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec,
                                 merged_bit ? stdfs::perm_options::add : stdfs::perm_options::remove);
            }
          });
          if (write != Write::Theirs) {
            write_bytes(w / "x", write == Write::Clean ? "main\n2\n3\n4\n" : "1\n2\n3\nmain\n");
            copy.commit();
          }
          stdfs::permissions(w / "x", static_cast<stdfs::perms>(mode));
        };
        const std::string expected_code = write == Write::Conflicted ? "Conflict" : "";
        Copy copy;
        set_up(copy);
        const stdfs::path& w = copy.work();
        const ProbeRun merged = copy.run({"merge", w.string(), "side"});
        const unsigned now = static_cast<unsigned>(stdfs::status(w / "x").permissions());
        EXPECT_EQ(merged.line.value("code", ""), expected_code) << merged.story();
        if (write == Write::Conflicted) {
          EXPECT_NE(read_bytes(w / "x").find("side"), std::string::npos) << "the markers hold both sides";
        } else {
          EXPECT_EQ(read_bytes(w / "x"), write == Write::Clean ? "main\n2\n3\nside\n" : "1\n2\n3\nside\n");
        }
        EXPECT_EQ(now, want) << std::oct << "mode " << now << ", want " << want;
        char line[200];
        std::snprintf(line, sizeof line, "%-42s want %04o: %04o %s\n", name, want, now,
                      merged.line.value("code", "ok").c_str());
        matrix += line;
      }
    }
  }
  std::printf("the user's permission bits across a merge (%zu rows)\n%s", rows, matrix.c_str());
}

// A text `name` committed as four lines, its last line edited on a branch
// "side", and on main (where the copy ends, with the edit left to commit)
// written as `mine`: apart from the other side's line, or over it.
void edit_on_both_sides(Copy& copy, const std::string& name, const std::string& mine) {
  const stdfs::path& w = copy.work();
  write_bytes(w / name, "1\n2\n3\n4\n");
  copy.commit_on_side([&] { write_bytes(w / name, "1\n2\n3\nside\n"); });
  write_bytes(w / name, mine);
}

// Something of the user's at the name a side file of `x` would take
// (`x~mine`, `x~base`, `x~theirs`), of each kind, while both sides edit `x`
// apart (a clean merge) or over one line (a conflict): the merge answers as
// it would without the item, and leaves the item, and all below it, exactly
// as it was.
TEST(MergeObstacles, ASideFileNeverTakesTheNameOfSomethingThatExists) {
  const std::vector<std::pair<std::string, std::function<void(const stdfs::path&, const stdfs::path&)>>> kinds = {
      {"file", [](const stdfs::path& at, const stdfs::path&) { write_bytes(at, "my own notes\n"); }},
      {"link to a file outside",
       [](const stdfs::path& at, const stdfs::path& outside) { stdfs::create_symlink(outside / "file", at); }},
      {"link to nothing", [](const stdfs::path& at, const stdfs::path&) { stdfs::create_symlink("nowhere", at); }},
      {"folder with a file", [](const stdfs::path& at, const stdfs::path&) { write_bytes(at / "k", "keep\n"); }},
  };
  std::string matrix;
  for (const bool apart : {true, false}) {
    for (const std::string suffix : {"~mine", "~base", "~theirs"}) {
      for (const auto& [kind, make] : kinds) {
        const std::string name =
            std::string(apart ? "edits apart, " : "one line, ") + "x" + suffix + " is a " + kind;
        SCOPED_TRACE(name);
        Copy copy;
        const stdfs::path& w = copy.work();
        TempFolder outside;
        write_bytes(outside.path() / "file", "outside\n");
        write_bytes(w / "x", "1\n2\n3\n4\n");
        copy.commit_on_side([&] { write_bytes(w / "x", "1\n2\n3\nside\n"); });
        write_bytes(w / "x", apart ? "main\n2\n3\n4\n" : "1\n2\n3\nmain\n");
        copy.commit();
        make(w / ("x" + suffix), outside.path());
        Tree mine;
        for (const auto& [path, entry] : tree_of(w)) {
          if (path.rfind("x" + suffix, 0) == 0) mine[path] = entry;
        }
        const ProbeRun merged = copy.run({"merge", w.string(), "side"});
        const Tree after = tree_of(w);
        std::string lost;
        for (const auto& [path, entry] : mine) {
          if (!after.count(path) || !(after.at(path) == entry)) lost += path + " ";
        }
        EXPECT_EQ(merged.line.value("code", ""), apart ? "" : "Conflict") << merged.story();
        EXPECT_EQ(lost, "") << "the user's item was replaced: " << merged.story();
        EXPECT_EQ(read_bytes(outside.path() / "file"), "outside\n");
        char line[200];
        std::snprintf(line, sizeof line, "%-54s %-10s %s\n", name.c_str(), merged.line.value("code", "ok").c_str(),
                      lost.empty() ? "kept" : ("LOST " + lost).c_str());
        matrix += line;
      }
    }
  }
  std::printf("a merge beside the user's item at a side file's name\n%s", matrix.c_str());
}

// A text file under a name near the folder's limit, edited on both sides
// apart or over one line: the merge goes as it goes for a short name (clean
// with both edits, or a conflict the commit stops at), whatever names its
// side files would need.
TEST(MergeObstacles, ATextUnderANameNearTheLimitMergesAsAShortOneDoes) {
  std::string matrix;
  for (const bool apart : {true, false}) {
    for (const std::size_t length : {std::size_t{8}, std::size_t{248}, std::size_t{249}, std::size_t{255}}) {
      const std::string name(length, 'n');
      Copy copy;
      const stdfs::path& w = copy.work();
      edit_on_both_sides(copy, name, apart ? "main\n2\n3\n4\n" : "1\n2\n3\nmain\n");
      copy.commit();
      const ProbeRun merged = copy.run({"merge", w.string(), "side"});
      const std::string code = merged.line.value("code", "ok");
      const std::string error = merged.line.value("error", "").substr(0, 40);
      matrix += std::string(apart ? "edits apart, " : "one line,    ") + "name of " + std::to_string(length) +
                " bytes: " + code + (merged.ok() || code == "Conflict" ? "" : " " + error) + "\n";
      if (apart) {
        EXPECT_TRUE(merged.ok()) << length << ": " << merged.story();
        EXPECT_EQ(read_bytes(w / name), "main\n2\n3\nside\n") << length;
      } else {
        EXPECT_EQ(code, "Conflict") << length << ": " << merged.story();
      }
    }
  }
  std::printf("a text edited on both sides under a long name\n%s", matrix.c_str());
}

// The model of a side file's name: `name`, a mark "~<turn + 1>" from the
// second turn on, then the suffix; a name past the folder entry's limit keeps
// the start of `name` (whole characters), then "~" and eight hex digits of the
// low half of the name's folded hash, the mark and the suffix, 255 bytes at most.
std::string modelled_side_name(const std::string& name, const std::string& suffix, unsigned turn) {
  const std::string mark = turn == 0 ? "" : "~" + std::to_string(turn + 1);
  if (name.size() + mark.size() + suffix.size() <= 255) return name + mark + suffix;
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(fsutil::folded_name_hash(name) & 0xffffffffu));
  const std::string tail = "~" + std::string(hash) + mark + suffix;
  std::size_t keep = 255 - tail.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + tail;
}

// A conflict over one line of a text while the user has something at the
// first two names one of its side files would take (each kind there, and the
// next kind at the second), for a short name, a name at the folder entry's
// limit and one of two-byte letters there: every side file takes the model's
// first name where nothing stands; the decision's commit removes those three
// and only those, and a forced restore takes them back; the user's items stay
// exactly as they were throughout.
TEST(MergeObstacles, TheSideFilesOfAConflictAreFoundAgainBesideTheUsersItems) {
  const std::vector<std::pair<std::string, std::function<void(const stdfs::path&, const stdfs::path&)>>> kinds = {
      {"file", [](const stdfs::path& at, const stdfs::path&) { write_bytes(at, "my own notes\n"); }},
      {"folder", [](const stdfs::path& at, const stdfs::path&) { write_bytes(at / "k", "keep\n"); }},
      {"link to nothing", [](const stdfs::path& at, const stdfs::path&) { stdfs::create_symlink("nowhere", at); }},
      {"link to a file",
       [](const stdfs::path& at, const stdfs::path& outside) { stdfs::create_symlink(outside / "file", at); }},
  };
  std::string two_byte_letters;
  while (two_byte_letters.size() + 2 <= 254) two_byte_letters += "\xc3\xa9";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"short", "x"}, {"255 bytes", std::string(255, 'n')}, {"two-byte letters", two_byte_letters + "n"}};
  const std::vector<std::string> suffixes = {"~theirs", "~base", "~mine"};
  std::string matrix;
  std::size_t rows = 0;
  for (const auto& [name_kind, name] : names) {
    for (const std::string& suffix : suffixes) {
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        const auto& [kind, make] = kinds[k];
        const auto& [next_kind, make_next] = kinds[(k + 1) % kinds.size()];
        for (const bool take_back : {false, true}) {
          const std::string row = name_kind + ", " + suffix + " names: a " + kind + ", a " + next_kind +
                                  (take_back ? ", taken back" : ", decided");
          SCOPED_TRACE(row);
          ++rows;
          Copy copy;
          const stdfs::path& w = copy.work();
          TempFolder outside;
          write_bytes(outside.path() / "file", "outside\n");
          edit_on_both_sides(copy, name, "1\n2\n3\nmain\n");
          const std::string head = copy.commit();
          std::set<std::string> users;
          for (unsigned turn = 0; turn < 2; ++turn) {
            users.insert(modelled_side_name(name, suffix, turn));
            (turn == 0 ? make : make_next)(w / modelled_side_name(name, suffix, turn), outside.path());
          }
          const Tree before = tree_of(w);
          Tree mine;
          for (const auto& [path, entry] : before) {
            for (const std::string& user : users) {
              if (path == user || path.rfind(user + "/", 0) == 0) mine[path] = entry;
            }
          }
          // Where the model puts each side file: the first name of the rule no item of the user's holds.
          std::set<std::string> expected;
          std::string chosen;
          for (const std::string& each : suffixes) {
            unsigned turn = 0;
            while (users.count(modelled_side_name(name, each, turn))) ++turn;
            expected.insert(modelled_side_name(name, each, turn));
            if (each == suffix) chosen = modelled_side_name(name, each, turn);
          }
          const ProbeRun merged = copy.run({"merge", w.string(), "side"});
          const Tree after = tree_of(w);
          std::set<std::string> written;
          for (const auto& [path, entry] : after) {
            if (!before.count(path) && entry.kind == 'f') written.insert(path);
          }
          std::string kept = "kept";
          auto check_mine = [&](const Tree& tree, const char* when) {
            std::string lost;
            for (const auto& [path, entry] : mine) {
              if (!tree.count(path) || !(tree.at(path) == entry)) lost += path.substr(0, 12) + " ";
            }
            EXPECT_EQ(lost, "") << "the user's item was touched " << when;
            if (!lost.empty()) kept = std::string("LOST ") + when;
          };
          EXPECT_EQ(merged.line.value("code", ""), "Conflict") << merged.story();
          EXPECT_EQ(written, expected) << merged.story();
          check_mine(after, "by the merge");
          std::string end;
          if (take_back) {
            const ProbeRun restored = copy.run({"restore", w.string(), head, "--force"});
            EXPECT_TRUE(restored.ok()) << restored.story();
            EXPECT_EQ(differences(before, tree_of(w)), "") << restored.story();
            end = restored.line.value("code", "ok");
          } else {
            write_bytes(w / name, "1\n2\n3\ndecided\n");
            copy.must({"stage", w.string(), name, "--resolved"});
            const ProbeRun committed = copy.run({"commit", w.string()});
            EXPECT_TRUE(committed.ok()) << committed.story();
            Tree want = before;
            want[name].content = "1\n2\n3\ndecided\n";
            EXPECT_EQ(differences(want, tree_of(w)), "") << committed.story();
            end = committed.line.value("code", "ok");
          }
          check_mine(tree_of(w), take_back ? "by the take-back" : "by the decision");
          const bool chosen_written = written.count(chosen) != 0;
          const std::size_t cut = chosen.size() > 24 ? chosen.size() - 24 : 0;
          char line[260];
          std::snprintf(line, sizeof line, "%-70s %-8s %s ...%-24s %-4s %s\n", row.c_str(),
                        merged.line.value("code", "ok").c_str(), chosen_written ? "at" : "NOT AT",
                        chosen.substr(cut).c_str(), end.c_str(), kept.c_str());
          matrix += line;
        }
      }
    }
  }
  std::printf("the side files of a conflict beside the user's items (%zu rows)\n%s", rows, matrix.c_str());
}

// A conflict over one line of `x`, merged: its side files x~theirs, x~base
// and x~mine stand beside it. Then, in the working copy itself or in a copy
// of it (every file another inode, the records copied with it), one side
// file's name holds the merge's file as it is, or a file the user put there
// in its place (a new file) of the same size with other bytes, or of another
// size; the decision's commit removes what stands there only where it is
// the merge's own (the very file; in the copy, the copy of it: its bytes
// too), never a file by its size alone, and removes the other side files.
TEST(MergeObstacles, ASideFileIsTheMergesOwnByItsIdentityOrInACopyByItsBytes) {
  enum class Standing { Merges, SameSize, OtherSize };
  const std::vector<std::pair<Standing, std::string>> standings = {
      {Standing::Merges, "the merge's file"},
      {Standing::SameSize, "the user's, same size"},
      {Standing::OtherSize, "the user's, other size"}};
  const std::vector<std::string> suffixes = {"~theirs", "~base", "~mine"};
  std::string matrix;
  std::size_t rows = 0;
  for (const bool copied : {false, true}) {
    for (const std::string& suffix : suffixes) {
      for (const auto& [standing, standing_name] : standings) {
        const std::string row = std::string(copied ? "copied working copy, " : "working copy, ") + "x" + suffix +
                                " holds " + standing_name;
        SCOPED_TRACE(row);
        ++rows;
        Copy copy;
        edit_on_both_sides(copy, "x", "1\n2\n3\nmain\n");
        copy.commit();
        const ProbeRun merged = copy.run({"merge", copy.work().string(), "side"});
        ASSERT_EQ(merged.line.value("code", ""), "Conflict") << merged.story();
        TempFolder elsewhere;
        stdfs::path w = copy.work();
        if (copied) {
          w = elsewhere.path() / "w";
          stdfs::copy(copy.work(), w, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
        }
        for (const std::string& each : suffixes) ASSERT_TRUE(stdfs::is_regular_file(w / ("x" + each))) << each;
        const stdfs::path at = w / ("x" + suffix);
        const std::string merges = read_bytes(at);
        std::string put = merges;
        if (standing == Standing::SameSize) {
          for (char& c : put) c = c == '\n' ? '\n' : (c == 'u' ? 'v' : 'u');
        } else if (standing == Standing::OtherSize) {
          put += "the user's line\n";
        }
        if (standing != Standing::Merges) {
          ASSERT_NE(put, merges);
          write_bytes(w / "put.new", put);
          stdfs::rename(w / "put.new", at);
        }
        write_bytes(w / "x", "1\n2\n3\ndecided\n");
        const ProbeRun staged = run_probe({"stage", w.string(), "x", "--resolved"}, elsewhere.path());
        ASSERT_TRUE(staged.ok()) << staged.story();
        const ProbeRun committed = run_probe({"commit", w.string()}, elsewhere.path());
        EXPECT_TRUE(committed.ok()) << committed.story();
        // The model: only the merge's own goes; what the user put there stays as put.
        Tree want = tree_of(w);
        for (const std::string& each : suffixes) want.erase("x" + each);
        if (standing != Standing::Merges) want["x" + suffix] = Entry{'f', put, false};
        const Tree got = tree_of(w);
        const std::string wrong = differences(want, got);
        EXPECT_EQ(wrong, "") << committed.story();
        const bool stays = got.count("x" + suffix) != 0;
        char line[200];
        std::snprintf(line, sizeof line, "%-62s decided: %-8s %s\n", row.c_str(), stays ? "stays" : "removed",
                      wrong.empty() ? "as the model says" : ("WRONG" + wrong).c_str());
        matrix += line;
      }
    }
  }
  std::printf("what a side file's name holds when the conflict is decided (%zu rows)\n%s", rows, matrix.c_str());
}

// The record at `file` written again with `header` and the same notes.
void rewrite_record_header(const stdfs::path& file, const fs::WriteRecordHeader& header) {
  auto loaded = fs::load_write_record_blocking(file);
  ASSERT_TRUE(loaded && *loaded) << file;
  std::vector<std::uint8_t> bytes = fs::encode_write_record_header(header);
  for (const fs::RecordedWrite& write : (*loaded)->writes) {
    const std::vector<std::uint8_t> one = fs::encode_recorded_write(write);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  write_bytes(file, std::string(bytes.begin(), bytes.end()));
}

// A merge left in conflict by an earlier build, whose record of side files
// names no merge: its header written so, its notes as they are; the merge's
// record of writes naming that merge, or another one. Then, in the working
// copy or in a copy of it (every file another inode, the records copied with
// it), the conflict decided and committed. The model: the side files the
// merge made are known by the old record while the merge's own record of
// writes names the merge and notes them, and go at the decision; where that
// record names another merge, nothing at their names is known and they stay.
TEST(MergeObstacles, ASideFileRecordOfAnEarlierBuildCountsForTheMergeThatMadeItsFiles) {
  const std::vector<std::string> suffixes = {"~theirs", "~base", "~mine"};
  std::string matrix;
  for (const bool copied : {false, true}) {
    for (const bool its_merge : {true, false}) {
      const std::string row = std::string(copied ? "copied working copy, " : "working copy, ") +
                              (its_merge ? "record of writes of the merge" : "record of writes of another merge");
      SCOPED_TRACE(row);
      Copy copy;
      edit_on_both_sides(copy, "x", "1\n2\n3\nmain\n");
      copy.commit();
      const ProbeRun merged = copy.run({"merge", copy.work().string(), "side"});
      ASSERT_EQ(merged.line.value("code", ""), "Conflict") << merged.story();
      const stdfs::path dot = copy.work() / ".kestrine";
      const stdfs::path writes = dot / std::string(fs::MERGE_WRITE_RECORD_NAME);
      auto standing = fs::load_write_record_blocking(writes);
      ASSERT_TRUE(standing && *standing);
      const fs::WriteRecordHeader merge_header = (*standing)->header;
      rewrite_record_header(dot / std::string(fs::SIDE_FILE_RECORD_NAME),
                            fs::WriteRecordHeader{fs::SIDE_FILE_WRITES, base::Hash{}, base::Hash{}});
      if (!its_merge) {
        rewrite_record_header(writes, fs::WriteRecordHeader{fs::MERGE_WRITES, merge_header.to, merge_header.from});
      }
      TempFolder elsewhere;
      stdfs::path w = copy.work();
      if (copied) {
        w = elsewhere.path() / "w";
        stdfs::copy(copy.work(), w, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      }
      for (const std::string& each : suffixes) ASSERT_TRUE(stdfs::is_regular_file(w / ("x" + each))) << each;
      Tree want = tree_of(w);
      write_bytes(w / "x", "1\n2\n3\ndecided\n");
      want["x"] = Entry{'f', "1\n2\n3\ndecided\n", false};
      const ProbeRun staged = run_probe({"stage", w.string(), "x", "--resolved"}, elsewhere.path());
      ASSERT_TRUE(staged.ok()) << staged.story();
      const ProbeRun committed = run_probe({"commit", w.string()}, elsewhere.path());
      EXPECT_TRUE(committed.ok()) << committed.story();
      if (its_merge) {
        for (const std::string& each : suffixes) want.erase("x" + each);
      }
      const Tree got = tree_of(w);
      const std::string wrong = differences(want, got);
      EXPECT_EQ(wrong, "") << committed.story();
      std::size_t left = 0;
      for (const std::string& each : suffixes) left += got.count("x" + each);
      char line[200];
      std::snprintf(line, sizeof line, "%-58s decided: %zu side files left %s\n", row.c_str(), left,
                    wrong.empty() ? "as the model says" : ("WRONG" + wrong).c_str());
      matrix += line;
    }
  }
  std::printf("a record of side files naming no merge, at the decision\n%s", matrix.c_str());
}

// A file of the user's at a name one of a merge's side files had (`x~theirs`,
// `x~base` or `x~mine`): holding the very bytes the merge wrote there, no
// bytes, or other bytes; put there while that merge is in progress (in place
// of its side file), or once it is over (its conflict decided and committed,
// its side files gone), or while it is in progress with the working copy's
// records of the merge gone. Then the decision's commit, a later merge over
// `x` from another branch, and that merge's decision. The model: a file is
// the library's only by the records of the merge that wrote it, and within
// that merge by its identity or its non-empty noted bytes (a copy of the
// working copy holds its side files so); so the user's file is never removed,
// written over or taken for a side file, except the copy of the very bytes
// put while their merge is in progress, which that merge takes for its own.
// Every side file the library knows goes at its decision; the ones no record
// knows stay.
TEST(MergeObstacles, AFileAtASideFilesNameIsTheLibrarysOnlyWithinTheMergeThatWroteIt) {
  enum class Put { SameBytes, Empty, OtherBytes };
  enum class When { During, After, DuringRecordsGone };
  const std::vector<std::pair<Put, std::string>> puts = {
      {Put::SameBytes, "the bytes noted"}, {Put::Empty, "no bytes"}, {Put::OtherBytes, "other bytes"}};
  const std::vector<std::pair<When, std::string>> whens = {{When::During, "during the merge"},
                                                           {When::After, "after the merge"},
                                                           {When::DuringRecordsGone, "during, records gone"}};
  const std::vector<std::string> suffixes = {"~theirs", "~base", "~mine"};
  // The names of the side files standing beside `x`, any turn.
  const auto side_names = [](const stdfs::path& w) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(w)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("x~", 0) == 0) out.insert(name);
    }
    return out;
  };
  std::string matrix;
  std::size_t rows = 0;
  for (const auto& [when, when_name] : whens) {
    for (const std::string& suffix : suffixes) {
      for (const auto& [put, put_name] : puts) {
        const std::string row = "x" + suffix + " holds " + put_name + ", " + when_name;
        SCOPED_TRACE(row);
        ++rows;
        Copy copy;
        const stdfs::path& w = copy.work();
        write_bytes(w / "x", "1\n2\n3\n4\n");
        copy.commit();
        for (const std::string branch : {"side", "later"}) {
          copy.must({"branch", w.string(), branch});
          copy.must({"switch", w.string(), branch});
          write_bytes(w / "x", "1\n2\n3\n" + branch + "\n");
          copy.commit();
          copy.must({"switch", w.string(), "main"});
        }
        write_bytes(w / "x", "1\n2\n3\nmain\n");
        copy.commit();
        const ProbeRun merged = copy.run({"merge", w.string(), "side"});
        ASSERT_EQ(merged.line.value("code", ""), "Conflict") << merged.story();
        const stdfs::path at = w / ("x" + suffix);
        ASSERT_TRUE(stdfs::is_regular_file(at));
        const std::string noted = read_bytes(at);
        const std::string bytes =
            put == Put::SameBytes ? noted : put == Put::Empty ? std::string() : noted + "the user's line\n";
        const auto put_it = [&] {
          write_bytes(w / "put.new", bytes);
          stdfs::rename(w / "put.new", at);
        };
        bool users_there = false;  // the user's file stands at x<suffix>
        if (when != When::After) {
          put_it();
          users_there = true;
        }
        if (when == When::DuringRecordsGone) {
          for (const char* record : {"side-files", "merge-writes"}) stdfs::remove(w / ".kestrine" / record);
        }
        std::string cells;
        bool wrong = false;
        // After each step: the side files of the library's the model leaves
        // (`library`), and the user's file as put where it stands.
        const auto check = [&](const std::string& step, std::set<std::string> library) {
          if (users_there) library.insert("x" + suffix);
          const std::set<std::string> got = side_names(w);
          const bool as_put = !users_there || (stdfs::is_regular_file(at) && read_bytes(at) == bytes);
          EXPECT_EQ(got, library) << step;
          EXPECT_TRUE(as_put) << step << ": the user's x" << suffix << " was written over";
          const bool right = got == library && as_put;
          cells += " " + step + (right ? " ok" : " WRONG");
          wrong = wrong || !right;
        };
        const auto decide = [&](const std::string& step) {
          write_bytes(w / "x", "1\n2\n3\ndecided " + step + "\n");
          const ProbeRun staged = copy.run({"stage", w.string(), "x", "--resolved"});
          EXPECT_TRUE(staged.ok()) << staged.story();
          const ProbeRun committed = copy.run({"commit", w.string()});
          EXPECT_TRUE(committed.ok()) << committed.story();
        };
        decide("first");
        // The merge takes a copy of its own bytes within it; the side files
        // no record knows stay.
        if (put == Put::SameBytes && when == When::During) users_there = false;
        std::set<std::string> unknown;
        if (when == When::DuringRecordsGone) {
          for (const std::string& each : suffixes) {
            if (each != suffix) unknown.insert("x" + each);
          }
        }
        check("decided:", unknown);
        if (when == When::After) {
          put_it();
          users_there = true;
        }
        const ProbeRun later = copy.run({"merge", w.string(), "later"});
        EXPECT_EQ(later.line.value("code", ""), "Conflict") << later.story();
        // The later merge's side files take the first names nothing stands at.
        std::set<std::string> later_sides = unknown;
        for (const std::string& each : suffixes) {
          const bool held = (each == suffix && users_there) || unknown.count("x" + each) != 0;
          later_sides.insert(held ? "x~2" + each : "x" + each);
        }
        check("later merge:", later_sides);
        decide("later");
        check("later decided:", unknown);
        char line[240];
        std::snprintf(line, sizeof line, "%-44s%s%s\n", row.c_str(), cells.c_str(), wrong ? "  (WRONG)" : "");
        matrix += line;
      }
    }
  }
  std::printf("a file at a side file's name across the merge that wrote it and a later one (%zu rows)\n%s", rows,
              matrix.c_str());
}

// A conflict over `x`, added on both sides with no common version: the merge
// writes x~theirs (the other side's bytes), x~base (empty) and x~mine (this
// side's). At a side file's name then stands the library's own empty one
// (x~base as written), its own with bytes (x~theirs as written), or a file
// the user put at x~theirs: empty, the very bytes the merge wrote there, or
// other bytes. That inside the merge (in the working copy itself, in a copy
// of it keeping each file's time and bits, or in a plain copy, each file of
// a new time); or after the merge finished (the library's own set aside
// before the decision and put back after it, the user's put there after
// it); or after the merge was taken back by a forced restore (the same
// around the restore, the user's put there before it). Then the ending: the
// conflict (after the merge, a later merge's over `x`) decided for this
// side, for the other side, or a bare commit. The oracle: a file at a side
// file's name goes only at a decision within the merge that noted it, and
// only as that merge's own: the very file, a file of its non-empty noted
// bytes, or a copy of an empty one that kept its time and bits. Everything
// else stays as it was, and a later merge writes its own beside it.
TEST(MergeObstacles, WhatStandsAtASideFilesNameGoesOnlyAsTheLibrarysOwnAtADecisionOfItsMerge) {
  enum class Holder { OwnEmpty, OwnBytes, UsersEmpty, UsersNotedBytes, UsersOtherBytes };
  enum class When { Inside, Finished, TakenBack };
  enum class Where { InPlace, CopyKeepingTimes, PlainCopy };
  enum class Ending { ThisSide, OtherSide, Commit };
  const std::vector<std::pair<Holder, std::string>> holders = {{Holder::OwnEmpty, "its own, empty"},
                                                               {Holder::OwnBytes, "its own, bytes"},
                                                               {Holder::UsersEmpty, "user's, empty"},
                                                               {Holder::UsersNotedBytes, "user's, noted bytes"},
                                                               {Holder::UsersOtherBytes, "user's, other bytes"}};
  const std::vector<std::pair<When, std::string>> whens = {
      {When::Inside, "inside"}, {When::Finished, "finished"}, {When::TakenBack, "taken back"}};
  const std::vector<std::pair<Where, std::string>> wheres = {
      {Where::InPlace, "in place"}, {Where::CopyKeepingTimes, "copy, times kept"}, {Where::PlainCopy, "plain copy"}};
  const std::vector<std::pair<Ending, std::string>> endings = {
      {Ending::ThisSide, "this side"}, {Ending::OtherSide, "other side"}, {Ending::Commit, "commit"}};
  const std::vector<std::string> suffixes = {"~theirs", "~base", "~mine"};
  const auto own = [](Holder holder) { return holder == Holder::OwnEmpty || holder == Holder::OwnBytes; };
  // The model: whether what `holder` describes at a side file's name goes.
  const auto goes = [](Holder holder, When when, Where where, Ending ending) {
    if (when != When::Inside || ending == Ending::Commit) return false;
    if (holder == Holder::OwnBytes || holder == Holder::UsersNotedBytes) return true;
    return holder == Holder::OwnEmpty && where != Where::PlainCopy;
  };
  const auto side_names = [](const stdfs::path& w) {
    std::set<std::string> out;
    for (const auto& entry : stdfs::directory_iterator(w)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("x~", 0) == 0) out.insert(name);
    }
    return out;
  };
  const auto listed = [](const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
    return out.empty() ? std::string("none") : out;
  };
  const std::string mine_x = "1\n2\n3\nmain\n";
  const std::string theirs_x = "1\n2\n3\nside\n";
  const std::string later_x = "1\n2\n3\nlater\n";
  // The working copy each story starts from, made once: y committed, the
  // branches "side" and "later" each adding x, then main adding x.
  Copy model;
  write_bytes(model.work() / "y", "y\n");
  model.commit();
  for (const std::string branch : {"side", "later"}) {
    model.must({"branch", model.work().string(), branch});
    model.must({"switch", model.work().string(), branch});
    write_bytes(model.work() / "x", branch == "side" ? theirs_x : later_x);
    model.commit();
    model.must({"switch", model.work().string(), "main"});
  }
  write_bytes(model.work() / "x", mine_x);
  const std::string head = model.commit();
  std::string matrix;
  std::size_t rows = 0, wrong_rows = 0;
  for (const auto& [when, when_name] : whens) {
    for (const auto& [holder, holder_name] : holders) {
      for (const auto& [ending, ending_name] : endings) {
        for (const auto& [where, where_name] : wheres) {
          if (when != When::Inside && where != Where::InPlace) continue;
          const std::string row = holder_name + ", " + when_name + (when == When::Inside ? " (" + where_name + ")" : "") +
                                  ", " + ending_name;
          SCOPED_TRACE(row);
          ++rows;
          Copy copy;
          const stdfs::path& w = copy.work();
          remove_below(w);
          stdfs::copy(model.work(), w, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
          const ProbeRun merged = copy.run({"merge", w.string(), "side"});
          ASSERT_EQ(merged.line.value("code", ""), "Conflict") << merged.story();
          for (const std::string& suffix : suffixes) ASSERT_TRUE(stdfs::is_regular_file(w / ("x" + suffix))) << suffix;
          ASSERT_EQ(read_bytes(w / "x~base"), "");
          // What stands at each name: the merge's own, but at x~theirs the user's file.
          std::map<std::string, Holder> standing = {
              {"x~theirs", Holder::OwnBytes}, {"x~base", Holder::OwnEmpty}, {"x~mine", Holder::OwnBytes}};
          const std::string subject = holder == Holder::OwnEmpty ? "x~base" : "x~theirs";
          standing[subject] = holder;
          const std::string noted = read_bytes(w / subject);
          const std::string bytes = holder == Holder::UsersEmpty        ? std::string()
                                    : holder == Holder::UsersOtherBytes ? noted + "the user's line\n"
                                                                        : noted;
          const auto put_in = [&](const stdfs::path& folder) {
            write_bytes(folder / "put.new", bytes);
            stdfs::rename(folder / "put.new", folder / subject);
          };
          const stdfs::path aside = w.parent_path() / "aside";
          std::string cells;
          bool wrong = false;
          const auto check = [&](const std::string& step, const stdfs::path& folder, const std::set<std::string>& want) {
            const std::set<std::string> got = side_names(folder);
            bool right = got == want;
            EXPECT_EQ(listed(got), listed(want)) << step;
            if (want.count(subject)) {
              const bool as_put = stdfs::is_regular_file(folder / subject) && read_bytes(folder / subject) == bytes;
              EXPECT_TRUE(as_put) << step << ": " << subject << " is not as it was";
              right = right && as_put;
            }
            cells += " " + step + ": " + listed(got) + (right ? "" : " (WRONG)");
            wrong = wrong || !right;
          };
          const auto decide = [&](const stdfs::path& folder, const std::string& content) {
            write_bytes(folder / "x", content);
            const ProbeRun staged = copy.run({"stage", folder.string(), "x", "--resolved"});
            EXPECT_TRUE(staged.ok()) << staged.story();
            const ProbeRun committed = copy.run({"commit", folder.string()});
            EXPECT_TRUE(committed.ok()) << committed.story();
          };
          if (!own(holder) && when != When::Finished) put_in(w);
          if (when == When::Inside) {
            stdfs::path decided = w;
            if (where != Where::InPlace) {
              decided = w.parent_path() / "copy";
              stdfs::copy(w, decided, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
              if (where == Where::CopyKeepingTimes) {
                for (const auto& entry : stdfs::recursive_directory_iterator(w)) {
                  if (!entry.is_regular_file() || entry.is_symlink()) continue;
                  stdfs::last_write_time(decided / stdfs::relative(entry.path(), w), stdfs::last_write_time(entry.path()));
                }
              }
            }
            if (ending == Ending::Commit) {
              const ProbeRun refused = copy.run({"commit", decided.string()});
              EXPECT_EQ(refused.line.value("code", ""), "Conflict") << refused.story();
            } else {
              decide(decided, ending == Ending::ThisSide ? mine_x : theirs_x);
            }
            std::set<std::string> want;
            for (const auto& [name, held] : standing) {
              if (!goes(held, when, where, ending)) want.insert(name);
            }
            check("ended", decided, want);
          } else {
            // The merge's own set aside over its end, and put back, the very file.
            if (own(holder)) stdfs::rename(w / subject, aside);
            std::string main_x = mine_x;
            if (when == When::Finished) {
              main_x = "1\n2\n3\ndecided\n";
              decide(w, main_x);
              check("decided", w, {});
            } else {
              const ProbeRun restored = copy.run({"restore", w.string(), head, "--force"});
              EXPECT_TRUE(restored.ok()) << restored.story();
              check("taken back", w, own(holder) ? std::set<std::string>{} : std::set<std::string>{subject});
            }
            if (own(holder)) stdfs::rename(aside, w / subject);
            if (when == When::Finished && !own(holder)) put_in(w);
            if (ending == Ending::Commit) {
              write_bytes(w / "y", "y edited\n");
              const ProbeRun committed = copy.run({"commit", w.string()});
              EXPECT_TRUE(committed.ok()) << committed.story();
            } else {
              const ProbeRun later = copy.run({"merge", w.string(), "later"});
              EXPECT_EQ(later.line.value("code", ""), "Conflict") << later.story();
              // The later merge's side files take the first names free of the one standing.
              std::set<std::string> later_sides = {subject};
              const std::string subject_suffix = subject.substr(1);
              for (const std::string& suffix : suffixes) later_sides.insert((suffix == subject_suffix ? "x~2" : "x") + suffix);
              check("later merge", w, later_sides);
              decide(w, ending == Ending::ThisSide ? main_x : later_x);
            }
            check("ended", w, {subject});
          }
          if (wrong) ++wrong_rows;
          char line[400];
          std::snprintf(line, sizeof line, "%-54s%s\n", row.c_str(), cells.c_str());
          matrix += line;
        }
      }
    }
  }
  std::printf("a file at a side file's name, by whose it is, when, and the ending (%zu rows, %zu wrong)\n%s", rows,
              wrong_rows, matrix.c_str());
}

// A conflict over `x`, a text edited over one line or a binary file changed
// on both sides, while the user keeps `x` at permission bits of their own:
// every side file the merge writes beside it (x~theirs, x~base and, for a
// text, x~mine) has the bits `x` has, never the default ones (the execute
// bits are the committed file's, which both sides keep).
TEST(MergeObstacles, TheSideFilesOfAConflictHaveThePermissionBitsOfTheFile) {
  std::string matrix;
  std::size_t rows = 0;
  for (const bool text : {true, false}) {
    for (const unsigned mode : {0600u, 0640u, 0604u, 0644u, 0700u, 0750u, 0444u, 0400u, 0555u}) {
      char name[80];
      std::snprintf(name, sizeof name, "%s, x at %04o", text ? "text" : "binary", mode);
      SCOPED_TRACE(name);
      ++rows;
      Copy copy;
      const stdfs::path& w = copy.work();
      const std::string nul(1, '\0');
      write_bytes(w / "x", text ? "1\n2\n3\n4\n" : "base" + nul + "bytes");
      if ((mode & 0100) != 0) set_executable(w / "x");
      copy.commit_on_side([&] { write_bytes(w / "x", text ? "1\n2\n3\nside\n" : "side" + nul + "bytes"); });
      write_bytes(w / "x", text ? "1\n2\n3\nmain\n" : "main" + nul + "bytes");
      copy.commit();
      stdfs::permissions(w / "x", static_cast<stdfs::perms>(mode));
      const ProbeRun merged = copy.run({"merge", w.string(), "side"});
      EXPECT_EQ(merged.line.value("code", ""), "Conflict") << merged.story();
      std::vector<std::string> sides = {"x~theirs", "x~base"};
      if (text) sides.push_back("x~mine");
      std::string cells;
      for (const std::string& side : sides) {
        struct stat st {};
        const bool there = ::lstat((w / side).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        const unsigned bits = there ? static_cast<unsigned>(st.st_mode & 07777) : 0;
        EXPECT_TRUE(there) << side;
        EXPECT_EQ(bits, mode) << std::oct << side << " has " << bits << ", x has " << mode;
        char cell[48];
        std::snprintf(cell, sizeof cell, " %s %04o%s", side.c_str(), bits, bits == mode ? "" : " (WRONG)");
        cells += cell;
      }
      matrix += std::string(name) + ":" + cells + "\n";
    }
  }
  std::printf("the permission bits of a conflict's side files (%zu rows)\n%s", rows, matrix.c_str());
}

// ---------------------------------------------------------------------------
// A restore that stopped part-way, then the user's own work, then a commit.

struct StoryRow {
  bool target_adds;     // the target adds scene.blend (else changes it)
  bool damage_scene;    // the damaged content is scene.blend's (else a later file's)
  std::string user;     // "target bytes", "own bytes", "nothing"
  std::string name() const {
    return std::string(target_adds ? "target adds scene.blend" : "target changes scene.blend") + ", damaged " +
           (damage_scene ? "scene.blend" : "z/late.bin") + ", user puts " + user;
  }
};

struct Story {
  Copy copy;
  std::string target, current;
  const std::string target_scene = bytes_of(1, 3000);
  const std::string current_scene = bytes_of(2, 3000);
  const std::string own_scene = bytes_of(3, 3000);
  const std::string late_target = bytes_of(4, 3000);
  const std::string late_current = bytes_of(5, 3000);

  explicit Story(bool target_adds) {
    const stdfs::path& w = copy.work();
    write_bytes(w / "scene.blend", target_scene);
    write_bytes(w / "a.txt", "a of the target\n");
    write_bytes(w / "z" / "late.bin", late_target);
    target = copy.commit();
    if (target_adds) {
      stdfs::remove(w / "scene.blend");
    } else {
      write_bytes(w / "scene.blend", current_scene);
    }
    write_bytes(w / "a.txt", "a of the current revision\n");
    write_bytes(w / "z" / "late.bin", late_current);
    current = copy.commit();
  }
  // The user's step after the stopped restore.
  void user_step(const std::string& user) {
    const stdfs::path& w = copy.work();
    if (user == "target bytes") write_bytes(w / "scene.blend", target_scene);
    if (user == "own bytes") write_bytes(w / "scene.blend", own_scene);
    write_bytes(w / "note.txt", "a note of the user's\n");
  }
  // The model: what the tree holds after the commit, from the revision the
  // working copy stands on and what the user wrote.
  Tree expected(bool target_adds, const std::string& user, bool on_target) const {
    Tree out;
    out["a.txt"] = Entry{'f', on_target ? "a of the target\n" : "a of the current revision\n", false};
    out["z"] = Entry{'d', "", false};
    out["z/late.bin"] = Entry{'f', on_target ? late_target : late_current, false};
    out["note.txt"] = Entry{'f', "a note of the user's\n", false};
    if (user == "target bytes") {
      out["scene.blend"] = Entry{'f', target_scene, false};
    } else if (user == "own bytes") {
      out["scene.blend"] = Entry{'f', own_scene, false};
    } else if (on_target) {
      out["scene.blend"] = Entry{'f', target_scene, false};
    } else if (!target_adds) {
      out["scene.blend"] = Entry{'f', current_scene, false};
    }
    return out;
  }
};

// The revision's files hold what the tree holds (by count and path: the
// contents are the tree's, which the commit read).
void expect_committed(Copy& copy, const Tree& tree) {
  std::map<std::string, std::string> files = copy.files();
  std::set<std::string> want;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == 'f') want.insert(path);
  }
  std::set<std::string> got;
  for (const auto& [path, hash] : files) got.insert(path);
  EXPECT_EQ(got, want);
}

TEST(StoppedRestore, ItsTakeBackTouchesOnlyTheFilesItWrote) {
  std::vector<StoryRow> rows;
  for (bool adds : {true, false}) {
    for (bool damage_scene : {true, false}) {
      for (const char* user : {"target bytes", "own bytes", "nothing"}) rows.push_back({adds, damage_scene, user});
    }
  }
  std::string matrix;
  for (const StoryRow& row : rows) {
    SCOPED_TRACE(row.name());
    Story story(row.target_adds);
    Copy& copy = story.copy;
    const stdfs::path& w = copy.work();
    ASSERT_TRUE(damage_stored(w, row.damage_scene ? story.target_scene : story.late_target));
    const ProbeRun restored = copy.run({"restore", w.string(), story.target});
    EXPECT_FALSE(restored.ok()) << "the restore reads a damaged piece: " << restored.story();
    const Tree stopped = tree_of(w);
    const bool wrote_scene = stopped.count("scene.blend") && stopped.at("scene.blend").content == story.target_scene;
    story.user_step(row.user);
    const ProbeRun committed = copy.run({"commit", w.string()});
    ASSERT_TRUE(committed.ok()) << committed.story();
    EXPECT_EQ(committed.line.value("parent", ""), story.current);
    const Tree want = story.expected(row.target_adds, row.user, false);
    const Tree got = tree_of(w);
    EXPECT_EQ(differences(want, got), "");
    expect_committed(copy, got);
    char line[220];
    std::snprintf(line, sizeof line, "%-78s restore wrote scene.blend: %-3s -> %s\n", row.name().c_str(),
                  wrote_scene ? "yes" : "no", differences(want, got).empty() ? "as the model says" : "WRONG");
    matrix += line;
  }
  std::printf("a restore stopped by a damaged piece, the user's work, a commit (%zu rows)\n%s", rows.size(),
              matrix.c_str());
}

// Whether a row of the step walks below runs: every one up to ten, then every third.
bool sampled(int n) { return n <= 10 || n % 3 == 0; }

// A kill at the steps of the restore (each file-layer write, sync and
// rename up to the tenth, then every third: the record's start, its notes,
// the files' writes and renames, the anchors), and at the first steps of the
// take-back that the next commit runs;
// whatever revision the working copy stands on then, the user's file stays.
TEST(StoppedRestore, AKillAtAnyStepLeavesTheUsersFileAndTakesBackTheRest) {
  std::string matrix;
  std::size_t runs = 0;
  for (bool adds : {true, false}) {
    for (const char* step : {"write", "sync", "rename"}) {
      std::size_t rows = 0;
      std::size_t on_target = 0;
      for (int n = 1; n < 200; ++n) {
        if (!sampled(n)) continue;
        const std::string kill = std::string(step) + ":" + std::to_string(n);
        SCOPED_TRACE(std::string(adds ? "adds" : "changes") + ", restore killed before " + kill);
        Story story(adds);
        Copy& copy = story.copy;
        const stdfs::path& w = copy.work();
        const ProbeRun restored = copy.run({"restore", w.string(), story.target}, {"KESTRINE_PROBE_KILL_AT=" + kill});
        if (!restored.killed) break;  // the restore ran past its last such step
        ++rows;
        // Where the kill left the working copy: on the target once the restore moved its anchors.
        const bool stands_on_target = copy.current() == story.target;
        story.user_step("target bytes");
        write_bytes(w / "a.txt", "the user's own a\n");
        // The take-back the commit runs first, killed at its own steps in turn, then run whole.
        for (int m = 1; m <= 4; ++m) {
          (void)copy.run({"commit", w.string()}, {"KESTRINE_PROBE_KILL_AT=write:" + std::to_string(m)});
        }
        const ProbeRun committed = copy.run({"commit", w.string()});
        ASSERT_TRUE(committed.ok()) << committed.story();
        on_target += stands_on_target ? 1 : 0;
        Tree want = story.expected(adds, "target bytes", stands_on_target);
        want["a.txt"] = Entry{'f', "the user's own a\n", false};
        const Tree got = tree_of(w);
        EXPECT_EQ(differences(want, got), "");
        runs += copy.runs();
      }
      char line[160];
      std::snprintf(line, sizeof line, "%-28s killed before each %-6s %3zu rows (%zu on the target)\n",
                    adds ? "target adds scene.blend" : "target changes scene.blend", step, rows, on_target);
      matrix += line;
    }
  }
  std::printf("a restore killed at every step, the user's file, a commit killed in its take-back (%zu runs)\n%s", runs,
              matrix.c_str());
}

// A restore killed once it placed scene.blend leaves its record, and the
// commit after it takes the restore back first, removing scene.blend only
// while it is the restore's: moved to its set-aside name, looked at there,
// removed or moved back. Two shapes a kill between those steps leaves: the
// restore's own file set aside (the first commit killed at each of the
// steps, the user writing a scene.blend of their own afterwards), and the
// user's file set aside (the user's file came to the name between the
// take-back's look and its move: planted at the set-aside name, then the
// first commit killed at each step of settling it, or not killed). The
// model: the commit run whole last answers ok and leaves the tree the user
// made (their scene.blend, their note, the current revision's other files),
// no entry under a temporary name, and the revision holds exactly the
// tree's files: the user's file never lands in a revision under another
// name, nor is it lost.
TEST(SetAside, TheUsersFileSetAsideByAStoppedTakeBackIsNeverCommitted) {
  // A story whose restore a kill stopped once it placed the target's
  // scene.blend, the working copy not moved: the restore writes its files
  // side by side, so the kill that does so is looked for in each story.
  const auto stopped_story = []() -> std::unique_ptr<Story> {
    for (int n = 1; n < 60; ++n) {
      auto story = std::make_unique<Story>(true);
      const stdfs::path& w = story->copy.work();
      const std::string kill = "rename:" + std::to_string(n);
      const ProbeRun restored = story->copy.run({"restore", w.string(), story->target}, {"KESTRINE_PROBE_KILL_AT=" + kill});
      if (!restored.killed) break;
      const Tree stopped = tree_of(w);
      if (stopped.count("scene.blend") && stopped.at("scene.blend").content == story->target_scene &&
          story->copy.current() != story->target) {
        return story;
      }
    }
    return nullptr;
  };
  const std::string aside_name = "scene.blend.removing.~kestrinetemp";
  std::string matrix;
  std::size_t rows = 0;
  std::size_t users_aside = 0;
  std::size_t own_aside = 0;
  for (const bool users_file_aside : {false, true}) {
    for (const char* step : {"none", "aside", "look", "putback"}) {
      for (int m = 1; m <= 8; ++m) {
        const bool killing = std::string(step) != "none";
        if (!killing && m > 1) break;
        const std::string kill = std::string(step) + ":" + std::to_string(m);
        const std::string row = std::string(users_file_aside ? "the user's file set aside" : "its own file") +
                                ", take-back " + (killing ? "killed before " + kill : std::string("run whole"));
        SCOPED_TRACE(row);
        const std::unique_ptr<Story> stopped = stopped_story();
        ASSERT_TRUE(stopped) << "no kill of the restore left scene.blend placed with the working copy not moved";
        Story& story = *stopped;
        Copy& copy = story.copy;
        const stdfs::path& w = copy.work();
        const auto users_work = [&] {
          stdfs::remove(w / "scene.blend");
          write_bytes(w / "scene.blend", story.own_scene);  // a new file at the name
          write_bytes(w / "note.txt", "a note of the user's\n");
        };
        if (users_file_aside) {
          users_work();
          stdfs::rename(w / "scene.blend", w / aside_name);
        }
        bool left_aside = false;
        if (killing) {
          const ProbeRun first = copy.run({"commit", w.string()}, {"KESTRINE_PROBE_KILL_AT=" + kill});
          if (!first.killed) break;  // the take-back ran past its last such step
          std::vector<std::string> strays;
          (void)tree_of(w, &strays);
          left_aside = std::find(strays.begin(), strays.end(), aside_name) != strays.end();
        }
        if (!users_file_aside) {
          own_aside += left_aside ? 1 : 0;
          users_work();
        } else {
          users_aside += stdfs::exists(w / aside_name) ? 1 : 0;
        }
        ++rows;
        const ProbeRun committed = copy.run({"commit", w.string()});
        ASSERT_TRUE(committed.ok()) << committed.story();
        std::vector<std::string> left;
        const Tree got = tree_of(w, &left);
        std::string fault;
        for (const auto& [path, hash] : copy.files()) {
          if (is_scratch(path)) fault += " committed " + path + ";";
        }
        for (const std::string& stray : left) fault += " a temporary stays: " + stray + ";";
        const std::string off = differences(story.expected(true, "own bytes", false), got);
        if (!off.empty()) fault += " the tree is not the model's:" + off;
        EXPECT_EQ(fault, "");
        expect_committed(copy, got);
        matrix += "  " + row + (left_aside ? " (left set aside)" : "") + " -> " +
                  (fault.empty() ? "the user's scene.blend committed, nothing under a temporary name" : "WRONG:" + fault) +
                  "\n";
      }
    }
  }
  EXPECT_GT(users_aside, 0u) << "no row had the user's file set aside when the commit ran";
  std::printf("a file set aside by a take-back stopped at its steps, then a commit (%zu rows; %zu with the "
              "restore's file set aside, %zu with the user's)\n%s",
              rows, own_aside, users_aside, matrix.c_str());
}

// A restore killed part-way, then the user sets the executable bit of a file
// the restore had placed, and commits: the file is the user's since (a mode
// change is a local edit), so the take-back leaves it, and the commit keeps
// its bit.
TEST(StoppedRestore, AModeTheUserSetOnAFileItPlacedIsKept) {
  std::string matrix;
  std::size_t rows = 0;
  for (int n = 1; n <= 12; ++n) {
    Copy copy;
    const stdfs::path& w = copy.work();
    for (int i = 1; i <= 6; ++i) write_bytes(w / ("f" + std::to_string(i)), "old " + std::to_string(i) + "\n");
    const std::string old_revision = copy.commit();
    for (int i = 1; i <= 6; ++i) write_bytes(w / ("f" + std::to_string(i)), "new " + std::to_string(i) + "\n");
    copy.commit();
    const ProbeRun killed =
        copy.run({"restore", w.string(), old_revision}, {"KESTRINE_PROBE_KILL_AT=rename:" + std::to_string(n)});
    if (!killed.killed) continue;
    std::string placed;
    for (int i = 1; i <= 6 && placed.empty(); ++i) {
      const std::string name = "f" + std::to_string(i);
      if (read_bytes(w / name).rfind("old ", 0) == 0) placed = name;
    }
    if (placed.empty()) continue;
    ++rows;
    set_executable(w / placed);
    const std::string bytes = read_bytes(w / placed);
    const ProbeRun committed = copy.run({"commit", w.string(), "-m", "the user's bit"});
    const bool executable = (stdfs::status(w / placed).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
    matrix += "killed before rename " + std::to_string(n) + ", +x on " + placed + ": " +
              committed.line.value("code", "committed") + ", " + (executable ? "still +x" : "bit LOST") +
              (read_bytes(w / placed) == bytes ? "" : ", bytes replaced") + "\n";
    EXPECT_TRUE(committed.ok()) << committed.story();
    EXPECT_TRUE(executable) << placed << " after rename:" << n;
    EXPECT_EQ(read_bytes(w / placed), bytes);
  }
  EXPECT_GT(rows, 0u);
  std::printf("a mode the user set on a file a stopped restore placed\n%s", matrix.c_str());
}

// ---------------------------------------------------------------------------
// A merge that fails part-way takes back only its own writes.

// A merge of a side branch that adds a file and a folder and edits two files
// (one of them edited here too), with two untracked files of the user's: one
// holding the very bytes the merge brings to its path, one of their own.
struct MergeSetUp {
  Copy copy;
  const stdfs::path& w = copy.work();
  MergeSetUp() {
    write_bytes(w / "e.txt", "line 1\nline 2\nline 3\n");
    write_bytes(w / "k.txt", "k\n");
    copy.commit_on_side([&] {
      write_bytes(w / "x", "the other side's x\n");
      write_bytes(w / "n" / "f.txt", "a new folder's file\n");
      write_bytes(w / "e.txt", "line 1\nline 2\nline 3, edited there\n");
      write_bytes(w / "k.txt", "k edited there\n");
    });
    write_bytes(w / "e.txt", "line 1, edited here\nline 2\nline 3\n");
    copy.commit();
    write_bytes(w / "x", "the other side's x\n");
    write_bytes(w / "u.txt", "untracked, the user's\n");
  }
};

TEST(FailedMerge, ItsTakeBackLeavesTheTreeAnchorsAndEveryUntrackedByteAsBefore) {
  std::string matrix;
  for (const char* step : {"write", "rename"}) {
    std::size_t rows = 0;
    std::size_t failed = 0;
    std::size_t went_on = 0;
    std::size_t recorded = 0;
    std::size_t committed = 0;
    for (int n = 1; n < 400; ++n) {
      if (!sampled(n)) continue;
      const std::string at = std::string(step) + ":" + std::to_string(n);
      // Killed there, then finished by a commit: the user's files stay. Past
      // the merge's last such step nothing is killed, and the rows end.
      {
        SCOPED_TRACE("merge killed before " + at);
        MergeSetUp set_up;
        const ProbeRun killed = set_up.copy.run({"merge", set_up.w.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=" + at});
        if (!killed.killed) break;
        const ProbeRun committed = set_up.copy.run({"commit", set_up.w.string()});
        EXPECT_TRUE(committed.ok()) << committed.story();
        const Tree after = tree_of(set_up.w);
        EXPECT_TRUE(after.count("u.txt") && after.at("u.txt").content == "untracked, the user's\n");
        EXPECT_TRUE(after.count("x") && after.at("x").content == "the other side's x\n");
      }
      // Failing there: the merge is taken back whole, or goes on past a step it may lose.
      SCOPED_TRACE("merge failing at " + at);
      MergeSetUp set_up;
      const Tree before = tree_of(set_up.w);
      const std::string revision = set_up.copy.current();
      const ProbeRun merged = set_up.copy.run({"merge", set_up.w.string(), "side"}, {"KESTRINE_PROBE_FAIL_AT=" + at});
      ++rows;
      if (merged.ok()) {
        ++went_on;
        continue;
      }
      ++failed;
      if (set_up.copy.current() != revision) {
        // Committed, and only making it durable failed afterwards: nothing to take back.
        ++committed;
      } else if (merged.line.value("code", "") == "Conflict") {
        // The failed write left a file to decide (its text merge failed): the merge stays
        // recorded with that conflict, as any merge with conflicts does.
        ++recorded;
      } else if (merged.line.value("error", "").rfind("committing the merge", 0) == 0) {
        // The merge stands recorded and written; its commit failed: the next commit finishes it.
        ++recorded;
        const ProbeRun finished = set_up.copy.run({"commit", set_up.w.string()});
        EXPECT_TRUE(finished.ok()) << finished.story();
      } else {
        EXPECT_EQ(differences(before, tree_of(set_up.w)), "") << merged.story();
        EXPECT_EQ(set_up.copy.current(), revision);
        // No merge is left in progress: it runs again, whole, and the user's files stay.
        const ProbeRun again = set_up.copy.run({"merge", set_up.w.string(), "side"});
        EXPECT_TRUE(again.ok()) << again.story();
      }
      const Tree after = tree_of(set_up.w);
      EXPECT_TRUE(after.count("u.txt") && after.at("u.txt").content == "untracked, the user's\n");
      EXPECT_TRUE(after.count("x") && after.at("x").content == "the other side's x\n");
    }
    char line[300];
    std::snprintf(line, sizeof line,
                  "merge failing / killed at each %-6s %3zu rows: %3zu failed (%3zu taken back whole, %3zu left "
                  "recorded, %3zu committed before the failure), %3zu went on past it\n",
                  step, rows, failed, failed - recorded - committed, recorded, committed, went_on);
    matrix += line;
  }
  std::printf("a merge that fails or is killed part-way (each killed row finished by a commit)\n%s", matrix.c_str());
}

// ---------------------------------------------------------------------------
// A link in place of a folder above a path the operation writes.

// The user moved a committed folder elsewhere and left a link to it in its
// place: every call on a path below the link would go through it, out of
// the tree. A merge or a restore that writes or deletes there is refused
// before it writes anything, naming the folder; the tree and what the link
// leads to stay as they were.
TEST(MergeObstacles, ALinkInPlaceOfAFolderAboveIsRefusedBeforeAnythingIsWritten) {
  struct Change {
    std::string name;
    std::function<void(const stdfs::path& d)> make;
  };
  const std::vector<Change> changes = {
      {"adds d/n.txt", [](const stdfs::path& d) { write_bytes(d / "n.txt", "new there\n"); }},
      {"edits d/x", [](const stdfs::path& d) { write_bytes(d / "x", "edited there\n"); }},
      {"deletes d/x", [](const stdfs::path& d) { stdfs::remove(d / "x"); }},
      {"adds the folder d/e", [](const stdfs::path& d) { write_bytes(d / "e" / "in.txt", "inside\n"); }},
      {"makes d/x a folder",
       [](const stdfs::path& d) {
         stdfs::remove(d / "x");
         write_bytes(d / "x" / "in.txt", "inside\n");
       }},
  };
  std::string matrix;
  std::size_t rows = 0;
  for (const char* operation : {"merge", "restore"}) {
    for (const Change& change : changes) {
      const std::string name = std::string(operation) + " of a side that " + change.name;
      SCOPED_TRACE(name);
      ++rows;
      Copy copy;
      const stdfs::path& w = copy.work();
      write_bytes(w / "k.txt", "k\n");
      write_bytes(w / "d" / "x", "the committed x\n");
      write_bytes(w / "d" / "y", "beside\n");
      const std::string side_head = copy.commit_on_side([&] { change.make(w / "d"); });
      const stdfs::path elsewhere = w.parent_path() / "elsewhere";
      stdfs::rename(w / "d", elsewhere);
      stdfs::create_symlink(elsewhere, w / "d");
      const Tree before = tree_of(w);
      const Tree behind_before = tree_of(elsewhere);
      const std::string revision = copy.current();
      const ProbeRun run = std::string(operation) == "merge" ? copy.run({"merge", w.string(), "side"})
                                                            : copy.run({"restore", w.string(), side_head});
      // The model: a link above a path the operation touches refuses it, whatever the change.
      EXPECT_FALSE(run.ok()) << run.story();
      EXPECT_EQ(run.line.value("code", ""), "LocalModifications") << run.story();
      EXPECT_NE(run.out.find("stands at d,"), std::string::npos) << "the refusal names the folder: " << run.story();
      EXPECT_EQ(differences(before, tree_of(w)), "");
      EXPECT_EQ(differences(behind_before, tree_of(elsewhere)), "") << "written through the link";
      EXPECT_EQ(copy.current(), revision);
      char line[200];
      std::snprintf(line, sizeof line, "%-58s %s\n", name.c_str(),
                    run.ok() ? "written (WRONG)" : (run.out.find("stands at d,") != std::string::npos ? "refused" : "failed (WRONG)"));
      matrix += line;
    }
  }
  std::printf("a link in place of the folder above the paths written (%zu rows)\n%s", rows, matrix.c_str());
}

// An untracked item whose name differs from a path the merge writes only in
// letter case (the library takes the two spellings for one name): the merge
// is refused naming it, or at least never leaves the two spellings side by
// side on disk, the user's one then never to be committed.
TEST(MergeObstacles, AnUntrackedItemSpelledInOtherCaseIsInTheWay) {
  std::string matrix;
  for (const bool obstacle_folder : {false, true}) {
    for (const bool incoming_folder : {false, true}) {
      const std::string name = std::string("untracked ") + (obstacle_folder ? "folder X/" : "file X") +
                               " / other side adds " + (incoming_folder ? "x/in.txt" : "x");
      SCOPED_TRACE(name);
      Copy copy;
      const stdfs::path& w = copy.work();
      write_bytes(w / "k.txt", "k\n");
      copy.commit_on_side([&] { write_bytes(incoming_folder ? w / "x" / "in.txt" : w / "x", "the other side's\n"); });
      write_bytes(obstacle_folder ? w / "X" / "mine.txt" : w / "X", "my untracked notes\n");
      const Tree before = tree_of(w);
      const ProbeRun merged = copy.run({"merge", w.string(), "side"});
      const Tree after = tree_of(w);
      const bool two_spellings = after.count("x") && after.count("X");
      // Only a folder meeting a folder may take the incoming file beside the user's.
      if (!(obstacle_folder && incoming_folder)) {
        EXPECT_EQ(merged.line.value("code", ""), "LocalModifications") << merged.story();
        EXPECT_EQ(differences(before, after), "");
      }
      EXPECT_FALSE(two_spellings) << merged.story();
      char line[200];
      std::snprintf(line, sizeof line, "%-48s %-18s %s\n", name.c_str(), merged.line.value("code", "ok").c_str(),
                    two_spellings ? "x and X on disk" : "one spelling");
      matrix += line;
    }
  }
  std::printf("merge beside an untracked item spelled in other case\n%s", matrix.c_str());
}

// A tracked folder the user renamed in letter case only and has not
// committed (`d` to `D`, or `d/e` to `d/E`), below which the other side adds
// or edits a file: the merge would make the folder again under the
// revision's spelling beside the user's, and the user's would never be
// committed. The merge is refused before it writes anything, naming the
// user's spelling, as for a file renamed so. Every folder × every change
// below it, with and without the rename. The model: with the rename,
// "LocalModifications" naming the renamed folder and the tree as it was;
// without it, the merge answers ok with the other side's change in place.
TEST(MergeObstacles, AFolderRenamedInLetterCaseOnlyIsInTheWayOfWritesBelowIt) {
  struct Folder {
    const char* committed;
    const char* renamed;
  };
  const Folder folders[] = {{"d", "D"}, {"d/e", "d/E"}};
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const Folder& folder : folders) {
    for (const bool adds : {true, false}) {
      for (const bool renamed : {true, false}) {
        const std::string below = std::string(folder.committed) + (adds ? "/new.txt" : "/y.txt");
        const std::string name = std::string(renamed ? "" : "not ") + "renamed " + folder.committed + " -> " +
                                 folder.renamed + ", other side " + (adds ? "adds " : "edits ") + below;
        SCOPED_TRACE(name);
        Copy copy;
        const stdfs::path& w = copy.work();
        write_bytes(w / "k.txt", "k\n");
        write_bytes(w / folder.committed / "y.txt", "y\n");
        copy.commit_on_side([&] { write_bytes(w / below, "the other side's\n"); });
        if (renamed) stdfs::rename(w / folder.committed, w / folder.renamed);
        const Tree before = tree_of(w);
        const ProbeRun merged = copy.run({"merge", w.string(), "side"});
        const Tree after = tree_of(w);
        // The model.
        Tree want = before;
        std::string want_code;
        if (renamed) {
          want_code = "LocalModifications";
        } else {
          want[below] = Entry{'f', "the other side's\n", false};
        }
        const std::string told = merged.out + merged.err;
        const bool names_it = !renamed || (told.find("renamed in letter case only") != std::string::npos &&
                                           told.find(std::string(" at ") + folder.renamed + ",") != std::string::npos);
        EXPECT_EQ(merged.line.value("code", ""), want_code) << merged.story();
        EXPECT_EQ(differences(want, after), "");
        EXPECT_TRUE(names_it) << "the refusal does not name the user's spelling: " << merged.story();
        const bool sound =
            merged.line.value("code", "") == want_code && differences(want, after).empty() && names_it;
        ++rows;
        wrong += sound ? 0 : 1;
        char line[220];
        std::snprintf(line, sizeof line, "%-52s %-20s %s\n", name.c_str(), merged.line.value("code", "ok").c_str(),
                      sound ? "as the model says" : "WRONG");
        matrix += line;
      }
    }
  }
  std::printf("a merge below a folder renamed in letter case only (%zu rows, %zu wrong)\n%s", rows, wrong,
              matrix.c_str());
}

// A committed folder the user replaced by a file of their own, not yet
// committed, above a path the other side adds or edits: the merge is refused
// before it writes anything, naming the folder, as any other local change in
// its way is; not a failure part-way.
TEST(MergeObstacles, AFolderTheUserMadeAFileAboveIsRefusedBeforeAnythingIsWritten) {
  std::string matrix;
  for (const bool adds : {true, false}) {
    Copy copy;
    const stdfs::path& w = copy.work();
    write_bytes(w / "d" / "y", "y\n");
    write_bytes(w / "k", "k\n");
    copy.commit_on_side([&] {
      write_bytes(adds ? w / "d" / "z" : w / "d" / "y", "the other side's\n");
      write_bytes(w / "k", "k there\n");
    });
    stdfs::remove_all(w / "d");
    write_bytes(w / "d", "my own file d\n");
    const Tree before = tree_of(w);
    const ProbeRun merged = copy.run({"merge", w.string(), "side"});
    matrix += std::string(adds ? "other side adds d/z   " : "other side edits d/y  ") +
              merged.line.value("code", "ok") + "  " + merged.line.value("error", "") + "\n";
    EXPECT_EQ(merged.line.value("code", ""), "LocalModifications") << merged.story();
    EXPECT_NE(merged.out.find("at d"), std::string::npos) << "the refusal names d: " << merged.story();
    EXPECT_EQ(differences(before, tree_of(w)), "");
  }
  std::printf("merge below a folder the user made a file\n%s", matrix.c_str());
}

// A committed folder the other side replaces by a file, which the user's
// folder still holds with entries of its own and the library's temporaries
// beside them: the look for what no revision holds counts the user's entries
// only, and where they are more than it may look through (100,000) the merge
// is refused naming the folder as too large to look through, never one of
// its entries as untracked that was not looked at. The model: past the
// bound the folder is told too large; within it an entry of the user's, one
// that is neither the tracked file nor a temporary, is named untracked.
TEST(MergeObstacles, AFolderPastTheLookBoundIsToldTooLargeAndTemporariesAreNotCounted) {
  constexpr std::size_t bound = 100000;
  std::string matrix;
  for (const std::size_t untracked : {std::size_t{1}, bound}) {
    Copy copy;
    const stdfs::path& w = copy.work();
    write_bytes(w / "d" / "t", "tracked\n");
    write_bytes(w / "k", "k\n");
    copy.commit_on_side([&] {
      stdfs::remove_all(w / "d");
      write_bytes(w / "d", "the other side's file d\n");
    });
    // Names only: empty files, the user's and some of the library's temporary names.
    const auto make = [&](const std::string& name) {
      const int fd = ::open((w / "d" / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      ::close(fd);
    };
    for (std::size_t i = 0; i < untracked; ++i) make("u-" + std::to_string(i));
    for (std::size_t i = 0; i < 64; ++i) make("." + std::to_string(10000000000000000000ULL + i) + ".~kestrinetemp");
    const std::size_t users = untracked + 1;  // the tracked d/t is the user's entry too
    const bool cut = users > bound;
    const ProbeRun merged = copy.run({"merge", w.string(), "side"});
    const std::string told = merged.out;
    matrix += std::to_string(users) + " entries of the user's + 64 temporaries: " + merged.line.value("code", "ok") +
              "  " + merged.line.value("error", "") + "\n";
    EXPECT_EQ(merged.line.value("code", ""), "LocalModifications") << merged.story();
    if (cut) {
      EXPECT_NE(told.find("A folder too large to look through stands at d,"), std::string::npos) << merged.story();
      EXPECT_EQ(told.find("An untracked entry"), std::string::npos) << merged.story();
    } else {
      EXPECT_NE(told.find("An untracked entry of a folder a file replaces stands at d/u-0"), std::string::npos)
          << merged.story();
    }
    EXPECT_EQ(told.find("kestrinetemp"), std::string::npos) << "a temporary named: " << merged.story();
    EXPECT_EQ(told.find("stands at d/t"), std::string::npos) << "the tracked file named: " << merged.story();
    EXPECT_TRUE(stdfs::is_regular_file(w / "d" / "t"));
    EXPECT_EQ(read_bytes(w / "d" / "t"), "tracked\n");
  }
  std::printf("a file over a folder holding many entries\n%s", matrix.c_str());
}

// ---------------------------------------------------------------------------
// Names near a folder's limit and paths past the kernel's one-call limit.

constexpr std::size_t LONGEST_PATH_ARGUMENT = 4095;  // PATH_MAX less its NUL
constexpr std::size_t ROOT_LENGTH = 320;

// A folder path below the tree of folders of 100 bytes under `top`, as deep
// as still leaves room for a name of 255 bytes within a repository path's
// limit: the whole path from the root of the tree then runs past what the
// kernel takes in one call.
std::string deep_folder(const std::string& top) {
  std::string deep = top;
  while (deep.size() + 100 + 1 + 255 <= LONGEST_PATH_ARGUMENT) deep += "/" + std::string(98, 'f') + "x";
  return deep;
}

// The two revisions of the long rows: `current` (the working copy's) and
// `target`, which edits, adds (in a folder of its own, empty files and
// names of 242 to 255 bytes included) and deletes long and deep paths.
struct LongTrees {
  Tree current;
  Tree target;
  LongTrees() {
    const std::string a = deep_folder("da");
    const std::string b = deep_folder("db");
    auto file = [](std::string content) { return Entry{'f', std::move(content), false}; };
    current["keep.txt"] = file("kept\n");
    current[a + "/edit.txt"] = file("deep, as the current revision holds it\n");
    current[a + "/gone.txt"] = file("deep, gone in the target\n");
    current[std::string(250, 'g')] = file("a long name gone in the target\n");
    current[std::string(245, 'e')] = file("a long name, current\n");
    target["keep.txt"] = current["keep.txt"];
    target[a + "/edit.txt"] = file("deep, as the target holds it, longer\n");
    target[a + "/" + std::string(255, 'z')] = file("deep, the longest name\n");
    target[a + "/empty"] = file("");
    target[b + "/new.txt"] = file("deep, in a folder of the target's own\n");
    target[std::string(255, 'n')] = file("the longest name\n");
    target[std::string(242, 'm')] = file("a name of 242 bytes\n");
    target[std::string(245, 'e')] = file("a long name, target\n");
  }
};

// Only the files of a tree (what a revision lists).
std::set<std::string> file_paths(const Tree& tree) {
  std::set<std::string> out;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == 'f') out.insert(path);
  }
  return out;
}
std::set<std::string> file_paths(const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& [path, hash] : files) out.insert(path);
  return out;
}

// The files of the tree below `root` against the model (folders aside), and
// nothing under a temporary name: empty when exact.
std::string files_against(const Tree& model, const stdfs::path& root) {
  std::vector<std::string> strays;
  Tree found = tree_of(root, &strays);
  std::erase_if(found, [](const auto& entry) { return entry.second.kind == 'd'; });
  Tree files = model;
  std::erase_if(files, [](const auto& entry) { return entry.second.kind == 'd'; });
  std::string out = differences(files, found);
  for (const std::string& stray : strays) out += " left under a temporary name: " + stray + ";";
  // The paths are long: each folder of the deep chains told as "F".
  const std::string chain = std::string(98, 'f') + "x";
  for (std::size_t at = out.find(chain); at != std::string::npos; at = out.find(chain, at)) out.replace(at, chain.size(), "F");
  if (out.size() > 4000) out = out.substr(0, 4000) + "...";
  return out;
}

// Every entry of the working tree at `root` removed, the repository's own folder aside.
void clear_tree(const stdfs::path& root) {
  UniqueFd folder = open_folder(root);
  for (const auto& [name, type] : entries_of(folder.get())) {
    if (name == ".kestrine") continue;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      remove_below(root / name);
      ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(folder.get(), name.c_str(), 0);
    }
  }
}

void write_tree(const stdfs::path& root, const Tree& tree) {
  for (const auto& [path, entry] : tree) {
    if (entry.kind == 'f') write_deep(root, path, entry.content);
  }
}

// The kinds of stop every row of a stopped operation runs: killed just before
// each write, flush and rename (the record's notes included), and each write
// failing.
struct Stop {
  const char* variable;
  const char* step;
};
const std::vector<Stop>& stops() {
  static const std::vector<Stop> list = {{"KESTRINE_PROBE_KILL_AT", "write"},
                                         {"KESTRINE_PROBE_KILL_AT", "sync"},
                                         {"KESTRINE_PROBE_KILL_AT", "rename"},
                                         {"KESTRINE_PROBE_FAIL_AT", "write"}};
  return list;
}

// A restore of the long rows stopped at each step: whatever it wrote (deep,
// under a long name, an empty file, a folder it made) and removed is taken
// back exactly, by the commit after it (with a note of the user's) or by a
// restore back to where it started, and nothing under a temporary name is
// left; the working copy stands on the target only once the restore had
// written all of it.
TEST(StoppedRestore, DeepPathsAndLongNamesAreTakenBackAtAnyStep) {
  const LongTrees trees;
  Copy copy(ROOT_LENGTH);
  const stdfs::path& w = copy.work();
  ASSERT_GT(w.native().size() + 1 + deep_folder("da").size(), LONGEST_PATH_ARGUMENT);
  write_tree(w, trees.target);
  const std::string target = copy.commit();
  clear_tree(w);
  write_tree(w, trees.current);
  const std::string current = copy.commit();
  ASSERT_EQ(files_against(trees.current, w), "");
  std::string matrix;
  std::size_t runs = 0;
  for (const Stop& stop : stops()) {
    std::size_t rows = 0;
    std::size_t on_target = 0;
    for (int n = 1; n < 400; ++n) {
      if (!sampled(n)) continue;
      const std::string at = std::string(stop.step) + ":" + std::to_string(n);
      SCOPED_TRACE(std::string(stop.variable) + "=" + at);
      const ProbeRun restored = copy.run({"restore", w.string(), target}, {std::string(stop.variable) + "=" + at});
      ++runs;
      if (restored.ok()) {
        // Past the restore's last such step: the whole restore.
        EXPECT_EQ(files_against(trees.target, w), "");
        copy.must({"restore", w.string(), current});
        break;
      }
      ++rows;
      const bool stands_on_target = copy.current() == target;
      on_target += stands_on_target ? 1 : 0;
      const Tree& stood = stands_on_target ? trees.target : trees.current;
      if (n % 2 == 1) {
        // The commit straight after it, with the user's note: what it records is the user's tree.
        Tree want = stood;
        // (A note of its own each row: the same tree as an earlier commit's is nothing to commit.)
        const std::string note = "the user's note after " + at + "\n";
        want["note.txt"] = Entry{'f', note, false};
        write_bytes(w / "note.txt", note);
        const ProbeRun committed = copy.run({"commit", w.string()});
        ASSERT_TRUE(committed.ok()) << committed.story();
        EXPECT_EQ(files_against(want, w), "");
        EXPECT_EQ(file_paths(copy.files()), file_paths(want));
      } else {
        // A restore back to where the working copy stands: its take-back
        // alone leaves it exact, nothing under a temporary name included
        // (one the stop came before noting among them).
        copy.must({"restore", w.string(), stands_on_target ? target : current});
        EXPECT_EQ(files_against(stood, w), "");
      }
      copy.must({"restore", w.string(), current});
      ASSERT_EQ(files_against(trees.current, w), "") << "back on the current revision";
      runs += 3;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s=%-7s %3zu rows (%zu on the target)\n", stop.variable, stop.step, rows,
                  on_target);
    matrix += line;
  }
  std::printf("a restore of deep paths and long names stopped at each step, taken back (%zu runs)\n%s", runs,
              matrix.c_str());
}

// A copy of the folder at `from` (a working copy and its repository) at `to`,
// through folder descriptors, however deep.
void copy_deep(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to);
  std::vector<std::tuple<UniqueFd, UniqueFd>> stack;
  stack.emplace_back(open_folder(from), open_folder(to));
  while (!stack.empty()) {
    auto [source, destination] = std::move(stack.back());
    stack.pop_back();
    for (const auto& [name, type] : entries_of(source.get())) {
      struct stat st {};
      if (::fstatat(source.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        ::mkdirat(destination.get(), name.c_str(), st.st_mode & 07777);
        stack.emplace_back(UniqueFd(::openat(source.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                           UniqueFd(::openat(destination.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
      } else if (S_ISREG(st.st_mode)) {
        UniqueFd in(::openat(source.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd out(::openat(destination.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
        const std::string bytes = read_all(in.get());
        ASSERT_EQ(::write(out.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.get(), times);
      }
    }
  }
}

// A merge that brings in the long rows' changes (this side edited keep.txt)
// over a tree with an untracked file of the user's, failing at each write (taken back
// whole: the tree, every untracked byte and the revision as before, nothing
// under a temporary name) or killed before it (the commit after it finishes
// the merge: the tree is the merged one exactly).
TEST(FailedMerge, DeepPathsAndLongNamesAreTakenBackAtAnyStep) {
  const LongTrees trees;
  TempFolder temp;
  const stdfs::path template_folder = long_root(temp.path(), ROOT_LENGTH, 't');
  stdfs::create_directories(template_folder.parent_path());
  auto probe = [&](const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    return run_probe(args, temp.path(), std::nullopt, environment);
  };
  auto must = [&](const std::vector<std::string>& args) {
    const ProbeRun r = probe(args);
    if (!r.ok()) throw std::runtime_error(args.front() + ": " + r.story());
    return r.line;
  };
  const std::string t = template_folder.string();
  must({"init", t});
  write_tree(template_folder, trees.current);
  must({"commit", t});
  must({"branch", t, "side"});
  must({"switch", t, "side"});
  clear_tree(template_folder);
  write_tree(template_folder, trees.target);
  must({"commit", t});
  must({"switch", t, "main"});
  ASSERT_EQ(files_against(trees.current, template_folder), "");
  write_bytes(template_folder / "keep.txt", "kept, edited here\n");
  must({"commit", t});
  write_bytes(template_folder / "u.txt", "untracked, the user's\n");
  Tree before = trees.current;
  before["keep.txt"] = Entry{'f', "kept, edited here\n", false};
  before["u.txt"] = Entry{'f', "untracked, the user's\n", false};
  Tree merged_tree = trees.target;
  merged_tree["keep.txt"] = before["keep.txt"];
  merged_tree["u.txt"] = before["u.txt"];
  const stdfs::path work = long_root(temp.path(), ROOT_LENGTH, 'w');
  stdfs::create_directories(work.parent_path());
  auto fresh = [&] {
    remove_below(work);
    ::rmdir(work.c_str());
    copy_deep(template_folder, work);
  };
  std::string matrix;
  std::size_t runs = 0;
  for (const char* step : {"write", "rename"}) {
    std::size_t rows = 0;
    std::size_t taken_back = 0;
    std::size_t finished = 0;
    for (int n = 1; n < 400; ++n) {
      if (!sampled(n)) continue;
      const std::string at = std::string(step) + ":" + std::to_string(n);
      {
        SCOPED_TRACE("merge killed before " + at);
        fresh();
        const ProbeRun killed = probe({"merge", work.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=" + at});
        runs += 1;
        if (!killed.killed) break;
        const ProbeRun committed = probe({"commit", work.string()});
        runs += 1;
        EXPECT_TRUE(committed.ok()) << committed.story();
        if (committed.ok() && !committed.line.contains("other_parent") && files_against(merged_tree, work) != "") {
          // Killed before the merge recorded itself: nothing was written (the
          // commit took the user's untracked file), and it runs again whole.
          // (Killed once its revision was made, the merge is done already.)
          EXPECT_EQ(files_against(before, work), "");
          EXPECT_TRUE(probe({"merge", work.string(), "side"}).ok());
          runs += 1;
        }
        EXPECT_EQ(files_against(merged_tree, work), "");
      }
      SCOPED_TRACE("merge failing at " + at);
      fresh();
      const std::string revision = must({"files", work.string()})["revision"];
      const ProbeRun merged = probe({"merge", work.string(), "side"}, {"KESTRINE_PROBE_FAIL_AT=" + at});
      runs += 2;
      ++rows;
      if (merged.ok()) {
        EXPECT_EQ(files_against(merged_tree, work), "");
        continue;
      }
      if (must({"files", work.string()})["revision"] != revision || merged.line.value("code", "") == "Conflict") {
        continue;  // committed before the failure, or a failed text merge left to decide
      }
      if (merged.line.value("error", "").rfind("committing the merge", 0) == 0) {
        const ProbeRun finishing = probe({"commit", work.string()});
        EXPECT_TRUE(finishing.ok()) << finishing.story();
        EXPECT_EQ(files_against(merged_tree, work), "");
        ++finished;
        continue;
      }
      ++taken_back;
      EXPECT_EQ(files_against(before, work), "") << merged.story().substr(0, 2000);
      const ProbeRun again = probe({"merge", work.string(), "side"});
      runs += 1;
      EXPECT_TRUE(again.ok()) << again.story();
      EXPECT_EQ(files_against(merged_tree, work), "");
    }
    char line[200];
    std::snprintf(line, sizeof line, "merge of deep paths and long names failing / killed at each %-6s %3zu rows: %3zu taken back whole, %3zu finished by a commit\n",
                  step, rows, taken_back, finished);
    matrix += line;
  }
  remove_below(temp.path());
  std::printf("a merge of deep paths and long names that fails or is killed part-way (%zu runs)\n%s", runs,
              matrix.c_str());
}

// ---------------------------------------------------------------------------
// Deletions removed together, folder by folder.

// A restore onto a revision without two whole folders (the files of one
// folder removed by one job, a few folders at once, each file noted before
// it goes), stopped before each of its writes and flushes or failing at each
// write: the commit after it brings back every file the restore removed and
// records the user's tree, and a restore onto the target afterwards ends on
// it exactly.
TEST(StoppedRestore, DeletionsRemovedFolderByFolderAreTakenBackAtAnyStep) {
  Tree current;
  auto file = [](std::string content) { return Entry{'f', std::move(content), false}; };
  current["a.txt"] = file("a, current\n");
  for (int i = 0; i < 24; ++i) current["f/" + std::to_string(100 + i) + ".txt"] = file("f " + std::to_string(i) + "\n");
  for (int i = 0; i < 8; ++i) current["g/h/" + std::to_string(i) + ".txt"] = file("g/h " + std::to_string(i) + "\n");
  current["g/i.txt"] = file("g/i\n");
  Tree target;
  target["a.txt"] = file("a, target\n");
  target["t.txt"] = file("the target's own\n");
  Copy copy;
  const stdfs::path& w = copy.work();
  write_tree(w, target);
  const std::string target_revision = copy.commit();
  stdfs::remove(w / "t.txt");
  write_tree(w, current);
  const std::string current_revision = copy.commit();
  std::string matrix;
  std::size_t runs = 0;
  for (const Stop& stop : stops()) {
    std::size_t rows = 0;
    std::size_t on_target = 0;
    for (int n = 1; n < 400; ++n) {
      const std::string at = std::string(stop.step) + ":" + std::to_string(n);
      SCOPED_TRACE(std::string(stop.variable) + "=" + at);
      const ProbeRun restored =
          copy.run({"restore", w.string(), target_revision}, {std::string(stop.variable) + "=" + at});
      ++runs;
      if (restored.ok()) {
        EXPECT_EQ(files_against(target, w), "");
        copy.must({"restore", w.string(), current_revision});
        break;
      }
      ++rows;
      const bool stands_on_target = copy.current() == target_revision;
      on_target += stands_on_target ? 1 : 0;
      Tree want = stands_on_target ? target : current;
      // (A note of its own each row: the same tree as an earlier commit's is nothing to commit.)
      const std::string note = std::string("the user's note after ") + stop.variable + "=" + at + "\n";
      want["note.txt"] = file(note);
      write_bytes(w / "note.txt", note);
      const ProbeRun committed = copy.run({"commit", w.string()});
      ASSERT_TRUE(committed.ok()) << committed.story();
      EXPECT_EQ(files_against(want, w), "");
      EXPECT_EQ(file_paths(copy.files()), file_paths(want));
      copy.must({"restore", w.string(), target_revision});
      EXPECT_EQ(files_against(target, w), "") << "the restore onto the target afterwards";
      copy.must({"restore", w.string(), current_revision});
      ASSERT_EQ(files_against(current, w), "") << "back on the current revision";
      runs += 4;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s=%-7s %3zu rows (%zu on the target)\n", stop.variable, stop.step, rows,
                  on_target);
    matrix += line;
  }
  std::printf("a restore deleting two folders (33 files) stopped at each step, then a commit (%zu runs)\n%s", runs,
              matrix.c_str());
}

// ---------------------------------------------------------------------------
// A merge killed while it replaces a folder by a file.

// The other side replaced a folder of this side's by a file (at the top, and
// one level down beside a file that stays): a merge killed before a write
// (each of the first ten, then every third from an offset of each shape's
// own, so that the shapes together kill at every one), then a commit, ends
// with the other side's file in the folder's place, in the tree and in the
// revision, and nothing left to commit.
TEST(FailedMerge, AMergeKilledWhileAFolderBecomesAFileIsFinishedWithTheFile) {
  struct Shape {
    std::string path;
    std::vector<std::string> inside;  // the folder's files, below `path`
  };
  const std::vector<Shape> shapes = {{"x", {"in.txt"}}, {"x", {"a/b.txt", "c.txt"}}, {"d/x", {"in.txt"}}};
  std::string matrix;
  for (std::size_t index = 0; index < shapes.size(); ++index) {
    const Shape& shape = shapes[index];
    SCOPED_TRACE(shape.path + " holding " + std::to_string(shape.inside.size()) + " files");
    TempFolder temp;
    const stdfs::path template_folder = temp.path() / "t";
    auto probe = [&](const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
      return run_probe(args, temp.path(), std::nullopt, environment);
    };
    auto must = [&](const std::vector<std::string>& args) {
      const ProbeRun r = probe(args);
      if (!r.ok()) throw std::runtime_error(args.front() + ": " + r.story());
      return r.line;
    };
    const std::string t = template_folder.string();
    write_bytes(template_folder / "here.txt", "here\n");
    if (shape.path == "d/x") write_bytes(template_folder / "d" / "y", "beside\n");
    for (const std::string& inside : shape.inside) write_bytes(template_folder / shape.path / inside, inside + "\n");
    must({"init", t});
    must({"commit", t});
    must({"branch", t, "side"});
    must({"switch", t, "side"});
    stdfs::remove_all(template_folder / shape.path);
    write_bytes(template_folder / shape.path, "the other side's file\n");
    must({"commit", t});
    must({"switch", t, "main"});
    write_bytes(template_folder / "here.txt", "here, edited here\n");
    must({"commit", t});
    // The model: this side's edit and the other side's file.
    Tree want;
    want["here.txt"] = Entry{'f', "here, edited here\n", false};
    if (shape.path == "d/x") want["d/y"] = Entry{'f', "beside\n", false};
    want[shape.path] = Entry{'f', "the other side's file\n", false};
    std::size_t kills = 0;
    for (int n = 1; n < 400; ++n) {
      if (n > 10 && static_cast<std::size_t>(n) % 3 != index % 3) continue;
      SCOPED_TRACE("killed before write:" + std::to_string(n));
      const stdfs::path work = temp.path() / "w";
      stdfs::remove_all(work);
      stdfs::copy(template_folder, work, stdfs::copy_options::recursive);
      const ProbeRun killed = probe({"merge", work.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=write:" + std::to_string(n)});
      if (!killed.killed) break;
      ++kills;
      const ProbeRun committed = probe({"commit", work.string()});
      if (!committed.ok() && committed.line.value("code", "") == "NothingStaged") {
        // Killed before the merge recorded itself: nothing written, the merge runs again whole.
        EXPECT_TRUE(probe({"merge", work.string(), "side"}).ok());
      } else {
        EXPECT_TRUE(committed.ok()) << committed.story();
      }
      EXPECT_EQ(files_against(want, work), "");
      std::set<std::string> recorded;
      const nlohmann::json listed = must({"files", work.string()});
      for (const auto& f : listed["files"]) {
        if (!f.value("folder", false)) recorded.insert(f["path"].get<std::string>());
      }
      EXPECT_EQ(recorded, file_paths(want));
      EXPECT_EQ(probe({"commit", work.string()}).line.value("code", ""), "NothingStaged");
      if (::testing::Test::HasFailure()) break;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%-4s holding %zu files: %3zu kills, each finished with the file\n",
                  shape.path.c_str(), shape.inside.size(), kills);
    matrix += line;
  }
  std::printf("a merge killed while the other side's file replaces a folder, then a commit\n%s", matrix.c_str());
}

// ---------------------------------------------------------------------------
// A merge stopped part-way (left with a conflict, or killed once it recorded
// itself), then another operation before the commit that would finish it.

// Main and a branch `side` that edits k.txt and adds n.txt; a branch `other`
// that adds o.txt; main then edits e.txt, or k.txt too where the merge of
// `side` is to stop on a conflict.
struct StoppedMergeSetUp {
  Copy copy;
  const stdfs::path& w = copy.work();
  std::string head;
  explicit StoppedMergeSetUp(bool conflict) {
    write_bytes(w / "k.txt", "k\n");
    write_bytes(w / "e.txt", "e\n");
    copy.commit_on_side([&] {
      write_bytes(w / "k.txt", "k there\n");
      write_bytes(w / "n.txt", "n there\n");
    });
    copy.must({"branch", w.string(), "other"});
    copy.must({"switch", w.string(), "other"});
    write_bytes(w / "o.txt", "o of the other branch\n");
    copy.commit();
    copy.must({"switch", w.string(), "main"});
    write_bytes(w / "e.txt", "e here\n");
    if (conflict) write_bytes(w / "k.txt", "k here\n");
    head = copy.commit();
  }
  // The merge in progress, as the repository records it (null: none).
  nlohmann::json staged() { return copy.must({"log", w.string()})["staged"]; }
};

struct StoppedMergeStop {
  std::string name;
  bool conflict;
  std::string kill;  // empty: the merge stops on its conflict
};

std::vector<StoppedMergeStop> stopped_merge_stops() {
  std::vector<StoppedMergeStop> out = {{"left with a conflict at k.txt", true, ""}};
  for (const char* step : {"write", "rename"}) {
    for (int n = 1; n < 120; ++n) {
      if (n % 9 == 0) out.push_back({std::string("killed before ") + step + ":" + std::to_string(n), false,
                                     std::string(step) + ":" + std::to_string(n)});
    }
  }
  return out;
}

// Stops the merge of `side`; false when it did not stop recorded (a kill
// past its last step, or one its take-back undid whole).
// The other parent of the newest revision a `log --limit 1` lists (empty
// where it has none, or where the log failed).
std::string other_parent_of(const ProbeRun& listed) {
  if (!listed.ok() || !listed.line.contains("revisions") || listed.line["revisions"].empty()) return "";
  return listed.line["revisions"][0].value("other_parent", "");
}

bool stop_merge(StoppedMergeSetUp& set_up, const StoppedMergeStop& stop) {
  if (stop.kill.empty()) {
    const ProbeRun merged = set_up.copy.run({"merge", set_up.w.string(), "side"});
    EXPECT_EQ(merged.line.value("code", ""), "Conflict") << merged.story();
  } else {
    const ProbeRun killed =
        set_up.copy.run({"merge", set_up.w.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=" + stop.kill});
    if (!killed.killed) return false;
  }
  return !set_up.staged().is_null();
}

// A second merge while one is stopped would drop the stopped one's record
// (its other parent, its conflicts) and commit over what it had written: it
// is refused, the tree and the record as they were; finishing the first
// merge then still gives a revision with `side` for its other parent.
TEST(StoppedMerge, ASecondMergeIsRefusedUntilTheFirstIsFinished) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const StoppedMergeStop& stop : stopped_merge_stops()) {
    SCOPED_TRACE("merge of side " + stop.name + ", then a merge of other");
    StoppedMergeSetUp set_up(stop.conflict);
    if (!stop_merge(set_up, stop)) continue;
    ++rows;
    const Tree before = tree_of(set_up.w);
    const nlohmann::json record = set_up.staged();
    const ProbeRun second = set_up.copy.run({"merge", set_up.w.string(), "other"});
    EXPECT_FALSE(second.ok()) << "a merge over a stopped one answers ok: " << second.story();
    EXPECT_EQ(set_up.copy.current(), set_up.head) << "a revision was made over the stopped merge";
    EXPECT_EQ(differences(before, tree_of(set_up.w)), "");
    EXPECT_EQ(set_up.staged(), record) << "the stopped merge's record is gone";
    const bool sound = !second.ok() && set_up.copy.current() == set_up.head;
    wrong += sound ? 0 : 1;
    char line[200];
    std::snprintf(line, sizeof line, "%-40s second merge: %s\n", stop.name.c_str(),
                  second.ok() ? "answered ok (WRONG)" : "refused");
    matrix += line;
  }
  EXPECT_GT(rows, 1u);
  std::printf("a merge stopped part-way, then a merge of another branch (%zu rows, %zu wrong)\n%s", rows, wrong,
              matrix.c_str());
}

// A restore to the revision the working copy stands on, over a merge that
// was killed once it recorded itself: it is refused with nothing changed, as
// it is over a merge left with a conflict, or it takes the merge back whole
// and answers with a tree that is the revision, and no merge is left for the
// next commit to finish. Never an ok that changed nothing.
TEST(StoppedMerge, ARestoreOverAKilledMergeIsRefusedOrRestoresTheRevision) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  Tree want;
  {
    StoppedMergeSetUp plain(false);
    want = tree_of(plain.w);
  }
  for (const StoppedMergeStop& stop : stopped_merge_stops()) {
    if (stop.conflict) continue;
    SCOPED_TRACE("merge of side " + stop.name + ", then a restore to the current revision");
    StoppedMergeSetUp set_up(stop.conflict);
    if (!stop_merge(set_up, stop)) continue;
    ++rows;
    const Tree before = tree_of(set_up.w);
    const nlohmann::json record = set_up.staged();
    const ProbeRun restored = set_up.copy.run({"restore", set_up.w.string(), set_up.head});
    std::string cell;
    if (!restored.ok()) {
      EXPECT_EQ(differences(before, tree_of(set_up.w)), "");
      EXPECT_EQ(set_up.staged(), record);
      cell = "refused";
    } else {
      std::vector<std::string> strays;
      const Tree got = tree_of(set_up.w, &strays);
      EXPECT_EQ(differences(want, got), "") << "the restore answered ok: " << restored.story();
      EXPECT_TRUE(strays.empty()) << "left under a temporary name: " << strays.front();
      EXPECT_TRUE(set_up.staged().is_null()) << "the killed merge is still recorded after the restore";
      const ProbeRun committed = set_up.copy.run({"commit", set_up.w.string()});
      EXPECT_EQ(committed.line.value("code", ""), "NothingStaged") << committed.story();
      const bool sound = differences(want, got).empty() && strays.empty();
      cell = sound ? "restored" : "answered ok, tree not the revision (WRONG)";
      wrong += sound ? 0 : 1;
    }
    char line[200];
    std::snprintf(line, sizeof line, "%-40s restore: %s\n", stop.name.c_str(), cell.c_str());
    matrix += line;
  }
  EXPECT_GT(rows, 0u);
  std::printf("a merge killed once recorded, then a restore to the current revision (%zu rows, %zu wrong)\n%s", rows,
              wrong, matrix.c_str());
}

// A merge killed once it recorded itself but before it wrote k.txt and
// n.txt, then the user writes both files of their own, then the commit that
// finishes the merge: what the user wrote stands where the merge still has
// to write the other side's edit and addition, as an uncommitted edit or an
// untracked file does before a merge starts. The finishing commit is
// refused naming them (or stops on a conflict there), the user's bytes
// kept; never a merge revision that holds the user's files in place of the
// other side's changes, answered ok.
TEST(StoppedMerge, TheFinishingCommitDoesNotTakeTheUsersFilesForTheOtherSidesChanges) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  // The window between the merge's record and its write of k.txt is a step
  // or two wide, and where it falls moves a little from run to run: every
  // step of each kind is tried until two rows fall in it.
  for (const char* step : {"rename", "write"}) {
    std::size_t found = 0;
    for (int n = 1; n <= 60 && found < 2; ++n) {
      const StoppedMergeStop stop{std::string("killed before ") + step + ":" + std::to_string(n), false,
                                  std::string(step) + ":" + std::to_string(n)};
      SCOPED_TRACE("merge of side " + stop.name + ", then the user writes k.txt and n.txt, then a commit");
      StoppedMergeSetUp set_up(stop.conflict);
      if (!stop_merge(set_up, stop)) continue;
      const Tree stopped = tree_of(set_up.w);
      if (!stopped.count("k.txt") || stopped.at("k.txt").content != "k\n" || stopped.count("n.txt")) continue;
      ++found;
      ++rows;
      write_bytes(set_up.w / "k.txt", "the user's own k\n");
      write_bytes(set_up.w / "n.txt", "the user's own n\n");
      const ProbeRun committed = set_up.copy.run({"commit", set_up.w.string()});
      const Tree after = tree_of(set_up.w);
      EXPECT_FALSE(committed.ok()) << "the other side's k.txt and n.txt are dropped from the merge: "
                                   << committed.story();
      EXPECT_TRUE(after.count("k.txt") && after.at("k.txt").content == "the user's own k\n");
      EXPECT_TRUE(after.count("n.txt") && after.at("n.txt").content == "the user's own n\n");
      const bool merged = committed.ok() && committed.line.contains("other_parent");
      wrong += committed.ok() ? 1 : 0;
      char line[200];
      std::snprintf(line, sizeof line, "%-40s commit: %s\n", stop.name.c_str(),
                    !committed.ok() ? "refused"
                    : merged        ? "merge revision without the other side's changes (WRONG)"
                                    : "answered ok (WRONG)");
      matrix += line;
    }
  }
  EXPECT_GT(rows, 0u);
  std::printf("a merge killed before it wrote k.txt and n.txt, the user's own files there, a commit (%zu rows, %zu "
              "wrong)\n%s",
              rows, wrong, matrix.c_str());
}

// A merge where one side changes the folders at a path and the other side
// leaves them (the other side adding folders, empty ones among them, where
// this side has none; or this side deleting an empty folder, or making it a
// file), killed at each write in turn. The first stops that left the merge
// recorded, and every one that left a folder of the outcome not made yet,
// are finished by a commit: as the kill left the working copy, and (where a
// folder is not made yet) with a file of the user's made since at its path.
// The model: the outcome is the changing side's tree, with this side's edit
// of here.txt and the other side's of there.txt; every folder of it, empty
// or not, on disk and in the revision, and no other; a further commit has
// nothing to do. The user's file is in the way: the commit is refused and
// the file kept, and once it is moved away the next commit finishes the
// merge as the model says. The window between the merge's record and its
// making of the folders is a step or two wide: the writes are tried until
// a stop past it.
TEST(StoppedMerge, AFolderTheOtherSideAddedIsMadeByTheFinishingCommit) {
  struct Row {
    std::string name;
    std::function<void(const stdfs::path&)> base;  // the common revision's own entries
    std::function<void(const stdfs::path&)> side;  // the other side's change
    std::function<void(const stdfs::path&)> here;  // this side's change
    bool side_changes;                             // whose the change at x is
  };
  const auto none = [](const stdfs::path&) {};
  const auto empty_x = [](const stdfs::path& w) { stdfs::create_directories(w / "x"); };
  const std::vector<Row> rows = {
      {"an empty folder added", none, empty_x, none, true},
      {"a file replaced by an empty folder", [](const stdfs::path& w) { write_bytes(w / "x", "a file\n"); },
       [](const stdfs::path& w) {
         stdfs::remove(w / "x");
         stdfs::create_directories(w / "x");
       },
       none, true},
      {"a folder added holding an empty one and a file", none,
       [](const stdfs::path& w) {
         stdfs::create_directories(w / "a/e");
         write_bytes(w / "a/f.txt", "in a\n");
       },
       none, true},
      {"empty folders added one in another", none, [](const stdfs::path& w) { stdfs::create_directories(w / "p/q/r"); },
       none, true},
      {"an empty folder this side deleted", empty_x, none, [](const stdfs::path& w) { stdfs::remove(w / "x"); }, false},
      {"an empty folder this side made a file", empty_x, none,
       [](const stdfs::path& w) {
         stdfs::remove(w / "x");
         write_bytes(w / "x", "a file here\n");
       },
       false},
      {"an empty folder this side made a link", empty_x, none,
       [](const stdfs::path& w) {
         stdfs::remove(w / "x");
         stdfs::create_symlink("here.txt", w / "x");
       },
       false},
      {"an empty folder this side renamed", empty_x, none,
       [](const stdfs::path& w) { stdfs::rename(w / "x", w / "y"); }, false},
      {"a folder this side deleted, with a file and an empty one",
       [](const stdfs::path& w) {
         write_bytes(w / "d/f.txt", "in d\n");
         stdfs::create_directories(w / "d/s");
       },
       none, [](const stdfs::path& w) { stdfs::remove_all(w / "d"); }, false},
  };
  std::string matrix;
  std::size_t stops = 0, wrong = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Copy copy;
    const stdfs::path& w = copy.work();
    write_bytes(w / "here.txt", "here\n");
    write_bytes(w / "there.txt", "there\n");
    row.base(w);
    const std::string side = copy.commit_on_side([&] {
      row.side(w);
      write_bytes(w / "there.txt", "there, edited there\n");
    });
    Tree theirs;
    {
      TempFolder peek;
      const stdfs::path at = peek.path() / "w";
      stdfs::copy(w, at, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      copy.must({"switch", at.string(), "side"});
      theirs = user_tree(at);
    }
    row.here(w);
    write_bytes(w / "here.txt", "here, edited here\n");
    const std::string head = copy.commit();
    // The oracle.
    Tree want = row.side_changes ? theirs : user_tree(w);
    want["here.txt"] = Entry{'f', "here, edited here\n", false};
    want["there.txt"] = Entry{'f', "there, edited there\n", false};
    std::vector<std::string> folders;
    for (const auto& [path, entry] : want) {
      if (entry.kind == 'd') folders.push_back(path);
    }
    std::size_t in_window = 0, recorded = 0;
    for (const char* step : {"write"}) {
      bool seen = false;
      for (int n = 1; n < 400; ++n) {
        const std::string kill = std::string(step) + ":" + std::to_string(n);
        TempFolder scratch;
        const stdfs::path stopped = scratch.path() / "w";
        if (!killed_merge_copy(w, stopped, scratch.path(), kill).killed) break;
        const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
        if (!logged.ok() || logged.line["staged"].is_null() || logged.line.value("head", "") != head) continue;
        ++recorded;
        const Tree now = tree_of(stopped);
        std::string missing;
        for (const std::string& folder : folders) {
          if (!now.count(folder) && missing.empty()) missing = folder;
        }
        if (missing.empty() && recorded > 3) {
          if (seen || !row.side_changes) break;  // past the window
          continue;
        }
        seen = seen || !missing.empty();
        in_window += missing.empty() ? 0 : 1;
        SCOPED_TRACE("merge killed at " + kill + (missing.empty() ? "" : " before it made " + missing));
        // The finishing commit over the stop as it is: the model's tree.
        const auto finished = [&](const stdfs::path& work, std::string& cell) {
          const ProbeRun committed = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
          std::vector<std::string> strays;
          tree_of(work, &strays);
          const Tree got = user_tree(work);
          const ProbeRun listed = run_probe({"files", work.string()}, scratch.path());
          std::set<std::string> listed_folders;
          for (const auto& file : listed.line.value("files", nlohmann::json::array())) {
            if (file.value("folder", false)) listed_folders.insert(file["path"].get<std::string>());
          }
          const ProbeRun logged_after = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
          const ProbeRun again = run_probe({"commit", work.string(), "-m", "again"}, scratch.path());
          if (!committed.ok()) {
            cell += "commit failed (WRONG)";
            ADD_FAILURE() << "the finishing commit: " << committed.story();
          } else if (!differences(want, got).empty() || !strays.empty()) {
            cell += "tree not the merge (WRONG):" + differences(want, got);
            ADD_FAILURE() << "the tree after the finished merge:" << differences(want, got);
          } else if (listed_folders != std::set<std::string>(folders.begin(), folders.end())) {
            cell += "revision lacks a folder (WRONG)";
            ADD_FAILURE() << "the finished merge's revision: " << listed.story();
          } else if (other_parent_of(logged_after) != side) {
            cell += "revision not a merge of side (WRONG)";
            ADD_FAILURE() << "the finished merge's revision: " << logged_after.story();
          } else if (again.line.value("code", "") != "NothingStaged") {
            cell += "a further commit found work (WRONG)";
            ADD_FAILURE() << "a further commit: " << again.story();
          } else {
            cell += "finished";
          }
        };
        std::string cell;
        // Something of the user's where the merge still makes a folder: a
        // file, a link, a pipe. Refused before anything is written. Each in
        // a copy of the stop, so left out where the stop left a write's
        // temporary standing (in a copy it is another file, which no
        // operation takes for its own).
        std::vector<std::string> temporaries;
        tree_of(stopped, &temporaries);
        const std::string users_kinds = missing.empty() || !temporaries.empty() ? "" : "flp";
        for (const char kind : users_kinds) {
          TempFolder other;
          const stdfs::path work = other.path() / "w";
          stdfs::copy(stopped, work, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
          stdfs::remove_all(work / missing);
          if (kind == 'f') write_bytes(work / missing, "the user's own\n");
          if (kind == 'l') stdfs::create_symlink("here.txt", work / missing);
          if (kind == 'p') {
            ASSERT_EQ(::mkfifo((work / missing).c_str(), 0600), 0);
          }
          const Tree before = user_tree(work);
          const ProbeRun refused = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
          const bool kept = user_tree(work) == before;
          const bool named = refused.out.find("where the merge still writes: " + missing) != std::string::npos;
          cell += kind == 'f' ? "; the user's file there: " : kind == 'l' ? "; a link: " : "; a pipe: ";
          if (refused.ok() || !kept || !named) {
            cell += refused.ok() ? "committed (WRONG)" : !kept ? "something written (WRONG)" : "not named (WRONG)";
            ADD_FAILURE() << "a commit over the user's entry at " << missing << ": " << refused.story();
          } else {
            cell += "refused, kept; moved away: ";
            stdfs::remove(work / missing);
            finished(work, cell);
          }
        }
        // The stop itself, as the kill left it.
        std::string as_left;
        finished(stopped, as_left);
        cell = as_left + cell;
        ++stops;
        wrong += cell.find("WRONG") != std::string::npos ? 1 : 0;
        char line[400];
        std::snprintf(line, sizeof line, "%-48s %-10s %s\n", row.name.c_str(), kill.c_str(), cell.c_str());
        matrix += line;
      }
    }
    if (row.side_changes) {
      EXPECT_GT(in_window, 0u) << "no stop fell between the merge's record and its making of the folders";
    }
    EXPECT_GT(recorded, 0u) << "no stop left the merge recorded";
  }
  std::printf("merges of a side that changes folders (or of one left alone), killed and finished by a commit (%zu stops, "
              "%zu wrong)\n%s",
              stops, wrong, matrix.c_str());
}

// A merge killed once it made a folder the other side adds (empty, or
// holding a file), then the user's hand at that folder, then a forced
// restore or switch, which takes the merge back through its record. The
// merge notes the folder before it makes it and, right after, the folder
// made with its identity: from then on the take-back removes that very
// folder once empty, and a folder the user made at its name (after removing
// the merge's) is the user's and stays. A kill between the making and its
// second note leaves only the first: there an empty folder at the name is
// all the take-back has to go by, and goes. The kills are tried in turn
// until the stop in that window and the first past it are found (the merge's
// files are realized on worker threads, so each is tried again near where
// it was found for every row).
TEST(StoppedMerge, AForcedTakeBackRemovesOnlyTheFolderItsMergeMade) {
  struct Shape {
    std::string name;
    std::function<void(const stdfs::path&)> side;
    bool holds_file;
  };
  const std::vector<Shape> shapes = {
      {"an empty folder x added", [](const stdfs::path& w) { stdfs::create_directories(w / "x"); }, false},
      {"a folder x added holding a file", [](const stdfs::path& w) { write_bytes(w / "x/in.txt", "in x\n"); }, true},
  };
  struct Hand {
    std::string name;
    std::function<void(const stdfs::path&)> run;
    std::vector<std::string> users;  // what the user made, folders first
  };
  const auto own_x = [](const stdfs::path& w) {
    stdfs::remove_all(w / "x");
    ASSERT_EQ(::mkdir((w / "x").c_str(), 0700), 0);
  };
  const std::vector<Hand> hands = {
      {"the folder as the merge made it", [](const stdfs::path&) {}, {}},
      {"the user's own folder x (removed, made again)", own_x, {"x"}},
      {"the user's own folder x with a file in it",
       [&](const stdfs::path& w) {
         own_x(w);
         write_bytes(w / "x/mine.txt", "the user's\n");
       },
       {"x", "x/mine.txt"}},
      {"nothing at x", [](const stdfs::path& w) { stdfs::remove_all(w / "x"); }, {}},
  };
  // Where a kill stopped the merge: it ran through; it stopped elsewhere (no
  // merge recorded, no folder x); x made, its making only noted; x made and
  // noted with its identity; and past the placing of the file in it.
  enum class Noted { RanThrough, Elsewhere, MakingOnly, Identity, FilePlaced };
  // A kill at `kill` over a fresh copy of `from` at `work`.
  const auto stop_at = [](const stdfs::path& from, const stdfs::path& work, const stdfs::path& scratch,
                          const std::string& kill) -> Noted {
    stdfs::remove_all(work);
    stdfs::copy(from, work, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    const ProbeRun killed =
        run_probe({"merge", work.string(), "side"}, scratch, std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + kill});
    if (!killed.killed) return Noted::RanThrough;
    const ProbeRun logged = run_probe({"log", work.string(), "--limit", "1"}, scratch);
    if (!logged.ok() || logged.line["staged"].is_null()) return Noted::Elsewhere;
    struct stat st {};
    if (::lstat((work / "x").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Noted::Elsewhere;
    auto loaded = fs::load_write_record_blocking(work / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
    if (!loaded || !*loaded) return Noted::Elsewhere;
    bool identified = false;
    for (const fs::RecordedWrite& write : (*loaded)->writes) identified |= fs::names_folder_made(write) && write.path == "x";
    if (!identified) return Noted::MakingOnly;
    return ::lstat((work / "x/in.txt").c_str(), &st) == 0 ? Noted::FilePlaced : Noted::Identity;
  };
  std::string matrix;
  std::size_t wrong = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Copy copy;
    const stdfs::path& w = copy.work();
    write_bytes(w / "here.txt", "here\n");
    write_bytes(w / "there.txt", "there\n");
    copy.commit_on_side([&] {
      shape.side(w);
      write_bytes(w / "there.txt", "there, edited there\n");
    });
    write_bytes(w / "here.txt", "here, edited here\n");
    const std::string head = copy.commit();
    const Tree before_merge = user_tree(w);
    // The stops: the first kill that leaves x made, and the first past its identity's note.
    TempFolder scratch;
    const stdfs::path stopped = scratch.path() / "w";
    std::map<Noted, int> found;
    const Noted last = shape.holds_file ? Noted::FilePlaced : Noted::Identity;
    for (int n = 1; n < 400 && !found.count(last); ++n) {
      const Noted noted = stop_at(w, stopped, scratch.path(), "write:" + std::to_string(n));
      if (noted == Noted::RanThrough) break;
      if (noted != Noted::Elsewhere && !found.count(noted)) found[noted] = n;
    }
    ASSERT_TRUE(found.count(Noted::Identity)) << "no kill stopped the merge past the note of the folder it made";
    if (shape.holds_file) {
      ASSERT_TRUE(found.count(Noted::FilePlaced)) << "no kill stopped the merge past its file in x";
    }
    for (const auto& [noted, at] : found) {
      for (std::size_t h = 0; h < hands.size(); ++h) {
        const Hand& hand = hands[h];
        const bool is_switch = h % 2 == 1;
        SCOPED_TRACE(hand.name);
        // The same stop again, over a copy of its own: a copy of a stop would hold another folder at x.
        // The nearest count that stops there again stands for it (nearest_stop).
        const std::optional<int> again = nearest_stop(at, [&](int n) {
          const Noted here = stop_at(w, stopped, scratch.path(), "write:" + std::to_string(n));
          if (here == Noted::RanThrough) return StopSeen::RanThrough;
          return here == noted ? StopSeen::Sought : StopSeen::Other;
        });
        ASSERT_TRUE(again) << "the stop at write:" << at << " is not found again";
        hand.run(stopped);
        // The oracle: the tree before the merge with what the user made; an
        // empty folder at x goes where the merge noted only its making.
        Tree want = before_merge;
        for (const std::string& path : hand.users) want[path] = user_tree(stopped).at(path);
        if (noted == Noted::MakingOnly && hand.users == std::vector<std::string>{"x"}) want.erase("x");
        const ProbeRun moved = copy.run(is_switch ? std::vector<std::string>{"switch", stopped.string(), "main", "--force"}
                                                  : std::vector<std::string>{"restore", stopped.string(), head, "--force"});
        std::vector<std::string> strays;
        const Tree got = user_tree(stopped);
        tree_of(stopped, &strays);
        const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
        const bool told = moved.ok() && moved.line.contains("merge_taken_back");
        const bool cleared = logged.ok() && logged.line["staged"].is_null();
        const std::string diff = differences(want, got);
        EXPECT_TRUE(told) << moved.story();
        EXPECT_EQ(diff, "") << moved.story();
        EXPECT_TRUE(cleared) << logged.story();
        const bool sound = told && diff.empty() && cleared;
        wrong += sound ? 0 : 1;
        char line[400];
        std::snprintf(line, sizeof line, "%-32s %-28s write:%-4d %-46s %-8s: %s%s\n", shape.name.c_str(),
                      noted == Noted::MakingOnly ? "its making only noted"
                      : noted == Noted::Identity ? "the folder's identity noted"
                                                 : "its file in x placed",
                      *again,
                      hand.name.c_str(), is_switch ? "switch" : "restore",
                      sound ? (got.count("x") ? "x kept" : "x gone") : ("WRONG" + diff).c_str(),
                      strays.empty() ? "" : ", an unnoted temporary until the next commit");
        matrix += line;
      }
    }
  }
  std::printf("the folder a killed merge made, the user's hand at it, then a forced take-back\n%s", matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// Eight lines, one of them edited by one side.
std::string eight_lines(const std::string& first, const std::string& last) {
  std::string text = first + "\n";
  for (int line = 2; line <= 7; ++line) text += "line " + std::to_string(line) + "\n";
  return text + last + "\n";
}

// The line merge of texts of as many lines, where each line changed on at most one side: each line
// from the side that changed it.
std::string merged_by_line(const std::string& base, const std::string& mine, const std::string& theirs) {
  std::string merged;
  std::istringstream b(base), m(mine), t(theirs);
  for (std::string lb, lm, lt; std::getline(b, lb) && std::getline(m, lm) && std::getline(t, lt);) {
    merged += (lm != lb ? lm : lt) + "\n";
  }
  return merged;
}

// A merge that must merge t.txt as text (this side edited its first line,
// the other side its last) is killed once it recorded itself and before the
// merged text is in place; then the commit that finishes it is killed at
// each of its writes, renames and syncs in turn, and a commit runs again.
// What the killed commit wrote for the merge (the merged text, the side
// files it made and removed) is the merge's own: the next commit finishes
// over it, never refusing it as the user's. Expected, from the line merge of
// the two edits: a merge revision (the other side for its other parent)
// holding the merged t.txt and the other side's n.txt, the tree the same, no
// side file left, and a further commit with nothing to do.
// The working copy of a merge that must merge t.txt as text: this side
// edited its first line, the other side (`side`) its last and added n.txt.
struct TextMergeSetUp {
  const std::string base = eight_lines("line 1", "line 8");
  const std::string mine = eight_lines("line 1, edited here", "line 8");
  const std::string theirs = eight_lines("line 1", "line 8, edited there");
  Copy copy;
  const stdfs::path& w = copy.work();
  std::string side;
  std::string head;
  // The oracle: each line of t.txt from the side that changed it, and the other side's n.txt.
  Tree want;
  TextMergeSetUp() {
    write_bytes(w / "t.txt", base);
    copy.commit();
    copy.must({"branch", w.string(), "side"});
    copy.must({"switch", w.string(), "side"});
    write_bytes(w / "t.txt", theirs);
    write_bytes(w / "n.txt", "n there\n");
    side = copy.commit();
    copy.must({"switch", w.string(), "main"});
    write_bytes(w / "t.txt", mine);
    head = copy.commit();
    want = {{"t.txt", Entry{'f', merged_by_line(base, mine, theirs), false}}, {"n.txt", Entry{'f', "n there\n", false}}};
  }
};

TEST(StoppedMerge, AFinishingCommitKilledAtAnyStepIsFinishedByTheNextCommit) {
  TextMergeSetUp set_up;
  const stdfs::path& w = set_up.w;
  const std::string& mine = set_up.mine;
  const std::string& side = set_up.side;
  const std::string& head = set_up.head;
  const Tree& want = set_up.want;

  // The stopped merge: the first write step at which the merge is recorded,
  // its side files are written and t.txt still holds this side's text (the
  // write of the merged text).
  TempFolder stopped_at;
  const stdfs::path stopped = stopped_at.path() / "stopped";
  std::string merge_kill;
  for (int n = 1; n < 200 && merge_kill.empty(); ++n) {
    TempFolder scratch;
    const stdfs::path tried = scratch.path() / "w";
    const std::string kill = "write:" + std::to_string(n);
    if (!killed_merge_copy(w, tried, scratch.path(), kill).killed) break;
    const ProbeRun logged = run_probe({"log", tried.string()}, scratch.path());
    const Tree now = tree_of(tried);
    const bool recorded = logged.ok() && !logged.line["staged"].is_null();
    const bool unmerged = now.count("t.txt") && now.at("t.txt").content == mine;
    // Side files written, none of them still empty: an empty one copied
    // (as each row's working copy is) is no one's by its bytes.
    bool side_files = now.count("t.txt~theirs") && now.count("t.txt~base");
    for (const auto& [path, entry] : now) {
      if (path.rfind("t.txt~", 0) == 0 && entry.content.empty()) side_files = false;
    }
    if (recorded && unmerged && side_files) {
      merge_kill = kill;
      stdfs::copy(tried, stopped, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    }
  }
  ASSERT_FALSE(merge_kill.empty()) << "no step of the merge stops it before its text merge";

  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const char* step : {"write", "rename", "sync"}) {
    for (int n = 1; n < 400; ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE("merge killed at " + merge_kill + ", its finishing commit killed at " + kill);
      TempFolder scratch;
      const stdfs::path tried = scratch.path() / "w";
      stdfs::copy(stopped, tried, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      const ProbeRun first = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path(), std::nullopt,
                                       {"KESTRINE_PROBE_KILL_AT=" + kill});
      if (!first.killed) break;  // past the commit's last step of this kind
      ++rows;
      const ProbeRun logged = run_probe({"log", tried.string(), "--limit", "1"}, scratch.path());
      const bool made = logged.ok() && logged.line.value("head", "") != head;
      std::optional<ProbeRun> second;
      if (!made) second = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path());
      std::vector<std::string> strays;
      const Tree got = tree_of(tried, &strays);
      const ProbeRun listed = run_probe({"log", tried.string(), "--limit", "1"}, scratch.path());
      const std::string other_parent = other_parent_of(listed);
      const ProbeRun again = run_probe({"commit", tried.string(), "-m", "again"}, scratch.path());
      std::string cell;
      if (second && !second->ok()) {
        cell = "next commit refused (WRONG): " + second->line.value("code", "");
        ADD_FAILURE() << "the commit after the killed one failed: " << second->story();
      } else if (!differences(want, got).empty() || !strays.empty()) {
        cell = "tree not the merge (WRONG):" + differences(want, got);
        ADD_FAILURE() << "the tree after the finished merge:" << differences(want, got)
                      << (strays.empty() ? "" : " stray " + strays.front());
      } else if (other_parent != side) {
        cell = "revision not a merge of side (WRONG)";
        ADD_FAILURE() << "the finished merge's revision: " << listed.story();
      } else if (again.line.value("code", "") != "NothingStaged") {
        cell = "a further commit found work (WRONG)";
        ADD_FAILURE() << "a further commit: " << again.story();
      } else {
        cell = made ? "revision made by the killed commit" : "finished by the next commit";
      }
      wrong += cell.find("WRONG") != std::string::npos ? 1 : 0;
      char line[240];
      std::snprintf(line, sizeof line, "%-12s %s\n", kill.c_str(), cell.c_str());
      matrix += line;
    }
  }
  EXPECT_GT(rows, 10u);
  std::printf("a merge killed at %s before its text merge, its finishing commit killed at each step, a commit (%zu "
              "rows, %zu wrong)\n%s",
              merge_kill.c_str(), rows, wrong, matrix.c_str());
}

// A merge killed before each of its writes and each of its renames in turn;
// at every stop that left it recorded, the user removes one of the files or
// folders it had written by then (each one in turn, read from its record of
// writes: the very file it placed, the very folder it made, still standing),
// then commits. What the user did after the stop is the user's: the commit
// never writes the removed path again. The oracle, from the three trees: the
// merge is each path from the side that changed it (a text both changed,
// line by line), and the commit's outcome is that merge without the path
// removed and what was below it, on disk and in the revision (a merge of
// `side`), a warning naming the path, a further commit with nothing to do.
// Where the merge still has to write below a folder it made that the user
// removed (a write its record does not note yet: a folder whose making is
// noted without what it made may not be made), the commit is refused naming
// the folder and the path, nothing touched: writing would make the folder
// again, leaving the path out would lose the other side's change. A stop
// between a placing's note and its rename (the file still under its
// temporary name, or at its old name for a re-cased one) is no write of the
// path while that file stands: the commit writes it; removed with the
// folder around it, it is the user's removal.
Tree model_three_way(const Tree& base, const Tree& mine, const Tree& theirs) {
  std::set<std::string> paths;
  for (const Tree* tree : {&base, &mine, &theirs}) {
    for (const auto& [path, entry] : *tree) paths.insert(path);
  }
  const auto at = [](const Tree& tree, const std::string& path) {
    auto found = tree.find(path);
    return found == tree.end() ? std::optional<Entry>() : std::optional<Entry>(found->second);
  };
  Tree out;
  for (const std::string& path : paths) {
    const std::optional<Entry> b = at(base, path), m = at(mine, path), t = at(theirs, path);
    std::optional<Entry> merged = m == b ? t : t == b || t == m ? m : std::nullopt;
    if (!merged && m && t && b && m->kind == 'f' && t->kind == 'f' && b->kind == 'f') {
      merged = Entry{'f', merged_by_line(b->content, m->content, t->content), false};
    }
    if (merged) out[path] = *merged;
  }
  return out;
}

// A tree of files, with every folder above them and the folders `empty`.
Tree with_folders(std::map<std::string, std::string> files, const std::vector<std::string>& empty = {}) {
  Tree out;
  const auto folders_of = [&](const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      out[path.substr(0, slash)] = Entry{'d', "", false};
    }
  };
  for (const auto& [path, content] : files) {
    folders_of(path);
    out[path] = Entry{'f', content, false};
  }
  for (const std::string& folder : empty) {
    folders_of(folder + "/");
  }
  return out;
}

// The working tree at `root` made `tree` (the repository's folder aside).
void lay_tree(const stdfs::path& root, const Tree& tree) {
  clear_tree(root);
  for (const auto& [path, entry] : tree) {
    if (entry.kind == 'd') stdfs::create_directories(root / path);
  }
  write_tree(root, tree);
}

// Lays `base` in the copy and commits it, commits `theirs` on the other side, then lays `mine` for
// this side's commit (the caller's): the other side's revision.
std::string lay_both_sides(Copy& copy, const Tree& base, const Tree& mine, const Tree& theirs) {
  const stdfs::path& w = copy.work();
  lay_tree(w, base);
  const std::string side = copy.commit_on_side([&] { lay_tree(w, theirs); });
  lay_tree(w, mine);
  return side;
}

bool at_or_below(const std::string& path, const std::string& top) {
  return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

TEST(StoppedMerge, WhatTheUserRemovedAfterTheStopStaysRemoved) {
  const Tree base = with_folders({{"here.txt", "here\n"},
                                  {"there.txt", "there\n"},
                                  {"both.txt", eight_lines("line 1", "line 8")},
                                  {"Case.txt", "case\n"},
                                  {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  mine["both.txt"].content = eight_lines("line 1, edited here", "line 8");
  Tree theirs = with_folders({{"here.txt", "here\n"},
                              {"there.txt", "there, edited there\n"},
                              {"both.txt", eight_lines("line 1", "line 8, edited there")},
                              {"CASE.txt", "case\n"},
                              {"keep/k.txt", "k\n"},
                              {"keep/n.txt", "n there\n"},
                              {"new.txt", "new there\n"},
                              {"a/f.txt", "f in a\n"},
                              {"a/g.txt", "g in a\n"}},
                             {"x", "a/e", "p/q/r"});
  const Tree merged = model_three_way(base, mine, theirs);

  Copy copy;
  const stdfs::path& w = copy.work();
  const std::string side = lay_both_sides(copy, base, mine, theirs);
  const std::string head = copy.commit();
  ASSERT_EQ(differences(mine, user_tree(w)), "");

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "w";
  // A stop: the tree the kill left, and what the record says the merge wrote
  // of the merge's outcome that still stands as it wrote it.
  struct Stopped {
    bool ran_through = false;
    bool recorded = false;
    Tree tree;
    std::vector<std::string> written;  // in the order noted
    std::set<std::string> unwritten;   // the outcome's paths the tree does not hold so
    // The paths noted written: a file placed (its rename may be still to
    // come, the file under its temporary name in the folder), a folder made
    // with its identity noted (a making noted without it may not have run).
    std::set<std::string> noted;
    // The files of `written` whose placing the record does not confirm (a
    // kill between the rename and its confirmation): no proof they were placed.
    std::set<std::string> unconfirmed;
  };
  const auto stop_at = [&](const std::string& kill) {
    Stopped out;
    out.ran_through = !killed_merge_copy(w, stopped, scratch.path(), kill).killed;
    if (out.ran_through) return out;
    const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
    out.recorded = logged.ok() && !logged.line["staged"].is_null() && logged.line.value("head", "") == head;
    if (!out.recorded) return out;
    out.tree = user_tree(stopped);
    for (const auto& [path, entry] : merged) {
      auto found = out.tree.find(path);
      if (found == out.tree.end() || !(found->second == entry)) out.unwritten.insert(path);
    }
    auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
    if (!loaded || !*loaded) return out;
    for (const fs::RecordedWrite& write : (*loaded)->writes) {
      const bool placed = write.step == fs::WriteStep::Placed;
      if ((placed && write.confirmed) || fs::names_folder_made(write)) out.noted.insert(write.path);
      if (placed && !write.confirmed) {
        out.noted.erase(write.path);
        out.unconfirmed.insert(write.path);
      } else if (placed) {
        out.unconfirmed.erase(write.path);
      }
      if ((!placed && !fs::names_folder_made(write)) || !merged.count(write.path) ||
          std::find(out.written.begin(), out.written.end(), write.path) != out.written.end()) {
        continue;
      }
      struct stat st {};
      if (::lstat((stopped / write.path).c_str(), &st) != 0 || (placed ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) ||
          static_cast<std::uint64_t>(st.st_dev) != write.identity.device ||
          static_cast<std::uint64_t>(st.st_ino) != write.identity.inode || out.unwritten.count(write.path)) {
        continue;
      }
      out.written.push_back(write.path);
    }
    return out;
  };

  std::string matrix;
  std::size_t rows = 0, wrong = 0, refusals = 0, missed = 0;
  std::set<std::string> removed_somewhere;
  for (const char* step : {"write", "rename"}) {
    std::size_t complete = 0;
    for (int n = 1; n < 400 && complete < 2; ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      Stopped first = stop_at(kill);
      if (first.ran_through) break;
      if (!first.recorded) continue;
      if (first.unwritten.empty()) ++complete;
      const std::vector<std::string> written = first.written;
      for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string& removed = written[i];
        SCOPED_TRACE("merge killed before " + kill + ", the user removes " + removed);
        // Each removal over the stop of its own: a copy of a stop holds other files.
        // The nearest count that stops there again stands for it (nearest_stop).
        std::optional<Stopped> again;
        if (i == 0) again = std::move(first);
        const auto holds_removed = [&](int m) {
          Stopped other = stop_at(std::string(step) + ":" + std::to_string(m));
          if (other.ran_through) return StopSeen::RanThrough;
          if (!other.recorded || std::count(other.written.begin(), other.written.end(), removed) == 0) {
            return StopSeen::Other;
          }
          again = std::move(other);
          return StopSeen::Sought;
        };
        if (!again) (void)nearest_stop(n, holds_removed, 8);
        char line[600];
        if (!again) {
          ++missed;
          std::snprintf(line, sizeof line, "%-11s remove %-10s not stopped there again\n", kill.c_str(),
                        removed.c_str());
          matrix += line;
          continue;
        }
        ++rows;
        removed_somewhere.insert(removed);
        stdfs::remove_all(stopped / removed);
        const Tree before = user_tree(stopped);
        // The oracle.
        // A path the merge still writes below the removed folder: one of its
        // writes not noted yet. One noted goes with the folder: the user's removal.
        std::string still_inside;
        for (const auto& [path, entry] : merged) {
          const bool writes = !mine.count(path) || !(mine.at(path) == entry);
          if (still_inside.empty() && writes && path != removed && at_or_below(path, removed) &&
              !again->noted.count(path)) {
            still_inside = path;
          }
        }
        Tree want = merged;
        std::erase_if(want, [&](const auto& entry) { return at_or_below(entry.first, removed); });
        // A file placed without its confirmation is no proof of the user's
        // removal: written again, where the other side's version is all the
        // merge writes there; where this side's version is to be merged with
        // it, or moved to the other side's spelling, it is in the way, named.
        bool unconfirmed = again->unconfirmed.count(removed) != 0;
        bool in_the_way = false;
        const Tree want_removed = want;
        if (unconfirmed) {
          want = merged;
          for (const auto& [path, entry] : mine) {
            if (path != removed && fsutil::folded_name_hash(path) == fsutil::folded_name_hash(removed)) in_the_way = true;
          }
          in_the_way = in_the_way || (mine.count(removed) && base.count(removed) && !(mine.at(removed) == base.at(removed)));
        }
        const ProbeRun committed = run_probe({"commit", stopped.string(), "-m", "finish"}, scratch.path());
        // With nothing left to write the merge may have ended (its own staged
        // state stored): then the commit is an ordinary one, the removal the user's.
        if (unconfirmed && again->unwritten.empty() && committed.ok() &&
            differences(want_removed, user_tree(stopped)).empty()) {
          unconfirmed = false;
          in_the_way = false;
          want = want_removed;
        }
        std::string cell;
        if (in_the_way) {
          ++refusals;
          const std::string changed = differences(before, user_tree(stopped));
          if (committed.ok()) {
            cell = "committed (WRONG): no proof " + removed + " was placed";
          } else if (committed.line.value("code", "") != "LocalModifications" || !changed.empty()) {
            cell = "refused otherwise, or the tree changed (WRONG):" + changed + " " + committed.story();
          } else {
            cell = "refused: placed without confirmation, this side's version gone";
          }
        } else if (!still_inside.empty()) {
          ++refusals;
          const std::string named = removed + " (for ";
          const bool names = committed.out.find(named) != std::string::npos;
          const std::string changed = differences(before, user_tree(stopped));
          const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
          const bool still_recorded = logged.ok() && !logged.line["staged"].is_null() &&
                                      logged.line.value("head", "") == head;
          if (committed.ok()) {
            cell = "committed (WRONG): the merge still writes " + still_inside;
          } else if (!names) {
            cell = "refused, not naming " + removed + " (WRONG): " + committed.line.value("error", "");
          } else if (!changed.empty() || !still_recorded) {
            cell = "refused, but the tree changed or the merge is no longer recorded (WRONG):" + changed;
          } else {
            cell = "refused, naming it and " + still_inside;
          }
        } else {
          std::vector<std::string> strays;
          const Tree got = user_tree(stopped, &strays);
          const ProbeRun listed = run_probe({"files", stopped.string()}, scratch.path());
          Tree listed_tree;
          for (const auto& file : listed.line.value("files", nlohmann::json::array())) {
            listed_tree[file["path"].get<std::string>()] = Entry{file.value("folder", false) ? 'd' : 'f', "", false};
          }
          Tree want_listed = want;
          for (auto& [path, entry] : want_listed) entry = Entry{entry.kind, "", false};
          const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
          const ProbeRun again_committed = run_probe({"commit", stopped.string(), "-m", "again"}, scratch.path());
          // Told where the commit finished the merge (the merge had not stored its own staged state).
          bool told = false;
          for (const auto& warning : committed.line.value("warnings", nlohmann::json::array())) {
            told = told || warning.get<std::string>().find(removed + " was written by the merge") != std::string::npos;
          }
          if (!committed.ok()) {
            cell = "refused (WRONG): " + committed.line.value("error", committed.story());
          } else if (!differences(want, got).empty() || !strays.empty()) {
            cell = "tree not the merge without it (WRONG):" + differences(want, got) +
                   (strays.empty() ? "" : " left " + strays.front());
          } else if (!differences(want_listed, listed_tree).empty()) {
            cell = "revision not the merge without it (WRONG):" + differences(want_listed, listed_tree);
          } else if (other_parent_of(logged) != side) {
            cell = "revision not a merge of side (WRONG)";
          } else if (again_committed.line.value("code", "") != "NothingStaged") {
            cell = "a further commit found work (WRONG)";
          } else if (unconfirmed && told) {
            cell = "told removed without a confirmation of its placing (WRONG)";
          } else if (unconfirmed) {
            cell = "written again: its placing unconfirmed";
          } else if (!told && !again->unwritten.empty()) {
            cell = "committed without a word of it (WRONG)";
          } else {
            cell = told ? "committed without it, told" : "committed without it (the merge had ended)";
          }
        }
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
        std::snprintf(line, sizeof line, "%-11s %2zu to write, remove %-10s %s\n", kill.c_str(),
                      again->unwritten.size(), removed.c_str(), cell.c_str());
        matrix += line;
      }
    }
  }
  // Every file and folder the merge writes was removed at some stop.
  std::set<std::string> writes;
  for (const auto& [path, entry] : merged) {
    auto found = mine.find(path);
    if (found == mine.end() || !(found->second == entry)) writes.insert(path);
  }
  std::string never;
  for (const std::string& path : writes) {
    if (!removed_somewhere.count(path)) never += " " + path;
  }
  EXPECT_EQ(never, "") << "written by the merge, never removed at a stop";
  EXPECT_GT(refusals, 0u) << "no stop left a path to write below a folder the merge made";
  EXPECT_LT(missed, rows) << "most stops were not met again";
  std::printf("a merge killed at each write and rename, the user removes each thing it wrote, a commit (%zu rows, "
              "%zu refused, %zu not met again, %zu wrong)\n%s",
              rows, refusals, missed, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// A merge killed at each rename; at every stop, each file it noted placing
// whose write still stands under its temporary name is moved to its placing
// name (a stop between the two renames of its placing), and the working copy
// is then copied (every file another inode, the record's identities the
// old ones). Nothing was removed: the finishing commit in the copy writes
// each such file as the other side has it, commits it, and never tells it
// removed. The model is the three-way merge of the trees.
TEST(StoppedMerge, AFileStoppedUnderItsPlacingNameInACopyIsWrittenNotTakenForRemoved) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders({{"here.txt", "here\n"},
                                    {"keep/k.txt", "k\n"},
                                    {"keep/n.txt", "n there\n"},
                                    {"new.txt", "new there\n"},
                                    {"a/f.txt", "f in a\n"}});
  const Tree merged = model_three_way(base, mine, theirs);
  Copy copy;
  const stdfs::path& w = copy.work();
  const std::string side = lay_both_sides(copy, base, mine, theirs);
  copy.commit();

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "w";
  const stdfs::path copied = scratch.path() / "copied";
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (int n = 1; n < 400; ++n) {
    const std::string kill = "rename:" + std::to_string(n);
    if (!killed_merge_copy(w, stopped, scratch.path(), kill).killed) break;
    auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
    if (!loaded || !*loaded) continue;
    // The placings stopped before their rename: the very file noted under its temporary name.
    std::vector<std::string> moved;
    for (const fs::RecordedWrite& write : (*loaded)->writes) {
      if (write.step != fs::WriteStep::Placed || !merged.count(write.path)) continue;
      const stdfs::path at = stopped / write.path;
      const stdfs::path temporary = storage::temporary_path_for(at);
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0 || ::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_ino) != write.identity.inode) {
        continue;
      }
      std::string stem = temporary.filename().string();
      const std::string suffix = ".~kestrinetemp";
      stem.resize(stem.size() - suffix.size());
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(write.identity.inode));
      stdfs::rename(temporary, temporary.parent_path() / (stem + ".placing-" + digits + suffix));
      moved.push_back(write.path);
    }
    if (moved.empty()) continue;
    // A temporary of another write standing in the copy is another file, which no operation takes for its own.
    std::vector<std::string> strays;
    user_tree(stopped, &strays);
    bool other_temporary = false;
    for (const std::string& stray : strays) {
      other_temporary = other_temporary || stray.find(".placing-") == std::string::npos;
    }
    if (other_temporary) continue;
    stdfs::remove_all(copied);
    stdfs::copy(stopped, copied, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    ++rows;
    const ProbeRun committed = run_probe({"commit", copied.string(), "-m", "finish"}, scratch.path());
    const ProbeRun listed = run_probe({"files", copied.string()}, scratch.path());
    std::set<std::string> listed_paths;
    for (const auto& file : listed.line.value("files", nlohmann::json::array())) {
      listed_paths.insert(file["path"].get<std::string>());
    }
    const Tree got = user_tree(copied);
    std::string cell;
    for (const std::string& path : moved) {
      bool told_removed = false;
      for (const auto& warning : committed.line.value("warnings", nlohmann::json::array())) {
        told_removed = told_removed || warning.get<std::string>().find(path + " was written by the merge") !=
                                           std::string::npos;
      }
      const auto found = got.find(path);
      if (!committed.ok()) {
        cell += " refused (WRONG): " + committed.line.value("error", committed.story());
      } else if (found == got.end() || !(found->second == merged.at(path)) || !listed_paths.count(path)) {
        cell += " " + path + " lost (WRONG)";
      } else if (told_removed) {
        cell += " " + path + " told removed (WRONG)";
      } else {
        cell += " " + path + " written";
      }
    }
    const bool sound = cell.find("WRONG") == std::string::npos;
    wrong += sound ? 0 : 1;
    EXPECT_TRUE(sound) << kill << ":" << cell << "; the commit: " << committed.story();
    char line[400];
    std::snprintf(line, sizeof line, "%-11s%s\n", kill.c_str(), cell.c_str());
    matrix += line;
  }
  EXPECT_GT(rows, 0u) << "no stop left a placing before its rename";
  std::printf("a merge killed at each rename, its stopped placings moved to their placing names, the working copy "
              "copied, a commit (%zu rows, %zu wrong)\n%s",
              rows, wrong, matrix.c_str());
}

// A merge killed before each of its writes and each of its renames in turn;
// at every stop that left it recorded, one hand of the user's at what the
// stop left, then a commit. The hands: this side's folder `keep` (one that
// stood before the merge, the merge adding files in it) removed; the working
// copy copied (every file another inode, each temporary standing another
// write's); each temporary of the merge's standing at its temporary name
// moved to its placing name (a stop between the two renames of a placing);
// the same, then a file of the user's put at that placing name in its stead.
// The oracle, from the three trees and the record of the merge's writes: a
// write still due inside the removed folder that the record does not note
// refuses the commit, naming the folder and the path; a temporary standing
// in the copy at the temporary name of a path still to write refuses it,
// naming that entry; a refusal leaves the tree and the recorded merge as
// they were. Else the commit ends in the three-way merge (without `keep`
// where it was removed), tree and revision alike, with no leftover of the
// merge's at a placing name, the user's file there kept and named.
std::string placing_name_of(const stdfs::path& temporary, std::uint64_t inode) {
  std::string stem = temporary.filename().string();
  const std::string suffix = ".~kestrinetemp";
  stem.resize(stem.size() - suffix.size());
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(inode));
  return stem + ".placing-" + digits + suffix;
}

TEST(StoppedMerge, TheFinishingCommitOverTheUsersHandAtFoldersTemporariesAndPlacingNames) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders({{"here.txt", "here\n"},
                                    {"keep/k.txt", "k\n"},
                                    {"keep/m.txt", "m there\n"},
                                    {"keep/sub/s.txt", "s there\n"},
                                    {"new.txt", "new there\n"},
                                    {"a/f.txt", "f in a\n"}});
  const Tree merged = model_three_way(base, mine, theirs);
  const auto writes = [&](const std::string& path) {
    return merged.count(path) != 0 && (!mine.count(path) || !(mine.at(path) == merged.at(path)));
  };
  Copy copy;
  const stdfs::path& w = copy.work();
  const std::string side = lay_both_sides(copy, base, mine, theirs);
  const std::string head = copy.commit();

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "w";
  const stdfs::path copied = scratch.path() / "copied";
  enum class Hand { RemoveOwnFolder, Copied, AtPlacingName, UsersFileAtPlacingName };
  const std::vector<std::pair<Hand, const char*>> hands = {{Hand::RemoveOwnFolder, "remove keep"},
                                                           {Hand::Copied, "copy"},
                                                           {Hand::AtPlacingName, "to placing names"},
                                                           {Hand::UsersFileAtPlacingName, "user's at placing"}};
  const std::string users = "the user's own\n";
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  std::map<std::string, std::size_t> refused_by;  // hand -> rows refused
  std::map<std::string, std::size_t> settled_by;  // hand -> rows with placing names filled
  std::set<std::string> met;
  std::size_t repeated = 0;
  for (const char* step : {"write", "rename"}) {
    bool ran_through = false;
    std::size_t complete = 0;  // stops past the merge's last write to the working tree
    for (int n = 1; n < 400 && !ran_through && complete < 2; ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      for (const auto& [hand, hand_name] : hands) {
        SCOPED_TRACE(kill + ", " + hand_name);
        stdfs::remove_all(copied);
        const ProbeRun killed = killed_merge_copy(w, stopped, scratch.path(), kill);
        if (!killed.killed) {
          ran_through = true;
          break;
        }
        const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
        if (!logged.ok() || logged.line["staged"].is_null() || logged.line.value("head", "") != head) continue;
        auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
        std::set<std::string> noted;
        // The placings noted (a placing name is taken only once its placing is noted).
        std::set<std::pair<std::uint64_t, std::uint64_t>> placed;
        if (loaded && *loaded) {
          for (const fs::RecordedWrite& write : (*loaded)->writes) {
            // A placing is known to have run once confirmed: only such a write inside the removed
            // folder went with it (one unconfirmed may still be to write).
            if ((write.step == fs::WriteStep::Placed && write.confirmed) || fs::names_folder_made(write)) {
              noted.insert(write.path);
            } else if (write.step == fs::WriteStep::Placed) {
              noted.erase(write.path);
            }
            if (write.step == fs::WriteStep::Placed) placed.insert({write.identity.device, write.identity.inode});
          }
        }
        std::vector<std::string> strays_at_stop;
        const Tree at_stop = user_tree(stopped, &strays_at_stop);
        std::vector<std::string> unwritten;  // the files the commit still writes
        for (const auto& [path, entry] : merged) {
          auto found = at_stop.find(path);
          if (entry.kind == 'f' && (found == at_stop.end() || !(found->second == entry))) unwritten.push_back(path);
        }
        if (unwritten.empty() && strays_at_stop.empty() && hand == hands.front().first) ++complete;
        // A stop like one met before (the same paths to write, notes and
        // temporaries standing) is the same row again.
        std::string signature = kill.substr(0, kill.find(':')) + " " + hand_name + ":";
        for (const std::string& path : unwritten) signature += " " + path;
        for (const std::string& path : noted) signature += " +" + path;
        for (const std::string& path : strays_at_stop) signature += " ~" + stdfs::path(path).parent_path().string();
        if (!met.insert(signature).second) {
          ++repeated;
          continue;
        }
        // The hand, and what the model makes of it.
        stdfs::path work = stopped;
        Tree want = merged;
        std::string refusal_names;  // what a refusal names; none: the commit goes through
        std::vector<std::string> placings;  // the placing names filled, relative to the working copy
        if (hand == Hand::RemoveOwnFolder) {
          stdfs::remove_all(stopped / "keep");
          std::erase_if(want, [&](const auto& entry) { return at_or_below(entry.first, "keep"); });
          for (const auto& [path, entry] : merged) {
            if (path != "keep" && at_or_below(path, "keep") && writes(path) && !noted.count(path)) {
              refusal_names = "keep (for ";
            }
          }
        } else if (hand == Hand::Copied) {
          stdfs::copy(stopped, copied, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
          work = copied;
          for (const std::string& path : unwritten) {
            const stdfs::path temporary = storage::temporary_path_for(copied / path);
            struct stat st {};
            if (refusal_names.empty() && ::lstat(temporary.c_str(), &st) == 0) {
              refusal_names = temporary.string() + " stands at the temporary name of a write";
            }
          }
        } else {
          for (const std::string& path : unwritten) {
            const stdfs::path temporary = storage::temporary_path_for(stopped / path);
            struct stat st {};
            if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                !placed.count({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})) {
              continue;
            }
            const stdfs::path placing = temporary.parent_path() / placing_name_of(temporary, st.st_ino);
            stdfs::rename(temporary, placing);
            if (hand == Hand::UsersFileAtPlacingName) {
              stdfs::remove(placing);
              write_bytes(placing, users);
            }
            placings.push_back(stdfs::relative(placing, stopped).string());
          }
          if (placings.empty()) continue;  // nothing stood under its temporary name
        }
        ++rows;
        std::vector<std::string> strays_before;
        const Tree before = user_tree(work, &strays_before);
        const ProbeRun committed = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
        std::vector<std::string> strays;
        const Tree got = user_tree(work, &strays);
        const ProbeRun still = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
        std::string warnings;
        for (const auto& warning : committed.line.value("warnings", nlohmann::json::array())) {
          warnings += warning.get<std::string>() + "\n";
        }
        std::string cell;
        if (!refusal_names.empty()) {
          const bool recorded = still.ok() && !still.line["staged"].is_null() && still.line.value("head", "") == head;
          if (committed.ok()) {
            cell = "committed (WRONG): expected a refusal naming " + refusal_names;
          } else if (committed.out.find(refusal_names) == std::string::npos) {
            cell = "refused, not naming " + refusal_names + " (WRONG): " + committed.line.value("error", "");
          } else if (!differences(before, got).empty() || strays != strays_before || !recorded) {
            cell = "refused, but the tree changed or the merge is no longer recorded (WRONG):" +
                   differences(before, got);
          } else {
            cell = "refused, naming " + refusal_names.substr(refusal_names.rfind('/') + 1);
            ++refused_by[hand_name];
          }
        } else {
          const ProbeRun listed = run_probe({"files", work.string()}, scratch.path());
          Tree listed_tree;
          for (const auto& file : listed.line.value("files", nlohmann::json::array())) {
            listed_tree[file["path"].get<std::string>()] = Entry{file.value("folder", false) ? 'd' : 'f', "", false};
          }
          Tree want_listed = want;
          for (auto& [path, entry] : want_listed) entry = Entry{entry.kind, "", false};
          // The user's files at placing names stay, each named; no other leftover does.
          std::vector<std::string> want_strays;
          std::string unnamed;
          if (hand == Hand::UsersFileAtPlacingName) {
            want_strays = placings;
            for (const std::string& placing : placings) {
              const std::string name = stdfs::path(placing).filename().string();
              if (warnings.find("placing name") == std::string::npos || warnings.find(name) == std::string::npos) {
                unnamed += " " + name;
              } else if (read_bytes(work / placing) != users) {
                unnamed += " " + name + " (changed)";
              }
            }
          }
          std::sort(want_strays.begin(), want_strays.end());
          std::sort(strays.begin(), strays.end());
          const ProbeRun again = run_probe({"commit", work.string(), "-m", "again"}, scratch.path());
          if (!committed.ok()) {
            cell = "refused (WRONG): " + committed.line.value("error", committed.story());
          } else if (!differences(want, got).empty()) {
            cell = "tree not the merge (WRONG):" + differences(want, got);
          } else if (hand != Hand::Copied && strays != want_strays) {
            cell = "leftovers not as expected (WRONG): " + std::to_string(strays.size()) + " left, " +
                   std::to_string(want_strays.size()) + " expected";
          } else if (!unnamed.empty()) {
            cell = "the user's file at a placing name not kept and named (WRONG):" + unnamed;
          } else if (!differences(want_listed, listed_tree).empty()) {
            cell = "revision not the tree (WRONG):" + differences(want_listed, listed_tree);
          } else if (other_parent_of(still) != side) {
            cell = "revision not a merge of side (WRONG)";
          } else if (again.line.value("code", "") != "NothingStaged") {
            cell = "a further commit found work (WRONG)";
          } else if (hand != Hand::RemoveOwnFolder && warnings.find("removed since") != std::string::npos) {
            cell = "told removed, nothing was (WRONG)";
          } else {
            cell = "committed" + (placings.empty() ? std::string() : ", " + std::to_string(placings.size()) +
                                                                         " placing names settled");
            settled_by[hand_name] += placings.empty() ? 0 : 1;
          }
        }
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
        char line[600];
        std::snprintf(line, sizeof line, "%-11s %2zu to write  %-18s %s\n", kill.c_str(), unwritten.size(), hand_name,
                      cell.c_str());
        matrix += line;
      }
    }
  }
  std::printf("a merge killed at each write and rename, a hand of the user's at what it left, a commit (%zu rows, %zu "
              "stops like one met before, %zu wrong)\n%s",
              rows, repeated, wrong, matrix.c_str());
  for (const auto& [hand, name] : hands) {
    if (hand == Hand::RemoveOwnFolder || hand == Hand::Copied) {
      EXPECT_GT(refused_by[name], 0u) << "no stop left a refusal for " << name;
    }
  }
  for (const char* hand : {"to placing names", "user's at placing"}) {
    EXPECT_GT(settled_by[hand], 0u) << "no placing name filled for " << hand;
  }
  EXPECT_EQ(wrong, 0u);
}

// A merge killed at each rename that left it recorded, and at each stop the
// one file the other side adds (written by then or not) replaced by each
// kind of thing that is neither a file nor a folder: a link to a file, to a
// folder, to nothing, a pipe. The user's: the finishing commit refuses,
// naming the path, and leaves it standing as it was put.
TEST(StoppedMerge, ALinkOrPipeWhereTheMergeAddsAFileIsRefusedNotWrittenOver) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders({{"here.txt", "here\n"},
                                    {"keep/k.txt", "k\n"},
                                    {"keep/n.txt", "n there\n"},
                                    {"new.txt", "new there\n"}});
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_both_sides(copy, base, mine, theirs);
  copy.commit();

  struct Kind {
    std::string name;
    std::function<void(const stdfs::path&)> put;
  };
  const std::vector<Kind> kinds = {
      {"a link to a file", [](const stdfs::path& at) { stdfs::create_symlink("here.txt", at); }},
      {"a link to a folder", [](const stdfs::path& at) { stdfs::create_symlink("keep", at); }},
      {"a link to nothing", [](const stdfs::path& at) { stdfs::create_symlink("nowhere", at); }},
      {"a pipe", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "w";
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (int n = 1; n < 400; ++n) {
    const std::string kill = "rename:" + std::to_string(n);
    bool ran_through = false;
    for (const Kind& kind : kinds) {
      const ProbeRun killed = killed_merge_copy(w, stopped, scratch.path(), kill);
      if (!killed.killed) {
        ran_through = true;
        break;
      }
      const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
      if (!logged.ok() || logged.line["staged"].is_null()) break;
      const stdfs::path at = stopped / "new.txt";
      const bool written = stdfs::is_regular_file(stdfs::symlink_status(at));
      // Every write of the merge done: it may have ended, its revision
      // stored, the link or pipe then the user's change to commit as it stands.
      const bool all_written = written && stdfs::exists(stopped / "keep" / "n.txt") &&
                               read_bytes(stopped / "keep" / "n.txt") == "n there\n";
      stdfs::remove(at);
      kind.put(at);
      const stdfs::file_status put = stdfs::symlink_status(at);
      const std::string target = stdfs::is_symlink(put) ? stdfs::read_symlink(at).string() : "";
      ++rows;
      const ProbeRun committed = run_probe({"commit", stopped.string(), "-m", "finish"}, scratch.path());
      const stdfs::file_status now = stdfs::symlink_status(at);
      const bool as_put =
          now.type() == put.type() && (!stdfs::is_symlink(now) || stdfs::read_symlink(at).string() == target);
      std::string cell;
      if (committed.ok()) {
        cell = !all_written ? "committed (WRONG)"
               : as_put     ? "committed as it stands (the merge had written everything)"
                            : "committed, new.txt not what the user put (WRONG)";
      } else if (committed.out.find("where the merge still writes: new.txt") == std::string::npos) {
        cell = "refused, not naming new.txt (WRONG): " + committed.line.value("error", "");
      } else if (!as_put) {
        cell = "refused, but new.txt is not what the user put (WRONG)";
      } else {
        cell = "refused, naming it";
      }
      const bool sound = cell.find("WRONG") == std::string::npos;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << kill << ", " << kind.name << ": " << cell << "; the commit: " << committed.story();
      char line[300];
      std::snprintf(line, sizeof line, "%-11s %-8s %-18s %s\n", kill.c_str(), written ? "written" : "unwritten",
                    kind.name.c_str(), cell.c_str());
      matrix += line;
    }
    if (ran_through) break;
  }
  EXPECT_GT(rows, 0u) << "no stop left the merge recorded";
  std::printf("a merge killed at each rename, new.txt made a link or a pipe, a commit (%zu rows, %zu wrong)\n%s", rows,
              wrong, matrix.c_str());
}

// A merge that must merge t.txt as text, killed at each of its writes in
// turn; the stops that left a side file made but not yet written (empty, as
// it is made before it gets its name) are each finished by a commit in three
// ways: in the working copy as the kill left it; there with each such side
// file given another time (its inode, its bytes the same: what a copy of the
// working copy shows when its file is given the inode number the noted file
// had, freed with the copied-from working copy); and in a copy of the
// working copy (every file another inode, the records copied with it). An
// empty file says nothing of whose it is: the merge's own only as the very
// file it made. The model is the finished merge, the tree the line merge of
// the two edits with the other side's n.txt, no side file of the merge left
// at any name, the revision a merge of `side` and a further commit with
// nothing to do; where the empty file is another time's or a copy's, it
// stays at its name as it is, the library's side files going beside it.
// Stops that left one of the writes' temporaries standing are left out: in a
// copy that temporary is another file, which no operation takes for its own.
TEST(StoppedMerge, ASideFileMadeButNotYetWrittenIsTheMergesOwnAsTheVeryFileMadeOnly) {
  TextMergeSetUp set_up;
  const std::vector<std::string> sides = {"t.txt~theirs", "t.txt~base", "t.txt~mine"};
  enum class Finish { AsLeft, Touched, Copied };
  const std::vector<std::pair<Finish, std::string>> finishes = {
      {Finish::AsLeft, "as the kill left it"},
      {Finish::Touched, "the empty side files given another time"},
      {Finish::Copied, "in a copy of the working copy"}};
  // The working copy of the set-up, its merge killed before write `n`; false when the merge ran to its end.
  const auto stopped_at = [&](const stdfs::path& scratch, int n) {
    stdfs::copy(set_up.w, scratch / "w", stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    const ProbeRun killed = run_probe({"merge", (scratch / "w").string(), "side"}, scratch, std::nullopt,
                                      {"KESTRINE_PROBE_KILL_AT=write:" + std::to_string(n)});
    return killed.killed;
  };
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (int n = 1; n < 200; ++n) {
    TempFolder looked;
    if (!stopped_at(looked.path(), n)) break;
    const stdfs::path stopped = looked.path() / "w";
    std::vector<std::string> strays;
    const Tree now = tree_of(stopped, &strays);
    const ProbeRun logged = run_probe({"log", stopped.string()}, looked.path());
    const bool recorded = logged.ok() && !logged.line["staged"].is_null();
    const bool unmerged = now.count("t.txt") && now.at("t.txt").content == set_up.mine;
    std::vector<std::string> empty;
    for (const std::string& name : sides) {
      if (now.count(name) && now.at(name).content.empty()) empty.push_back(name);
    }
    if (!recorded || !unmerged || empty.empty() || !strays.empty()) continue;
    for (const auto& [finish, finish_name] : finishes) {
      const std::string row = "merge killed at write:" + std::to_string(n) + ", " + empty.front() +
                              " empty, finished " + finish_name;
      SCOPED_TRACE(row);
      ++rows;
      TempFolder scratch;
      stdfs::path w = scratch.path() / "w";
      Tree want = set_up.want;
      if (finish == Finish::Copied) {
        stdfs::copy(stopped, w, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
        for (const std::string& name : empty) want[name] = Entry{'f', "", false};
      } else {
        ASSERT_TRUE(stopped_at(scratch.path(), n));
        if (finish == Finish::Touched) {
          for (const std::string& name : empty) {
            struct stat st {};
            ASSERT_EQ(::lstat((w / name).c_str(), &st), 0) << name;
            if (st.st_size != 0) continue;  // this run's merge got further with it
            want[name] = Entry{'f', "", false};
            const auto was = stdfs::last_write_time(w / name);
            stdfs::last_write_time(w / name, was + std::chrono::seconds(2));
            struct stat after {};
            ASSERT_EQ(::lstat((w / name).c_str(), &after), 0) << name;
            ASSERT_EQ(after.st_ino, st.st_ino) << "given another time, " << name << " is another file";
          }
        }
      }
      const ProbeRun committed = run_probe({"commit", w.string(), "-m", "finish"}, scratch.path());
      std::vector<std::string> left;
      const Tree got = tree_of(w, &left);
      const ProbeRun listed = run_probe({"log", w.string(), "--limit", "1"}, scratch.path());
      const std::string other_parent = other_parent_of(listed);
      const ProbeRun again = run_probe({"commit", w.string(), "-m", "again"}, scratch.path());
      std::string cell;
      if (!committed.ok()) {
        cell = "commit refused (WRONG): " + committed.line.value("code", "");
        ADD_FAILURE() << "the finishing commit: " << committed.story();
      } else if (!differences(want, got).empty() || !left.empty()) {
        cell = "tree not the merge (WRONG):" + differences(want, got);
        ADD_FAILURE() << "the tree after the finished merge:" << differences(want, got)
                      << (left.empty() ? "" : " stray " + left.front());
      } else if (other_parent != set_up.side) {
        cell = "revision not a merge of side (WRONG)";
        ADD_FAILURE() << "the finished merge's revision: " << listed.story();
      } else if (again.line.value("code", "") != "NothingStaged") {
        cell = "a further commit found work (WRONG)";
        ADD_FAILURE() << "a further commit: " << again.story();
      } else {
        cell = want.size() == set_up.want.size() ? "finished, no side file left"
                                                 : "finished, the empty file left as it stands";
      }
      wrong += cell.find("WRONG") != std::string::npos ? 1 : 0;
      char line[320];
      std::snprintf(line, sizeof line, "%-100s %s\n", row.c_str(), cell.c_str());
      matrix += line;
    }
  }
  EXPECT_GT(rows, 0u) << "no stop of the merge left a side file made but not yet written";
  std::printf("a merge killed while a side file stands empty, finished by a commit (%zu rows, %zu wrong)\n%s", rows,
              wrong, matrix.c_str());
}

// The record of a merge's writes outlives the merge only until its revision
// is current: the merge that commits itself removes it, and where the merge
// is killed at any step (its write, rename and flush steps, its commit's
// among them), the next command finds it gone or removes it itself,
// whichever state the kill left. The next command is the commit (which
// finishes a merge the kill stopped), or the merge again where the kill
// came before the merge recorded itself. The model of every row: then the
// tree is the merge, the current revision has `side` for its other parent,
// a further commit answers NothingStaged, no record of the merge's writes
// stands, and the merge of another branch then writes and commits, its own
// record gone with it.
TEST(StoppedMerge, TheRecordOfAMergesWritesGoesOnceItsRevisionIsCurrent) {
  const std::string base = eight_lines("line 1", "line 8");
  const std::string mine = eight_lines("line 1, edited here", "line 8");
  const std::string theirs = eight_lines("line 1", "line 8, edited there");
  const std::string merged = merged_by_line(base, mine, theirs);  // each line from the side that changed it
  Copy copy;
  const stdfs::path& w = copy.work();
  write_bytes(w / "t.txt", base);
  copy.commit();
  copy.must({"branch", w.string(), "side"});
  copy.must({"branch", w.string(), "other"});
  copy.must({"switch", w.string(), "other"});
  write_bytes(w / "o.txt", "o of the other branch\n");
  copy.commit();
  copy.must({"switch", w.string(), "side"});
  write_bytes(w / "t.txt", theirs);
  write_bytes(w / "n.txt", "n there\n");
  const std::string side = copy.commit();
  copy.must({"switch", w.string(), "main"});
  write_bytes(w / "t.txt", mine);
  const std::string head = copy.commit();
  const stdfs::path record = stdfs::path(".kestrine") / "merge-writes";
  const Tree want = {{"t.txt", Entry{'f', merged, false}}, {"n.txt", Entry{'f', "n there\n", false}}};
  Tree want_after_other = want;
  want_after_other["o.txt"] = Entry{'f', "o of the other branch\n", false};

  std::string matrix;
  std::size_t rows = 0, wrong = 0, left_by_kill = 0;
  // The merge not killed first, then killed before each step of each kind.
  std::vector<std::string> kills = {""};
  for (const char* step : {"write", "rename", "sync"}) {
    for (int n = 1; n < 400; ++n) kills.push_back(std::string(step) + ":" + std::to_string(n));
  }
  std::string skipped_kind;
  for (const std::string& kill : kills) {
    const std::string kind = kill.substr(0, kill.find(':'));
    if (!kill.empty() && kind == skipped_kind) continue;
    SCOPED_TRACE(kill.empty() ? std::string("the merge not killed") : "the merge killed before " + kill);
    TempFolder scratch;
    const stdfs::path tried = scratch.path() / "w";
    stdfs::copy(w, tried, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    std::vector<std::string> environment;
    if (!kill.empty()) environment.push_back("KESTRINE_PROBE_KILL_AT=" + kill);
    const ProbeRun first = run_probe({"merge", tried.string(), "side"}, scratch.path(), std::nullopt, environment);
    if (!kill.empty() && !first.killed) {
      skipped_kind = kind;  // past the merge's last step of this kind
      continue;
    }
    if (kill.empty()) {
      EXPECT_TRUE(first.ok()) << first.story();
    }
    ++rows;
    const bool record_after_kill = stdfs::exists(tried / record);
    const ProbeRun logged = run_probe({"log", tried.string(), "--limit", "1"}, scratch.path());
    const bool made = logged.ok() && logged.line.value("head", "") != head;
    const bool stopped = logged.ok() && !logged.line["staged"].is_null();
    left_by_kill += made && record_after_kill ? 1 : 0;
    const char* state = made ? "revision made" : stopped ? "merge stopped" : "nothing recorded";
    // The next command.
    const bool again_merge = !made && !stopped;
    const ProbeRun next = again_merge ? run_probe({"merge", tried.string(), "side"}, scratch.path())
                                      : run_probe({"commit", tried.string(), "-m", "merge side"}, scratch.path());
    const bool next_sound = next.ok() || (made && next.line.value("code", "") == "NothingStaged");
    const bool record_gone = !stdfs::exists(tried / record);
    const ProbeRun listed = run_probe({"log", tried.string(), "--limit", "1"}, scratch.path());
    const std::string other_parent = other_parent_of(listed);
    const Tree got = tree_of(tried);
    const ProbeRun again = run_probe({"commit", tried.string(), "-m", "again"}, scratch.path());
    // Then the merge of another branch, which commits itself and takes its record with it.
    const ProbeRun other = run_probe({"merge", tried.string(), "other"}, scratch.path());
    const bool other_gone = !stdfs::exists(tried / record);
    const Tree got_after_other = tree_of(tried);
    EXPECT_TRUE(next_sound) << next.story();
    EXPECT_TRUE(record_gone) << "the record of the committed merge's writes is left";
    EXPECT_EQ(other_parent, side) << listed.story();
    EXPECT_EQ(differences(want, got), "");
    EXPECT_EQ(again.line.value("code", ""), "NothingStaged") << again.story();
    EXPECT_TRUE(other.ok()) << other.story();
    EXPECT_TRUE(other_gone) << "the record of the second merge's writes is left";
    EXPECT_EQ(differences(want_after_other, got_after_other), "");
    const bool sound = next_sound && record_gone && other_parent == side && differences(want, got).empty() &&
                       again.line.value("code", "") == "NothingStaged" && other.ok() && other_gone &&
                       differences(want_after_other, got_after_other).empty();
    wrong += sound ? 0 : 1;
    char line[260];
    std::snprintf(line, sizeof line, "%-12s %-17s record after it: %-5s  next: %-6s %-13s record then: %-5s  %s\n",
                  kill.empty() ? "not killed" : kill.c_str(), state, record_after_kill ? "left" : "gone",
                  again_merge ? "merge" : "commit", next.ok() ? "ok" : next.line.value("code", "failed").c_str(),
                  record_gone ? "gone" : "LEFT", sound ? "as the model says" : "WRONG");
    matrix += line;
  }
  EXPECT_GT(rows, 10u);
  std::printf("a clean merge killed at each step, then the next command and a merge of another branch (%zu rows, %zu "
              "wrong, %zu with the revision made and the record left by the kill)\n%s",
              rows, wrong, left_by_kill, matrix.c_str());
}

// A switch to another branch over a merge killed once it recorded itself:
// refused with nothing changed, or the merge taken back whole and the tree
// the branch's; never the merge's writes carried onto the other branch for
// its next commit to take as its own.
TEST(StoppedMerge, ASwitchOverAKilledMergeIsRefusedOrLeavesTheBranchsTree) {
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  Tree want;
  {
    StoppedMergeSetUp plain(false);
    plain.copy.must({"switch", plain.w.string(), "other"});
    want = tree_of(plain.w);
  }
  for (const StoppedMergeStop& stop : stopped_merge_stops()) {
    if (stop.conflict) continue;
    SCOPED_TRACE("merge of side " + stop.name + ", then a switch to other");
    StoppedMergeSetUp set_up(stop.conflict);
    if (!stop_merge(set_up, stop)) continue;
    ++rows;
    const Tree before = tree_of(set_up.w);
    const nlohmann::json record = set_up.staged();
    const ProbeRun switched = set_up.copy.run({"switch", set_up.w.string(), "other"});
    std::string cell;
    if (!switched.ok()) {
      EXPECT_EQ(differences(before, tree_of(set_up.w)), "");
      EXPECT_EQ(set_up.staged(), record);
      cell = "refused";
    } else {
      const Tree got = tree_of(set_up.w);
      EXPECT_EQ(differences(want, got), "") << "the switch answered ok: " << switched.story();
      const ProbeRun committed = set_up.copy.run({"commit", set_up.w.string()});
      EXPECT_EQ(committed.line.value("code", ""), "NothingStaged")
          << "the merge's writes are committed on the other branch: " << committed.story();
      const bool sound = differences(want, got).empty();
      cell = sound ? "switched, the branch's tree" : "switched with the merge's writes (WRONG)";
      wrong += sound ? 0 : 1;
    }
    char line[200];
    std::snprintf(line, sizeof line, "%-40s switch: %s\n", stop.name.c_str(), cell.c_str());
    matrix += line;
  }
  EXPECT_GT(rows, 0u);
  std::printf("a merge killed once recorded, then a switch to another branch (%zu rows, %zu wrong)\n%s", rows, wrong,
              matrix.c_str());
}

// A forced or resetting restore or switch is the user's way out of a merge
// in progress: the merge is taken back first, through its own record of
// writes, and the answer says so; then the operation runs as it would with
// no merge. Every operation (a restore to the revision the working copy
// stands on, a switch to another branch) in each mode, over a merge stopped
// at each stage: killed once it recorded itself with nothing written yet,
// killed once it had written some of its files, and stopped on a conflict
// with its results staged. The tree each row must end in is that of the
// same operation over the same history with no merge, plus the user's own
// untracked file; the record is gone and the next commit has nothing to
// commit (never the merge's writes on the target, nor a record naming a
// revision the working copy has left).
TEST(StoppedMerge, AForcedRestoreOrSwitchTakesTheMergeBackThroughItsRecord) {
  enum class Stage { Recorded, WroteSome, Staged };
  const std::vector<std::pair<Stage, std::string>> stages = {
      {Stage::Recorded, "killed once recorded, nothing written"},
      {Stage::WroteSome, "killed once it wrote some files"},
      {Stage::Staged, "stopped on a conflict, its results staged"}};
  struct Operation {
    std::string name;
    bool is_switch;
  };
  const std::vector<Operation> operations = {{"restore to the current revision", false}, {"switch to other", true}};
  const std::vector<std::string> modes = {"--force", "--reset"};
  const std::string untracked = "u.txt";
  const std::string untracked_bytes = "the user's own notes\n";
  auto args_of = [](const Operation& operation, StoppedMergeSetUp& set_up, const std::string& mode) {
    return std::vector<std::string>{operation.is_switch ? "switch" : "restore", set_up.w.string(),
                                    operation.is_switch ? "other" : set_up.head, mode};
  };
  // The oracle: the tree the same operation in the same mode leaves over the
  // same history with no merge, the user's untracked file written before it.
  auto expected_tree = [&](bool conflict, const Operation& operation, const std::string& mode) {
    StoppedMergeSetUp plain(conflict);
    write_bytes(plain.w / untracked, untracked_bytes);
    plain.copy.must(args_of(operation, plain, mode));
    return tree_of(plain.w);
  };
  // Kills to try for a stage, each until one stops the merge at that stage;
  // the last one that did is tried first. The merge's files are realized on
  // worker threads, so the count of steps before a file lands moves from run
  // to run, and the window between the record and the first file can be a
  // single step: every kill over the merge's whole run, twice over.
  // The walk starts a little before where the merge's record usually lands
  // (its first steps write the repository's own files, never a stage), and
  // wraps around, so every kill is still tried: under load each try costs a
  // whole set-up, and a walk from the first step spent most of the run there.
  std::vector<std::string> kills;
  for (int n = 1; n <= 120; ++n) {
    for (const char* step : {"write", "rename"}) kills.push_back(std::string(step) + ":" + std::to_string(n));
  }
  const std::size_t first_try = static_cast<std::size_t>(
      std::find(kills.begin(), kills.end(), std::string("write:16")) - kills.begin());
  std::map<Stage, std::size_t> found_at;
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const auto& [stage, stage_name] : stages) {
    const bool conflict = stage == Stage::Staged;
    for (const Operation& operation : operations) {
      for (const std::string& mode : modes) {
        const Tree want = expected_tree(conflict, operation, mode);
        SCOPED_TRACE("merge of side " + stage_name + ", then a " + operation.name + " " + mode);
        std::optional<StoppedMergeSetUp> set_up;
        std::string stop = "its conflict";
        if (conflict) {
          set_up.emplace(true);
          ASSERT_TRUE(stop_merge(*set_up, StoppedMergeStop{"conflict", true, ""}));
        } else {
          const std::size_t first = found_at.count(stage) ? found_at[stage] : first_try;
          bool stopped = false;
          for (std::size_t i = 0; i < 2 * kills.size() && !stopped; ++i) {
            const std::size_t at = (first + i) % kills.size();
            set_up.emplace(false);
            const Tree head_tree = tree_of(set_up->w);
            if (!stop_merge(*set_up, StoppedMergeStop{kills[at], false, kills[at]})) continue;
            const bool wrote = !differences(head_tree, tree_of(set_up->w)).empty();
            stopped = wrote == (stage == Stage::WroteSome);
            if (stopped) {
              found_at[stage] = at;
              stop = "a kill before " + kills[at];
            }
          }
          ASSERT_TRUE(stopped) << "no kill stopped the merge at this stage";
        }
        ASSERT_FALSE(set_up->staged().is_null()) << "the merge is not recorded";
        ++rows;
        write_bytes(set_up->w / untracked, untracked_bytes);
        const ProbeRun moved = set_up->copy.run(args_of(operation, *set_up, mode));
        std::vector<std::string> strays;
        const Tree got = tree_of(set_up->w, &strays);
        const bool told = moved.ok() && moved.line.contains("merge_taken_back");
        EXPECT_TRUE(moved.ok()) << moved.story();
        EXPECT_TRUE(told) << "the answer does not say the merge was taken back: " << moved.story();
        EXPECT_EQ(differences(want, got), "") << moved.story();
        const nlohmann::json record = set_up->staged();
        EXPECT_TRUE(record.is_null()) << "the merge is still recorded after the " << operation.name;
        // A kill between a write's temporary file and its note leaves a file
        // that no record names: no take-back touches it, and the next stage
        // clears what stands under the library's temporary names.
        std::remove((set_up->w / untracked).c_str());
        const ProbeRun committed = set_up->copy.run({"commit", set_up->w.string()});
        EXPECT_EQ(committed.line.value("code", ""), "NothingStaged")
            << "the merge's writes are committed after the " << operation.name << ": " << committed.story();
        std::vector<std::string> strays_after;
        (void)tree_of(set_up->w, &strays_after);
        EXPECT_TRUE(strays_after.empty()) << "left under a temporary name: " << strays_after.front();
        const bool sound = told && differences(want, got).empty() && record.is_null() &&
                           committed.line.value("code", "") == "NothingStaged" && strays_after.empty();
        wrong += sound ? 0 : 1;
        char line[300];
        std::snprintf(line, sizeof line, "%-44s %-32s %-8s (%s): %s%s\n", stage_name.c_str(), operation.name.c_str(),
                      mode.c_str(), stop.c_str(),
                      sound ? "taken back, the target's tree" : !moved.ok() ? "refused (WRONG)" : "WRONG",
                      strays.empty() ? "" : ", an unnoted temporary until the next commit");
        matrix += line;
      }
    }
  }
  std::printf("a merge stopped at each stage, then a forced or resetting restore or switch (%zu rows, %zu wrong)\n%s",
              rows, wrong, matrix.c_str());
}

// A merge stopped on its conflict, its record of writes then naming one
// more path that is not of plain names below the tree (a damaged record, or
// a sibling's): "a/../../outside/f", the user's file outside the tree by its
// whole path, or a name with a NUL the kernel would read as "..", noted as a
// placing or a temporary of that very file's identity; then a forced
// restore, which takes the merge back through its record. The oracle: the
// user's file outside is untouched; everything else the merge wrote is taken
// back (the tree is the one the same restore leaves over the record as the
// merge wrote it); and the answer is no success: it names the path and that
// it was not walked to. With no such note the restore answers ok.
TEST(StoppedMerge, ARecordPathAboveTheTreeIsNeverWalkedAndTheTakeBackSaysSo) {
  struct Row {
    std::string name;
    fs::WriteStep step;
    std::function<std::string(const stdfs::path& outside_file)> path;
  };
  const std::vector<Row> rows_of = {
      {"none", fs::WriteStep::Placed, nullptr},
      {"a placing at a/../../outside/f", fs::WriteStep::Placed, [](const stdfs::path&) { return std::string("a/../../outside/f"); }},
      {"a temporary at a/../../outside/f", fs::WriteStep::Temporary,
       [](const stdfs::path&) { return std::string("a/../../outside/f"); }},
      {"a placing at the file's whole path", fs::WriteStep::Placed,
       [](const stdfs::path& outside_file) { return outside_file.string(); }},
      {"a temporary at ..\\0z/outside/f", fs::WriteStep::Temporary,
       [](const stdfs::path&) { return std::string("..\0z/outside/f", 14); }},
  };
  const std::string users = "the user's, outside the tree\n";
  std::optional<Tree> plain_tree;
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const Row& row : rows_of) {
    SCOPED_TRACE(row.name);
    StoppedMergeSetUp set_up(true);
    ASSERT_TRUE(stop_merge(set_up, StoppedMergeStop{"conflict", true, ""}));
    const stdfs::path outside_file = set_up.w.parent_path() / "outside" / "f";
    write_bytes(outside_file, users);
    struct stat before {};
    ASSERT_EQ(::lstat(outside_file.c_str(), &before), 0);
    std::string path;
    if (row.path) {
      path = row.path(outside_file);
      const stdfs::path record_file = set_up.w / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME);
      auto loaded = fs::load_write_record_blocking(record_file);
      ASSERT_TRUE(loaded && *loaded) << "the stopped merge left no record of its writes";
      auto record = fs::WriteRecord::begin_blocking(record_file, (*loaded)->header, false, true);
      ASSERT_TRUE(record) << record.error().to_string();
      fs::RecordedWrite note{row.step, path, "", fs::identity_of(io::file_info_from_stat(before, true))};
      ASSERT_TRUE((*record)->note_blocking(note));
    }
    const ProbeRun restored = set_up.copy.run({"restore", set_up.w.string(), set_up.head, "--force"});
    const Tree got = user_tree(set_up.w);
    struct stat after {};
    const bool outside_kept = ::lstat(outside_file.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                              after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && read_bytes(outside_file) == users;
    const std::string error = restored.line.is_object() ? restored.line.value("error", "") : "";
    const std::string named = path.substr(0, path.find('\0'));
    std::string cell;
    if (!row.path) {
      plain_tree = got;
      cell = restored.ok() ? "taken back, restored" : "refused (WRONG): " + restored.story();
    } else if (!outside_kept) {
      cell = "the user's file outside the tree touched (WRONG)";
    } else if (restored.ok()) {
      cell = "answered ok (WRONG): " + restored.out;
    } else if (error.find(named) == std::string::npos || error.find("could not be walked") == std::string::npos) {
      cell = "refused, not naming the path (WRONG): " + restored.story();
    } else if (plain_tree && !differences(*plain_tree, got).empty()) {
      cell = "refused, but the merge's writes not taken back (WRONG):" + differences(*plain_tree, got);
    } else {
      const std::size_t told = error.find("could not be walked");
      cell = "refused: ..." + error.substr(told, error.find('\n', told) - told);
      for (std::size_t at = cell.find(outside_file.parent_path().parent_path().string()); at != std::string::npos;
           at = cell.find(outside_file.parent_path().parent_path().string())) {
        cell.replace(at, outside_file.parent_path().parent_path().string().size(), "<above the tree>");
      }
    }
    ++rows;
    const bool sound = cell.find("WRONG") == std::string::npos;
    wrong += sound ? 0 : 1;
    EXPECT_TRUE(sound) << cell;
    matrix += "  " + row.name + std::string(row.name.size() < 38 ? 38 - row.name.size() : 1, ' ') + " -> " +
              cell.substr(0, 400) + "\n";
  }
  std::printf("a merge stopped on its conflict, its record naming one more path, a forced restore (%zu rows, %zu "
              "wrong)\n%s",
              rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// Staged work is the user's, as a stopped merge's record is the merge's: a
// merge over it is refused with the tree and the staged state as they were,
// for every kind of staged change, and the next commit takes the staged
// work as a revision of its own (one parent).
TEST(StoppedMerge, AMergeOverStagedWorkIsRefusedAndTheStagedWorkKept) {
  struct Staging {
    std::string name;
    std::function<void(const stdfs::path&)> change;
    std::string path;
  };
  const std::vector<Staging> stagings = {
      {"an edit of e.txt", [](const stdfs::path& w) { write_bytes(w / "e.txt", "e staged\n"); }, "e.txt"},
      {"a new file s.txt", [](const stdfs::path& w) { write_bytes(w / "s.txt", "s staged\n"); }, "s.txt"},
      {"the deletion of e.txt", [](const stdfs::path& w) { stdfs::remove(w / "e.txt"); }, "e.txt"},
  };
  std::string matrix;
  for (const Staging& staging : stagings) {
    SCOPED_TRACE("staged " + staging.name + ", then a merge of side");
    StoppedMergeSetUp set_up(false);
    staging.change(set_up.w);
    set_up.copy.must({"stage", set_up.w.string(), staging.path});
    const Tree before = tree_of(set_up.w);
    const nlohmann::json record = set_up.staged();
    ASSERT_FALSE(record.is_null()) << "the stage recorded nothing";
    const ProbeRun merged = set_up.copy.run({"merge", set_up.w.string(), "side"});
    EXPECT_FALSE(merged.ok()) << "a merge over staged work answers ok: " << merged.story();
    EXPECT_EQ(set_up.copy.current(), set_up.head);
    EXPECT_EQ(differences(before, tree_of(set_up.w)), "");
    EXPECT_EQ(set_up.staged(), record) << "the staged work is gone";
    const ProbeRun committed = set_up.copy.run({"commit", set_up.w.string()});
    EXPECT_TRUE(committed.ok()) << committed.story();
    EXPECT_FALSE(committed.line.contains("other_parent"))
        << "the staged work is committed as a merge: " << committed.story();
    matrix += "staged " + staging.name + ": merge " + (merged.ok() ? "answered ok (WRONG)" : "refused") + "\n";
  }
  std::printf("staged work, then a merge\n%s", matrix.c_str());
}

// The probe's merge does what the library's merge promises: over a merge
// stopped part-way, over staged work, and from a working copy that stands
// below its branch's head on a revision whose files differ from the head's
// (its differences would be staged over the head, and staged work is
// refused), it is refused before it writes anything: the tree, the current
// and staged anchors and the branch head as they were. Each condition alone
// and each with a local edit of a file the merge does not touch; the oracle
// refuses wherever one of the conditions holds and merges otherwise.
TEST(StoppedMerge, TheProbesMergeIsRefusedBeforeItWritesAnything) {
  struct Condition {
    std::string name;
    std::function<void(StoppedMergeSetUp&)> make;
    bool refused;
  };
  const std::vector<Condition> conditions = {
      {"nothing", [](StoppedMergeSetUp&) {}, false},
      {"a merge of side stopped on a conflict",
       [](StoppedMergeSetUp& set_up) {
         write_bytes(set_up.w / "k.txt", "k here\n");
         set_up.head = set_up.copy.commit();
         ASSERT_TRUE(stop_merge(set_up, StoppedMergeStop{"conflict", true, ""}));
       },
       true},
      {"staged work",
       [](StoppedMergeSetUp& set_up) {
         write_bytes(set_up.w / "s.txt", "s staged\n");
         set_up.copy.must({"stage", set_up.w.string(), "s.txt"});
       },
       true},
      {"off the head, on an older revision",
       [](StoppedMergeSetUp& set_up) {
         const nlohmann::json log = set_up.copy.must({"log", set_up.w.string()});
         set_up.copy.must({"restore", set_up.w.string(), log["revisions"][1]["revision"].get<std::string>()});
       },
       true},
  };
  std::string matrix;
  for (const Condition& condition : conditions) {
    for (const bool local_edit : {false, true}) {
      const std::string name = condition.name + (local_edit ? ", and a local edit of e.txt" : "");
      SCOPED_TRACE(name);
      StoppedMergeSetUp set_up(false);
      condition.make(set_up);
      if (local_edit) write_bytes(set_up.w / "e.txt", "the user's own e\n");
      const Tree before = tree_of(set_up.w);
      const nlohmann::json log_before = set_up.copy.must({"log", set_up.w.string(), "--limit", "1"});
      const ProbeRun merged = set_up.copy.run({"merge", set_up.w.string(), "side"});
      const Tree after = tree_of(set_up.w);
      const nlohmann::json log_after = set_up.copy.must({"log", set_up.w.string(), "--limit", "1"});
      if (condition.refused) {
        EXPECT_FALSE(merged.ok()) << merged.story();
        EXPECT_EQ(differences(before, after), "") << merged.story();
        EXPECT_EQ(log_after, log_before) << "the anchors moved under a refused merge: " << merged.story();
      } else {
        EXPECT_TRUE(merged.ok()) << merged.story();
        EXPECT_TRUE(merged.line.contains("other_parent")) << merged.story();
        if (local_edit) {
          EXPECT_EQ(after.at("e.txt").content, "the user's own e\n");
        }
      }
      const bool sound = condition.refused ? !merged.ok() && differences(before, after).empty() && log_after == log_before
                                           : merged.ok();
      char line[240];
      std::snprintf(line, sizeof line, "%-60s merge: %-8s %s\n", name.c_str(), merged.ok() ? "ok" : "refused",
                    sound ? "" : "(WRONG)");
      matrix += line;
    }
  }
  std::printf("the probe's merge over each condition\n%s", matrix.c_str());
}

// ---------------------------------------------------------------------------
// The user's own changes after a merge stopped, where the merge re-cases a
// name or moves a folder.

// One name whatever its letter case (the names here are ASCII).
std::string folded_path(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The files of a tree (folders aside), by path as spelled.
std::map<std::string, std::string> files_of(const Tree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == 'f') out[path] = entry.content;
  }
  return out;
}

// The model: a three-way merge of the files of three trees, each path one
// name whatever its letter case. Content: the side that changed it, else
// this side's; the spelling of each name along a path likewise (the other
// side's where only it re-cased the name). `written`: the paths (folded)
// whose file the merge writes: another content or another spelling of the
// file's own name than this side holds, or a file this side lacks. A file
// that keeps its name and content is not written, whatever happens to the
// spelling of a folder above it: it moves with the folder.
struct MovedMergeModel {
  std::map<std::string, std::string> merged;  // path as the merge spells it -> content
  std::set<std::string> written;              // folded paths
  std::map<std::string, std::string> spelled; // folded path -> the merge's spelling
};
MovedMergeModel model_merge(const std::map<std::string, std::string>& base, const std::map<std::string, std::string>& mine,
                            const std::map<std::string, std::string>& theirs) {
  struct Sides {
    std::optional<std::string> b, m, t;
  };
  std::map<std::string, Sides> content;  // folded path -> each side's content
  std::map<std::string, Sides> names;    // folded path of every name along the files' paths -> its spelling there
  auto take = [&](const std::map<std::string, std::string>& tree, std::optional<std::string> Sides::*side) {
    for (const auto& [path, bytes] : tree) {
      content[folded_path(path)].*side = bytes;
      for (std::size_t at = path.find('/'); ; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        names[folded_path(prefix)].*side = prefix.substr(prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1);
        if (at == std::string::npos) break;
      }
    }
  };
  take(base, &Sides::b);
  take(mine, &Sides::m);
  take(theirs, &Sides::t);
  auto three_way = [](const Sides& s) { return s.m == s.b ? s.t : s.m; };
  MovedMergeModel out;
  for (const auto& [key, sides] : content) {
    const std::optional<std::string> bytes = three_way(sides);
    if (!bytes) continue;
    std::string path;
    for (std::size_t at = key.find('/'); ; at = key.find('/', at + 1)) {
      const Sides& spelling = names.at(key.substr(0, at));
      const std::optional<std::string> name = three_way(spelling) ? three_way(spelling) : spelling.m ? spelling.m : spelling.t;
      path += (path.empty() ? "" : "/") + *name;
      if (at == std::string::npos) break;
    }
    out.merged[path] = *bytes;
    out.spelled[key] = path;
    const Sides& own = names.at(key);
    if (!sides.m || *sides.m != *bytes || own.m != (three_way(own) ? three_way(own) : own.m)) out.written.insert(key);
  }
  return out;
}

// One shape of merge over d/x, d/y and e.txt: what each side does. Each
// shape runs as a test entry of its own (tests/kestrine/revision/merge/
// CMakeLists.txt counts them): a new shape needs its entry there.
struct MovedShape {
  std::string name;
  std::function<void(const stdfs::path&)> here;
  std::function<void(const stdfs::path&)> there;
};

std::vector<MovedShape> moved_shapes() {
  auto edit = [](const stdfs::path& file, const std::string& line) { write_bytes(file, read_bytes(file) + line); };
  return {
      {"the other side re-cased d/x", [=](const stdfs::path& w) { edit(w / "e.txt", "here\n"); },
       [](const stdfs::path& w) { stdfs::rename(w / "d" / "x", w / "d" / "X"); }},
      {"this side re-cased d, the other side d/x", [](const stdfs::path& w) { stdfs::rename(w / "d", w / "D"); },
       [](const stdfs::path& w) { stdfs::rename(w / "d" / "x", w / "d" / "X"); }},
      {"this side re-cased d/x, the other side edited it",
       [](const stdfs::path& w) { stdfs::rename(w / "d" / "x", w / "d" / "X"); },
       [=](const stdfs::path& w) { edit(w / "d" / "x", "there\n"); }},
      {"the other side re-cased d and added d/n", [=](const stdfs::path& w) { edit(w / "e.txt", "here\n"); },
       [](const stdfs::path& w) {
         stdfs::rename(w / "d", w / "D");
         write_bytes(w / "D" / "n", "n there\n");
       }},
      {"the other side re-cased d and edited d/x", [=](const stdfs::path& w) { edit(w / "e.txt", "here\n"); },
       [=](const stdfs::path& w) {
         stdfs::rename(w / "d", w / "D");
         edit(w / "D" / "x", "there\n");
       }},
  };
}

// The working tree equal to the current revision: files it does not hold
// (a switch may leave one behind) removed, and folders it leaves empty.
void keep_only_revision(Copy& copy) {
  const std::map<std::string, std::string> held = copy.files();
  std::vector<stdfs::path> extra;
  for (const auto& [path, entry] : tree_of(copy.work())) {
    if (entry.kind == 'f' && !held.count(path)) extra.push_back(copy.work() / path);
  }
  for (const stdfs::path& file : extra) stdfs::remove(file);
  for (int round = 0; round < 3; ++round) {
    for (const auto& [path, entry] : tree_of(copy.work())) {
      if (entry.kind == 'd' && stdfs::is_empty(copy.work() / path)) stdfs::remove(copy.work() / path);
    }
  }
}

// A merge of each shape killed before each of its writes and renames, then
// (for every stopped state met) the user's own change: none, an edit of each
// file the stopped tree holds, or a file of the user's at each path the
// merge writes that the tree lacks; then the commit that finishes the merge.
// The model says where the merge writes: a change of the user's there
// (however the merge had re-cased or moved it so far) refuses the commit
// naming it, the user's bytes kept; anywhere else, the commit makes the
// merge revision with the user's change in it, and the tree and the revision
// are the model's merge with that change, nothing left to commit.
// Each shape runs as a test of its own (each kill walk is long).
class StoppedMergeMoves : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StoppedMergeMoves, TheFinishingCommitFollowsRecasedNamesAndMovedFoldersToTheUsersChanges) {
  std::string matrix;
  std::size_t runs = 0, wrong = 0;
  {
    const MovedShape shape = moved_shapes().at(GetParam());
    Copy set_up;
    const stdfs::path& t = set_up.work();
    write_bytes(t / "d" / "x", "x1\nx2\n");
    write_bytes(t / "d" / "y", "y1\n");
    write_bytes(t / "e.txt", "e\n");
    set_up.commit();
    const std::map<std::string, std::string> base = files_of(tree_of(t));
    set_up.must({"branch", t.string(), "side"});
    set_up.must({"switch", t.string(), "side"});
    shape.there(t);
    set_up.commit();
    const std::map<std::string, std::string> theirs = files_of(tree_of(t));
    set_up.must({"switch", t.string(), "main"});
    keep_only_revision(set_up);
    shape.here(t);
    set_up.commit();
    const std::map<std::string, std::string> mine = files_of(tree_of(t));
    const MovedMergeModel model = model_merge(base, mine, theirs);
    TempFolder scratch;
    const stdfs::path work = scratch.path() / "w";
    auto fresh = [&] {
      stdfs::remove_all(work);
      copy_deep(t, work);
    };
    auto probe = [&](const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
      ++runs;
      return run_probe(args, scratch.path(), std::nullopt, environment);
    };
    // The model's merge with the user's change at `key` (folded; empty: none).
    auto merged_with = [&](const std::string& key, const std::string& bytes) {
      std::map<std::string, std::string> out = model.merged;
      if (key.empty()) return out;
      const auto spelled = model.spelled.find(key);
      out[spelled != model.spelled.end() ? spelled->second : key] = bytes;
      return out;
    };
    {
      SCOPED_TRACE(shape.name + ", merged whole");
      fresh();
      const ProbeRun merged = probe({"merge", work.string(), "side"});
      EXPECT_TRUE(merged.ok()) << merged.story();
      EXPECT_EQ(files_of(tree_of(work)), model.merged) << shape.name;
    }
    std::set<std::map<std::string, std::string>> stopped_states;
    for (const char* step : {"write", "rename"}) {
      for (int n = 1; n < 200; ++n) {
        const std::string at = std::string(step) + ":" + std::to_string(n);
        fresh();
        const ProbeRun killed = probe({"merge", work.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=" + at});
        if (!killed.killed) break;
        if (probe({"log", work.string(), "--limit", "1"}).line["staged"].is_null()) continue;  // not recorded
        const std::map<std::string, std::string> stopped = files_of(tree_of(work));
        if (!stopped_states.insert(stopped).second) continue;
        // The user's changes over this stopped state: (path on disk, bytes, folded key).
        struct Change {
          std::string what, path, bytes, key;
        };
        std::vector<Change> changes = {{"nothing", "", "", ""}};
        std::set<std::string> held;
        for (const auto& [path, bytes] : stopped) {
          changes.push_back({"an edit of " + path, path, bytes + "the user's edit\n", folded_path(path)});
          held.insert(folded_path(path));
        }
        for (const std::string& key : model.written) {
          if (held.count(key)) continue;
          // Where the user would put it: in the folder as it stands, under the merge's name.
          const std::string spelled = model.spelled.at(key);
          const std::string folder = spelled.substr(0, spelled.rfind('/'));
          std::string on_disk = folder;
          for (const auto& [path, bytes] : stopped) {
            if (folded_path(path.substr(0, path.rfind('/'))) == folded_path(folder)) on_disk = path.substr(0, path.rfind('/'));
          }
          const std::string path = on_disk + spelled.substr(spelled.rfind('/'));
          changes.push_back({"a file of the user's at " + path, path, "the user's own file\n", key});
        }
        for (const Change& change : changes) {
          SCOPED_TRACE(shape.name + ", killed before " + at + ", then " + change.what);
          fresh();
          const ProbeRun again = probe({"merge", work.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=" + at});
          if (!again.killed || files_of(tree_of(work)) != stopped) continue;  // stopped elsewhere this time
          if (!change.path.empty()) write_bytes(work / change.path, change.bytes);
          const std::map<std::string, std::string> before = files_of(tree_of(work));
          const bool in_the_way = model.written.count(change.key) != 0;
          const ProbeRun committed = probe({"commit", work.string(), "-m", "finish"});
          std::string cell;
          bool sound = true;
          if (in_the_way) {
            sound = !committed.ok() && files_of(tree_of(work)) == before &&
                    folded_path(committed.out).find(folded_path(change.path)) != std::string::npos;
            EXPECT_FALSE(committed.ok()) << "the user's change is taken for the merge's: " << committed.story();
            EXPECT_EQ(files_of(tree_of(work)), before) << "the user's bytes are gone";
            EXPECT_NE(folded_path(committed.out).find(folded_path(change.path)), std::string::npos)
                << "the refusal does not name " << change.path << ": " << committed.out;
            cell = committed.ok() ? "committed" : "refused";
          } else {
            const std::map<std::string, std::string> want = merged_with(change.key, change.bytes);
            const std::map<std::string, std::string> got = files_of(tree_of(work));
            const nlohmann::json listed = probe({"files", work.string()}).line;
            std::set<std::string> listed_paths, tree_paths;
            for (const auto& file : listed["files"]) {
              if (!file.value("folder", false)) listed_paths.insert(file["path"].get<std::string>());
            }
            for (const auto& [path, bytes] : got) tree_paths.insert(path);
            const ProbeRun further = probe({"commit", work.string()});
            sound = committed.ok() && committed.line.contains("other_parent") && got == want &&
                    listed_paths == tree_paths && further.line.value("code", "") == "NothingStaged";
            EXPECT_TRUE(committed.ok() && committed.line.contains("other_parent")) << committed.story();
            EXPECT_EQ(got, want) << "the finished merge's tree";
            EXPECT_EQ(listed_paths, tree_paths) << "the finished merge's revision";
            EXPECT_EQ(further.line.value("code", ""), "NothingStaged") << further.story();
            cell = committed.ok() ? "merge revision" : "refused";
          }
          wrong += sound ? 0 : 1;
          char line[300];
          std::snprintf(line, sizeof line, "%-46s %-12s %-36s %-6s -> %s%s\n", shape.name.c_str(), at.c_str(),
                        change.what.c_str(), in_the_way ? "in the way" : "beside", cell.c_str(),
                        sound ? "" : " (WRONG)");
          matrix += line;
        }
      }
    }
    EXPECT_GT(stopped_states.size(), 0u) << shape.name;
  }
  std::printf("a merge that re-cases or moves, killed, the user's change, the finishing commit (%zu probe runs, %zu "
              "wrong)\n%s",
              runs, wrong, matrix.c_str());
}

INSTANTIATE_TEST_SUITE_P(Shapes, StoppedMergeMoves, ::testing::Range<std::size_t>(0, moved_shapes().size()));

// A merge whose other side deleted a folder g holding a file and an empty
// folder, killed once it recorded itself with g still standing (emptied in
// part or not at all); then the commit that finishes it, killed before each
// of its writes, renames and syncs in turn; then a forced restore to the
// revision the working copy stands on, which takes the merge back through
// its record. Each folder the finishing commit removed was noted before it
// went, so the take-back brings it back: the tree is this side's revision
// exactly (the empty folder g/e included), and nothing is left to commit.
TEST(StoppedMerge, AFolderTheFinishingCommitRemovesIsTakenBackWithIt) {
  Copy set_up;
  const stdfs::path& t = set_up.work();
  write_bytes(t / "d" / "x", "x\n");
  write_bytes(t / "g" / "f", "f\n");
  stdfs::create_directories(t / "g" / "e");
  write_bytes(t / "e.txt", "e\n");
  set_up.commit();
  set_up.must({"branch", t.string(), "side"});
  set_up.must({"switch", t.string(), "side"});
  stdfs::remove_all(t / "g");
  set_up.commit();
  set_up.must({"switch", t.string(), "main"});
  write_bytes(t / "e.txt", "e here\n");
  set_up.commit();
  const Tree mine = tree_of(t);  // the model: what the take-back must leave
  ASSERT_TRUE(mine.count("g/e") && mine.at("g/e").kind == 'd');
  TempFolder scratch;
  const stdfs::path work = scratch.path() / "w";
  std::size_t runs = 0;
  auto probe = [&](const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    ++runs;
    return run_probe(args, scratch.path(), std::nullopt, environment);
  };
  auto stop_merge = [&](const std::string& at) {
    stdfs::remove_all(work);
    copy_deep(t, work);
    const ProbeRun killed = probe({"merge", work.string(), "side"}, {"KESTRINE_PROBE_KILL_AT=" + at});
    return killed.killed && !probe({"log", work.string(), "--limit", "1"}).line["staged"].is_null();
  };
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  std::set<std::string> stopped_states;  // each stopped tree's paths and kinds
  for (const char* step : {"write", "rename"}) {
    for (int n = 1; n < 200; ++n) {
      const std::string at = std::string(step) + ":" + std::to_string(n);
      if (!stop_merge(at)) {
        if (!stdfs::exists(work / ".kestrine" / "merge-writes") && n > 60) break;
        continue;
      }
      const Tree stopped = tree_of(work);
      std::string shape;
      for (const auto& [path, entry] : stopped) shape += path + ":" + entry.kind + "\n";
      if (!stopped.count("g") || !stopped_states.insert(shape).second) continue;
      for (const char* commit_step : {"write", "rename", "sync"}) {
        for (int k = 1; k < 40; ++k) {
          const std::string commit_at = std::string(commit_step) + ":" + std::to_string(k);
          SCOPED_TRACE("merge killed before " + at + ", its finishing commit before " + commit_at);
          if (!stop_merge(at) || tree_of(work) != stopped) continue;
          const ProbeRun committed = probe({"commit", work.string(), "-m", "finish"}, {"KESTRINE_PROBE_KILL_AT=" + commit_at});
          if (!committed.killed) break;
          const Tree killed_at = tree_of(work);
          const std::string current = probe({"files", work.string()}).line.value("revision", "");
          const ProbeRun restored = probe({"restore", work.string(), current, "--force"});
          const Tree got = tree_of(work);
          const ProbeRun further = probe({"commit", work.string()});
          const bool sound = restored.ok() && differences(mine, got).empty() &&
                             further.line.value("code", "") == "NothingStaged";
          EXPECT_TRUE(restored.ok()) << restored.story();
          EXPECT_EQ(differences(mine, got), "") << "the tree after the take-back";
          EXPECT_EQ(further.line.value("code", ""), "NothingStaged") << further.story();
          ++rows;
          wrong += sound ? 0 : 1;
          char line[300];
          std::snprintf(line, sizeof line, "merge killed before %-10s g %-14s commit killed before %-10s g %-14s -> %s\n",
                        at.c_str(), stopped.count("g/f") ? "whole" : stopped.count("g/e") ? "emptied of f" : "emptied",
                        commit_at.c_str(),
                        !killed_at.count("g") ? "gone" : killed_at.count("g/e") ? "standing" : "without g/e",
                        sound ? "taken back whole" : "WRONG");
          matrix += line;
        }
      }
    }
  }
  EXPECT_GT(rows, 0u);
  std::printf("a finishing commit that removes a deleted folder, killed, then taken back (%zu rows, %zu wrong, %zu "
              "probe runs)\n%s",
              rows, wrong, runs, matrix.c_str());
}

// ---------------------------------------------------------------------------
// Temporary names: the operation's own, and the user's under names like them.

constexpr std::string_view SCRATCH_SUFFIX = ".~kestrinetemp";

// What the user keeps under names that look like the library's temporaries:
// a file with the suffix, a file of the temporary names' very form (of no
// file any operation here writes), a link and a folder with the suffix.
struct Plant {
  std::string path;
  Entry entry;
};
const std::vector<Plant>& plants() {
  static const std::vector<Plant> list = {
      {"notes.~kestrinetemp", Entry{'f', "the user's notes\n", false}},
      {"k/.0123456789abcdef0123.~kestrinetemp", Entry{'f', "the user's file of that form\n", false}},
      {"k/link.~kestrinetemp", Entry{'l', "../a.txt", false}},
      {"box.~kestrinetemp", Entry{'d', "", false}},
      {"box.~kestrinetemp/inside.txt", Entry{'f', "inside the user's folder\n", false}},
  };
  return list;
}

void plant(const stdfs::path& work, const Plant& p) {
  const stdfs::path at = work / p.path;
  stdfs::create_directories(at.parent_path());
  if (p.entry.kind == 'f') write_bytes(at, p.entry.content);
  if (p.entry.kind == 'l') stdfs::create_symlink(p.entry.content, at);
  if (p.entry.kind == 'd') stdfs::create_directories(at);
}

void plant_all(const stdfs::path& work) {
  for (const Plant& p : plants()) plant(work, p);
}

// Every entry below `root` one of whose names ends in the suffix, whatever
// its kind, and everything below such a folder.
Tree scratch_of(const stdfs::path& root) {
  Tree out;
  walk_tree(root, [&](int folder, const std::string& name, const std::string& relative, unsigned char) {
    const bool under = relative.find(std::string(SCRATCH_SUFFIX) + "/") != std::string::npos;
    const bool named = name.size() >= SCRATCH_SUFFIX.size() &&
                       name.compare(name.size() - SCRATCH_SUFFIX.size(), SCRATCH_SUFFIX.size(), SCRATCH_SUFFIX) == 0;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (named || under) {
      if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
        target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        out[relative] = Entry{'l', target, false};
      } else if (S_ISDIR(st.st_mode)) {
        out[relative] = Entry{'d', "", false};
      } else {
        UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        out[relative] = Entry{'f', read_all(file.get()), (st.st_mode & S_IXUSR) != 0};
      }
    }
    return S_ISDIR(st.st_mode);
  });
  return out;
}

// The tree without the user's scratch-named entries (and the folder `k`
// that only holds them).
Tree tracked_of(const stdfs::path& root) {
  Tree out = tree_of(root);
  for (const Plant& p : plants()) out.erase(p.path);
  if (out.count("k") && out.at("k").kind == 'd') out.erase("k");
  return out;
}

// The model of what the planted entries are: exactly as planted.
Tree planted_model() {
  Tree out;
  for (const Plant& p : plants()) out[p.path] = p.entry;
  return out;
}

// Two revisions and a branch over them, made once: `older` holds n.txt,
// big.bin (large enough to go through the streamed write) and d/e.txt,
// which `newer` lacks; `newer` edits a.txt's last line and adds g.txt. The
// branch `side` (from `older`'s successor) edits a.txt's first line, adds
// s.txt and s/t.txt and a large file, and deletes g.txt: merged into main
// (on `newer`), a.txt is merged as text.
struct TemporarySetUp {
  Copy copy;
  const stdfs::path& w = copy.work();
  std::string older, newer;
  Tree older_tree, newer_tree, merged_tree;
  const std::string big = bytes_of(7, 300 * 1024);
  const std::string side_big = bytes_of(8, 200 * 1024);

  static std::string lines(const std::string& first, const std::string& last) {
    return first + "\nb\nc\nd\ne\nf\ng\n" + last + "\n";
  }
  TemporarySetUp() {
    write_bytes(w / "a.txt", lines("a", "h"));
    write_bytes(w / "n.txt", "n of the older revision\n");
    write_bytes(w / "big.bin", big);
    write_bytes(w / "d" / "e.txt", "e in a folder\n");
    older = copy.commit();
    older_tree = tree_of(w);
    stdfs::remove(w / "n.txt");
    stdfs::remove(w / "big.bin");
    stdfs::remove_all(w / "d");
    write_bytes(w / "g.txt", "g\n");
    newer = copy.commit();
    copy.must({"branch", w.string(), "side"});
    copy.must({"switch", w.string(), "side"});
    write_bytes(w / "a.txt", lines("a, edited there", "h"));
    write_bytes(w / "s.txt", "s of the other side\n");
    write_bytes(w / "s" / "t.txt", "t of the other side\n");
    write_bytes(w / "side.bin", side_big);
    stdfs::remove(w / "g.txt");
    copy.commit();
    merged_tree = tree_of(w);
    copy.must({"switch", w.string(), "main"});
    write_bytes(w / "a.txt", lines("a", "h, edited here"));
    newer = copy.commit();
    newer_tree = tree_of(w);
    merged_tree["a.txt"] = Entry{'f', lines("a, edited there", "h, edited here"), false};
  }
};

struct TemporaryOp {
  const char* name;  // merge, restore, sync
  std::vector<std::string> args(const TemporarySetUp& set_up, const stdfs::path& work) const {
    const std::string verb = name;
    if (verb == "merge") return {"merge", work.string(), "side"};
    return {verb, work.string(), set_up.older};
  }
};

// Each operation killed before each of its writes, syncs and renames (every
// one up to ten, then every third), with the user's entries under
// temporary-looking names in place, then a commit: whatever the operation's
// writes had made under their temporary names is gone (its record's
// take-back, or the commit finishing the merge), every entry of the user's
// stays as planted and none of them is committed, and the tree is the one
// the model gives: a restore or sync's target where the working copy came
// to stand on it, else the revision it left; a merge's merged tree where the
// merge had recorded itself, else the tree before it.
TEST(TemporaryNames, AKillAtAnyStepLeavesNoTemporaryOfTheOperationsAndEveryOneOfTheUsers) {
  TemporarySetUp set_up;
  TempFolder rows_folder;
  const std::vector<TemporaryOp> ops = {{"merge"}, {"restore"}, {"sync"}};
  const Tree planted = planted_model();
  std::string matrix;
  std::size_t all_rows = 0;
  for (const TemporaryOp& op : ops) {
    for (const char* step : {"write", "sync", "rename"}) {
      std::size_t rows = 0, sound = 0, moved = 0;
      // Each step kind's walk stops at its own first wrong row; the others still run.
      const bool failing_before = ::testing::Test::HasFailure();
      for (int n = 1; n < 400; ++n) {
        if (!sampled(n)) continue;
        const std::string at = std::string(step) + ":" + std::to_string(n);
        SCOPED_TRACE(std::string(op.name) + " killed before " + at);
        const stdfs::path work = rows_folder.path() / "w";
        remove_below(rows_folder.path());
        copy_deep(set_up.w, work);
        plant_all(work);
        auto probe = [&](const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
          return run_probe(args, rows_folder.path(), std::nullopt, environment);
        };
        const ProbeRun killed = probe(op.args(set_up, work), {"KESTRINE_PROBE_KILL_AT=" + at});
        if (!killed.killed) break;
        ++rows;
        const ProbeRun before_commit = probe({"files", work.string()});
        ASSERT_TRUE(before_commit.ok()) << before_commit.story();
        const bool on_target = before_commit.line.value("revision", "") == set_up.older;
        const ProbeRun committed = probe({"commit", work.string()});
        const bool nothing = !committed.ok() && committed.line.value("code", "") == "NothingStaged";
        EXPECT_TRUE(committed.ok() || nothing) << committed.story();
        // The model.
        const bool merge = std::string(op.name) == "merge";
        // A merge finished by this commit stands as the newest revision; one the merge committed
        // itself before the kill stands below the commit's own (which records the user's folder k).
        const ProbeRun newest = probe({"log", work.string(), "--limit", "2"});
        ASSERT_TRUE(newest.ok()) << newest.story();
        bool finished_merge = false;
        for (const auto& revision : newest.line["revisions"]) {
          finished_merge = finished_merge || (merge && revision.contains("other_parent"));
        }
        const Tree& want = merge ? (finished_merge ? set_up.merged_tree : set_up.newer_tree)
                                 : (on_target ? set_up.older_tree : set_up.newer_tree);
        if (merge ? finished_merge : on_target) ++moved;
        const Tree scratch = scratch_of(work);
        const Tree tracked = tracked_of(work);
        EXPECT_EQ(differences(planted, scratch), "") << "under temporary-looking names";
        EXPECT_EQ(differences(want, tracked), "") << killed.story() << "\ncommit: " << committed.story()
                                                  << "\nnewest: " << newest.story();
        const ProbeRun listed = probe({"files", work.string()});
        ASSERT_TRUE(listed.ok()) << listed.story();
        std::set<std::string> recorded;
        for (const auto& f : listed.line["files"]) {
          if (!f.value("folder", false)) recorded.insert(f["path"].get<std::string>());
        }
        EXPECT_EQ(recorded, file_paths(tracked));
        const bool row_sound = differences(planted, scratch).empty() && differences(want, tracked).empty() &&
                               recorded == file_paths(tracked);
        sound += row_sound ? 1 : 0;
        if (!row_sound || (!failing_before && ::testing::Test::HasFailure())) break;
      }
      all_rows += rows;
      char line[200];
      std::snprintf(line, sizeof line, "%-8s killed before each %-6s %3zu rows, %3zu as the model says (%3zu %s)\n",
                    op.name, step, rows, sound, moved,
                    std::string(op.name) == "merge" ? "merged" : "on the target");
      matrix += line;
    }
  }
  std::printf("operations killed at every step beside the user's temporary-looking names, then a commit (%zu rows)\n%s",
              all_rows, matrix.c_str());
}

// Something of the user's (a file, a link, a folder) standing at the very
// temporary name a write of the operation goes through: the write is
// refused naming it and the entry stays as it was; a merge is taken back
// whole (the tree and the revision as before), a restore stops and the
// commit after it takes its writes back (the revision it left).
TEST(TemporaryNames, SomethingOfTheUsersAtAWritesTemporaryNameRefusesTheOperationNamingIt) {
  TemporarySetUp set_up;
  TempFolder rows_folder;
  struct Row {
    const char* op;
    std::string file;  // a file the operation writes, in a folder that exists before it
    char kind;
  };
  std::vector<Row> rows;
  for (const char* op : {"merge", "restore"}) {
    const std::vector<std::string> files = std::string(op) == "merge"
                                               ? std::vector<std::string>{"a.txt", "s.txt", "side.bin"}
                                               : std::vector<std::string>{"a.txt", "n.txt", "big.bin"};
    for (const std::string& file : files) {
      for (char kind : {'f', 'l', 'd'}) rows.push_back({op, file, kind});
    }
  }
  std::string matrix;
  for (const Row& row : rows) {
    const std::string temporary = storage::temporary_name_for(row.file);
    const std::string kind = row.kind == 'f' ? "file" : row.kind == 'l' ? "link" : "folder";
    SCOPED_TRACE(std::string(row.op) + " writing " + row.file + ", a " + kind + " at " + temporary);
    const stdfs::path work = rows_folder.path() / "w";
    remove_below(rows_folder.path());
    copy_deep(set_up.w, work);
    const std::string planted = row.kind == 'f' ? "the user's own\n" : row.kind == 'l' ? "a.txt" : "";
    const Plant p{temporary, Entry{row.kind, planted, false}};
    plant(work, p);
    auto probe = [&](const std::vector<std::string>& args) { return run_probe(args, rows_folder.path()); };
    const TemporaryOp op{row.op};
    const ProbeRun ran = probe(op.args(set_up, work));
    EXPECT_FALSE(ran.ok()) << ran.story();
    const std::string error = ran.line.is_object() ? ran.line.value("error", "") : "";
    EXPECT_NE(error.find(temporary), std::string::npos) << "the refusal names what stands there: " << ran.story();
    if (std::string(row.op) == "restore") {
      const ProbeRun committed = probe({"commit", work.string()});
      EXPECT_TRUE(committed.ok() || committed.line.value("code", "") == "NothingStaged") << committed.story();
    }
    const Tree got = tree_of(work);
    EXPECT_EQ(differences(set_up.newer_tree, got), "");
    Tree scratch = scratch_of(work);
    EXPECT_TRUE(scratch.count(p.path) && scratch.at(p.path) == p.entry) << "the user's entry is gone or changed";
    scratch.erase(p.path);
    EXPECT_EQ(differences(Tree{}, scratch), "") << "a temporary of the operation's left";
    const ProbeRun current = probe({"files", work.string()});
    EXPECT_EQ(current.line.value("revision", ""), set_up.newer) << current.story();
    const bool sound = !ran.ok() && error.find(temporary) != std::string::npos && scratch.empty() &&
                       differences(set_up.newer_tree, got).empty() &&
                       current.line.value("revision", "") == set_up.newer;
    char line[200];
    std::snprintf(line, sizeof line, "%-8s %-9s a %-6s at its temporary name: %-8s %s\n", row.op, row.file.c_str(),
                  kind.c_str(), ran.ok() ? "ok" : "refused", sound ? "as the model says" : "WRONG");
    matrix += line;
  }
  std::printf("the user's entry at the temporary name of an operation's write (%zu rows)\n%s", rows.size(),
              matrix.c_str());
}


// ---------------------------------------------------------------------------
// A move onto what stands at its new path.

// The other side of a merge (or the branch a switch goes to) renames the
// folder tex/ to textures/ and the file a.txt to b.txt, and the user has put
// something at the new path beforehand. Every such thing × a merge and a
// switch × no fault or a failing nth rename. The model: every entry of the
// user's stays with its bytes; the answer is ok only where the tree is the
// one before with the move done (tracked paths renamed, the user's entries
// where they were); with no fault, nothing or an empty folder there lets the
// operation through, and a refusal names the new path and leaves the tree
// as it was.
TEST(MoveOntoTheUsersEntry, NoUntrackedByteIsLostAndARefusalNamesThePath) {
  struct Move {
    const char* from;
    const char* to;
    bool folder;
  };
  struct Standing {
    const char* name;
    bool lets_through;  // with no fault the operation is ok (an empty folder: where a folder moves)
    std::function<void(const stdfs::path& w, const std::string& to)> place;
  };
  const std::vector<Move> moves{{"tex", "textures", true}, {"a.txt", "b.txt", false}};
  const std::vector<Standing> standing{
      {"nothing", true, [](const stdfs::path&, const std::string&) {}},
      {"an empty folder", true, [](const stdfs::path& w, const std::string& to) { stdfs::create_directories(w / to); }},
      {"an untracked file in a folder", false,
       [](const stdfs::path& w, const std::string& to) { write_bytes(w / to / "notes.txt", "the user's notes\n"); }},
      {"an ignored file in a folder", false,
       [](const stdfs::path& w, const std::string& to) { write_bytes(w / to / "build.log", "ignored output\n"); }},
      {"an untracked file", false,
       [](const stdfs::path& w, const std::string& to) { write_bytes(w / to, "the user's own file\n"); }},
      {"a link", false, [](const stdfs::path& w, const std::string& to) { stdfs::create_symlink("nowhere", w / to); }},
  };
  std::string matrix;
  std::size_t rows = 0;
  std::size_t wrong = 0;
  for (const char* operation : {"merge", "switch"}) {
    for (const Move& move : moves) {
      for (const Standing& there : standing) {
        for (int fault = 0; fault <= 6; ++fault) {
          const std::string name = std::string(operation) + " moving " + move.from + " -> " + move.to + ", " +
                                   there.name + " there, " +
                                   (fault == 0 ? std::string("no fault") : "rename " + std::to_string(fault) + " fails");
          SCOPED_TRACE(name);
          Copy copy;
          const stdfs::path& w = copy.work();
          write_bytes(w / ".kestrineignore", "*.log\n");
          write_bytes(w / "tex" / "a.png", "texture bytes\n");
          write_bytes(w / "a.txt", "a's text\n");
          write_bytes(w / "k.txt", "k\n");
          copy.commit_on_side([&] {
            stdfs::rename(w / move.from, w / move.to);
          });
          if (std::string(operation) == "merge") {
            write_bytes(w / "k.txt", "k edited here\n");
            copy.commit();
          }
          const Tree committed = tree_of(w);
          there.place(w, move.to);
          const Tree before = tree_of(w);
          // The user's entries: what the set-up placed.
          Tree users;
          for (const auto& [path, entry] : before) {
            if (!committed.count(path)) users[path] = entry;
          }
          // The model of the answer ok: the tracked paths below `from` renamed, the rest as before.
          Tree moved;
          const std::string from = move.from;
          for (const auto& [path, entry] : before) {
            if (users.count(path)) continue;
            if (path == from || path.rfind(from + "/", 0) == 0) {
              moved[move.to + path.substr(from.size())] = entry;
            } else {
              moved[path] = entry;
            }
          }
          for (const auto& [path, entry] : users) moved[path] = entry;
          std::vector<std::string> environment;
          const bool through = there.lets_through && (move.folder || std::string(there.name) == "nothing");
          if (fault > 0) environment.push_back("KESTRINE_PROBE_FAIL_AT=rename:" + std::to_string(fault));
          const ProbeRun answer = copy.run({operation, w.string(), "side"}, environment);
          const Tree after = tree_of(w);
          std::string fault_found;
          for (const auto& [path, entry] : users) {
            auto found = after.find(path);
            if (found == after.end() || !(found->second == entry)) fault_found += " the user's " + path + " lost;";
          }
          const std::string told = answer.line.is_object() ? answer.line.value("error", "") : answer.story();
          // The answer's whole line: the error and the notes that name its path.
          const std::string line = answer.line.is_object() ? answer.line.dump() : answer.story();
          if (answer.ok()) {
            const std::string off = differences(moved, after);
            if (!off.empty()) fault_found += " ok but the tree is not the target:" + off;
          } else if (fault == 0) {
            if (through) fault_found += " refused: " + told;
            if (line.find(std::string(" ") + move.to) == std::string::npos) {
              fault_found += " the refusal does not name " + std::string(move.to) + ": " + line;
            }
            const std::string off = differences(before, after);
            if (!off.empty()) fault_found += " refused but the tree changed:" + off;
          }
          ++rows;
          if (!fault_found.empty()) ++wrong;
          EXPECT_EQ(fault_found, "") << answer.story();
          matrix += name + ": " + (answer.ok() ? "ok" : "refused (" + told + ")") +
                    (fault_found.empty() ? "" : "  WRONG:" + fault_found) + "\n";
        }
      }
    }
  }
  std::printf("a move onto what the user put at its new path (%zu rows, %zu wrong)\n%s", rows, wrong, matrix.c_str());
}


// A merge killed at each rename, the temporary it stood at moved to its
// placing name (a stop between the two renames of that placing); then the
// commit that finishes it killed at each of its own writes and renames in
// turn, and a commit once more. The oracle: whatever the finishing commit
// wrote before its stop (the path of that placing written again, noted
// again), the last commit ends in the three-way merge with no leftover of
// either run at any temporary or placing name, and names no file as kept
// at a placing name (each one there was a write's own).
TEST(StoppedMerge, AFinishingCommitStoppedAfterItWroteAPathStillTakesThePlacingLeftOfThatPath) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders({{"here.txt", "here\n"},
                                    {"keep/k.txt", "k\n"},
                                    {"keep/m.txt", "m there\n"},
                                    {"keep/sub/s.txt", "s there\n"},
                                    {"new.txt", "new there\n"},
                                    {"a/f.txt", "f in a\n"}});
  const Tree merged = model_three_way(base, mine, theirs);
  Copy copy;
  const stdfs::path& w = copy.work();
  const std::string side = lay_both_sides(copy, base, mine, theirs);
  copy.commit();
  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "w";
  // The merge stopped at `kill` (a fresh run each time: a copy of a stopped
  // tree holds other files than the record noted), each placed temporary
  // still at its name moved to its placing name: the paths of those.
  const auto stop_merge = [&](const std::string& kill, bool& killed) {
    killed = killed_merge_copy(w, stopped, scratch.path(), kill).killed;
    std::string moved;
    auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
    if (!killed || !loaded || !*loaded) return moved;
    for (const fs::RecordedWrite& write : (*loaded)->writes) {
      if (write.step != fs::WriteStep::Placed) continue;
      const stdfs::path temporary = storage::temporary_path_for(stopped / write.path);
      struct stat st {};
      if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_ino) != write.identity.inode) {
        continue;
      }
      stdfs::rename(temporary, temporary.parent_path() / placing_name_of(temporary, st.st_ino));
      moved += (moved.empty() ? "" : " ") + write.path;
    }
    return moved;
  };
  std::string matrix;
  std::size_t rows = 0, wrong = 0, wrote_before_stop = 0;
  for (int n = 1; n < 400; ++n) {
    const std::string kill = "rename:" + std::to_string(n);
    bool killed = false;
    if (stop_merge(kill, killed).empty()) {
      if (!killed) break;
      continue;
    }
    for (const char* step : {"write", "rename"}) {
      for (int k = 1; k < 400; ++k) {
        SCOPED_TRACE(kill + ", the commit killed at " + step + ":" + std::to_string(k));
        const std::string moved = stop_merge(kill, killed);
        ASSERT_TRUE(killed && !moved.empty()) << "the stop at " << kill << " is not the one met before";
        const std::string commit_kill = std::string(step) + ":" + std::to_string(k);
        const ProbeRun first = run_probe({"commit", stopped.string(), "-m", "finish"}, scratch.path(), std::nullopt,
                                         {"KESTRINE_PROBE_KILL_AT=" + commit_kill});
        if (!first.killed) break;
        // A stop past the new revision's store: the finishing is over, the last commit has nothing to do.
        const bool over = other_parent_of(run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path())) == side;
        // Whether the killed commit wrote the path of the placing (its own note of it then the newest).
        bool rewritten = false;
        auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
        if (loaded && *loaded) {
          std::map<std::string, std::size_t> placings;
          for (const fs::RecordedWrite& write : (*loaded)->writes) {
            if (write.step == fs::WriteStep::Placed) ++placings[write.path];
          }
          for (const auto& [path, count] : placings) rewritten = rewritten || (count > 1 && moved.find(path) != std::string::npos);
        }
        wrote_before_stop += rewritten ? 1 : 0;
        ++rows;
        const ProbeRun last = run_probe({"commit", stopped.string(), "-m", "finish"}, scratch.path());
        std::vector<std::string> strays;
        const Tree got = user_tree(stopped, &strays);
        std::string kept;
        for (const auto& warning : last.line.value("warnings", nlohmann::json::array())) {
          if (warning.get<std::string>().find("placing name") != std::string::npos) kept += " " + warning.get<std::string>();
        }
        std::string cell;
        if (!last.ok() && !(over && last.line.value("code", "") == "NothingStaged")) {
          cell = "refused (WRONG): " + last.line.value("error", last.story());
        } else if (!differences(merged, got).empty()) {
          cell = "tree not the merge (WRONG):" + differences(merged, got);
        } else if (!strays.empty()) {
          cell = "left (WRONG):";
          for (const std::string& stray : strays) cell += " " + stray;
        } else if (!kept.empty()) {
          cell = "a write's own file named kept (WRONG):" + kept;
        } else {
          cell = "committed, nothing left";
        }
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell;
        char line[700];
        std::snprintf(line, sizeof line, "%-11s %-16s commit %-11s %-9s %s\n", kill.c_str(), moved.c_str(),
                      commit_kill.c_str(), rewritten ? "rewrote" : "", cell.c_str());
        matrix += line;
        if (over) break;  // every later stop of the commit is past it too
      }
    }
  }
  std::printf("a merge killed at each rename, its placing left at the placing name, the finishing commit killed at "
              "each step, a commit (%zu rows, %zu with the path written again before the stop, %zu wrong)\n%s",
              rows, wrote_before_stop, wrong, matrix.c_str());
  EXPECT_GT(wrote_before_stop, 0u) << "no stop of the finishing commit came after it wrote the path of a placing";
  EXPECT_EQ(wrong, 0u);
}

// A merge killed at each write and rename; at each stop that left it
// recorded, one of this side's folders (`keep`, or `keep/in` inside it)
// replaced by something other than a folder: a link to a folder outside the
// working copy, or a file. The oracle, from the three trees and the record
// of the merge's writes: a write still due below the replaced folder that
// the record does not note refuses the commit as a change since the stop
// naming that folder, before anything is written (the tree as the hand left
// it); any refusal is such a one; nothing ever lands in the folder outside.
TEST(StoppedMerge, SomethingNotAFolderInPlaceOfThisSidesFolderRefusesTheFinishingCommitBeforeAnyWrite) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}, {"keep/in/i.txt", "i\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders({{"here.txt", "here\n"},
                                    {"keep/k.txt", "k\n"},
                                    {"keep/in/i.txt", "i\n"},
                                    {"keep/in/j.txt", "j there\n"},
                                    {"keep/m.txt", "m there\n"},
                                    {"new.txt", "new there\n"},
                                    {"a/f.txt", "f in a\n"}});
  const Tree merged = model_three_way(base, mine, theirs);
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_both_sides(copy, base, mine, theirs);
  const std::string head = copy.commit();
  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "w";
  const stdfs::path outside = scratch.path() / "outside";
  struct Hand {
    std::string folder;
    bool link;
  };
  const std::vector<Hand> hands = {{"keep", true}, {"keep/in", true}, {"keep", false}, {"keep/in", false}};
  std::string matrix;
  std::size_t rows = 0, wrong = 0, refused = 0;
  for (const char* step : {"write", "rename"}) {
    bool ran_through = false;
    for (int n = 1; n < 400 && !ran_through; ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      for (const Hand& hand : hands) {
        const std::string hand_name = (hand.link ? "a link at " : "a file at ") + hand.folder;
        SCOPED_TRACE(kill + ", " + hand_name);
        stdfs::remove_all(outside);
        stdfs::create_directories(outside);
        const ProbeRun killed = killed_merge_copy(w, stopped, scratch.path(), kill);
        if (!killed.killed) {
          ran_through = true;
          break;
        }
        const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
        if (!logged.ok() || logged.line["staged"].is_null() || logged.line.value("head", "") != head) continue;
        std::set<std::string> noted;
        auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
        if (loaded && *loaded) {
          for (const fs::RecordedWrite& write : (*loaded)->writes) {
            if (write.step == fs::WriteStep::Placed) noted.insert(write.path);
          }
        }
        bool due = false;
        for (const auto& [path, entry] : merged) {
          const bool written_by_merge = !mine.count(path) || !(mine.at(path) == entry);
          if (entry.kind == 'f' && path != hand.folder && at_or_below(path, hand.folder) && written_by_merge &&
              !noted.count(path)) {
            due = true;
          }
        }
        stdfs::remove_all(stopped / hand.folder);
        if (hand.link) {
          stdfs::create_directory_symlink(outside, stopped / hand.folder);
        } else {
          write_bytes(stopped / hand.folder, "the user's\n");
        }
        ++rows;
        std::vector<std::string> strays_before;
        const Tree before = user_tree(stopped, &strays_before);
        const ProbeRun committed = run_probe({"commit", stopped.string(), "-m", "finish"}, scratch.path());
        std::vector<std::string> strays;
        const Tree got = user_tree(stopped, &strays);
        const bool outside_empty = stdfs::is_empty(outside);
        std::string warnings;
        for (const auto& warning : committed.line.value("warnings", nlohmann::json::array())) {
          warnings += warning.get<std::string>() + "\n";
        }
        const bool named = committed.line.value("code", "") == "LocalModifications" &&
                           warnings.find("where the merge still writes: " + hand.folder) != std::string::npos;
        std::string cell;
        if (!outside_empty) {
          cell = "written through the link (WRONG)";
        } else if (committed.ok()) {
          cell = due ? "committed (WRONG): a write was due below " + hand.folder : "committed";
        } else if (!named) {
          cell = "refused, not as a change at " + hand.folder + " (WRONG): [" + committed.line.value("code", "") +
                 "] " + warnings + committed.line.value("error", "");
        } else if (!differences(before, got).empty() || strays != strays_before) {
          cell = "refused after writing (WRONG):" + differences(before, got);
        } else {
          cell = "refused, naming " + hand.folder;
          ++refused;
        }
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
        char line[700];
        std::snprintf(line, sizeof line, "%-11s %-18s %-4s %s\n", kill.c_str(), hand_name.c_str(), due ? "due" : "",
                      cell.c_str());
        matrix += line;
      }
    }
  }
  std::printf("a merge killed at each write and rename, this side's folder replaced by a link or a file, a commit "
              "(%zu rows, %zu refused, %zu wrong)\n%s",
              rows, refused, wrong, matrix.c_str());
  EXPECT_GT(refused, 0u) << "no stop left a write due below the folder";
  EXPECT_EQ(wrong, 0u);
}
// Every spelling of `name` in other letter case (each ASCII letter upper or
// lower), the name as given left out.
std::vector<std::string> other_cases(const std::string& name) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(name[i])) != 0) letters.push_back(i);
  }
  std::vector<std::string> out;
  for (std::size_t mask = 0; mask < (std::size_t{1} << letters.size()); ++mask) {
    std::string spelled = name;
    for (std::size_t bit = 0; bit < letters.size(); ++bit) {
      char& c = spelled[letters[bit]];
      c = static_cast<char>((mask >> bit) & 1 ? std::toupper(static_cast<unsigned char>(c))
                                               : std::tolower(static_cast<unsigned char>(c)));
    }
    if (spelled != name) out.push_back(spelled);
  }
  return out;
}

// The folders a user re-cased: a folder's path (as committed) -> its new last name.
using Recasing = std::map<std::string, std::string>;

// `path` as it stands once the folders of `recasing` are renamed.
std::string recased(const std::string& path, const Recasing& recasing) {
  std::string out;
  std::string committed;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    committed += (committed.empty() ? "" : "/") + name;
    const auto renamed = recasing.find(committed);
    out += (out.empty() ? "" : "/") + (renamed == recasing.end() ? name : renamed->second);
    if (slash == std::string::npos) return out;
    from = slash + 1;
  }
}

Tree recased_tree(const Tree& tree, const Recasing& recasing) {
  Tree out;
  for (const auto& [path, entry] : tree) out[recased(path, recasing)] = entry;
  return out;
}

// A merge killed at each write and rename; at every stop (one of each kind:
// the same paths still to write and temporaries standing), this side's
// folder above what the merge writes (one both sides held before, or one
// both added) renamed by the user in letter case only: every spelling of the
// outer folder, of the inner one, and of both. Then a commit, and, where it
// is refused, the folders renamed back as it says, and a commit again.
// The oracle: a re-cased folder with a path the merge still writes below it
// refuses the commit, told once for the folder (both its spellings, and the
// rename back), never as removed, nothing touched; the merge then finishes
// as the three-way model says, with the re-casings not told kept as the user
// spelled them. A re-cased folder with nothing left to write below it goes
// through: what the merge wrote inside is committed under the user's
// spelling, and told as removed nowhere.
TEST(StoppedMerge, AFolderRenamedInLetterCaseOnlyIsToldOnceAndFinishedOnceRenamedBack) {
  struct SetUp {
    std::string name;
    Tree base, mine, theirs;
    std::string outer, inner;  // this side's folders, the inner one inside the outer
  };
  std::vector<SetUp> set_ups;
  {
    const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}, {"keep/sub/t.txt", "t\n"}});
    Tree mine = base;
    mine["here.txt"].content = "here, edited here\n";
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> adds = {
        {"the other side adds at depth 1", {{"keep/n.txt", "n there\n"}}},
        {"the other side adds at depth 2", {{"keep/sub/s.txt", "s there\n"}}},
        {"the other side adds at depth 1 and 2", {{"keep/n.txt", "n there\n"}, {"keep/sub/s.txt", "s there\n"}}}};
    for (const auto& [name, added] : adds) {
      std::map<std::string, std::string> files = {{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}, {"keep/sub/t.txt", "t\n"}};
      files.insert(added.begin(), added.end());
      set_ups.push_back({name, base, mine, with_folders(files), "keep", "keep/sub"});
    }
    const Tree twin_base = with_folders({{"here.txt", "here\n"}});
    set_ups.push_back({"both sides add the folder",
                       twin_base,
                       with_folders({{"here.txt", "here, edited here\n"}, {"twin/m.txt", "m\n"}, {"twin/in/i.txt", "i\n"}}),
                       with_folders({{"here.txt", "here\n"}, {"twin/t.txt", "t there\n"}, {"twin/in/j.txt", "j there\n"}}),
                       "twin",
                       "twin/in"});
  }

  std::string matrix;
  std::size_t rows = 0, wrong = 0, refused = 0, through = 0, through_over_written = 0, missed = 0;
  for (const SetUp& set_up : set_ups) {
    SCOPED_TRACE(set_up.name);
    const Tree merged = model_three_way(set_up.base, set_up.mine, set_up.theirs);
    Copy copy;
    const stdfs::path& w = copy.work();
    const std::string side = lay_both_sides(copy, set_up.base, set_up.mine, set_up.theirs);
    const std::string head = copy.commit();
    ASSERT_EQ(differences(set_up.mine, user_tree(w)), "");

    const std::string outer_name = set_up.outer;
    const std::string inner_name = set_up.inner.substr(set_up.inner.rfind('/') + 1);
    std::vector<Recasing> recasings;
    const std::vector<std::string> outer_cases = other_cases(outer_name), inner_cases = other_cases(inner_name);
    for (const std::string& spelled : outer_cases) recasings.push_back({{set_up.outer, spelled}});
    for (const std::string& spelled : inner_cases) recasings.push_back({{set_up.inner, spelled}});
    for (std::size_t i = 0; i < std::min(outer_cases.size(), inner_cases.size()); ++i) {
      recasings.push_back({{set_up.outer, outer_cases[i]}, {set_up.inner, inner_cases[i]}});
    }

    TempFolder scratch;
    const stdfs::path work = scratch.path() / "w";
    // A stop at `kill` in `work`: what the merge still writes there, and the
    // folders temporaries stand in. False where the kill left no merge recorded.
    struct Stop {
      std::set<std::string> unwritten;
      std::string signature;
    };
    const auto stop_at = [&](const std::string& kill, Stop& out, bool& ran_through) {
      stdfs::remove_all(work);
      stdfs::copy(w, work, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      const ProbeRun killed =
          run_probe({"merge", work.string(), "side"}, scratch.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + kill});
      ran_through = !killed.killed;
      if (ran_through) return false;
      const ProbeRun logged = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
      if (!logged.ok() || logged.line["staged"].is_null() || logged.line.value("head", "") != head) return false;
      std::vector<std::string> strays_at_stop;
      const Tree at_stop = user_tree(work, &strays_at_stop);
      out = Stop{};
      for (const auto& [path, entry] : merged) {
        const bool writes = !set_up.mine.count(path) || !(set_up.mine.at(path) == entry);
        auto found = at_stop.find(path);
        if (writes && (found == at_stop.end() || !(found->second == entry))) out.unwritten.insert(path);
      }
      for (const std::string& path : out.unwritten) out.signature += " " + path;
      for (const std::string& path : strays_at_stop) {
        out.signature += " ~" + stdfs::path(path).parent_path().string();
      }
      return true;
    };
    // One kill for each kind of stop met: temporaries stand where the copy
    // of a working tree would hold other files, so each row stops anew.
    std::vector<std::string> kills;
    std::set<std::string> met;
    for (const char* step : {"write", "rename"}) {
      std::size_t complete = 0;
      for (int n = 1; n < 400 && complete < 2; ++n) {
        const std::string kill = std::string(step) + ":" + std::to_string(n);
        Stop first;
        bool ran_through = false;
        if (!stop_at(kill, first, ran_through)) {
          if (ran_through) break;
          continue;
        }
        if (first.unwritten.empty()) ++complete;
        if (met.insert(first.signature).second) kills.push_back(kill);
      }
    }
    for (const std::string& kill : kills) {
      for (std::size_t index = 0; index < recasings.size(); ++index) {
        const Recasing& recasing = recasings[index];
        std::string named;
        for (const auto& [folder, spelled] : recasing) named += (named.empty() ? "" : ", ") + folder + "->" + spelled;
        SCOPED_TRACE(kill + ", " + named);
        Stop stop;
        bool ran_through = false;
        if (!stop_at(kill, stop, ran_through)) {
          ++missed;
          matrix += set_up.name + " " + kill + " " + named + ": not stopped there again\n";
          continue;
        }
        const std::set<std::string>& unwritten = stop.unwritten;
        const std::string& signature = stop.signature;
        // Outer first: the inner one is then renamed where it stands.
        Recasing done;
        for (const std::string& folder : {set_up.outer, set_up.inner}) {
          if (!recasing.count(folder)) continue;
          const std::string from = recased(folder, done);
          done[folder] = recasing.at(folder);
          stdfs::rename(work / from, work / recased(folder, done));
        }
        // The oracle: the re-cased folders with a path still to write below them.
        std::vector<std::string> told_folders;
        for (const auto& [folder, spelled] : recasing) {
          bool below = false;
          for (const std::string& path : unwritten) below = below || (path != folder && at_or_below(path, folder));
          if (below) told_folders.push_back(folder);
        }
        std::sort(told_folders.begin(), told_folders.end());
        std::vector<std::string> strays_before;
        const Tree before = user_tree(work, &strays_before);
        const ProbeRun committed = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
        const std::string words = committed.out + committed.err;
        std::string cell;
        Recasing kept = recasing;
        const ProbeRun* final_commit = &committed;
        ProbeRun after_renaming_back;
        if (!told_folders.empty()) {
          std::vector<std::string> strays;
          const Tree got = user_tree(work, &strays);
          const ProbeRun still = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
          const bool recorded = still.ok() && !still.line["staged"].is_null() && still.line.value("head", "") == head;
          std::string missing;
          for (const std::string& folder : told_folders) {
            const std::string inside = "where the merge still writes inside " + folder + ";";
            std::size_t times = 0;
            for (std::size_t at = words.find(inside); at != std::string::npos; at = words.find(inside, at + 1)) ++times;
            if (times != 1) missing += " " + folder + " told " + std::to_string(times) + " times";
            if (words.find("stands at " + recased(folder, recasing) + ", " + inside) == std::string::npos ||
                words.find("rename it back to " + folder + " before committing or taking the merge back") ==
                      std::string::npos) {
              missing += " " + folder + " not named with its spelling and the rename back";
            }
          }
          for (const auto& [folder, spelled] : recasing) {
            if (std::find(told_folders.begin(), told_folders.end(), folder) == told_folders.end() &&
                words.find("inside " + folder + ";") != std::string::npos) {
              missing += " " + folder + " told, nothing left to write below it";
            }
          }
          if (committed.ok()) {
            cell = "committed (WRONG): a re-cased folder the merge still writes inside";
          } else if (committed.line.value("code", "") != "LocalModifications") {
            cell = "refused otherwise (WRONG): " + committed.line.value("error", committed.story());
          } else if (!missing.empty()) {
            cell = "refused, words not as the model says (WRONG):" + missing;
          } else if (words.find("emoved since") != std::string::npos) {
            cell = "refused, told as removed (WRONG)";
          } else if (!differences(before, got).empty() || strays != strays_before || !recorded) {
            cell = "refused, but the tree changed or the merge is no longer recorded (WRONG):" +
                   differences(before, got);
          }
          if (cell.empty()) {
            ++refused;
            // As it says: each folder told renamed back, the outer first.
            for (const std::string& folder : told_folders) {
              const std::string from = recased(folder, kept);
              kept.erase(folder);
              stdfs::rename(work / from, work / recased(folder, kept));
            }
            after_renaming_back = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
            final_commit = &after_renaming_back;
          }
        }
        if (cell.empty()) {
          const Tree want = recased_tree(merged, kept);
          std::vector<std::string> strays;
          const Tree got = user_tree(work, &strays);
          const ProbeRun listed = run_probe({"files", work.string()}, scratch.path());
          Tree listed_tree;
          for (const auto& file : listed.line.value("files", nlohmann::json::array())) {
            listed_tree[file["path"].get<std::string>()] = Entry{file.value("folder", false) ? 'd' : 'f', "", false};
          }
          Tree want_listed = want;
          for (auto& [path, entry] : want_listed) entry = Entry{entry.kind, "", false};
          const ProbeRun logged_after = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
          const ProbeRun again = run_probe({"commit", work.string(), "-m", "again"}, scratch.path());
          const std::string final_words = final_commit->out + final_commit->err;
          if (!final_commit->ok()) {
            cell = "refused (WRONG): " + final_commit->line.value("error", final_commit->story());
          } else if (!differences(want, got).empty() || !strays.empty()) {
            cell = "tree not the merge (WRONG):" + differences(want, got) +
                   (strays.empty() ? "" : " left " + strays.front());
          } else if (!differences(want_listed, listed_tree).empty()) {
            cell = "revision not the tree (WRONG):" + differences(want_listed, listed_tree);
          } else if (other_parent_of(logged_after) != side) {
            cell = "revision not a merge of side (WRONG)";
          } else if (again.line.value("code", "") != "NothingStaged") {
            cell = "a further commit found work (WRONG)";
          } else if (final_words.find("emoved since") != std::string::npos) {
            cell = "told removed, nothing was (WRONG)";
          } else if (told_folders.empty()) {
            bool over_written = false;  // something the merge wrote below a re-cased folder
            for (const auto& [path, entry] : merged) {
              const bool writes = !set_up.mine.count(path) || !(set_up.mine.at(path) == entry);
              for (const auto& [folder, spelled] : recasing) {
                over_written = over_written || (writes && !unwritten.count(path) && at_or_below(path, folder));
              }
            }
            through_over_written += over_written ? 1 : 0;
            ++through;
            cell = std::string("committed with the user's spelling") +
                   (over_written ? ", over what the merge wrote inside" : "");
          } else {
            cell = "refused naming each folder once, renamed back, committed";
          }
        }
        // A take-back in place of the commit, the folders told renamed back
        // first as the refusal says (for every fourth spelling): the tree is
        // this side's again, nothing of the merge's left.
        if (index % 4 == 0 && cell.find("refused naming") == 0 && told_folders.size() == recasing.size()) {
          Stop again;
          // Stopped anew (the writes run side by side): only a stop that again
          // leaves something to write below each re-cased folder is refused.
          bool all_told = stop_at(kill, again, ran_through);
          for (const auto& [folder, spelled] : recasing) {
            bool below = false;
            for (const std::string& path : again.unwritten) below = below || (path != folder && at_or_below(path, folder));
            all_told = all_told && below;
          }
          if (!all_told) cell += "; not stopped there again for a take-back";
          if (all_told) {
            Recasing renamed;
            for (const std::string& folder : {set_up.outer, set_up.inner}) {
              if (!recasing.count(folder)) continue;
              const std::string from = recased(folder, renamed);
              renamed[folder] = recasing.at(folder);
              stdfs::rename(work / from, work / recased(folder, renamed));
            }
            const ProbeRun refusing = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
            for (const std::string& folder : told_folders) {
              const std::string from = recased(folder, renamed);
              renamed.erase(folder);
              stdfs::rename(work / from, work / recased(folder, renamed));
            }
            const ProbeRun taken_back = run_probe({"restore", work.string(), head, "--force"}, scratch.path());
            std::vector<std::string> strays;
            const Tree got = user_tree(work, &strays);
            const ProbeRun logged_back = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
            const bool merge_gone = logged_back.ok() && logged_back.line["staged"].is_null() &&
                                    logged_back.line.value("head", "") == head;
            if (refusing.ok() || !taken_back.ok() || !differences(set_up.mine, got).empty() || !strays.empty() ||
                !merge_gone) {
              cell = "taken back after renaming back, not this side's tree (WRONG):" +
                     differences(set_up.mine, got) + (strays.empty() ? "" : " left " + strays.front()) + " " +
                     taken_back.story();
            } else {
              cell += "; taken back instead: this side's tree";
            }
          }
        }
        ++rows;
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
        char line[900];
        std::snprintf(line, sizeof line, "%-36s %-11s %-28s %-26s %s\n", set_up.name.c_str(), kill.c_str(),
                      signature.substr(0, 28).c_str(), named.c_str(), cell.c_str());
        matrix += line;
      }
    }
  }
  std::printf("a merge killed at each write and rename, this side's folder renamed in letter case only, a commit "
              "(%zu rows, %zu refused and renamed back, %zu through, %zu of them over the merge's writes, %zu not "
              "stopped again, %zu wrong)\n%s",
              rows, refused, through, through_over_written, missed, wrong, matrix.c_str());
  EXPECT_LT(missed, rows) << "most stops were not met again";
  EXPECT_GT(refused, 0u) << "no stop left a path to write below a re-cased folder";
  EXPECT_GT(through_over_written, 0u) << "no stop left the merge's writes below a re-cased folder alone";
  EXPECT_EQ(wrong, 0u);
}
// A merge killed at each write and rename; at every stop that leaves a
// path to write inside a folder the merge makes, the user renames that
// folder in letter case only (every spelling), removes it and makes another
// folder of that name in other letter case (every spelling), or renames it
// and makes another folder beside it under a third spelling; where the
// merge had not made it yet, the user makes a folder of that name in other
// letter case. Then a commit. The oracle: the very folder the merge made,
// wherever it stands, decides the words. Renamed, the refusal names the
// spelling it stands at (with the rename back, or as a change where the
// merge still writes, where the stop came before the making was noted with
// its folder), never the other folder beside it; removed, the refusal says
// so and asks for the folder again, or names what stands spelled otherwise
// as a change, and never tells a renaming. A folder of the user's spelled
// otherwise where the merge has yet to make one is named as a change.
// Either way nothing is touched and the merge stays recorded.
TEST(StoppedMerge, AFolderTheMergeMadeIsToldRenamedOnlyWhereTheVeryFolderStands) {
  const Tree base = with_folders({{"here.txt", "here\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders(
      {{"here.txt", "here\n"}, {"abc/f.txt", "f there\n"}, {"abc/g.txt", "g there\n"}, {"abc/d/h.txt", "h there\n"}});
  const Tree merged = model_three_way(base, mine, theirs);
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_both_sides(copy, base, mine, theirs);
  const std::string head = copy.commit();

  TempFolder scratch;
  const stdfs::path work = scratch.path() / "w";
  // A stop at `kill` in `work`: the paths below abc still to write, and a
  // signature of the stop (and whether abc stands). False where the kill
  // left no merge recorded, or no path below abc still to write.
  const auto stop_at = [&](const std::string& kill, std::string& signature, bool& ran_through) {
    stdfs::remove_all(work);
    stdfs::copy(w, work, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    const ProbeRun killed =
        run_probe({"merge", work.string(), "side"}, scratch.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + kill});
    ran_through = !killed.killed;
    if (ran_through) return false;
    const ProbeRun logged = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
    if (!logged.ok() || logged.line["staged"].is_null() || logged.line.value("head", "") != head) return false;
    std::vector<std::string> strays;
    const Tree at_stop = user_tree(work, &strays);
    signature = at_stop.count("abc") ? "" : " (no abc)";
    for (const auto& [path, entry] : merged) {
      const auto found = at_stop.find(path);
      if (at_or_below(path, "abc") && path != "abc" && (found == at_stop.end() || !(found->second == entry))) {
        signature += " " + path;
      }
    }
    if (signature.empty()) return false;
    for (const std::string& path : strays) signature += " ~" + stdfs::path(path).parent_path().string();
    return true;
  };
  std::vector<std::string> kills;
  std::set<std::string> met;
  for (const char* step : {"write", "rename"}) {
    for (int n = 1; n < 400; ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      std::string signature;
      bool ran_through = false;
      if (!stop_at(kill, signature, ran_through)) {
        if (ran_through) break;
        continue;
      }
      if (met.insert(signature).second) kills.push_back(kill);
    }
  }
  ASSERT_FALSE(kills.empty()) << "no stop left a path to write inside the folder the merge made";

  // The user's hand: the merge's folder renamed to `renamed` (or removed,
  // where empty), and another folder made under `other` (none where empty).
  struct Hand {
    std::string renamed, other;
  };
  const std::vector<std::string> spellings = other_cases("abc");
  std::vector<Hand> hands;
  for (const std::string& spelled : spellings) hands.push_back({spelled, ""});
  for (const std::string& spelled : spellings) hands.push_back({"", spelled});
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    hands.push_back({spellings[i], spellings[(i + 1) % spellings.size()]});
    hands.push_back({spellings[(i + 1) % spellings.size()], spellings[i]});
  }

  std::string matrix;
  std::size_t rows = 0, wrong = 0, missed = 0;
  for (const std::string& kill : kills) {
    for (const Hand& hand : hands) {
      const std::string named = (hand.renamed.empty() ? "removed" : "renamed to " + hand.renamed) +
                                (hand.other.empty() ? "" : ", another made as " + hand.other);
      SCOPED_TRACE(kill + ", " + named);
      std::string signature;
      bool ran_through = false;
      if (!stop_at(kill, signature, ran_through)) {
        ++missed;
        matrix += kill + " " + named + ": not stopped there again\n";
        continue;
      }
      const bool made = stdfs::is_directory(work / "abc");
      // Where the folder is still to make, only a folder of the user's beside it.
      if (!made && !(hand.renamed.empty() && !hand.other.empty())) continue;
      if (!made) {
      } else if (hand.renamed.empty()) {
        remove_below(work / "abc");
        stdfs::remove(work / "abc");
      } else {
        stdfs::rename(work / "abc", work / hand.renamed);
      }
      if (!hand.other.empty()) {
        stdfs::create_directory(work / hand.other);
        write_bytes(work / hand.other / "own.txt", "the user's own\n");
      }
      std::vector<std::string> strays_before;
      const Tree before = user_tree(work, &strays_before);
      const ProbeRun committed = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
      const std::string words = committed.out + committed.err;
      std::vector<std::string> strays;
      const Tree got = user_tree(work, &strays);
      const ProbeRun still = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
      const bool recorded = still.ok() && !still.line["staged"].is_null() && still.line.value("head", "") == head;
      // The oracle: where the very folder stands decides what is told.
      const std::string inside = ", where the merge still writes inside abc; rename it back to abc";
      const auto named_as_change = [&](const std::string& spelled) {
        return words.find(" stopped, where the merge still writes: " + spelled + ";") != std::string::npos;
      };
      std::string cell;
      if (committed.ok()) {
        cell = "committed (WRONG): a path is still to write inside the merge's folder";
      } else if (!committed.line.is_object() || committed.line.value("code", "") != "LocalModifications") {
        cell = "refused otherwise (WRONG): " +
               (committed.line.is_object() ? committed.line.value("error", "") : committed.story());
      } else if (!differences(before, got).empty() || strays != strays_before || !recorded) {
        cell = "refused, but the tree changed or the merge is no longer recorded (WRONG):" + differences(before, got);
      } else if (!made) {
        cell = named_as_change(hand.other) ? "refused, naming " + hand.other + " as a change"
                                           : "refused, not naming " + hand.other + " as a change (WRONG)";
      } else if (!hand.renamed.empty()) {
        if ((named_as_change(hand.renamed) || (!hand.other.empty() && named_as_change(hand.other))) &&
            words.find("renamed in letter case only") == std::string::npos) {
          cell = "refused, naming a folder spelled otherwise as a change";
        } else if (words.find("stands at " + hand.renamed + inside) == std::string::npos) {
          cell = "refused, not naming " + hand.renamed + " and the rename back (WRONG)";
        } else if (!hand.other.empty() && words.find("stands at " + hand.other + ",") != std::string::npos) {
          cell = "refused, naming the other folder " + hand.other + " as the merge's (WRONG)";
        } else {
          cell = "refused, naming " + hand.renamed + " and the rename back";
        }
      } else if (words.find("renamed in letter case only") != std::string::npos) {
        cell = "refused, told renamed though removed (WRONG)";
      } else if (named_as_change(hand.other)) {
        cell = "refused, naming " + hand.other + " as a change";
      } else if (words.find("and removed since, where the merge still writes inside: abc (") == std::string::npos) {
        cell = "refused, not told removed (WRONG)";
      } else {
        cell = "refused, told removed";
      }
      ++rows;
      const bool sound = cell.find("WRONG") == std::string::npos;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
      char line[700];
      std::snprintf(line, sizeof line, "%-11s %-28s %-32s %s\n", kill.c_str(), signature.substr(0, 28).c_str(),
                    named.c_str(), cell.c_str());
      matrix += line;
    }
  }
  std::printf("a merge killed at each write and rename, the folder it made renamed in letter case only, removed, "
              "or spelled otherwise beside another, a commit (%zu rows, %zu not stopped again, %zu wrong)\n%s",
              rows, missed, wrong, matrix.c_str());
  EXPECT_LT(missed, rows) << "most stops were not met again";
  EXPECT_EQ(wrong, 0u);
}

// A merge killed before its first write, its record naming one more path:
// a placing (its leftover looked for at the placing name beside the path's
// temporary) or a temporary of a placing (its leftover beside it), its
// middle name given every spelling of the take-back's rows, with or without
// a link to a folder outside the tree on its way. At the place the system
// would reach by that path stands a file of the very identity noted, the one
// a finishing commit removes as the merge's leftover. The oracle is the model
// of the rule of plain names: a path it takes with no link on its way is the
// merge's, its leftover removed and nothing told; any other is left (the file
// there kept, whatever the path reaches), and the commit's warnings name it
// as not walked to. Either way the commit finishes the merge.
TEST(StoppedMerge, TheFinishingCommitJudgesTheRecordsPathsByTheRuleOfPlainNames) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}, {"new.txt", "new there\n"}});
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_both_sides(copy, base, mine, theirs);
  copy.commit();
  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "w";
  const std::string kill = merge_kill_before_its_first_write(w, stopped, scratch.path(), mine);
  ASSERT_FALSE(kill.empty()) << "no stop of the merge before its first write";
  const stdfs::path outside = scratch.path() / "outside";
  const std::string users = "the user's\n";
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const fs::testing::Spelling& spelling : fs::testing::spellings()) {
    for (const fs::WriteStep kind : {fs::WriteStep::Placed, fs::WriteStep::Temporary}) {
      for (const bool linked : {false, true}) {
        const std::string kind_name = kind == fs::WriteStep::Placed ? "placing" : "temporary";
        SCOPED_TRACE(spelling.name + ", " + kind_name + (linked ? ", a link on the way" : ""));
        ASSERT_TRUE(killed_merge_copy(w, stopped, scratch.path(), kill).killed);
        std::error_code ignored;
        stdfs::remove_all(outside, ignored);
        stdfs::create_directories(outside);
        if (linked) stdfs::create_directory_symlink(outside, stopped / "keep" / "l");
        std::string path = linked ? "keep/l" : "keep";
        if (spelling.name != "plain") path += "/" + spelling.text;
        path += kind == fs::WriteStep::Placed ? "/v" : "/v" + std::string(storage::TEMPORARY_FILE_SUFFIX);
        // The place the system reaches by that path (up to a NUL), and the file of the identity noted there.
        const stdfs::path reached = stopped / path.substr(0, path.find('\0'));
        const stdfs::path temporary = kind == fs::WriteStep::Placed ? storage::temporary_path_for(reached) : reached;
        stdfs::create_directories(temporary.parent_path(), ignored);
        const stdfs::path drawn = temporary.parent_path() / "drawn";
        {
          // Made where the system lets it (a name past its length, or below one, cannot be).
          vellumo::common::UniqueFd made(::open(drawn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
          if (made) { EXPECT_EQ(::write(made.get(), users.data(), users.size()), static_cast<ssize_t>(users.size())); }
        }
        struct stat st {};
        stdfs::path victim;
        if (temporary.filename().string().ends_with(storage::TEMPORARY_FILE_SUFFIX) && ::lstat(drawn.c_str(), &st) == 0) {
          victim = temporary.parent_path() / placing_name_of(temporary, st.st_ino);
          if (victim.filename().native().size() > NAME_MAX || ::rename(drawn.c_str(), victim.c_str()) != 0) {
            stdfs::remove(drawn, ignored);
            victim.clear();
          }
        }
        stdfs::remove(drawn, ignored);
        if (!victim.empty()) { ASSERT_EQ(::lstat(victim.c_str(), &st), 0); }
        const fs::FileIdentity identity = fs::identity_of(io::file_info_from_stat(st, true));
        {
          const stdfs::path record_file = stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME);
          auto loaded = fs::load_write_record_blocking(record_file);
          ASSERT_TRUE(loaded && *loaded) << "the stopped merge left no record of its writes";
          auto record = fs::WriteRecord::begin_blocking(record_file, (*loaded)->header, false, true);
          ASSERT_TRUE(record) << record.error().to_string();
          // A temporary's leftover is looked for where a placing of the same file is noted.
          if (kind == fs::WriteStep::Temporary) {
            ASSERT_TRUE((*record)->note_blocking(fs::RecordedWrite{fs::WriteStep::Placed, "keep/v", "", identity}));
          }
          ASSERT_TRUE((*record)->note_blocking(fs::RecordedWrite{kind, path, "", identity}));
        }
        const ProbeRun last = run_probe({"commit", stopped.string(), "-m", "finish"}, scratch.path());
        const bool taken = fs::testing::rule_takes(path) && !linked;
        const bool kept = !victim.empty() && ::lstat(victim.c_str(), &st) == 0 && read_bytes(victim) == users;
        std::string told;
        for (const auto& warning : last.line.value("warnings", nlohmann::json::array())) {
          const std::string text = warning.get<std::string>();
          if (text.find("could not be walked to") != std::string::npos) told += text;
        }
        const bool finished = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path()).line["staged"].is_null();
        std::string cell;
        if (!last.ok()) {
          cell = "refused (WRONG): " + last.story();
        } else if (!finished) {
          cell = "the merge not finished (WRONG)";
        } else if (taken) {
          cell = kept              ? "the merge's leftover kept (WRONG)"
                 : !told.empty()     ? "told (WRONG): " + told
                 : victim.empty()    ? "finished (no leftover could stand there)"
                                     : "leftover removed";
        } else if (!victim.empty() && !kept) {
          cell = "the file the path reaches removed (WRONG)";
        } else if (told.find("could not be walked to") == std::string::npos) {
          cell = "left, not told (WRONG)";
        } else {
          cell = victim.empty() ? "left, told (nothing could stand there)" : "left, told, the file there kept";
        }
        ++rows;
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell;
        char line[600];
        std::snprintf(line, sizeof line, "  %-28s %-10s %-7s %-6s -> %s\n", spelling.name.c_str(), kind_name.c_str(),
                      linked ? "link" : "", taken ? "takes" : "", cell.substr(0, 400).c_str());
        matrix += line;
      }
    }
  }
  std::printf("a stopped merge's record naming a placing or a temporary of every spelling, a link on its way or "
              "not, a commit (%zu rows, %zu wrong)\n%s",
              rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}
// A merge killed at each write and rename; at every stop, the user removes
// one temporary the merge left, one file it placed (also with an untracked
// folder of the user's beside its folder of this side's, named so in other
// letter case),
// or one of each. The
// record notes a placing before its rename and confirms it after: a
// temporary standing is a placing whose rename did not run, noted or not,
// and a placed file whose confirmation is not in the record yet (a kill
// between the rename and its confirmation) may as well never have been
// placed. The oracle: a removed file whose placing the record confirms is
// the user's removal: committed as removed and told so by its path (where
// the merge had not stored its own staged state; once it had, the commit is
// an ordinary one and tells nothing). A removed temporary, and a placed
// file without its confirmation, are no removal of anything the merge is
// known to have written: the commit writes the file and tells nothing of it.
// Every other path is the three-way merge's.
TEST(StoppedMerge, ARemovedTemporaryOrAnUnconfirmedPlacedFileIsWrittenAgainNotToldRemoved) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"there.txt", "there\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  const Tree theirs = with_folders({{"here.txt", "here\n"},
                                    {"there.txt", "there, edited there\n"},
                                    {"keep/k.txt", "k\n"},
                                    {"keep/n.txt", "n there\n"},
                                    {"new.txt", "new there\n"},
                                    {"a/f.txt", "f in a\n"}});
  const Tree merged = model_three_way(base, mine, theirs);
  const auto writes = [&](const std::string& path) {
    return merged.count(path) != 0 && (!mine.count(path) || !(mine.at(path) == merged.at(path)));
  };
  Copy copy;
  const stdfs::path& w = copy.work();
  const std::string side = lay_both_sides(copy, base, mine, theirs);
  const std::string head = copy.commit();

  TempFolder scratch;
  const stdfs::path work = scratch.path() / "w";
  // What a stop left: each temporary standing (its path in the working copy,
  // the path it is written for, whether its placing is noted) and each file
  // the merge placed that stands as placed.
  struct Temporary {
    std::string at;
    std::string of;
    bool placing_noted = false;
  };
  struct Stop {
    std::vector<Temporary> temporaries;
    std::vector<std::string> placed;
    // The placed paths whose placing the record confirms (its rename ran).
    std::set<std::string> confirmed;
    std::string staged;  // the staged state: the merge's record of itself, or its own once it wrote the last file
    bool unwritten = false;  // a path the merge writes does not hold the merge's version
  };
  const auto stop_at = [&](const std::string& kill, Stop& out, bool& ran_through) {
    stdfs::remove_all(work);
    stdfs::copy(w, work, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    const ProbeRun killed =
        run_probe({"merge", work.string(), "side"}, scratch.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + kill});
    ran_through = !killed.killed;
    if (ran_through) return false;
    const ProbeRun logged = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
    if (!logged.ok() || logged.line["staged"].is_null() || logged.line.value("head", "") != head) return false;
    out = Stop{};
    out.staged = logged.line["staged"].dump();
    std::vector<std::string> strays;
    const Tree at_stop = user_tree(work, &strays);
    for (const auto& [path, entry] : merged) {
      const auto found = at_stop.find(path);
      out.unwritten = out.unwritten || (writes(path) && (found == at_stop.end() || !(found->second == entry)));
    }
    auto loaded = fs::load_write_record_blocking(work / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
    if (!loaded || !*loaded) return true;
    // The newest placing of each path, and the path each temporary was made for.
    std::map<std::string, fs::FileIdentity> placings;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> made_for;
    for (const fs::RecordedWrite& write : (*loaded)->writes) {
      if (write.step == fs::WriteStep::Placed) placings[write.path] = write.identity;
      if (write.step == fs::WriteStep::Placed && write.confirmed) out.confirmed.insert(write.path);
      if (write.step == fs::WriteStep::Placed && !write.confirmed) out.confirmed.erase(write.path);
      if (write.step != fs::WriteStep::Temporary) continue;
      for (const auto& [path, entry] : merged) {
        if (fs::temporary_text_for(path) == write.path) made_for[{write.identity.device, write.identity.inode}] = path;
      }
    }
    for (const std::string& stray : strays) {
      struct stat st {};
      if (::lstat((work / stray).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto found = made_for.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
      if (found == made_for.end()) continue;
      const auto placing = placings.find(found->second);
      const bool noted = placing != placings.end() && placing->second.device == static_cast<std::uint64_t>(st.st_dev) &&
                         placing->second.inode == static_cast<std::uint64_t>(st.st_ino);
      out.temporaries.push_back({stray, found->second, noted});
    }
    for (const auto& [path, identity] : placings) {
      struct stat st {};
      if (!writes(path) || ::lstat((work / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_ino) != identity.inode) {
        continue;
      }
      out.placed.push_back(path);
    }
    return true;
  };

  std::string matrix;
  std::size_t rows = 0, wrong = 0, missed = 0;
  std::map<std::string, std::size_t> by_kind;  // what was removed -> rows
  std::string record;  // the staged state of the merge's record of itself (the first stop's)
  for (const char* step : {"write", "rename"}) {
    std::size_t complete = 0;
    for (int n = 1; n < 400 && complete < 2; ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      Stop first;
      bool ran_through = false;
      if (!stop_at(kill, first, ran_through)) {
        if (ran_through) break;
        continue;
      }
      if (record.empty()) record = first.staged;
      if (!first.unwritten && first.temporaries.empty()) ++complete;
      // The removals of this stop: each temporary, each placed file, and the first of each together.
      struct Removal {
        std::vector<std::string> temporaries_of;  // by the path each is for
        std::vector<std::string> placed;
        // An untracked folder made beside the placed file's folder, its name
        // in other letter case: another entry, which changes nothing of it.
        bool beside = false;
      };
      std::vector<Removal> removals;
      for (const Temporary& temporary : first.temporaries) removals.push_back({{temporary.of}, {}});
      for (const std::string& path : first.placed) {
        removals.push_back({{}, {path}});
        // Beside a folder this side holds (of two spellings neither of which
        // is committed, which one a commit takes is no matter here).
        if (path.find('/') != std::string::npos && mine.count(path.substr(0, path.find('/')))) {
          removals.push_back({{}, {path}, true});
        }
      }
      if (!first.temporaries.empty() && !first.placed.empty()) {
        removals.push_back({{first.temporaries.front().of}, {first.placed.front()}});
      }
      for (std::size_t i = 0; i < removals.size(); ++i) {
        const Removal& removal = removals[i];
        std::string named;
        for (const std::string& path : removal.temporaries_of) named += "temporary of " + path + " ";
        for (const std::string& path : removal.placed) named += "placed " + path + " ";
        if (removal.beside) named += "beside another spelling of its folder ";
        SCOPED_TRACE(kill + ", the user removes " + named);
        // The same things standing again (the writes run side by side: a stop may fall elsewhere,
        // so a stop that left other things is run again, a few times, before the row is left out).
        constexpr int kTries = 4;
        Stop stop = first;
        std::vector<Temporary> removed_temporaries;
        bool again = false;
        for (int attempt = 0; attempt < kTries && !again; ++attempt) {
          if (i != 0 || attempt != 0) {
            stop = Stop();
            if (!stop_at(kill, stop, ran_through)) continue;
          }
          removed_temporaries.clear();
          for (const std::string& of : removal.temporaries_of) {
            for (const Temporary& temporary : stop.temporaries) {
              if (temporary.of == of) removed_temporaries.push_back(temporary);
            }
          }
          again = removed_temporaries.size() == removal.temporaries_of.size();
          for (const std::string& path : removal.placed) {
            again = again && std::count(stop.placed.begin(), stop.placed.end(), path) != 0;
          }
        }
        if (!again) {
          ++missed;
          matrix += kill + " remove " + named + ": not stopped there again\n";
          continue;
        }
        // The oracle. A temporary standing is a placing that did not run,
        // noted or not: its path is one the merge still writes. A placed
        // file removed is the user's removal only where its placing is
        // confirmed; else it may never have been placed, and is written again.
        std::set<std::string> gone;
        for (const Temporary& temporary : removed_temporaries) {
          stdfs::remove(work / temporary.at);
          ++by_kind[temporary.placing_noted ? "temporary, placing noted" : "temporary, placing not noted"];
        }
        for (const std::string& path : removal.placed) {
          stdfs::remove(work / path);
          if (stop.confirmed.count(path) != 0) gone.insert(path);
          ++by_kind[stop.confirmed.count(path) != 0 ? "placed file" : "placed file, placing unconfirmed"];
        }
        if (!removal.placed.empty() && !removed_temporaries.empty()) ++by_kind["both"];
        Tree want = merged;
        for (const std::string& path : gone) want.erase(path);
        Tree want_listed = want;
        for (auto& [path, entry] : want_listed) entry = Entry{entry.kind, "", false};
        std::string other;  // the other spelling of the placed file's folder, made beside it
        // A placed file written again (its placing unconfirmed) below a folder
        // standing beside another spelling of it is a write due there, which
        // the other spelling is in the way of as it is of any write below
        // that folder: the commit is refused naming it, nothing touched.
        const bool due_beside = removal.beside && gone.count(removal.placed.front()) == 0;
        if (removal.beside) {
          const std::string folder = removal.placed.front().substr(0, removal.placed.front().find('/'));
          other = folder;
          for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          write_bytes(work / other / "u.txt", "the user's own\n");
          want[other] = Entry{'d', "", false};
          want[other + "/u.txt"] = Entry{'f', "the user's own\n", false};
          ++by_kind[due_beside ? "placed file beside another spelling, placing unconfirmed"
                               : "placed file beside another spelling"];
        }
        // Told where the commit finishes the merge: not once the merge stored its own staged state.
        const bool ended = stop.staged != record;
        const std::set<std::string> told = ended ? std::set<std::string>() : gone;
        std::vector<std::string> strays_before;
        const Tree before = user_tree(work, &strays_before);
        const ProbeRun committed = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
        std::vector<std::string> strays;
        const Tree got = user_tree(work, &strays);
        const ProbeRun listed = run_probe({"files", work.string()}, scratch.path());
        Tree listed_tree;
        for (const auto& file : listed.line.value("files", nlohmann::json::array())) {
          listed_tree[file["path"].get<std::string>()] = Entry{file.value("folder", false) ? 'd' : 'f', "", false};
        }
        const ProbeRun logged = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
        const ProbeRun again_committed = run_probe({"commit", work.string(), "-m", "again"}, scratch.path());
        std::set<std::string> said;  // the paths the commit told as removed
        for (const auto& warning : committed.line.value("warnings", nlohmann::json::array())) {
          const std::string text = warning.get<std::string>();
          const std::size_t at = text.find(" was written by the merge");
          if (at == std::string::npos) continue;
          const std::size_t start = text.rfind(' ', at - 1);
          said.insert(text.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1)));
        }
        std::string cell;
        if (due_beside) {
          std::string warnings;
          for (const auto& warning : committed.line.value("warnings", nlohmann::json::array())) {
            warnings += warning.get<std::string>() + "\n";
          }
          const bool named = committed.line.value("code", "") == "LocalModifications" &&
                             warnings.find("where the merge still writes: " + other) != std::string::npos;
          if (committed.ok()) {
            cell = "committed (WRONG): a write was due beside " + other;
          } else if (!named) {
            cell = "refused, not naming " + other + " (WRONG): " + committed.line.value("error", committed.story());
          } else if (!differences(before, got).empty() || strays != strays_before) {
            cell = "refused after writing (WRONG):" + differences(before, got);
          } else {
            cell = "refused, naming " + other;
          }
        } else if (!committed.ok()) {
          cell = "refused (WRONG): " + committed.line.value("error", committed.story());
        } else if (!differences(want, got).empty() || !strays.empty()) {
          cell = "tree not the model (WRONG):" + differences(want, got) + (strays.empty() ? "" : " left " + strays.front());
        } else if (!differences(want_listed, listed_tree).empty()) {
          cell = "revision not the tree (WRONG):" + differences(want_listed, listed_tree);
        } else if (other_parent_of(logged) != side) {
          cell = "revision not a merge of side (WRONG)";
        } else if (again_committed.line.value("code", "") != "NothingStaged") {
          cell = "a further commit found work (WRONG)";
        } else if (said != told) {
          std::string list;
          for (const std::string& path : said) list += " " + path;
          cell = "told removed:" + (list.empty() ? std::string(" nothing") : list) + " (WRONG)";
        } else {
          std::string list;
          for (const std::string& path : told) list += " " + path;
          cell = gone.empty() ? "written, nothing told"
                 : ended      ? "committed without (the merge had ended)"
                              : "committed without, told:" + list;
        }
        ++rows;
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
        std::string what;
        for (const Temporary& temporary : removed_temporaries) {
          what += "temporary of " + temporary.of + (temporary.placing_noted ? " (placing noted) " : " ");
        }
        for (const std::string& path : removal.placed) what += "placed " + path + " ";
        if (removal.beside) what += "(another spelling of its folder beside) ";
        char line[700];
        std::snprintf(line, sizeof line, "%-11s remove %-48s %s\n", kill.c_str(), what.c_str(), cell.c_str());
        matrix += line;
      }
    }
  }
  std::string kinds;
  for (const auto& [kind, count] : by_kind) kinds += " " + kind + ": " + std::to_string(count) + ";";
  std::printf("a merge killed at each write and rename, the user removes a temporary, a placed file or both, a commit "
              "(%zu rows,%s %zu not met again, %zu wrong)\n%s",
              rows, kinds.c_str(), missed, wrong, matrix.c_str());
  for (const char* kind : {"temporary, placing noted", "temporary, placing not noted", "placed file", "both",
                           "placed file beside another spelling"}) {
    EXPECT_GT(by_kind[kind], 0u) << "no stop left " << kind << " to remove";
  }
  EXPECT_LT(missed, rows) << "most stops were not met again";
  EXPECT_EQ(wrong, 0u);
}

// A merge stopped before it wrote the other side's change of one file (each
// kind in turn: a file added, modified, removed, moved), then its finishing
// commit stopped at each step of its writes of working files (found at run
// time: each write, flush and rename of the whole commit failed once, those
// whose failure names a working file kept): failed there (the rename into
// place failing, its temporary taken back), killed before it and before the
// step after it, killed before each removal of a temporary, and a failed
// rename followed by a kill at each later write and removal (the steps
// between the failure and the record's withdrawal of the placing it had
// noted). Nothing of the other side's change is lost: the next commit
// writes what is still to write, and never tells a path removed since. The
// oracle: the three-way merge of the trees, on disk and in the revision (a
// merge of `side`), no warning of a removal, a further commit with nothing
// to do.
TEST(StoppedMerge, AFinishingCommitsFailedWriteLosesNothingOfTheOtherSide) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"x.txt", "x\n"}, {"d/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  struct Kind {
    std::string name;
    Tree theirs;
  };
  std::vector<Kind> kinds;
  {
    Tree added = base;
    added["d/n.txt"] = Entry{'f', "n there\n", false};
    Tree modified = base;
    modified["x.txt"].content = "x, edited there\n";
    Tree removed = base;
    removed.erase("x.txt");
    Tree moved = base;
    moved.erase("x.txt");
    moved["d/y.txt"] = Entry{'f', "x\n", false};
    // An empty file is placed by a write of its own (no content to read from the store).
    Tree added_empty = base;
    added_empty["d/e.txt"] = Entry{'f', "", false};
    kinds = {{"added", added}, {"added empty", added_empty}, {"modified", modified}, {"removed", removed},
             {"moved", moved}};
  }
  std::string matrix;
  std::size_t rows = 0, wrong = 0, failed_renames = 0, withdrawal_kills = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE("the other side's file " + kind.name);
    const Tree merged = model_three_way(base, mine, kind.theirs);
    Copy copy;
    const stdfs::path& w = copy.work();
    const std::string side = lay_both_sides(copy, base, mine, kind.theirs);
    const std::string head = copy.commit();

    // The merge stopped recorded, nothing of the other side written yet.
    TempFolder scratch;
    const stdfs::path stopped = scratch.path() / "stopped";
    const std::string merge_kill = merge_kill_before_its_first_write(w, stopped, scratch.path(), mine);
    ASSERT_FALSE(merge_kill.empty()) << "no step stops the merge recorded before its first write";
    std::printf("the other side's file %s: the merge killed at %s\n", kind.name.c_str(), merge_kill.c_str());

    bool last_failed_placing = false;
    // One row: the finishing commit with `environment`, then the next commit.
    // Whether the stop landed (a fault that failed the commit, a kill that killed it).
    const auto row = [&](const std::string& name, const std::vector<std::string>& environment, bool by_kill) {
      const stdfs::path tried = scratch.path() / "tried";
      stdfs::remove_all(tried);
      stdfs::copy(stopped, tried, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      const ProbeRun first = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path(), std::nullopt,
                                       environment);
      const bool landed = by_kill ? first.killed : !first.ok();
      if (!landed) return false;
      // A failure of the rename of a working file's write (named in its answer): a withdrawal follows it.
      const std::string error = first.line.is_object() ? first.line.value("error", "") : "";
      last_failed_placing = !by_kill && error.find("rename ") != std::string::npos &&
                            error.find(tried.string() + "/") != std::string::npos &&
                            error.find("/.kestrine/") == std::string::npos;
      ++rows;
      const ProbeRun logged = run_probe({"log", tried.string(), "--limit", "1"}, scratch.path());
      const bool made = logged.ok() && logged.line.value("head", "") != head;
      std::optional<ProbeRun> second;
      if (!made) second = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path());
      std::vector<std::string> strays;
      const Tree got = user_tree(tried, &strays);
      const ProbeRun listed = run_probe({"files", tried.string()}, scratch.path());
      std::set<std::string> committed;
      const nlohmann::json files = listed.line.is_object() ? listed.line.value("files", nlohmann::json::array())
                                                           : nlohmann::json::array();
      for (const auto& file : files) {
        if (!file.value("folder", false)) committed.insert(file["path"].get<std::string>());
      }
      const ProbeRun newest = run_probe({"log", tried.string(), "--limit", "1"}, scratch.path());
      const ProbeRun again = run_probe({"commit", tried.string(), "-m", "again"}, scratch.path());
      const std::string again_code = again.line.is_object() ? again.line.value("code", "") : "";
      bool told_removed = false;
      const std::vector<const ProbeRun*> commits{&first, second ? &*second : nullptr};
      for (const ProbeRun* run : commits) {
        if (!run || !run->line.is_object()) continue;
        for (const auto& warning : run->line.value("warnings", nlohmann::json::array())) {
          told_removed = told_removed || warning.get<std::string>().find("removed since") != std::string::npos;
        }
        told_removed = told_removed || run->err.find("removed since") != std::string::npos;
      }
      std::string cell;
      if (second && !second->ok()) {
        cell = "next commit refused (WRONG): " +
               (second->line.is_object() ? second->line.value("error", second->story()) : second->story());
      } else if (!differences(merged, got).empty() || !strays.empty()) {
        cell = "tree not the merge (WRONG):" + differences(merged, got) + (strays.empty() ? "" : " left " + strays.front());
      } else if (committed != file_paths(merged)) {
        cell = "revision not the merge (WRONG)";
      } else if (other_parent_of(newest) != side) {
        cell = "revision not a merge of side (WRONG)";
      } else if (told_removed) {
        cell = "a path told removed since (WRONG)";
      } else if (again_code != "NothingStaged") {
        cell = "a further commit found work (WRONG)";
      } else {
        cell = made ? "merge made by the stopped commit" : "finished by the next commit";
      }
      const bool sound = cell.find("WRONG") == std::string::npos;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << name << ": " << cell << "; the first commit: " << first.story()
                         << (second ? "; the next: " + second->story() : "");
      char line[700];
      std::snprintf(line, sizeof line, "%-9s %-34s %s\n", kind.name.c_str(), name.c_str(), cell.c_str());
      matrix += line;
      return true;
    };

    // Where a failure lands in the write of a working file (its answer names
    // the file): each step of each kind of the whole commit failed once, and
    // the steps so found followed by the oracle. Past the last step of a
    // kind, three runs in a row go through.
    const auto lands_in_a_file_write = [&](const std::string& at) -> std::optional<bool> {
      const stdfs::path tried = scratch.path() / "tried";
      stdfs::remove_all(tried);
      stdfs::copy(stopped, tried, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      const ProbeRun first = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path(), std::nullopt,
                                       {"KESTRINE_PROBE_FAIL_AT=" + at});
      if (first.ok()) return std::nullopt;
      const std::string error = first.line.is_object() ? first.line.value("error", "") : first.story();
      return error.find("Failed to write ") != std::string::npos && error.find(tried.string() + "/") != std::string::npos;
    };
    std::map<std::string, std::vector<int>> in_file_write;  // step -> the counts that land in a file's write
    std::size_t elsewhere = 0;
    for (const char* step : {"write", "sync", "rename"}) {
      int through = 0;
      for (int n = 1; n < 300 && through < 3; ++n) {
        const std::string at = std::string(step) + ":" + std::to_string(n);
        const std::optional<bool> landed = lands_in_a_file_write(at);
        through = landed ? 0 : through + 1;
        if (landed && *landed) {
          in_file_write[step].push_back(n);
        } else if (landed) {
          ++elsewhere;
        }
      }
    }
    matrix += kind.name + ": " + std::to_string(elsewhere) + " failures land outside a working file's write\n";
    std::vector<int> failing_renames;
    for (const auto& [step, counts] : in_file_write) {
      for (const int n : counts) {
        const std::string at = step + ":" + std::to_string(n);
        const bool landed = row("failed at " + at, {"KESTRINE_PROBE_FAIL_AT=" + at}, false);
        if (landed && last_failed_placing && step == "rename") failing_renames.push_back(n);
        // Killed just before that step, and just before the one after it.
        for (const int k : {n, n + 1}) {
          const std::string kill = step + ":" + std::to_string(k);
          row("killed at " + kill, {"KESTRINE_PROBE_KILL_AT=" + kill}, true);
        }
      }
    }
    failed_renames += failing_renames.size();
    // Killed at each removal of a temporary while it is the operation's own.
    for (int n = 1; n < 400; ++n) {
      const std::string at = "aside:" + std::to_string(n);
      if (!row("killed at " + at, {"KESTRINE_PROBE_KILL_AT=" + at}, true)) break;
    }
    // A failed rename of a working file, then a kill at each later step up to
    // the next write (the withdrawal's note) and each removal of a temporary.
    const std::vector<int>& writes = in_file_write["write"];
    const int first_write = writes.empty() ? 1 : writes.front();
    const int last_write = writes.empty() ? 0 : writes.back();
    for (const int fail : failing_renames) {
      std::vector<std::string> kills;
      for (int m = first_write; m <= last_write + 2; ++m) kills.push_back("write:" + std::to_string(m));
      for (int m = 1; m < 40; ++m) kills.push_back("aside:" + std::to_string(m));
      for (const std::string& at : kills) {
        const std::string name = "rename:" + std::to_string(fail) + " failed, killed at " + at;
        if (!row(name, {"KESTRINE_PROBE_FAIL_AT=rename:" + std::to_string(fail), "KESTRINE_PROBE_KILL_AT=" + at}, true)) {
          if (at.rfind("aside:", 0) == 0) break;
          continue;
        }
        ++withdrawal_kills;
      }
    }
  }
  EXPECT_GT(failed_renames, 0u) << "no failed rename of a working file failed a finishing commit";
  std::printf("a merge stopped before its first write, its finishing commit failed or killed at each step, a commit "
              "(%zu rows, %zu failing renames of a working file, %zu kills after one, %zu wrong)\n%s",
              rows, failed_renames, withdrawal_kills, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// One entry of a record of writes as its bytes hold it, read here on its own
// (not through the library's reader): where it ends, its step, path, source
// and inode.
struct RawNote {
  std::size_t end = 0;
  int step = 0;
  std::string path;
  std::string source;
  std::uint64_t inode = 0;
};
std::uint64_t little_endian_at(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
// The whole entries after the header (76 bytes and its 8-byte check), each
// a length, a body (step, mode flag, mode, four numbers, path and source
// with their lengths) and an 8-byte check.
std::vector<RawNote> raw_notes(const std::string& bytes) {
  std::vector<RawNote> out;
  std::size_t at = 84;
  while (bytes.size() >= at + 4) {
    const std::size_t body = little_endian_at(bytes, at, 4);
    if (body < 44 || bytes.size() < at + 4 + body + 8) break;
    RawNote note;
    const std::size_t b = at + 4;
    note.step = static_cast<unsigned char>(bytes[b]);
    note.inode = little_endian_at(bytes, b + 12, 8);
    const std::size_t path_size = little_endian_at(bytes, b + 36, 4);
    note.path = bytes.substr(b + 40, path_size);
    const std::size_t source_size = little_endian_at(bytes, b + 40 + path_size, 4);
    note.source = bytes.substr(b + 44 + path_size, source_size);
    at += 4 + body + 8;
    note.end = at;
    out.push_back(std::move(note));
  }
  return out;
}

// A merge killed at each write and rename of its own (every step between the
// note of a placing, its rename and its confirmation among them) over each
// kind of the other side's change of one file (added, modified, removed,
// moved), then its record of writes put back as an older copy of it at every
// earlier length that is a whole record (cut back in place, as a partial
// restore or a sync client leaves it) and as a sibling working copy's record
// of the same merge (written over it), with the user removing nothing or the
// file of the other side's change the merge had placed. The finishing
// commit then never loses the other side's file: the oracle, from the
// record's bytes read here, is that a file removed is committed as removed
// (and told) only where the record kept holds the confirmation of its
// placing, of this record file; everywhere else the file is written again
// (the tree and the revision the three-way merge, nothing told removed), or
// where a temporary of the merge's stands that the record kept does not note
// the commit is refused naming it, nothing touched. A further commit finds
// nothing to do.
TEST(StoppedMerge, AnOlderCopyOfItsRecordOfWritesNeverLosesTheOtherSidesFile) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"x.txt", "x\n"}, {"d/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  struct Kind {
    std::string name;
    Tree theirs;
  };
  std::vector<Kind> kinds;
  {
    Tree added = base;
    added["d/n.txt"] = Entry{'f', "n there\n", false};
    Tree modified = base;
    modified["x.txt"].content = "x, edited there\n";
    Tree removed = base;
    removed.erase("x.txt");
    Tree moved = base;
    moved.erase("x.txt");
    moved["d/y.txt"] = Entry{'f', "x\n", false};
    kinds = {{"added", added}, {"modified", modified}, {"removed", removed}, {"moved", moved}};
  }
  const std::string record_name = ".kestrine/" + std::string(fs::MERGE_WRITE_RECORD_NAME);
  std::string matrix;
  std::size_t rows = 0, wrong = 0, missed = 0, told_rows = 0, written_again = 0, refused_rows = 0;
  std::size_t unconfirmed_stops = 0;  // a placed file standing, its confirmation not yet written
  // One kind alone where KESTRINE_OLDER_RECORD_KIND names it (the entries run side by side).
  const char* only = std::getenv("KESTRINE_OLDER_RECORD_KIND");
  for (const Kind& kind : kinds) {
    if (only && kind.name != only) continue;
    SCOPED_TRACE("the other side's file " + kind.name);
    const Tree merged = model_three_way(base, mine, kind.theirs);
    Copy copy;
    const stdfs::path& w = copy.work();
    const std::string side = lay_both_sides(copy, base, mine, kind.theirs);
    const std::string head = copy.commit();
    // The files the merge puts there of the other side's.
    std::vector<std::string> placed_paths;
    for (const auto& [path, entry] : merged) {
      if (entry.kind == 'f' && (!mine.count(path) || !(mine.at(path) == entry))) placed_paths.push_back(path);
    }
    TempFolder scratch;
    const stdfs::path work = scratch.path() / "w";
    const stdfs::path sibling = scratch.path() / "s";
    struct Stop {
      bool killed = false;
      bool recorded = false;
      std::string staged;
      std::string record;  // its bytes
      std::vector<std::pair<std::string, std::uint64_t>> temporaries;  // standing: path, inode
      Tree tree;
    };
    const auto stop_at = [&](const stdfs::path& at, const std::string& kill) {
      Stop out;
      stdfs::remove_all(at);
      stdfs::copy(w, at, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      const ProbeRun killed =
          run_probe({"merge", at.string(), "side"}, scratch.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + kill});
      out.killed = killed.killed;
      if (!out.killed) return out;
      const ProbeRun logged = run_probe({"log", at.string(), "--limit", "1"}, scratch.path());
      out.recorded = logged.ok() && !logged.line["staged"].is_null() && logged.line.value("head", "") == head &&
                     stdfs::exists(at / record_name);
      if (!out.recorded) return out;
      out.staged = logged.line["staged"].dump();
      out.record = read_bytes(at / record_name);
      std::vector<std::string> strays;
      out.tree = user_tree(at, &strays);
      for (const std::string& stray : strays) {
        struct stat st {};
        if (::lstat((at / stray).c_str(), &st) == 0) out.temporaries.emplace_back(stray, st.st_ino);
      }
      return out;
    };
    const auto shape = [](const std::string& record) {
      std::string out;
      for (const RawNote& note : raw_notes(record)) out += std::to_string(note.step) + note.path + ";";
      return out;
    };
    // The staged state the merge stores as its own once it wrote every file:
    // the one the last stop of each kind of step leaves (a merge run through
    // stores more after it), told from the ones it stores before by a stop
    // at each step first.
    std::set<std::string> own_staged;
    std::string began;  // the staged state the first stop leaves: the merge's record of itself
    for (const char* step : {"write", "rename"}) {
      std::string last;
      for (int n = 1; n < 200; ++n) {
        const Stop looked = stop_at(work, std::string(step) + ":" + std::to_string(n));
        if (!looked.killed) break;
        if (!looked.recorded) continue;
        if (began.empty()) began = looked.staged;
        last = looked.staged;
      }
      if (!last.empty() && last != began) own_staged.insert(last);
    }
    for (const char* step : {"write", "rename"}) {
      for (int n = 1; n < 200; ++n) {
        const std::string kill = std::string(step) + ":" + std::to_string(n);
        const Stop first = stop_at(work, kill);
        bool first_stands = true;  // the stop `first` is still in `work`, untouched
        if (!first.killed) break;
        if (!first.recorded) continue;
        // The merge stored its own staged state (not the one it began with).
        const bool ended = own_staged.count(first.staged) != 0;
        const std::vector<RawNote> notes = raw_notes(first.record);
        // The file of the other side's change standing as the merge wrote it: the user may remove it.
        std::vector<std::string> removals{""};
        for (const std::string& path : placed_paths) {
          const auto found = first.tree.find(path);
          if (found != first.tree.end() && found->second == merged.at(path)) removals.push_back(path);
        }
        for (const std::string& path : placed_paths) {
          bool confirmed = false;
          for (const RawNote& note : notes) {
            confirmed = confirmed || (note.step == 1 && note.path == path && note.source.rfind("placing-confirmed:", 0) == 0);
          }
          if (!ended && !confirmed && std::count(removals.begin(), removals.end(), path) != 0) ++unconfirmed_stops;
        }
        // Each earlier whole length (0: the header alone), then the whole, then the sibling's record.
        std::vector<std::size_t> lengths{84};
        for (const RawNote& note : notes) lengths.push_back(note.end);
        for (const std::string& removal : removals) {
          for (std::size_t cut = 0; cut <= lengths.size(); ++cut) {
            const bool from_sibling = cut == lengths.size();
            std::string what = from_sibling ? "the sibling's record" : std::to_string(cut) + "/" + std::to_string(notes.size()) + " notes";
            SCOPED_TRACE(kill + ", " + what + ", the user removes " + (removal.empty() ? "nothing" : removal));
            // The same stop again: the same notes (and in place the same staged state), at the
            // nearest count that leaves them (nearest_stop: the writes run side by side).
            const auto again_at = [&](const stdfs::path& at, Stop& found) {
              const bool in_place = at == work;
              const auto same = [&](int m) {
                Stop here = stop_at(at, std::string(step) + ":" + std::to_string(m));
                if (!here.killed) return StopSeen::RanThrough;
                if (!here.recorded || shape(here.record) != shape(first.record) ||
                    (in_place && here.staged != first.staged)) {
                  return StopSeen::Other;
                }
                found = std::move(here);
                return StopSeen::Sought;
              };
              return nearest_stop(n, same, 2).has_value();
            };
            Stop stop = first;
            if (!first_stands && !again_at(work, stop)) {
              ++missed;
              continue;
            }
            first_stands = false;
            std::string kept;
            if (from_sibling) {
              Stop other;
              if (!again_at(sibling, other)) {
                ++missed;
                continue;
              }
              kept = other.record;
            } else {
              kept = stop.record.substr(0, lengths[cut]);
            }
            {
              // In place: the record file stays the one the merge wrote, its bytes another copy's.
              UniqueFd file(::open((work / record_name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
              ASSERT_GE(file.get(), 0);
              ASSERT_EQ(::write(file.get(), kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
            }
            if (!removal.empty()) stdfs::remove(work / removal);
            const Tree before = user_tree(work);
            // The oracle, from the bytes kept.
            // A sibling's confirmations name its own record file: none counts here.
            const std::vector<RawNote> kept_notes = raw_notes(kept);
            bool confirmed = false;
            int placings = 0;  // of the removed path, noted and not withdrawn
            for (const RawNote& note : kept_notes) {
              if (note.step != 1 || note.path != removal) continue;
              if (note.source.rfind("placing-confirmed:", 0) == 0) {
                confirmed = confirmed || !from_sibling;
              } else {
                placings += note.source == "placing-withdrawn" ? -1 : 1;
              }
            }
            std::string foreign;  // a temporary standing that the record kept does not note
            for (const auto& [path, inode] : stop.temporaries) {
              const bool noted = std::any_of(kept_notes.begin(), kept_notes.end(), [&](const RawNote& note) {
                return note.step == 7 && note.path == path && note.inode == inode;
              });
              if (!noted && foreign.empty()) foreign = path;
            }
            Tree want = merged;
            const bool gone = !removal.empty() && (ended || confirmed);
            if (gone) want.erase(removal);
            // This side's file gone where the record kept notes no placing of it: the user's
            // removal of this side's version, which the commit cannot take for the merge's.
            const bool own_gone = !ended && !removal.empty() && placings <= 0 && mine.count(removal) != 0;
            const bool refusal = !ended && (!foreign.empty() || own_gone);
            if (own_gone && foreign.empty()) foreign = removal;
            const bool told_removed = !removal.empty() && confirmed && !ended;
            const ProbeRun committed = run_probe({"commit", work.string(), "-m", "finish"}, scratch.path());
            std::vector<std::string> strays;
            const Tree got = user_tree(work, &strays);
            const ProbeRun listed = run_probe({"files", work.string()}, scratch.path());
            std::set<std::string> in_revision;
            if (listed.line.is_object()) {
              for (const auto& file : listed.line.value("files", nlohmann::json::array())) {
                if (!file.value("folder", false)) in_revision.insert(file["path"].get<std::string>());
              }
            }
            const ProbeRun logged = run_probe({"log", work.string(), "--limit", "1"}, scratch.path());
            bool said_removed = false;
            if (committed.line.is_object()) {
              for (const auto& warning : committed.line.value("warnings", nlohmann::json::array())) {
                said_removed = said_removed || warning.get<std::string>().find("removed since") != std::string::npos;
              }
            }
            std::string cell;
            if (refusal) {
              ++refused_rows;
              const bool names = committed.out.find(stdfs::path(foreign).filename().string()) != std::string::npos;
              if (committed.ok()) {
                cell = "committed (WRONG): " + foreign + (own_gone ? " gone, no placing noted" : " stands, not the record's");
              } else if (!names) {
                cell = "refused, not naming " + foreign + " (WRONG): " + committed.story();
              } else if (!differences(before, user_tree(work)).empty()) {
                cell = "refused, the tree changed (WRONG):" + differences(before, user_tree(work));
              } else {
                cell = own_gone ? "refused, naming this side's file gone with no placing of it noted"
                                : "refused, naming the temporary the record kept does not note";
              }
            } else {
              const ProbeRun again = run_probe({"commit", work.string(), "-m", "again"}, scratch.path());
              const std::string again_code = again.line.is_object() ? again.line.value("code", "") : "";
              if (!committed.ok()) {
                cell = "refused (WRONG): " + committed.story();
              } else if (!differences(want, got).empty() || !strays.empty()) {
                cell = "tree not the model (WRONG):" + differences(want, got) + (strays.empty() ? "" : " left " + strays.front());
              } else if (in_revision != file_paths(want)) {
                cell = "revision not the tree (WRONG)";
              } else if (other_parent_of(logged) != side) {
                cell = "revision not a merge of side (WRONG)";
              } else if (said_removed != told_removed) {
                cell = std::string(said_removed ? "told removed" : "not told removed") + " (WRONG)";
              } else if (again_code != "NothingStaged") {
                cell = "a further commit found work (WRONG)";
              } else if (ended) {
                cell = removal.empty() ? "the merge had ended" : "committed as removed (the merge had ended)";
              } else if (removal.empty()) {
                cell = "the merge";
              } else if (told_removed) {
                ++told_rows;
                cell = "committed as removed, told: its confirmation kept";
              } else {
                ++written_again;
                cell = "written again: no confirmation of its placing kept";
              }
            }
            ++rows;
            const bool sound = cell.find("WRONG") == std::string::npos;
            wrong += sound ? 0 : 1;
            EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
            char line[700];
            std::snprintf(line, sizeof line, "%-8s %-10s %-22s remove %-8s %s\n", kind.name.c_str(), kill.c_str(),
                          what.c_str(), removal.empty() ? "nothing" : removal.c_str(), cell.c_str());
            matrix += line;
          }
        }
      }
    }
  }
  std::printf("a merge killed at each write and rename, its record put back at every earlier whole length and as a "
              "sibling's, the user removing nothing or the other side's file, a commit (%zu rows, %zu told removed, "
              "%zu written again, %zu refused, %zu stops between a rename and its confirmation, %zu not met again, "
              "%zu wrong)\n%s",
              rows, told_rows, written_again, refused_rows, unconfirmed_stops, missed, wrong, matrix.c_str());
  // The other side's removal places nothing of its own: no file to remove.
  if (!only || std::string(only) != "removed") {
    EXPECT_GT(told_rows, 0u) << "no confirmed placing was ever read as removed";
    EXPECT_GT(written_again, 0u) << "no unconfirmed placing was ever written again";
    EXPECT_GT(unconfirmed_stops, 0u) << "no kill fell between a rename and its confirmation";
  }
  EXPECT_LT(missed, rows);
  EXPECT_EQ(wrong, 0u);
}

// A file of the user's made in `folder` that the file system gives the inode
// `inode` (freed a moment before: ext4 gives it to the next file made), among
// files made one after the other; none past a bound. The others go.
std::optional<stdfs::path> users_file_with_inode(const stdfs::path& folder, std::uint64_t inode,
                                                 const std::string& bytes) {
  std::vector<stdfs::path> tried;
  std::optional<stdfs::path> found;
  for (int i = 0; i < 4096 && !found; ++i) {
    const stdfs::path candidate = folder / ("users-" + std::to_string(i) + ".txt");
    write_bytes(candidate, bytes);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == inode) {
      found = candidate;
    } else {
      tried.push_back(candidate);
    }
  }
  for (const stdfs::path& other : tried) stdfs::remove(other);
  return found;
}

// A merge killed before each of its renames leaves the temporary of the
// write it was at, noted with its device, inode and birth time. At each such
// stop, either the temporary stands as the merge left it, or the user
// removed it and a file of the user's made in the same folder was given its
// inode and put at its name. The finishing commit asks the birth time of
// what stands at the name through its folder: the oracle, from who made the
// file, is that the user's file is no temporary of the merge's (the commit
// is refused by that look, naming it, before any write is begun or noted,
// nothing of the tree touched, the file byte for byte the user's) and the
// merge's own is (the commit finishes the merge: the
// three-way merge of the trees, no temporary left).
TEST(StoppedMerge, AUsersFileGivenAFreedTemporarysInodeIsNeverTakenForTheMerges) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"x.txt", "x\n"}, {"d/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  Tree theirs = base;
  theirs["x.txt"].content = "x, edited there\n";
  theirs["d/n.txt"] = Entry{'f', "n there\n", false};
  theirs["d/k.txt"].content = "k, edited there\n";
  const Tree merged = model_three_way(base, mine, theirs);
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_both_sides(copy, base, mine, theirs);
  const std::string head = copy.commit();
  const std::string users = "the user's own file\n";

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "stopped";
  std::string matrix;
  std::size_t rows = 0, wrong = 0, users_rows = 0;
  // The merge killed at `kill` in a fresh copy, in place: the record's identities are of the files there.
  const auto stop_at = [&](const std::string& kill) { return killed_merge_copy(w, stopped, scratch.path(), kill).killed; };
  // The temporaries of the record standing at their names as made, with a birth time noted.
  const auto standing_temporaries = [&]() {
    std::vector<fs::RecordedWrite> out;
    auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
    if (!loaded || !*loaded) return out;
    for (const fs::RecordedWrite& write : (*loaded)->writes) {
      if (write.step != fs::WriteStep::Temporary || !fs::noted_birth_time(write)) continue;
      struct stat st {};
      if (::lstat((stopped / write.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          static_cast<std::uint64_t>(st.st_ino) != write.identity.inode) {
        continue;
      }
      out.push_back(write);
    }
    return out;
  };
  for (int n = 1; n < 200; ++n) {
    const std::string kill = "rename:" + std::to_string(n);
    if (!stop_at(kill)) break;
    const std::size_t count = standing_temporaries().size();
    for (std::size_t t = 0; t < count; ++t) {
      for (const bool by_user : {false, true}) {
        if (!stop_at(kill)) break;
        const std::vector<fs::RecordedWrite> temporaries = standing_temporaries();
        if (t >= temporaries.size()) continue;
        const fs::RecordedWrite& temporary = temporaries[t];
        const stdfs::path at = stopped / temporary.path;
        SCOPED_TRACE("merge killed at " + kill + ", " + temporary.path + (by_user ? " the user's" : " the merge's"));
        if (by_user) {
          stdfs::remove(at);
          const std::optional<stdfs::path> made = users_file_with_inode(at.parent_path(), temporary.identity.inode, users);
          if (!made) {
            matrix += kill + " " + temporary.path + ": no file of the user's given the inode, row left out\n";
            continue;
          }
          stdfs::rename(*made, at);
          ++users_rows;
        }
        ++rows;
        std::vector<std::string> strays_before;
        const Tree before = user_tree(stopped, &strays_before);
        const stdfs::path record_file = stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME);
        const auto notes_now = [&]() {
          auto loaded = fs::load_write_record_blocking(record_file);
          return loaded && *loaded ? (*loaded)->writes.size() : std::size_t{0};
        };
        const std::size_t notes_before = notes_now();
        const ProbeRun committed = run_probe({"commit", stopped.string(), "-m", "finish"}, scratch.path());
        std::vector<std::string> strays;
        const Tree got = user_tree(stopped, &strays);
        std::string cell;
        if (by_user) {
          const bool names = committed.out.find(at.string() + " stands at the temporary name") != std::string::npos;
          const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
          if (committed.ok()) {
            cell = "committed over the user's file (WRONG)";
          } else if (!names) {
            cell = "refused, not naming it (WRONG): " + committed.story();
          } else if (!stdfs::exists(at) || read_bytes(at) != users) {
            cell = "the user's file is gone or changed (WRONG)";
          } else if (!differences(before, got).empty() || strays != strays_before ||
                     !logged.ok() || logged.line.value("head", "") != head) {
            cell = "refused, but the tree or the revision changed (WRONG):" + differences(before, got);
          } else if (notes_now() != notes_before) {
            // Refused by the look before the commit writes: no step of a write was begun, nor noted.
            cell = "refused only once a write had begun (WRONG)";
          } else {
            cell = "refused, naming the user's file, kept";
          }
        } else if (!committed.ok()) {
          cell = "refused (WRONG): " + committed.story();
        } else if (!differences(merged, got).empty() || !strays.empty()) {
          cell = "tree not the merge (WRONG):" + differences(merged, got) + (strays.empty() ? "" : " left " + strays.front());
        } else {
          cell = "the merge's own: finished";
        }
        const bool sound = cell.find("WRONG") == std::string::npos;
        wrong += sound ? 0 : 1;
        EXPECT_TRUE(sound) << cell << "; the commit: " << committed.story();
        char line[600];
        std::snprintf(line, sizeof line, "%-10s %-34s %-8s %s\n", kill.c_str(), temporary.path.c_str(),
                      by_user ? "user's" : "merge's", cell.c_str());
        matrix += line;
      }
    }
  }
  EXPECT_GT(users_rows, 0u) << "no stop left a temporary whose inode a user's file was given";
  std::printf("a merge killed at each rename, the temporary it left or a user's file given its inode at its name, a "
              "commit (%zu rows, %zu of the user's, %zu wrong)\n%s",
              rows, users_rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// A merge stopped before it wrote the other side's file inside this side's
// folder `keep`; the user then renamed the folder in letter case only and
// made a folder of another spelling beside it (every pair of spellings, each
// one the renamed folder in turn), holding a file of the user's. The oracle:
// the commit is refused naming both spellings, sorted, nothing touched; with
// the folder holding this side's files renamed back as told, the next commit
// is refused again naming the other spelling beside it, nothing touched;
// with that one moved away as told, the commit finishes the merge (the
// three-way merge of the trees, this side's file kept, nothing told
// removed) and a further commit has nothing to do.
TEST(StoppedMerge, TwoSpellingsOfAFolderAreBothToldAndFollowingTheAdviceKeepsThisSidesFiles) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  Tree theirs = base;
  theirs["keep/n.txt"] = Entry{'f', "n there\n", false};
  const Tree merged = model_three_way(base, mine, theirs);
  Copy copy;
  const stdfs::path& w = copy.work();
  const std::string side = lay_both_sides(copy, base, mine, theirs);
  const std::string head = copy.commit();

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "stopped";
  const std::string merge_kill = merge_kill_before_its_first_write(w, stopped, scratch.path(), mine);
  ASSERT_FALSE(merge_kill.empty()) << "no step stops the merge recorded before its first write";

  const std::string users = "the user's\n";
  const std::vector<std::string> spellings = other_cases("keep");
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const std::string& renamed : spellings) {
    for (const std::string& made : spellings) {
      if (made == renamed) continue;
      SCOPED_TRACE("keep renamed " + renamed + ", " + made + " made beside it");
      ++rows;
      const stdfs::path tried = scratch.path() / "tried";
      const stdfs::path away = scratch.path() / "away";
      stdfs::remove_all(tried);
      stdfs::remove_all(away);
      stdfs::copy(stopped, tried, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      stdfs::rename(tried / "keep", tried / renamed);
      stdfs::create_directories(tried / made);
      write_bytes(tried / made / "u.txt", users);
      const std::string first_told = std::min(renamed, made) + ", " + std::max(renamed, made);
      const auto refused_naming = [&](const ProbeRun& run, const std::string& named, const Tree& before) {
        if (run.ok()) return std::string("committed (WRONG)");
        if (run.out.find(named) == std::string::npos) return "refused, not naming " + named + " (WRONG): " + run.out;
        const std::string changed = differences(before, user_tree(tried));
        if (!changed.empty()) return "refused, the tree changed (WRONG):" + changed;
        return std::string();
      };
      std::string cell;
      Tree before = user_tree(tried);
      const ProbeRun first = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path());
      cell = refused_naming(first, "stands at " + first_told + ", where", before);
      if (cell.empty()) {
        // As told: the one holding this side's files back to keep.
        stdfs::rename(tried / renamed, tried / "keep");
        before = user_tree(tried);
        const ProbeRun second = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path());
        cell = refused_naming(second, "where the merge still writes: " + made, before);
        if (cell.empty()) {
          // And the other one away.
          stdfs::rename(tried / made, away);
          const ProbeRun third = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path());
          std::vector<std::string> strays;
          const Tree got = user_tree(tried, &strays);
          const ProbeRun listed = run_probe({"files", tried.string()}, scratch.path());
          std::set<std::string> committed;
          const nlohmann::json files = listed.line.is_object() ? listed.line.value("files", nlohmann::json::array())
                                                               : nlohmann::json::array();
          for (const auto& file : files) {
            if (!file.value("folder", false)) committed.insert(file["path"].get<std::string>());
          }
          const ProbeRun newest = run_probe({"log", tried.string(), "--limit", "1"}, scratch.path());
          const ProbeRun again = run_probe({"commit", tried.string(), "-m", "again"}, scratch.path());
          if (!third.ok()) {
            cell = "refused once both were handled (WRONG): " + third.story();
          } else if (!differences(merged, got).empty() || !strays.empty()) {
            cell = "tree not the merge (WRONG):" + differences(merged, got);
          } else if (committed != file_paths(merged)) {
            cell = "revision not the merge (WRONG)";
          } else if (other_parent_of(newest) != side) {
            cell = "revision not a merge of side (WRONG)";
          } else if (third.out.find("removed since") != std::string::npos) {
            cell = "a path told removed since (WRONG)";
          } else if (!again.line.is_object() || again.line.value("code", "") != "NothingStaged") {
            cell = "a further commit found work (WRONG)";
          } else if (read_bytes(away / "u.txt") != users) {
            cell = "the user's file moved away is not whole (WRONG)";
          } else {
            cell = "both told, then the other beside told, then finished";
          }
        }
      }
      const bool sound = cell.find("WRONG") == std::string::npos;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << cell;
      char line[900];
      std::snprintf(line, sizeof line, "renamed %-5s made %-5s %s\n", renamed.c_str(), made.c_str(), cell.c_str());
      matrix += line;
    }
  }
  std::printf("a merge killed at %s, keep renamed in letter case and another spelling made beside it, a commit, the "
              "advice followed step by step (%zu rows, %zu wrong)\n%s",
              merge_kill.c_str(), rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// The merge of "side" killed at `kill` in a fresh copy of `work` made at `stopped`: the writes
// its record notes that still stand where it noted them (the same identity there); none where
// the merge ran through (`ran_through` set) or left no record.
std::vector<fs::RecordedWrite> killed_merge_writes(const stdfs::path& work, const stdfs::path& stopped,
                                                   const stdfs::path& scratch, const std::string& kill, bool& ran_through) {
  std::vector<fs::RecordedWrite> standing;
  ran_through = !killed_merge_copy(work, stopped, scratch, kill).killed;
  if (ran_through) return standing;
  auto loaded = fs::load_write_record_blocking(stopped / ".kestrine" / std::string(fs::MERGE_WRITE_RECORD_NAME));
  if (!loaded || !*loaded) return standing;
  for (const fs::RecordedWrite& write : (*loaded)->writes) {
    struct stat st {};
    if (::lstat((stopped / write.path).c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == write.identity.inode) {
      standing.push_back(write);
    }
  }
  return standing;
}

// The first kill "rename:N" at which `stop_at(kill, ran_through)` holds; "" where none does
// before the merge runs through.
template <class StopAt>
std::string first_rename_kill(const StopAt& stop_at) {
  for (int n = 1; n < 200; ++n) {
    const std::string kill = "rename:" + std::to_string(n);
    bool ran_through = false;
    if (stop_at(kill, ran_through)) return kill;
    if (ran_through) break;
  }
  return "";
}

// A merge of a side that re-cased this side's folder keep as Keep and added
// Keep/n.txt, killed once it moved the folder and placed n.txt; then the
// user renamed the folder to each spelling of its name (Keep: left as the
// merge spelled it; keep: spelled back by hand), with or without a folder of the user's made at keep;
// then a forced restore, which takes the merge back. The oracle: where keep
// is free the folder goes back to keep, n.txt goes, the tree is this side's
// and the restore answers ok; where the user's keep stands the folder cannot
// go back: the restore is refused naming keep and where the folder stands,
// and still what the merge wrote in it (n.txt, any temporary) is taken back
// by its identity, under whatever spelling the folder has, while this side's
// k.txt and the user's folder stay whole.
TEST(StoppedMerge, AForcedTakeBackThatCannotRenameARecasedFolderBackSaysSoAndTakesBackItsFiles) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_tree(w, base);
  copy.commit_on_side([&] {
    stdfs::rename(w / "keep", w / "Keep");
    write_bytes(w / "Keep" / "n.txt", "n there\n");
  });
  lay_tree(w, mine);
  const std::string head = copy.commit();
  const std::string users = "the user's\n";

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "stopped";
  // The merge killed at `kill` in a fresh copy, in place; whether the folder stands moved to Keep and
  // n.txt placed in it, as the record notes them.
  const auto stop_at = [&](const std::string& kill, bool& ran_through) {
    bool moved = false, placed = false;
    for (const fs::RecordedWrite& write : killed_merge_writes(w, stopped, scratch.path(), kill, ran_through)) {
      moved = moved || (write.step == fs::WriteStep::MovedFolder && write.path == "Keep" && write.source == "keep");
      placed = placed || (write.step == fs::WriteStep::Placed && write.path == "Keep/n.txt");
    }
    return moved && placed;
  };
  const std::string kill = first_rename_kill(stop_at);
  ASSERT_FALSE(kill.empty()) << "no kill stops the merge once it moved the folder and placed n.txt";

  // The old spelling too: the user may have renamed the folder back to it by hand.
  std::vector<std::string> spellings = other_cases("keep");
  spellings.insert(spellings.begin(), "keep");
  std::string matrix;
  std::size_t rows = 0, wrong = 0, refused = 0;
  for (const std::string& spelled : spellings) {
    for (const bool users_keep : {false, true}) {
      if (users_keep && spelled == "keep") continue;  // the folder itself stands at keep
      SCOPED_TRACE("the folder at " + spelled + (users_keep ? ", the user's keep beside it" : ""));
      bool ran_through = false;
      char line[900];
      if (!stop_at(kill, ran_through)) {
        std::snprintf(line, sizeof line, "%-5s %-14s not stopped there again, row left out\n", spelled.c_str(),
                      users_keep ? "user's keep" : "keep free");
        matrix += line;
        continue;
      }
      ++rows;
      if (spelled != "Keep") stdfs::rename(stopped / "Keep", stopped / spelled);
      if (users_keep) {
        stdfs::create_directories(stopped / "keep");
        write_bytes(stopped / "keep" / "u.txt", users);
      }
      const ProbeRun restored = run_probe({"restore", stopped.string(), head, "--force"}, scratch.path());
      std::vector<std::string> strays;
      const Tree got = user_tree(stopped, &strays);
      std::string cell;
      if (!users_keep) {
        if (!restored.ok()) {
          cell = "refused (WRONG): " + restored.story();
        } else if (!differences(mine, got).empty() || !strays.empty()) {
          cell = "tree not this side's (WRONG):" + differences(mine, got) + (strays.empty() ? "" : " left " + strays.front());
        } else {
          cell = "renamed back, taken back";
        }
      } else {
        ++refused;
        Tree want = mine;
        want.erase("keep");
        want.erase("keep/k.txt");
        want[spelled] = Entry{'d', "", false};
        want[spelled + "/k.txt"] = Entry{'f', "k\n", false};
        want["keep"] = Entry{'d', "", false};
        want["keep/u.txt"] = Entry{'f', users, false};
        const std::string error = restored.line.is_object() ? restored.line.value("error", "") : "";
        if (restored.ok()) {
          cell = "answered ok (WRONG): " + restored.out;
        } else if (error.find("keep (standing at " + spelled) == std::string::npos) {
          cell = "refused, not naming the folder (WRONG): " + restored.story();
        } else if (!differences(want, got).empty() || !strays.empty()) {
          cell = "refused, but the merge's files not taken back (WRONG):" + differences(want, got) +
                 (strays.empty() ? "" : " left " + strays.front());
        } else {
          cell = "refused naming it, the merge's files taken back";
        }
      }
      const bool sound = cell.find("WRONG") == std::string::npos;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << cell;
      std::snprintf(line, sizeof line, "%-5s %-14s %s\n", spelled.c_str(), users_keep ? "user's keep" : "keep free",
                    cell.c_str());
      matrix += line;
    }
  }
  EXPECT_GT(refused, 0u);
  std::printf("a merge re-casing keep killed at %s, the folder renamed to each spelling, the user's keep or none, a "
              "forced restore (%zu rows, %zu wrong)\n%s",
              kill.c_str(), rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// A merge of a side that re-cased keep as Keep and keep/in as Keep/In, and
// added Keep/In/n.txt, killed once both folders stand moved and n.txt
// placed; then the user renamed the outer folder, the inner one, or both, to
// each spelling of its name (the old one and the merge's included); then a
// forced restore. The oracle: nothing stands at the old names but the
// folders themselves, so in every row both folders go back to their old
// spelling, n.txt and every temporary go, and the restore answers ok.
TEST(StoppedMerge, AForcedTakeBackFindsRecasedFoldersAtTwoDepthsUnderEverySpelling) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/in/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_tree(w, base);
  copy.commit_on_side([&] {
    stdfs::rename(w / "keep", w / "Keep");
    stdfs::rename(w / "Keep" / "in", w / "Keep" / "In");
    write_bytes(w / "Keep" / "In" / "n.txt", "n there\n");
  });
  lay_tree(w, mine);
  const std::string head = copy.commit();

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "stopped";
  // The merge killed at `kill` in a fresh copy: whether both folders stand moved and n.txt placed, as noted.
  const auto stop_at = [&](const std::string& kill, bool& ran_through) {
    std::set<std::string> moved;
    bool placed = false;
    for (const fs::RecordedWrite& write : killed_merge_writes(w, stopped, scratch.path(), kill, ran_through)) {
      if (write.step == fs::WriteStep::MovedFolder) moved.insert(write.path);
      placed = placed || (write.step == fs::WriteStep::Placed && write.path == "Keep/In/n.txt");
    }
    return moved.count("Keep") != 0 && moved.count("Keep/In") != 0 && placed;
  };
  const std::string kill = first_rename_kill(stop_at);
  ASSERT_FALSE(kill.empty()) << "no kill stops the merge once it moved both folders and placed n.txt";

  std::vector<std::string> outers = other_cases("keep"), inners = other_cases("in");
  outers.push_back("keep");
  inners.push_back("in");
  std::string matrix;
  std::size_t rows = 0, wrong = 0;
  for (const std::string& outer : outers) {
    for (const std::string& inner : inners) {
      SCOPED_TRACE("the folders at " + outer + "/" + inner);
      bool ran_through = false;
      char line[900];
      if (!stop_at(kill, ran_through)) {
        std::snprintf(line, sizeof line, "%-5s %-3s not stopped there again, row left out\n", outer.c_str(), inner.c_str());
        matrix += line;
        continue;
      }
      ++rows;
      if (inner != "In") stdfs::rename(stopped / "Keep" / "In", stopped / "Keep" / inner);
      if (outer != "Keep") stdfs::rename(stopped / "Keep", stopped / outer);
      const ProbeRun restored = run_probe({"restore", stopped.string(), head, "--force"}, scratch.path());
      std::vector<std::string> strays;
      const Tree got = user_tree(stopped, &strays);
      std::string cell;
      if (!restored.ok()) {
        cell = "refused (WRONG): " + restored.story();
      } else if (!differences(mine, got).empty() || !strays.empty()) {
        cell = "answered ok, the tree not this side's (WRONG):" + differences(mine, got) +
               (strays.empty() ? "" : " left " + strays.front());
      } else {
        cell = "renamed back, taken back";
      }
      const bool sound = cell.find("WRONG") == std::string::npos;
      wrong += sound ? 0 : 1;
      EXPECT_TRUE(sound) << cell;
      std::snprintf(line, sizeof line, "%-5s %-3s %s\n", outer.c_str(), inner.c_str(), cell.c_str());
      matrix += line;
    }
  }
  std::printf("a merge re-casing keep and keep/in killed at %s, the folders renamed to each pair of spellings, a "
              "forced restore (%zu rows, %zu wrong)\n%s",
              kill.c_str(), rows, wrong, matrix.c_str());
  EXPECT_EQ(wrong, 0u);
}

// A merge stopped before it wrote the other side's file inside this side's
// folder `keep`; the user then renamed the folder in letter case only and
// made folders of further spellings beside it, 1 to 10 spellings standing in
// all; and the commit runs as it is, then with each listing of a folder's
// names it takes failing in turn (the first, the second, ...). The oracle:
// with every listing read, the commit is refused naming every spelling,
// sorted, once; a listing that fails either changes nothing the commit
// answers (a listing it did not need) or refuses it naming the folder whose
// spellings could not be searched; either way nothing in the tree is touched,
// and a spelling search that fails is never taken for a folder removed.
TEST(StoppedMerge, EverySpellingOfAFolderIsToldAndAFailedSearchOfThemRefusesNamingTheFolder) {
  const Tree base = with_folders({{"here.txt", "here\n"}, {"keep/k.txt", "k\n"}});
  Tree mine = base;
  mine["here.txt"].content = "here, edited here\n";
  Tree theirs = base;
  theirs["keep/n.txt"] = Entry{'f', "n there\n", false};
  Copy copy;
  const stdfs::path& w = copy.work();
  lay_both_sides(copy, base, mine, theirs);
  copy.commit();

  TempFolder scratch;
  const stdfs::path stopped = scratch.path() / "stopped";
  std::string merge_kill;
  for (const char* step : {"rename", "write"}) {
    for (int n = 1; n < 60 && merge_kill.empty(); ++n) {
      const std::string kill = std::string(step) + ":" + std::to_string(n);
      stdfs::remove_all(stopped);
      stdfs::copy(w, stopped, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      const ProbeRun killed = run_probe({"merge", stopped.string(), "side"}, scratch.path(), std::nullopt,
                                        {"KESTRINE_PROBE_KILL_AT=" + kill});
      if (!killed.killed) break;
      const ProbeRun logged = run_probe({"log", stopped.string(), "--limit", "1"}, scratch.path());
      std::vector<std::string> strays;
      const bool recorded = logged.ok() && !logged.line["staged"].is_null();
      if (recorded && differences(mine, user_tree(stopped, &strays)).empty() && strays.empty()) merge_kill = kill;
    }
  }
  ASSERT_FALSE(merge_kill.empty()) << "no step stops the merge recorded before its first write";

  const std::vector<std::string> spellings = other_cases("keep");
  ASSERT_GE(spellings.size(), 10u);
  std::string matrix;
  std::size_t rows = 0, wrong = 0, searches_failed = 0;
  for (std::size_t count = 1; count <= 10; ++count) {
    SCOPED_TRACE(std::to_string(count) + " spellings");
    const stdfs::path tried = scratch.path() / "tried";
    stdfs::remove_all(tried);
    stdfs::copy(stopped, tried, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    stdfs::rename(tried / "keep", tried / spellings[0]);
    for (std::size_t i = 1; i < count; ++i) {
      stdfs::create_directories(tried / spellings[i]);
      write_bytes(tried / spellings[i] / "u.txt", "the user's " + spellings[i] + "\n");
    }
    std::vector<std::string> sorted(spellings.begin(), spellings.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(sorted.begin(), sorted.end());
    std::string all_told;
    for (const std::string& spelled : sorted) all_told += (all_told.empty() ? "" : ", ") + spelled;
    const Tree before = user_tree(tried);
    const auto untouched = [&]() { return differences(before, user_tree(tried)); };

    // Every listing read: every spelling told.
    ++rows;
    const ProbeRun plain = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path());
    std::string cell;
    if (plain.ok()) {
      cell = "committed (WRONG)";
    } else if (plain.out.find("stands at " + all_told + ", where") == std::string::npos) {
      cell = "refused, not naming every spelling (WRONG): " + plain.out;
    } else if (!untouched().empty()) {
      cell = "refused, the tree changed (WRONG):" + untouched();
    } else {
      cell = "refused naming all " + std::to_string(count);
    }
    wrong += cell.find("WRONG") == std::string::npos ? 0 : 1;
    EXPECT_EQ(cell.find("WRONG"), std::string::npos) << cell;
    char line[1200];
    std::snprintf(line, sizeof line, "%2zu spellings, every listing read     %s\n", count, cell.c_str());
    matrix += line;

    // Each listing failing in turn, until one past the last the commit takes.
    const std::string named = "Failed to search " + tried.string() + " for the spellings of keep";
    for (int n = 1; n <= 20; ++n) {
      ++rows;
      const ProbeRun failing = run_probe({"commit", tried.string(), "-m", "finish"}, scratch.path(), std::nullopt,
                                         {"KESTRINE_PROBE_FAIL_AT=namelist:" + std::to_string(n)});
      const bool as_plain = failing.out == plain.out;
      const bool names_it = failing.out.find(named) != std::string::npos;
      if (failing.ok()) {
        cell = "committed (WRONG): " + failing.out;
      } else if (!untouched().empty()) {
        cell = "refused, the tree changed (WRONG):" + untouched();
      } else if (names_it) {
        cell = "refused naming the folder searched";
        ++searches_failed;
      } else if (as_plain) {
        cell = "as with every listing read";
      } else {
        cell = "refused otherwise (WRONG): " + failing.out;
      }
      wrong += cell.find("WRONG") == std::string::npos ? 0 : 1;
      EXPECT_EQ(cell.find("WRONG"), std::string::npos) << cell;
      std::snprintf(line, sizeof line, "%2zu spellings, listing %2d failing      %s\n", count, n, cell.c_str());
      matrix += line;
      if (as_plain) break;
    }
  }
  std::printf("a merge killed at %s, keep renamed in letter case with 1 to 10 spellings standing, a commit with every "
              "listing read and with each failing in turn (%zu rows, %zu failed searches named, %zu wrong)\n%s",
              merge_kill.c_str(), rows, searches_failed, wrong, matrix.c_str());
  EXPECT_GE(searches_failed, 10u) << "no failed listing was a search of the spellings";
  EXPECT_EQ(wrong, 0u);
}
}  // namespace
}  // namespace kestrine::revision::merge
