// The checkpoint engine end to end over the fake library: commit, history, restore, variation
// reset, verify, prune, delete and quarantine, and what each leaves on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#include "tests/support/second_names.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::vellumo::core::logging::ScopedRecordingSink;

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool reported(const ScopedRecordingSink& sink, const std::string& failure) {
  for (const auto& event : sink.events()) {
    if (event.failure == failure) return true;
  }
  return false;
}

using CheckpointEngineTest = EngineFixture;

// The numbers given between the branch head and an acknowledged checkpoint the store lost, named
// as lost: every head, lost checkpoint and set of numbers found on some line, enumerated for small
// numbers, and histories past the most runs named. Model: the numbers in between that are found
// on no line, in order; the sentence names a prefix of them (whole runs) and counts the rest
// ("and N more"), and names nothing found; none when every one is found.
TEST(UnreachedNumbers, OnlyNumbersFoundOnNoLineAreNamedAndACutListSaysHowManyMore) {
  // The numbers a sentence names, and the count it gives for the rest (0: none).
  auto parse = [](const std::string& text, std::vector<std::uint64_t>& named, std::uint64_t& more) {
    named.clear();
    more = 0;
    const std::size_t start = text.find(' ') + 1;
    std::string list = text.substr(start, text.find(", numbered after") - start);
    if (const std::size_t cut = list.find(" and "); cut != std::string::npos) {
      more = std::stoull(list.substr(cut + 5, list.find(" more") - cut - 5));
      list = list.substr(0, cut);
    }
    std::istringstream runs(list);
    std::string run;
    while (std::getline(runs, run, ',')) {
      if (run.front() == ' ') run.erase(0, 1);
      const std::size_t to = run.find(" to ");
      const std::uint64_t first = std::stoull(run.substr(0, to));
      const std::uint64_t last = to == std::string::npos ? first : std::stoull(run.substr(to + 4));
      for (std::uint64_t n = first; n <= last; ++n) named.push_back(n);
    }
  };
  const std::string id(64, 'a');
  std::uint64_t cases = 0, sentences = 0;
  auto check = [&](std::uint64_t head, std::uint64_t lost, const std::set<std::uint64_t>& found,
                   const std::vector<std::uint64_t>& unfound, std::uint64_t runs) {
    ++cases;
    const auto text = unreached_numbers_text(head, RevisionRef{id, lost}, found);
    if (unfound.empty()) {
      EXPECT_FALSE(text) << head << ".." << lost << ": " << *text;
      return;
    }
    ASSERT_TRUE(text) << head << ".." << lost << ": nothing named though " << unfound.size() << " are found on no line";
    ++sentences;
    std::vector<std::uint64_t> named;
    std::uint64_t more = 0;
    parse(*text, named, more);
    ASSERT_LE(named.size(), unfound.size()) << *text;
    EXPECT_TRUE(std::equal(named.begin(), named.end(), unfound.begin())) << "not the first ones found on no line: " << *text;
    EXPECT_EQ(named.size() + more, unfound.size()) << *text;
    EXPECT_EQ(more > 0, runs > kMostUnreachedRunsNamed) << *text;
    EXPECT_NE(text->find(unfound.size() == 1 ? "checkpoint " + std::to_string(unfound.front()) + ", numbered"
                                             : std::string("checkpoints ")),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("before checkpoint " + std::to_string(lost) + " (" + id + ")"), std::string::npos) << *text;
  };
  // The model: the numbers in between found on no line, and how many runs they make.
  auto model = [](std::uint64_t head, std::uint64_t lost, const std::set<std::uint64_t>& found, std::uint64_t& runs) {
    std::vector<std::uint64_t> unfound;
    runs = 0;
    for (std::uint64_t n = head + 1; n < lost; ++n) {
      if (found.contains(n)) continue;
      if (unfound.empty() || unfound.back() != n - 1) ++runs;
      unfound.push_back(n);
    }
    return unfound;
  };
  for (std::uint64_t head = 0; head <= 3; ++head) {
    for (std::uint64_t lost = head + 1; lost <= head + 8; ++lost) {
      // Every set of numbers found, among those from 0 to one past the lost one.
      const std::uint64_t span = lost + 2;
      for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << span); ++mask) {
        std::set<std::uint64_t> found;
        for (std::uint64_t n = 0; n < span; ++n) {
          if (mask & (std::uint64_t{1} << n)) found.insert(n);
        }
        std::uint64_t runs = 0;
        const auto unfound = model(head, lost, found, runs);
        ASSERT_NO_FATAL_FAILURE(check(head, lost, found, unfound, runs));
      }
    }
  }
  // Past the most runs named: every other number found, a hundred thousand and one of them.
  std::set<std::uint64_t> every_other;
  for (std::uint64_t n = 2; n <= 200'002; n += 2) every_other.insert(n);
  std::uint64_t runs = 0;
  const auto unfound = model(0, 200'003, every_other, runs);
  check(0, 200'003, every_other, unfound, runs);
  // A number far past anything a walk could go through: one run, named without going through it.
  const auto far = unreached_numbers_text(1, RevisionRef{id, std::uint64_t{1} << 62}, {});
  ASSERT_TRUE(far);
  EXPECT_NE(far->find("checkpoints 2 to " + std::to_string((std::uint64_t{1} << 62) - 1) + ", numbered"), std::string::npos)
      << *far;
  std::cout << "unreached numbers: " << cases << " cases, " << sentences << " sentences; past the most runs: "
            << unfound.size() << " numbers in " << runs << " runs\n";
}

// A listed revision's message read back into its checkpoint: the trailer's fields and time, a
// restored target only when the pre-restore prompt names one, the first line without a trailer.
TEST(ParseCheckpoint, TheMessageGivesTheCheckpoint) {
  auto trailer = [](const std::string& kind, const std::string& prompt) {
    return "title\n\nx-checkpoint-v1: {\"kind\":\"" + kind + "\",\"turn_id\":\"t1\",\"chat_id\":\"c1\",\"prompt\":\"" +
           prompt + "\",\"ts\":\"2026-05-01T10:00:00+00:00\"}";
  };
  const Checkpoint turn = parse_checkpoint({"r1", 3, trailer("turn", "make it red")}, std::nullopt);
  EXPECT_EQ(turn, (Checkpoint{"r1", 3, "2026-05-01T10:00:00+00:00", "make it red", "t1", "c1", CheckpointKind::turn,
                              std::nullopt}));
  const Checkpoint restore =
      parse_checkpoint({"r2", 4, trailer("pre_restore", "Before restoring to r1")}, std::nullopt);
  EXPECT_EQ(restore.kind, CheckpointKind::pre_restore);
  EXPECT_EQ(restore.restored_target, "r1");
  // A prompt that names no target gives none, not an empty one.
  EXPECT_EQ(parse_checkpoint({"r3", 5, trailer("pre_restore", "Before restoring to ")}, std::nullopt).restored_target,
            std::nullopt);
  const Checkpoint plain = parse_checkpoint({"r4", 6, std::string("first line\r\nsecond")}, std::nullopt);
  EXPECT_EQ(plain, (Checkpoint{"r4", 6, "", "first line", std::nullopt, std::nullopt, CheckpointKind::turn,
                               std::nullopt}));
  EXPECT_EQ(parse_checkpoint({"r5", 7, std::nullopt}, std::nullopt).prompt, "");
  EXPECT_EQ(parse_checkpoint({"r1", 3, trailer("turn", "make it red")}, std::string("Labelled")).prompt, "Labelled");
}

TEST_F(CheckpointEngineTest, FirstCommitWritesTheRevisionTheMessageAndTheTurnFile) {
  const auto first = must_commit("scene-v1", {"a = 1", "b = 2", "c = 3"});
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.prompt, "Add a RED cube!");
  EXPECT_EQ(first.turn_id, "turn-1");
  EXPECT_EQ(first.kind, CheckpointKind::turn);
  EXPECT_EQ(first.id.size(), 64u);
  const auto listed = history();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, first.id);
  EXPECT_EQ(listed[0].timestamp, first.timestamp);
  EXPECT_EQ(listed[0].chat_id, "chat-1");
  // The turn file: {seq}-{stamp}-{slug}.py with the blocks joined by the separator.
  const auto turns = folder_names(project_paths().turns_dir());
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].starts_with("1-20260101T000000-")) << turns[0];
  EXPECT_TRUE(turns[0].ends_with("-add-a-red-cube.py")) << turns[0];
  EXPECT_EQ(read_file(project_paths().turns_dir() / turns[0]), "a = 1\n\n# ---\n\nb = 2\n\n# ---\n\nc = 3");
  EXPECT_EQ(read_file(project_paths().repo_scene_path()), "scene-v1");
  // project.json holds the project's creation record.
  auto meta = engine_->read_project_meta(project_);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->blend_path, blend_.string());
  EXPECT_EQ(meta->blender_version, "4.2.0");
  EXPECT_EQ(meta->created_at, "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(meta->retention_keep);
  EXPECT_EQ(*engine_->retention_keep(project_), 30u);
}

