// Over the library: a branch head put back to an older copy of itself (a backup tool's, a sync
// client's, a partial restore's) never hides the checkpoints after it. Four turns, the project
// folder copied after the second; then the keyed store's bucket file that holds the branch head,
// the whole keyed store or nothing put back from the copy, with the record of the newest
// checkpoint kept, put back, replaced by another project's or damaged in each shared way (a FIFO,
// a socket or an unreadable file in its place among them), with or without the project's own files naming the checkpoints, and once with the newest checkpoint's
// state lost as well. Each row starts with another of the calls a
// user or the agent makes first (the listing, a turn, a restore, verify), then makes all of them;
// a small model of what was acknowledged and what still names it says what every answer must be.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/api/envelope.h"
#include "kestrine/base/types.h"
#include "kestrine/io/driver/psync.h"
#include "kestrine/revision/immutable/immutable.h"
#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"
#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#include "tests/src/core/checkpoints/engine/store_files.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::vellumo::core::logging::ScopedRecordingSink;

constexpr int kTurns = 4;

// What a row puts back from the copy taken after the second turn, and what else it does.
using ::kestrine::storage::testing::FileDamage;

enum class PutBack { nothing, head_bucket, keyed_store };
// The record of the newest checkpoint: kept, put back with the rest (its copy after the second
// turn), replaced by another project's record, or damaged in one of the shared ways.
struct RecordDamage {
  enum class Kind { kept, older_copy, another_project, damaged } kind = Kind::kept;
  FileDamage damage = FileDamage::deleted;
  bool operator==(const RecordDamage&) const = default;
};
enum class FirstCall { listing, turn, restore, verify };

const char* name_of(PutBack put_back) {
  switch (put_back) {
    case PutBack::nothing: return "nothing put back";
    case PutBack::head_bucket: return "the head's bucket file";
    case PutBack::keyed_store: return "the whole keyed store";
  }
  return "";
}
std::string name_of(const RecordDamage& record) {
  switch (record.kind) {
    case RecordDamage::Kind::kept: return "record kept";
    case RecordDamage::Kind::older_copy: return "record put back";
    case RecordDamage::Kind::another_project: return "another project's record";
    case RecordDamage::Kind::damaged: return std::string("record ") + ::kestrine::storage::testing::damage_name(record.damage);
  }
  return "";
}
// Every damage of the record: the shared kinds (those that leave no file a read takes in its
// place too), an older copy of it, and another project's.
std::vector<RecordDamage> record_damages() {
  std::vector<RecordDamage> all{{RecordDamage::Kind::kept}, {RecordDamage::Kind::older_copy},
                                {RecordDamage::Kind::another_project}};
  for (const FileDamage damage : ::kestrine::storage::testing::kFileDamages) {
    all.push_back({RecordDamage::Kind::damaged, damage});
  }
  for (const FileDamage damage : ::kestrine::storage::testing::kNotAFileDamages) {
    all.push_back({RecordDamage::Kind::damaged, damage});
  }
  return all;
}
const char* name_of(FirstCall call) {
  switch (call) {
    case FirstCall::listing: return "listing first";
    case FirstCall::turn: return "turn first";
    case FirstCall::restore: return "restore first";
    case FirstCall::verify: return "verify first";
  }
  return "";
}

struct Row {
  PutBack put_back;
  RecordDamage record;
  bool files_name_checkpoints;
  bool newest_state_lost;
  FirstCall first;
  std::string name() const {
    return std::string(name_of(put_back)) + ", " + name_of(record) + (files_name_checkpoints ? ", files" : ", no files") +
           (newest_state_lost ? ", state 4 lost" : "") + ", " + name_of(first);
  }
};

// The model. After the damage the branch head is checkpoint 2; what still names a newer one: the
// record (checkpoint 4, when kept), the working copy (checkpoint 4, unless its anchor record went
// back with the head), the record of the working copy's scene, head_scene.json (checkpoint 4: the
// last turn wrote it, and no row puts it back), the project's files (thumbnails and scene graphs
// of every checkpoint, when the turns left them). The head goes forward to the newest of them
// whose states read down to it. An acknowledged checkpoint still out of its reach that the record
// names (its state lost here) is the damage every answer names: listed damaged after what the head
// reaches, no checkpoint made that would take its number again. The working copy's turn records
// (one for each of the four turns) tell the numbers given besides: a turn file numbered n proves
// checkpoint n - 1 made, and the record of the newest acknowledged turn (no row puts it back)
// checkpoint 4; one of those out of the head's reach is damage too.
struct Expected {
  std::uint64_t head = 2;  // the newest checkpoint of the first four that the answers reach
  bool damage_told = false;
  bool moved = false;
};

Expected expected_of(const Row& row, bool anchor_put_back) {
  Expected expected;
  if (row.put_back == PutBack::nothing) {
    expected.head = 4;
    return expected;
  }
  std::set<std::uint64_t> named{4};  // head_scene.json
  if (row.record.kind == RecordDamage::Kind::kept) named.insert(4);
  if (!anchor_put_back) named.insert(4);
  if (row.files_name_checkpoints) named.insert({3, 4});
  for (const std::uint64_t seq : {std::uint64_t{4}, std::uint64_t{3}}) {
    if (!named.contains(seq) || (seq == 4 && row.newest_state_lost)) continue;
    expected.head = seq;
    expected.moved = true;
    break;
  }
  const std::uint64_t proven_by_turn_records = kTurns;
  expected.damage_told = (row.record.kind == RecordDamage::Kind::kept && expected.head < 4) ||
                         expected.head < proven_by_turn_records;
  return expected;
}

// The store's look-up of one revision by itself (a history of length 1 from its id) failed the
// next `left` times as a read error of the store's own would fail it.
struct LookupFault {
  std::string revision;
  int left = 0;
  int failed = 0;
};
LookupFault& lookup_fault() {
  static LookupFault fault;
  return fault;
}

boost::asio::awaitable<std::int32_t> failed_lookup(::kestrine::api::KestrineEventCallback callback, void* user_data,
                                                   std::int32_t code, std::string detail) {
  namespace api = ::kestrine::api;
  api::KestrineErrorEventData error{};
  error.errorInner = api::KestrineString::make(detail);
  api::KestrineEvent failure = api::make_event(error);
  if (callback) callback(&failure, user_data);
  api::release_event(failure);
  api::KestrineCompleteEventData complete{};
  complete.status = code;
  api::KestrineEvent done = api::make_event(complete);
  if (callback) callback(&done, user_data);
  api::release_event(done);
  co_return code;
}

boost::asio::awaitable<std::int32_t> history_failing_a_lookup(::kestrine::api::KestrineGlobalArgs globals,
                                                              ::kestrine::api::KestrineRevisionHistoryArgs args,
                                                              ::kestrine::api::KestrineEventCallback callback,
                                                              void* user_data) {
  LookupFault& fault = lookup_fault();
  if (fault.left > 0 && args.length == 1 && std::string(args.revision.view()) == fault.revision) {
    --fault.left;
    ++fault.failed;
    // The arguments are the call's to release, as the library's own operation releases them.
    ::kestrine::api::kestrine_release(globals);
    ::kestrine::api::kestrine_release(args);
    constexpr std::int32_t kIoFailed = 5;
    return failed_lookup(callback, user_data, kIoFailed,
                         "reading the revision state failed: Input/output error (os error 5)");
  }
  return engine_operations().revision_history(globals, args, callback, user_data);
}

class HeadPutBackTest : public EngineFixture {
 protected:
  void SetUp() override {
    if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no store files";
    EngineFixture::SetUp();
  }


  // A turn of `scene`, leaving its thumbnail and scene graph when `files`.
  Checkpoint turn(const std::string& scene, bool files) {
    write_file(blend_, scene);
    const fs::path staged = root_ / ".tmp" / "staged.blend";
    write_file(staged, scene);
    CommitRequest request;
    request.blend_path = blend_.string();
    request.prompt = "turn";
    request.executed_code = {"bpy.ops.mesh.primitive_cube_add()"};
    request.blender_version = "4.2.0";
    if (files) {
      request.screenshot_path = root_ / ".tmp" / "shot.png";
      write_file(*request.screenshot_path, "PNG " + scene.substr(0, 8));
      request.scene_graph_path = root_ / ".tmp" / "graph.json";
      write_file(*request.scene_graph_path, "{\"objects\":[]}");
    }
    auto made = engine_->commit_checkpoint(request, staged);
    EXPECT_TRUE(made && *made) << (made ? "not committed" : made.error().text());
    return made && *made ? **made : Checkpoint{};
  }

  // The turn after a row's damage: `scene` written and committed by a turn that ran `code`, the
  // engine's answer as it gave it.
  auto commit_after(const std::string& scene, const std::string& code = "x = 1") {
    write_file(blend_, scene);
    const fs::path staged = root_ / ".tmp" / "staged.blend";
    write_file(staged, scene);
    CommitRequest request;
    request.blend_path = blend_.string();
    request.prompt = "after";
    request.executed_code = {code};
    return engine_->commit_checkpoint(request, staged);
  }

  // The turn after a row's damage, judged: never a number at or below `highest` (one given
  // before); its number, or why it did not commit, goes in the row's cells.
  void judge_turn_after(std::ostringstream& cells, std::uint64_t highest) {
    auto next = commit_after("scene-after");
    if (next && *next) {
      EXPECT_GT((*next)->seq, highest) << "the turn was given the number " << (*next)->seq << " again";
      cells << " turn:" << (*next)->seq;
    } else {
      cells << " turn:" << (next ? "not committed" : "names it");
    }
  }

  void settle() {
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }

  // Settles the engine, copies the project folder as it stands to `to` (in place of what was
  // there) and opens the engine again.
  void settle_and_copy(const fs::path& to) {
    ASSERT_NO_FATAL_FAILURE(settle());
    fs::remove_all(to);
    fs::copy(project_dir(), to, fs::copy_options::recursive);
    make_engine();
  }

