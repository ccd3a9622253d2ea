// Over the library: a project whose repository lost one of its small records (an index entry of
// a revision state, a bucket of the keyed store, the repository's identity file) says so. The
// listing never answers a shorter history as if it were whole (a lost state the branch's head
// history leads past is listed, named damaged), verify names the loss, no later
// turn starts a new history at revision 1, and every checkpoint that can still be read restores
// byte-exact.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <optional>
#include <span>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/keys/store_keys.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/bucket_record.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/hashes.h"
#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/kestrine/storage/sealed_bucket.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#include "tests/src/core/checkpoints/engine/store_files.h"

namespace vellumo::tests::checkpoints {
namespace {

constexpr int kTurns = 6;
class LostRecordsTest : public EngineFixture {
 protected:
  void SetUp() override {
    if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no files";
    EngineFixture::SetUp();
    for (int turn = 1; turn <= kTurns; ++turn) {
      const std::string scene = "scene-v" + std::to_string(turn) + std::string(4096, static_cast<char>('a' + turn));
      made_.emplace_back(must_commit(scene), scene);
    }
    ASSERT_EQ(made_.back().first.seq, static_cast<std::uint64_t>(kTurns));
    settle_library();
  }

  // Where a project moved out of the way would land beside the others: the program never
  // moves one there by itself.
  fs::path set_aside_folder() const { return root_ / ".quarantine"; }

  // Everything written, and the stores let go: the next call reads the files again.
  void settle_library() {
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
    make_engine();
  }

  fs::path dot() const { return project_paths().repo_dot_dir(); }
  // Every other bucket file of the immutable index, from `half` on, refused in turn.
  void every_refused_bucket(std::size_t half);

  // The listing holds every checkpoint made, in order, with its number.
  void expect_every_checkpoint_listed(const std::vector<Checkpoint>& listed) const {
    ASSERT_EQ(listed.size(), made_.size());
    for (std::size_t at = 0; at < made_.size(); ++at) {
      EXPECT_EQ(listed[at].id, made_[at].first.id) << at;
      EXPECT_EQ(listed[at].seq, made_[at].first.seq) << at;
    }
  }

  // A full verify with repair, twice: never intact, never silent, the same both times.
  void expect_verify_tells(const std::string& sign) {
    std::optional<std::string> first;
    for (int round = 0; round < 2; ++round) {
      auto verified = engine_->verify_checkpoint_store(project_, true, true);
      std::string told;
      if (verified) {
        EXPECT_FALSE(verified->intact) << "round " << round;
        told = verified->message.value_or("");
      } else {
        told = verified.error().text();
      }
      EXPECT_NE(told.find(sign), std::string::npos) << "round " << round << ": " << told;
      if (!first) first = told;
      EXPECT_EQ(told, *first) << "round " << round;
    }
  }

  // Each checkpoint restores byte-exact, except the ones in `lost`, which fail without touching
  // the user's file.
  void expect_restores(const std::vector<std::string>& lost) {
    for (const auto& [checkpoint, content] : made_) {
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
      if (std::find(lost.begin(), lost.end(), checkpoint.id) != lost.end()) {
        EXPECT_FALSE(restored) << checkpoint.seq;
        EXPECT_EQ(read_file(blend_), "scene-user") << checkpoint.seq;
      } else {
        ASSERT_TRUE(restored) << checkpoint.seq << ": " << restored.error().text();
        EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
      }
    }
  }