TEST_F(CheckpointEngineTest, CommitMessageCarriesTheRevisionNumberAndTheTrailer) {
  must_commit("scene-v1");
  must_commit("scene-v2");
  // The messages as the library stored them are read back through the listing; the message
  // format itself: "{label} {revision number}: {json(prompt)}\n\nx-checkpoint-v1: {trailer}".
  const std::string message = core::checkpoints::records::build_checkpoint_commit_message(
      CheckpointKind::turn, "Add a RED cube!", "turn-1", "chat-1", 2, "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(message.starts_with("turn 2: \"Add a RED cube!\"\n\nx-checkpoint-v1: {\"kind\":\"turn\"")) << message;
  const auto listed = history();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].seq, 2u);
  EXPECT_EQ(listed[1].prompt, "Add a RED cube!");
  if (kOnFakeLibrary) {
    const auto stored = fake_messages(project_paths().repo_dir().string());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0], "turn 1: \"Add a RED cube!\"\n\nx-checkpoint-v1: {\"kind\":\"turn\",\"turn_id\":\"turn-1\","
                         "\"chat_id\":\"chat-1\",\"prompt\":\"Add a RED cube!\",\"ts\":\"2026-01-01T00:00:00+00:00\","
                         "\"retention_keep\":30}");
    EXPECT_TRUE(stored[1].starts_with("turn 2: ")) << stored[1];
  }
}

TEST_F(CheckpointEngineTest, UnchangedSceneReusesTheHead) {
  const auto first = must_commit("scene-v1", {});
  const fs::path shot = temp_ / "shot.png";
  write_file(shot, "PNG2");
  write_file(root_ / ".tmp" / "staged.blend", "scene-v1");
  CommitRequest request;
  request.blend_path = blend_.string();
  request.prompt = "nothing changed";
  request.screenshot_path = shot;
  auto again = engine_->commit_checkpoint(request, root_ / ".tmp" / "staged.blend");
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->id, first.id);
  EXPECT_EQ((*again)->seq, 1u);
  EXPECT_EQ((*again)->prompt, "nothing changed");
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(read_file(project_paths().thumb_path(first.id)), "PNG2");
}

// A turn whose commit failed after its scene went into the working copy (the disk filled up as
// its turn file was written; the library refused the commit) recorded nothing: the head dedupe
// never calls that scene unchanged, the next turn with it or with another scene is committed, and
// every checkpoint restores byte-exact. A committed scene is unchanged again, also for an engine
// that did not commit it (the program started again) and without the record of the commit.
TEST_F(CheckpointEngineTest, AFailedTurnIsNeverCalledUnchanged) {
  struct Row {
    const char* failure;
    bool fake_only;
    std::function<void()> arm;
  };
  const fs::path turns = project_paths().turns_dir();
  const std::vector<Row> rows = {
      {"the disk fills up as the turn file is written", false,
       [&] {
         ops_.fsync_errno = ENOSPC;
         ops_.fail_fsync_of = [&](const fs::path& path) { return path.parent_path() == turns; };
       }},
      {"the library refuses the commit", true,
       [] { fake_fail("revision::commit", 28, "No space left on device (os error 28)"); }},
  };
  std::map<std::string, std::string> scenes;  // checkpoint id to its scene
  std::string head = must_commit("scene-v1").id;
  scenes[head] = "scene-v1";
  int next = 2;
  const fs::path capture = temp_ / "capture.blend";
  const auto judged = [&](const std::string& content) -> std::optional<std::string> {
    write_file(capture, content);
    auto same = engine_->head_if_same_scene(project_, capture);
    EXPECT_TRUE(same) << same.error().text();
    if (!same || !*same) return std::nullopt;
    return (*same)->id;
  };
  for (const Row& row : rows) {
    if (row.fake_only && !kOnFakeLibrary) continue;
    SCOPED_TRACE(row.failure);
    for (const bool same_scene : {true, false}) {
      const std::string failed_scene = "scene-v" + std::to_string(next++);
      row.arm();
      auto failed = commit(failed_scene, {"bpy.ops.mesh.primitive_cube_add()"});
      ops_.fail_fsync_of = nullptr;
      ASSERT_FALSE(failed) << "the turn's commit was to fail";
      EXPECT_EQ(history().size(), scenes.size());
      const std::string next_scene = same_scene ? failed_scene : "scene-v" + std::to_string(next++);
      EXPECT_EQ(judged(next_scene), std::nullopt) << "a scene that is in no checkpoint was taken for the head";
      const auto made = must_commit(next_scene);
      ASSERT_FALSE(made.id.empty());
      EXPECT_NE(made.id, head);
      head = made.id;
      scenes[head] = next_scene;
      EXPECT_EQ(judged(next_scene), head);
      // An engine that did not make the commit, without the record of it (lost, or never
      // written): the library's comparison answers, and leaves the record for the next turn.
      make_engine();
      ASSERT_TRUE(fs::remove(project_paths().head_scene_path()));
      EXPECT_EQ(judged(next_scene), head) << "compared by the library";
      EXPECT_TRUE(fs::exists(project_paths().head_scene_path()));
      EXPECT_EQ(judged(next_scene), head);
    }
  }
  ASSERT_EQ(history().size(), scenes.size());
  expect_each_restores(scenes);
}

// A turn that fails once it wrote its record in the working copy's turns folder takes the record
// back before it answers: the folder's record is in place but the folder cannot be flushed, the
// library refuses the stage, or the commit. The model: the turns folder holds one record for each
// turn acknowledged, whatever failed between them, so that no later turn commits a failed turn's
// code as its own and no record tells a number given that never was; the listing and verify go on
// with no damage, and the next turn takes the number the failed one would have had.
TEST_F(CheckpointEngineTest, AFailedTurnTakesBackItsTurnRecord) {
  struct Row {
    const char* failure;
    bool fake_only;
    std::function<void()> arm;
  };
  const fs::path turns = project_paths().turns_dir();
  const std::vector<Row> rows = {
      {"the turns folder cannot be flushed once the record has its name", false,
       [&] {
         ops_.fsync_errno = ENOSPC;
         ops_.fail_fsync_of = [&](const fs::path& path) { return path == turns; };
       }},
      {"the library refuses the stage", true, [] { fake_fail("file::stage", 28, "No space left on device (os error 28)"); }},
      {"the library refuses the commit", true,
       [] { fake_fail("revision::commit", 28, "No space left on device (os error 28)"); }},
  };
  std::vector<std::uint64_t> acknowledged{must_commit("scene-v1").seq};
  // The numbers the records in the turns folder carry, sorted.
  const auto recorded = [&] {
    std::vector<std::uint64_t> numbers;
    for (const auto& name : folder_names(turns)) {
      const auto told = turn_file_time(name);
      EXPECT_TRUE(told) << "not a turn record: " << name;
      if (told) numbers.push_back(told->first);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  };
  std::ostringstream matrix;
  matrix << "a failed turn's record (model: one record per acknowledged turn):\n";
  int next = 2;
  for (const Row& row : rows) {
    if (row.fake_only && !kOnFakeLibrary) continue;
    SCOPED_TRACE(row.failure);
    row.arm();
    auto failed = commit("scene-v" + std::to_string(next++), {"bpy.ops.mesh.primitive_cube_add()"});
    ops_.fail_fsync_of = nullptr;
    ASSERT_FALSE(failed) << "the turn was to fail";
    EXPECT_EQ(recorded(), acknowledged) << "the failed turn left its record";
    const auto listed = history();
    EXPECT_EQ(listed.size(), acknowledged.size());
    auto verified = engine_->verify_checkpoint_store(project_, true, false);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_TRUE(verified->intact) << verified->message.value_or("");
    const auto made = must_commit("scene-v" + std::to_string(next++));
    EXPECT_EQ(made.seq, acknowledged.back() + 1) << "the next turn takes the number the failed one would have had";
    acknowledged.push_back(made.seq);
    EXPECT_EQ(recorded(), acknowledged);
    matrix << "  " << std::left << std::setw(66) << row.failure << ": records " << recorded().size() << " for "
           << acknowledged.size() << " turns, verify " << (verified->intact ? "ok" : "not ok") << "\n";
  }
  std::cout << matrix.str() << std::flush;
}

TEST_F(CheckpointEngineTest, ATurnCommitReadsTheHeadOnce) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "counts the fake library's calls";
  must_commit("scene-v1");
  auto before = fake_calls();
  const auto second = must_commit("scene-v2");
  EXPECT_EQ(second.seq, 2u);
  auto after = fake_calls();
  // Judging the repository reads the head; the check against the working copy and the
  // numbering take that read instead of asking again.
  EXPECT_EQ(after["revision::history"] - before["revision::history"], 1);
  EXPECT_EQ(after["revision::info"] - before["revision::info"], 1);
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(CheckpointEngineTest, ARestoreNumbersItsPreRestoreCommitByTheHistoryItListed) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "counts the fake library's calls";
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  const auto third = must_commit("scene-v3");
  write_file(blend_, "scene-user");
  auto before = fake_calls();
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_TRUE(restored) << restored.error().text();
  auto after = fake_calls();
  EXPECT_EQ(after["revision::history"] - before["revision::history"], 1);
  EXPECT_EQ(restored->pre_restore.seq, third.seq + 1);
}

