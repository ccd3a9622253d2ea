// The crash campaign: kestrine-probe commits, restores (the library's sync
// onto a revision, the next commit made on top of the branch's head), syncs
// (the library's sync onto a revision and back, as the program restores) and
// merges a
// working copy that holds one large file and small ones, and is killed with
// SIGKILL at a random moment of each operation, or right after its answer.
// After every kill the repository must open and verify, its head must be the
// revision from before the operation or one the operation made on top of it
// (a restore's or sync's target, the branch's head staying where it was),
// every file in the tree must be whole (its content from before the operation
// or the one the operation writes), the large file must be at its path, what
// an answered operation reported must be what the repository shows, a
// restore or sync run again must end exactly at its revision (and a restore
// after it at its own), and the next commit must succeed (after a restore, on
// top of the branch's head); a merge that wrote its files, killed or not, ends in a revision
// whose second parent is the merged branch (at once, or through that next
// commit). Creates are killed at their file steps and right after their
// answer, and raced, apart from the campaign.
//
// KESTRINE_PROBE_CAMPAIGN_ROUNDS sets the number of rounds (default 20, about
// two minutes on a loaded machine; `make test-loop` runs 60 and
// `make test-campaign` CAMPAIGN_ROUNDS) and
// KESTRINE_PROBE_CAMPAIGN_SEED the seed (default 1; "time" takes one from the
// clock, as `make test-loop` and `make test-campaign` do). Every failure names
// the seed and the round, and the campaign stops after the first failing
// round, so that `KESTRINE_PROBE_CAMPAIGN_SEED=<seed>` replays the same
// operations (the kill moments follow the real clock, so a replay comes
// close, not exactly).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/kestrine/probe/probe_runner.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::probe {
namespace {

namespace stdfs = std::filesystem;
using storage::testing::read_bytes;
using storage::testing::TempFolder;
using storage::testing::write_bytes;
using testing::ProbeRun;

constexpr std::size_t LARGE_FILE_SIZE = 48u << 20;
constexpr std::size_t SMALL_FILES = 12;
constexpr const char* LARGE_FILE = "scene.blend";
constexpr const char* MARKER_FILE = "marker.txt";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  if (std::string_view(text) == "time") {
    return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007;
  }
  return std::strtoull(text, nullptr, 10);
}

// A short file's bytes or a long one's size, for a failure message.
std::string content_note(const stdfs::path& file) {
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return " (not a regular file)";
  const std::string bytes = read_bytes(file);
  if (bytes.size() > 200) return " (" + std::to_string(bytes.size()) + " bytes)";
  return " (\"" + bytes + "\")";
}

// What a tree holds: path to content digest.
using Snapshot = std::map<std::string, std::size_t>;

std::size_t digest(const std::string& bytes) { return std::hash<std::string>{}(bytes) | 1; }

// The temporary name a working file is written under before it is renamed
// over its path. A kill between the two leaves it behind; it is never part of
// the tree (no scan or stage takes such a name, and the next write of that
// path replaces whatever stands there), so it is not a file of the tree.
bool is_scratch_name(const std::string& name) {
  constexpr std::string_view suffix = ".~kestrinetemp";
  return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every file under `root` outside the dot directory and but the temporary
// names above; anything but a regular file (a link, a special file) gets the
// digest zero, which no content has.
// A 400-line text whose first line is `first_line` and the rest numbered: two edits of the
// first line conflict, an edit of it on one side only merges.
std::string lines(const std::string& first_line) {
  std::string text = first_line + "\n";
  for (int line = 1; line < 400; ++line) text += "line " + std::to_string(line) + "\n";
  return text;
}

// Runs the probe in `scratch` and answers its line; a failed run is a failure of the test, naming the verb.
nlohmann::json must_succeed(const stdfs::path& scratch, const std::vector<std::string>& args) {
  const ProbeRun r = testing::run_probe(args, scratch);
  EXPECT_TRUE(r.ok()) << args[0] << ": " << r.story();
  return r.line;
}

// Runs the probe in `scratch` and answers its line; a failed run throws, naming the verb.
nlohmann::json run_or_throw(const stdfs::path& scratch, const std::vector<std::string>& args) {
  const ProbeRun r = testing::run_probe(args, scratch);
  if (!r.ok()) throw std::runtime_error(args[0] + " failed: " + r.story());
  return r.line;
}

// A new repository at `work` whose first revision (answered) holds a.txt, b.txt and d/c.txt.
std::string commit_three_files(const stdfs::path& scratch, const stdfs::path& work) {
  write_bytes(work / "a.txt", "a one");
  write_bytes(work / "b.txt", "b one");
  write_bytes(work / "d/c.txt", "c one");
  run_or_throw(scratch, {"init", work.string()});
  return run_or_throw(scratch, {"commit", work.string(), "-m", "one"})["revision"];
}

Snapshot snapshot(const stdfs::path& root) {
  Snapshot out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path relative = stdfs::relative(it->path(), root);
    if (relative == ".kestrine") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory() && !it->is_symlink()) continue;
    if (is_scratch_name(relative.filename().string())) continue;
    out[relative.string()] = it->is_regular_file() && !it->is_symlink() ? digest(read_bytes(it->path())) : 0;
  }
  return out;
}

// Restore: the library's sync onto the revision, the working copy left there
// until the next commit records its files on top of the branch's head. Sync:
// the program's restore, the library's sync onto the revision and back onto
// the head.
enum class Operation { Commit, Restore, Sync, Merge };
const char* operation_name(Operation op) {
  switch (op) {
    case Operation::Commit:
      return "commit";
    case Operation::Restore:
      return "restore";
    case Operation::Sync:
      return "sync";
    case Operation::Merge:
      return "merge";
  }
  return "?";
}

class Campaign {
 public:
  explicit Campaign(std::uint64_t seed) : seed_(seed), random_(seed) {}

  TempFolder temp;
  stdfs::path work = temp.path() / "w";

  ProbeRun run(const std::vector<std::string>& args,
               std::optional<std::chrono::microseconds> kill_after = std::nullopt,
               const std::vector<std::string>& environment = {}) {
    return testing::run_probe(args, temp.path(), kill_after, environment);
  }
  // An operation outside the kills: it must succeed.
  nlohmann::json must(const std::vector<std::string>& args) {
    ProbeRun r = run(args);
    if (!r.ok()) throw std::runtime_error(where() + args[0] + " failed: " + r.story());
    return r.line;
  }

  std::string where() const {
    return "seed " + std::to_string(seed_) + " round " + std::to_string(round_) + " (" + operation_name(op_) +
           ", kill after " + std::to_string(kill_us_) + " us): ";
  }

