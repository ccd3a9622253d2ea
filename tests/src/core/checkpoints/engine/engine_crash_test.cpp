// The checkpoint engine killed with SIGKILL: the engine over the library runs as its own program
// (crash_helper) and is killed inside a restore between its steps (after the pre-restore commit,
// after the target's scene was written out, right after the answer), inside a turn's commit
// (after its stage), and in the state a restore of an older build left when killed between its
// syncs (the working copy on the target). After every kill each acknowledged checkpoint is
// listed, every listed checkpoint restores byte-exact, and the next commit and prune succeed.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vellumo::tests::checkpoints {
namespace {

namespace fs = std::filesystem;

struct HelperRun {
  bool killed = false;  // ended by SIGKILL
  int exit_code = -1;
  std::string out;
  std::string err;
  std::string story() const {
    return (killed ? std::string("killed") : "exit " + std::to_string(exit_code)) + " out: " + out + " err: " + err;
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The answer's line: the last one the helper printed (warnings go to the same output before it).
std::string answer_line(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class EngineCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/ck-engine-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    temp_ = base;
    root_ = temp_ / "data" / "kestrine-checkpoints";
    blend_ = temp_ / "art" / "ship.blend";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  // One run of the helper; `kill_after` names the step after which it kills itself.
  HelperRun helper(const std::vector<std::string>& args, const std::string& kill_after = "",
                   const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv_text = {CRASH_HELPER_PATH, root_.string(), blend_.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("CRASH_HELPER_")) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("KESTRINE_GLOBAL_PATH=" + (temp_ / "kestrine-global").string());
    env_text.push_back("KESTRINE_USE_SERVICE=0");
    if (!kill_after.empty()) env_text.push_back("CRASH_HELPER_KILL_AFTER=" + kill_after);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    const fs::path out = temp_ / "helper.out", err = temp_ / "helper.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    HelperRun run;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      run.err = "spawn failed";
      return run;
    }
    // Bounded: a helper that hangs is killed after two minutes and fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        run.err = "hung; ";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err += slurp(err);
    return run;
  }

  // The listing: id to number and kind, from the lines "{id} {seq} {kind}" (warnings go to the
  // same output).
  std::map<std::string, std::pair<std::uint64_t, std::string>> numbered(const std::string& when = {}) {
    const HelperRun run = helper({"list"});
    EXPECT_EQ(run.exit_code, 0) << when << (when.empty() ? "" : ": ") << run.story();
    std::map<std::string, std::pair<std::uint64_t, std::string>> ids;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string id, seq, kind, more;
      if (!(words >> id >> seq >> kind) || (words >> more) || id.size() != 64) continue;
      if (kind != "turn" && kind != "pre_restore") continue;
      ids[id] = {std::stoull(seq), kind};
    }
    return ids;
  }

  // The listing: id to kind.
  std::map<std::string, std::string> listed() {
    std::map<std::string, std::string> ids;
    for (const auto& [id, entry] : numbered()) ids[id] = entry.second;
    return ids;
  }

  // A turn with the user's file holding `content`; remembers the acknowledged checkpoint.
  void turn(const std::string& content) {
    write_file(blend_, content);
    const HelperRun run = helper({"commit"});
    ASSERT_EQ(run.exit_code, 0) << run.story();
    acknowledged_[answer_line(run.out).substr(0, 64)] = content;
  }

  // Every acknowledged checkpoint is listed and restores byte-exact; each restore's pre-restore
  // checkpoint is acknowledged in turn and holds the file the restore replaced.
  void expect_everything_restores(const std::string& when) {
    const auto ids = listed();
    for (const auto& [id, content] : acknowledged_) EXPECT_TRUE(ids.contains(id)) << when << ": " << id << " missing";
    const auto expected = acknowledged_;
    for (const auto& [id, content] : expected) {
      const std::string before = "user file before restoring " + id.substr(0, 8);
      write_file(blend_, before);
      const HelperRun run = helper({"restore", id});
      ASSERT_EQ(run.exit_code, 0) << when << ": restore of " << id << ": " << run.story();
      EXPECT_EQ(slurp(blend_), content) << when << ": restore of " << id;
      acknowledged_[answer_line(run.out).substr(0, 64)] = before;
    }
  }