TEST_F(CheckpointEngineTest, CommitFlagOffAndMissingSceneDoNothing) {
  CommitRequest request;
  request.blend_path = blend_.string();
  request.commit = false;
  auto skipped = engine_->commit_checkpoint(request, temp_ / "missing.blend");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  request.commit = true;
  auto missing = engine_->commit_checkpoint(request, temp_ / "missing.blend");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "source .blend does not exist: " + (temp_ / "missing.blend").string());
  EXPECT_FALSE(fs::exists(project_paths().project_dir()));
}

TEST_F(CheckpointEngineTest, ThreeEditsThenRestoreToTheFirst) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  const auto third = must_commit("scene-v3");
  write_file(blend_, "scene-v4-unsaved-edit");
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(sha256_hex(read_file(blend_)), sha256_hex("scene-v1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(restore_temporary_of(blend_))));
  EXPECT_EQ(restored->restored.id, first.id);
  EXPECT_EQ(restored->blend_path, blend_);
  EXPECT_EQ(restored->pre_restore.seq, third.seq + 1);
  EXPECT_EQ(restored->pre_restore.prompt, "Before restoring to " + first.id);
  const auto listed = history();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3].id, restored->pre_restore.id);
  EXPECT_EQ(listed[3].kind, CheckpointKind::pre_restore);
  EXPECT_EQ(listed[3].restored_target, first.id);
  // The working copy stands on the pre-restore checkpoint: its scene is the user's edit.
  EXPECT_EQ(read_file(project_paths().repo_scene_path()), "scene-v4-unsaved-edit");
  const auto next = must_commit("scene-v5");
  EXPECT_EQ(next.seq, restored->pre_restore.seq + 1);
}

// The restored file may be the file the sync to the target wrote, under the user's name, but it is
// never a file the working copy still names: an edit of it in place (as any program may make)
// leaves the working copy's scene alone, after a restore and after a variation reset.
TEST_F(CheckpointEngineTest, TheRestoredFileSharesNoBytesWithTheWorkingCopy) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  auto inode = [](const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  struct Case {
    const char* name;
    std::function<bool()> bring_back;
    const char* working_copy;  // what the working copy's scene holds afterwards
  };
  const Case cases[] = {
      {"restore", [&] { return engine_->restore_checkpoint(project_, first.id).has_value(); }, "scene-user"},
      {"variation reset", [&] { return engine_->reset_to_variation(project_, first.id).has_value(); }, "scene-user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(blend_, "scene-user");
    ASSERT_TRUE(c.bring_back());
    ASSERT_EQ(read_file(blend_), "scene-v1");
    EXPECT_NE(inode(blend_), inode(project_paths().repo_scene_path()));
    std::ofstream(blend_, std::ios::binary | std::ios::in | std::ios::out) << "SCENE";
    EXPECT_EQ(read_file(project_paths().repo_scene_path()), c.working_copy);
  }
}

// The user's file is replaced by the restore's rename: the working copy takes it over as a second
// name of that very file (no byte copied; once the rename is done, its only name) where nothing
// else names it; a file with another name, or with execute bits, is copied, so that a later write
// through that other name never reaches the working copy.
TEST_F(CheckpointEngineTest, ARestoreTakesOverTheUsersFileInsteadOfCopyingItWhereNothingElseNamesIt) {
  if (auto refused = tests::refuses_second_names(temp_)) GTEST_SKIP() << *refused;
  const auto first = must_commit("scene-v1");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool taken_over;
  };
  const fs::path other = temp_ / "other-name.blend";
  const Case cases[] = {
      {"sole name", [] {}, true},
      {"a second name elsewhere", [&] { fs::create_hard_link(blend_, other); }, false},
      {"execute bits", [&] { fs::permissions(blend_, fs::perms::owner_exec, fs::perm_options::add); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(blend_);
    fs::remove(other);
    write_file(blend_, "scene-user");
    c.prepare();
    struct stat before {};
    ASSERT_EQ(::stat(blend_.c_str(), &before), 0);
    auto restored = engine_->restore_checkpoint(project_, first.id);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(read_file(blend_), "scene-v1");
    const fs::path scene = project_paths().repo_scene_path();
    struct stat working {};
    ASSERT_EQ(::lstat(scene.c_str(), &working), 0);
    EXPECT_TRUE(S_ISREG(working.st_mode));
    EXPECT_EQ(working.st_ino == before.st_ino, c.taken_over);
    EXPECT_EQ(working.st_nlink, 1u);
    EXPECT_EQ(working.st_mode & 0111, 0u);
    EXPECT_EQ(read_file(scene), "scene-user");
    EXPECT_FALSE(fs::exists(scene.string() + ".tmp"));
    if (fs::exists(other)) {
      std::ofstream(other, std::ios::binary | std::ios::in | std::ios::out) << "OTHER";
      EXPECT_EQ(read_file(scene), "scene-user");
    }
  }
}

// A restore killed between giving the user's file its second name in the working copy and the
// rename leaves that name at the working copy's temporary: neither the next turn (whose scene is
// Blender's, unsaved edits included) nor the next restore writes through it into the user's file.
TEST_F(CheckpointEngineTest, ASecondNameAKilledRestoreLeftNeverWritesIntoTheUsersFile) {
  if (auto refused = tests::refuses_second_names(temp_)) GTEST_SKIP() << *refused;
  const auto first = must_commit("scene-v1");
  const fs::path stale = project_paths().repo_scene_path().string() + ".tmp";
  write_file(blend_, "scene-user");
  fs::create_hard_link(blend_, stale);
  const fs::path staged = root_ / ".tmp" / "staged.blend";
  write_file(staged, "scene-unsaved-edits");
  CommitRequest request;
  request.blend_path = blend_.string();
  request.prompt = "a turn";
  auto turn = engine_->commit_checkpoint(request, staged);
  ASSERT_TRUE(turn && *turn) << (turn ? "no checkpoint" : turn.error().text());
  EXPECT_EQ(read_file(blend_), "scene-user");
  EXPECT_EQ(fs::hard_link_count(blend_), 1u);
  fs::create_hard_link(blend_, stale);
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(read_file(blend_), "scene-v1");
  EXPECT_EQ(read_file(project_paths().repo_scene_path()), "scene-user");
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  write_file(blend_, "scene-user-again");
  auto back = engine_->restore_checkpoint(project_, (*turn)->id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(read_file(blend_), "scene-unsaved-edits");
}

// The restore reads the target's scene out of the store: the working copy never leaves the
// pre-restore checkpoint, which is the head, so no moment of the restore has it elsewhere.
TEST_F(CheckpointEngineTest, ARestoreNeverMovesTheWorkingCopyOffTheHead) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  write_file(blend_, "scene-user-edit");
  const auto syncs_before = fake_calls()["revision::sync"];
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(read_file(blend_), "scene-v1");
  EXPECT_EQ(read_file(project_paths().repo_scene_path()), "scene-user-edit");
  auto current = engine_->current_revision(project_);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(**current, restored->pre_restore.id);
  if (kOnFakeLibrary) { EXPECT_EQ(fake_calls()["revision::sync"], syncs_before); }
}

TEST_F(CheckpointEngineTest, RestoreAndVariationResetReplaceALinkAtTheirTemporaryNeverWritingThroughIt) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  write_file(blend_, "scene-user");
  // Something planted links at both temporary names (and at the longer ones of older builds),
  // pointing at a file outside the store.
  const fs::path outside = temp_ / "outside.txt";
  write_file(outside, "keep me");
  for (const char* suffix : {".restore-tmp", ".variation-reset-tmp"}) {
    fs::create_symlink(outside, blend_.string() + suffix);
  }
  fs::create_symlink(outside, restore_temporary_of(blend_));
  fs::create_symlink(outside, variation_temporary_of(blend_));
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(read_file(blend_), "scene-v1");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(blend_)));
  EXPECT_EQ(read_file(outside), "keep me");
  auto reset = engine_->reset_to_variation(project_, first.id);
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(read_file(blend_), "scene-v1");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(blend_)));
  EXPECT_EQ(read_file(outside), "keep me");
  for (const fs::path& left : {fs::path(blend_.string() + ".restore-tmp"), fs::path(blend_.string() + ".variation-reset-tmp"),
                               restore_temporary_of(blend_), variation_temporary_of(blend_)}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
  }
}