  std::vector<std::pair<Checkpoint, std::string>> made_;
};

// An index entry of an older state that points into another packfile: the branch's head history
// still leads past it, so the listing keeps all six with that one on the damage record, verify
// names it twice the same, every other checkpoint restores byte-exact, its own restore fails
// naming it, and the next turn is numbered after the head.
TEST_F(LostRecordsTest, ALostIndexEntryOfAStateIsListedDamagedAndTheOthersRestore) {
  const Checkpoint& lost = made_[3].first;  // the fourth of six
  ASSERT_TRUE(flip_packfile_number(dot(), lost.id)) << "no index entry holds " << lost.id;

  auto listed = engine_->load_checkpoint_history(project_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_NO_FATAL_FAILURE(expect_every_checkpoint_listed(*listed));
  auto recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(*recorded, std::set<std::string>{lost.id});

  expect_verify_tells(lost.id);
  auto verified = engine_->verify_checkpoint_store(project_, true, false);
  ASSERT_TRUE(verified) << verified.error().text();
  // Named as damaged, yet readable: the program's verify sets nothing aside.
  EXPECT_TRUE(verified->unrepaired);
  EXPECT_FALSE(verified->unreadable);
  EXPECT_FALSE(verified->intact);
  EXPECT_NE(std::find(verified->damaged.begin(), verified->damaged.end(), lost.id), verified->damaged.end());

  expect_restores({lost.id});
  write_file(blend_, "scene-user");
  auto refused = engine_->restore_checkpoint(project_, lost.id);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(lost.id), std::string::npos) << refused.error().text();
  EXPECT_EQ(read_file(blend_), "scene-user");
  // The next turn is numbered after the head and the restores' safety checkpoints (the refused
  // restores made theirs before they met the damage).
  auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
  ASSERT_TRUE(next && *next) << (next ? "no checkpoint" : next.error().text());
  EXPECT_EQ((*next)->seq, static_cast<std::uint64_t>(2 * kTurns + 2));
}

// The newest checkpoint's revision state unreadable (its index entry points into another
// packfile), the way a flipped byte in it or its lost piece leaves it: the branch's head history
// still leads to the checkpoints before it. The listing keeps all six with the newest on the
// damage record, verify names it, every older checkpoint restores byte-exact (its safety
// checkpoint is stored whole on top of the lost one, numbered after it), the newest fails leaving
// the user's file, and the turn after commits above everything; started again, all of it reads.
TEST_F(LostRecordsTest, ALostNewestStateLeavesTheOlderCheckpointsListedAndRestorable) {
  const Checkpoint& newest = made_.back().first;
  ASSERT_TRUE(flip_packfile_number(dot(), newest.id)) << "no index entry holds " << newest.id;
  make_engine();

  auto listed = engine_->load_checkpoint_history(project_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_NO_FATAL_FAILURE(expect_every_checkpoint_listed(*listed));
  auto recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(*recorded, std::set<std::string>{newest.id});
  expect_verify_tells(newest.id);

  // The same scene as the newest: never "unchanged" against a head that cannot be read.
  {
    const fs::path same = temp_ / "same.blend";
    write_file(same, made_.back().second);
    auto head = engine_->head_if_same_scene(project_, same);
    EXPECT_TRUE(!head || !*head) << "unchanged against the lost newest checkpoint";
  }

  std::uint64_t seq = kTurns;
  std::vector<std::pair<std::string, std::string>> safety;  // each safety checkpoint and the scene it keeps
  for (std::size_t at = 0; at + 1 < made_.size(); ++at) {
    const auto& [checkpoint, content] = made_[at];
    const std::string user = "scene-user-" + std::to_string(at);
    write_file(blend_, user);
    auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
    ASSERT_TRUE(restored) << checkpoint.seq << ": " << restored.error().text();
    EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
    EXPECT_EQ(restored->pre_restore.seq, ++seq) << checkpoint.seq;
    safety.emplace_back(restored->pre_restore.id, user);
  }
  write_file(blend_, "scene-user");
  auto refused = engine_->restore_checkpoint(project_, newest.id);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(newest.id), std::string::npos) << refused.error().text();
  EXPECT_EQ(read_file(blend_), "scene-user");
  ++seq;  // its safety checkpoint was made before the damage was met

  auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
  ASSERT_TRUE(next && *next) << (next ? "no checkpoint" : next.error().text());
  EXPECT_EQ((*next)->seq, seq + 1);

  settle_library();
  auto again = engine_->load_checkpoint_history(project_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->size(), static_cast<std::size_t>(seq + 1));
  EXPECT_FALSE(again->empty() || again->back().id != (*next)->id);
  // The first safety checkpoint stands on the lost one: it keeps the user's scene whole.
  for (const auto& [id, content] : {safety.front(), safety.back()}) {
    const fs::path out = temp_ / ("safety-" + id + ".blend");
    auto written = engine_->write_checkpoint_scene(project_, id, out);
    ASSERT_TRUE(written) << id << ": " << written.error().text();
    EXPECT_EQ(read_file(out), content) << id;
  }
  recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(*recorded, std::set<std::string>{newest.id});
  EXPECT_FALSE(fs::exists(set_aside_folder())) << "the project was set aside";
}

// A break in the history is in every answer until it is gone: the listing that meets it puts it
// on the record, so the restores' quick checks of the newer checkpoints name it without a full
// check ever having run.
TEST_F(LostRecordsTest, ABreakInTheHistoryIsInTheHealthOfEveryRestore) {
  const Checkpoint& lost = made_[3].first;
  const auto bucket = immutable_bucket_holding(dot(), lost.id);
  ASSERT_TRUE(bucket) << "no index entry holds " << lost.id;
  for (const std::size_t newer : {std::size_t{4}, std::size_t{5}}) {
    if (immutable_bucket_holding(dot(), made_[newer].first.id) == bucket) GTEST_SKIP() << "a newer state shares the bucket";
  }
  fs::remove(*bucket);
  make_engine();
  // The bucket is the one its state's id hashes to; a block of a newer scene may hash there too
  // (a piece of it, or the record that tells where it is, which the write-out does not read), and
  // that checkpoint is then rightly damaged itself.
  for (const std::size_t newer : {std::size_t{4}, std::size_t{5}}) {
    const fs::path probe = temp_ / ("newer-" + std::to_string(newer) + ".blend");
    if (!engine_->write_checkpoint_scene(project_, made_[newer].first.id, probe) ||
        !engine_->file_info(project_, made_[newer].first.id)) {
      GTEST_SKIP() << "the deleted bucket also holds a block of checkpoint " << newer + 1 << "'s scene";
    }
  }
  FakeScene blender;
  blender.open_file = blend_.string();
  // The user's scene before each restore is new, of one piece whose entry falls into the deleted
  // bucket: the restore's safety checkpoint puts it there.
  int round = 0;
  for (const std::size_t newer : {std::size_t{4}, std::size_t{5}, std::size_t{4}}) {
    write_file(blend_, scene_of_one_piece_in(*bucket, "scene-user-" + std::to_string(round++)));
    auto restored = restore_checkpoint_with_reload(*engine_, blender, project_, made_[newer].first.id, [] {});
    // The restore first checkpoints the user's scene: its puts into the deleted bucket's group
    // go beside the deleted file, and nothing of this restore needs the file itself.
    ASSERT_TRUE(restored) << "restore of " << newer + 1 << ": " << restored.error();
    EXPECT_EQ(read_file(blend_), made_[newer].second);
    EXPECT_FALSE(restored->health.ok) << "restore of " << newer + 1;
    EXPECT_NE(restored->health.detail.value_or("").find(lost.id), std::string::npos) << restored->health.detail.value_or("");
  }
  auto recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_FALSE(recorded->contains(made_[5].first.id)) << "a put beside the deleted file put the whole head on the damage record";
  auto quick = engine_->verify_checkpoint_store(project_, false, false);
  ASSERT_TRUE(quick) << quick.error().text();
  EXPECT_FALSE(quick->intact);
  EXPECT_NE(std::find(quick->damaged.begin(), quick->damaged.end(), lost.id), quick->damaged.end());
}

// An index bucket file damaged (a byte flipped, or deleted) that holds the entry of an older state
// refuses nothing that does not need it: the newest checkpoint restores byte-exact, the turn after
// it commits, and verify names the damage (the file, or the checkpoint whose state it holds) until
// it is back; then every checkpoint reads back whole, the pieces put beside the file with them.
TEST_F(LostRecordsTest, ADamagedIndexBucketRefusesNoRestoreThatDoesNotNeedIt) {
  const auto newest_a = immutable_bucket_holding(dot(), made_[5].first.id);
  const auto newest_b = immutable_bucket_holding(dot(), made_[4].first.id);
  std::optional<fs::path> bucket;
  std::string held_state;  // the checkpoint whose state's entry the bucket holds
  for (int older = 3; older >= 0 && !bucket; --older) {
    auto holding = immutable_bucket_holding(dot(), made_[static_cast<std::size_t>(older)].first.id);
    if (holding && holding != newest_a && holding != newest_b) {
      bucket = holding;
      held_state = made_[static_cast<std::size_t>(older)].first.id;
    }
  }
  ASSERT_TRUE(bucket) << "every older state shares its index bucket with a newer one";
  const std::string tail = (bucket->parent_path().filename() / bucket->filename()).string();
  // Scenes of one piece whose entry falls into that bucket: one stored before the damage (its
  // piece looked up again by the restore's safety checkpoint), and new ones for the turns after.
  auto scene_in_bucket = [&](const std::string& stem) { return scene_of_one_piece_in(*bucket, stem); };
  std::vector<std::pair<Checkpoint, std::string>> turns = made_;
  const std::string stored_there = scene_in_bucket("scene-stored-there");
  turns.emplace_back(must_commit(stored_there), stored_there);
  const std::string newest_scene = "scene-newest" + std::string(3000, 'w');
  turns.emplace_back(must_commit(newest_scene), newest_scene);
  settle_library();
  const std::string original = read_file(*bucket);
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "flipped");
    if (deleted) {
      fs::remove(*bucket);
    } else {
      std::string flipped = original;
      flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
      write_file(*bucket, flipped);
    }
    make_engine();
    const fs::path probe = temp_ / (std::string(deleted ? "deleted" : "flipped") + "-newest.blend");
    if (auto probed = engine_->write_checkpoint_scene(project_, made_[5].first.id, probe); !probed) {
      GTEST_SKIP() << "the damaged bucket also holds a piece of the newest scene: " << probed.error().text();
    }
    // The user's scene is the one stored there before: its piece's entry is in the damaged file.
    write_file(blend_, stored_there);
    FakeScene blender;
    blender.open_file = blend_.string();
    auto restored = restore_checkpoint_with_reload(*engine_, blender, project_, made_[5].first.id, [] {});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_file(blend_), made_[5].second);
    const std::string scene = scene_in_bucket(std::string("scene-after-") + (deleted ? "deleted" : "flipped"));
    auto next = commit(scene, {"bpy.ops.mesh.primitive_cube_add()"});
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_TRUE(*next) << "the turn after the restore committed nothing";
    EXPECT_GT((*next)->seq, static_cast<std::uint64_t>(kTurns));
    turns.emplace_back(**next, scene);
    auto verified = engine_->verify_checkpoint_store(project_, true, false);
    const std::string told = verified ? verified->message.value_or("") : verified.error().text();
    EXPECT_TRUE(!verified || !verified->intact) << "verify called the store intact";
    EXPECT_TRUE(told.find(tail) != std::string::npos || told.find(held_state) != std::string::npos)
        << "verify names neither " << tail << " nor the checkpoint whose state it holds: " << told;
    settle_library();
    write_file(*bucket, original);
    make_engine();
  }
  // The file back: every checkpoint, older and newer, reads back whole, and the store is intact.
  for (const auto& [checkpoint, content] : turns) {
    const fs::path out = temp_ / ("back-" + std::to_string(checkpoint.seq) + ".blend");
    auto written = engine_->write_checkpoint_scene(project_, checkpoint.id, out);
    ASSERT_TRUE(written) << checkpoint.seq << ": " << written.error().text();
    EXPECT_EQ(read_file(out), content) << checkpoint.seq;
  }
  auto verified = engine_->verify_checkpoint_store(project_, true, false);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_TRUE(verified->intact) << verified->message.value_or("");
  settle_library();
  for (const auto& entry : fs::recursive_directory_iterator(dot() / "immutable")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("beside_")) << entry.path();
  }
}