  fs::path temp_;
  fs::path root_;
  fs::path blend_;
  std::map<std::string, std::string> acknowledged_;  // checkpoint id to its scene
};

std::string scene(int n) {
  std::string bytes(256u << 10, '\0');
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(n + 1);
  for (char& byte : bytes) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    byte = static_cast<char>(seed);
  }
  return bytes;
}

TEST_F(EngineCrashTest, AKilledRestoreLosesNoCheckpoint) {
  for (int n = 1; n <= 4; ++n) turn(scene(n));
  std::vector<std::string> turns;
  for (const auto& entry : listed()) turns.push_back(entry.first);
  ASSERT_EQ(turns.size(), 4u);
  const std::string second = [&] {
    for (const auto& [id, content] : acknowledged_) {
      if (content == scene(2)) return id;
    }
    return std::string();
  }();
  // Killed inside a restore of the second checkpoint, between its steps and after its answer
  // ("scene put": the user's file already has its second name in the working copy, not yet
  // renamed into place; the next turn and restore must never write through that name).
  for (const std::string step : {"scene put", "file::stage", "revision::commit", "file::write", "answer"}) {
    write_file(blend_, "user edit before the killed restore at " + step);
    const HelperRun run = helper({"restore", second}, step);
    ASSERT_TRUE(run.killed) << step << ": " << run.story();
    if (step == "answer") {
      acknowledged_[answer_line(run.out).substr(0, 64)] = "user edit before the killed restore at " + step;
      EXPECT_EQ(slurp(blend_), scene(2));
    } else {
      EXPECT_EQ(slurp(blend_), "user edit before the killed restore at " + step) << step << ": the user's file";
    }
    expect_everything_restores("after a kill after " + step);
    turn(scene(10 + static_cast<int>(step.size())));
  }
  // Killed inside a turn's commit, after its stage: the turn was not acknowledged, nothing else
  // is lost, and the same scene commits on the next turn.
  write_file(blend_, scene(40));
  const HelperRun killed_commit = helper({"commit"}, "file::stage");
  ASSERT_TRUE(killed_commit.killed) << killed_commit.story();
  turn(scene(40));
  expect_everything_restores("after a kill inside a commit");
  const HelperRun pruned = helper({"prune", "3"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.story();
}

// The state a restore of an older build left when it was killed between its syncs: the working
// copy on the restored checkpoint. The listing still shows everything, the next restore and the
// next turn go on top of the head, and the next prune succeeds.
// A scene of the longest name its folder can hold: a restore killed once its scene was written
// under the temporary name (and before that name was renamed over the scene) leaves that name
// behind; the next turn removes it, and so does the next restore, each leaving the folder holding
// the scene alone.
TEST_F(EngineCrashTest, AKilledRestoresTemporaryIsGoneAfterTheNextCall) {
  const long longest = ::pathconf(temp_.c_str(), _PC_NAME_MAX);
  blend_ = temp_ / "art" / (std::string(static_cast<std::size_t>(longest) - 6, 's') + ".blend");
  for (int n = 1; n <= 2; ++n) turn(scene(n));
  const std::string first = acknowledged_.begin()->second == scene(1) ? acknowledged_.begin()->first
                                                                      : std::prev(acknowledged_.end())->first;
  auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(blend_.parent_path())) names.push_back(entry.path().filename());
    return names;
  };
  const std::vector<std::string> alone{blend_.filename().string()};
  for (const std::string_view next : {"turn", "restore"}) {
    const std::string edit = "user edit before a killed restore, then a " + std::string(next);
    write_file(blend_, edit);
    const HelperRun killed = helper({"restore", first}, "file::write");
    ASSERT_TRUE(killed.killed) << killed.story();
    EXPECT_EQ(slurp(blend_), edit);
    EXPECT_EQ(beside().size(), 2u) << "the killed restore left its scene under the temporary name";
    if (next == "turn") {
      turn(scene(3));
    } else {
      const HelperRun run = helper({"restore", first});
      ASSERT_EQ(run.exit_code, 0) << run.story();
      EXPECT_EQ(slurp(blend_), scene(1));
    }
    EXPECT_EQ(beside(), alone) << "after the next " << next;
  }
}