// A scene named with every length up to the longest its folder can hold: its checkpoint is
// restored and reset to byte-exact through the short temporary name of that scene, and the folder
// is left holding the scene alone.
TEST_F(CheckpointEngineTest, AScenesNameOfEveryLengthUpToTheFoldersLimitRestoresAndResets) {
  const long longest = ::pathconf(temp_.c_str(), _PC_NAME_MAX);
  ASSERT_GE(longest, 16);
  std::vector<std::string> matrix;
  for (long length = longest - 15; length <= longest; ++length) {
    const std::string tag = std::to_string(length);
    const fs::path folder = temp_ / ("art-" + tag);
    const fs::path scene = folder / (tag + std::string(static_cast<std::size_t>(length) - tag.size() - 6, 's') + ".blend");
    ASSERT_EQ(scene.filename().native().size(), static_cast<std::size_t>(length));
    const ProjectId project = checked_id(core::checkpoints::records::project_id_for_path(scene.string()));
    std::vector<std::string> ids;
    for (const std::string& content : {"scene-v1 of " + tag, "scene-v2 of " + tag}) {
      write_file(scene, content);
      const fs::path staged = root_ / ".tmp" / "staged.blend";
      write_file(staged, content);
      CommitRequest request;
      request.blend_path = scene.string();
      request.prompt = "a turn";
      request.executed_code = {"bpy.ops.mesh.primitive_cube_add()"};
      auto made = engine_->commit_checkpoint(request, staged);
      ASSERT_TRUE(made && *made) << tag << ": " << (made ? "" : made.error().text());
      ids.push_back((*made)->id);
    }
    write_file(scene, "user edit of " + tag);
    auto restored = engine_->restore_checkpoint(project, ids[0]);
    ASSERT_TRUE(restored) << tag << ": " << restored.error().text();
    const bool restored_exact = read_file(scene) == "scene-v1 of " + tag;
    auto reset = engine_->reset_to_variation(project, ids[1]);
    ASSERT_TRUE(reset) << tag << ": " << reset.error().text();
    const bool reset_exact = read_file(scene) == "scene-v2 of " + tag;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(restored_exact) << tag;
    EXPECT_TRUE(reset_exact) << tag;
    EXPECT_EQ(left, std::vector<std::string>{scene.filename().string()}) << tag << ": the folder holds more";
    matrix.push_back(tag + " bytes: restore " + (restored_exact ? "exact" : "WRONG") + ", reset " +
                     (reset_exact ? "exact" : "WRONG") + ", " + std::to_string(left.size()) + " file(s) in the folder");
  }
  std::printf("scene names of %ld to %ld bytes:\n", longest - 15, longest);
  for (const std::string& row : matrix) std::printf("  %s\n", row.c_str());
}

TEST_F(CheckpointEngineTest, WritesACheckpointsSceneOut) {
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  const fs::path out = temp_ / "out" / "first.blend";
  fs::create_directories(out.parent_path());
  ASSERT_TRUE(engine_->write_checkpoint_scene(project_, first.id, out));
  if (!kOnFakeLibrary) { EXPECT_EQ(read_file(out), "scene-v1"); }
  EXPECT_EQ(engine_->write_checkpoint_scene(project_, "../x", out).error().text(), "checkpoint not found: ../x");
}

TEST_F(CheckpointEngineTest, RestoreOfAMissingUserFileFailsAtThePreRestoreCopy) {
  const auto first = must_commit("scene-v1");
  fs::remove(blend_);
  auto restored = engine_->restore_checkpoint(project_, first.id);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().stage(), "pre_restore_copy");
  EXPECT_TRUE(restored.error().text().starts_with("io error: ")) << restored.error().text();
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CheckpointEngineTest, RestoreRefusesUnknownCheckpointsAndProjects) {
  const auto first = must_commit("scene-v1");
  std::string upper = first.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string absent(64, 'a');
  struct Case {
    ProjectId project;
    std::string checkpoint;
    std::string text;
  };
  const std::vector<Case> cases = {
      {project_, upper, "checkpoint not found: " + upper},
      {project_, absent, "checkpoint not found: " + absent},
      {checked_id(std::string(32, 'b')), first.id, "project not found: " + std::string(32, 'b')},
  };
  for (const auto& c : cases) {
    auto restored = engine_->restore_checkpoint(c.project, c.checkpoint);
    ASSERT_FALSE(restored) << c.text;
    EXPECT_EQ(restored.error().text(), c.text);
  }
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(CheckpointEngineTest, VariationResetPutsTheVariationSceneInPlaceWithoutNewRevisions) {
  const auto base = must_commit("scene-base");
  const auto variation = must_commit("scene-variation");
  must_commit("scene-head");
  const auto before = history();
  auto reset = engine_->reset_to_variation(project_, variation.id);
  ASSERT_TRUE(reset) << reset.error().text();
  EXPECT_EQ(*reset, blend_);
  EXPECT_EQ(read_file(blend_), "scene-variation");
  EXPECT_FALSE(fs::exists(blend_.string() + ".variation-reset-tmp"));
  EXPECT_EQ(history(), before);
  EXPECT_EQ(read_file(project_paths().repo_scene_path()), "scene-head");
  (void)base;
}

TEST_F(CheckpointEngineTest, VerifyOutcomes) {
  // The fake damages the first content a check meets: the oldest checkpoint's.
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  struct Case {
    std::string name;
    bool check_history;
    bool repair;
    bool heal_state;
    int damaged;
    bool healable;
    VerifyOutcome expected;
  };
  const std::vector<Case> cases = {
      {"quick, healthy", false, false, false, 0, true, {std::nullopt, true, false, false}},
      {"quick, state healed", false, true, true, 0, true, {"Repaired 1 integrity issue", true, true, false}},
      {"full, damage, no repair", true, false, false, 1, true,
       {"Checkpoint data could not be fully repaired; damaged checkpoints: " + first.id, false, false, true,
        {first.id}}},
      {"full, two healed and the state", true, true, true, 2, true, {"Repaired 3 integrity issues", true, true, false}},
      {"full, one stays damaged", true, true, false, 1, false,
       {"Checkpoint data could not be fully repaired; damaged checkpoints: " + first.id, false, false, true,
        {first.id}}},
  };
  for (const auto& c : cases) {
    if (!kOnFakeLibrary && (c.heal_state || c.damaged > 0)) continue;  // damage is made by the fake only
    fake_heal_state(c.heal_state);
    fake_damage_fragments(c.damaged, c.healable);
    auto verified = engine_->verify_checkpoint_store(project_, c.check_history, c.repair);
    ASSERT_TRUE(verified) << c.name << ": " << verified.error().text();
    EXPECT_EQ(*verified, c.expected) << c.name;
  }
  auto missing = engine_->verify_checkpoint_store(checked_id(std::string(32, 'c')), false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io error: checkpoint project " + std::string(32, 'c') + " not found");
}

// The library's state check as the engine asks for it: whether the store's own check (every
// payload read and hashed) was asked for, one entry per call.
std::vector<bool>& every_payload_asked() {
  static std::vector<bool> asked;
  return asked;
}

boost::asio::awaitable<std::int32_t> recording_verify_state(::kestrine::api::KestrineGlobalArgs globals,
                                                            ::kestrine::api::KestrineRepositoryVerifyStateArgs args,
                                                            ::kestrine::api::KestrineEventCallback callback,
                                                            void* user_data) {
  every_payload_asked().push_back(args.skip_store_check == 0);
  return engine_operations().repository_verify_state(globals, args, callback, user_data);
}

// A restore's own check never has the store read every payload it holds (it costs what the restore
// needs, not what the history holds); the full check does, and so does the heal that follows a
// failed quick check.
TEST_F(CheckpointEngineTest, OnlyTheFullCheckReadsEveryPayloadOfTheStore) {
  EngineOptions options;
  options.operations = engine_operations();
  options.operations.repository_verify_state = &recording_verify_state;
  options.file_ops = &ops_;
  options.clock = &clock_;
  engine_ = std::make_unique<CheckpointEngine>(root_, std::move(options));
  const auto first = must_commit("scene-v1");
  must_commit("scene-v2");
  FakeScene blender;
  blender.open_file = blend_.string();
  struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<bool> asked;
  };
  const std::vector<Case> cases = {
      {"a restore",
       [&] {
         auto restored = restore_checkpoint_with_reload(*engine_, blender, project_, first.id, [] {});
         ASSERT_TRUE(restored) << restored.error();
         EXPECT_TRUE(restored->health.ok) << restored->health.detail.value_or("");
       },
       {false}},
      {"a quick check without repair", [&] { ASSERT_TRUE(engine_->verify_checkpoint_store(project_, false, false)); },
       {false}},
      {"a full check", [&] { ASSERT_TRUE(engine_->verify_checkpoint_store(project_, true, true)); }, {true}},
      {"a full check without repair", [&] { ASSERT_TRUE(engine_->verify_checkpoint_store(project_, true, false)); },
       {true}},
  };
  for (const auto& c : cases) {
    every_payload_asked().clear();
    c.run();
    EXPECT_EQ(every_payload_asked(), c.asked) << c.name;
  }
  if (!kOnFakeLibrary) return;  // the library's state check cannot be made to fail here
  every_payload_asked().clear();
  fake_fail("repository::verify_state", 9, "state unreadable");
  (void)engine_->verify_checkpoint_store(project_, false, true);
  EXPECT_EQ(every_payload_asked(), (std::vector<bool>{false, true})) << "a failed quick check, then its heal";
}

// Over the library: a byte flipped in a packfile makes a full verify name the checkpoints whose
// scene lost content, the same ones twice in a row (a heal never hides them), a restore of one of
// them says it is damaged, and the others still restore byte-exact.
TEST_F(CheckpointEngineTest, AFlippedPackfileByteIsNamedByVerifyTwiceAndARestoreSaysDamaged) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles (the fault tests lose content there)";
  std::string scene(4u << 20, '\0');
  std::uint64_t seed = 88172645463325252ULL;
  for (char& byte : scene) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    byte = static_cast<char>(seed);
  }
  std::vector<std::pair<Checkpoint, std::string>> made;
  for (int turn = 0; turn < 3; ++turn) {
    scene[static_cast<std::size_t>(turn) * 1'000'003 + 17] ^= 0x5a;
    made.emplace_back(must_commit(scene), scene);
  }
  ASSERT_TRUE(engine_->flush_library());
  fs::path largest;
  std::uintmax_t largest_size = 0;
  for (const auto& entry : fs::recursive_directory_iterator(project_paths().repo_dot_dir())) {
    if (!entry.is_regular_file() || entry.path().string().find("pack") == std::string::npos) continue;
    if (entry.file_size() > largest_size) {
      largest = entry.path();
      largest_size = entry.file_size();
    }
  }
  ASSERT_GT(largest_size, 64u << 10) << "no packfile found";
  {
    std::fstream pack(largest, std::ios::binary | std::ios::in | std::ios::out);
    pack.seekg(static_cast<std::streamoff>(largest_size / 2));
    char byte = 0;
    pack.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0xff);
    pack.seekp(static_cast<std::streamoff>(largest_size / 2));
    pack.write(&byte, 1);
  }
  std::vector<std::string> first_damage;
  // A check alone first, then twice with repair: what a heal dropped is named as before.
  for (bool repair : {false, true, true}) {
    auto verified = engine_->verify_checkpoint_store(project_, true, repair);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_FALSE(verified->intact);
    EXPECT_TRUE(verified->unrepaired);
    ASSERT_FALSE(verified->damaged.empty());
    if (first_damage.empty()) first_damage = verified->damaged;
    EXPECT_EQ(verified->damaged, first_damage);
  }
  for (const auto& [checkpoint, content] : made) {
    write_file(blend_, "scene-user");
    auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
    const bool damaged = std::find(first_damage.begin(), first_damage.end(), checkpoint.id) != first_damage.end();
    if (damaged) {
      ASSERT_FALSE(restored);
      EXPECT_NE(restored.error().text().find("checkpoint " + checkpoint.id + " is damaged"), std::string::npos)
          << restored.error().text();
      EXPECT_EQ(read_file(blend_), "scene-user");
    } else {
      ASSERT_TRUE(restored) << restored.error().text();
      EXPECT_EQ(read_file(blend_), content);
    }
  }
}