// An index bucket file deleted or cut short that holds the entry of an older state (and not the
// newest two): the listing never answers the checkpoints it can read as the whole history,
// verify never calls the store intact, a checkpoint either restores byte-exact or fails leaving
// the user's file, and the next turn never starts a new history.
TEST_F(LostRecordsTest, ALostIndexBucketOfAnOlderStateIsToldAndStartsNoNewHistory) {
  const auto newest_a = immutable_bucket_holding(dot(), made_[5].first.id);
  const auto newest_b = immutable_bucket_holding(dot(), made_[4].first.id);
  std::optional<fs::path> bucket;
  for (int older = 3; older >= 0 && !bucket; --older) {
    auto holding = immutable_bucket_holding(dot(), made_[static_cast<std::size_t>(older)].first.id);
    if (holding && holding != newest_a && holding != newest_b) bucket = holding;
  }
  ASSERT_TRUE(bucket) << "every older state shares its index bucket with a newer one";
  const fs::path saved = temp_ / "saved-bucket";
  fs::copy_file(*bucket, saved);
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "deleted");
    fs::copy_file(saved, *bucket, fs::copy_options::overwrite_existing);
    if (cut) {
      fs::resize_file(*bucket, fs::file_size(*bucket) - 7);
    } else {
      fs::remove(*bucket);
    }
    make_engine();
    // Either the listing fails, or (the branch's head history leading past the lost state) it
    // lists every checkpoint, the lost one on the damage record.
    auto listed = engine_->load_checkpoint_history(project_);
    if (listed) {
      for (const auto& [checkpoint, content] : made_) {
        ASSERT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const Checkpoint& c) { return c.id == checkpoint.id; }))
            << "a shorter history listed as the whole: no checkpoint " << checkpoint.seq;
      }
      auto recorded = engine_->load_damaged(project_);
      ASSERT_TRUE(recorded) << recorded.error().text();
      EXPECT_FALSE(recorded->empty()) << "the history lists every checkpoint and none is on the damage record";
    }
    for (const bool repair : {false, true}) {
      auto verified = engine_->verify_checkpoint_store(project_, true, repair);
      EXPECT_TRUE(!verified || !verified->intact) << "verify called the store intact";
      if (verified) { EXPECT_FALSE(verified->damaged.empty()); }
    }
    for (const auto& [checkpoint, content] : made_) {
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
      EXPECT_EQ(read_file(blend_), restored ? content : std::string("scene-user")) << checkpoint.seq;
    }
    auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
    if (next && *next) { EXPECT_GT((*next)->seq, static_cast<std::uint64_t>(kTurns)); }
    EXPECT_FALSE(fs::exists(set_aside_folder())) << "the project was set aside";
    settle_library();
  }
}

// The addresses of the branch's head-history records that name `revision` as the head (each a
// 64-byte payload: the head, then the address of the record before it), found in the packfiles.
std::vector<std::string> head_history_records_naming(const fs::path& dot, const std::string& revision) {
  const std::string wanted = bytes_of_hex(revision);
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dot / "immutable")) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() != "pack") continue;
    const std::string bytes = read_file(entry.path());
    for (std::size_t at = bytes.find(wanted); at != std::string::npos; at = bytes.find(wanted, at + 1)) {
      if (at + 64 > bytes.size()) break;
      const auto* record = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
      const auto address = ::kestrine::revision::immutable::payload_address(std::span(record, 64));
      std::string hex;
      for (const std::uint8_t byte : address.hash.bytes) {
        constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
      }
      if (immutable_bucket_holding(dot, hex)) found.insert(hex);
    }
  }
  return {found.begin(), found.end()};
}

// A state between lost together with the head-history record that leads past it (the one group
// holding both damaged): the listing stops short there and names it, yet a checkpoint before it
// whose own state and scene read restores byte-exact, the lost one is refused naming it, the
// newer ones restore, and the next turn commits above everything.
TEST_F(LostRecordsTest, ACheckpointPastALostStateAndItsHeadHistoryRecordRestores) {
  const Checkpoint& lost = made_[2].first;
  const auto records = head_history_records_naming(dot(), lost.id);
  ASSERT_FALSE(records.empty()) << "no head-history record names " << lost.id;
  ASSERT_TRUE(flip_packfile_number(dot(), lost.id)) << "no index entry holds " << lost.id;
  for (const std::string& record : records) ASSERT_TRUE(flip_packfile_number(dot(), record)) << record;
  make_engine();

  auto listed = engine_->load_checkpoint_history(project_);
  if (listed) {
    EXPECT_EQ(listed->size(), made_.size());
  } else {
    EXPECT_NE(listed.error().text().find(lost.id), std::string::npos) << listed.error().text();
  }
  auto recorded = engine_->load_damaged(project_);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_TRUE(recorded->contains(lost.id));

  FakeScene blender;
  blender.open_file = blend_.string();
  std::uint64_t seq = kTurns;
  for (const auto& [checkpoint, content] : made_) {
    write_file(blend_, "scene-user");
    auto restored = restore_checkpoint_with_reload(*engine_, blender, project_, checkpoint.id, [] {});
    if (checkpoint.id == lost.id) {
      // Refused before anything is committed: its own state cannot be read either.
      ASSERT_FALSE(restored);
      EXPECT_NE(restored.error().find(lost.id), std::string::npos) << restored.error();
      EXPECT_EQ(read_file(blend_), "scene-user");
      continue;
    }
    ASSERT_TRUE(restored) << checkpoint.seq << ": " << restored.error();
    EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
    EXPECT_EQ(restored->restored.seq, checkpoint.seq);
    EXPECT_EQ(restored->pre_restore.seq, ++seq) << checkpoint.seq;
    EXPECT_FALSE(restored->health.ok) << checkpoint.seq;
    EXPECT_NE(restored->health.detail.value_or("").find(lost.id), std::string::npos)
        << restored->health.detail.value_or("");
  }
  auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
  ASSERT_TRUE(next && *next) << (next ? "no checkpoint" : next.error().text());
  EXPECT_EQ((*next)->seq, seq + 1);
  EXPECT_FALSE(fs::exists(set_aside_folder())) << "the project was set aside";
}