TEST_F(EngineCrashTest, AWorkingCopyLeftOnTheTargetHidesNothing) {
  for (int n = 1; n <= 4; ++n) turn(scene(n));
  std::string second;
  for (const auto& [id, content] : acknowledged_) {
    if (content == scene(2)) second = id;
  }
  const HelperRun synced = helper({"sync", second});
  ASSERT_EQ(synced.exit_code, 0) << synced.story();
  EXPECT_EQ(listed().size(), 4u);
  expect_everything_restores("with the working copy left on the target");
  ASSERT_EQ(helper({"sync", second}).exit_code, 0);
  turn(scene(5));
  EXPECT_EQ(listed().size(), acknowledged_.size());
  const HelperRun pruned = helper({"prune", "2"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.story();
}

// A turn killed between putting its scene into the working copy and its commit (after the stage,
// and before it) recorded nothing: the next turn with that very scene is no "unchanged" turn, and
// neither is one with another scene; both are committed, and every checkpoint restores byte-exact.
// After a turn that was committed, the same scene is unchanged again, in a fresh process too.
TEST_F(EngineCrashTest, AKilledTurnIsNeverTakenForTheHead) {
  turn(scene(1));
  int next = 2;
  for (const std::string step : {"file::stage", "revision::commit"}) {
    SCOPED_TRACE("killed after " + step);
    for (const bool same_scene : {true, false}) {
      const std::string killed_scene = scene(next++);
      write_file(blend_, killed_scene);
      const HelperRun killed = helper({"commit"}, step);
      ASSERT_TRUE(killed.killed) << killed.story();
      const std::string next_scene = same_scene ? killed_scene : scene(next++);
      write_file(blend_, next_scene);
      const HelperRun judged = helper({"same"});
      ASSERT_EQ(judged.exit_code, 0) << judged.story();
      if (step == "revision::commit" && same_scene) {
        // The commit was made, only its answer was lost: the head holds the scene.
        EXPECT_TRUE(answer_line(judged.out).starts_with("unchanged ")) << judged.out;
        continue;
      }
      EXPECT_EQ(answer_line(judged.out), "changed") << "a scene that is in no checkpoint was called unchanged";
      turn(next_scene);
      const HelperRun again = helper({"same"});
      ASSERT_EQ(again.exit_code, 0) << again.story();
      EXPECT_TRUE(answer_line(again.out).starts_with("unchanged ")) << again.out;
    }
  }
  expect_everything_restores("after killed turns");
}

// A turn over a working copy left off its head, killed after each step of its sync back and of
// its commit: the next turn always commits, on top of the newest revision, and every
// acknowledged checkpoint restores byte-exact.
TEST_F(EngineCrashTest, AKillAtAnyStepOfATurnAndItsSyncBackLeavesTheNextTurnCommitting) {
  for (int n = 1; n <= 3; ++n) turn(scene(n));
  const std::string oldest = [&] {
    for (const auto& [id, content] : acknowledged_) {
      if (content == scene(1)) return id;
    }
    return std::string();
  }();
  int next = 10;
  for (const std::string step : {"revision::sync", "file::stage", "revision::commit", "answer"}) {
    SCOPED_TRACE("killed after " + step);
    ASSERT_EQ(helper({"sync", oldest}).exit_code, 0);
    const std::string killed_scene = scene(next++);
    write_file(blend_, killed_scene);
    const HelperRun killed = helper({"commit"}, step);
    ASSERT_TRUE(killed.killed) << killed.story();
    if (step == "answer") acknowledged_[answer_line(killed.out).substr(0, 64)] = killed_scene;
    const std::size_t before = listed().size();
    turn(scene(next++));
    EXPECT_EQ(listed().size(), before + 1) << "the next turn made one checkpoint";
  }
  expect_everything_restores("after turns killed over a working copy off its head");
}

// A turn killed before its record of the newest checkpoint is written (after its commit) or while
// it is (its temporary file flushed, not yet renamed) leaves the record behind the head: the next
// call writes it again from the head, nothing is lost, and the next turn is numbered after the
// head. The keyed store put back afterwards to its copy from before those turns is moved forward
// to the newest checkpoint acknowledged, also when the call that moves it is killed right after.
TEST_F(EngineCrashTest, AKillAroundTheRecordOfTheNewestCheckpointLosesNoCheckpointToAnOlderHead) {
  turn(scene(1));
  turn(scene(2));
  fs::path project;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.is_directory() && entry.path().filename().string().front() != '.') project = entry.path();
  }
  ASSERT_FALSE(project.empty());
  const fs::path mutable_store = project / "repo" / ".kestrine" / "mutable";
  const fs::path record = project / "newest_checkpoint.json";
  const fs::path saved = temp_ / "mutable-after-2";
  fs::copy(mutable_store, saved, fs::copy_options::recursive);
  int next = 3;
  std::size_t given = 2;  // checkpoint numbers given so far
  for (const std::string step : {"revision::commit", "record put", "answer"}) {
    SCOPED_TRACE("killed after " + step);
    const std::string killed_scene = scene(next++);
    write_file(blend_, killed_scene);
    const HelperRun killed = helper({"commit"}, step);
    ASSERT_TRUE(killed.killed) << killed.story();
    ++given;  // the commit was made, acknowledged or not
    if (step == "answer") acknowledged_[answer_line(killed.out).substr(0, 64)] = killed_scene;
    EXPECT_EQ(listed().size(), given);
    // The listing wrote the record again from the head (the last line it lists).
    const HelperRun list = helper({"list"});
    ASSERT_EQ(list.exit_code, 0) << list.story();
    const std::string newest = answer_line(list.out).substr(0, 64);
    EXPECT_NE(slurp(record).find(newest), std::string::npos) << "the record lags behind the head";
    write_file(blend_, scene(next++));
    const HelperRun made = helper({"commit"});
    ASSERT_EQ(made.exit_code, 0) << made.story();
    acknowledged_[answer_line(made.out).substr(0, 64)] = scene(next - 1);
    EXPECT_EQ(answer_line(made.out).substr(65), std::to_string(++given)) << "numbered after the head";
  }
  for (const std::string kill : {"branch::reset", ""}) {
    SCOPED_TRACE(kill.empty() ? "moved forward" : "killed after moving it forward");
    fs::remove_all(mutable_store);
    fs::copy(saved, mutable_store, fs::copy_options::recursive);
    if (!kill.empty()) {
      const HelperRun killed = helper({"list"}, kill);
      ASSERT_TRUE(killed.killed) << killed.story();
    }
    EXPECT_EQ(listed().size(), given);
    write_file(blend_, scene(next++));
    const HelperRun made = helper({"commit"});
    ASSERT_EQ(made.exit_code, 0) << made.story();
    acknowledged_[answer_line(made.out).substr(0, 64)] = scene(next - 1);
    EXPECT_EQ(answer_line(made.out).substr(65), std::to_string(++given)) << "a number given before";
  }
  expect_everything_restores("after kills around the record");
}