// Over the library, six turns of one scene, each changing its own region: one byte flipped in the
// stored piece that the first two checkpoints share (the region turn 3 changed, as it was before).
// Every check names exactly those two, asked again and again, before and after the heals of the
// checks and of the restores' own checks; the other four restore byte-exact, every restore's
// health names the two, the listing keeps all six, and the next turn commits.
// Six turns of one scene, each changing its own region, then one byte flipped in the stored piece
// that only the first two checkpoints hold (turn 3's region as it was before).
class DamagedPieceTest : public EngineFixture {
 protected:
  static constexpr std::size_t kRegion = 400'000;
  // The checkpoints with their scenes; `scene` is left as the newest.
  std::vector<std::pair<Checkpoint, std::string>> six_turns_with_a_shared_piece_flipped(std::string& scene) {
    scene = pseudo_random_bytes(7 * kRegion, 0x9e3779b97f4a7c15ULL);
    const std::string before_turn_3 = scene.substr(3 * kRegion - 32, 64);
    std::vector<std::pair<Checkpoint, std::string>> made;
    for (std::size_t turn = 1; turn <= 6; ++turn) {
      scene[turn * kRegion] = static_cast<char>(scene[turn * kRegion] ^ 0x5a);
      made.emplace_back(must_commit(scene), scene);
    }
    EXPECT_TRUE(engine_->flush_library());
    EXPECT_EQ(flip_stored_window(project_paths().repo_dot_dir(), before_turn_3), 1)
        << "the piece of the first two scenes is stored once, uncompressed";
    return made;
  }
};

TEST_F(DamagedPieceTest, APieceTwoCheckpointsShareIsNamedByEveryCheckAndTheOthersStayWhole) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles (the fault tests lose content there)";
  std::string scene;
  const auto made = six_turns_with_a_shared_piece_flipped(scene);
  if (HasFailure()) return;
  const std::vector<std::string> expected = {made[0].first.id, made[1].first.id};
  const std::string named = "damaged checkpoints: " + made[0].first.id + ", " + made[1].first.id;
  auto check = [&](const std::string& step, bool full, bool repair) {
    auto verified = engine_->verify_checkpoint_store(project_, full, repair);
    ASSERT_TRUE(verified) << step << ": " << verified.error().text();
    EXPECT_FALSE(verified->intact) << step;
    EXPECT_TRUE(verified->unrepaired) << step;
    EXPECT_FALSE(verified->unreadable) << step;
    EXPECT_EQ(verified->damaged, expected) << step;
    ASSERT_TRUE(verified->message) << step;
    EXPECT_NE(verified->message->find(named), std::string::npos) << step << ": " << *verified->message;
  };
  // A full check meets the damage first (a restore's check reads only what the restore needs),
  // then every kind of check names it from the record.
  check("full check without repair", true, false);
  check("first quick check with repair", false, true);
  check("quick check without repair", false, false);
  check("full check with repair", true, true);
  check("full check with repair, again", true, true);
  check("quick check with repair, again", false, true);

  FakeScene blender;
  blender.open_file = blend_.string();
  for (const auto& [checkpoint, content] : made) {
    write_file(blend_, "scene-user");
    auto restored = restore_checkpoint_with_reload(*engine_, blender, project_, checkpoint.id, [] {});
    const bool damaged = std::find(expected.begin(), expected.end(), checkpoint.id) != expected.end();
    if (damaged) {
      ASSERT_FALSE(restored) << checkpoint.id;
      EXPECT_NE(restored.error().find("checkpoint " + checkpoint.id + " is damaged"), std::string::npos)
          << restored.error();
      EXPECT_EQ(read_file(blend_), "scene-user");
      continue;
    }
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file(blend_), content) << "checkpoint " << checkpoint.seq << " restores byte-exact";
    EXPECT_FALSE(restored->health.ok);
    EXPECT_FALSE(restored->health.unrecoverable);
    ASSERT_TRUE(restored->health.detail);
    EXPECT_NE(restored->health.detail->find(named), std::string::npos) << *restored->health.detail;
  }
  std::set<std::string> listed;
  for (const auto& checkpoint : history()) listed.insert(checkpoint.id);
  for (const auto& [checkpoint, content] : made) EXPECT_TRUE(listed.contains(checkpoint.id)) << checkpoint.seq;
  // On record: the two checkpoints, and beside them the one piece the store's own check found
  // damaged (the quick checks keep it named while a checkpoint on record is damaged).
  auto recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded);
  std::set<std::string> recorded_listed;
  std::set<std::string> recorded_pieces;
  for (const std::string& entry : *recorded) (listed.contains(entry) ? recorded_listed : recorded_pieces).insert(entry);
  EXPECT_EQ(recorded_listed, std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(recorded_pieces.size(), 1u) << "the damaged piece stays on record";

  scene[kRegion / 2] = static_cast<char>(scene[kRegion / 2] ^ 0x33);
  const auto next = must_commit(scene);
  EXPECT_GT(next.seq, made.back().first.seq) << "the next turn with a changed scene commits";
  check("full check after the next turn", true, true);

  // The first scene stored again brings the lost piece back: both read whole, every check says so,
  // and the record lets them go.
  must_commit(made[0].second);
  for (const auto& [full, repair] : std::vector<std::pair<bool, bool>>{{false, true}, {true, true}, {false, false}}) {
    auto verified = engine_->verify_checkpoint_store(project_, full, repair);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_TRUE(verified->intact) << verified->message.value_or("");
    EXPECT_TRUE(verified->damaged.empty());
  }
  recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->empty());
  write_file(blend_, "scene-user");
  ASSERT_TRUE(engine_->restore_checkpoint(project_, made[1].first.id));
  EXPECT_EQ(read_file(blend_), made[1].second);
}

