// What a merge or a restore may write over, and what taking one back may
// touch, through `kestrine-probe` as a user runs them: every kind of thing of
// the user's in the way of a merge (an untracked file, folder or link, an
// uncommitted mode change) is refused before anything is written; a failed
// merge and a restore that stopped part-way take back only the files they
// wrote themselves, known by the identity noted before each was written,
// never a file the user wrote since, whatever bytes it holds. Each test
// enumerates its rows at run time, derives what each ends in from a small
// model and prints its matrix.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::merge {
namespace {

namespace stdfs = std::filesystem;
using probe::testing::ProbeRun;
using probe::testing::run_probe;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;

// ---------------------------------------------------------------------------
// The tree as the user sees it: every entry outside the repository's folder,
// folders and links included, with content, link target and executable bit.

struct Entry {
  char kind = 'f';  // f file, d folder, l link
  std::string content;
  bool executable = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;

bool is_scratch(const std::string& path) {
  return path.size() >= 14 && path.compare(path.size() - 14, 14, ".~kestrinetemp") == 0;
}

Tree tree_of(const stdfs::path& root) {
  Tree out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = stdfs::relative(it->path(), root).generic_string();
    if (relative == ".kestrine") {
      it.disable_recursion_pending();
      continue;
    }
    if (is_scratch(relative)) continue;
    const auto status = it->symlink_status();
    if (stdfs::is_symlink(status)) {
      out[relative] = Entry{'l', stdfs::read_symlink(it->path()).string(), false};
    } else if (stdfs::is_directory(status)) {
      out[relative] = Entry{'d', "", false};
    } else {
      const bool exec = (status.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
      out[relative] = Entry{'f', read_bytes(it->path()), exec};
    }
  }
  return out;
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
  Copy() { make_dir(); }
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
        copy.commit();
        copy.must({"branch", w.string(), "side"});
        copy.must({"switch", w.string(), "side"});
        incoming.change(w / depth);
        copy.commit();
        copy.must({"switch", w.string(), "main"});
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
    copy.commit();
    copy.must({"branch", w.string(), "side"});
    copy.must({"switch", w.string(), "side"});
    write_bytes(w / "x", "the other side's x\n");
    write_bytes(w / "n" / "f.txt", "a new folder's file\n");
    write_bytes(w / "e.txt", "line 1\nline 2\nline 3, edited there\n");
    write_bytes(w / "k.txt", "k edited there\n");
    copy.commit();
    copy.must({"switch", w.string(), "main"});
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

}  // namespace
}  // namespace kestrine::revision::merge