  // `turns` turns, numbered 1 on; the project settled and copied to `copy` after the second, and
  // whole to `pristine` after the last (unless it is empty).
  void turns_copied_after_the_second(int turns, const fs::path& copy, const fs::path& pristine,
                                     std::vector<Checkpoint>& made) {
    for (int k = 1; k <= turns; ++k) {
      made.push_back(turn(scene_of(k), false));
      ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
      if (k == 2) {
        ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
      }
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    if (!pristine.empty()) fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  }

  // Four turns with their files, the project settled and copied to `copy`, then the first
  // checkpoint restored over the user's own scene: the listing before the restore, and the
  // restore's safety checkpoint (numbered 5).
  void restore_first_after_turns(const fs::path& copy, std::vector<Checkpoint>& listed, std::string& safety) {
    for (int k = 1; k <= kTurns; ++k) {
      ASSERT_EQ(turn(scene_of(k), true).seq, static_cast<std::uint64_t>(k));
    }
    auto listed_now = engine_->load_checkpoint_history(project_);
    ASSERT_TRUE(listed_now && listed_now->size() == 4u);
    listed = *listed_now;
    ASSERT_NO_FATAL_FAILURE(settle());
    fs::copy(project_dir(), copy, fs::copy_options::recursive);
    make_engine();
    write_file(blend_, "scene-of-the-user");
    auto restored = engine_->restore_checkpoint(project_, listed.front().id);
    ASSERT_TRUE(restored) << restored.error().text();
    ASSERT_TRUE(restored->pre_restore_made);
    ASSERT_EQ(restored->pre_restore.seq, 5u);
    safety = restored->pre_restore.id;
  }

  static std::string scene_of(int turn) {
    return "scene-v" + std::to_string(turn) + pseudo_random_bytes(3000, static_cast<std::uint64_t>(turn) * 7 + 1);
  }
};

// The matrix below runs once with the turns' thumbnails and graphs and once without; each half is
// a test of its own, so that a loaded machine runs them side by side.
class HeadPutBackMatrix : public HeadPutBackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HeadPutBackMatrix, AHeadPutBackToAnOlderCopyNeverHidesNewerCheckpoints) {
  std::ostringstream matrix;
  const bool files = GetParam();
  matrix << "a head put back to its copy after turn 2, " << (files ? "with" : "without")
         << " the turns' files (model: head reached / damage told / moved forward):\n";
  {
    // Four turns, the folder copied after the second.
    engine_.reset();
    fs::remove_all(root_);
    fs::create_directories(root_);
    make_engine();
    std::vector<std::pair<Checkpoint, std::string>> made;
    const fs::path copy = temp_ / (files ? "copy-files" : "copy");
    const fs::path pristine = temp_ / (files ? "pristine-files" : "pristine");
    for (int k = 1; k <= kTurns; ++k) {
      made.emplace_back(turn(scene_of(k), files), scene_of(k));
      ASSERT_EQ(made.back().first.seq, static_cast<std::uint64_t>(k));
      if (k == 2) {
        ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
      }
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    fs::copy(project_dir(), pristine, fs::copy_options::recursive);
    const std::string newest = made.back().first.id;

    const auto head_bucket = mutable_bucket_holding(pristine / "repo" / ".kestrine", branch_head_record_key(pristine / "repo" / ".kestrine", "main"));
    ASSERT_TRUE(head_bucket) << "no bucket file holds the branch head";
    const fs::path head_bucket_name = head_bucket->lexically_relative(pristine / "repo" / ".kestrine");
    const auto anchor_bucket = mutable_bucket_holding(
        pristine / "repo" / ".kestrine",
        anchor_record_key(pristine / "repo" / ".kestrine", ::kestrine::revision::anchor::ANCHOR_CURRENT_KEY));
    ASSERT_TRUE(anchor_bucket) << "no bucket file holds the current anchor";
    ASSERT_TRUE(fs::is_regular_file(copy / "repo" / ".kestrine" / head_bucket_name)) << head_bucket_name;

    std::vector<Row> rows;
    for (const PutBack put_back : {PutBack::nothing, PutBack::head_bucket, PutBack::keyed_store}) {
      for (const RecordDamage& record : record_damages()) {
        if (put_back == PutBack::nothing && record.kind == RecordDamage::Kind::kept) continue;
        for (const FirstCall first : {FirstCall::listing, FirstCall::turn, FirstCall::restore, FirstCall::verify}) {
          rows.push_back({put_back, record, files, false, first});
        }
      }
    }
    for (const FirstCall first : {FirstCall::listing, FirstCall::turn, FirstCall::restore, FirstCall::verify}) {
      rows.push_back({PutBack::head_bucket, RecordDamage{}, files, true, first});
    }

    for (const Row& row : rows) {
      SCOPED_TRACE(row.name());
      // The kinds that leave no file a read takes may not apply here (a file with every
      // permission taken away, where this process reads every file).
      constexpr const auto& kNotAFile = ::kestrine::storage::testing::kNotAFileDamages;
      if (row.record.kind == RecordDamage::Kind::damaged &&
          std::ranges::find(kNotAFile, row.record.damage) != std::end(kNotAFile)) {
        if (auto reason = ::kestrine::storage::testing::not_applicable("{}", row.record.damage)) {
          matrix << "  " << std::left << std::setw(78) << row.name() << " n/a: " << *reason << "\n";
          continue;
        }
      }
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      const fs::path dot_dir = dot();
      if (row.put_back == PutBack::head_bucket) {
        fs::copy_file(copy / "repo" / ".kestrine" / head_bucket_name, dot_dir / head_bucket_name,
                      fs::copy_options::overwrite_existing);
      } else if (row.put_back == PutBack::keyed_store) {
        fs::remove_all(dot_dir / "mutable");
        fs::copy(copy / "repo" / ".kestrine" / "mutable", dot_dir / "mutable", fs::copy_options::recursive);
      }
      const fs::path record = paths().newest_checkpoint_path();
      switch (row.record.kind) {
        case RecordDamage::Kind::kept: break;
        case RecordDamage::Kind::older_copy:
          fs::copy_file(copy / record.filename(), record, fs::copy_options::overwrite_existing);
          break;
        case RecordDamage::Kind::another_project: {
          // Whole and checked, but written for another project's folder.
          core::checkpoints::records::NewestCheckpointRecord other;
          other.project_id = core::checkpoints::records::project_id_for_path((temp_ / "other.blend").string());
          other.revision = newest;
          other.number = 4;
          other.check = core::checkpoints::records::newest_checkpoint_check(other.project_id, other.revision, other.number);
          write_file(record, core::records::to_pretty(other));
          break;
        }
        case RecordDamage::Kind::damaged: {
          // A link to a copy outside names a copy in the test's own folder, never below the
          // working folder.
          ::kestrine::storage::testing::DamageSources sources;
          sources.outside = temp_ / "outside";
          ::kestrine::storage::testing::damage_file(record, read_file(record), row.record.damage, sources);
          break;
        }
      }
      if (row.newest_state_lost) {
        ASSERT_TRUE(flip_packfile_number(dot_dir, newest));
      }
      const bool anchor_put_back =
          row.put_back == PutBack::keyed_store || (row.put_back == PutBack::head_bucket && *anchor_bucket == *head_bucket);
      const Expected expected = expected_of(row, anchor_put_back);
      ScopedRecordingSink reports;
      make_engine();

      // What the answers must reach: the first `expected.head` checkpoints, then what this row
      // commits (each restore's safety checkpoint, the turn), numbered on from there.
      std::vector<std::pair<Checkpoint, std::string>> reached(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(expected.head));
      std::uint64_t next_seq = expected.head + 1;
      std::ostringstream cells;
      auto names_damage = [&](const std::string& text) { return text.find(newest) != std::string::npos; };
      // The checkpoint numbers given so far, the copy's own and every one given after it: a
      // number given again is a failure the model allows only where nothing tells the loss.
      std::set<std::uint64_t> given{1, 2, 3, 4};
      auto new_number = [&](std::uint64_t seq, const std::string& where) {
        if (expected.head > 2 || expected.damage_told) {
          EXPECT_FALSE(given.contains(seq)) << where << " was given the number " << seq << " again";
        }
        EXPECT_EQ(seq, next_seq) << where;
        given.insert(seq);
        next_seq = seq + 1;
      };

      // What the head reaches, in order; with the damage told, the lost newest one after it,
      // named damaged.
      auto listing = [&]() {
        auto listed = engine_->load_checkpoint_history(project_);
        ASSERT_TRUE(listed) << listed.error().text();
        std::vector<std::pair<std::string, std::uint64_t>> got, want;
        for (const auto& checkpoint : *listed) got.emplace_back(checkpoint.id, checkpoint.seq);
        for (const auto& [checkpoint, scene] : reached) want.emplace_back(checkpoint.id, checkpoint.seq);
        if (expected.damage_told) want.emplace_back(newest, 4);
        EXPECT_EQ(got, want) << "the listing";
        if (expected.damage_told) {
          auto recorded = engine_->load_damaged(project_);
          ASSERT_TRUE(recorded) << recorded.error().text();
          EXPECT_TRUE(recorded->contains(newest)) << "the lost newest checkpoint is not named damaged";
        }
        cells << " list:" << got.size();
      };
      auto verify = [&]() {
        for (const bool full : {true, false}) {
          auto verified = engine_->verify_checkpoint_store(project_, full, full);
          const std::string told = verified ? verified->message.value_or("") : verified.error().text();
          if (expected.damage_told) {
            EXPECT_TRUE(!verified || !verified->intact) << (full ? "full" : "quick") << " verify called it intact";
            EXPECT_TRUE(names_damage(told)) << told;
          } else {
            ASSERT_TRUE(verified) << told;
            EXPECT_TRUE(verified->intact) << told;
          }
          if (full) cells << " verify:" << (verified && verified->intact ? "ok" : "names it");
        }
      };
      auto restore = [&](std::size_t at) {
        const auto& [checkpoint, scene] = made[at];
        write_file(blend_, "scene-user-" + std::to_string(at));
        auto restored = engine_->restore_checkpoint(project_, checkpoint.id);
        if (expected.damage_told && checkpoint.seq <= expected.head) {
          // A whole checkpoint the head reaches restores all the same. No safety checkpoint can be
          // numbered and no checkpoint holds the user's scene: it is kept as a file of its own.
          ASSERT_TRUE(restored) << checkpoint.seq << ": " << restored.error().text();
          EXPECT_EQ(read_file(blend_), scene) << checkpoint.seq;
          EXPECT_FALSE(restored->pre_restore_made) << "a safety checkpoint numbered over the damage";
          ASSERT_TRUE(restored->kept_scene) << "the user's scene was not kept";
          EXPECT_EQ(read_file(*restored->kept_scene), "scene-user-" + std::to_string(at));
          cells << " restore " << checkpoint.seq << ":ok, kept";
          return;
        }
        if (expected.damage_told) {
          EXPECT_FALSE(restored) << "restored " << checkpoint.seq << " over the damage";
          if (!restored) {
            EXPECT_TRUE(names_damage(restored.error().text())) << restored.error().text();
          }
          EXPECT_EQ(read_file(blend_), "scene-user-" + std::to_string(at));
          cells << " restore " << checkpoint.seq << ":" << (restored ? "DONE" : "names it");
          return;
        }
        if (checkpoint.seq > expected.head) {
          // Nothing names it any more: not found, never some other scene.
          EXPECT_FALSE(restored) << "restored " << checkpoint.seq;
          EXPECT_EQ(read_file(blend_), "scene-user-" + std::to_string(at));
          cells << " restore " << checkpoint.seq << ":not found";
          return;
        }
        ASSERT_TRUE(restored) << checkpoint.seq << ": " << restored.error().text();
        EXPECT_EQ(read_file(blend_), scene) << checkpoint.seq;
        new_number(restored->pre_restore.seq, "the safety checkpoint of restore " + std::to_string(checkpoint.seq));
        reached.emplace_back(restored->pre_restore, "scene-user-" + std::to_string(at));
        cells << " restore " << checkpoint.seq << ":ok";
      };
      auto next_turn = [&]() {
        const std::string scene = "scene-after-" + row.name();
        auto next = commit_after(scene);
        if (expected.damage_told) {
          EXPECT_FALSE(next) << "committed as checkpoint " << (next && *next ? (*next)->seq : 0) << " over the damage";
          if (!next) {
            EXPECT_TRUE(names_damage(next.error().text())) << next.error().text();
          }
          cells << " turn:" << (next ? "COMMITTED" : "names it");
          return;
        }
        ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
        new_number((*next)->seq, "the turn");
        reached.emplace_back(**next, scene);
        cells << " turn:" << (*next)->seq;
        // The working copy stands on the head, never on the older copy's.
        auto current = engine_->current_revision(project_);
        ASSERT_TRUE(current && *current) << (current ? "none" : current.error().text());
        EXPECT_EQ(**current, (*next)->id);
      };

      switch (row.first) {
        case FirstCall::listing: listing(); break;
        case FirstCall::turn: next_turn(); break;
        case FirstCall::restore: restore(2); break;
        case FirstCall::verify: verify(); break;
      }
      if (row.first == FirstCall::listing && !anchor_put_back && !expected.damage_told) {
        // The listing changed no working copy: the one on checkpoint 4 was not synced back.
        auto current = engine_->current_revision(project_);
        ASSERT_TRUE(current && *current);
        EXPECT_EQ(**current, newest) << "the working copy was synced back";
      }
      if (row.first != FirstCall::listing) listing();
      if (row.first != FirstCall::verify) verify();
      if (row.first != FirstCall::restore) restore(2);
      restore(3);
      if (row.first != FirstCall::turn) next_turn();
      listing();

      const auto events = reports.events();
      const bool moved_told = std::any_of(events.begin(), events.end(),
                                          [](const auto& event) { return event.failure == "branch_head_moved_forward"; });
      EXPECT_EQ(moved_told, expected.moved) << "the repair is reported";
      const bool rebuilt_told = std::any_of(events.begin(), events.end(), [](const auto& event) {
        return event.failure == "newest_checkpoint_record_rebuilt";
      });
      // A record that cannot be read, or is another project's, is written again; one put back
      // with the head is written again once the head is past it (with nothing naming a newer
      // checkpoint it names the head).
      const bool rebuilt = row.record.kind == RecordDamage::Kind::another_project ||
                           row.record.kind == RecordDamage::Kind::damaged ||
                           (row.record.kind == RecordDamage::Kind::older_copy && expected.head != 2);
      EXPECT_EQ(rebuilt_told, rebuilt) << "the record's rebuild is reported";
      // The record names the head again, or still the checkpoint the head cannot reach.
      auto recorded = engine_->read_newest_acknowledged(project_);
      ASSERT_TRUE(recorded && *recorded) << (recorded ? "no record" : recorded.error());
      EXPECT_EQ((*recorded)->revision, expected.damage_told ? newest : reached.back().first.id);
      EXPECT_FALSE(fs::exists(root_ / ".quarantine")) << "the project was set aside";

      matrix << "  " << std::left << std::setw(78) << row.name() << " " << expected.head << "/"
             << (expected.damage_told ? "told" : "-") << "/" << (expected.moved ? "moved" : "-") << ":" << cells.str()
             << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
    make_engine();
  }
  std::cout << matrix.str() << std::flush;
}

INSTANTIATE_TEST_SUITE_P(TurnsFiles, HeadPutBackMatrix, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WithFiles" : "WithoutFiles"; });

// The branch head put back to its copy after turn 2 while checkpoint 4, which the record of the
// newest checkpoint names, lost its state: no checkpoint can be numbered 3 or 4 again, so a
// restore, which first keeps the scene on disk as a safety checkpoint numbered 3, has none to
// make. Every whole checkpoint restores all the same, and nothing of the user's is lost: where a
// whole listed checkpoint holds the scene on disk byte for byte, that checkpoint is the answer's
// safety checkpoint and a restore back from there goes on too; otherwise the scene on disk is kept
// byte for byte as a file of its own beside the store (outside the project's folder), which the
// answer names, and a restore that fails keeps none. No number is given
// either way. Each row puts a scene on disk (the scene of each checkpoint made, or one of the
// user's own) and restores checkpoint 1 and 2.
TEST_F(HeadPutBackTest, WhileNoSafetyCheckpointCanBeNumberedEveryWholeCheckpointRestoresAndNothingIsLost) {
  std::vector<std::pair<Checkpoint, std::string>> made;
  const fs::path copy = temp_ / "copy";
  const fs::path pristine = temp_ / "pristine";
  for (int k = 1; k <= kTurns; ++k) {
    made.emplace_back(turn(scene_of(k), false), scene_of(k));
    if (k == 2) {
      ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
    }
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  const std::string lost = made.back().first.id;
  const auto head_bucket =
      mutable_bucket_holding(pristine / "repo" / ".kestrine", branch_head_record_key(pristine / "repo" / ".kestrine", "main"));
  ASSERT_TRUE(head_bucket);
  const fs::path head_bucket_name = head_bucket->lexically_relative(pristine / "repo" / ".kestrine");

  // What the user's file holds before the restore: each checkpoint's scene, or the user's own.
  std::vector<std::pair<std::string, std::string>> on_disk;
  for (const auto& [checkpoint, scene] : made) on_disk.emplace_back("scene " + std::to_string(checkpoint.seq), scene);
  on_disk.emplace_back("the user's own", "scene-of-the-user");
  std::ostringstream matrix;
  matrix << "no safety checkpoint can be numbered (head 2, checkpoint 4 lost): restores by the scene on disk\n";
  for (const auto& [disk_name, disk_scene] : on_disk) {
    for (const std::size_t target : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(disk_name + ", restoring checkpoint " + std::to_string(target + 1));
      fs::remove_all(project_dir());
      fs::remove_all(paths().kept_scenes_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      fs::copy_file(copy / "repo" / ".kestrine" / head_bucket_name, dot() / head_bucket_name,
                    fs::copy_options::overwrite_existing);
      ASSERT_TRUE(flip_packfile_number(dot(), lost));
      make_engine();
      // The model: the listing is checkpoints 1 and 2, whole, and 4, damaged; the scene on disk is
      // kept when one of the whole ones holds it.
      auto listed = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(listed) << listed.error().text();
      std::vector<std::uint64_t> numbers;
      for (const auto& checkpoint : *listed) numbers.push_back(checkpoint.seq);
      ASSERT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 4}));
      std::optional<std::size_t> holder;
      for (std::size_t at = 0; at < 2; ++at) {
        if (made[at].second == disk_scene) holder = at;
      }
      write_file(blend_, disk_scene);
      auto restored = engine_->restore_checkpoint(project_, made[target].first.id);
      std::string cell;
      if (holder) {
        ASSERT_TRUE(restored) << restored.error().text();
        EXPECT_EQ(read_file(blend_), made[target].second);
        EXPECT_FALSE(restored->pre_restore_made);
        EXPECT_EQ(restored->pre_restore.id, made[*holder].first.id) << "the answer's safety checkpoint";
        // And back again: the scene on disk is the target's now, which a whole checkpoint holds.
        auto back = engine_->restore_checkpoint(project_, made[*holder].first.id);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(read_file(blend_), disk_scene);
        EXPECT_EQ(back->pre_restore.id, made[target].first.id);
        cell = "restored, kept by " + std::to_string(*holder + 1) + ", and back";
      } else {
        ASSERT_TRUE(restored) << "a whole checkpoint does not restore: " << restored.error().text();
        EXPECT_EQ(read_file(blend_), made[target].second);
        EXPECT_FALSE(restored->pre_restore_made);
        EXPECT_TRUE(restored->pre_restore.id.empty()) << "the answer names a safety checkpoint no one made";
        ASSERT_TRUE(restored->kept_scene) << "the scene on disk, in no checkpoint, was not kept";
        EXPECT_EQ(read_file(*restored->kept_scene), disk_scene) << "the kept scene is not the one replaced";
        EXPECT_EQ(restored->kept_scene->parent_path(), paths().kept_scenes_dir());
        ASSERT_TRUE(restored->kept_told);
        EXPECT_NE(restored->kept_told->find(lost), std::string::npos) << *restored->kept_told;
        EXPECT_NE(restored->kept_told->find(restored->kept_scene->string()), std::string::npos) << *restored->kept_told;
        // Failed while keeping the scene, or at the replace after it: the user's file as it was and
        // nothing kept (counted below).
        for (const bool at_keep : {true, false}) {
          write_file(blend_, disk_scene);
          ops_.fail_rename = [at_keep, kept_dir = paths().kept_scenes_dir()](const fs::path& from, const fs::path& to) {
            return at_keep ? to.parent_path() == kept_dir
                           : from.string().ends_with(core::checkpoints::paths::kRestoreTemporarySuffix);
          };
          auto failed = engine_->restore_checkpoint(project_, made[target].first.id);
          ops_.fail_rename = nullptr;
          ASSERT_FALSE(failed) << (at_keep ? "restored though the scene could not be kept" : "restored unrenamed");
          EXPECT_EQ(failed.error().stage(), at_keep ? "pre_restore_copy" : "scene_rename") << failed.error().text();
          EXPECT_EQ(read_file(blend_), disk_scene) << "a failed restore changed the user's file";
        }
        // As the user asks for it: the answer's health tells the kept file, and so does the report.
        write_file(blend_, disk_scene);
        FakeScene scene;
        scene.open_file = blend_.string();
        core::logging::ScopedRecordingSink reports;
        auto asked = restore_checkpoint_with_reload(*engine_, scene, project_, made[target].first.id, [] {});
        ASSERT_TRUE(asked) << asked.error();
        EXPECT_EQ(read_file(blend_), made[target].second);
        EXPECT_TRUE(asked->pre_restore.id.empty());
        EXPECT_EQ(asked->pre_restore.kind, CheckpointKind::pre_restore);
        EXPECT_FALSE(asked->health.ok) << "the health says ok over a scene kept outside every checkpoint";
        ASSERT_TRUE(asked->health.detail);
        EXPECT_NE(asked->health.detail->find(paths().kept_scenes_dir().string()), std::string::npos)
            << *asked->health.detail;
        const auto events = reports.events();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                [](const auto& event) { return event.failure == "restore_scene_kept"; }));
        EXPECT_FALSE(fs::exists(project_paths().thumb_path(""))) << "a picture kept for no checkpoint";
        cell = "restored, the scene kept as a file";
      }
      // Only the scene that no checkpoint held was kept, once for each restore.
      std::set<std::string> kept_scenes;
      if (fs::is_directory(paths().kept_scenes_dir())) {
        for (const auto& entry : fs::directory_iterator(paths().kept_scenes_dir())) {
          EXPECT_EQ(read_file(entry.path()), disk_scene) << entry.path();
          kept_scenes.insert(entry.path().filename().string());
        }
      }
      EXPECT_EQ(kept_scenes.size(), holder ? 0u : 2u) << "two restores within a second keep two files";
      // No number was given: the listing is as it was, and the record still names checkpoint 4.
      auto after = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(after) << after.error().text();
      std::vector<std::uint64_t> after_numbers;
      for (const auto& checkpoint : *after) after_numbers.push_back(checkpoint.seq);
      EXPECT_EQ(after_numbers, numbers);
      auto recorded = engine_->read_newest_acknowledged(project_);
      ASSERT_TRUE(recorded && *recorded);
      EXPECT_EQ((*recorded)->revision, lost);
      matrix << "  " << std::left << std::setw(16) << disk_name << " restore " << target + 1 << ": " << cell << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }
  std::cout << matrix.str() << std::flush;
}

// The keyed store and the record of the newest checkpoint put back together to one older time (a
// backup tool's or a sync client's copy of both), with no thumbnail or scene graph naming the
// checkpoints after it (their captures failed): the two agree with each other, but the engine's
// record of the working copy's scene (head_scene.json), the turn records in the working copy and
// the scene on disk still stand where the last turn left them, on a checkpoint whose state the
// store reads whole and that descends from the head put back. Each row puts the keyed store back
// from the copy after turn 2 and the record from the copy after turn 2 or 3 (or deletes it), once
// with head_scene.json put back as well and once with another project's in its place (only the
// turn records then tell that numbers were given), then lists, verifies, restores checkpoint 4 and makes a turn: every acknowledged
// checkpoint stays listed and restorable (or the loss is named by every answer), verify is not ok
// while one cannot be reached, and no number is given twice.
TEST_F(HeadPutBackTest, TheKeyedStoreAndTheNewestRecordPutBackTogetherNeverHideWhatTheWorkingCopyTells) {
  std::vector<std::pair<Checkpoint, std::string>> made;
  std::map<int, fs::path> copies;
  for (int k = 1; k <= kTurns; ++k) {
    made.emplace_back(turn(scene_of(k), false), scene_of(k));
    if (k == 2 || k == 3) {
      ASSERT_NO_FATAL_FAILURE(settle());
      copies[k] = temp_ / ("copy-" + std::to_string(k));
      fs::copy(project_dir(), copies[k], fs::copy_options::recursive);
      make_engine();
    }
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path pristine = temp_ / "pristine";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  const std::string newest = made.back().first.id;
  // What still tells checkpoint 4 after the put-back: the record of the working copy's scene.
  ASSERT_NE(read_file(paths().head_scene_path()).find(newest), std::string::npos)
      << "the record of the working copy's scene does not name the newest checkpoint";
  ASSERT_FALSE(fs::exists(paths().thumbs_dir() / (newest + ".png")));
  // And the working copy's turn records, one for each number given.
  ASSERT_EQ(std::distance(fs::directory_iterator(paths().turns_dir()), fs::directory_iterator{}), kTurns);

  std::ostringstream matrix;
  matrix << "the keyed store put back to its copy after turn 2, the newest record with it:\n";
  // The record from the copy after turn 2 or 3, or deleted (0); the record of the working copy's
  // scene kept, or put back with the rest from the copy after turn 2, so that only the turn
  // records in the working copy tell that numbers 3 and 4 were given.
  // Once more with head_scene.json replaced by another project's (naming a revision this store
  // does not hold): it names nothing either.
  enum class SceneRecord { kept, from_turn_2, another_project };
  for (const auto& [record_from, scene_record] : std::vector<std::pair<int, SceneRecord>>{
           {2, SceneRecord::kept},
           {3, SceneRecord::kept},
           {0, SceneRecord::kept},
           {2, SceneRecord::from_turn_2},
           {2, SceneRecord::another_project}}) {
    const bool scene_record_put_back = scene_record != SceneRecord::kept;
    const std::string row = (record_from == 0 ? std::string("record deleted")
                                              : "record from turn " + std::to_string(record_from)) +
                            (scene_record == SceneRecord::kept          ? ", head_scene.json kept"
                             : scene_record == SceneRecord::from_turn_2 ? ", head_scene.json from turn 2"
                                                                        : ", another project's head_scene.json");
    SCOPED_TRACE(row);
    fs::remove_all(project_dir());
    fs::copy(pristine, project_dir(), fs::copy_options::recursive);
    fs::remove_all(dot() / "mutable");
    fs::copy(copies[2] / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
    if (record_from == 0) {
      fs::remove(paths().newest_checkpoint_path());
    } else {
      fs::copy_file(copies[record_from] / paths().newest_checkpoint_path().filename(), paths().newest_checkpoint_path(),
                    fs::copy_options::overwrite_existing);
    }
    if (scene_record == SceneRecord::from_turn_2) {
      fs::copy_file(copies[2] / paths().head_scene_path().filename(), paths().head_scene_path(),
                    fs::copy_options::overwrite_existing);
    } else if (scene_record == SceneRecord::another_project) {
      core::checkpoints::records::HeadSceneRecord other;
      other.revision = std::string(64, 'a');
      write_file(paths().head_scene_path(), core::records::to_pretty(other));
    }
    make_engine();
    // A loss named as damage, never a plain "not found": by the newest checkpoint's id while
    // head_scene.json still names it; else only the turn records tell, and a turn file numbered n
    // proves only checkpoint n - 1 made (it is written before its commit, which may have failed),
    // so the loss is named by that number.
    const std::string lost_name = scene_record_put_back ? "checkpoint " + std::to_string(kTurns - 1) + " " : newest;
    auto names_loss = [&](const std::string& text) {
      return text.find(lost_name) != std::string::npos && text.find("damaged") != std::string::npos;
    };
    std::ostringstream cells;

    auto listed = engine_->load_checkpoint_history(project_);
    std::vector<std::uint64_t> numbers;
    if (listed) {
      for (const auto& checkpoint : *listed) numbers.push_back(checkpoint.seq);
      EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4})) << "the listing hides acknowledged checkpoints";
      cells << " list:" << numbers.size();
    } else {
      EXPECT_TRUE(names_loss(listed.error().text())) << listed.error().text();
      cells << " list:" << (names_loss(listed.error().text()) ? "names it" : "error");
    }

    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    const bool verify_ok = verified && verified->intact;
    cells << " verify:" << (verify_ok ? "ok" : "not ok");

    write_file(blend_, "scene-user");
    auto restored = engine_->restore_checkpoint(project_, newest);
    if (restored) {
      EXPECT_EQ(read_file(blend_), scene_of(4)) << "restore 4";
      cells << " restore 4:ok";
    } else {
      EXPECT_TRUE(names_loss(restored.error().text())) << "restore 4: " << restored.error().text();
      EXPECT_EQ(read_file(blend_), "scene-user");
      cells << " restore 4:" << restored.error().text().substr(0, 40);
    }
    if (verify_ok) {
      EXPECT_TRUE(restored) << "verify said ok while an acknowledged checkpoint cannot be reached";
    }

    const std::string scene = "scene-after-" + row;
    auto next = commit_after(scene);
    if (next && *next) {
      EXPECT_GT((*next)->seq, 4u) << "the turn was given the number " << (*next)->seq << " again";
      cells << " turn:" << (*next)->seq;
    } else {
      if (!next) {
        EXPECT_TRUE(names_loss(next.error().text())) << next.error().text();
      }
      cells << " turn:" << (next ? "unchanged" : "refused");
    }
    matrix << "  " << std::left << std::setw(52) << row << ":" << cells.str() << "\n";
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The same put-back after a restore: the restore's safety checkpoint (checkpoint 5, made without a
// thumbnail, as when Blender's capture fails) is the only copy of the user's own scene it
// replaced. The keyed store and the record of the newest checkpoint put back together to their
// copy after turn 4 leave a head that no longer reaches it: the user's scene must stay listed and
// restorable, or its loss be named by every answer, and number 5 is not given again.
TEST_F(HeadPutBackTest, TheKeyedStoreAndTheNewestRecordPutBackTogetherNeverHideARestoresSafetyCheckpoint) {
  const fs::path copy = temp_ / "copy-4";
  std::vector<Checkpoint> listed_before;
  std::string safety;
  ASSERT_NO_FATAL_FAILURE(restore_first_after_turns(copy, listed_before, safety));
  ASSERT_NO_FATAL_FAILURE(settle());

  fs::remove_all(dot() / "mutable");
  fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
  fs::copy_file(copy / paths().newest_checkpoint_path().filename(), paths().newest_checkpoint_path(),
                fs::copy_options::overwrite_existing);
  make_engine();
  // A loss named as damage, never a plain "not found".
  auto names_loss = [&](const std::string& text) {
    return text.find(safety) != std::string::npos && text.find("damaged") != std::string::npos;
  };

  auto listed = engine_->load_checkpoint_history(project_);
  if (listed) {
    std::vector<std::uint64_t> numbers;
    for (const auto& checkpoint : *listed) numbers.push_back(checkpoint.seq);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5})) << "the safety checkpoint is hidden";
  } else {
    EXPECT_TRUE(names_loss(listed.error().text())) << listed.error().text();
  }
  write_file(blend_, "scene-now");
  auto back = engine_->restore_checkpoint(project_, safety);
  if (back) {
    EXPECT_EQ(read_file(blend_), "scene-of-the-user");
  } else {
    EXPECT_TRUE(names_loss(back.error().text())) << "the user's scene is gone: " << back.error().text();
  }
  auto next = commit_after("scene-after");
  if (next && *next) {
    EXPECT_GT((*next)->seq, 5u) << "the turn was given the number " << (*next)->seq << " again";
  } else if (!next) {
    EXPECT_TRUE(names_loss(next.error().text())) << next.error().text();
  }
}