// Whether a text names a loss of the keyed store's records.
bool tells_lost_record(const std::string& text) {
  for (const char* sign : {"anchor branch is missing", "corrupt mutable store bucket",
                           "mutable store holds a corrupt bucket file", "is lost"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

// A bucket file of the keyed store that held the head or the current anchor, deleted or cut
// short: whichever record it took, every answer is whole or names the loss (verify never calls
// the store intact), the project is never set aside, and no later turn starts a new history at
// revision 1.
TEST_F(LostRecordsTest, ALostBucketOfTheKeyedStoreIsToldAndStartsNoNewHistory) {
  struct Record {
    std::string name;
    ::kestrine::base::Hash key;
  };
  const std::vector<Record> records = {
      {"the branch head", branch_head_record_key(dot(), "main")},
      {"the current anchor", anchor_record_key(dot(), ::kestrine::revision::anchor::ANCHOR_CURRENT_KEY)},
      {"the current anchor's branch", anchor_record_key(dot(), ::kestrine::revision::anchor::ANCHOR_CURRENT_BRANCH_KEY)},
  };
  std::vector<std::pair<std::string, fs::path>> holding;
  for (const Record& record : records) {
    auto file = mutable_bucket_holding(dot(), record.key);
    ASSERT_TRUE(file) << "no bucket file holds " << record.name;
    holding.emplace_back(record.name, *file);
  }
  // A bucket file that holds none of them is read by nothing but verify: cut short, it is damage
  // all the same (deleted, it may have held nothing that matters).
  std::optional<fs::path> unread;
  for (const fs::path& file : bucket_files(dot() / "mutable")) {
    if (std::none_of(holding.begin(), holding.end(), [&](const auto& held) { return held.second == file; })) {
      unread = file;
      break;
    }
  }
  ASSERT_TRUE(unread) << "every bucket file holds the head or the anchor";
  const std::string unread_name = "a bucket no other check reads";
  holding.emplace_back(unread_name, *unread);
  const fs::path saved = temp_ / "saved-mutable";
  fs::copy(dot() / "mutable", saved, fs::copy_options::recursive);
  struct Damage {
    std::string name;
    bool cut;
  };
  for (const auto& [record, bucket] : holding) {
    for (const Damage& damage : {Damage{"deleted", false}, Damage{"cut", true}}) {
      if (record == unread_name && !damage.cut) continue;
      SCOPED_TRACE(record + ": " + damage.name + " " + bucket.lexically_relative(dot()).string());
      fs::remove_all(dot() / "mutable");
      fs::copy(saved, dot() / "mutable", fs::copy_options::recursive);
      if (damage.cut) {
        fs::resize_file(bucket, fs::file_size(bucket) - 7);
      } else {
        fs::remove(bucket);
      }
      make_engine();

      for (const bool repair : {false, true, true}) {
        auto verified = engine_->verify_checkpoint_store(project_, true, repair);
        const std::string told = verified ? verified->message.value_or("") : verified.error().text();
        EXPECT_TRUE(!verified || !verified->intact) << "verify called the store intact";
        EXPECT_TRUE(tells_lost_record(told)) << told;
      }
      auto listed = engine_->load_checkpoint_history(project_);
      if (listed) {
        EXPECT_EQ(listed->size(), made_.size());
      } else {
        EXPECT_TRUE(tells_lost_record(listed.error().text())) << listed.error().text();
      }
      for (const auto& [checkpoint, content] : made_) {
        write_file(blend_, "scene-user");
        auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
        if (restored) {
          EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
        } else {
          EXPECT_TRUE(tells_lost_record(restored.error().text())) << checkpoint.seq << ": " << restored.error().text();
          EXPECT_EQ(read_file(blend_), "scene-user") << checkpoint.seq;
        }
      }
      auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
      if (next) {
        ASSERT_TRUE(*next);
        EXPECT_GT((*next)->seq, static_cast<std::uint64_t>(kTurns));
      } else {
        EXPECT_TRUE(tells_lost_record(next.error().text())) << next.error().text();
      }
      EXPECT_FALSE(fs::exists(set_aside_folder())) << "the project was set aside";
      settle_library();
    }
  }
}

// The repository's identity file gone: taken for a damaged repository, not for a stopped create.
// Nothing is laid out again or moved aside, every call says so, and with the file back the history
// is whole and continues.
TEST_F(LostRecordsTest, ALostIdentityFileIsToldAndNothingStartsOver) {
  const fs::path id_file = dot() / "id";
  const std::string id = read_file(id_file);
  ASSERT_EQ(id.size(), 16u);
  fs::remove(id_file);

  for (int round = 0; round < 2; ++round) {
    auto listed = engine_->load_checkpoint_history(project_);
    ASSERT_FALSE(listed) << "listed " << listed->size() << " checkpoints";
    EXPECT_NE(listed.error().text().find(kLostIdentityText), std::string::npos) << listed.error().text();
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_FALSE(verified) << "verify answered " << verified->intact;
    EXPECT_NE(verified.error().text().find(kLostIdentityText), std::string::npos) << verified.error().text();
    auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
    ASSERT_FALSE(next) << "a turn committed over the damaged repository";
    EXPECT_NE(next.error().text().find(kLostIdentityText), std::string::npos) << next.error().text();
  }
  // Nothing was laid out again, moved aside or written in the identity file's place.
  EXPECT_FALSE(fs::exists(id_file));
  EXPECT_FALSE(fs::exists(set_aside_folder()));

  write_file(id_file, id);
  settle_library();
  const auto listed = history();
  ASSERT_EQ(listed.size(), made_.size());
  EXPECT_EQ(listed.back().id, made_.back().first.id);
  EXPECT_EQ(must_commit("scene-next").seq, static_cast<std::uint64_t>(kTurns + 1));
}

}  // namespace
}  // namespace vellumo::tests::checkpoints

namespace vellumo::tests::checkpoints {
namespace {

// Clears the value of the working copy's current-anchor record in the keyed store's bucket file
// that holds it (sealed again, so that the store reads the record as absent, not a damaged file):
// the one record lost, its branch record and everything else as it was. False when no file
// holds it.
bool lose_current_anchor_record(const fs::path& dot) {
  constexpr std::size_t kMutableValueAt = 48;
  const ::kestrine::base::Hash key = anchor_record_key(dot, ::kestrine::revision::anchor::ANCHOR_CURRENT_KEY);
  const std::string wanted(key.bytes.begin(), key.bytes.end());
  for (const fs::path& file : bucket_files(dot / "mutable")) {
    std::string bytes = read_file(file);
    for (const std::size_t at : record_offsets(bytes, kMutableRecord)) {
      if (bytes.compare(at + kMutableKeyAt, 32, wanted) != 0) continue;
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + kMutableValueAt), 32, '\0');
      ::kestrine::storage::testing::reseal_bucket_bytes(bytes);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      return true;
    }
  }
  return false;
}

// Every group of the immutable store's index (found at run time) once, on its own copy of the
// project, its level marker or its first bucket file in turn, emptied or deleted in turn (the
// library's own test reads every file of the index in every way): the next commit puts new pieces
// (its state, its metadata) into whichever groups their addresses fall in, and a group that
// cannot be read refuses them, though no checkpoint listed needs to read anything there. So the
// check after a restore never answers ok over it: a restore that succeeds has a health naming
// the file or a checkpoint, a refused one names it, and so does the quick check itself. A level
// marker is no such loss: the store writes it again from the group's bucket files, the restore
// succeeds and the marker is whole on disk once more.
TEST_F(LostRecordsTest, AnIndexGroupThatCannotBeReadIsInTheHealthOfEveryRestore) {
  const fs::path index = dot() / "immutable" / "index";
  engine_.reset();
  const fs::path pristine = temp_ / "pristine";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  std::vector<fs::path> groups;
  for (const auto& entry : fs::directory_iterator(index)) {
    if (entry.is_directory() && fs::is_regular_file(entry.path() / "level")) groups.push_back(entry.path().filename());
  }
  std::sort(groups.begin(), groups.end());
  ASSERT_GT(groups.size(), 4u);
  FakeScene blender;
  blender.open_file = blend_.string();
  std::ostringstream matrix;
  matrix << "index groups, one file each damaged, the restore's check:\n";
  for (std::size_t at = 0; at < groups.size(); ++at) {
    const fs::path file = groups[at] / (at % 2 == 0 ? "level" : "index_00");
    const bool deleted = at / 2 % 2 == 1;
    const std::string row = file.string() + (deleted ? " deleted" : " emptied");
    engine_.reset();
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    if (!fs::is_regular_file(index / file)) continue;
    if (deleted) {
      fs::remove(index / file);
    } else {
      fs::resize_file(index / file, 0);
    }
    make_engine();
    auto names = [&](const std::string& text) {
      if (text.find(file.string()) != std::string::npos) return true;
      return std::any_of(made_.begin(), made_.end(),
                         [&](const auto& made) { return text.find(made.first.id) != std::string::npos; });
    };
    write_file(blend_, "scene-user");
    auto restored = restore_checkpoint_with_reload(*engine_, blender, project_, made_.front().first.id, [] {});
    std::string cell;
    if (file.filename() == "level") {
      ASSERT_TRUE(restored) << row << ": " << restored.error();
      EXPECT_EQ(read_file(blend_), made_.front().second) << row;
      const std::string marker = fs::is_regular_file(fs::symlink_status(index / file)) ? read_file(index / file) : "";
      EXPECT_TRUE(marker.size() == 16 && marker.starts_with("LVNO")) << row << ": the marker was not written again";
      matrix << "  " << row << ": restored, the marker rebuilt\n";
      continue;
    }
    if (restored) {
      EXPECT_EQ(read_file(blend_), made_.front().second) << row;
      EXPECT_FALSE(restored->health.ok) << row << ": the restore's health is ok";
      EXPECT_TRUE(names(restored->health.detail.value_or(""))) << row << ": " << restored->health.detail.value_or("");
      cell = restored->health.ok ? "HEALTH OK" : "health names it";
    } else {
      EXPECT_TRUE(names(restored.error())) << row << ": " << restored.error();
      cell = "refused naming it";
    }
    auto quick = engine_->verify_checkpoint_store(project_, false, false);
    const std::string told = quick ? quick->message.value_or("") : quick.error().text();
    EXPECT_TRUE(!quick || !quick->intact) << row << ": the quick check called the store intact";
    EXPECT_TRUE(names(told)) << row << ": " << told;
    if (quick && quick->intact) cell += ", QUICK CHECK INTACT";
    matrix << "  " << row << ": " << cell << "\n";
  }
  std::cout << matrix.str() << std::flush;
}

// The working copy's current-anchor record lost while its branch record stands: the library
// names the record lost instead of reading it as a branch with no checkpoint yet. The turn fails
// naming it (never "committed" as checkpoint 1), the listing and verify name it or keep all six,
// nothing is set aside, and with the record back the history is whole and continues.
TEST_F(LostRecordsTest, ALostCurrentAnchorRecordIsNamedAndStartsNoNewHistory) {
  const fs::path dot_dir = dot();
  const fs::path saved = temp_ / "saved-mutable";
  fs::copy(dot_dir / "mutable", saved, fs::copy_options::recursive);
  engine_.reset();
  ASSERT_TRUE(lose_current_anchor_record(dot_dir));
  make_engine();
  const auto names_it = [](const std::string& text) {
    return text.find("lost its current anchor record") != std::string::npos;
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
    ASSERT_FALSE(next && *next && (*next)->seq <= static_cast<std::uint64_t>(kTurns))
        << "committed as checkpoint " << (*next)->seq << " over the lost record";
    ASSERT_FALSE(next) << "the turn answered over the lost record";
    EXPECT_TRUE(names_it(next.error().text())) << next.error().text();

    auto listed = engine_->load_checkpoint_history(project_);
    if (listed) {
      EXPECT_EQ(listed->size(), made_.size());
    } else {
      EXPECT_TRUE(names_it(listed.error().text())) << listed.error().text();
    }
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    const std::string told = verified ? verified->message.value_or("") : verified.error().text();
    EXPECT_TRUE(!verified || !verified->intact) << "verify called the store intact";
    EXPECT_TRUE(names_it(told)) << told;
    EXPECT_FALSE(fs::exists(set_aside_folder())) << "the project was set aside";
  }

  // With the record back nothing was changed meanwhile.
  engine_.reset();
  fs::remove_all(dot_dir / "mutable");
  fs::copy(saved, dot_dir / "mutable", fs::copy_options::recursive);
  make_engine();
  const auto listed = history();
  ASSERT_EQ(listed.size(), made_.size());
  EXPECT_EQ(listed.back().id, made_.back().first.id);
  EXPECT_EQ(must_commit("scene-next").seq, static_cast<std::uint64_t>(kTurns + 1));
}

}  // namespace
}  // namespace vellumo::tests::checkpoints