  void set_up() {
    std::string large(LARGE_FILE_SIZE, '\0');
    for (std::size_t i = 0; i < large.size(); i += 8) {
      const std::uint64_t word = random_();
      std::memcpy(large.data() + i, &word, std::min<std::size_t>(8, large.size() - i));
    }
    write_bytes(work / LARGE_FILE, large);
    for (std::size_t i = 0; i < SMALL_FILES; ++i) write_small(i);
    must({"init", work.string()});
    const std::string r1 = commit_now("base");
    must({"branch", work.string(), "side", "--from", r1});
  }

  // One round: the operation, killed at a random moment, then the checks and
  // the next commit.
  void round(std::uint64_t index) {
    round_ = index;
    const std::uint64_t pick = random_() % 8;
    op_ = pick < 3 ? Operation::Commit : pick < 5 ? Operation::Restore : pick < 7 ? Operation::Sync : Operation::Merge;
    // One round in four is killed right after its answer instead of at a random moment.
    at_answer_ = random_() % 4 == 0;
    const std::string old_head = head();
    // The content each path may hold after the kill besides its content from
    // before: the content the operation writes.
    Snapshot target;
    std::vector<std::string> args;
    switch (op_) {
      case Operation::Commit:
        edit_tree();
        args = {"commit", work.string(), "-m", "round " + std::to_string(index)};
        break;
      case Operation::Restore:
      case Operation::Sync: {
        const auto& picked = revisions_[random_() % revisions_.size()];
        target = picked.second;
        target_revision_ = picked.first;
        args = {op_ == Operation::Restore ? "restore" : "sync", work.string(), picked.first};
        break;
      }
      case Operation::Merge:
        target = prepare_side_commit();
        args = {"merge", work.string(), "side"};
        break;
    }
    const std::string head_before = op_ == Operation::Merge ? head() : old_head;
    const Snapshot before = snapshot(work);
    const std::uint64_t estimate = estimates_[static_cast<int>(op_)];
    kill_us_ = random_() % (estimate + estimate / 4 + 1);
    const ProbeRun killed = at_answer_ ? run(args, std::nullopt, {"KESTRINE_PROBE_KILL_AFTER_ANSWER=1"})
                                       : run(args, std::chrono::microseconds(kill_us_));
    const bool answered = killed.line.is_object() && killed.line.value("ok", false);
    if (at_answer_) {
      EXPECT_TRUE(answered && killed.exit_code == -SIGKILL) << where() << "the run did not answer: " << killed.story();
      ++kills_;
    } else if (!killed.killed) {
      if (!killed.ok()) ADD_FAILURE() << where() << "the operation failed by itself: " << killed.story();
      auto& slot = estimates_[static_cast<int>(op_)];
      slot = std::max<std::uint64_t>(slot, 1000 * static_cast<std::uint64_t>(killed.elapsed.count()));
    } else {
      ++kills_;
    }

    // The repository opens and verifies.
    const ProbeRun verified = run({"verify", work.string()});
    EXPECT_TRUE(verified.ok()) << where() << "verify: " << verified.story();
    // The head is the old one or one the operation made on top of it.
    const ProbeRun log = run({"log", work.string(), "--limit", "2"});
    ASSERT_TRUE(log.ok()) << where() << "log: " << log.story();
    const std::string new_head = log.line["head"];
    // What was answered is what the repository shows, however soon after the answer the kill came.
    if (answered) check_acknowledged(killed, new_head, target);
    if (op_ == Operation::Sync || op_ == Operation::Restore) {
      EXPECT_TRUE(new_head == head_before || new_head == target_revision_)
          << where() << "the " << operation_name(op_) << " left the working copy elsewhere: " << log.line.dump();
      EXPECT_EQ(log.line.value("branch_head", ""), head_before)
          << where() << "a " << operation_name(op_) << " moved the branch head";
    } else if (new_head != head_before) {
      EXPECT_EQ(log.line["revisions"][0]["parent"], head_before)
          << where() << "the head moved elsewhere: " << log.line.dump();
      // A merge that became a revision has the side branch as its second parent.
      if (op_ == Operation::Merge) {
        EXPECT_EQ(log.line["revisions"][0].value("other_parent", ""), side_head_)
            << where() << "the merge revision lost its second parent: " << log.line.dump();
      }
    }
    // Every file present is whole: its content from before, or the one the
    // operation writes; the large file is at its path.
    const Snapshot after = snapshot(work);
    EXPECT_TRUE(after.count(LARGE_FILE)) << where() << "the large file is gone";
    for (const auto& [path, value] : after) {
      auto was = before.find(path);
      auto will = target.find(path);
      const bool old_content = was != before.end() && was->second == value;
      const bool new_content = will != target.end() && will->second == value;
      EXPECT_TRUE(old_content || new_content)
          << where() << path << " holds neither its old nor its new content" << content_note(work / path)
          << (was == before.end() ? " (absent before)" : "") << (will == target.end() ? " (not written)" : "");
    }
    // A merge killed once it had written this round's side file is a merge
    // in progress: the next commit finishes it with both parents.
    const bool merge_pending = op_ == Operation::Merge && new_head == head_before && after.count(side_file_) &&
                               after.at(side_file_) == side_files_.at(side_file_);
    if (op_ == Operation::Commit) {
      for (const auto& [path, value] : before) {
        EXPECT_TRUE(after.count(path)) << where() << path << " disappeared during a commit";
      }
    }

    // A restore or sync run again ends exactly at its revision, and another
    // one after it at its own: what the first found done counts as written.
    if (op_ == Operation::Restore || op_ == Operation::Sync) {
      const std::string verb = op_ == Operation::Restore ? "restore" : "sync";
      must({verb, work.string(), target_revision_});
      expect_tree(target, "after the retried " + verb);
      if (op_ == Operation::Restore) {
        const auto& again = revisions_[random_() % revisions_.size()];
        must({"restore", work.string(), again.first});
        expect_tree(again.second, "after a restore over the retried restore");
      } else {
        // The program's way back onto the head, killed at a random moment too, then finished.
        const std::uint64_t estimate_back = estimates_[static_cast<int>(Operation::Sync)];
        (void)run({"sync", work.string(), head_before}, std::chrono::microseconds(random_() % (estimate_back + 1)));
        must({"sync", work.string(), head_before});
        expect_tree(before, "after the sync back to the head");
        EXPECT_EQ(head(), head_before) << where() << "the sync back did not reach the head";
      }
    }

    // The next commit succeeds, with a fresh marker so that there is always a change.
    write_bytes(work / MARKER_FILE, "after round " + std::to_string(index) + "\n");
    const ProbeRun next = run({"commit", work.string(), "-m", "after round " + std::to_string(index)});
    ASSERT_TRUE(next.ok()) << where() << "the next commit: " << next.story();
    if (op_ == Operation::Restore) {
      EXPECT_EQ(next.line.value("parent", ""), head_before)
          << where() << "the commit after a restore is not on the branch's head: " << next.line.dump();
    }
    if (merge_pending) {
      ++pending_merges_;
      EXPECT_EQ(next.line.value("other_parent", ""), side_head_)
          << where() << "the commit after a killed merge dropped its second parent: " << next.line.dump();
    }
    revisions_.emplace_back(next.line["revision"].get<std::string>(), snapshot(work));
  }