// A restore's own check costs what the restore needs: a damaged piece the restored checkpoint
// needs fails the restore's write-out, which names the checkpoint and puts it on the damage
// record; a checkpoint on the record is named in the health of every restore after it, also of
// one that does not need the damaged piece; and what a full check finds is named from then on.
TEST_F(DamagedPieceTest, ARestoresCheckNamesWhatTheRestoreNeedsAndWhatIsOnRecord) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles (the fault tests lose content there)";
  std::string scene;
  const auto made = six_turns_with_a_shared_piece_flipped(scene);
  if (HasFailure()) return;
  FakeScene blender;
  blender.open_file = blend_.string();
  auto restore = [&](std::size_t at) {
    write_file(blend_, "scene-user");
    return restore_checkpoint_with_reload(*engine_, blender, project_, made[at].first.id, [] {});
  };
  auto expect_health_names = [&](const core::checkpoints::records::RestoreResult& restored, const std::vector<std::size_t>& damaged,
                                 const std::string& step) {
    EXPECT_FALSE(restored.health.ok) << step;
    EXPECT_FALSE(restored.health.unrecoverable) << step;
    ASSERT_TRUE(restored.health.detail) << step;
    std::string named = "damaged checkpoints: ";
    for (std::size_t i = 0; i < damaged.size(); ++i) named += (i == 0 ? "" : ", ") + made[damaged[i]].first.id;
    EXPECT_NE(restored.health.detail->find(named), std::string::npos) << step << ": " << *restored.health.detail;
  };

  // The piece the target needs, damaged and on no record yet.
  auto needing = restore(0);
  ASSERT_FALSE(needing);
  EXPECT_NE(needing.error().find("checkpoint " + made[0].first.id + " is damaged"), std::string::npos)
      << needing.error();
  EXPECT_EQ(read_file(blend_), "scene-user");
  auto recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, std::set<std::string>{made[0].first.id});

  // A target that does not need the piece restores byte-exact, and its health names the checkpoint
  // on record.
  auto other = restore(4);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(read_file(blend_), made[4].second);
  expect_health_names(*other, {0}, "after the failed restore");

  // A full check names both checkpoints that hold the piece; every restore's health then does.
  auto verified = engine_->verify_checkpoint_store(project_, true, true);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->damaged, (std::vector<std::string>{made[0].first.id, made[1].first.id}));
  for (const std::size_t at : {std::size_t{2}, std::size_t{5}}) {
    auto restored = restore(at);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file(blend_), made[at].second) << "checkpoint " << made[at].first.seq;
    expect_health_names(*restored, {0, 1}, "after the full check, restoring " + std::to_string(at + 1));
  }
}

// Over the library: retention drops the two damaged checkpoints like any others// Over the library: retention drops the two damaged checkpoints like any others (their content
// obliterated as far as it is there), and then no listed checkpoint needs the lost piece: every
// check is intact again.
// The record of damage lost after a full check healed the damaged piece away: the next quick
// check finds the damage again by reading every scene, never answers ok, and writes the record
// anew.
TEST_F(DamagedPieceTest, ARecordOfDamageLostAfterAHealIsFoundAgainByTheQuickCheck) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles";
  std::string scene;
  const auto made = six_turns_with_a_shared_piece_flipped(scene);
  if (HasFailure()) return;
  const std::vector<std::string> expected = {made[0].first.id, made[1].first.id};
  auto full = engine_->verify_checkpoint_store(project_, true, true);
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_EQ(full->damaged, expected);
  for (const bool repair : {true, false}) {
    SCOPED_TRACE(repair ? "with repair" : "without repair");
    ASSERT_TRUE(fs::remove(project_paths().damaged_path()));
    make_engine();
    auto quick = engine_->verify_checkpoint_store(project_, false, repair);
    ASSERT_TRUE(quick) << quick.error().text();
    EXPECT_FALSE(quick->intact);
    EXPECT_EQ(quick->damaged, expected);
    auto recorded = engine_->load_damaged(project_);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, std::set<std::string>(expected.begin(), expected.end()));
  }
}