namespace vellumo::tests::checkpoints {
namespace {

using GroupDamage = kestrine::storage::testing::FileDamage;
constexpr const auto& kGroupDamages = kestrine::storage::testing::kFileDamages;
using kestrine::storage::testing::damage_name;

// Damages the file (below the index folder `index`) in the shared kind `damage`; the reason where
// the kind cannot be done to it. A sibling's copy is the file of the same name in another group;
// an older copy needs an earlier copy of the store, which this table does not take (the campaign
// puts an older copy of every file back).
std::optional<std::string> damage_file(const fs::path& index, const fs::path& relative, GroupDamage damage,
                                       const fs::path& outside) {
  if (damage == GroupDamage::older) return "this table keeps no earlier copy of the store";
  const fs::path file = index / relative;
  const std::string bytes = read_file(file);
  const auto sources = kestrine::storage::testing::damage_sources(index, relative, {}, {}, outside);
  if (auto reason = kestrine::storage::testing::not_applicable(bytes, damage, sources)) return reason;
  kestrine::storage::testing::damage_file(file, bytes, damage, sources);
  return std::nullopt;
}

// The group of the immutable store's index that holds the first block of a revision state (the
// block its id addresses, which every walk reads first), damaged file by file in every way: here
// the groups of the newest two states, as when one group holds both (the two newest checkpoints
// then share the loss), so that the branch's head history has to lead past both. Every row: the
// listing keeps all six, each checkpoint whose scene can no longer be read is on the damage
// record and named by verify (twice the same), every other one restores byte-exact, a damaged one
// is refused naming it and leaves the user's file, the next turn commits above everything, and
// started again the whole history is listed. The files of the groups are found at run time.
TEST_F(LostRecordsTest, ADamagedGroupHoldingTheNewestStatesLeavesTheOlderCheckpointsListedAndRestorable) {
  const Checkpoint& newest = made_[5].first;
  const Checkpoint& before = made_[4].first;
  const fs::path dot_dir = dot();
  const fs::path index = dot_dir / "immutable" / "index";
  std::vector<fs::path> groups{index / newest.id.substr(0, 2)};
  if (before.id.substr(0, 2) != newest.id.substr(0, 2)) groups.push_back(index / before.id.substr(0, 2));
  // Every file of the groups, by its name inside its group.
  std::set<fs::path> names;
  for (const fs::path& group : groups) {
    ASSERT_TRUE(fs::is_directory(group)) << group;
    for (const auto& entry : fs::recursive_directory_iterator(group)) {
      if (entry.is_regular_file()) names.insert(entry.path().lexically_relative(group));
    }
  }
  ASSERT_TRUE(names.contains("level")) << "no level file in " << groups.front();
  // The head-history records that lead past the two newest states, to the third: where one of
  // them is in a damaged group too, nothing leads past, and the listing may fail naming the file.
  for (const std::size_t at : {std::size_t{5}, std::size_t{4}, std::size_t{3}}) {
    const auto records = head_history_records_naming(dot_dir, made_[at].first.id);
    ASSERT_FALSE(records.empty()) << "no head-history record names " << made_[at].first.id;
    for (const std::string& record : records) {
      if (std::any_of(groups.begin(), groups.end(), [&](const fs::path& g) { return g.filename() == record.substr(0, 2); })) {
        GTEST_SKIP() << "the head-history record " << record << " is in a group of the newest states: this history "
                     << "cannot show the walk past them";
      }
    }
  }
  const fs::path project = project_paths().repo_dir().parent_path();
  engine_.reset();
  const fs::path saved = temp_ / "saved-project";
  fs::copy(project, saved, fs::copy_options::recursive);

  std::ostringstream matrix;
  matrix << "groups " << newest.id.substr(0, 2) << (groups.size() > 1 ? " and " + before.id.substr(0, 2) : "")
         << " (the newest two states), the checkpoints each row leaves damaged:\n";
  for (const fs::path& name : names) {
    for (const GroupDamage damage : kGroupDamages) {
      const std::string row = name.string() + " " + damage_name(damage);
      SCOPED_TRACE(row);
      engine_.reset();
      fs::remove_all(project);
      fs::copy(saved, project, fs::copy_options::recursive);
      bool damaged = false;
      std::string not_here;
      for (const fs::path& group : groups) {
        if (!fs::is_regular_file(group / name)) continue;
        const auto reason = damage_file(index, group.filename() / name, damage, temp_ / "outside");
        damaged = damaged || !reason;
        if (reason) not_here = *reason;
      }
      if (!damaged) {
        matrix << "  " << std::left << std::setw(20) << row << " n/a: " << not_here << "\n";
        continue;
      }
      make_engine();

      auto listed = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(listed) << listed.error().text();
      ASSERT_NO_FATAL_FAILURE(expect_every_checkpoint_listed(*listed));
      // What the damage took: the checkpoints whose scene no longer reads back.
      std::vector<std::string> lost;
      std::string lost_seqs;
      for (const auto& [checkpoint, content] : made_) {
        const fs::path out = temp_ / "read-back.blend";
        fs::remove(out);
        if (engine_->write_checkpoint_scene(project_, checkpoint.id, out) && read_file(out) == content) continue;
        lost.push_back(checkpoint.id);
        lost_seqs += (lost_seqs.empty() ? "" : ",") + std::to_string(checkpoint.seq);
      }
      matrix << "  " << std::left << std::setw(20) << row << " " << (lost.empty() ? "none" : lost_seqs) << "\n";
      // A group's level marker and its record of the bucket files the store wrote are written
      // again from its bucket files: nothing is lost with either.
      const bool a_record = name == "level" || name == kestrine::storage::BUCKET_RECORD_NAME;
      if (a_record) {
        EXPECT_TRUE(lost.empty()) << "checkpoints " << lost_seqs << " lost over a damaged " << name.string();
      }
      // A group with its bucket or its packfile gone or replaced holds nothing readable: both
      // states are lost with it.
      if (!a_record &&
          (damage == GroupDamage::deleted || damage == GroupDamage::emptied || damage == GroupDamage::folder ||
           damage == GroupDamage::link_missing || damage == GroupDamage::link_loop)) {
        for (const Checkpoint* state : {&before, &newest}) {
          EXPECT_NE(std::find(lost.begin(), lost.end(), state->id), lost.end()) << "checkpoint " << state->seq;
        }
      }
      auto recorded = engine_->load_damaged(project_);
      ASSERT_TRUE(recorded) << recorded.error().text();
      for (const std::string& id : lost) EXPECT_TRUE(recorded->contains(id)) << id << " is not on the damage record";

      std::optional<VerifyOutcome> first;
      for (int round = 0; round < 2; ++round) {
        auto verified = engine_->verify_checkpoint_store(project_, true, true);
        ASSERT_TRUE(verified) << "round " << round << ": " << verified.error().text();
        if (!lost.empty()) { EXPECT_FALSE(verified->intact) << "round " << round; }
        for (const std::string& id : lost) {
          EXPECT_NE(std::find(verified->damaged.begin(), verified->damaged.end(), id), verified->damaged.end())
              << "round " << round << ": verify does not name " << id << ": " << verified->message.value_or("");
        }
        if (first) {
          EXPECT_EQ(verified->damaged, first->damaged) << "round " << round;
        } else {
          first = *verified;
        }
      }

      // A write that lands in a damaged group (a new block whose address falls there) cannot be
      // stored: the restore or the turn that makes it fails naming the group's file.
      const auto names_group_file = [&](const std::string& text) {
        return std::any_of(groups.begin(), groups.end(), [&](const fs::path& group) {
          return text.find(group.lexically_relative(dot_dir).string() + "/") != std::string::npos;
        });
      };
      std::uint64_t highest = made_.back().first.seq;
      for (const auto& [checkpoint, content] : made_) {
        write_file(blend_, "scene-user");
        auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
        const bool is_lost = std::find(lost.begin(), lost.end(), checkpoint.id) != lost.end();
        if (!restored) {
          const std::string text = restored.error().text();
          EXPECT_NE(name, "level") << checkpoint.seq << " refused over a damaged level marker: " << text;
          EXPECT_TRUE((is_lost && text.find(checkpoint.id) != std::string::npos) || names_group_file(text))
              << checkpoint.seq << ": " << text;
          EXPECT_EQ(read_file(blend_), "scene-user") << checkpoint.seq;
          if (!is_lost) matrix << "    restore " << checkpoint.seq << " refused by a write into the group\n";
          continue;
        }
        ASSERT_FALSE(is_lost) << checkpoint.seq << " restored over the damage";
        EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
        EXPECT_GT(restored->pre_restore.seq, highest) << checkpoint.seq;
        highest = std::max(highest, restored->pre_restore.seq);
      }
      auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
      if (!next) {
        EXPECT_NE(name, "level") << "the turn refused over a damaged level marker: " << next.error().text();
        EXPECT_TRUE(names_group_file(next.error().text())) << next.error().text();
        matrix << "    the turn refused by a write into the group\n";
      } else {
        ASSERT_TRUE(*next) << "the turn answered nothing";
        EXPECT_GT((*next)->seq, highest) << "committed at or below the head";
      }

      settle_library();
      auto again = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(again) << again.error().text();
      for (const auto& [checkpoint, content] : made_) {
        EXPECT_TRUE(std::any_of(again->begin(), again->end(), [&](const Checkpoint& c) { return c.id == checkpoint.id; }))
            << "started again, the listing lacks checkpoint " << checkpoint.seq;
      }
      if (next) { EXPECT_FALSE(again->empty() || again->back().id != (*next)->id); }
      EXPECT_FALSE(fs::exists(set_aside_folder())) << "the project was set aside";
    }
  }
  std::cout << matrix.str() << std::flush;
}

// The store's two version files, the immutable store's info file and the keyed store's version
// file, swapped with each other or damaged one at a time in each way the shared kinds give (a FIFO,
// a socket or an unreadable file in its place among them): never
// told as a newer program's store, never read through a link. Each is written again (it holds only
// what the store's folder tells; a link in its place is replaced) and the engine reports the
// rebuild naming the file, or the call fails naming the file; the history is listed whole,
// every checkpoint restores byte-exact, and the next turn is numbered after the head.
TEST_F(LostRecordsTest, ASwappedOrDamagedVersionFileIsToldAsDamage) {
  using kestrine::storage::testing::FileDamage;
  using kestrine::storage::testing::damage_name;
  using kestrine::storage::testing::kFileDamages;
  const fs::path store = dot();
  const fs::path info = store / "immutable" / "info";
  const fs::path version = store / "mutable" / "version";
  const std::string info_whole = read_file(info);
  const std::string version_whole = read_file(version);
  struct Row {
    std::string name;
    // Damages the file; the reason where the kind cannot be done to it.
    std::function<std::optional<std::string>()> apply;
    std::vector<fs::path> files;  // what a failure may name
  };
  std::vector<Row> rows;
  rows.push_back({"swapped", [&]() -> std::optional<std::string> {
                    write_file(info, version_whole);
                    write_file(version, info_whole);
                    return std::nullopt;
                  },
                  {info, version}});
  // The shared kinds, and those that leave no file a read takes in its place.
  std::vector<FileDamage> kinds(std::begin(kFileDamages), std::end(kFileDamages));
  kinds.insert(kinds.end(), std::begin(kestrine::storage::testing::kNotAFileDamages),
               std::end(kestrine::storage::testing::kNotAFileDamages));
  for (const auto kind : kinds) {
    for (const fs::path& file : {info, version}) {
      rows.push_back({std::string(damage_name(kind)) + " " + file.filename().string(),
                      [&, kind, file]() -> std::optional<std::string> {
                        // The file holds only constants: every older copy of it holds its bytes.
                        if (kind == FileDamage::older) return "every older copy holds the same bytes";
                        return damage_file(store, file.lexically_relative(store), kind, temp_ / "outside");
                      },
                      {file}});
    }
  }
  // Each row starts from the project's whole folder as the turns left it (the engine's own records
  // beside the store included: the newest acknowledged checkpoint is the one of those turns).
  const fs::path project = project_paths().repo_dir().parent_path();
  engine_.reset();
  const fs::path saved = temp_ / "saved-project";
  fs::copy(project, saved, fs::copy_options::recursive);
  std::ostringstream matrix;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine_.reset();
    fs::remove_all(project);
    fs::copy(saved, project, fs::copy_options::recursive);
    if (auto reason = row.apply()) {
      matrix << std::left << std::setw(22) << row.name << "n/a: " << *reason << "\n";
      continue;
    }
    make_engine();
    core::logging::ScopedRecordingSink reports;
    auto names_a_file = [&](const std::string& text) {
      return std::any_of(row.files.begin(), row.files.end(),
                         [&](const fs::path& file) { return text.find(file.string()) != std::string::npos; });
    };
    std::vector<std::string> answers;
    auto judge = [&](const std::string& where, const std::string& text) {
      EXPECT_EQ(text.find("Incompatible store version"), std::string::npos) << where << ": " << text;
      EXPECT_TRUE(names_a_file(text)) << where << " names neither file: " << text;
      answers.push_back(where);
    };
    auto listed = engine_->load_checkpoint_history(project_);
    if (listed) {
      expect_every_checkpoint_listed(*listed);
    } else {
      judge("the listing", listed.error().text());
    }
    for (const auto& [checkpoint, content] : made_) {
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
      if (restored) {
        EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
      } else {
        judge("restore " + std::to_string(checkpoint.seq), restored.error().text());
        EXPECT_EQ(read_file(blend_), "scene-user") << checkpoint.seq;
      }
    }
    auto next = commit("scene-next", {"bpy.ops.mesh.primitive_cube_add()"});
    if (next) {
      ASSERT_TRUE(*next);
      EXPECT_GT((*next)->seq, static_cast<std::uint64_t>(kTurns));
    } else {
      judge("the next turn", next.error().text());
    }
    // Whatever went on went on over the files written again, and the engine reported each one
    // written again, naming it.
    const auto events = reports.events();
    const bool reported = std::any_of(events.begin(), events.end(), [&](const auto& event) {
      const auto detail = event.extras.find("detail");
      return event.failure == "repository_file_rebuilt" && detail != event.extras.end() && names_a_file(detail->second);
    });
    if (answers.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(info)) && read_file(info) == info_whole)
          << "the info file was not written again";
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(version)) && read_file(version) == version_whole)
          << "the version file was not written again";
      EXPECT_TRUE(reported) << "the file written again was not reported";
    }
    EXPECT_FALSE(fs::exists(set_aside_folder())) << "the project was set aside";
    matrix << std::left << std::setw(22) << row.name
           << (answers.empty() ? (reported ? "rebuilt, reported" : "rebuilt") : "told") << "\n";
    settle_library();
  }
  std::cout << matrix.str();
}

