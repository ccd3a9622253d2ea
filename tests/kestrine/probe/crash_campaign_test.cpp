// The crash campaign: kestrine-probe commits, restores and merges a working
// copy that holds one large file and small ones, and is killed with SIGKILL at
// a random moment of each operation. After every kill the repository must
// open and verify, its head must be the revision from before the operation or
// one the operation made on top of it, every file in the tree must be whole
// (its content from before the operation or the one the operation writes),
// the large file must be at its path, and the next commit must succeed; a
// merge that wrote its files, killed or not, ends in a revision whose second
// parent is the merged branch (at once, or through that next commit).
//
// KESTRINE_PROBE_CAMPAIGN_ROUNDS sets the number of rounds (default 30, about
// two minutes on a loaded machine; `make test-loop` runs 60 and
// `make test-campaign` CAMPAIGN_ROUNDS) and
// KESTRINE_PROBE_CAMPAIGN_SEED the seed (default 1; "time" takes one from the
// clock, as `make test-loop` and `make test-campaign` do). Every failure names
// the seed and the round, and the campaign stops after the first failing
// round, so that `KESTRINE_PROBE_CAMPAIGN_SEED=<seed>` replays the same
// operations (the kill moments follow the real clock, so a replay comes
// close, not exactly).
#include <gtest/gtest.h>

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
#include <string>
#include <string_view>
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