// A head whose scene is damaged is no checkpoint to call a turn unchanged against: the same scene
// again commits a new checkpoint above it, whose put stores the scene again, and which restores
// byte-exact.
TEST_F(CheckpointEngineTest, ADamagedHeadIsNoCheckpointToLeaveAnUnchangedTurnTo) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles";
  must_commit(pseudo_random_bytes(300'000, 21));
  const std::string scene = pseudo_random_bytes(300'000, 22);
  const Checkpoint head = must_commit(scene);
  ASSERT_TRUE(engine_->flush_library());
  ASSERT_EQ(flip_stored_window(project_paths().repo_dot_dir(), scene.substr(150'000, 64)), 1);
  make_engine();
  auto verified = engine_->verify_checkpoint_store(project_, true, true);
  ASSERT_TRUE(verified) << verified.error().text();
  ASSERT_EQ(verified->damaged, std::vector<std::string>{head.id});

  const fs::path same = temp_ / "same.blend";
  write_file(same, scene);
  auto unchanged = engine_->head_if_same_scene(project_, same);
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  EXPECT_FALSE(*unchanged) << "called unchanged against a damaged head";
  const Checkpoint again = must_commit(scene);
  EXPECT_GT(again.seq, head.seq) << "answered committed at the head";
  EXPECT_NE(again.id, head.id);
  const fs::path out = temp_ / "again.blend";
  ASSERT_TRUE(engine_->write_checkpoint_scene(project_, again.id, out));
  EXPECT_EQ(read_file(out), scene);
  // Once whole again (its content stored anew), the head is unchanged against the same scene.
  auto after = engine_->verify_checkpoint_store(project_, true, true);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(std::find(after->damaged.begin(), after->damaged.end(), again.id), after->damaged.end());
}

TEST_F(DamagedPieceTest, RetentionDropsDamagedCheckpointsAndThenNothingIsNamed) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake has no packfiles";
  std::string scene;
  const auto made = six_turns_with_a_shared_piece_flipped(scene);
  if (HasFailure()) return;
  auto verified = engine_->verify_checkpoint_store(project_, true, true);
  ASSERT_TRUE(verified) << verified.error().text();
  ASSERT_EQ(verified->damaged, (std::vector<std::string>{made[0].first.id, made[1].first.id}));
  auto pruned = engine_->prune_checkpoints(project_, 4);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(pruned->removed, 2u);
  for (const auto& [full, repair] : std::vector<std::pair<bool, bool>>{{false, true}, {true, true}}) {
    auto after = engine_->verify_checkpoint_store(project_, full, repair);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->intact) << after->message.value_or("");
  }
  for (std::size_t at = 2; at < made.size(); ++at) {
    write_file(blend_, "scene-user");
    ASSERT_TRUE(engine_->restore_checkpoint(project_, made[at].first.id));
    EXPECT_EQ(read_file(blend_), made[at].second);
  }
}

// Over the library: when nothing of the project reads any more (every stored piece flipped, the
// head's state with them), the full check says the history is unreadable, the one case for
// setting the project aside.
TEST_F(CheckpointEngineTest, AProjectWhoseHeadStateIsUnreadableIsCalledUnreadable) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake keeps no stored states";
  must_commit(pseudo_random_bytes(200'000, 7));
  must_commit(pseudo_random_bytes(200'000, 8));
  ASSERT_TRUE(engine_->flush_library());
  make_engine();
  int flipped = 0;
  for (const auto& entry : fs::recursive_directory_iterator(project_paths().repo_dot_dir())) {
    if (!entry.is_regular_file() || entry.path().string().find("pack") == std::string::npos) continue;
    std::string bytes = read_file(entry.path());
    for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(bytes[at] ^ 0xa5);
    write_file(entry.path(), bytes);
    ++flipped;
  }
  ASSERT_GT(flipped, 0);
  auto verified = engine_->verify_checkpoint_store(project_, true, true);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_TRUE(verified->unreadable);
  EXPECT_FALSE(verified->intact);
  ASSERT_TRUE(verified->message);
  EXPECT_NE(verified->message->find("Checkpoint history cannot be read"), std::string::npos) << *verified->message;
}

TEST_F(CheckpointEngineTest, PruneFiveKeepsThree) {
  std::vector<Checkpoint> made;
  for (int i = 1; i <= 5; ++i) {
    made.push_back(must_commit("scene-v" + std::to_string(i)));
    write_file(project_paths().thumb_path(made.back().id), "png");
    write_file(project_paths().graph_path(made.back().id), "{}");
  }
  const std::map<std::string, std::string> labels = {{made[0].id, "first"}, {made[4].id, "last"}};
  ASSERT_TRUE(engine_->write_labels(project_, labels));
  auto pruned = engine_->prune_checkpoints(project_, 3);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(pruned->removed, 2u);
  const auto listed = history();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, made[2].id);
  auto hidden = engine_->load_obliterated(project_);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(*hidden, (std::set<std::string>{made[0].id, made[1].id}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(fs::exists(project_paths().thumb_path(made[i].id)));
    EXPECT_FALSE(fs::exists(project_paths().graph_path(made[i].id)));
  }
  EXPECT_TRUE(fs::exists(project_paths().thumb_path(made[2].id)));
  auto left = engine_->load_labels(project_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::map<std::string, std::string>{{made[4].id, "last"}}));
  if (kOnFakeLibrary) { EXPECT_EQ(fake_calls()["repository::gc"], 1); }
  // Nothing more to prune: no second collection.
  auto again = engine_->prune_checkpoints(project_, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, PruneOutcome{});
  if (kOnFakeLibrary) { EXPECT_EQ(fake_calls()["repository::gc"], 1); }
}

TEST_F(CheckpointEngineTest, ATurnsRetentionPassWalksTheHistoryOnceAndObliteratesOnlyAFullBatch) {
  if (!kOnFakeLibrary) GTEST_SKIP() << "counts the fake library's calls";
  constexpr int kBatch = static_cast<int>(CheckpointEngine::kObliterateBatch);
  struct Row {
    int turns;
    std::uint64_t keep;
    std::uint64_t removed;
    int obliterates;
  };
  for (const Row row : {Row{2, 3, 0, 0}, Row{3, 3, 0, 0}, Row{4, 3, 1, 0}, Row{3 + kBatch - 1, 3, kBatch - 1, 0},
                        Row{3 + kBatch, 3, kBatch, 1}}) {
    SCOPED_TRACE("turns " + std::to_string(row.turns) + ", keep " + std::to_string(row.keep));
    fake_reset();
    fs::remove_all(project_paths().project_dir());
    make_engine();
    for (int turn = 1; turn <= row.turns; ++turn) must_commit("scene-v" + std::to_string(turn), {"x = 1"});
    auto before = fake_calls();
    auto pruned = engine_->prune_checkpoints(project_, row.keep, true);
    ASSERT_TRUE(pruned) << pruned.error().text();
    EXPECT_EQ(pruned->removed, row.removed);
    auto after = fake_calls();
    EXPECT_EQ(after["revision::history"] - before["revision::history"], 1);
    EXPECT_EQ(after["file::obliterate"] - before["file::obliterate"], row.obliterates);
    if (row.obliterates == 0) {
      // Nothing doomed, or a batch not full yet (the dropped ones only hidden): the listing is
      // the only library call.
      int calls = 0;
      for (const auto& [op, count] : after) calls += count - before[op];
      EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(history().size(), std::min<std::uint64_t>(row.turns, row.keep));
  }
}

TEST_F(CheckpointEngineTest, PruneHidesACheckpointWhoseSceneStaysWithoutObliteratingIt) {
  const Checkpoint first = must_commit("same-scene", {"x = 1"});
  must_commit("other-scene", {"x = 2"});
  const Checkpoint head = must_commit("same-scene", {"x = 3"});
  auto pruned = engine_->prune_checkpoints(project_, 0);
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(pruned->removed, 2u);
  const auto listed = history();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, head.id);
  // Only the scene no kept checkpoint holds is obliterated; the head's (also the first's) stays whole.
  if (kOnFakeLibrary) {
    EXPECT_EQ(fake_calls()["file::obliterate"], 1);
  } else {
    const fs::path out = temp_ / "head.blend";
    ASSERT_TRUE(engine_->write_checkpoint_scene(project_, head.id, out));
    EXPECT_EQ(read_file(out), "same-scene");
  }
  auto hidden = engine_->load_obliterated(project_);
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->contains(first.id));
}

TEST_F(CheckpointEngineTest, DeleteProjectRemovesItsFolderOnly) {
  must_commit("scene-v1");
  fs::create_directories(root_ / ".quarantine" / (project_.text() + "-old"));
  ASSERT_TRUE(engine_->delete_project(project_));
  EXPECT_FALSE(fs::exists(project_paths().project_dir()));
  EXPECT_TRUE(fs::exists(root_ / ".quarantine" / (project_.text() + "-old")));
  EXPECT_TRUE(engine_->delete_project(project_)) << "a missing folder is success";
  EXPECT_TRUE(history().empty());
}

// project.json damaged in every way the shared kinds give, put back as another project's file or
// as an older copy of itself, with the engine's copy of it whole or lost too. Nothing is moved
// aside and the history goes on. A project.json that still reads is kept (an older copy keeps the
// retention that drops fewer checkpoints); one that does not is written again from the copy, and
// the restore goes on; with no copy left the restore is refused naming the file and leaves the
// user's file alone, verify names it, and the next turn writes it again from its own file. A
// folder in its place cannot be written over: every answer names it. A FIFO, a socket or a file
// one has no right to read in its place reads as no file (never waited on) and is replaced by
// the next write, as a cut file is.
TEST_F(CheckpointEngineTest, ADamagedProjectJsonIsWrittenAgainAndTheHistoryGoesOn) {
  using kestrine::storage::testing::damage_file;
  using kestrine::storage::testing::damage_name;
  using kestrine::storage::testing::kFileDamages;
  using kestrine::storage::testing::kNotAFileDamages;
  using kestrine::storage::testing::not_applicable;
  struct Row {
    std::string name;
    std::function<void(const fs::path&, const std::string& whole, const std::string& older)> apply;
    // Why the row cannot be done here; none where it can.
    std::optional<std::string> not_applicable;
  };
  std::vector<Row> rows;
  // A link to a copy outside names a copy in the test's own folder, never below the working folder.
  kestrine::storage::testing::DamageSources sources;
  sources.outside = temp_ / "outside";
  for (const auto kind : kFileDamages) {
    rows.push_back({damage_name(kind), [kind, sources](const fs::path& file, const std::string& whole, const std::string&) {
                      damage_file(file, whole, kind, sources);
                    }});
  }
  for (const auto kind : kNotAFileDamages) {
    rows.push_back({damage_name(kind),
                    [kind](const fs::path& file, const std::string& whole, const std::string&) {
                      damage_file(file, whole, kind);
                    },
                    not_applicable("{}", kind)});
  }
  rows.push_back({"another project's file", [](const fs::path& file, const std::string& whole, const std::string&) {
                    std::string other = whole;
                    const auto at = other.find("ship.blend");
                    other.replace(at, 4, "boat");
                    write_file(file, other);
                  }});
  rows.push_back({"an older copy", [](const fs::path& file, const std::string&, const std::string& older) {
                    write_file(file, older);
                  }});
  // The model: whether a file's bytes read as this project's record (a plain file this process
  // may read, holding an object naming the project and a Blender file whose id it is), and the
  // retention it keeps.
  auto reads_as_project = [&](const fs::path& file) -> std::optional<std::uint64_t> {
    if (!fs::is_regular_file(fs::symlink_status(file))) return std::nullopt;
    if (::access(file.c_str(), R_OK) != 0) return std::nullopt;
    const auto parsed = nlohmann::json::parse(read_file(file), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto id = parsed.find("project_id");
    const auto path = parsed.find("blend_path");
    const auto created = parsed.find("created_at");
    if (id == parsed.end() || !id->is_string() || *id != project_.text()) return std::nullopt;
    if (path == parsed.end() || !path->is_string() ||
        core::checkpoints::records::project_id_for_path(path->get<std::string>()) != project_.text()) {
      return std::nullopt;
    }
    if (created == parsed.end() || !created->is_string()) return std::nullopt;
    const auto keep = parsed.find("retention_keep");
    if (keep == parsed.end() || keep->is_null()) return kDefaultRetentionKeep;
    if (!keep->is_number_unsigned()) return std::nullopt;
    return std::max<std::uint64_t>(keep->get<std::uint64_t>(), 1);
  };
  int row_number = 0;
  std::ostringstream matrix;
  matrix << std::left << std::setw(24) << "project.json" << std::setw(7) << "copy" << std::setw(7) << "reads"
         << std::setw(10) << "restore" << "turn\n";
  for (const bool copy_lost : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + (copy_lost ? ", its copy lost too" : ", its copy whole"));
      if (row.not_applicable) {
        matrix << std::left << std::setw(24) << row.name << std::setw(7) << (copy_lost ? "lost" : "whole")
               << "n/a: " << *row.not_applicable << "\n";
        continue;
      }
      // A store of its own for each row: the library's work on the last one's ends first.
      (void)engine_->flush_library();
      root_ = temp_ / ("row-" + std::to_string(++row_number)) / "kestrine-checkpoints";
      fs::create_directories(root_);
      make_engine();
      const auto first = must_commit("scene-v1");
      const auto paths = project_paths();
      const std::string older = read_file(paths.project_meta_path());
      ASSERT_TRUE(engine_->set_retention_keep(project_, 5));
      const std::string whole = read_file(paths.project_meta_path());
      ASSERT_EQ(read_file(paths.project_meta_copy_path()), whole) << "the copy is written with the file";
      const std::string created = engine_->read_project_meta(project_)->created_at;
      row.apply(paths.project_meta_path(), whole, older);
      if (copy_lost) fs::remove(paths.project_meta_copy_path());
      const auto main_keeps = reads_as_project(paths.project_meta_path());
      const bool folder = fs::is_directory(fs::symlink_status(paths.project_meta_path()));
      // Damage is written over, and reported: a file that does not read, or one that differs
      // from its copy (a copy lost alone is written again from the file that reads).
      const bool rewritten = !main_keeps || (!copy_lost && read_file(paths.project_meta_path()) != whole);
      // What the restore goes by, in the model: the file when it reads, else its copy.
      std::optional<std::uint64_t> keeps = main_keeps;
      if (main_keeps && !copy_lost) keeps = std::max<std::uint64_t>(*main_keeps, 5);
      if (!main_keeps && !copy_lost && !folder) keeps = 5;

      ScopedRecordingSink sink;
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, first.id);
      EXPECT_EQ(static_cast<bool>(restored), keeps.has_value()) << (restored ? "restored" : restored.error().text());
      if (restored) {
        EXPECT_EQ(read_file(blend_), "scene-v1");
        EXPECT_EQ(reported(sink, "project_meta_rebuilt"), rewritten) << "a rebuild not reported, or a report of none";
        EXPECT_EQ(engine_->retention_keep(project_).value_or(0), *keeps);
        EXPECT_EQ(read_file(paths.project_meta_copy_path()), read_file(paths.project_meta_path()));
      } else {
        EXPECT_NE(restored.error().text().find("project.json"), std::string::npos) << restored.error().text();
        EXPECT_EQ(read_file(blend_), "scene-user") << "a refused restore changed the user's file";
        auto verified = engine_->verify_checkpoint_store(project_, false, true);
        ASSERT_TRUE(verified) << verified.error().text();
        EXPECT_FALSE(verified->intact);
        EXPECT_NE(verified->message.value_or("").find("project.json"), std::string::npos)
            << verified->message.value_or("");
      }

      // The next turn goes on from the history, whatever was left of the file.
      const auto before = history().size();
      auto next = commit("scene-" + std::to_string(before + 1), {"bpy.ops.mesh.primitive_cube_add()"});
      EXPECT_FALSE(fs::exists(root_ / ".quarantine"));
      matrix << std::left << std::setw(24) << row.name << std::setw(7) << (copy_lost ? "lost" : "whole")
             << std::setw(7) << (main_keeps ? "yes" : "no") << std::setw(10) << (restored ? "ok" : "refused")
             << (next ? "seq " + std::to_string(next->value_or(Checkpoint{}).seq) : std::string("refused")) << "\n";
      if (folder) {
        ASSERT_FALSE(next) << "a turn went on over a folder in project.json's place";
        EXPECT_NE(next.error().text().find("project.json"), std::string::npos) << next.error().text();
        continue;
      }
      ASSERT_TRUE(next) << next.error().text();
      ASSERT_TRUE(*next);
      EXPECT_EQ((*next)->seq, before + 1) << "the history goes on";
      auto meta = engine_->read_project_meta(project_);
      ASSERT_TRUE(meta) << meta.error().text();
      EXPECT_EQ(meta->blend_path, blend_.string());
      if (!keeps) {
        EXPECT_TRUE(reported(sink, "project_meta_rebuilt"));
        EXPECT_EQ(meta->created_at, created) << "the project began with its first checkpoint";
        EXPECT_FALSE(meta->retention_keep) << "a retention beyond what there is to keep";
      }
    }
  }
  std::cout << matrix.str();
}

TEST_F(CheckpointEngineTest, Retention) {
  must_commit("scene-v1");
  ASSERT_TRUE(engine_->set_retention_keep(project_, 0));
  EXPECT_EQ(engine_->read_project_meta(project_)->retention_keep, 1u);
  ASSERT_TRUE(engine_->set_retention_keep(project_, 5));
  EXPECT_EQ(engine_->read_project_meta(project_)->retention_keep, 5u);
  auto absent = engine_->read_project_meta(checked_id(std::string(32, 'd')));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "project not found: " + std::string(32, 'd'));
}

TEST_F(CheckpointEngineTest, KeepingVariations) {
  const auto a = must_commit("a");
  const auto b = must_commit("b");
  core::checkpoints::records::Variations variations;
  variations.checkpoints[a.id] = {"set1", "Colours", "red", "base", core::checkpoints::records::VariationRole::variation, {}};
  variations.checkpoints[b.id] = {"set1", "Colours", "blue", "base", core::checkpoints::records::VariationRole::variation, {}};
  variations.sets["set1"] = {};
  ASSERT_TRUE(engine_->write_variations(project_, variations));
  ASSERT_TRUE(engine_->keep_variation(project_, "set1", a.id));
  ASSERT_TRUE(engine_->keep_variation(project_, "set1", b.id));
  auto loaded = engine_->load_variations(project_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sets["set1"].kept_id, b.id);
  EXPECT_TRUE(loaded->sets["set1"].resolved);
  auto other = engine_->keep_variation(project_, "set2", a.id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "io error: checkpoint " + a.id + " is not a variation in set set2");
  EXPECT_EQ(*engine_->variation_set_label(project_, "set1"), "Colours");
  EXPECT_FALSE(*engine_->variation_set_label(project_, "nope"));
}

TEST_F(CheckpointEngineTest, ConcurrentRelabelsKeepEveryLabel) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(must_commit("scene-" + std::to_string(i)).id);
  // Each thread relabels its own checkpoint again and again; a read-modify-write outside the
  // engine's lock would drop labels the other threads wrote in between.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        if (!engine_->relabel_checkpoint(project_, ids[t], "label " + std::to_string(t) + "." + std::to_string(round)))
          ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto labels = engine_->load_labels(project_);
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), ids.size());
  for (std::size_t t = 0; t < ids.size(); ++t) EXPECT_EQ(labels->at(ids[t]), "label " + std::to_string(t) + ".19");
  EXPECT_FALSE(engine_->relabel_checkpoint(project_, "a/b", "x")) << "an ill-formed checkpoint id is refused";
}