  std::uint64_t kills() const { return kills_; }
  std::uint64_t pending_merges() const { return pending_merges_; }

 private:
  std::string head() { return must({"log", work.string(), "--limit", "1"})["head"]; }

  // The tree holds exactly `expected`.
  void expect_tree(const Snapshot& expected, const std::string& when) {
    const Snapshot now = snapshot(work);
    for (const auto& [path, value] : expected) {
      auto found = now.find(path);
      EXPECT_TRUE(found != now.end() && found->second == value)
          << where() << when << ": " << path << (found == now.end() ? " is missing" : " holds other content")
          << content_note(work / path);
    }
    for (const auto& [path, value] : now) {
      EXPECT_TRUE(expected.count(path)) << where() << when << ": " << path << " should not be there";
    }
  }

  // An operation that answered: its revision is the head, and the files are the ones it reported.
  void check_acknowledged(const ProbeRun& answered, const std::string& new_head, const Snapshot& target) {
    switch (op_) {
      case Operation::Commit:
        EXPECT_EQ(new_head, answered.line.value("revision", "")) << where() << "the answered commit is lost";
        break;
      case Operation::Sync:
        EXPECT_EQ(new_head, target_revision_) << where() << "the answered sync is lost";
        expect_tree(target, "after an answered sync");
        break;
      case Operation::Restore:
        EXPECT_EQ(new_head, target_revision_) << where() << "the answered restore is lost";
        expect_tree(target, "after an answered restore");
        break;
      case Operation::Merge:
        if (answered.line.contains("revision")) {
          EXPECT_EQ(new_head, answered.line.value("revision", "")) << where() << "the answered merge is lost";
        }
        break;
    }
  }

  std::string commit_now(const std::string& message) {
    const std::string revision = must({"commit", work.string(), "-m", message})["revision"];
    revisions_.emplace_back(revision, snapshot(work));
    return revision;
  }

  void write_small(std::size_t i) {
    std::string bytes(1024 + random_() % 15360, '\0');
    for (char& c : bytes) c = static_cast<char>('a' + random_() % 26);
    write_bytes(work / ("small/s" + std::to_string(i) + ".txt"), bytes);
  }

  // Edits the large file in a few scattered 4 KiB spots and rewrites some small files.
  void edit_tree() {
    const stdfs::path large = work / LARGE_FILE;
    std::string bytes = read_bytes(large);
    for (int spot = 0; spot < 4; ++spot) {
      const std::size_t at = random_() % (bytes.size() - 4096);
      for (std::size_t i = 0; i < 4096; ++i) bytes[at + i] = static_cast<char>(random_());
    }
    write_bytes(large, bytes);
    for (int n = 0; n < 3; ++n) write_small(random_() % SMALL_FILES);
  }

  // Switches to the side branch, commits a new file of its own there and
  // switches back: the merge then brings that file (a new name every time, so
  // that no restore on the main line can make the merge conflict). The merge
  // may bring any file of the side branch the main line has not merged yet,
  // not only the new one: a merge killed before it recorded anything leaves
  // the main line without its file, and the next merge brings it along. So
  // the tree after the merge is the current one with any side file at its
  // side content.
  Snapshot prepare_side_commit() {
    must({"switch", work.string(), "side"});
    ++side_edits_;
    const std::string side_file = "side/notes-" + std::to_string(side_edits_) + ".txt";
    const std::string side_content = "side " + std::to_string(side_edits_) + "\n";
    write_bytes(work / side_file, side_content);
    side_files_[side_file] = digest(side_content);
    side_file_ = side_file;
    side_head_ = must({"commit", work.string(), "-m", "side " + std::to_string(side_edits_)})["revision"];
    must({"switch", work.string(), "main"});
    Snapshot merged = snapshot(work);
    for (const auto& [path, value] : side_files_) {
      if (!merged.count(path)) merged[path] = value;
    }
    return merged;
  }

  std::uint64_t seed_;
  std::mt19937_64 random_;
  std::uint64_t round_ = 0;
  Operation op_ = Operation::Commit;
  std::uint64_t kill_us_ = 0;
  bool at_answer_ = false;
  std::string target_revision_;  // a restore's or sync's revision
  std::uint64_t kills_ = 0;
  std::uint64_t pending_merges_ = 0;  // killed merges the next commit finished
  std::uint64_t side_edits_ = 0;
  Snapshot side_files_;  // every file the side branch holds of its own, at its content there
  std::string side_file_;  // the side file of the latest side commit
  std::string side_head_;  // the side branch's head after it
  // Microseconds each operation took when it ran to its end (a first guess until then).
  std::uint64_t estimates_[4] = {400000, 400000, 400000, 300000};
  std::vector<std::pair<std::string, Snapshot>> revisions_;
};

// A repository the working copy can use: a file commits, the log and verify answer.
void expect_usable(const stdfs::path& scratch, const stdfs::path& work, const std::string& when, bool verify = true) {
  write_bytes(work / "f.txt", "content of " + when);
  const ProbeRun committed = testing::run_probe({"commit", work.string(), "-m", when}, scratch);
  EXPECT_TRUE(committed.ok()) << when << ": commit: " << committed.story();
  const ProbeRun log = testing::run_probe({"log", work.string()}, scratch);
  EXPECT_TRUE(log.ok()) << when << ": log: " << log.story();
  if (log.ok() && committed.ok()) { EXPECT_EQ(log.line["head"], committed.line["revision"]) << when; }
  if (!verify) return;
  const ProbeRun verified = testing::run_probe({"verify", work.string()}, scratch);
  EXPECT_TRUE(verified.ok()) << when << ": verify: " << verified.story();
}