// The keyed store, newest_checkpoint.json and head_scene.json put back together to their copies
// after turn 2 of three, with no thumbnail or scene graph (their captures failed): exactly one
// turn is lost, and the one record that still tells it beside the working copy's turn records is
// the record of the newest acknowledged turn. Each row keeps that record, deletes it (a project
// from before the engine kept it), puts another project's in its place, or leaves it one turn
// behind (its copy after turn 2, as a kill between turn 3's record of the newest checkpoint and
// this one leaves it), the engine opened over it before the put-back or not, with checkpoint 3's
// state whole in the store or lost. The model: the record proves number 3 given when it names
// turn 3 as the put-back finds it (kept, or brought up to the head by the open before); a turn
// record numbered n alone proves only n - 1 (it is written before the commit); a head that does
// not reach a proven number is moved forward to the record's revision when its state reads, and
// is damage every answer names otherwise; nothing proven is nothing to tell.
TEST_F(HeadPutBackTest, AThreeFilePutBackLosingExactlyOneTurnNeverGivesItsNumberAgain) {
  std::vector<std::pair<Checkpoint, std::string>> made;
  const fs::path copy = temp_ / "copy-2";
  for (int k = 1; k <= 3; ++k) {
    made.emplace_back(turn(scene_of(k), false), scene_of(k));
    ASSERT_EQ(made.back().first.seq, static_cast<std::uint64_t>(k));
    if (k == 2) {
      ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
    }
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path pristine = temp_ / "pristine-three";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  const std::string lost = made.back().first.id;
  ASSERT_TRUE(fs::exists(paths().acknowledged_turn_path()));

  enum class Acknowledged { kept, deleted, another_project, behind, behind_opened };
  auto acknowledged_name = [](Acknowledged record) {
    switch (record) {
      case Acknowledged::kept: return "acknowledged turn kept";
      case Acknowledged::deleted: return "acknowledged turn deleted";
      case Acknowledged::another_project: return "another project's acknowledged turn";
      case Acknowledged::behind: return "acknowledged turn one behind";
      case Acknowledged::behind_opened: return "acknowledged turn one behind, opened";
    }
    return "";
  };
  std::ostringstream matrix;
  matrix << "three files put back to their copies after turn 2 (model: head / damage / moved):\n";
  for (const Acknowledged record : {Acknowledged::kept, Acknowledged::deleted, Acknowledged::another_project,
                                    Acknowledged::behind, Acknowledged::behind_opened}) {
    for (const bool state_lost : {false, true}) {
      const std::string row = std::string(acknowledged_name(record)) + (state_lost ? ", state 3 lost" : ", state 3 whole");
      SCOPED_TRACE(row);
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      if (record == Acknowledged::behind || record == Acknowledged::behind_opened) {
        fs::copy_file(copy / "acknowledged_turn.json", paths().acknowledged_turn_path(),
                      fs::copy_options::overwrite_existing);
      }
      if (record == Acknowledged::behind_opened) {
        // Opened over the whole store before the put-back: every checkpoint listed.
        make_engine();
        auto before = engine_->load_checkpoint_history(project_);
        ASSERT_TRUE(before) << before.error().text();
        EXPECT_EQ(before->size(), 3U);
        ASSERT_NO_FATAL_FAILURE(settle());
      }
      fs::remove_all(dot() / "mutable");
      fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
      for (const fs::path& file : {paths().newest_checkpoint_path(), paths().head_scene_path()}) {
        fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
      }
      if (record == Acknowledged::deleted) fs::remove(paths().acknowledged_turn_path());
      if (record == Acknowledged::another_project) {
        core::checkpoints::records::AcknowledgedTurnRecord other;
        other.project_id = core::checkpoints::records::project_id_for_path((temp_ / "other.blend").string());
        other.record = "3-20260101T000000-turn.py";
        other.number = 3;
        other.revision = lost;
        other.check = core::checkpoints::records::acknowledged_turn_check(other);
        write_file(paths().acknowledged_turn_path(), core::records::to_pretty(other));
      }
      if (state_lost) {
        ASSERT_TRUE(flip_packfile_number(dot(), lost));
      }
      // The model.
      const std::uint64_t proven = record == Acknowledged::kept || record == Acknowledged::behind_opened ? 3 : 2;
      const bool moved = proven == 3 && !state_lost;
      const bool damage = proven == 3 && state_lost;
      const std::uint64_t head = moved ? 3 : 2;
      auto names_loss = [&](const std::string& text) {
        return text.find("checkpoint 3 ") != std::string::npos && text.find("damaged") != std::string::npos;
      };
      ScopedRecordingSink reports;
      make_engine();
      std::ostringstream cells;

      auto listed = engine_->load_checkpoint_history(project_);
      if (damage) {
        ASSERT_FALSE(listed) << "a listing of " << listed->size() << " over a number given";
        EXPECT_TRUE(names_loss(listed.error().text())) << listed.error().text();
        cells << " list:names it";
      } else {
        ASSERT_TRUE(listed) << listed.error().text();
        std::vector<std::uint64_t> numbers;
        for (const auto& checkpoint : *listed) numbers.push_back(checkpoint.seq);
        std::vector<std::uint64_t> wanted;
        for (std::uint64_t n = 1; n <= head; ++n) wanted.push_back(n);
        EXPECT_EQ(numbers, wanted);
        cells << " list:" << numbers.size();
      }
      const auto events = reports.events();
      const bool moved_told = std::any_of(events.begin(), events.end(), [](const auto& event) {
        return event.failure == "branch_head_moved_forward";
      });
      EXPECT_EQ(moved_told, moved) << "the head moved forward (or not), told (or not)";

      // Verify is ok only over a whole store that the head reaches: a lost state is damage the
      // store's own check finds too, reached by the head or not.
      auto verified = engine_->verify_checkpoint_store(project_, true, true);
      EXPECT_TRUE(verified) << "damage answered as an error: " << verified.error().text();
      const bool verify_ok = verified && verified->intact;
      const std::string verify_told = verified ? verified->message.value_or("") : verified.error().text();
      EXPECT_EQ(verify_ok, !damage && !state_lost) << verify_told;
      if (damage) {
        EXPECT_TRUE(names_loss(verify_told)) << verify_told;
      }
      cells << " verify:" << (verify_ok ? "ok" : damage ? "names it" : "not ok");

      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, lost);
      if (moved) {
        ASSERT_TRUE(restored) << restored.error().text();
        EXPECT_EQ(read_file(blend_), scene_of(3));
      } else {
        ASSERT_FALSE(restored);
        EXPECT_EQ(read_file(blend_), "scene-user");
        if (damage) {
          EXPECT_TRUE(names_loss(restored.error().text())) << restored.error().text();
        }
      }
      cells << " restore 3:" << (restored ? "ok" : damage ? "names it" : "not found");

      const std::string scene = "scene-after-" + row;
      auto next = commit_after(scene);
      if (damage) {
        ASSERT_FALSE(next) << "committed over a number given";
        EXPECT_TRUE(names_loss(next.error().text())) << next.error().text();
        cells << " turn:names it";
      } else {
        ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
        // Past every restore's safety checkpoint: one more for the restore that was made.
        EXPECT_EQ((*next)->seq, head + 1 + (restored ? 1 : 0));
        cells << " turn:" << (*next)->seq;
      }
      matrix << "  " << std::left << std::setw(58) << row << ":" << cells.str() << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// Three turns; the keyed store, the record of the newest checkpoint and (but where it is the one
// naming it) the record of the working copy's scene put back to their copies after turn 2, the
// record of the newest acknowledged turn deleted: checkpoint 3 is named by one file only, a
// thumbnail, a scene graph, a label or head_scene.json. The store's look-up of checkpoint 3 fails
// once, as a read error fails it, under the first call (a listing, a turn, a check). The model: a
// look-up that failed tells nothing: the call that needed it names the store's error and leaves
// the head where it was; the same engine asks again at its next call, and the head goes forward
// to checkpoint 3 (listed, the next turn numbered 4).
TEST_F(HeadPutBackTest, ALookUpThatFailedIsToldAndAskedAgainNeverRememberedAsNoCheckpoint) {
  const fs::path copy = temp_ / "copy-2";
  std::vector<Checkpoint> made;
  const fs::path pristine = temp_ / "pristine-three";
  ASSERT_NO_FATAL_FAILURE(turns_copied_after_the_second(3, copy, pristine, made));
  const std::string third = made.back().id;

  enum class Source { thumbnail, scene_graph, label, head_scene };
  const std::pair<Source, const char*> sources[] = {{Source::thumbnail, "a thumbnail"},
                                                    {Source::scene_graph, "a scene graph"},
                                                    {Source::label, "a label"},
                                                    {Source::head_scene, "head_scene.json"}};
  enum class Call { listing, turn, check };
  const std::pair<Call, const char*> calls[] = {{Call::listing, "listing"}, {Call::turn, "turn"}, {Call::check, "check"}};
  auto tells_failure = [&](const std::string& text) {
    return text.find("Input/output error") != std::string::npos && text.find(third) != std::string::npos;
  };
  std::ostringstream matrix;
  matrix << "checkpoint 3 named by one file, its look-up failing once under the first call (model: the call names "
            "the error; the next lists 3 and the turn after is 4):\n";
  for (const auto& [source, source_name] : sources) {
    for (const auto& [call, call_name] : calls) {
      const std::string row = std::string(source_name) + ", " + call_name + " first";
      SCOPED_TRACE(row);
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      fs::remove_all(dot() / "mutable");
      fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
      fs::copy_file(copy / "newest_checkpoint.json", paths().newest_checkpoint_path(), fs::copy_options::overwrite_existing);
      if (source != Source::head_scene) {
        fs::copy_file(copy / "head_scene.json", paths().head_scene_path(), fs::copy_options::overwrite_existing);
      }
      fs::remove(paths().acknowledged_turn_path());
      if (source == Source::thumbnail) write_file(paths().thumb_path(third), "PNG three");
      if (source == Source::scene_graph) write_file(paths().graph_path(third), "{\"objects\":[]}");
      if (source == Source::label) write_file(paths().labels_path(), core::records::to_pretty(std::map<std::string, std::string>{{third, "three"}}));

      lookup_fault() = LookupFault{third, 1, 0};
      {
        EngineOptions options;
        options.operations = engine_operations();
        options.operations.revision_history = &history_failing_a_lookup;
        options.file_ops = &ops_;
        options.clock = &clock_;
        engine_ = std::make_unique<CheckpointEngine>(root_, std::move(options));
      }
      ScopedRecordingSink reports;
      std::ostringstream cells;
      std::string first_told;
      bool first_failed = false;
      switch (call) {
        case Call::listing: {
          auto listed = engine_->load_checkpoint_history(project_);
          first_failed = !listed;
          first_told = listed ? std::to_string(listed->size()) + " listed" : listed.error().text();
          break;
        }
        case Call::turn: {
          auto next = commit_after("scene-during-the-failure");
          first_failed = !next;
          first_told = next ? (*next ? "committed as " + std::to_string((*next)->seq) : "not committed") : next.error().text();
          break;
        }
        case Call::check: {
          auto verified = engine_->verify_checkpoint_store(project_, true, true);
          first_failed = !verified || !verified->intact;
          first_told = verified ? verified->message.value_or("ok") : verified.error().text();
          break;
        }
      }
      EXPECT_EQ(lookup_fault().failed, 1) << "the look-up of checkpoint 3 was not made";
      EXPECT_TRUE(first_failed) << "answered over a look-up that failed: " << first_told;
      EXPECT_TRUE(tells_failure(first_told)) << first_told;
      cells << " first:" << (first_failed ? (tells_failure(first_told) ? "names the error" : "fails, error untold")
                                          : "ANSWERED");

      auto listed = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(listed) << listed.error().text();
      std::vector<std::uint64_t> numbers;
      for (const auto& checkpoint : *listed) numbers.push_back(checkpoint.seq);
      EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3})) << "the same engine did not ask again";
      const auto events = reports.events();
      EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                              [](const auto& event) { return event.failure == "branch_head_moved_forward"; }));
      cells << " then listed " << numbers.size();
      auto next = commit_after("scene-after-" + row);
      ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
      EXPECT_EQ((*next)->seq, 4u);
      cells << ", turn " << (*next)->seq;
      matrix << "  " << std::left << std::setw(34) << row << ":" << cells.str() << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }
  lookup_fault() = LookupFault{};
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The record of the newest acknowledged turn damaged in every shared way (an older copy of it
// among them: the copy after turn 1, which names a repair told long since) over three turns, and
// naming another revision under the head's number: one the store holds (checkpoint 3 of a line a
// put-back lost, beside the checkpoint 3 made since) or one it does not hold. The model: deleted,
// it is written again from the head unreported (as for a project from before it was kept); a
// revision the store holds under the head's number is a number given twice, named by the listing,
// the turn and the check, and the record is left as it stands; any other damage is written again
// from the head as a repair of its own, reported once, the repair named on the record in its own
// words (what stood, never the older copy's repair), then told by a check.
TEST_F(HeadPutBackTest, TheRecordOfTheNewestAcknowledgedTurnDamagedIsRepairedInItsOwnWordsOrNamedAsDamage) {
  namespace records = ::vellumo::core::checkpoints::records;
  namespace damage = ::kestrine::storage::testing;
  // Another project beside this one: its record is this one's sibling.
  {
    const fs::path other_blend = temp_ / "art" / "other.blend";
    write_file(other_blend, "the other project's scene");
    const fs::path staged = root_ / ".tmp" / "staged.blend";
    write_file(staged, "the other project's scene");
    CommitRequest request;
    request.blend_path = other_blend.string();
    request.prompt = "the other project's turn";
    request.executed_code = {"x = 1"};
    auto made = engine_->commit_checkpoint(request, staged);
    ASSERT_TRUE(made && *made) << (made ? "not committed" : made.error().text());
  }
  const fs::path record_file = paths().acknowledged_turn_path();
  auto read_record = [&]() -> std::optional<records::AcknowledgedTurnRecord> {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(record_file, error))) return std::nullopt;
    auto record = core::records::read_text<records::AcknowledgedTurnRecord>(read_file(record_file));
    if (!record || record->check != records::acknowledged_turn_check(*record)) return std::nullopt;
    return std::move(*record);
  };
  // Turn 1, its record damaged and written again by the open as a repair; the copy after it.
  ASSERT_EQ(turn(scene_of(1), false).seq, 1u);
  write_file(record_file, "");
  ASSERT_TRUE(engine_->load_checkpoint_history(project_));
  const auto noted = read_record();
  ASSERT_TRUE(noted && noted->repaired) << "the open did not name its repair";
  const std::string old_note = *noted->repaired;
  const std::string older = read_file(record_file);
  // Told by a repairing check, and taken back by the call after it.
  ASSERT_TRUE(engine_->verify_checkpoint_store(project_, true, true));
  ASSERT_TRUE(engine_->verify_checkpoint_store(project_, true, true));
  ASSERT_TRUE(read_record() && !read_record()->repaired);
  const fs::path copy = temp_ / "copy-2";
  ASSERT_EQ(turn(scene_of(2), false).seq, 2u);
  ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
  const Checkpoint third = turn(scene_of(3), false);
  ASSERT_EQ(third.seq, 3u);
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::string original = read_file(record_file);
  const fs::path pristine = temp_ / "pristine-three";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  std::string sibling;
  for (const auto& entry : fs::directory_iterator(root_)) {
    const fs::path other = entry.path() / "acknowledged_turn.json";
    if (entry.path() != project_dir() && fs::is_regular_file(other)) sibling = read_file(other);
  }
  ASSERT_FALSE(sibling.empty());

  // Checkpoint 3 made again over the keyed store and the engine's records put back after turn 2:
  // the store then holds two checkpoints numbered 3 (as an older build of the program would have
  // left it), and the record of the first names it.
  auto two_numbered_three = [&] {
    fs::remove_all(dot() / "mutable");
    fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
    for (const fs::path& file : {paths().newest_checkpoint_path(), paths().head_scene_path()}) {
      fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
    }
    fs::remove(record_file);
    make_engine();
    auto again = commit_after("scene three again");
    ASSERT_TRUE(again && *again) << (again ? "not committed" : again.error().text());
    ASSERT_EQ((*again)->seq, 3u);
    ASSERT_NE((*again)->id, third.id);
    ASSERT_NO_FATAL_FAILURE(settle());
    write_file(record_file, original);
  };
  auto another_revision_not_held = [&] {
    records::AcknowledgedTurnRecord forged;
    forged.project_id = project_.text();
    forged.number = 3;
    forged.revision = std::string(64, 'e');
    forged.check = records::acknowledged_turn_check(forged);
    write_file(record_file, core::records::to_pretty(forged));
  };

  struct Row {
    std::string name;
    std::optional<damage::FileDamage> kind;
    std::function<void()> extra;  // where no shared kind
  };
  std::vector<Row> rows;
  for (const damage::FileDamage kind : damage::kFileDamages) rows.push_back({damage::damage_name(kind), kind, nullptr});
  for (const damage::FileDamage kind : damage::kNotAFileDamages) rows.push_back({damage::damage_name(kind), kind, nullptr});
  rows.push_back({"number 3 given twice", std::nullopt, two_numbered_three});
  rows.push_back({"another revision numbered 3", std::nullopt, another_revision_not_held});
  damage::DamageSources sources;
  sources.older = older;
  sources.older_from = "after turn 1";
  sources.sibling = sibling;
  sources.outside = temp_ / "outside";
  std::ostringstream matrix;
  matrix << "the record of the newest acknowledged turn damaged (model: rebuilt unreported / named as damage / "
            "repaired in its own words):\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(project_dir());
    fs::copy(pristine, project_dir(), fs::copy_options::recursive);
    std::uint64_t head = 3;
    std::string head_id = third.id;
    if (row.kind) {
      if (auto why = damage::not_applicable(original, *row.kind, sources)) {
        matrix << "  " << std::left << std::setw(28) << row.name << ": not applicable (" << *why << ")\n";
        continue;
      }
      damage::damage_file(record_file, original, *row.kind, sources);
    } else {
      ASSERT_NO_FATAL_FAILURE(row.extra());
    }
    const bool twice = row.name == "number 3 given twice";
    const bool unreported = row.kind == damage::FileDamage::deleted;
    // The model's wording of what stood.
    const std::string stood = row.kind == damage::FileDamage::older ? "named checkpoint 1 " : "";
    ScopedRecordingSink reports;
    make_engine();
    std::ostringstream cells;
    auto listed = engine_->load_checkpoint_history(project_);
    auto named_twice = [&](const std::string& text) {
      return text.find("given to two checkpoints") != std::string::npos && text.find(third.id) != std::string::npos;
    };
    if (twice) {
      ASSERT_FALSE(listed) << "listed " << listed->size() << " over a number given twice";
      EXPECT_TRUE(named_twice(listed.error().text())) << listed.error().text();
      auto next = commit_after("scene over a number given twice");
      ASSERT_FALSE(next) << "a turn over a number given twice";
      EXPECT_TRUE(named_twice(next.error().text())) << next.error().text();
      auto verified = engine_->verify_checkpoint_store(project_, true, true);
      const std::string told = verified ? verified->message.value_or("ok") : verified.error().text();
      EXPECT_TRUE(!verified || !verified->intact) << told;
      EXPECT_TRUE(named_twice(told)) << told;
      EXPECT_EQ(read_file(record_file), original) << "the record was replaced";
      cells << " listing, turn, check name it; record left";
    } else {
      ASSERT_TRUE(listed) << listed.error().text();
      EXPECT_EQ(listed->size(), head);
      std::size_t rebuilt = 0;
      std::string told;
      for (const auto& event : reports.events()) {
        if (event.failure != "acknowledged_turn_record_rebuilt") continue;
        ++rebuilt;
        if (auto detail = event.extras.find("detail"); detail != event.extras.end()) told = detail->second;
      }
      EXPECT_EQ(rebuilt, unreported ? 0u : 1u) << told;
      const auto record = read_record();
      ASSERT_TRUE(record) << "not written again";
      EXPECT_EQ(record->number, head);
      EXPECT_EQ(record->revision, head_id);
      EXPECT_EQ(record->repaired.has_value(), !unreported) << record->repaired.value_or("(none)");
      if (record->repaired) {
        EXPECT_EQ(record->repaired->find(old_note), std::string::npos) << "the older copy's repair: " << *record->repaired;
        EXPECT_NE(record->repaired->find(record_file.string()), std::string::npos) << *record->repaired;
        EXPECT_NE(record->repaired->find("branch head, checkpoint 3"), std::string::npos) << *record->repaired;
        if (!stood.empty()) { EXPECT_NE(record->repaired->find(stood), std::string::npos) << *record->repaired; }
        auto verified = engine_->verify_checkpoint_store(project_, true, true);
        ASSERT_TRUE(verified) << verified.error().text();
        EXPECT_TRUE(verified->repaired) << verified->message.value_or("");
      }
      cells << " listed " << listed->size() << ", reported " << rebuilt << "x, "
            << (record->repaired ? "repair named" : "no repair named");
    }
    matrix << "  " << std::left << std::setw(28) << row.name << ":" << cells.str() << "\n";
    ASSERT_NO_FATAL_FAILURE(settle());
    std::error_code ignored;
    fs::permissions(record_file, fs::perms::owner_all, ignored);
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The record of the newest acknowledged turn put back as it stood after each earlier turn, under a
// head of four. The model: one checkpoint behind on the head's line is what a turn killed between
// its commit and the record leaves, and loses nothing: written again from the head with no repair
// told; further behind, the put-back is a repair of its own, reported and named on the record.
TEST_F(HeadPutBackTest, ARecordOneCheckpointBelowItsHeadIsWrittenAgainUntoldAndAnOlderOneIsARepair) {
  namespace records = ::vellumo::core::checkpoints::records;
  const fs::path record_file = paths().acknowledged_turn_path();
  constexpr int kHead = 4;
  std::vector<std::string> after;  // the record as each turn left it
  std::string head_id;
  for (int k = 1; k <= kHead; ++k) {
    const Checkpoint made = turn(scene_of(k), false);
    ASSERT_EQ(made.seq, static_cast<std::uint64_t>(k));
    ASSERT_NO_FATAL_FAILURE(settle());
    after.push_back(read_file(record_file));
    head_id = made.id;
    make_engine();
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path pristine = temp_ / "pristine-behind";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  std::ostringstream matrix;
  matrix << "the record put back behind a head of " << kHead << " (model: one behind untold, more a repair):\n";
  for (int k = 1; k < kHead; ++k) {
    SCOPED_TRACE("the record after turn " + std::to_string(k));
    fs::remove_all(project_dir());
    fs::copy(pristine, project_dir(), fs::copy_options::recursive);
    write_file(record_file, after[k - 1]);
    const bool repair = kHead - k > 1;
    ScopedRecordingSink reports;
    make_engine();
    auto listed = engine_->load_checkpoint_history(project_);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(kHead));
    std::size_t rebuilt = 0;
    for (const auto& event : reports.events()) rebuilt += event.failure == "acknowledged_turn_record_rebuilt" ? 1 : 0;
    EXPECT_EQ(rebuilt, repair ? 1u : 0u);
    auto record = core::records::read_text<records::AcknowledgedTurnRecord>(read_file(record_file));
    ASSERT_TRUE(record) << "not written again";
    EXPECT_EQ(record->number, static_cast<std::uint64_t>(kHead));
    EXPECT_EQ(record->revision, head_id);
    EXPECT_EQ(record->repaired.has_value(), repair) << record->repaired.value_or("(none)");
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_TRUE(verified) << verified.error().text();
    if (!repair) { EXPECT_TRUE(verified->intact) << verified->message.value_or(""); }
    EXPECT_EQ(verified->repaired, repair) << verified->message.value_or("");
    matrix << "  after turn " << k << ": reported " << rebuilt << "x, " << (record->repaired ? "repair named" : "no repair")
           << ", check " << (verified->repaired ? "repaired" : "intact") << (rebuilt == (repair ? 1u : 0u) ? "" : "  WRONG")
           << "\n";
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// Six turns; the keyed store and the record of the working copy's scene put back to their copies
// after turn 2, while the record of the newest checkpoint names turn 6, whose state is lost, as is
// turn 3's; a thumbnail names turn 4, which the store still reads. Model: the numbers named lost
// beside checkpoint 6 are those after the head (as the listing gives it) that no checkpoint the
// store still reads holds: never 4 while the store reads it.
TEST_F(HeadPutBackTest, TheNumbersNamedLostBesideALostAcknowledgedCheckpointAreOnlyThoseFoundOnNoLine) {
  std::vector<Checkpoint> made;
  const fs::path copy = temp_ / "copy-2";
  for (int k = 1; k <= 6; ++k) {
    made.push_back(turn(scene_of(k), false));
    ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
    if (k == 2) {
      ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
    }
  }
  write_file(temp_ / "shot.png", "PNG-of-turn-4");
  engine_->copy_thumbnail(project_, made[3].id, temp_ / "shot.png");
  ASSERT_NO_FATAL_FAILURE(settle());
  fs::remove_all(dot() / "mutable");
  fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
  fs::copy_file(copy / paths().head_scene_path().filename(), paths().head_scene_path(),
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(flip_packfile_number(dot(), made[5].id));
  ASSERT_TRUE(flip_packfile_number(dot(), made[2].id));
  make_engine();
  auto listing = engine_->load_checkpoint_listing(project_);
  ASSERT_TRUE(listing) << listing.error().text();
  ASSERT_TRUE(listing->lost) << "checkpoint 6 lost, and not named";
  std::uint64_t head = 0;
  for (const Checkpoint& listed : listing->checkpoints) {
    if (listed.id != made[5].id) head = std::max(head, listed.seq);
  }
  // The model: after the head and before 6, every number but the one of turn 4 (read, and named by
  // its thumbnail).
  std::set<std::uint64_t> expected;
  for (std::uint64_t n = head + 1; n < 6; ++n) {
    if (n != 4) expected.insert(n);
  }
  const std::string& told = *listing->lost;
  std::set<std::uint64_t> named;
  const std::size_t end = told.find(", numbered after the branch head");
  if (end != std::string::npos) {
    const std::size_t start = told.rfind("checkpoint", end);
    std::string list = told.substr(told.find(' ', start) + 1, end - told.find(' ', start) - 1);
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t to = list.find(" to ", at);
      const std::size_t comma = list.find(", ", at);
      const std::uint64_t first = std::stoull(list.substr(at));
      std::uint64_t last = first;
      if (to != std::string::npos && (comma == std::string::npos || to < comma)) last = std::stoull(list.substr(to + 4));
      for (std::uint64_t n = first; n <= last; ++n) named.insert(n);
      if (comma == std::string::npos) break;
      at = comma + 2;
    }
  }
  EXPECT_EQ(named, expected) << told;
  std::cout << "head " << head << ", named lost:";
  for (const std::uint64_t n : named) std::cout << " " << n;
  std::cout << "\n  " << told << "\n";
}

// A repository emptied while the project's records tell that checkpoints were made: its folder put
// back to the copy it had just after it was made (before any commit), only its keyed store put
// back so, or the folder removed. Each row keeps every record that tells a number given (the
// record of the newest acknowledged turn, the record of the newest checkpoint, the working copy's
// turn records), or only one of them, or none. The model: the newest number they prove (the
// records 3, turn records 1 to 3 prove 2); any is damage that the listing, verify and the turn
// name, never a new empty history, and nothing is committed over it; with nothing to tell, the
// repository is as new.
TEST_F(HeadPutBackTest, AnEmptiedRepositoryWhoseRecordsTellCheckpointsIsDamageNotANewHistory) {
  // The repository laid out by a first turn that failed before its commit (its record could not be
  // flushed), copied as it stood then.
  const fs::path turns = paths().turns_dir();
  ops_.fsync_errno = ENOSPC;
  ops_.fail_fsync_of = [&](const fs::path& path) { return path == turns; };
  write_file(blend_, scene_of(0));
  write_file(root_ / ".tmp" / "staged.blend", scene_of(0));
  CommitRequest failing;
  failing.blend_path = blend_.string();
  failing.prompt = "turn";
  failing.executed_code = {"x = 0"};
  ASSERT_FALSE(engine_->commit_checkpoint(failing, root_ / ".tmp" / "staged.blend"));
  ops_.fail_fsync_of = nullptr;
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(fs::is_directory(dot()));
  const fs::path created = temp_ / "created";
  fs::copy(dot(), created, fs::copy_options::recursive);
  make_engine();
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(turn(scene_of(k), false).seq, static_cast<std::uint64_t>(k));
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path pristine = temp_ / "pristine-emptied";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);

  enum class Emptied { whole_copy, keyed_store_copy, removed };
  struct Witnesses {
    const char* name;
    bool acknowledged_turn, newest, turn_records;
  };
  const std::vector<Witnesses> kept = {{"every record", true, true, true},
                                       {"acknowledged turn only", true, false, false},
                                       {"newest checkpoint only", false, true, false},
                                       {"turn records only", false, false, true},
                                       {"no record", false, false, false}};
  std::ostringstream matrix;
  matrix << "a repository emptied (model: newest number proven, 0 none):\n";
  for (const Emptied emptied : {Emptied::whole_copy, Emptied::keyed_store_copy, Emptied::removed}) {
    for (const Witnesses& witnesses : kept) {
      const std::string row = std::string(emptied == Emptied::whole_copy         ? "put back as made"
                                          : emptied == Emptied::keyed_store_copy ? "keyed store as made"
                                                                                 : "repository removed") +
                              ", " + witnesses.name;
      SCOPED_TRACE(row);
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      if (emptied == Emptied::whole_copy) {
        fs::remove_all(dot());
        fs::copy(created, dot(), fs::copy_options::recursive);
      } else if (emptied == Emptied::keyed_store_copy) {
        fs::remove_all(dot() / "mutable");
        fs::copy(created / "mutable", dot() / "mutable", fs::copy_options::recursive);
      } else {
        fs::remove_all(dot());
      }
      if (!witnesses.acknowledged_turn) fs::remove(paths().acknowledged_turn_path());
      if (!witnesses.newest) fs::remove(paths().newest_checkpoint_path());
      if (!witnesses.turn_records) {
        for (const auto& entry : fs::directory_iterator(turns)) fs::remove(entry.path());
      }
      const std::uint64_t proven = witnesses.acknowledged_turn || witnesses.newest ? 3 : witnesses.turn_records ? 2 : 0;
      const std::string proven_name = "checkpoint " + std::to_string(proven) + " ";
      auto names_it = [&](const std::string& text) {
        return text.find(proven_name) != std::string::npos && text.find("damaged") != std::string::npos;
      };
      make_engine();
      std::ostringstream cells;
      auto listed = engine_->load_checkpoint_history(project_);
      auto verified = engine_->verify_checkpoint_store(project_, true, false);
      const std::string scene = "scene-after-" + row;
      auto next = commit_after(scene);
      if (proven > 0) {
        EXPECT_FALSE(listed) << "a new history of " << listed->size() << " over the checkpoints the records tell";
        if (!listed) {
          EXPECT_TRUE(names_it(listed.error().text())) << listed.error().text();
        }
        const std::string told = verified ? verified->message.value_or("") : verified.error().text();
        EXPECT_FALSE(verified && verified->intact) << "verify ok over an emptied repository";
        EXPECT_TRUE(names_it(told)) << told;
        EXPECT_FALSE(next) << "a turn committed as checkpoint " << (next && *next ? (*next)->seq : 0);
        if (!next) {
          EXPECT_TRUE(names_it(next.error().text())) << next.error().text();
        }
        // And nothing was begun over it: the listing still names the damage.
        auto again = engine_->load_checkpoint_history(project_);
        EXPECT_FALSE(again) << "a new history after the refused turn";
      } else {
        ASSERT_TRUE(listed) << listed.error().text();
        EXPECT_TRUE(listed->empty());
        ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
        EXPECT_EQ((*next)->seq, 1u);
      }
      cells << " proven:" << proven << " list:" << (listed ? std::to_string(listed->size()) : "names it")
            << " verify:" << (verified && verified->intact ? "ok" : "not ok")
            << " turn:" << (next && *next ? std::to_string((*next)->seq) : "refused");
      matrix << "  " << std::left << std::setw(46) << row << ":" << cells.str() << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// A turn writes its record in the working copy's turns folder before its commit: one whose commit
// failed (or was killed before it began) leaves a record numbered one past the head, which proves
// nothing was made under that number; a record numbered two or more past it proves the checkpoint
// before it was. Over two turns, records of turns that never committed are put in the folder; the
// model (a record numbered n proves checkpoint n - 1) says whether the listing, verify and the
// next turn go on or name the damage, and the next turn's number.
TEST_F(HeadPutBackTest, ATurnRecordProvesOnlyTheCheckpointBeforeItMade) {
  for (int k = 1; k <= 2; ++k) ASSERT_EQ(turn(scene_of(k), false).seq, static_cast<std::uint64_t>(k));
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path pristine = temp_ / "pristine-two";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  std::ostringstream matrix;
  matrix << "turn records of turns that never committed, over a head at checkpoint 2:\n";
  for (const std::vector<int>& left : std::vector<std::vector<int>>{{3}, {3, 3}, {4}, {3, 5}}) {
    std::string row = "records";
    for (const int seq : left) row += " " + std::to_string(seq);
    SCOPED_TRACE(row);
    fs::remove_all(project_dir());
    fs::copy(pristine, project_dir(), fs::copy_options::recursive);
    for (std::size_t at = 0; at < left.size(); ++at) {
      write_file(paths().turns_dir() / (std::to_string(left[at]) + "-20260102T00000" + std::to_string(at) + "-failed.py"),
                 "x = 1");
    }
    const std::uint64_t proven = static_cast<std::uint64_t>(*std::max_element(left.begin(), left.end()) - 1);
    const bool damage = proven > 2;
    const std::string proven_name = "checkpoint " + std::to_string(proven) + " ";
    auto names_it = [&](const std::string& text) {
      return text.find(proven_name) != std::string::npos && text.find("damaged") != std::string::npos;
    };
    make_engine();
    std::ostringstream cells;
    auto listed = engine_->load_checkpoint_history(project_);
    if (damage) {
      ASSERT_FALSE(listed) << "a listing of " << listed->size() << " over a number given";
      EXPECT_TRUE(names_it(listed.error().text())) << listed.error().text();
    } else {
      ASSERT_TRUE(listed) << listed.error().text();
      EXPECT_EQ(listed->size(), 2u);
    }
    cells << " list:" << (listed ? std::to_string(listed->size()) : "names it");
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(verified->intact, !damage) << verified->message.value_or("");
    if (damage) {
      EXPECT_TRUE(names_it(verified->message.value_or(""))) << verified->message.value_or("");
    }
    cells << " verify:" << (verified->intact ? "ok" : "names it");
    auto next = commit_after("scene-after", "x = 2");
    if (damage) {
      ASSERT_FALSE(next) << "committed over a number given";
      EXPECT_TRUE(names_it(next.error().text())) << next.error().text();
      cells << " turn:names it";
    } else {
      ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
      EXPECT_EQ((*next)->seq, 3u);
      cells << " turn:" << (*next)->seq;
    }
    matrix << "  " << std::left << std::setw(14) << row << ":" << cells.str() << "\n";
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}


// A store holding lost content beside a head put back to its copy after turn 2 of three (nothing
// left proving turn 3 was acknowledged, so the head stays on checkpoint 2): the state of
// checkpoint 1, which the head reaches, of checkpoint 3, which it no longer reaches, or of both,
// lost. Verify is asked quick, then full, then quick again, then full again (the first full
// check's heal hides nothing), and the listing last. The model: lost
// content is damage, and verify answers it as a health result (not ok, naming it), never as an
// error. The full check reads every payload the store holds, so it names every lost one: a
// listed checkpoint among its damaged ones, and every lost state by its stored address (which is
// the checkpoint's id) whether the head reaches it or not. A quick check reads no payload: it
// names what it reads, the head's state and what is on record (what a full check named, listed or
// not: the quick check after a full one is not ok while the record names damage). The listing
// stays as the head reaches it. Then the store is put back whole: a full check finds it healed,
// and from then on both checks answer ok.
TEST_F(HeadPutBackTest, VerifyNamesLostContentReachedOrNotAsAHealthResult) {
  std::vector<Checkpoint> made;
  const fs::path copy = temp_ / "copy-lost";
  const fs::path pristine = temp_ / "pristine-lost";
  ASSERT_NO_FATAL_FAILURE(turns_copied_after_the_second(3, copy, pristine, made));
  const std::string& reached = made[0].id;
  const std::string& unreached = made[2].id;

  enum class Ask { quick, full, quick_again, full_again };
  auto name_of_ask = [](Ask ask) {
    return ask == Ask::quick ? "quick" : ask == Ask::full ? "full" : ask == Ask::quick_again ? "quick again" : "full again";
  };
  auto is_full = [](Ask ask) { return ask == Ask::full || ask == Ask::full_again; };
  std::ostringstream matrix;
  matrix << "lost content beside a head put back to checkpoint 2 of 3 (each ask: answer, ids named):\n";
  for (const bool reached_lost : {false, true}) {
    for (const bool unreached_lost : {false, true}) {
      const std::string row = std::string(reached_lost ? "checkpoint 1 lost" : "checkpoint 1 whole") +
                              (unreached_lost ? ", out-of-reach 3 lost" : ", out-of-reach 3 whole");
      SCOPED_TRACE(row);
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      fs::remove_all(dot() / "mutable");
      fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
      for (const fs::path& file : {paths().newest_checkpoint_path(), paths().head_scene_path()}) {
        fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
      }
      fs::remove(paths().acknowledged_turn_path());
      if (reached_lost) {
        ASSERT_TRUE(flip_packfile_number(dot(), reached));
      }
      if (unreached_lost) {
        ASSERT_TRUE(flip_packfile_number(dot(), unreached));
      }
      make_engine();
      std::ostringstream cells;
      for (const Ask ask : {Ask::quick, Ask::full, Ask::quick_again, Ask::full_again}) {
        // The model.
        std::vector<std::string> damaged_wanted;
        std::vector<std::string> named_wanted;
        if (reached_lost && ask != Ask::quick) damaged_wanted.push_back(reached);
        named_wanted = damaged_wanted;
        // Out of the listing's reach the full check alone reads it; what it found stays on record.
        if (unreached_lost && ask != Ask::quick) named_wanted.push_back(unreached);
        const bool ok_wanted = named_wanted.empty();

        auto verified = engine_->verify_checkpoint_store(project_, is_full(ask), true);
        ASSERT_TRUE(verified) << name_of_ask(ask) << ": damage answered as an error: " << verified.error().text();
        const std::string told = verified->message.value_or("");
        EXPECT_EQ(verified->intact, ok_wanted) << name_of_ask(ask) << ": " << told;
        EXPECT_EQ(verified->unrepaired, !ok_wanted) << name_of_ask(ask) << ": " << told;
        EXPECT_FALSE(verified->unreadable) << name_of_ask(ask) << ": " << told;
        EXPECT_EQ(verified->damaged, damaged_wanted) << name_of_ask(ask) << ": " << told;
        std::string named;
        for (const auto& checkpoint : made) {
          const bool is_named = told.find(checkpoint.id) != std::string::npos;
          const bool wanted = std::find(named_wanted.begin(), named_wanted.end(), checkpoint.id) != named_wanted.end();
          EXPECT_EQ(is_named, wanted) << name_of_ask(ask) << ": checkpoint " << checkpoint.seq << " in: " << told;
          if (is_named) named += (named.empty() ? "" : ",") + std::to_string(checkpoint.seq);
        }
        cells << " " << name_of_ask(ask) << ":" << (verified->intact ? "ok" : "not ok")
              << (named.empty() ? "" : " names " + named);
      }
      auto listed = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(listed) << listed.error().text();
      std::vector<std::uint64_t> numbers;
      for (const auto& checkpoint : *listed) numbers.push_back(checkpoint.seq);
      EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2}));
      cells << " | list:" << numbers.size();
      // Healed: the store as it was before the damage, the project's own records as the checks
      // left them.
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
      fs::remove_all(dot());
      fs::copy(pristine / "repo" / ".kestrine", dot(), fs::copy_options::recursive);
      fs::remove_all(dot() / "mutable");
      fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
      make_engine();
      for (const bool full : {true, false}) {
        auto healed = engine_->verify_checkpoint_store(project_, full, true);
        ASSERT_TRUE(healed) << healed.error().text();
        EXPECT_TRUE(healed->intact) << (full ? "full" : "quick") << " after healing: " << healed->message.value_or("");
        EXPECT_TRUE(healed->damaged.empty());
        cells << " healed " << (full ? "full" : "quick") << ":" << (healed->intact ? "ok" : "not ok");
      }
      matrix << "  " << std::left << std::setw(42) << row << ":" << cells.str() << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The keyed store's bucket file that holds the working copy's anchor record put back alone, as it
// was after turn 2, four turns on: the library refuses the record as older than its witness. With
// the engine's records kept (the record of the newest checkpoint, of the working copy's scene, of
// the newest acknowledged turn), the head is moved forward where the file held it too, or else
// stands on the newest checkpoint acknowledged: either way the record is taken as it stands, the
// repair reported, and every answer goes on with nothing lost. With those records gone, nothing
// the engine keeps tells what the older record lost: every answer names the damage, also after
// the engine is made again (no record written from the head vouches for it), and nothing is
// reported repaired. The model: the head after the damage is checkpoint 2 where the anchor's
// file holds the head too, else checkpoint 4; the kept records name checkpoint 4.
TEST_F(HeadPutBackTest, AnOlderAnchorRecordIsTakenAsItStandsOnlyWhereTheEngineTellsWhatItLost) {
  std::ostringstream matrix;
  matrix << "the working copy's anchor record put back to its copy after turn 2:\n";
  engine_.reset();
  fs::remove_all(root_);
  fs::create_directories(root_);
  make_engine();
  std::vector<Checkpoint> made;
  const fs::path copy = temp_ / "copy-anchor";
  const fs::path pristine = temp_ / "pristine-anchor";
  ASSERT_NO_FATAL_FAILURE(turns_copied_after_the_second(kTurns, copy, pristine, made));
  const fs::path pristine_dot = pristine / "repo" / ".kestrine";
  const auto anchor_bucket = mutable_bucket_holding(
      pristine_dot, anchor_record_key(pristine_dot, ::kestrine::revision::anchor::ANCHOR_CURRENT_KEY));
  ASSERT_TRUE(anchor_bucket) << "no bucket file holds the current anchor";
  const auto head_bucket = mutable_bucket_holding(pristine_dot, branch_head_record_key(pristine_dot, "main"));
  ASSERT_TRUE(head_bucket) << "no bucket file holds the branch head";
  const fs::path anchor_name = anchor_bucket->lexically_relative(pristine_dot);
  const bool head_in_file = *anchor_bucket == *head_bucket;
  ASSERT_NE(read_file(copy / "repo" / ".kestrine" / anchor_name), read_file(*anchor_bucket))
      << "the anchor's bucket file did not change after the copy";

  for (const bool records_kept : {true, false}) {
    const std::string row = std::string(records_kept ? "records kept" : "records gone") +
                            (head_in_file ? ", the file holds the head" : ", the head elsewhere");
    SCOPED_TRACE(row);
    engine_.reset();
    fs::remove_all(project_dir());
    fs::copy(pristine, project_dir(), fs::copy_options::recursive);
    fs::copy_file(copy / "repo" / ".kestrine" / anchor_name, dot() / anchor_name, fs::copy_options::overwrite_existing);
    if (!records_kept) {
      for (const fs::path& gone : {paths().newest_checkpoint_path(), paths().head_scene_path(), paths().acknowledged_turn_path()}) {
        fs::remove(gone);
      }
    }
    // The model.
    const std::string repair = head_in_file ? "branch_head_moved_forward" : "working_copy_anchor_renewed";
    ScopedRecordingSink reports;
    make_engine();
    std::ostringstream cells;
    for (int open = 0; open < 2; ++open) {
      if (open == 1) {
        engine_.reset();
        make_engine();
      }
      auto listed = engine_->load_checkpoint_history(project_);
      auto verified = engine_->verify_checkpoint_store(project_, true, true);
      if (records_kept) {
        ASSERT_TRUE(listed) << listed.error().text();
        // The four turns, then the turn after the damage once it is made.
        std::vector<std::uint64_t> seqs, want{1, 2, 3, 4};
        if (open == 1) want.push_back(5);
        for (const auto& checkpoint : *listed) seqs.push_back(checkpoint.seq);
        EXPECT_EQ(seqs, want) << "the listing";
        for (std::size_t i = 0; i < 4 && i < listed->size(); ++i) EXPECT_EQ((*listed)[i].id, made[i].id) << i;
        ASSERT_TRUE(verified) << verified.error().text();
        EXPECT_TRUE(verified->intact) << verified->message.value_or("");
        cells << " list:" << listed->size() << " verify:ok";
        if (open == 0) {
          auto next = commit_after("scene-after-" + row);
          ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
          EXPECT_EQ((*next)->seq, 5u) << "the turn";
          auto current = engine_->current_revision(project_);
          ASSERT_TRUE(current && *current) << (current ? "none" : current.error().text());
          EXPECT_EQ(**current, (*next)->id) << "the working copy does not stand on the turn";
          cells << " turn:" << (*next)->seq;
        }
      } else {
        auto names_damage = [&](const std::string& text) {
          return text.find("checkpoint history is damaged") != std::string::npos &&
                 (head_in_file || text.find(core::checkpoints::kestrine::engine::kOlderAnchorText) != std::string::npos);
        };
        EXPECT_FALSE(listed) << "listed " << (listed ? listed->size() : 0) << " checkpoints over the damage";
        if (!listed) {
          EXPECT_TRUE(names_damage(listed.error().text())) << listed.error().text();
        }
        const std::string told = verified ? verified->message.value_or("") : verified.error().text();
        EXPECT_TRUE(!verified || !verified->intact) << "verify called it intact";
        EXPECT_TRUE(names_damage(told)) << told;
        auto next = commit_after("scene-after-" + row + std::to_string(open));
        EXPECT_FALSE(next) << "committed as checkpoint " << (next && *next ? (*next)->seq : 0) << " over the damage";
        if (!next) {
          EXPECT_TRUE(names_damage(next.error().text())) << next.error().text();
        }
        cells << " list:" << (listed ? "LISTED" : "names it") << " verify:" << (verified && verified->intact ? "OK" : "names it")
              << " turn:" << (next ? "COMMITTED" : "names it");
      }
    }
    const auto events = reports.events();
    const bool repaired = std::any_of(events.begin(), events.end(), [&](const auto& event) {
      return event.failure == "branch_head_moved_forward" || event.failure == "working_copy_anchor_renewed";
    });
    const bool repair_told =
        std::any_of(events.begin(), events.end(), [&](const auto& event) { return event.failure == repair; });
    EXPECT_EQ(repaired, records_kept) << "a repair is reported only where the engine tells what was lost";
    if (records_kept) {
      EXPECT_TRUE(repair_told) << "the repair reported is not " << repair;
    }
    matrix << "  " << std::left << std::setw(50) << row << (records_kept ? " " + repair : " damage told") << ":"
           << cells.str() << "\n";
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  std::cout << matrix.str() << std::flush;
}

// A project from before the record of the newest acknowledged turn was kept: three checkpoints,
// the third a turn running code, one running none, or a restore's safety checkpoint, then the
// record deleted. Each row opens it (a listing) or not before the keyed store,
// newest_checkpoint.json and head_scene.json are put back to their copies after turn 2. The
// model: the first open over a whole head writes the record from the head (with the head's own
// turn record, one the head's revision holds, where it wrote one), so it exists wherever the
// project was opened; the numbers proven given are then the record's (the head's, 3) and the turn
// records' (the newest one's number less one); a head behind a proven number whose state reads is
// moved forward to it, and the next turn is numbered past the newest number proven. Where nothing
// tells checkpoint 3 any more (the project not opened before the put-back), its number is given
// again. A turn record numbered 3 that a turn cut short before its commit left (newer by name) is
// never taken for the head's own.
TEST_F(HeadPutBackTest, AProjectFromBeforeTheTurnRecordWasKeptHasItFromItsFirstOpen) {
  std::ostringstream matrix;
  matrix << "a project without the record of the newest acknowledged turn, three files put back to turn 2"
            " (record after the first open / list / next turn):\n";
  // What the third checkpoint is: a turn that ran code (it wrote a turn record), a turn that ran
  // none, a restore's safety checkpoint (neither wrote one).
  enum class Third { ran_code, ran_no_code, safety };
  const std::map<Third, std::string> third_names = {
      {Third::ran_code, "turn 3 ran code"}, {Third::ran_no_code, "turn 3 ran no code"},
      {Third::safety, "3 is a restore's safety checkpoint"}};
  for (const Third third : {Third::ran_code, Third::ran_no_code, Third::safety}) {
    const bool third_ran_code = third == Third::ran_code;
    // Three checkpoints, made afresh.
    fs::remove_all(project_dir());
    make_engine();
    std::vector<Checkpoint> made;
    const fs::path copy = temp_ / ("copy-" + std::to_string(static_cast<int>(third)));
    for (int k = 1; k <= 3; ++k) {
      if (k < 3 || third_ran_code) {
        made.push_back(turn(scene_of(k), false));
      } else if (third == Third::ran_no_code) {
        write_file(blend_, scene_of(k));
        const fs::path staged = root_ / ".tmp" / "staged.blend";
        write_file(staged, scene_of(k));
        CommitRequest request;
        request.blend_path = blend_.string();
        request.prompt = "no code";
        auto committed = engine_->commit_checkpoint(request, staged);
        ASSERT_TRUE(committed && *committed) << (committed ? "not committed" : committed.error().text());
        made.push_back(**committed);
      } else {
        write_file(blend_, scene_of(k));
        auto restored = engine_->restore_checkpoint(project_, made.front().id);
        ASSERT_TRUE(restored) << restored.error().text();
        made.push_back(restored->pre_restore);
      }
      ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
      if (k == 2) {
        ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
      }
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    fs::remove(paths().acknowledged_turn_path());
    // A turn numbered 3 cut short before its commit left its record, newer by name than turn 3's
    // own: no revision holds it.
    write_file(paths().turns_dir() / "3-20991231T000000-cut-short.py", "x = 3");
    const fs::path pristine = temp_ / ("pristine-before-" + std::to_string(static_cast<int>(third)));
    fs::remove_all(pristine);
    fs::copy(project_dir(), pristine, fs::copy_options::recursive);
    std::uint64_t newest_turn_file = 0;
    for (const auto& entry : fs::directory_iterator(paths().turns_dir())) {
      const std::string name = entry.path().filename().string();
      newest_turn_file = std::max<std::uint64_t>(newest_turn_file, std::stoull(name.substr(0, name.find('-'))));
    }

    for (const bool opened : {false, true}) {
      const std::string row = third_names.at(third) + (opened ? ", opened before the put-back" : ", not opened before it");
      SCOPED_TRACE(row);
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      // The model: the first open writes the record from the head, which proves its own number
      // (by its turn record where it wrote one).
      const bool record_wanted = opened;
      const std::uint64_t by_turn_files = newest_turn_file - 1;
      const std::uint64_t proven = std::max<std::uint64_t>(record_wanted ? 3 : 0, by_turn_files);
      const std::uint64_t head = std::max<std::uint64_t>(proven, 2);
      std::ostringstream cells;

      if (opened) {
        make_engine();
        auto listed = engine_->load_checkpoint_history(project_);
        ASSERT_TRUE(listed) << listed.error().text();
        ASSERT_EQ(listed->size(), 3u);
        ASSERT_NO_FATAL_FAILURE(settle());
      }
      const bool has_record = fs::exists(paths().acknowledged_turn_path());
      EXPECT_EQ(has_record, record_wanted);
      if (has_record) {
        auto record = core::records::read_text<core::checkpoints::records::AcknowledgedTurnRecord>(
            read_file(paths().acknowledged_turn_path()));
        ASSERT_TRUE(record) << record.error().text();
        EXPECT_EQ(record->number, 3u);
        EXPECT_EQ(record->revision, made[2].id);
        if (third_ran_code) {
          EXPECT_EQ(record->record.rfind("3-", 0), 0u) << record->record;
          EXPECT_TRUE(fs::exists(paths().turns_dir() / record->record)) << record->record;
        } else {
          EXPECT_EQ(record->record, "") << "the head's checkpoint wrote no turn record";
        }
        EXPECT_EQ(record->record.find("cut-short"), std::string::npos) << "a turn record no revision holds";
        EXPECT_EQ(record->check, core::checkpoints::records::acknowledged_turn_check(*record));
      }
      cells << " record:" << (has_record ? "3" : "none");

      fs::remove_all(dot() / "mutable");
      fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
      for (const fs::path& file : {paths().newest_checkpoint_path(), paths().head_scene_path()}) {
        fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
      }
      make_engine();
      auto listed = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(listed) << listed.error().text();
      std::vector<std::uint64_t> numbers;
      for (const auto& checkpoint : *listed) numbers.push_back(checkpoint.seq);
      std::vector<std::uint64_t> wanted;
      for (std::uint64_t n = 1; n <= head; ++n) wanted.push_back(n);
      EXPECT_EQ(numbers, wanted);
      cells << " list:" << numbers.size();

      auto next = commit_after("scene-after-" + row);
      ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
      EXPECT_EQ((*next)->seq, head + 1);
      cells << " turn:" << (*next)->seq << (head < 3 ? " (checkpoint 3's number given again: nothing tells it)" : "");
      matrix << "  " << std::left << std::setw(48) << row << ":" << cells.str() << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The three-file put-back (the keyed store, newest_checkpoint.json and head_scene.json, from their
// copies after turn 4) after a restore: the restore's safety checkpoint, checkpoint 5, is the only
// copy of the user's replaced scene, and its state is whole in the store. It stays listed and
// restorable, or its loss is named, and number 5 is not given again.
TEST_F(HeadPutBackTest, AThreeFilePutBackAfterARestoreNeverHidesItsSafetyCheckpoint) {
  const fs::path copy = temp_ / "copy-4";
  std::vector<Checkpoint> listed_before;
  std::string safety;
  ASSERT_NO_FATAL_FAILURE(restore_first_after_turns(copy, listed_before, safety));
  ASSERT_NO_FATAL_FAILURE(settle());

  fs::remove_all(dot() / "mutable");
  fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
  for (const fs::path& file : {paths().newest_checkpoint_path(), paths().head_scene_path()}) {
    fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
  }
  make_engine();
  std::ostringstream cells;
  auto listed = engine_->load_checkpoint_history(project_);
  if (listed) {
    std::set<std::string> ids;
    for (const auto& checkpoint : *listed) ids.insert(checkpoint.id);
    EXPECT_TRUE(ids.contains(safety)) << "the safety checkpoint holding the user's scene left out with no error";
    cells << " list:" << listed->size();
  } else {
    cells << " list:names it";
  }
  auto verified = engine_->verify_checkpoint_store(project_, true, false);
  cells << " verify:" << (verified && verified->intact ? "ok" : "names it");
  write_file(blend_, "scene-now");
  auto back = engine_->restore_checkpoint(project_, safety);
  if (back) {
    EXPECT_EQ(read_file(blend_), "scene-of-the-user");
    cells << " restore 5:ok";
  } else {
    EXPECT_NE(back.error().kind(), CheckpointStoreError::Kind::CheckpointNotFound)
        << "the user's scene is gone with no word of it: " << back.error().text();
    cells << " restore 5:" << back.error().text().substr(0, 24);
  }
  judge_turn_after(cells, 5);
  std::cout << "a three-file put-back after a restore:" << cells.str() << "\n" << std::flush;
}

// The put-back after a restore above, with the state of the restore's safety checkpoint (the only
// copy of the user's replaced scene) lost as well. One row per set of the engine's own records put
// back with the keyed store from their copies after turn 4: the record of the newest checkpoint
// alone (the record of the newest acknowledged turn still names the safety checkpoint and its
// number), and both (only the record of the working copy's scene names it, with no number: a
// revision the store holds but cannot read is damage, never another project's). In every row
// verify names the lost content; so do the listing (or it lists it), the restore back to it and
// the turn, and number 5 is not given again; and every checkpoint that reads back whole still
// restores beside it, the scene it replaces kept (in a checkpoint numbered past every number
// given, or in a file of its own).
TEST_F(HeadPutBackTest, ARestoresSafetyCheckpointLostBesideAPutBackIsNamedNotHidden) {
  const fs::path copy = temp_ / "copy-4";
  std::vector<Checkpoint> listed_before;
  std::string safety;
  ASSERT_NO_FATAL_FAILURE(restore_first_after_turns(copy, listed_before, safety));
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path after_restore = temp_ / "after-restore";
  fs::copy(project_dir(), after_restore, fs::copy_options::recursive);

  const std::vector<std::pair<std::string, std::vector<fs::path>>> rows = {
      {"newest record", {paths().newest_checkpoint_path()}},
      {"newest record + acknowledged turn", {paths().newest_checkpoint_path(), paths().acknowledged_turn_path()}},
  };
  std::ostringstream matrix;
  matrix << "a safety checkpoint lost beside a put-back of the keyed store and (model: named or listed, not found "
            "never, every whole checkpoint restored, turn > every number given):\n";
  for (const auto& [row, records] : rows) {
    SCOPED_TRACE(row);
    fs::remove_all(project_dir());
    fs::copy(after_restore, project_dir(), fs::copy_options::recursive);
    write_file(blend_, "scene-of-the-user");
    fs::remove_all(dot() / "mutable");
    fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
    for (const fs::path& file : records) {
      fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(flip_packfile_number(dot(), safety));
    make_engine();
    std::ostringstream cells;
    auto names_it = [&](const std::string& text) { return text.find(safety) != std::string::npos; };
    auto listed = engine_->load_checkpoint_history(project_);
    if (listed) {
      std::set<std::string> ids;
      for (const auto& checkpoint : *listed) ids.insert(checkpoint.id);
      EXPECT_TRUE(ids.contains(safety)) << "the safety checkpoint holding the user's scene left out with no error";
      cells << " list:" << listed->size() << (ids.contains(safety) ? " with it" : " without it");
    } else {
      EXPECT_TRUE(names_it(listed.error().text())) << listed.error().text();
      cells << " list:names it";
    }
    for (const bool full : {true, false}) {
      auto verified = engine_->verify_checkpoint_store(project_, full, false);
      const bool intact = verified && verified->intact;
      EXPECT_FALSE(intact) << (full ? "full" : "quick") << " verify is ok while the safety checkpoint cannot be reached";
      cells << (full ? " verify:" : " quick:") << (intact ? "ok" : "names it");
    }
    write_file(blend_, "scene-now");
    auto back = engine_->restore_checkpoint(project_, safety);
    if (!back) {
      EXPECT_TRUE(names_it(back.error().text()) && back.error().kind() != CheckpointStoreError::Kind::CheckpointNotFound)
          << "the user's scene is gone with no word of it: " << back.error().text();
      cells << " restore 5:" << (names_it(back.error().text()) ? "names it" : back.error().text().substr(0, 60));
    } else {
      cells << " restore 5:ok";
    }
    std::uint64_t highest = 5;
    std::size_t whole_restored = 0;
    for (const Checkpoint& whole : listed_before) {
      const std::string replaced = "scene-before-restoring-" + std::to_string(whole.seq);
      write_file(blend_, replaced);
      auto again = engine_->restore_checkpoint(project_, whole.id);
      if (!again) {
        ADD_FAILURE() << "checkpoint " << whole.seq << " reads back whole but its restore fails: " << again.error().text();
        EXPECT_EQ(read_file(blend_), replaced) << "a failed restore changed the user's file";
        continue;
      }
      EXPECT_EQ(read_file(blend_), scene_of(static_cast<int>(whole.seq))) << "restoring " << whole.seq;
      if (again->kept_scene) {
        EXPECT_EQ(read_file(*again->kept_scene), replaced) << "the kept scene is not the one replaced";
      } else {
        EXPECT_FALSE(again->pre_restore.id.empty()) << "the replaced scene is in no checkpoint and not kept";
        EXPECT_GT(again->pre_restore.seq, highest) << "the safety checkpoint was given a number given before";
        highest = std::max(highest, again->pre_restore.seq);
      }
      ++whole_restored;
    }
    cells << " whole restored:" << whole_restored << "/" << listed_before.size();
    judge_turn_after(cells, highest);
    matrix << "  " << std::left << std::setw(36) << row << ":" << cells.str() << "\n";
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The three-file put-back (the keyed store, newest_checkpoint.json and head_scene.json, from their
// copies after turn 3) after a fourth turn that ran no code (the scene changed by the user's hand),
// without thumbnails or scene graphs: the turn wrote no turn record, and its checkpoint's state is
// whole in the store. It stays listed, or its loss is named, and number 4 is not given again.
TEST_F(HeadPutBackTest, AThreeFilePutBackAfterATurnThatRanNoCodeNeverHidesIt) {
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(turn(scene_of(k), false).seq, static_cast<std::uint64_t>(k));
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path copy = temp_ / "copy-3";
  fs::copy(project_dir(), copy, fs::copy_options::recursive);
  make_engine();
  auto fourth = commit(scene_of(4), {});
  ASSERT_TRUE(fourth && *fourth) << (fourth ? "not committed" : fourth.error().text());
  ASSERT_EQ((*fourth)->seq, 4u);
  ASSERT_NO_FATAL_FAILURE(settle());
  fs::remove_all(dot() / "mutable");
  fs::copy(copy / "repo" / ".kestrine" / "mutable", dot() / "mutable", fs::copy_options::recursive);
  for (const fs::path& file : {paths().newest_checkpoint_path(), paths().head_scene_path()}) {
    fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
  }
  make_engine();
  std::ostringstream cells;
  auto listed = engine_->load_checkpoint_history(project_);
  if (listed) {
    std::set<std::string> ids;
    for (const auto& checkpoint : *listed) ids.insert(checkpoint.id);
    EXPECT_TRUE(ids.contains((*fourth)->id)) << "checkpoint 4 left out of the listing with no error";
    cells << " list:" << listed->size();
  } else {
    cells << " list:names it";
  }
  auto verified = engine_->verify_checkpoint_store(project_, true, false);
  cells << " verify:" << (verified && verified->intact ? "ok" : "names it");
  judge_turn_after(cells, 4);
  std::cout << "a three-file put-back after a turn that ran no code:" << cells.str() << "\n" << std::flush;
}

// The scene on disk is checkpoint 2's (the user restored it), and the store's copy of that scene
// was damaged since, unseen (no check read it yet). A restore of checkpoint 1 keeps the scene on
// disk as its safety checkpoint before replacing it: that checkpoint restores it byte-exact, or the
// restore fails and the scene on disk stays, or the answer names a file kept beside the store that
// holds the scene byte-exact.
TEST_F(HeadPutBackTest, ASafetyCheckpointOfASceneWhoseStoredCopyIsDamagedKeepsTheScene) {
  std::vector<Checkpoint> made;
  for (int k = 1; k <= 3; ++k) made.push_back(turn(scene_of(k), false));
  ASSERT_TRUE(engine_->restore_checkpoint(project_, made[1].id));
  ASSERT_EQ(read_file(blend_), scene_of(2));
  auto address = engine_->file_info(project_, made[1].id);
  ASSERT_TRUE(address) << address.error().text();
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(flip_packfile_number(dot(), address->hash)) << "no index entry holds " << address->hash;
  make_engine();
  auto restored = engine_->restore_checkpoint(project_, made[0].id);
  if (!restored) {
    EXPECT_EQ(read_file(blend_), scene_of(2)) << restored.error().text();
    std::cout << "restore 1 over a damaged copy of the scene on disk: " << restored.error().text() << "\n";
    return;
  }
  if (restored->kept_scene) {
    EXPECT_EQ(read_file(*restored->kept_scene), scene_of(2)) << "the kept scene";
    ASSERT_TRUE(restored->kept_told);
    EXPECT_NE(restored->kept_told->find(restored->kept_scene->string()), std::string::npos) << *restored->kept_told;
    std::cout << "restore 1 over a damaged copy of the scene on disk: ok, " << *restored->kept_told << "\n" << std::flush;
    return;
  }
  const std::string safety = restored->pre_restore.id;
  auto back = engine_->restore_checkpoint(project_, safety);
  EXPECT_TRUE(back && read_file(blend_) == scene_of(2))
      << "restore 1 answered ok, and its safety checkpoint " << restored->pre_restore.seq << " does not give the scene back: "
      << (back ? "another scene" : back.error().text());
  std::cout << "restore 1 over a damaged copy of the scene on disk: ok, safety " << restored->pre_restore.seq
            << (restored->pre_restore_made ? " made" : " not made") << "; back to it: "
            << (back ? (read_file(blend_) == scene_of(2) ? "the scene" : "another scene") : back.error().text().substr(0, 80))
            << "\n" << std::flush;
}

// A backup taken as hard links (what rsync's --link-dest, cp -al and snapshot tools make): after
// turn 2 every file of the project's folder gets a second name in a snapshot outside it. The turns
// after it write nothing through those names: each snapshot file holds the bytes it held when it
// was taken, so that putting the project back from it puts back turn 2's state.
TEST_F(HeadPutBackTest, TurnsAfterAHardLinkedBackupWriteNothingIntoIt) {
  for (int k = 1; k <= 2; ++k) (void)turn(scene_of(k), false);
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path snapshot = temp_ / "snapshot";
  std::map<fs::path, std::string> held;
  fs::create_directories(snapshot);
  for (const auto& entry : fs::recursive_directory_iterator(project_dir())) {
    const fs::path name = entry.path().lexically_relative(project_dir());
    if (entry.is_directory()) {
      fs::create_directories(snapshot / name);
    } else if (entry.is_regular_file()) {
      fs::create_hard_link(entry.path(), snapshot / name);
      held[name] = read_file(entry.path());
    }
  }
  make_engine();
  for (int k = 3; k <= kTurns; ++k) (void)turn(scene_of(k), false);
  ASSERT_NO_FATAL_FAILURE(settle());
  std::ostringstream matrix;
  matrix << "snapshot files changed by the turns after it:\n";
  for (const auto& [name, bytes] : held) {
    const std::string now = read_file(snapshot / name);
    EXPECT_EQ(now.size(), bytes.size()) << name << " of the snapshot was written through its second name";
    EXPECT_TRUE(now == bytes) << name << " of the snapshot changed";
    if (now != bytes) matrix << "  " << name.string() << ": " << bytes.size() << " -> " << now.size() << " bytes\n";
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// Every file of the project's folder a hard-linked backup gives a second name, after a few turns
// with their files: the turns, restores and verify after it leave each of the backup's files as
// it was. The small model: the store's packfiles and its log of file times are appended to in
// place, so the store first makes them its own (a copy of the old bytes renamed over the name, the
// old bytes kept as its start); every other file is written whole under a temporary name and
// renamed, or not written at all. Through the link itself (the same file at both names, its bytes
// changed) is the fault. The project put back from the backup then reads as it stood. All of it
// once for each way a copy of its own is made: the system's own, and with neither a reflink nor
// the kernel's copy (every byte read and written by the process).
TEST_F(HeadPutBackTest, EveryFileAHardLinkedBackupNamesIsCopiedOrReplacedBeforeItIsWritten) {
  // Each way the store makes a file its own, those before it refused.
  const auto system = kestrine::io::psync::default_own_copy_calls();
  struct Way {
    const char* name;
    kestrine::io::psync::OwnCopyCalls calls;
  };
  const Way ways[] = {
      {"system's own copy", system},
      {"no reflink, no kernel copy",
       {[](int, int) { errno = EOPNOTSUPP; return -1; },
        [](int, off_t*, int, off_t*, std::size_t, unsigned) -> ssize_t { errno = EXDEV; return -1; }, system.room}},
  };
  for (std::size_t w = 0; w < std::size(ways); ++w) {
    const Way& way = ways[w];
    SCOPED_TRACE(way.name);
    struct InPlace {
      kestrine::io::psync::OwnCopyCalls was;
      ~InPlace() { kestrine::io::psync::set_own_copy_calls(was); }
    } in_place{kestrine::io::psync::set_own_copy_calls(way.calls)};
    if (w > 0) {
      engine_.reset();
      fs::remove_all(root_);
      fs::create_directories(root_);
      make_engine();
    }
    for (int k = 1; k <= 3; ++k) (void)turn(scene_of(k), true);
    ASSERT_NO_FATAL_FAILURE(settle());
    const fs::path backup = temp_ / ("linked-backup-" + std::to_string(w));
    struct Held {
      std::string bytes;
      std::uint64_t inode = 0;
    };
    std::map<fs::path, Held> held;
    fs::create_directories(backup);
    for (const auto& entry : fs::recursive_directory_iterator(project_dir())) {
      const fs::path name = entry.path().lexically_relative(project_dir());
      if (entry.is_directory()) {
        fs::create_directories(backup / name);
      } else if (entry.is_regular_file()) {
        fs::create_hard_link(entry.path(), backup / name);
      }
    }
    // Listed at run time: every regular file the backup shares with the project.
    for (const auto& entry : fs::recursive_directory_iterator(project_dir())) {
      struct stat info {};
      if (!entry.is_regular_file() || ::lstat(entry.path().c_str(), &info) != 0 || info.st_nlink < 2) continue;
      held[entry.path().lexically_relative(project_dir())] = Held{read_file(entry.path()), info.st_ino};
    }
    ASSERT_FALSE(held.empty());
    const auto appended_in_place = [](const fs::path& name) {
      const std::string parent = name.parent_path().filename().string();
      return parent == "pack" || name.filename() == "file-times";
    };
    make_engine();
    for (int k = 4; k <= 7; ++k) ASSERT_EQ(turn(scene_of(k), k % 2 == 0).seq, static_cast<std::uint64_t>(k));
    auto listed = engine_->load_checkpoint_history(project_);
    ASSERT_TRUE(listed && listed->size() == 7u);
    write_file(blend_, "scene-of-the-user");
    auto restored = engine_->restore_checkpoint(project_, listed->front().id);
    ASSERT_TRUE(restored) << restored.error().text();
    auto verified = engine_->verify_checkpoint_store(project_, true, false);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_TRUE(verified->intact);
    ASSERT_NO_FATAL_FAILURE(settle());

    std::ostringstream matrix;
    std::map<std::string, std::size_t> counts;
    matrix << way.name << ": files a hard-linked backup after turn 3 shares (" << held.size()
           << "), after four turns, a restore and verify:\n";
    for (const auto& [name, was] : held) {
      SCOPED_TRACE(name.string());
      EXPECT_EQ(read_file(backup / name), was.bytes) << "the backup's file changed";
      struct stat now {};
      const bool present = ::lstat((project_dir() / name).c_str(), &now) == 0;
      std::string outcome;
      if (!present) {
        outcome = "removed from the project";
      } else if (now.st_ino == was.inode) {
        EXPECT_EQ(read_file(project_dir() / name), was.bytes) << "written through the backup's name";
        outcome = "not written";
      } else if (appended_in_place(name)) {
        const std::string bytes = read_file(project_dir() / name);
        EXPECT_EQ(bytes.substr(0, std::min(bytes.size(), was.bytes.size())), was.bytes.substr(0, std::min(bytes.size(), was.bytes.size())))
            << "the copy does not start with the bytes it was made from";
        outcome = "copied before append";
      } else {
        outcome = "written by rename";
      }
      ++counts[outcome];
      // The files the turns never wrote are counted, not listed one by one.
      if (outcome != "not written") matrix << "  " << std::left << std::setw(56) << name.string() << " " << outcome << "\n";
    }
    for (const auto& [outcome, count] : counts) matrix << "  " << outcome << ": " << count << "\n";
    EXPECT_GT(counts["copied before append"], 0u) << "no file was appended to after the backup";
    // No copy of the store's own stays beside the file it was made for.
    for (const auto& entry : fs::recursive_directory_iterator(project_dir())) {
      EXPECT_EQ(entry.path().filename().string().find(".own."), std::string::npos) << entry.path() << " left";
    }

    // Put back from the backup, the project reads as it stood after turn 3.
    fs::remove_all(project_dir());
    fs::copy(backup, project_dir(), fs::copy_options::recursive);
    make_engine();
    auto back = engine_->load_checkpoint_history(project_);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->size(), 3u);
    auto whole = engine_->verify_checkpoint_store(project_, true, false);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_TRUE(whole->intact) << "the project put back from the backup is not whole";
    std::cout << matrix.str() << std::flush;
  }
}

// A checkpoint below the head that the store holds but cannot read, named by the project's files
// (its thumbnail and scene graph): lost content on the head's line, no newer checkpoint. One row
// per checkpoint below the head, the turn asked first on a new engine or last: the listing names
// it or lists it, verify is not ok, every other checkpoint restores, and the turn commits numbered
// past every number given (model: the head is 4, nothing beyond it).
TEST_F(HeadPutBackTest, AnUnreadableCheckpointTheHeadReachesIsNoNewerOne) {
  std::vector<Checkpoint> made;
  for (int k = 1; k <= kTurns; ++k) {
    made.push_back(turn(scene_of(k), true));
    ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path pristine = temp_ / "pristine-below";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  std::ostringstream matrix;
  matrix << "an unreadable checkpoint below the head of " << kTurns
         << " (model: named or listed, every other one restores, turn > " << kTurns << "):\n";
  for (std::size_t lost = 0; lost + 1 < made.size(); ++lost) {
    for (const bool turn_first : {true, false}) {
      const std::string row = "checkpoint " + std::to_string(made[lost].seq) + " unreadable" +
                              (turn_first ? ", turn first" : ", turn last");
      SCOPED_TRACE(row);
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      ASSERT_TRUE(flip_packfile_number(dot(), made[lost].id));
      make_engine();
      std::ostringstream cells;
      std::uint64_t highest = kTurns;
      // The turn, on an engine that has asked nothing yet or after the listing and the restores.
      auto judge_turn = [&] {
        auto next = commit_after("scene-after");
        if (!next || !*next) {
          ADD_FAILURE() << "the turn did not commit over a lost checkpoint below the head: "
                        << (next ? std::string("nothing committed") : next.error().text());
          cells << " turn:refused";
          return;
        }
        EXPECT_GT((*next)->seq, highest);
        highest = std::max(highest, (*next)->seq);
        cells << " turn:" << (*next)->seq;
      };
      if (turn_first) judge_turn();
      auto listed = engine_->load_checkpoint_history(project_);
      if (listed) {
        EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                                [&](const Checkpoint& c) { return c.id == made[lost].id; }))
            << "the unreadable checkpoint left out of the listing with no error";
        cells << " list:" << listed->size();
      } else {
        EXPECT_NE(listed.error().text().find(made[lost].id), std::string::npos) << listed.error().text();
        cells << " list:names it";
      }
      auto verified = engine_->verify_checkpoint_store(project_, true, false);
      EXPECT_FALSE(verified && verified->intact) << "verify is ok while checkpoint " << made[lost].seq << " cannot be read";
      cells << " verify:" << (verified && verified->intact ? "ok" : "not ok");
      std::size_t restored = 0;
      for (const Checkpoint& whole : made) {
        if (whole.id == made[lost].id) continue;
        write_file(blend_, "scene-before-" + std::to_string(whole.seq));
        auto again = engine_->restore_checkpoint(project_, whole.id);
        if (!again) {
          ADD_FAILURE() << "checkpoint " << whole.seq << " reads back whole but its restore fails: " << again.error().text();
          continue;
        }
        EXPECT_EQ(read_file(blend_), scene_of(static_cast<int>(whole.seq)));
        if (!again->kept_scene) {
          EXPECT_GT(again->pre_restore.seq, highest) << "the safety checkpoint was given a number given before";
          highest = std::max(highest, again->pre_restore.seq);
        }
        ++restored;
      }
      cells << " restored:" << restored << "/" << made.size() - 1;
      if (!turn_first) judge_turn();
      matrix << "  " << std::left << std::setw(38) << row << ":" << cells.str() << "\n";
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// A checkpoint the store holds but cannot read, named by the project's files with no number
// known, where the history walk stops at damage or below that point. The head-history record just
// above checkpoint `stop` is unreadable, so the walk goes on from the states' own parents, and
// stops at `stop`, whose state cannot be read either: nothing older is walked to, and nothing
// tells the number of the unreadable one. One row per unreadable checkpoint at or below `stop`,
// below the head of six turns, the turn asked first on a new engine or last. Model: verify is not
// ok, and every checkpoint that reads back whole before any answer (its scene written out byte for
// byte) restores to its scene. One below the break, where nothing read reaches it: the listing
// fails naming it or the break above it; the turn is refused naming it (its number may be any
// past the head); no safety checkpoint is numbered and the scene a restore replaces is kept. The
// one at the break, named as the parent of a state the walk read, stands on the head's line below
// the head: the listing names the break as for any break; the turn is made, numbered next after
// every number given; a safety checkpoint, where one is made, is numbered past every one given.
TEST_F(HeadPutBackTest, AnUnreadableCheckpointBelowABreakInTheHistoryBlocksNoWholeRestore) {
  constexpr int kMade = 6;
  std::vector<Checkpoint> made;
  for (int k = 1; k <= kMade; ++k) {
    made.push_back(turn(scene_of(k), true));
    ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::vector<std::string> records = head_history_records(made);
  ASSERT_EQ(records.size(), made.size());
  const fs::path pristine = temp_ / "pristine-break";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  std::ostringstream matrix;
  matrix << "an unreadable checkpoint of no number known at or below a break in the history of " << kMade
         << " (model: below the break named by the listing, verify and the turn; at the break the break named, verify "
            "not ok, the turn numbered next; every checkpoint that reads back whole restores):\n";
  for (std::size_t lost = 0; lost + 2 < made.size(); ++lost) {
    for (std::size_t breaking = lost; breaking + 2 < made.size(); ++breaking) {
      for (const bool turn_first : {true, false}) {
        const std::string row = "checkpoint " + std::to_string(made[lost].seq) + ", the walk stopping at " +
                                std::to_string(made[breaking].seq) + (turn_first ? ", turn first" : ", turn last");
        SCOPED_TRACE(row);
        fs::remove_all(project_dir());
        fs::copy(pristine, project_dir(), fs::copy_options::recursive);
        ASSERT_TRUE(flip_packfile_number(dot(), made[lost].id));
        if (breaking != lost) {
          ASSERT_TRUE(flip_packfile_number(dot(), made[breaking].id));
        }
        ASSERT_TRUE(flip_packfile_number(dot(), records[breaking + 1])) << "no index entry holds the head-history record";
        make_engine();
        // What reads back whole before any answer.
        std::vector<Checkpoint> whole;
        std::string unread;
        for (std::size_t at = 0; at < made.size(); ++at) {
          const fs::path out = temp_ / ("probe-" + std::to_string(at) + ".blend");
          fs::remove(out);
          auto written = engine_->write_checkpoint_scene(project_, made[at].id, out);
          if (written && read_file(out) == scene_of(static_cast<int>(made[at].seq))) {
            whole.push_back(made[at]);
          } else {
            unread += " " + std::to_string(made[at].seq);
          }
        }
        ASSERT_NO_FATAL_FAILURE(settle());
        make_engine();
        auto names_it = [&](const std::string& text) { return text.find(made[lost].id) != std::string::npos; };
        // Where the unreadable one stands at the break, its place on the head's line is known.
        const bool placed = lost == breaking;
        std::uint64_t highest = made.back().seq;
        std::ostringstream cells;
        auto judge_turn = [&] {
          auto next = commit_after("scene-after");
          if (placed) {
            EXPECT_TRUE(next && *next) << "the turn over a break at the unreadable checkpoint "
                                       << made[lost].seq << " is refused: "
                                       << (next ? std::string("not committed") : next.error().text());
            if (next && *next) {
              EXPECT_EQ((*next)->seq, highest + 1) << "the turn is not numbered next after every number given";
              highest = std::max(highest, (*next)->seq);
            }
            cells << " turn:"
                  << (next ? (*next ? "committed " + std::to_string((*next)->seq) : std::string("not committed"))
                           : std::string("fails"));
            return;
          }
          EXPECT_FALSE(next && *next) << "the turn was numbered " << (next && *next ? (*next)->seq : 0)
                                      << " while checkpoint " << made[lost].seq << " of no number known cannot be read";
          if (!next) {
            EXPECT_TRUE(names_it(next.error().text()) &&
                        next.error().text().find("would be given again") != std::string::npos)
                << next.error().text();
          }
          cells << " turn:"
                << (next ? (*next ? "committed" : "not committed") : (names_it(next.error().text()) ? "names it" : "fails"));
        };
        if (turn_first) judge_turn();
        // The listing fails naming the unreadable one, or the break above it ("and the checkpoints
        // before it").
        auto listed = engine_->load_checkpoint_history(project_);
        EXPECT_FALSE(listed) << "the listing answered " << (listed ? listed->size() : 0)
                             << " checkpoints with no word of the unreadable one";
        const auto names_break = [&](const std::string& text) {
          return text.find("checkpoint " + made[breaking].id + " and the checkpoints before it") != std::string::npos;
        };
        if (!listed) {
          if (placed) {
            EXPECT_NE(listed.error().text().find("checkpoint " + made[lost].id + " and the checkpoints before it"),
                      std::string::npos)
                << listed.error().text();
            EXPECT_EQ(listed.error().text().find("would be given again"), std::string::npos)
                << "the listing refuses a number for a checkpoint the walk placed: " << listed.error().text();
          } else {
            EXPECT_TRUE(names_it(listed.error().text()) || names_break(listed.error().text())) << listed.error().text();
          }
        }
        cells << " list:"
              << (listed                                 ? std::to_string(listed->size())
                  : names_break(listed.error().text())   ? "names the break"
                  : names_it(listed.error().text())      ? "names it"
                                                         : "fails");
        auto verified = engine_->verify_checkpoint_store(project_, true, false);
        EXPECT_FALSE(verified && verified->intact) << "verify is ok while checkpoint " << made[lost].seq << " cannot be read";
        cells << " verify:" << (verified && verified->intact ? "ok" : "not ok");
        std::size_t restored = 0;
        for (const Checkpoint& one : whole) {
          const std::string replaced = "scene-before-" + std::to_string(one.seq);
          write_file(blend_, replaced);
          auto again = engine_->restore_checkpoint(project_, one.id);
          if (!again) {
            ADD_FAILURE() << "checkpoint " << one.seq << " reads back whole but its restore fails: " << again.error().text();
            EXPECT_EQ(read_file(blend_), replaced) << "a failed restore changed the user's file";
            continue;
          }
          EXPECT_EQ(read_file(blend_), scene_of(static_cast<int>(one.seq))) << "restoring " << one.seq;
          if (placed && again->pre_restore_made) {
            EXPECT_GT(again->pre_restore.seq, highest) << "the safety checkpoint was given a number given before";
            highest = std::max(highest, again->pre_restore.seq);
          } else {
            EXPECT_FALSE(again->pre_restore_made) << "a safety checkpoint was numbered " << again->pre_restore.seq;
          }
          if (again->kept_scene) {
            EXPECT_EQ(read_file(*again->kept_scene), replaced) << "the kept scene is not the one replaced";
          } else {
            EXPECT_FALSE(again->pre_restore.id.empty()) << "the replaced scene is in no checkpoint and not kept";
          }
          ++restored;
        }
        cells << " restored:" << restored << "/" << whole.size() << " (unread:" << (unread.empty() ? " none" : unread) << ")";
        if (!turn_first) judge_turn();
        matrix << "  " << std::left << std::setw(40) << row << ":" << cells.str() << "\n";
        ASSERT_NO_FATAL_FAILURE(settle());
      }
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The same put-backs while the engine runs (a sync client writing the store's folders under the
// open program): the running engine, after a check, answers as a restarted one does. Each
// acknowledged checkpoint stays listed and restorable, or the listing and the restore name the
// damage; never a shorter list, never "ok" over a checkpoint that cannot be restored.
TEST_F(HeadPutBackTest, APutBackWhileTheEngineRunsIsAnsweredAsAfterARestart) {
  std::printf("%-28s %-14s %-40s %s\n", "put back to turn 2", "engine", "listing", "restore of checkpoint 4");
  for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{{"mutable"}, {"immutable"}, {"mutable", "immutable"}}) {
    std::string shape;
    for (const auto& part : parts) shape += (shape.empty() ? "" : " + ") + part;
    SCOPED_TRACE(shape);
    fs::remove_all(project_dir());
    make_engine();
    std::vector<Checkpoint> made;
    const fs::path copy = temp_ / "copy-2";
    fs::remove_all(copy);
    for (int k = 1; k <= kTurns; ++k) {
      made.push_back(turn(scene_of(k), false));
      if (k == 2) {
        ASSERT_NO_FATAL_FAILURE(settle_and_copy(copy));
      }
    }
    ASSERT_TRUE(engine_->flush_library());
    auto before = engine_->load_checkpoint_history(project_);
    ASSERT_TRUE(before && before->size() == static_cast<std::size_t>(kTurns));
    for (const auto& part : parts) {
      fs::remove_all(dot() / part);
      fs::copy(copy / "repo" / ".kestrine" / part, dot() / part, fs::copy_options::recursive);
    }
    fs::copy_file(copy / paths().newest_checkpoint_path().filename(), paths().newest_checkpoint_path(),
                  fs::copy_options::overwrite_existing);
    // The model: an older index folder holds no entry for what the turns after the copy stored
    // (checkpoints 3 and 4, their states and scenes), whatever the keyed store beside it says;
    // the keyed store alone put back loses nothing the head cannot be moved forward to.
    const bool index_put_back = std::find(parts.begin(), parts.end(), "immutable") != parts.end();
    std::vector<Checkpoint> lost;
    if (index_put_back) lost.assign(made.begin() + 2, made.end());
    // A refusal names the damage in the engine's words and the lost checkpoint it is, by its id
    // (never the store's bare "Address not found"); anything else is no refusal of the engine's.
    auto refusal = [&](const std::string& text) -> std::string {
      if (text.find("damaged") == std::string::npos) return "";
      for (auto it = lost.rbegin(); it != lost.rend(); ++it) {
        if (text.find(it->id) != std::string::npos) return "damage named: checkpoint " + std::to_string(it->seq);
      }
      return "";
    };
    // What an answer tells: every acknowledged checkpoint, or the damage named.
    auto classify = [&](const char* engine_is) {
      std::string listing, restore;
      auto listed = engine_->load_checkpoint_history(project_);
      if (listed) {
        std::set<std::uint64_t> numbers;
        for (const auto& checkpoint : *listed) numbers.insert(checkpoint.seq);
        const bool all = std::all_of(made.begin(), made.end(), [&](const Checkpoint& c) { return numbers.contains(c.seq); });
        EXPECT_TRUE(all) << engine_is << ": the listing hides an acknowledged checkpoint";
        listing = all ? "every checkpoint" : "SHORTER";
      } else {
        listing = refusal(listed.error().text());
        EXPECT_FALSE(listing.empty()) << engine_is << ": " << listed.error().text();
        EXPECT_FALSE(lost.empty()) << engine_is << ": the listing is refused with nothing lost: " << listed.error().text();
      }
      write_file(blend_, "scene-user");
      auto restored = engine_->restore_checkpoint(project_, made.back().id);
      if (restored) {
        EXPECT_EQ(read_file(blend_), scene_of(kTurns)) << engine_is;
        restore = "restored";
      } else {
        restore = refusal(restored.error().text());
        EXPECT_FALSE(restore.empty()) << engine_is << ": " << restored.error().text();
        EXPECT_FALSE(lost.empty()) << engine_is << ": the restore is refused with nothing lost: " << restored.error().text();
        EXPECT_EQ(read_file(blend_), "scene-user") << engine_is << ": a refused restore wrote the scene";
      }
      std::printf("%-28s %-14s %-40s %s\n", shape.c_str(), engine_is, listing.c_str(), restore.c_str());
      return listing + " / " + restore;
    };
    const std::string running = classify("running");
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_TRUE(verified);
    std::printf("%-28s check: %s%s\n", shape.c_str(), verified->intact ? "intact: " : "not intact: ",
                verified->message.value_or("").substr(0, 300).c_str());
    if (!lost.empty()) {
      EXPECT_FALSE(verified->intact) << "the check is intact while checkpoint " << lost.back().seq << " is lost";
      const std::string named = refusal(verified->message.value_or(""));
      EXPECT_FALSE(named.empty()) << "the check names no lost checkpoint: " << verified->message.value_or("");
      std::printf("%-28s check: %s\n", shape.c_str(), named.empty() ? "NAMES NO LOST CHECKPOINT" : named.c_str());
    }
    const std::string checked = classify("after a check");
    if (verified->intact) {
      EXPECT_EQ(checked, "every checkpoint / restored") << "the check answered intact";
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    make_engine();
    const std::string restarted = classify("restarted");
    EXPECT_EQ(checked, restarted) << "the running engine, after a check, answers otherwise than a restarted one";
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  make_engine();
}

// Every call that reads the store, over each of those put-backs under the running engine, asked
// of the running engine and of a restarted one, each call on a copy of its own (four turns, the
// folders put back to the copy after the second, the newest-checkpoint record with them). Model:
// with the index folder put back the store lost checkpoints 3 and 4 (nothing of what their turns
// stored has an entry in it); with the keyed store alone nothing is lost. A call needing nothing
// lost answers as over a whole store; nothing lost, nothing is refused. A refusal names the
// damage ("damaged") and a lost checkpoint by its id, never the store's bare text. Never a shorter
// list, an intact check over a lost checkpoint, a number given again, a lost checkpoint taken for
// the scene, a scene other than the one asked for, or a refused call that changed the user's file.
TEST_F(HeadPutBackTest, EveryCallOverAPutBackWhileTheEngineRunsNamesTheDamage) {
  struct Shape {
    const char* name;
    std::vector<std::string> parts;
  };
  const std::vector<Shape> shapes{{"mutable", {"mutable"}}, {"immutable", {"immutable"}},
                                  {"mutable + immutable", {"mutable", "immutable"}}};
  // What a call answered: its refusal, or what it told and what the model finds wrong in it.
  struct Answer {
    std::optional<std::string> refused;
    std::string told;
    std::string wrong;
  };
  struct Call {
    const char* name;
    std::function<Answer()> ask;
  };
  std::vector<Checkpoint> made;
  std::vector<Checkpoint> lost;
  auto is_lost = [&](const std::string& id) {
    return std::any_of(lost.begin(), lost.end(), [&](const Checkpoint& c) { return c.id == id; });
  };
  // The damage named and the lost checkpoint it names, newest first; empty when it names none.
  auto damage_named = [&](const std::string& text) -> std::string {
    if (text.find("damaged") == std::string::npos) return "";
    for (auto it = lost.rbegin(); it != lost.rend(); ++it) {
      if (text.find(it->id) != std::string::npos) return "damage named: checkpoint " + std::to_string(it->seq);
    }
    return "";
  };
  auto refused = [](const auto& answer) { return Answer{answer.error().text(), "", ""}; };
  auto listing = [&]() -> Answer {
    auto listed = engine_->load_checkpoint_history(project_);
    if (!listed) return refused(listed);
    std::set<std::uint64_t> numbers;
    for (const auto& checkpoint : *listed) numbers.insert(checkpoint.seq);
    const bool all = std::all_of(made.begin(), made.end(), [&](const Checkpoint& c) { return numbers.contains(c.seq); });
    return {std::nullopt, std::to_string(listed->size()) + " listed", all ? "" : "a shorter list"};
  };
  auto listing_beside = [&]() -> Answer {
    auto listed = engine_->load_checkpoint_listing(project_);
    if (!listed) return refused(listed);
    std::set<std::uint64_t> numbers;
    for (const auto& checkpoint : listed->checkpoints) numbers.insert(checkpoint.seq);
    const bool all = std::all_of(made.begin(), made.end(), [&](const Checkpoint& c) { return numbers.contains(c.seq); });
    const std::string beside = listed->damage.value_or("") + "; " + listed->lost.value_or("");
    Answer answer{std::nullopt, std::to_string(listed->checkpoints.size()) + " listed", all ? "" : "a shorter list"};
    if (!lost.empty() && damage_named(beside).empty()) answer.wrong += " with no word of a lost checkpoint";
    if (!lost.empty() && answer.wrong.empty()) answer.told += ", " + damage_named(beside);
    return answer;
  };
  // The user's scene replaced by the checkpoint's (`restore`: a restore, else a variation reset).
  auto replaced_by = [&](const Checkpoint& target, bool restore) {
    return [&, target, restore]() -> Answer {
      write_file(blend_, "scene-user");
      std::optional<std::string> failure;
      if (restore) {
        auto restored = engine_->restore_checkpoint(project_, target.id);
        if (!restored) failure = restored.error().text();
      } else {
        auto reset = engine_->reset_to_variation(project_, target.id);
        if (!reset) failure = reset.error().text();
      }
      const std::string scene = read_file(blend_);
      if (failure) return Answer{*failure, "", scene == "scene-user" ? "" : "a refused call changed the user's file"};
      return Answer{std::nullopt, "scene " + std::to_string(target.seq),
                    scene == scene_of(static_cast<int>(target.seq)) ? "" : "another scene written"};
    };
  };
  auto written_out = [&](const Checkpoint& target) {
    return [&, target]() -> Answer {
      const fs::path out = temp_ / "written-out.blend";
      fs::remove(out);
      auto written = engine_->write_checkpoint_scene(project_, target.id, out);
      if (!written) return refused(written);
      return {std::nullopt, "scene " + std::to_string(target.seq),
              read_file(out) == scene_of(static_cast<int>(target.seq)) ? "" : "another scene written"};
    };
  };
  auto check = [&](bool full, bool repair) {
    return [&, full, repair]() -> Answer {
      auto verified = engine_->verify_checkpoint_store(project_, full, repair);
      if (!verified) return refused(verified);
      const std::string message = verified->message.value_or("");
      Answer answer{std::nullopt, verified->intact ? "intact" : "not intact", ""};
      if (lost.empty()) {
        if (!verified->intact) answer.wrong = "not intact with nothing lost: " + message.substr(0, 400);
        return answer;
      }
      if (verified->intact) answer.wrong = "intact while checkpoint " + std::to_string(lost.back().seq) + " is lost";
      const std::string named = damage_named(message);
      if (named.empty()) answer.wrong += (answer.wrong.empty() ? "" : "; ") + ("no lost checkpoint named: " + message.substr(0, 400));
      answer.told += ", " + (named.empty() ? std::string("NAMES NOTHING LOST") : named);
      return answer;
    };
  };
  const std::vector<Call> calls{
      {"listing", listing},
      {"listing, damage beside", listing_beside},
      {"restore of 4", [&] { return replaced_by(made[3], true)(); }},
      {"restore of 1", [&] { return replaced_by(made[0], true)(); }},
      {"variation reset to 4", [&] { return replaced_by(made[3], false)(); }},
      {"variation reset to 1", [&] { return replaced_by(made[0], false)(); }},
      {"scene of 4 written out", [&] { return written_out(made[3])(); }},
      {"scene of 1 written out", [&] { return written_out(made[0])(); }},
      {"turn", [&]() -> Answer {
         auto next = commit_after("scene-after");
         if (!next) return refused(next);
         if (!*next) return {std::nullopt, "not committed", "the turn made nothing"};
         const std::uint64_t seq = (*next)->seq;
         return {std::nullopt, "committed " + std::to_string(seq),
                 seq > made.back().seq ? "" : "the number " + std::to_string(seq) + " given again"};
       }},
      {"same scene as the head", [&]() -> Answer {
         const fs::path scene = temp_ / "same-scene.blend";
         write_file(scene, scene_of(static_cast<int>(made.back().seq)));
         auto same = engine_->head_if_same_scene(project_, scene);
         if (!same) return refused(same);
         if (!*same) return {std::nullopt, "none", ""};
         return {std::nullopt, "checkpoint " + std::to_string((*same)->seq),
                 is_lost((*same)->id) ? "a lost checkpoint taken for the scene" : ""};
       }},
      {"prune keeping 10", [&]() -> Answer {
         auto pruned = engine_->prune_checkpoints(project_, 10);
         if (!pruned) return refused(pruned);
         return {std::nullopt, std::to_string(pruned->removed) + " removed",
                 pruned->removed == 0 ? "" : "a checkpoint within the retention removed"};
       }},
      {"quick check", [&] { return check(false, false)(); }},
      {"full check", [&] { return check(true, false)(); }},
      {"full check, repairing", [&] { return check(true, true)(); }},
  };
  std::ostringstream matrix;
  matrix << "every call over a put-back to turn 2 of " << kTurns
         << " (model: the index folder put back loses 3 and 4; a refusal names the damage and a lost checkpoint):\n";
  std::size_t cells = 0;
  std::size_t refusals = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    fs::remove_all(project_dir());
    make_engine();
    made.clear();
    const fs::path copy = temp_ / "copy-2";
    ASSERT_NO_FATAL_FAILURE(turns_copied_after_the_second(kTurns, copy, {}, made));
    const fs::path whole = temp_ / "whole-4";
    fs::remove_all(whole);
    fs::copy(project_dir(), whole, fs::copy_options::recursive);
    lost.clear();
    if (std::find(shape.parts.begin(), shape.parts.end(), "immutable") != shape.parts.end()) {
      lost.assign(made.begin() + 2, made.end());
    }
    for (const Call& call : calls) {
      for (const bool restarted : {false, true}) {
        const std::string row = std::string(shape.name) + ", " + call.name + (restarted ? ", restarted" : ", running");
        SCOPED_TRACE(row);
        fs::remove_all(project_dir());
        fs::copy(whole, project_dir(), fs::copy_options::recursive);
        make_engine();
        // The running engine has read the whole store before the folders go back under it.
        auto before = engine_->load_checkpoint_history(project_);
        ASSERT_TRUE(before && before->size() == made.size());
        for (const auto& part : shape.parts) {
          fs::remove_all(dot() / part);
          fs::copy(copy / "repo" / ".kestrine" / part, dot() / part, fs::copy_options::recursive);
        }
        fs::copy_file(copy / paths().newest_checkpoint_path().filename(), paths().newest_checkpoint_path(),
                      fs::copy_options::overwrite_existing);
        if (restarted) {
          ASSERT_NO_FATAL_FAILURE(settle());
          make_engine();
        }
        const Answer answer = call.ask();
        ++cells;
        std::string cell;
        if (answer.refused) {
          ++refusals;
          const std::string named = damage_named(*answer.refused);
          EXPECT_FALSE(lost.empty()) << "refused with nothing lost: " << *answer.refused;
          EXPECT_FALSE(named.empty()) << "the refusal names no lost checkpoint as damaged: " << *answer.refused;
          EXPECT_TRUE(answer.wrong.empty()) << answer.wrong;
          cell = named.empty() ? "REFUSED: " + answer.refused->substr(0, 160) : "refused, " + named;
          if (!answer.wrong.empty()) cell += " (" + answer.wrong + ")";
        } else {
          EXPECT_TRUE(answer.wrong.empty()) << answer.wrong;
          cell = answer.told + (answer.wrong.empty() ? "" : " (WRONG: " + answer.wrong + ")");
        }
        matrix << "  " << std::left << std::setw(56) << row << ": " << cell << "\n";
        ASSERT_NO_FATAL_FAILURE(settle());
      }
    }
  }
  matrix << cells << " cells, " << refusals << " refused\n";
  make_engine();
  std::cout << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