enum class Operation { Commit, Restore, Merge };
const char* operation_name(Operation op) {
  switch (op) {
    case Operation::Commit:
      return "commit";
    case Operation::Restore:
      return "restore";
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
               std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
    return testing::run_probe(args, temp.path(), kill_after);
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
    op_ = pick < 4 ? Operation::Commit : pick < 7 ? Operation::Restore : Operation::Merge;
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
      case Operation::Restore: {
        const auto& picked = revisions_[random_() % revisions_.size()];
        target = picked.second;
        args = {"restore", work.string(), picked.first};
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
    const ProbeRun killed = run(args, std::chrono::microseconds(kill_us_));
    if (!killed.killed) {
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
    if (new_head != head_before) {
      EXPECT_NE(op_, Operation::Restore) << where() << "a restore moved the head";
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

    // The next commit succeeds, with a fresh marker so that there is always a change.
    write_bytes(work / MARKER_FILE, "after round " + std::to_string(index) + "\n");
    const ProbeRun next = run({"commit", work.string(), "-m", "after round " + std::to_string(index)});
    ASSERT_TRUE(next.ok()) << where() << "the next commit: " << next.story();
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
  std::uint64_t kills_ = 0;
  std::uint64_t pending_merges_ = 0;  // killed merges the next commit finished
  std::uint64_t side_edits_ = 0;
  Snapshot side_files_;  // every file the side branch holds of its own, at its content there
  std::string side_file_;  // the side file of the latest side commit
  std::string side_head_;  // the side branch's head after it
  // Microseconds each operation took when it ran to its end (a first guess until then).
  std::uint64_t estimates_[3] = {400000, 400000, 300000};
  std::vector<std::pair<std::string, Snapshot>> revisions_;
};

// A merge of many text files changed on both sides, killed with SIGKILL
// while it merges their texts (after it recorded itself, before it ends), is
// finished by the next commit with both parents; that commit leaves nothing
// staged (a switch goes through, a further commit has nothing to do) and no
// side file beside a file whose merge had ended cleanly. The kill moments
// follow the real clock: they are spread over the merge's own run time until
// one lands in the merge, and the test fails when none does.
TEST(ProbeCrashCampaign, AKilledMergeFinishedByItsCommitLeavesACleanWorkingCopy) {
  constexpr int FILES = 40;
  constexpr int LINES = 20000;  // long enough for a kill to land among the text merges
  TempFolder temp;
  const stdfs::path template_work = temp.path() / "template";
  auto run = [&](const std::vector<std::string>& args, std::optional<std::chrono::microseconds> kill_after = {}) {
    return testing::run_probe(args, temp.path(), kill_after);
  };
  auto must = [&](const std::vector<std::string>& args) {
    const ProbeRun r = run(args);
    EXPECT_TRUE(r.ok()) << args[0] << ": " << r.story();
    return r.line;
  };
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
  const std::string side = must({"commit", template_work.string(), "-m", "side"})["revision"];
  must({"switch", template_work.string(), "main"});
  for (int f = 0; f < FILES; ++f) write_bytes(template_work / name(f), text_file(f, "", "MAIN"));
  const std::string main_head = must({"commit", template_work.string(), "-m", "main"})["revision"];
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The merge's run time, from a merge that runs to its end.
  const stdfs::path timed = temp.path() / "timed";
  stdfs::copy(template_work, timed, stdfs::copy_options::recursive);
  const ProbeRun whole = run({"merge", timed.string(), "side"});
  ASSERT_TRUE(whole.ok()) << whole.story();
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole.elapsed);

  bool landed = false;       // a kill came between the merge's record and its end
  bool landed_mixed = false;  // and some merged files still had their side files
  for (int attempt = 0; attempt < 40 && !landed_mixed; ++attempt) {
    const stdfs::path work = temp.path() / ("w" + std::to_string(attempt));
    stdfs::copy(template_work, work, stdfs::copy_options::recursive);
    const auto delay = span * (30 + (attempt * 37) % 70) / 100;
    const ProbeRun killed = run({"merge", work.string(), "side"}, delay);
    if (!killed.killed) continue;
    const nlohmann::json log = must({"log", work.string(), "--limit", "1"});
    if (log["staged"].is_null() || log["head"] != main_head) continue;  // killed before it recorded itself
    landed = true;
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " + std::to_string(span.count()));
    // Files whose text merge had ended, their side files still beside them.
    std::size_t merged_with_sides = 0;
    for (int f = 0; f < FILES; ++f) {
      if (read_bytes(work / name(f)).find("SIDE " + std::to_string(f) + "\n") == std::string::npos) continue;
      bool sides = false;
      for (const char* suffix : {"~theirs", "~base", "~mine"}) sides = sides || stdfs::exists(work / (name(f) + suffix));
      if (sides) ++merged_with_sides;
    }

    const nlohmann::json finished = must({"commit", work.string(), "-m", "finish the merge"});
    EXPECT_EQ(finished["parent"], main_head);
    EXPECT_EQ(finished.value("other_parent", ""), side) << finished.dump();
    EXPECT_TRUE(must({"log", work.string(), "--limit", "1"})["staged"].is_null()) << "a staged state stays anchored";
    std::size_t merged_clean = 0;
    for (int f = 0; f < FILES; ++f) {
      const std::string held = read_bytes(work / name(f));
      const bool merged = held.find("SIDE " + std::to_string(f) + "\n") != std::string::npos;
      if (!merged) continue;
      ++merged_clean;
      EXPECT_EQ(held, text_file(f, "SIDE", "MAIN")) << name(f);
      for (const char* suffix : {"~theirs", "~base", "~mine"}) {
        EXPECT_FALSE(stdfs::exists(work / (name(f) + suffix))) << name(f) << suffix << " of a clean merge stays";
      }
    }
    std::printf("killed merge: %zu of %d files merged when the kill came, %zu of them with their side files\n",
                merged_clean, FILES, merged_with_sides);
    landed_mixed = merged_with_sides > 0;
    const ProbeRun again = run({"commit", work.string(), "-m", "nothing"});
    EXPECT_EQ(again.line.value("code", ""), "NothingStaged") << again.story();
    must({"switch", work.string(), "side"});
    must({"verify", work.string()});
  }
  EXPECT_TRUE(landed) << "no kill landed between the merge's record and its end (" << span.count() << " us)";
  EXPECT_TRUE(landed_mixed) << "no kill landed among the text merges";
}

TEST(ProbeCrashCampaign, EveryKillLeavesAnOpenableWholeRepository) {
  const std::uint64_t rounds = env_number("KESTRINE_PROBE_CAMPAIGN_ROUNDS", 30);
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