// A turn killed after each of its steps (its record written in the working copy's turns folder,
// the stage, the commit, the record of the working copy's scene, the record of the newest
// checkpoint, the record of the newest acknowledged turn, the answer), and then either left as it
// is or with the keyed store, newest_checkpoint.json and head_scene.json put back together to
// their copies after the turn before it (a backup tool's copy of them), so that the killed turn,
// if it was made, is the one checkpoint lost, with no thumbnail or scene graph to tell it. The
// model: the turn was acknowledged only once it answered; its commit was made from the commit on;
// a put-back loses a commit it did not acknowledge. The listing answers (no false damage), holds
// every acknowledged checkpoint under its number (one lost by the put-back is found again: the
// record of the acknowledged turn names it, and the head goes forward to it), and the next turn
// commits on top of it, never under a number given to an acknowledged checkpoint.
TEST_F(EngineCrashTest, AKillBetweenAnyTwoStepsOfATurnGivesNoNumberTwiceAndTellsNoFalseDamage) {
  const std::vector<std::string> steps = {"turn record put",  "file::stage", "revision::commit", "scene record put",
                                          "record put",       "acknowledged put", "answer"};
  const auto committed_from =
      std::find(steps.begin(), steps.end(), std::string("revision::commit")) - steps.begin();
  // The numbers of the listing, id to number, from the lines "{id} {seq} {kind}".
  auto numbers = [&](const HelperRun& run) {
    std::map<std::string, std::uint64_t> found;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string id, kind;
      std::uint64_t seq = 0;
      if ((words >> id >> seq >> kind) && id.size() == 64) found[id] = seq;
    }
    return found;
  };
  std::ostringstream matrix;
  matrix << "a turn killed after a step, then nothing or three files put back (model: listed / next number):\n";
  int row_number = 0;
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const std::string& step = steps[at];
    for (const bool put_back : {false, true}) {
      const std::string row = "killed after " + step + (put_back ? ", three files put back" : "");
      SCOPED_TRACE(row);
      const fs::path folder = temp_ / ("row-" + std::to_string(row_number++));
      root_ = folder / "data" / "kestrine-checkpoints";
      blend_ = folder / "art" / "ship.blend";
      fs::create_directories(root_);
      acknowledged_.clear();
      std::map<std::string, std::uint64_t> given;  // acknowledged checkpoint to its number
      for (int n = 1; n <= 2; ++n) {
        write_file(blend_, scene(n));
        const HelperRun made = helper({"commit"});
        ASSERT_EQ(made.exit_code, 0) << made.story();
        given[answer_line(made.out).substr(0, 64)] = static_cast<std::uint64_t>(n);
      }
      fs::path project;
      for (const auto& entry : fs::directory_iterator(root_)) {
        if (entry.is_directory() && entry.path().filename().string().front() != '.') project = entry.path();
      }
      ASSERT_FALSE(project.empty());
      const fs::path saved = folder / "after-2";
      fs::create_directories(saved);
      fs::copy(project / "repo" / ".kestrine" / "mutable", saved / "mutable", fs::copy_options::recursive);
      for (const char* name : {"newest_checkpoint.json", "head_scene.json"}) fs::copy_file(project / name, saved / name);

      write_file(blend_, scene(3));
      const HelperRun killed = helper({"commit"}, step);
      ASSERT_TRUE(killed.killed) << killed.story();
      const bool acknowledged = step == "answer";
      const bool made = static_cast<std::ptrdiff_t>(at) >= committed_from;
      if (acknowledged) given[answer_line(killed.out).substr(0, 64)] = 3;
      if (put_back) {
        fs::remove_all(project / "repo" / ".kestrine" / "mutable");
        fs::copy(saved / "mutable", project / "repo" / ".kestrine" / "mutable", fs::copy_options::recursive);
        for (const char* name : {"newest_checkpoint.json", "head_scene.json"}) {
          fs::copy_file(saved / name, project / name, fs::copy_options::overwrite_existing);
        }
      }
      const std::size_t expected_listed = 2 + (made && (!put_back || acknowledged) ? 1 : 0);

      const HelperRun list = helper({"list"});
      ASSERT_EQ(list.exit_code, 0) << "false damage: " << list.story();
      const auto listed = numbers(list);
      EXPECT_EQ(listed.size(), expected_listed) << list.out;
      for (const auto& [id, number] : given) {
        EXPECT_TRUE(listed.contains(id) && listed.at(id) == number) << "acknowledged checkpoint " << number << " lost";
      }
      write_file(blend_, scene(4));
      const HelperRun next = helper({"commit"});
      ASSERT_EQ(next.exit_code, 0) << "false damage: " << next.story();
      const std::uint64_t next_number = std::stoull(answer_line(next.out).substr(65));
      EXPECT_EQ(next_number, expected_listed + 1);
      for (const auto& [id, number] : given) {
        EXPECT_NE(next_number, number) << "the number of an acknowledged checkpoint was given again";
      }
      given[answer_line(next.out).substr(0, 64)] = next_number;
      const auto after = numbers(helper({"list"}));
      std::set<std::uint64_t> distinct;
      for (const auto& [id, number] : after) EXPECT_TRUE(distinct.insert(number).second) << "number " << number << " twice";
      for (const auto& [id, number] : given) {
        EXPECT_TRUE(after.contains(id) && after.at(id) == number) << "acknowledged checkpoint " << number << " lost";
      }
      matrix << "  " << std::left << std::setw(52) << row << ": listed " << listed.size() << " (model "
             << expected_listed << "), next turn " << next_number << "\n";
    }
  }
  std::cout << matrix.str() << std::flush;
}