// The beside file of an immutable bucket whose own file refuses (the bucket that holds an entry of
// the newest checkpoint's state), damaged in each way the shared kinds give after a turn put into
// it (a FIFO, a socket or an unreadable file in its place among them): every checkpoint whose scene reads back whole still restores byte-exact (the restore's
// commit of the user's file puts into that bucket all the same), every other one fails naming the
// damage and leaves the user's file alone, and the next turn is numbered after the head.
TEST_F(LostRecordsTest, ADamagedBesideFileRefusesNoRestoreOfAWholeCheckpoint) {
  using kestrine::storage::testing::damage_name;
  using kestrine::storage::testing::kFileDamages;
  const auto bucket = immutable_bucket_holding(dot(), made_.back().first.id);
  ASSERT_TRUE(bucket) << "no bucket file holds the newest state";
  const std::string bucket_whole = read_file(*bucket);
  kestrine::storage::testing::damage_file(*bucket, bucket_whole, kestrine::storage::testing::FileDamage::flipped);
  make_engine();
  // A turn whose pieces go beside the refused file: its scene of one piece in that bucket.
  const std::string beside_scene = scene_of_one_piece_in(*bucket, "beside");
  auto turned = commit(beside_scene, {"bpy.ops.mesh.primitive_cube_add()"});
  ASSERT_TRUE(turned && *turned) << (turned ? "" : turned.error().text());
  made_.emplace_back(**turned, beside_scene);
  settle_library();
  const fs::path beside = bucket->parent_path() / ("beside_" + bucket->filename().string().substr(6));
  ASSERT_TRUE(fs::is_regular_file(beside)) << "the turn put nothing beside the refused file";
  const fs::path index = dot() / "immutable" / "index";
  // Each row starts from the project's whole folder as the turns left it (the engine's own records
  // beside the store included).
  const fs::path project = project_paths().repo_dir().parent_path();
  engine_.reset();
  const fs::path saved = temp_ / "saved-project";
  fs::copy(project, saved, fs::copy_options::recursive);
  std::ostringstream matrix;
  // The shared kinds, and those that leave no file a read takes in its place.
  std::vector<kestrine::storage::testing::FileDamage> kinds(std::begin(kFileDamages), std::end(kFileDamages));
  kinds.insert(kinds.end(), std::begin(kestrine::storage::testing::kNotAFileDamages),
               std::end(kestrine::storage::testing::kNotAFileDamages));
  for (const auto kind : kinds) {
    SCOPED_TRACE(damage_name(kind));
    engine_.reset();
    fs::remove_all(project);
    fs::copy(saved, project, fs::copy_options::recursive);
    if (auto reason = damage_file(index, beside.lexically_relative(index), kind, temp_ / "outside")) {
      matrix << std::left << std::setw(10) << damage_name(kind) << "n/a: " << *reason << "\n";
      continue;
    }
    make_engine();
    // The model: what reads back whole now.
    std::set<std::string> whole;
    for (const auto& [checkpoint, content] : made_) {
      const fs::path out = temp_ / "probe.blend";
      if (engine_->write_checkpoint_scene(project_, checkpoint.id, out) && read_file(out) == content) {
        whole.insert(checkpoint.id);
      }
      fs::remove(out);
    }
    int restored_count = 0;
    for (const auto& [checkpoint, content] : made_) {
      // Asked again before each restore: the commit of the user's file before a restore stores its
      // pieces anew, and what it stores reads whole from then on.
      const fs::path probe = temp_ / "probe.blend";
      if (engine_->write_checkpoint_scene(project_, checkpoint.id, probe) && read_file(probe) == content) {
        whole.insert(checkpoint.id);
      }
      fs::remove(probe);
      write_file(blend_, beside_scene);
      auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
      if (whole.contains(checkpoint.id)) {
        ASSERT_TRUE(restored) << "checkpoint " << checkpoint.seq << " reads whole but does not restore: "
                              << restored.error().text();
        EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
        ++restored_count;
      } else {
        ASSERT_FALSE(restored) << "checkpoint " << checkpoint.seq << " does not read whole but restored";
        const std::string text = restored.error().text();
        EXPECT_TRUE(text.find(checkpoint.id) != std::string::npos || text.find(bucket->string()) != std::string::npos ||
                    text.find(beside.string()) != std::string::npos)
            << checkpoint.seq << ": " << text;
        EXPECT_EQ(read_file(blend_), beside_scene) << "a failed restore changed the user's file";
      }
    }
    EXPECT_GT(restored_count, 0) << "no checkpoint reads whole: the row shows nothing";
    auto next = commit("scene-next-" + std::string(damage_name(kind)), {"bpy.ops.mesh.primitive_cube_add()"});
    ASSERT_TRUE(next && *next) << (next ? "" : next.error().text());
    EXPECT_GT((*next)->seq, made_.back().first.seq);
    matrix << std::left << std::setw(10) << damage_name(kind) << restored_count << " of " << made_.size()
           << " restore\n";
    settle_library();
  }
  std::cout << matrix.str();
}