// A create killed before any of its file steps (a spread of its renames,
// writes and flushes to stable storage) or right after its answer: run again it
// makes the repository (or, when the killed one had finished, says one is
// there), and the repository works.
TEST(ProbeCreateKills, AKilledCreateCanBeRetried) {
  TempFolder temp;
  const stdfs::path work = temp.path() / "w";
  struct Point {
    const char* step;
    std::uint64_t every;
  };
  for (const Point point : {Point{"rename", 2}, Point{"write", 9}, Point{"sync", 13}}) {
    std::uint64_t kills = 0;
    for (std::uint64_t n = 1; n < 400; n += point.every) {
      const std::string at = std::string(point.step) + ":" + std::to_string(n);
      SCOPED_TRACE(at);
      std::error_code ec;
      stdfs::remove_all(work, ec);
      const ProbeRun killed =
          testing::run_probe({"init", work.string()}, temp.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + at});
      if (!killed.killed) {
        EXPECT_TRUE(killed.ok()) << killed.story();
        break;
      }
      ++kills;
      const ProbeRun again = testing::run_probe({"init", work.string()}, temp.path());
      EXPECT_TRUE(again.ok() || again.line.value("code", "") == "AlreadyExists") << again.story();
      expect_usable(temp.path(), work, "after a create killed at " + at, false);
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(kills, 3u) << point.step << ": the create took too few steps of this kind to be killed between them";
  }
  std::error_code ec;
  stdfs::remove_all(work, ec);
  const ProbeRun answered =
      testing::run_probe({"init", work.string()}, temp.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AFTER_ANSWER=1"});
  ASSERT_TRUE(answered.line.value("ok", false)) << answered.story();
  const ProbeRun again = testing::run_probe({"init", work.string()}, temp.path());
  EXPECT_EQ(again.line.value("code", ""), "AlreadyExists") << again.story();
  expect_usable(temp.path(), work, "after a create killed right after its answer");
}

// Two creates of one folder at once: one repository, one refusal.
TEST(ProbeCreateKills, TwoCreatesAtOnceMakeOneRepositoryAndOneRefusal) {
  TempFolder temp;
  const stdfs::path work = temp.path() / "w";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::error_code ec;
    stdfs::remove_all(work, ec);
    std::vector<stdfs::path> scratch{temp.path() / "a", temp.path() / "b"};
    for (const auto& folder : scratch) stdfs::create_directories(folder);
    ProbeRun first;
    std::thread other([&] { first = testing::run_probe({"init", work.string()}, scratch[0]); });
    const ProbeRun second = testing::run_probe({"init", work.string()}, scratch[1]);
    other.join();
    EXPECT_NE(first.ok(), second.ok()) << first.story() << " / " << second.story();
    const ProbeRun& refused = first.ok() ? second : first;
    EXPECT_EQ(refused.line.value("code", ""), "AlreadyExists") << refused.story();
    expect_usable(temp.path(), work, "after two creates at once");
    if (::testing::Test::HasFailure()) return;
  }
}