// A restore killed at every one of its steps: each library command it runs, each rename of the
// engine's (the working copy's second name of the user's file, the records of the newest
// checkpoint, of the newest acknowledged turn and of the working copy's scene, the user's file
// itself), before and after it, and its answer. The steps are those a whole restore of the same
// project reaches, in order, traced at run time; every row starts over from one copy of a project
// of four turns and a user's scene no checkpoint holds. After each kill the project is opened
// again. The model, from where the kill came: after the safety commit its checkpoint is listed
// (and holds the user's scene); after the user's file was renamed the target's scene is on disk,
// before it the user's scene; every checkpoint acknowledged before the restore is listed; the full
// check finds nothing damaged; the next turn is numbered past every number listed.
TEST_F(EngineCrashTest, ARestoreKilledAtEveryStepIsWholeOrAbsent) {
  for (int n = 1; n <= 4; ++n) turn(scene(n));
  std::string target;
  for (const auto& [id, content] : acknowledged_) {
    if (content == scene(2)) target = id;
  }
  ASSERT_EQ(target.size(), 64u);
  const std::string users_scene = scene(50);
  write_file(blend_, users_scene);
  // Everything the helper keeps, copied once and put back before every row.
  const std::vector<std::string> kept = {"data", "art", "kestrine-global"};
  const fs::path pristine = temp_ / "pristine";
  fs::create_directories(pristine);
  for (const std::string& name : kept) fs::copy(temp_ / name, pristine / name, fs::copy_options::recursive);
  auto put_back = [&] {
    for (const std::string& name : kept) {
      fs::remove_all(temp_ / name);
      fs::copy(pristine / name, temp_ / name, fs::copy_options::recursive);
    }
  };
  const auto before = numbered("before the restore");
  ASSERT_EQ(before.size(), 4u);

  // The steps of a whole restore, traced.
  put_back();
  const fs::path trace = temp_ / "trace.txt";
  const HelperRun whole = helper({"restore", target}, "", {"CRASH_HELPER_TRACE=" + trace.string()});
  ASSERT_EQ(whole.exit_code, 0) << whole.story();
  std::vector<std::string> steps;
  {
    std::istringstream lines(slurp(trace));
    for (std::string line; std::getline(lines, line);) steps.push_back(line);
  }
  auto position = [&](const std::string& name) -> std::size_t {
    const auto at = std::find(steps.begin(), steps.end(), name);
    return at == steps.end() ? 0 : static_cast<std::size_t>(at - steps.begin()) + 1;
  };
  const std::size_t committed_at = position("revision::commit");
  const std::size_t replaced_at = position("after renaming onto art/" + blend_.filename().string());
  ASSERT_NE(committed_at, 0u) << "the restore's steps: " << slurp(trace);
  ASSERT_NE(replaced_at, 0u) << "the restore's steps: " << slurp(trace);
  EXPECT_LT(committed_at, replaced_at) << "the user's file is replaced before the safety checkpoint is made";
  for (const std::string record : {"newest_checkpoint.json", "acknowledged_turn.json", "head_scene.json"}) {
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(),
                            [&](const std::string& step) { return step.ends_with("/" + record); }))
        << record << " is no step of the restore: " << slurp(trace);
  }

  std::ostringstream matrix;
  matrix << "a restore killed at each of its " << steps.size()
         << " steps, then opened again (safety checkpoint / user's file / check / next turn):\n";
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    const std::string& step = steps[k - 1];
    SCOPED_TRACE("killed at step " + std::to_string(k) + ", " + step);
    put_back();
    const HelperRun killed = helper({"restore", target}, "", {"CRASH_HELPER_KILL_AT=" + std::to_string(k)});
    ASSERT_TRUE(killed.killed) << killed.story();
    // The model.
    const bool safety_wanted = k >= committed_at;
    const bool restored_wanted = k >= replaced_at;

    const auto after = numbered("after the kill");
    for (const auto& [id, entry] : before) {
      EXPECT_TRUE(after.contains(id) && after.at(id) == entry) << "acknowledged checkpoint " << entry.first << " lost";
    }
    std::vector<std::string> safety;
    for (const auto& [id, entry] : after) {
      if (!before.contains(id)) {
        EXPECT_EQ(entry.second, "pre_restore") << "checkpoint " << entry.first << " no restore's";
        safety.push_back(id);
      }
    }
    EXPECT_EQ(safety.size(), safety_wanted ? 1u : 0u);
    const std::string on_disk = slurp(blend_);
    const bool restored = on_disk == scene(2);
    EXPECT_TRUE(restored || on_disk == users_scene) << "the user's file holds neither scene";
    EXPECT_EQ(restored, restored_wanted);
    // Whole or absent: the user's scene is never replaced without a safety checkpoint holding it.
    EXPECT_TRUE(!restored || safety.size() == 1) << "the user's scene replaced with no safety checkpoint listed";
    const HelperRun verified = helper({"verify"});
    EXPECT_EQ(verified.exit_code, 0) << verified.story();
    const std::string check = answer_line(verified.out);
    EXPECT_EQ(check, "intact");
    // The safety checkpoint gives the user's scene back.
    std::string safety_cell = "none";
    if (safety.size() == 1) {
      write_file(blend_, "a scene of the user's after the kill");
      const HelperRun back = helper({"restore", safety.front()});
      ASSERT_EQ(back.exit_code, 0) << back.story();
      EXPECT_EQ(slurp(blend_), users_scene) << "the safety checkpoint holds the user's scene";
      safety_cell = "listed, restores";
    }
    // The next turn: numbered past every number listed, none given twice.
    const auto listed_now = numbered("before the next turn");
    std::uint64_t newest = 0;
    for (const auto& [id, entry] : listed_now) newest = std::max(newest, entry.first);
    write_file(blend_, scene(60 + static_cast<int>(k)));
    const HelperRun next = helper({"commit"});
    ASSERT_EQ(next.exit_code, 0) << next.story();
    const std::uint64_t next_number = std::stoull(answer_line(next.out).substr(65));
    EXPECT_GT(next_number, newest);
    const auto last = numbered("after the next turn");
    std::set<std::uint64_t> distinct;
    for (const auto& [id, entry] : last) EXPECT_TRUE(distinct.insert(entry.first).second) << "number " << entry.first << " twice";
    EXPECT_EQ(last.size(), listed_now.size() + 1);
    // The project's folder by its role, not its id.
    std::string shown = step;
    if (const auto slash = shown.rfind('/'); slash != std::string::npos && slash >= 32 &&
                                             shown.substr(slash - 32, 32).find_first_not_of("0123456789abcdef") ==
                                                 std::string::npos) {
      shown.replace(slash - 32, 32, "{project}");
    }
    matrix << "  " << std::right << std::setw(2) << k << " " << std::left << std::setw(52) << shown << ": " << std::setw(16)
           << safety_cell << " (model " << (safety_wanted ? "listed" : "none") << "), "
           << (restored ? "target's" : "user's  ") << " (model " << (restored_wanted ? "target's" : "user's") << "), "
           << check.substr(0, 40) << ", next turn " << next_number << " (after " << newest << ")\n";
  }
  std::cout << matrix.str() << std::flush;
}

// A read of the head made before the library finished a commit a kill cut short answers the
// revision before it while the working copy already stands on the new one. Bringing the working
// copy back to that stale head would put it behind the branch, and the library would refuse the
// commit ("Branch has been advanced"): the turn is committed on top of the newest revision.
TEST_F(EngineCrashTest, AStaleHeadReadStillCommitsOnTopOfTheNewestRevision) {
  turn(scene(1));
  const std::string older = acknowledged_.begin()->first;
  turn(scene(2));
  write_file(blend_, scene(3));
  const HelperRun run = helper({"commit"}, "", {"CRASH_HELPER_STALE_HEAD=" + older});
  ASSERT_EQ(run.exit_code, 0) << run.story();
  acknowledged_[answer_line(run.out).substr(0, 64)] = scene(3);
  EXPECT_EQ(answer_line(run.out).substr(65), "3") << "the turn goes on top of the newest revision";
  EXPECT_EQ(listed().size(), 3u);
  expect_everything_restores("after a commit that read a stale head");
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