TEST_F(CheckpointEngineTest, AddingVariationRecordsListsANewSetOnce) {
  const auto a = must_commit("a");
  const auto b = must_commit("b");
  core::checkpoints::records::VariationRecord record{"set1", "Colours", "red", "base",
                                                     core::checkpoints::records::VariationRole::variation, {}};
  ASSERT_TRUE(engine_->add_variation_record(project_, a.id, record));
  ASSERT_TRUE(engine_->keep_variation(project_, "set1", a.id));
  record.name = "blue";
  ASSERT_TRUE(engine_->add_variation_record(project_, b.id, record));
  auto loaded = engine_->load_variations(project_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->checkpoints.size(), 2u);
  EXPECT_EQ(loaded->checkpoints.at(b.id).name, "blue");
  EXPECT_TRUE(loaded->sets.at("set1").resolved) << "an existing set keeps its state";
  EXPECT_EQ(loaded->sets.at("set1").kept_id, a.id);
}

TEST_F(CheckpointEngineTest, HostileIdsAreRefusedBeforeAnyPathIsBuilt) {
  must_commit("scene-v1");
  const auto before = folder_names(root_.parent_path());
  const auto store_before = folder_names(root_);
  const std::vector<std::string> hostile = {".", "..", "", "../data", "/", std::string(31, 'a'), std::string(33, 'a'),
                                            std::string(32, 'A'), "0123456789abcdef0123456789abcdeg"};
  // The engine takes a project only in its checked form, and none of these makes one: the
  // callers' check where the text comes in is the one refusal (its texts are the entries' tests).
  for (const auto& id : hostile) EXPECT_FALSE(ProjectId::check(id)) << id;
  for (const std::string& checkpoint : {std::string(".."), std::string("../../x"), std::string(63, 'a')}) {
    EXPECT_EQ(engine_->restore_checkpoint(project_, checkpoint).error().text(), "checkpoint not found: " + checkpoint);
    EXPECT_EQ(engine_->reset_to_variation(project_, checkpoint).error().text(), "checkpoint not found: " + checkpoint);
    EXPECT_EQ(engine_->write_checkpoint_scene(project_, checkpoint, temp_ / "out.blend").error().text(),
              "checkpoint not found: " + checkpoint);
    EXPECT_FALSE(engine_->thumbnail_if_present(project_, checkpoint)) << checkpoint;
  }
  EXPECT_EQ(folder_names(root_.parent_path()), before);
  EXPECT_EQ(folder_names(root_), store_before);
  EXPECT_EQ(history().size(), 1u);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