// The same refusal whichever bucket file of the immutable store's index it meets: the test above
// takes the bucket that holds the newest checkpoint's state, and what else that bucket holds (a
// piece of another checkpoint, a head-history record, a commit's own blocks) depends on the
// addresses a run happens to make. Here every bucket file the six turns left (found at run time),
// in turn, on its own copy of the project: flipped, so that the bucket refuses; a turn whose
// scene has one piece in that bucket, so that its entries go beside the refused file; then that
// beside file deleted, taking the turn's own entries with it. Model, per bucket, from what reads
// back whole (each checkpoint's scene written out and compared, asked again before each restore):
// every whole checkpoint restores byte-exact, every other one is refused naming itself, the
// refused file or its beside file and leaves the user's file alone, and the next turn is numbered
// after the head. Each row prints which checkpoints' states the bucket holds. The bucket files
// run in two halves (by their place in the sorted list), each a test of its own.
void LostRecordsTest::every_refused_bucket(std::size_t half) {
  const fs::path project = project_paths().repo_dir().parent_path();
  const fs::path index = dot() / "immutable" / "index";
  std::vector<fs::path> buckets;
  {
    const std::vector<fs::path> all = bucket_files(dot() / "immutable");
    ASSERT_FALSE(all.empty());
    for (std::size_t k = half; k < all.size(); k += 2) buckets.push_back(all[k]);
  }
  engine_.reset();
  const fs::path pristine = temp_ / "pristine-project";
  fs::copy(project, pristine, fs::copy_options::recursive);
  const auto turns = made_;
  std::ostringstream matrix;
  matrix << "every " << (half == 0 ? "first" : "second") << " bucket file of the immutable index refused, the "
            "beside file of a turn into it deleted (model: a checkpoint restores if and only if it reads whole):\n";
  std::size_t rows = 0;
  for (const fs::path& bucket : buckets) {
    const fs::path relative = bucket.lexically_relative(index);
    SCOPED_TRACE(relative.string());
    engine_.reset();
    fs::remove_all(project);
    fs::copy(pristine, project, fs::copy_options::recursive);
    made_ = turns;
    // Which states the bucket holds, for the row's cell.
    std::string holds;
    {
      const std::string bytes = read_file(bucket);
      for (const auto& [checkpoint, content] : turns) {
        const std::string wanted = bytes_of_hex(checkpoint.id);
        for (const std::size_t at : record_offsets(bytes, kImmutableEntry)) {
          if (bytes.compare(at, 32, wanted) == 0) holds += " " + std::to_string(checkpoint.seq);
        }
      }
    }
    kestrine::storage::testing::damage_file(bucket, read_file(bucket), kestrine::storage::testing::FileDamage::flipped);
    make_engine();
    const std::string beside_scene = scene_of_one_piece_in(bucket, "beside-" + relative.parent_path().string());
    auto turned = commit(beside_scene, {"bpy.ops.mesh.primitive_cube_add()"});
    ASSERT_TRUE(turned && *turned) << (turned ? "" : turned.error().text());
    made_.emplace_back(**turned, beside_scene);
    settle_library();
    const fs::path beside = bucket.parent_path() / ("beside_" + bucket.filename().string().substr(6));
    ASSERT_TRUE(fs::is_regular_file(beside)) << "the turn put nothing beside the refused file";
    engine_.reset();
    fs::remove(beside);
    make_engine();
    std::set<std::string> whole;
    std::size_t restored_count = 0;
    for (const auto& [checkpoint, content] : made_) {
      const fs::path probe = temp_ / "probe.blend";
      if (engine_->write_checkpoint_scene(project_, checkpoint.id, probe) && read_file(probe) == content) {
        whole.insert(checkpoint.id);
      }
      fs::remove(probe);
      write_file(blend_, beside_scene);
      auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
      if (whole.contains(checkpoint.id)) {
        EXPECT_TRUE(restored) << "checkpoint " << checkpoint.seq << " reads whole but does not restore: "
                              << restored.error().text();
        if (restored) {
          EXPECT_EQ(read_file(blend_), content) << checkpoint.seq;
          ++restored_count;
        }
      } else {
        EXPECT_FALSE(restored) << "checkpoint " << checkpoint.seq << " does not read whole but restored";
        if (!restored) {
          const std::string text = restored.error().text();
          EXPECT_TRUE(text.find(checkpoint.id) != std::string::npos || text.find(bucket.string()) != std::string::npos ||
                      text.find(beside.string()) != std::string::npos ||
                      text.find(relative.string()) != std::string::npos)
              << checkpoint.seq << ": " << text;
        }
        EXPECT_EQ(read_file(blend_), beside_scene) << "a failed restore changed the user's file";
      }
    }
    auto next = commit("scene-next-" + relative.parent_path().string(), {"bpy.ops.mesh.primitive_cube_add()"});
    ASSERT_TRUE(next && *next) << (next ? "" : next.error().text());
    EXPECT_GT((*next)->seq, made_.back().first.seq);
    matrix << "  " << std::left << std::setw(12) << relative.string() << " states:" << std::setw(6)
           << (holds.empty() ? " none" : holds) << " " << restored_count << " of " << made_.size() << " restore, "
           << whole.size() << " whole\n";
    ++rows;
    settle_library();
  }
  made_ = turns;
  std::cout << matrix.str() << rows << " bucket files\n";
}