// A sync killed just before any of its flushes to stable storage stands on
// the revision it left or on its target, never between: its files and its
// head agree, a retry ends at the target and a sync back at the first one.
// A sync, a switch and a commit killed right after their answers keep what
// they answered.
TEST(ProbeSyncKills, ASyncKilledAtAnyFlushEndsOnOneRevision) {
  TempFolder temp;
  const stdfs::path work = temp.path() / "w";
  auto must = [&](const std::vector<std::string>& args) { return run_or_throw(temp.path(), args); };
  const std::string r1 = commit_three_files(temp.path(), work);
  const Snapshot first = snapshot(work);
  write_bytes(work / "a.txt", "a two, longer");
  stdfs::remove(work / "b.txt");
  write_bytes(work / "d/e.txt", "e two");
  const std::string r2 = must({"commit", work.string(), "-m", "two"})["revision"];
  const Snapshot second = snapshot(work);
  std::uint64_t kills = 0;
  for (std::uint64_t n = 1; n < 200; ++n) {
    const std::string at = "sync:" + std::to_string(n);
    SCOPED_TRACE(at);
    const ProbeRun killed =
        testing::run_probe({"sync", work.string(), r1}, temp.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AT=" + at});
    if (!killed.killed) {
      EXPECT_TRUE(killed.ok()) << killed.story();
      EXPECT_EQ(snapshot(work), first);
      break;
    }
    ++kills;
    const std::string head = must({"log", work.string(), "--limit", "1"})["head"];
    EXPECT_TRUE(head == r1 || head == r2) << head;
    if (head == r1) { EXPECT_EQ(snapshot(work), first) << "the anchor moved before the files were written"; }
    must({"sync", work.string(), r1});
    EXPECT_EQ(snapshot(work), first);
    must({"sync", work.string(), r2});
    EXPECT_EQ(snapshot(work), second);
    EXPECT_EQ(must({"log", work.string(), "--limit", "1"})["head"], r2);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(kills, 2u);
  must({"verify", work.string()});

  // Killed right after its answer, each call keeps what it answered.
  auto answer_then_die = [&](const std::vector<std::string>& args) {
    const ProbeRun r = testing::run_probe(args, temp.path(), std::nullopt, {"KESTRINE_PROBE_KILL_AFTER_ANSWER=1"});
    EXPECT_TRUE(r.killed && r.line.value("ok", false)) << args[0] << ": " << r.story();
    return r.line;
  };
  answer_then_die({"sync", work.string(), r1});
  EXPECT_EQ(must({"log", work.string(), "--limit", "1"})["head"], r1) << "the answered sync is lost";
  EXPECT_EQ(snapshot(work), first);
  answer_then_die({"sync", work.string(), r2});
  EXPECT_EQ(must({"log", work.string(), "--limit", "1"})["head"], r2) << "the answered sync is lost";
  const std::string side = must({"branch", work.string(), "side", "--from", r1})["branch"];
  const nlohmann::json switched = answer_then_die({"switch", work.string(), "side"});
  const nlohmann::json on_side = must({"log", work.string(), "--limit", "1"});
  EXPECT_EQ(on_side["branch"], side) << "the answered switch is lost";
  EXPECT_EQ(on_side["head"], r1) << "the answered switch is lost";
  EXPECT_EQ(snapshot(work), first);
  write_bytes(work / "side.txt", "on the side");
  const nlohmann::json staged = answer_then_die({"stage", work.string(), "side.txt"});
  EXPECT_EQ(must({"log", work.string(), "--limit", "1"})["staged"], staged["staged"]) << "the answered stage is lost";
  const nlohmann::json committed = answer_then_die({"commit", work.string(), "-m", "side"});
  EXPECT_EQ(must({"log", work.string(), "--limit", "1"})["head"], committed["revision"]) << "the answered commit is lost";
  EXPECT_NE(must({"files", work.string()}).dump().find("\"side.txt\""), std::string::npos) << "the staged file is lost";
  must({"verify", work.string()});
}

// A restore killed just before any of its file steps (a write, a flush, a rename: every one in
// turn) leaves the working copy on the revision it left with some of its target's files written.
// A restore onto a third revision then ends with exactly that revision's files (none of the
// killed restore's is left behind for a commit to take for an edit), and one back onto the head
// with the head's.
TEST(ProbeSyncKills, ARestoreKilledAtAnyStepLeavesNothingForARestoreElsewhere) {
  TempFolder temp;
  const stdfs::path work = temp.path() / "w";
  auto must = [&](const std::vector<std::string>& args) { return run_or_throw(temp.path(), args); };
  const std::string r1 = commit_three_files(temp.path(), work);
  write_bytes(work / "b.txt", "b two and three");
  write_bytes(work / "d/c.txt", "c two");
  const std::string r2 = must({"commit", work.string(), "-m", "two"})["revision"];
  const Snapshot second = snapshot(work);
  write_bytes(work / "d/c.txt", "c three, longer");
  write_bytes(work / "e.txt", "e three");
  const std::string r3 = must({"commit", work.string(), "-m", "three"})["revision"];
  const Snapshot third = snapshot(work);
  std::uint64_t kills = 0;
  for (const char* step : {"write", "sync", "rename"}) {
    for (std::uint64_t n = 1; n < 200; ++n) {
      const std::string at = std::string(step) + ":" + std::to_string(n);
      SCOPED_TRACE(at);
      const ProbeRun killed = testing::run_probe({"restore", work.string(), r1}, temp.path(), std::nullopt,
                                                 {"KESTRINE_PROBE_KILL_AT=" + at});
      if (!killed.killed) {
        EXPECT_TRUE(killed.ok()) << killed.story();
        must({"restore", work.string(), r3});
        EXPECT_EQ(snapshot(work), third);
        break;
      }
      ++kills;
      const std::string head = must({"log", work.string(), "--limit", "1"})["head"];
      EXPECT_TRUE(head == r1 || head == r3) << head;
      must({"restore", work.string(), r2});
      EXPECT_EQ(snapshot(work), second) << "a restore elsewhere left files of the killed one";
      must({"restore", work.string(), r3});
      EXPECT_EQ(snapshot(work), third);
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 3u);
  EXPECT_EQ(snapshot(work), third);
  must({"verify", work.string()});
}

// A restore that failed (its nth write, flush or rename fails: every one in turn) or was killed
// (just before that step) part-way, and a commit straight after it, with no restore or sync in
// between. The user had edited a file and made a new one before the restore; the restore wrote
// some of its target's files. The commit records what the user had before the restore, the
// user's files included, and nothing the stopped restore wrote; the working files are the same.
// A restore killed after it moved the working copy had written every file: the commit then
// records the restored files with the user's.
TEST(ProbeSyncKills, ACommitStraightAfterARestoreStoppedAtAnyStepRecordsTheUsersFiles) {
  TempFolder temp;
  const stdfs::path made = temp.path() / "made";
  auto must = [&](const std::vector<std::string>& args) { return run_or_throw(temp.path(), args); };
  const std::string r1 = commit_three_files(temp.path(), made);
  write_bytes(made / "b.txt", "b two and three");
  write_bytes(made / "d/c.txt", "c two");
  must({"commit", made.string(), "-m", "two"});
  write_bytes(made / "d/c.txt", "c three, longer");
  write_bytes(made / "e.txt", "e three");
  const std::string r3 = must({"commit", made.string(), "-m", "three"})["revision"];
  // The user's own work on top of the head, which the restore does not touch.
  write_bytes(made / "a.txt", "a as the user edited it");
  write_bytes(made / "mine.txt", "the user's new file");
  const Snapshot users = snapshot(made);
  // What a commit records without a restore before it, and after a whole restore.
  auto copy_of_made = [&](const std::string& name) {
    const stdfs::path work = temp.path() / name;
    stdfs::copy(made, work, stdfs::copy_options::recursive);
    return work;
  };
  auto recorded = [&](const stdfs::path& work) { return must({"files", work.string()})["files"].dump(); };
  const stdfs::path plain = copy_of_made("plain");
  must({"commit", plain.string(), "-m", "the user's work"});
  const std::string expected = recorded(plain);
  const stdfs::path whole = copy_of_made("whole");
  must({"restore", whole.string(), r1});
  const Snapshot restored = snapshot(whole);
  must({"commit", whole.string(), "-m", "the user's work"});
  const std::string expected_restored = recorded(whole);
  ASSERT_NE(expected, expected_restored);

  // Failed at every write, flush and rename; killed before every flush, where what is on record
  // is what survives.
  const std::vector<std::pair<const char*, const char*>> stops = {{"KESTRINE_PROBE_FAIL_AT", "write"},
                                                                  {"KESTRINE_PROBE_FAIL_AT", "sync"},
                                                                  {"KESTRINE_PROBE_FAIL_AT", "rename"},
                                                                  {"KESTRINE_PROBE_KILL_AT", "sync"}};
  std::uint64_t stopped = 0;
  for (const auto& [how, step] : stops) {
    {
      for (std::uint64_t n = 1; n < 200; ++n) {
        const std::string at = std::string(step) + ":" + std::to_string(n);
        SCOPED_TRACE(std::string(how) + "=" + at);
        const stdfs::path work = copy_of_made("w-" + std::to_string(stopped) + "-" + at.substr(0, at.find(':')) +
                                              std::to_string(n));
        const ProbeRun restore = testing::run_probe({"restore", work.string(), r1}, temp.path(), std::nullopt,
                                                    {std::string(how) + "=" + at});
        if (restore.ok()) {
          EXPECT_EQ(snapshot(work), restored);
          stdfs::remove_all(work);
          std::printf("%s=%s: the restore went through; %llu stopped so far\n", how, at.c_str(),
                      static_cast<unsigned long long>(stopped));
          break;
        }
        ++stopped;
        const std::string stood = must({"log", work.string(), "--limit", "1"})["head"];
        ASSERT_TRUE(stood == r1 || stood == r3) << stood;
        const nlohmann::json committed = must({"commit", work.string(), "-m", "the user's work"});
        EXPECT_EQ(committed["parent"], r3) << committed.dump();
        if (stood == r3) {
          EXPECT_EQ(recorded(work), expected) << "the commit recorded files the stopped restore wrote";
          EXPECT_EQ(snapshot(work), users) << "the user's files are not as they were before the restore";
        } else {
          EXPECT_EQ(recorded(work), expected_restored);
          EXPECT_EQ(snapshot(work), restored);
        }
        must({"verify", work.string()});
        stdfs::remove_all(work);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  EXPECT_GT(stopped, 6u);
}

// The commit after a restore onto an older revision, killed just before any
// of its flushes to stable storage: the working files are never touched, the
// working copy stands on the restored revision or on the head (the restored
// files staged over it), or the commit is made; run again it commits on top
// of the head, and what it recorded is the restored files with the edit.
TEST(ProbeSyncKills, ACommitAfterARestoreKilledAtAnyFlushEndsOnTheHead) {
  TempFolder temp;
  const stdfs::path work = temp.path() / "w";
  auto must = [&](const std::vector<std::string>& args) { return run_or_throw(temp.path(), args); };
  const std::string r1 = commit_three_files(temp.path(), work);
  write_bytes(work / "a.txt", "a two, longer");
  stdfs::remove(work / "b.txt");
  write_bytes(work / "d/e.txt", "e two");
  std::string head = must({"commit", work.string(), "-m", "two"})["revision"];
  std::uint64_t kills = 0;
  for (std::uint64_t n = 1; n < 200; ++n) {
    const std::string at = "sync:" + std::to_string(n);
    SCOPED_TRACE(at);
    must({"restore", work.string(), r1});
    write_bytes(work / "d/c.txt", "c edited after the restore " + std::to_string(n));
    const Snapshot wanted = snapshot(work);
    const ProbeRun killed = testing::run_probe({"commit", work.string(), "-m", "back to one"}, temp.path(), std::nullopt,
                                               {"KESTRINE_PROBE_KILL_AT=" + at});
    EXPECT_EQ(snapshot(work), wanted) << "a commit touched the working files";
    const nlohmann::json log = must({"log", work.string(), "--limit", "1"});
    std::string made;
    if (!killed.killed) {
      EXPECT_TRUE(killed.ok()) << killed.story();
      made = killed.line.value("revision", "");
    } else if (log["head"] != r1 && log["head"] != head) {
      made = log["head"];  // killed after the commit made its revision
    } else {
      ++kills;
      EXPECT_EQ(log["branch_head"], head) << "the branch head moved without a revision";
      made = must({"commit", work.string(), "-m", "back to one"})["revision"];
    }
    const nlohmann::json top = must({"log", work.string(), "--limit", "1"});
    ASSERT_EQ(top["head"], made) << top.dump();
    EXPECT_EQ(top["revisions"][0]["parent"], head) << "the commit is not on the head";
    EXPECT_EQ(top["branch_head"], made);
    must({"verify", work.string()});
    // What it recorded is the tree as it was: restored onto it from elsewhere, the tree comes back.
    must({"restore", work.string(), head});
    must({"restore", work.string(), made});
    EXPECT_EQ(snapshot(work), wanted);
    head = made;
    if (::testing::Test::HasFailure() || !killed.killed) break;
  }
  EXPECT_GT(kills, 2u);
}

// A merge of many text files changed on both sides, killed while it merges
// their texts (after it recorded itself, before it ends), is finished by the
// next commit with both parents: every file holds both sides' edits, whether
// its merge had ended, stood half done or not begun when the kill came; no
// side file stays; nothing is left staged (a switch goes through, a further
// commit has nothing to do). The kill lands just before the merge removes the
// side files of its nth cleanly merged file, so that file always has its
// merged text and its side files, and the files after it in the merge's
// order may not have been reached at all.
TEST(ProbeCrashCampaign, AKilledMergeFinishedByItsCommitLeavesACleanWorkingCopy) {
  constexpr int FILES = 40;
  constexpr int LINES = 2000;
  TempFolder temp;
  const stdfs::path template_work = temp.path() / "template";
  auto must = [&](const std::vector<std::string>& args) { return must_succeed(temp.path(), args); };
  auto text_file = [](int file, const std::string& edit_at_10, const std::string& edit_at_1500) {
    std::string text;
    for (int line = 0; line < LINES; ++line) {
      if (line == 10 && !edit_at_10.empty()) {
        text += edit_at_10 + " " + std::to_string(file) + "\n";
      } else if (line == 1500 && !edit_at_1500.empty()) {
        text += edit_at_1500 + " " + std::to_string(file) + "\n";
      } else {
        text += "line " + std::to_string(line) + " of file " + std::to_string(file) + "\n";
      }
    }
    return text;
  };
  auto name = [](int file) { return "f" + std::to_string(file) + ".txt"; };
  for (int f = 0; f < FILES; ++f) write_bytes(template_work / name(f), text_file(f, "", ""));
  must({"init", template_work.string()});
  const std::string base = must({"commit", template_work.string(), "-m", "base"})["revision"];
  must({"branch", template_work.string(), "side", "--from", base});
  must({"switch", template_work.string(), "side"});
  for (int f = 0; f < FILES; ++f) write_bytes(template_work / name(f), text_file(f, "SIDE", ""));
  write_bytes(template_work / "side_only.txt", "added on the side");
  const std::string side = must({"commit", template_work.string(), "-m", "side"})["revision"];
  must({"switch", template_work.string(), "main"});
  for (int f = 0; f < FILES; ++f) write_bytes(template_work / name(f), text_file(f, "", "MAIN"));
  const std::string main_head = must({"commit", template_work.string(), "-m", "main"})["revision"];
  ASSERT_FALSE(::testing::Test::HasFailure());

  for (int kill_at : {1, FILES / 2, FILES}) {
    SCOPED_TRACE("killed before the side files of cleanly merged file " + std::to_string(kill_at) + " went");
    const stdfs::path work = temp.path() / ("w" + std::to_string(kill_at));
    stdfs::copy(template_work, work, stdfs::copy_options::recursive);
    const ProbeRun killed = testing::run_probe({"merge", work.string(), "side"}, temp.path(), std::nullopt,
                                               {"KESTRINE_PROBE_KILL_AT=merge:" + std::to_string(kill_at)});
    ASSERT_TRUE(killed.killed) << killed.story();
    const nlohmann::json log = must({"log", work.string(), "--limit", "1"});
    ASSERT_FALSE(log["staged"].is_null()) << "the merge recorded itself";
    ASSERT_EQ(log["head"], main_head);
    std::size_t merged_with_sides = 0;
    std::size_t unmerged = 0;
    for (int f = 0; f < FILES; ++f) {
      const std::string held = read_bytes(work / name(f));
      bool sides = false;
      for (const char* suffix : {"~theirs", "~base", "~mine"}) sides = sides || stdfs::exists(work / (name(f) + suffix));
      if (held == text_file(f, "SIDE", "MAIN") && sides) ++merged_with_sides;
      if (held == text_file(f, "", "MAIN")) ++unmerged;
    }
    EXPECT_GE(merged_with_sides, 1u) << "the kill came between a file's merged text and its side files' removal";

    const nlohmann::json finished = must({"commit", work.string(), "-m", "finish the merge"});
    EXPECT_EQ(finished["parent"], main_head);
    EXPECT_EQ(finished.value("other_parent", ""), side) << finished.dump();
    EXPECT_TRUE(must({"log", work.string(), "--limit", "1"})["staged"].is_null()) << "a staged state stays anchored";
    for (int f = 0; f < FILES; ++f) {
      EXPECT_EQ(read_bytes(work / name(f)), text_file(f, "SIDE", "MAIN")) << name(f) << " lost a side's edit";
      for (const char* suffix : {"~theirs", "~base", "~mine"}) {
        EXPECT_FALSE(stdfs::exists(work / (name(f) + suffix))) << name(f) << suffix << " stays";
      }
    }
    EXPECT_EQ(read_bytes(work / "side_only.txt"), "added on the side");
    std::printf("killed merge at merge:%d: %zu files merged with their side files, %zu not merged yet\n", kill_at,
                merged_with_sides, unmerged);
    // The commit holds what the working files hold.
    const nlohmann::json files = must({"files", work.string()});
    EXPECT_EQ(files["files"].size(), static_cast<std::size_t>(FILES + 1)) << files.dump();
    const ProbeRun again = testing::run_probe({"commit", work.string(), "-m", "nothing"}, temp.path());
    EXPECT_EQ(again.line.value("code", ""), "NothingStaged") << again.story();
    must({"switch", work.string(), "side"});
    must({"switch", work.string(), "main"});
    EXPECT_EQ(read_bytes(work / name(0)), text_file(0, "SIDE", "MAIN"));
    must({"verify", work.string()});
    if (::testing::Test::HasFailure()) return;
  }
}

// A killed merge whose file both sides changed in the same lines: the
// finishing commit never takes the file as it stands (its first parent's
// text, or the merge's conflict blocks) but stops on the conflict, naming
// the file, with both sides' texts in the working file and its side files.
TEST(ProbeCrashCampaign, AKilledMergeLeavesItsConflictForTheCommitToReport) {
  TempFolder temp;
  const stdfs::path work = temp.path() / "w";
  auto must = [&](const std::vector<std::string>& args) { return must_succeed(temp.path(), args); };
  write_bytes(work / "clean.txt", lines("clean"));
  write_bytes(work / "x_conflict.txt", lines("base"));
  must({"init", work.string()});
  const std::string base = must({"commit", work.string(), "-m", "base"})["revision"];
  must({"branch", work.string(), "side", "--from", base});
  must({"switch", work.string(), "side"});
  write_bytes(work / "clean.txt", lines("clean, side"));
  write_bytes(work / "x_conflict.txt", lines("theirs"));
  must({"commit", work.string(), "-m", "side"});
  must({"switch", work.string(), "main"});
  std::string main_clean = lines("clean");
  main_clean += "main's last line\n";
  write_bytes(work / "clean.txt", main_clean);
  write_bytes(work / "x_conflict.txt", lines("mine"));
  const std::string main_head = must({"commit", work.string(), "-m", "main"})["revision"];
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Killed at the one clean file's side files: the conflicting file may or may not have been reached.
  const ProbeRun killed = testing::run_probe({"merge", work.string(), "side"}, temp.path(), std::nullopt,
                                             {"KESTRINE_PROBE_KILL_AT=merge:1"});
  ASSERT_TRUE(killed.killed) << killed.story();
  const ProbeRun finishing = testing::run_probe({"commit", work.string(), "-m", "finish"}, temp.path());
  EXPECT_EQ(finishing.exit_code, 1) << finishing.story();
  EXPECT_EQ(finishing.line.value("code", ""), "Conflict") << finishing.story();
  EXPECT_NE(finishing.line.value("error", "").find("x_conflict.txt"), std::string::npos) << finishing.story();
  EXPECT_EQ(must({"log", work.string(), "--limit", "1"})["head"], main_head) << "nothing committed";
  const std::string held = read_bytes(work / "x_conflict.txt");
  EXPECT_NE(held.find("mine"), std::string::npos) << held.substr(0, 200);
  EXPECT_NE(held.find("theirs"), std::string::npos) << held.substr(0, 200);
  EXPECT_TRUE(stdfs::exists(work / "x_conflict.txt~theirs"));
  EXPECT_EQ(read_bytes(work / "clean.txt"), lines("clean, side") + "main's last line\n");
  // A second try stops the same way.
  const ProbeRun again = testing::run_probe({"commit", work.string(), "-m", "finish"}, temp.path());
  EXPECT_EQ(again.line.value("code", ""), "Conflict") << again.story();
}

// A file one side deleted and the other edited: the commit after the merge
// stops on it, naming it, whether the merge ended (answering that it left
// conflicts) or was killed at its first cleanly merged file, and it does so
// again on the next try; nothing is committed, and the edited side's text
// stays (in the file, or beside the deleted one as its "~theirs").
TEST(ProbeCrashCampaign, AFileDeletedOnOneSideAndEditedOnTheOtherStopsTheCommit) {
  struct Row {
    const char* name;
    bool deleted_here;  // else edited here and deleted on the side
    bool killed;
  };
  const Row rows[] = {{"deleted here, merged", true, false},
                      {"deleted here, killed at its first cleanly merged file", true, true},
                      {"deleted on the side, merged", false, false},
                      {"deleted on the side, killed at its first cleanly merged file", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder temp;
    const stdfs::path work = temp.path() / "w";
    auto must = [&](const std::vector<std::string>& args) { return must_succeed(temp.path(), args); };
    const stdfs::path notes = work / "notes.txt";
    write_bytes(work / "clean.txt", lines("clean"));
    write_bytes(notes, lines("base"));
    must({"init", work.string()});
    const std::string base = must({"commit", work.string(), "-m", "base"})["revision"];
    must({"branch", work.string(), "side", "--from", base});
    must({"switch", work.string(), "side"});
    write_bytes(work / "clean.txt", lines("clean, side"));
    if (row.deleted_here) {
      write_bytes(notes, lines("edited on the side"));
    } else {
      stdfs::remove(notes);
    }
    must({"commit", work.string(), "-m", "side"});
    must({"switch", work.string(), "main"});
    write_bytes(work / "clean.txt", lines("clean") + "main's last line\n");
    if (row.deleted_here) {
      stdfs::remove(notes);
    } else {
      write_bytes(notes, lines("edited on main"));
    }
    const std::string main_head = must({"commit", work.string(), "-m", "main"})["revision"];
    ASSERT_FALSE(::testing::Test::HasFailure());

    if (row.killed) {
      const ProbeRun merge = testing::run_probe({"merge", work.string(), "side"}, temp.path(), std::nullopt,
                                                {"KESTRINE_PROBE_KILL_AT=merge:1"});
      ASSERT_TRUE(merge.killed) << merge.story();
    } else {
      const ProbeRun merge = testing::run_probe({"merge", work.string(), "side"}, temp.path());
      EXPECT_EQ(merge.line.value("code", ""), "Conflict") << merge.story();
      EXPECT_EQ(merge.line.value("error", ""), "the merge left conflicts") << merge.story();
      EXPECT_EQ(merge.line.value("conflicts", nlohmann::json::array()), nlohmann::json::array({"notes.txt"}))
          << merge.story();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      const ProbeRun finishing = testing::run_probe({"commit", work.string(), "-m", "finish"}, temp.path());
      EXPECT_EQ(finishing.exit_code, 1) << "attempt " << attempt << ": " << finishing.story();
      EXPECT_EQ(finishing.line.value("code", ""), "Conflict") << finishing.story();
      EXPECT_EQ(finishing.line.value("error", ""), "committing: Unable to commit when notes.txt is still in conflict")
          << finishing.story();
      EXPECT_EQ(must({"log", work.string(), "--limit", "1"})["head"], main_head) << "nothing committed";
    }
    if (row.deleted_here) {
      EXPECT_FALSE(stdfs::exists(notes));
      EXPECT_EQ(read_bytes(work / "notes.txt~theirs"), lines("edited on the side"));
    } else {
      EXPECT_EQ(read_bytes(notes), lines("edited on main"));
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// The merge writes the other side's own changes before the text merges: a
// kill before them leaves the working copy as it was. The finishing commit
// makes them: a file only the other side changed takes its version, one it
// added is added, one it deleted is deleted; the first parent's own changes
// stay.
TEST(ProbeCrashCampaign, AKilledMergeFinishesTheChangesItHadNotWritten) {
  TempFolder temp;
  const stdfs::path work = temp.path() / "w";
  auto must = [&](const std::vector<std::string>& args) { return must_succeed(temp.path(), args); };
  write_bytes(work / "both.txt", lines("both"));
  write_bytes(work / "theirs_changes.txt", "before");
  write_bytes(work / "theirs_deletes.txt", "doomed");
  write_bytes(work / "mine_changes.txt", "before");
  must({"init", work.string()});
  const std::string base = must({"commit", work.string(), "-m", "base"})["revision"];
  must({"branch", work.string(), "side", "--from", base});
  must({"switch", work.string(), "side"});
  write_bytes(work / "both.txt", lines("both, side"));
  write_bytes(work / "theirs_changes.txt", "changed on the side");
  stdfs::remove(work / "theirs_deletes.txt");
  write_bytes(work / "d/theirs_adds.txt", "added on the side");
  const std::string side = must({"commit", work.string(), "-m", "side"})["revision"];
  must({"switch", work.string(), "main"});
  std::string main_both = lines("both");
  main_both += "main's last line\n";
  write_bytes(work / "both.txt", main_both);
  write_bytes(work / "mine_changes.txt", "changed on main");
  const std::string main_head = must({"commit", work.string(), "-m", "main"})["revision"];
  ASSERT_FALSE(::testing::Test::HasFailure());

  const ProbeRun killed = testing::run_probe({"merge", work.string(), "side"}, temp.path(), std::nullopt,
                                             {"KESTRINE_PROBE_KILL_AT=merge:1"});
  ASSERT_TRUE(killed.killed) << killed.story();
  // As a kill before the merge wrote these files leaves them. (The folder the merge made stays:
  // removing it would be the user's own removal of what the merge wrote, which the finishing
  // commit keeps, with a warning.)
  write_bytes(work / "theirs_changes.txt", "before");
  write_bytes(work / "theirs_deletes.txt", "doomed");
  const nlohmann::json finished = must({"commit", work.string(), "-m", "finish"});
  EXPECT_TRUE(finished.value("warnings", nlohmann::json::array()).empty()) << finished.dump();
  EXPECT_EQ(finished["parent"], main_head);
  EXPECT_EQ(finished.value("other_parent", ""), side);
  EXPECT_EQ(read_bytes(work / "both.txt"), lines("both, side") + "main's last line\n");
  EXPECT_EQ(read_bytes(work / "theirs_changes.txt"), "changed on the side");
  EXPECT_EQ(read_bytes(work / "d/theirs_adds.txt"), "added on the side");
  EXPECT_FALSE(stdfs::exists(work / "theirs_deletes.txt"));
  EXPECT_EQ(read_bytes(work / "mine_changes.txt"), "changed on main");
  std::vector<std::string> paths;
  const nlohmann::json listed = must({"files", work.string()});
  for (const auto& f : listed["files"]) {
    if (!f.contains("folder")) paths.push_back(f["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"both.txt", "d/theirs_adds.txt", "mine_changes.txt", "theirs_changes.txt"}));
  const ProbeRun again = testing::run_probe({"commit", work.string(), "-m", "nothing"}, temp.path());
  EXPECT_EQ(again.line.value("code", ""), "NothingStaged") << again.story();
  must({"verify", work.string()});
}

TEST(ProbeCrashCampaign, EveryKillLeavesAnOpenableWholeRepository) {
  const std::uint64_t rounds = env_number("KESTRINE_PROBE_CAMPAIGN_ROUNDS", 20);
  const std::uint64_t seed = env_number("KESTRINE_PROBE_CAMPAIGN_SEED", 1);
  std::printf("crash campaign: seed %llu, %llu rounds\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(rounds));
  Campaign campaign(seed);
  ASSERT_NO_THROW(campaign.set_up());
  for (std::uint64_t i = 0; i < rounds; ++i) {
    campaign.round(i);
    if (::testing::Test::HasFailure()) {
      std::printf("crash campaign: stopped after round %llu; replay with KESTRINE_PROBE_CAMPAIGN_SEED=%llu\n",
                  static_cast<unsigned long long>(i), static_cast<unsigned long long>(seed));
      return;
    }
  }
  std::printf("crash campaign: %llu of %llu operations killed before their end, %llu killed merges finished by the "
              "next commit\n",
              static_cast<unsigned long long>(campaign.kills()), static_cast<unsigned long long>(rounds),
              static_cast<unsigned long long>(campaign.pending_merges()));
}

}  // namespace
}  // namespace kestrine::probe