TEST_F(LostRecordsTest, EveryRefusedBucketOfTheFirstHalfRefusesNoRestoreOfAWholeCheckpoint) { every_refused_bucket(0); }
TEST_F(LostRecordsTest, EveryRefusedBucketOfTheSecondHalfRefusesNoRestoreOfAWholeCheckpoint) { every_refused_bucket(1); }

// A link in the place of a lock file (the repository's own, or either store's): to nothing, to
// itself, or to a whole copy of the file outside the repository. Every lock file the repository
// holds, found at run time, with each link. Model: a lock is never taken through a link, and
// every call that fails over it names the lock file by its path below the repository; nothing is
// written through the link, and with the file back every checkpoint lists and restores.
TEST_F(LostRecordsTest, ALinkInALockFilesPlaceIsRefusedNamingTheLockFile) {
  // Known before the engine is let go between the rows.
  const fs::path project_dir = project_paths().project_dir();
  const fs::path repository = dot();
  std::vector<fs::path> locks;
  for (auto it = fs::recursive_directory_iterator(repository); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "lock" && fs::is_regular_file(fs::symlink_status(it->path()))) {
      locks.push_back(it->path().lexically_relative(repository));
    }
  }
  std::sort(locks.begin(), locks.end());
  ASSERT_GE(locks.size(), 3U) << "the repository's lock and the two stores'";
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path pristine = temp_ / "pristine-project";
  fs::copy(project_dir, pristine, fs::copy_options::recursive);
  enum class Link { missing, loop, outside };
  std::ostringstream matrix;
  matrix << "a link in a lock file's place (model: every failure names the lock file below the repository):\n";
  for (const fs::path& lock : locks) {
    for (const Link link : {Link::missing, Link::loop, Link::outside}) {
      const std::string row = lock.string() + (link == Link::missing ? ", a link to nothing"
                                               : link == Link::loop  ? ", a link to itself"
                                                                     : ", a link to a copy outside");
      SCOPED_TRACE(row);
      fs::remove_all(project_dir);
      fs::copy(pristine, project_dir, fs::copy_options::recursive);
      const fs::path file = repository / lock;
      const fs::path outside = temp_ / "outside-lock";
      fs::remove(outside);
      fs::remove(file);
      if (link == Link::missing) fs::create_symlink(temp_ / "no-such-lock", file);
      if (link == Link::loop) fs::create_symlink(file.filename(), file);
      if (link == Link::outside) {
        write_file(outside, "");
        fs::create_symlink(outside, file);
      }
      // The lock file's own words: its folder and name, as every failure must give them.
      const std::string named = (lock.has_parent_path() ? lock.string() : ".kestrine/" + lock.string());
      make_engine();
      std::ostringstream cells;
      auto judge = [&](const char* call, const std::optional<std::string>& failure) {
        if (!failure) {
          cells << " " << call << ":ok";
          return;
        }
        const bool names = failure->find(named) != std::string::npos;
        EXPECT_TRUE(names) << call << " fails without naming " << named << ": " << *failure;
        cells << " " << call << ":" << (names ? "named" : "UNNAMED");
      };
      auto listed = engine_->load_checkpoint_history(project_);
      judge("list", listed ? std::nullopt : std::optional<std::string>(listed.error().text()));
      auto verified = engine_->verify_checkpoint_store(project_, true, true);
      std::optional<std::string> verify_failure;
      if (!verified) {
        verify_failure = verified.error().text();
      } else if (!verified->intact) {
        verify_failure = verified->message.value_or("");
      }
      judge("verify", verify_failure);
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, made_.front().first.id);
      judge("restore", restored ? std::nullopt : std::optional<std::string>(restored.error().text()));
      const fs::path staged = temp_ / "staged.blend";
      write_file(blend_, "scene-after-the-link");
      write_file(staged, "scene-after-the-link");
      CommitRequest request;
      request.blend_path = blend_.string();
      request.prompt = "a turn over the link";
      auto next = engine_->commit_checkpoint(request, staged);
      judge("turn", next ? std::nullopt : std::optional<std::string>(next.error().text()));
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
      if (link == Link::outside) {
        EXPECT_EQ(read_file(outside), "") << "written through the link";
      }
      matrix << "  " << std::left << std::setw(52) << row << ":" << cells.str() << "\n";
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
