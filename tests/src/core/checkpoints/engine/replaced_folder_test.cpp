// Over the library: a project folder put back from a copy (the folder there moved away, the copy
// restored in its place) while something in the process still holds a store of the folder it
// replaced, as a write-out of the last call may for a moment. The next listing, verify and turn
// answer from the folder that is there: the copy's checkpoints, whole, and a turn numbered after
// them; never the moved folder's head, whose state the copy does not hold ("Address not found"
// for a block that no checkpoint of the copy names). Another project's folder copied over this
// one's, or the two swapped, is named as such by every call, and never taken for this project's.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/storage/store_cache.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#include "tests/src/core/checkpoints/engine/store_files.h"

namespace vellumo::tests::checkpoints {
namespace {

class ReplacedFolderTest : public EngineFixture {
 protected:
  fs::path project_dir() const { return root_ / project_.text(); }
  fs::path dot_folder() const { return project_dir() / "repo" / ".kestrine"; }
  fs::path acknowledged_turn_file() const { return project_dir() / "acknowledged_turn.json"; }

  struct RecordDamage {
    const char* name;
    std::function<void()> apply;
  };
  // Every way the record of the newest acknowledged turn is damaged: another project's copy of it
  // (`others`), a byte of its number flipped, cut short, emptied, not JSON, a folder or a link to
  // nothing in its place; `original` is the record as the engine wrote it.
  std::vector<RecordDamage> acknowledged_turn_damages(const std::string& original, const std::string& others) const {
    const fs::path record_file = acknowledged_turn_file();
    const fs::path nowhere = temp_ / "nowhere.json";
    return {
        {"another project's copy", [=] { write_file(record_file, others); }},
        {"a byte flipped", [=] {
           std::string bytes = original;
           bytes[bytes.find_first_of("0123456789", bytes.find("\"number\""))] ^= 0x01;
           write_file(record_file, bytes);
         }},
        {"cut short", [=] { write_file(record_file, original.substr(0, original.size() / 2)); }},
        {"emptied", [=] { write_file(record_file, ""); }},
        {"not JSON", [=] { write_file(record_file, "acknowledged: yes\n"); }},
        {"a folder", [=] {
           fs::remove(record_file);
           fs::create_directory(record_file);
         }},
        {"a link to nothing", [=] {
           fs::remove(record_file);
           fs::create_symlink(nowhere, record_file);
         }},
    };
  }
  // A turn of another project beside this one (whose records a damage copies over this one's).
  ProjectId commit_other_project() {
    const fs::path other_blend = temp_ / "art" / "other.blend";
    write_file(other_blend, "the other project's scene");
    const fs::path staged = temp_ / "staged.blend";
    write_file(staged, "the other project's scene");
    CommitRequest request;
    request.blend_path = other_blend.string();
    request.prompt = "the other project's turn";
    request.executed_code = {"bpy.ops.mesh.primitive_cube_add()"};
    auto made = engine_->commit_checkpoint(request, staged);
    EXPECT_TRUE(made && *made) << (made ? "not committed" : made.error().text());
    return checked_id(core::checkpoints::records::project_id_for_path(other_blend.string()));
  }
  // The record as it stands when it is whole and checked; none otherwise.
  std::optional<core::checkpoints::records::AcknowledgedTurnRecord> read_acknowledged_turn_record() const {
    namespace records = ::vellumo::core::checkpoints::records;
    const fs::path record_file = acknowledged_turn_file();
    if (!fs::is_regular_file(fs::symlink_status(record_file))) return std::nullopt;
    auto record = core::records::read_text<records::AcknowledgedTurnRecord>(read_file(record_file));
    if (!record || record->check != records::acknowledged_turn_check(*record)) return std::nullopt;
    return std::move(*record);
  }
  // A repair named on the record is told by every check of the store, and named on until a check
  // that repairs has told it and its answer was given (the next call takes it back); the check
  // after that tells nothing and leaves the record without it. `beside_damage`: the store holds
  // other damage no check repairs, so that every answer names damage: it names the repair too (the
  // record's own words, which name the file), and the check after the repairing one names it no
  // more. The answers, in order.
  std::string expect_repair_told_until_a_repairing_check(bool beside_damage = false) {
    std::string answers;
    const std::string record_name = acknowledged_turn_file().filename().string();
    for (const bool repair : {false, false, true}) {
      SCOPED_TRACE(repair ? "a repairing check" : "a check that only looks");
      auto told = engine_->verify_checkpoint_store(project_, true, repair);
      EXPECT_TRUE(told) << told.error().text();
      if (!told) return answers;
      auto record = read_acknowledged_turn_record();
      EXPECT_TRUE(record);
      if (!record) return answers;
      const std::string message = told->message.value_or("");
      EXPECT_TRUE(told->repaired) << "the check did not tell the repair";
      if (beside_damage) {
        EXPECT_FALSE(told->intact) << message;
        EXPECT_NE(message.find("repaired: "), std::string::npos)
            << "an answer naming damage did not name the repair: " << message;
        EXPECT_NE(message.find(record_name), std::string::npos) << message;
      } else {
        EXPECT_TRUE(told->intact) << message;
        EXPECT_EQ(message, "Repaired 1 integrity issue");
      }
      // Named on the record until the call after the answer that told it: the answer is given only
      // once the check returned it.
      EXPECT_TRUE(record->repaired.has_value())
          << (repair ? "taken back before the repairing check's answer was given"
                     : "a check that only looks dropped the repair");
      answers += std::string(answers.empty() ? "" : ", ") + (repair ? "repairing: " : "looking: ") +
                 (beside_damage ? (message.find("repaired: ") != std::string::npos ? "damage and the repair named"
                                                                                 : "damage named, NOT the repair")
                                : message) +
                 (record->repaired ? " (kept)" : " (cleared)");
    }
    auto after = engine_->verify_checkpoint_store(project_, true, true);
    EXPECT_TRUE(after) << after.error().text();
    if (!after) return answers;
    const auto cleared = read_acknowledged_turn_record();
    EXPECT_TRUE(cleared && !cleared->repaired) << "still named after the answer that told it was given";
    if (beside_damage) {
      EXPECT_FALSE(after->intact) << after->message.value_or("");
      EXPECT_EQ(after->message.value_or("").find(record_name), std::string::npos)
          << "named again after a repairing check told it: " << after->message.value_or("");
      return answers + ", next: " + (after->message.value_or("").find(record_name) == std::string::npos
                                         ? "damage named, the repair no more"
                                         : "the repair named AGAIN");
    }
    EXPECT_TRUE(after->intact && !after->repaired && !after->message) << after->message.value_or("");
    return answers + ", next: " + after->message.value_or("nothing");
  }
};

TEST_F(ReplacedFolderTest, AProjectFolderPutBackFromACopyAnswersFromTheCopyWhateverStoreIsStillHeld) {
  struct Held {
    const char* name;
    bool mutable_store;
    bool immutable_store;
  };
  const Held rows[] = {
      {"the keyed store", true, false},
      {"the content store", false, true},
      {"both stores", true, true},
  };
  std::map<std::string, std::string> scenes;
  for (int turn = 0; turn < 2; ++turn) {
    const std::string content = pseudo_random_bytes(40'000, 100 + static_cast<unsigned>(turn));
    scenes[must_commit(content).id] = content;
  }
  int round = 0;
  for (const Held& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    // The copy put back later, then a turn that only the folder it replaces holds.
    ASSERT_TRUE(engine_->flush_library());
    const fs::path copy = temp_ / ("copy-" + std::to_string(round));
    fs::copy(project_dir(), copy, fs::copy_options::recursive);
    const std::vector<Checkpoint> before = history();
    const Checkpoint ahead = must_commit("scene-only-in-the-moved-folder-" + std::to_string(round));
    ASSERT_TRUE(engine_->flush_library());

    // What a write-out of the last call holds for a moment, held for as long as the test needs.
    std::shared_ptr<::kestrine::storage::MutableStore> keyed;
    std::shared_ptr<::kestrine::storage::ImmutableStore> content;
    if (row.mutable_store) {
      auto opened = run_coro(::kestrine::storage::get_or_create_mutable_store(dot_folder()));
      ASSERT_TRUE(opened);
      keyed = *opened;
    }
    if (row.immutable_store) {
      auto opened = run_coro(
          ::kestrine::storage::get_or_create_immutable_store(dot_folder(), ::kestrine::storage::ImmutableStoreOptions{}));
      ASSERT_TRUE(opened);
      content = *opened;
    }
    engine_.reset();
    fs::rename(project_dir(), temp_ / ("moved-" + std::to_string(round)));
    fs::copy(copy, project_dir(), fs::copy_options::recursive);
    make_engine();

    auto listed = engine_->load_checkpoint_history(project_);
    std::set<std::string> listed_ids;
    if (listed) {
      for (const Checkpoint& checkpoint : *listed) listed_ids.insert(checkpoint.id);
    }
    std::set<std::string> expected_ids;
    std::uint64_t head = 0;
    for (const Checkpoint& checkpoint : before) {
      expected_ids.insert(checkpoint.id);
      head = std::max(head, checkpoint.seq);
    }
    auto verified = engine_->verify_checkpoint_store(project_, true, true);
    auto next = commit("scene-after-the-copy-" + std::to_string(round));
    std::cout << row.name << " held: listing "
              << (listed ? std::to_string(listed->size()) + " checkpoints" : "failed: " + listed.error().text())
              << ", verify " << (verified ? (verified->intact ? "intact" : "not intact") : "failed")
              << ", turn " << (next && *next ? "committed " + std::to_string((*next)->seq) : "not committed") << "\n";
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed_ids, expected_ids);
    EXPECT_FALSE(listed_ids.contains(ahead.id));
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_TRUE(verified->intact) << verified->message.value_or("");
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_TRUE(*next);
    EXPECT_EQ((*next)->seq, head + 1);
    expect_each_restores(scenes);

    keyed.reset();
    content.reset();
  }
}

// Two projects (this one of two turns, another of three), and the other's folder copied over this
// one's, or the two folders swapped; each row starts with another call (the listing, a turn, a
// restore, verify) and then makes all of them, on both projects. Model: a folder that holds its
// own project's records answers as before the copy (its checkpoints listed whole, a turn numbered
// next); one that holds the other's is named as another project's folder by the listing, the
// turn, the restore and verify (not ok), lists none of the other's checkpoints, numbers nothing,
// leaves the user's file as it was, and keeps the other's records as they were (all that tells
// whose folder it is).
TEST_F(ReplacedFolderTest, AnotherProjectsFolderInThisOnesPlaceIsNamedAndNeverTakenForItsOwn) {
  enum class Arrangement { copied_over, swapped };
  enum class FirstCall { listing, turn, restore, verify };
  const fs::path other_blend = temp_ / "art" / "other.blend";
  const ProjectId other = checked_id(core::checkpoints::records::project_id_for_path(other_blend.string()));
  auto commit_to = [&](const fs::path& blend, const std::string& content) {
    write_file(blend, content);
    const fs::path staged = root_ / ".tmp" / "staged.blend";
    write_file(staged, content);
    CommitRequest request;
    request.blend_path = blend.string();
    request.prompt = "turn of " + blend.filename().string();
    request.executed_code = {"bpy.ops.mesh.primitive_cube_add()"};
    return engine_->commit_checkpoint(request, staged);
  };
  struct Project {
    ProjectId id;
    fs::path blend;
    std::vector<Checkpoint> made;
  };
  std::map<std::string, Project> projects;
  projects.emplace(project_.text(), Project{project_, blend_, {}});
  projects.emplace(other.text(), Project{other, other_blend, {}});
  for (const auto& [id, turns] : std::map<std::string, int>{{project_.text(), 2}, {other.text(), 3}}) {
    Project& one = projects.at(id);
    for (int k = 1; k <= turns; ++k) {
      auto made = commit_to(one.blend, id.substr(0, 6) + "-scene-" + std::to_string(k) + pseudo_random_bytes(2000, k));
      ASSERT_TRUE(made && *made) << (made ? "not committed" : made.error().text());
      one.made.push_back(**made);
    }
  }
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path pristine = temp_ / "pristine-root";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  std::ostringstream matrix;
  matrix << "another project's folder in this one's place (model: a folder holding its own project's records "
            "answers as before; one holding the other's is named by every call, lists and numbers nothing):\n";
  for (const Arrangement arrangement : {Arrangement::copied_over, Arrangement::swapped}) {
    for (const FirstCall first : {FirstCall::listing, FirstCall::turn, FirstCall::restore, FirstCall::verify}) {
      const std::string row = std::string(arrangement == Arrangement::copied_over ? "copied over" : "swapped") + ", " +
                              (first == FirstCall::listing   ? "listing first"
                               : first == FirstCall::turn    ? "turn first"
                               : first == FirstCall::restore ? "restore first"
                                                             : "verify first");
      SCOPED_TRACE(row);
      fs::remove_all(root_);
      fs::copy(pristine, root_, fs::copy_options::recursive);
      const fs::path mine = root_ / project_.text();
      const fs::path theirs = root_ / other.text();
      // Whose records each folder holds afterwards.
      std::map<std::string, std::string> owner{{project_.text(), project_.text()}, {other.text(), other.text()}};
      if (arrangement == Arrangement::copied_over) {
        fs::remove_all(mine);
        fs::copy(theirs, mine, fs::copy_options::recursive);
        owner[project_.text()] = other.text();
      } else {
        fs::rename(mine, temp_ / "set-aside");
        fs::rename(theirs, mine);
        fs::rename(temp_ / "set-aside", theirs);
        owner[project_.text()] = other.text();
        owner[other.text()] = project_.text();
      }
      make_engine();
      std::ostringstream cells;
      for (const auto& entry : projects) {
        const std::string& id = entry.first;
        const Project& one = entry.second;
        const bool own = owner.at(id) == id;
        // What the folder's own project lists, in order, and the newest number it gave.
        std::vector<std::string> expected_ids;
        for (const Checkpoint& made : one.made) expected_ids.push_back(made.id);
        std::uint64_t highest = one.made.back().seq;
        const Project& holder = projects.at(owner.at(id));
        const fs::path folder = root_ / id;
        const std::string meta_before = read_file(folder / "project.json");
        const std::string user_file = "user-scene-of-" + id;
        write_file(one.blend, user_file);
        auto names_it = [&](const std::string& text) {
          return text.find("holds another project's checkpoints") != std::string::npos &&
                 text.find(owner.at(id)) != std::string::npos;
        };
        std::vector<std::string> told;
        auto listing = [&] {
          auto listed = engine_->load_checkpoint_history(one.id);
          if (own) {
            ASSERT_TRUE(listed) << listed.error().text();
            std::vector<std::string> ids;
            for (const Checkpoint& checkpoint : *listed) ids.push_back(checkpoint.id);
            EXPECT_EQ(ids, expected_ids);
            told.push_back("list:" + std::to_string(listed->size()));
            return;
          }
          EXPECT_FALSE(listed) << "the other project's " << listed->size() << " checkpoints were listed as its own";
          if (!listed) {
            EXPECT_TRUE(names_it(listed.error().text())) << listed.error().text();
          }
          told.push_back(std::string("list:") + (listed ? "adopted" : names_it(listed.error().text()) ? "named" : "fails"));
        };
        auto turn = [&] {
          auto next = commit_to(one.blend, "next-scene-of-" + id);
          if (own) {
            ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
            EXPECT_EQ((*next)->seq, highest + 1);
            highest = (*next)->seq;
            expected_ids.push_back((*next)->id);
            told.push_back("turn:" + std::to_string((*next)->seq));
            return;
          }
          EXPECT_FALSE(next) << "a turn was numbered " << (next && *next ? (*next)->seq : 0)
                             << " in the other project's folder";
          if (!next) {
            EXPECT_TRUE(names_it(next.error().text())) << next.error().text();
          }
          told.push_back(std::string("turn:") + (next ? "made" : names_it(next.error().text()) ? "named" : "fails"));
          write_file(one.blend, user_file);
        };
        auto restore = [&] {
          const Checkpoint& target = holder.made.front();
          auto restored = engine_->restore_checkpoint(one.id, target.id);
          if (own) {
            ASSERT_TRUE(restored) << restored.error().text();
            if (restored->pre_restore_made) {
              EXPECT_EQ(restored->pre_restore.seq, highest + 1);
              highest = restored->pre_restore.seq;
              expected_ids.push_back(restored->pre_restore.id);
            }
            told.push_back("restore:ok");
            write_file(one.blend, user_file);
            return;
          }
          EXPECT_FALSE(restored) << "the other project's checkpoint was restored into this project's file";
          if (!restored) {
            EXPECT_TRUE(names_it(restored.error().text())) << restored.error().text();
          }
          EXPECT_EQ(read_file(one.blend), user_file) << "the user's file was changed";
          told.push_back(std::string("restore:") +
                         (restored ? "made" : names_it(restored.error().text()) ? "named" : "fails"));
        };
        auto verify = [&] {
          auto verified = engine_->verify_checkpoint_store(one.id, true, true);
          ASSERT_TRUE(verified) << verified.error().text();
          if (own) {
            EXPECT_TRUE(verified->intact) << verified->message.value_or("");
          } else {
            EXPECT_FALSE(verified->intact) << "verify is ok over the other project's folder";
            EXPECT_TRUE(names_it(verified->message.value_or(""))) << verified->message.value_or("");
          }
          told.push_back(std::string("verify:") + (verified->intact ? "ok" : "not ok"));
        };
        std::vector<std::function<void()>> calls{listing, turn, restore, verify};
        std::rotate(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end());
        for (auto& call : calls) {
          call();
          if (HasFatalFailure()) return;
        }
        if (!own) {
          EXPECT_EQ(read_file(folder / "project.json"), meta_before) << "the other project's record was written over";
          auto again = engine_->load_checkpoint_history(one.id);
          EXPECT_FALSE(again) << "after every call the other project's checkpoints are listed as its own";
        }
        cells << " " << (id == project_.text() ? "this:" : "other:");
        for (const auto& cell : told) cells << " " << cell;
      }
      matrix << "  " << std::left << std::setw(28) << row << ":" << cells.str() << "\n";
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// Every call of the engine that writes into a project's folder, or answers from it as the
// project's own (a repair, a picture, a label, a variation, the retention, a scene read out), over
// another project's folder copied over this one's or swapped with it. Model: each is refused with
// the listing's own error before anything is written, and every file of the store and the user's
// scene keep their bytes; the same call on the other project's own folder answers (and, for a
// write, changes a file), so that each row is a write the engine offers. Deleting the project's
// checkpoints is the way out the refusal names, and stays open.
TEST_F(ReplacedFolderTest, EveryWriteOverAnotherProjectsFolderIsRefusedAsTheListingIsAndChangesNothing) {
  using ::vellumo::core::logging::ScopedRecordingSink;
  namespace records = ::vellumo::core::checkpoints::records;
  const fs::path other_blend = temp_ / "art" / "other.blend";
  const ProjectId other = checked_id(records::project_id_for_path(other_blend.string()));
  auto commit_to = [&](const fs::path& blend, const std::string& content) {
    write_file(blend, content);
    const fs::path staged = temp_ / "staged.blend";
    write_file(staged, content);
    CommitRequest request;
    request.blend_path = blend.string();
    request.prompt = "turn of " + blend.filename().string();
    request.executed_code = {"bpy.ops.mesh.primitive_cube_add()"};
    return engine_->commit_checkpoint(request, staged);
  };
  std::map<std::string, fs::path> blends{{project_.text(), blend_}, {other.text(), other_blend}};
  std::map<std::string, std::vector<Checkpoint>> made;
  for (const auto& [id, turns] : std::map<std::string, int>{{project_.text(), 2}, {other.text(), 3}}) {
    for (int k = 1; k <= turns; ++k) {
      auto next = commit_to(blends.at(id), id.substr(0, 6) + "-scene-" + std::to_string(k) + pseudo_random_bytes(2000, k));
      ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
      made[id].push_back(**next);
    }
    // A variation set of each project's own, so that keeping one of it has something to keep.
    records::VariationRecord variation;
    variation.set_id = "set-" + id.substr(0, 6);
    variation.set_label = "a set";
    variation.name = "the last";
    variation.base_id = made[id].front().id;
    ASSERT_TRUE(engine_->add_variation_record(checked_id(id), made[id].back().id, variation));
  }
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path pristine = temp_ / "pristine-root";
  fs::copy(root_, pristine, fs::copy_options::recursive);

  // Every file below the store's project folders and the users' scenes, by path: its bytes, or
  // where a link stands its target.
  auto every_file = [&] {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path relative = it->path().lexically_relative(root_);
      if (relative.begin()->string().starts_with(".")) continue;  // the engine's staging and scratch folder
      const auto status = fs::symlink_status(it->path());
      if (fs::is_symlink(status)) {
        files[relative.string()] = "link to " + fs::read_symlink(it->path()).string();
      } else if (fs::is_regular_file(status)) {
        files[relative.string()] = read_file(it->path());
      } else if (fs::is_directory(status)) {
        files[relative.string() + "/"] = "";
      }
    }
    for (const auto& [id, blend] : blends) files["scene of " + id] = read_file(blend);
    return files;
  };
  // One call's answer: none when it answered, else its error.
  using Answer = std::optional<std::string>;
  auto of = [](const auto& result) -> Answer {
    if (result) return std::nullopt;
    return result.error().text();
  };
  struct Call {
    const char* name;
    // Whether on a project's own folder it changes a file (else it answers from the folder).
    bool writes;
    std::function<Answer(const ProjectId&, const std::vector<Checkpoint>& held)> run;
  };
  const fs::path read_out = temp_ / "read-out.blend";
  const fs::path shot = temp_ / "shot.png";
  write_file(shot, "PNG-a-new-shot");
  std::optional<ScopedRecordingSink> sink;
  const std::vector<Call> calls = {
      {"turn", true,
       [&](const ProjectId& id, const auto&) -> Answer {
         // The user's scene as it stands (a turn saves it as it is).
         auto next = commit_to(blends.at(id.text()), read_file(blends.at(id.text())));
         if (next && !*next) return std::string("answered nothing");
         return of(next);
       }},
      {"restore", true, [&](const ProjectId& id, const auto& held) { return of(engine_->restore_checkpoint(id, held.front().id)); }},
      {"variation reset", false,
       [&](const ProjectId& id, const auto& held) { return of(engine_->reset_to_variation(id, held.front().id)); }},
      {"verify and repair", false,
       [&](const ProjectId& id, const auto&) -> Answer {
         auto verified = engine_->verify_checkpoint_store(id, true, true);
         if (!verified) return verified.error().text();
         if (!verified->intact) return verified->message.value_or("not intact");
         return std::nullopt;
       }},
      {"reclaim", true, [&](const ProjectId& id, const auto&) { return of(engine_->prune_checkpoints(id, 1, false)); }},
      {"a turn's retention pass", true,
       [&](const ProjectId& id, const auto&) { return of(engine_->prune_checkpoints(id, 1, true)); }},
      {"retention lowered", true, [&](const ProjectId& id, const auto&) { return of(engine_->set_retention_keep(id, 2)); }},
      {"retention raised", true, [&](const ProjectId& id, const auto&) { return of(engine_->set_retention_keep(id, 90)); }},
      {"retention read", false, [&](const ProjectId& id, const auto&) { return of(engine_->retention_keep(id)); }},
      {"relabel", true,
       [&](const ProjectId& id, const auto& held) { return of(engine_->relabel_checkpoint(id, held.front().id, "a label")); }},
      {"variation added", true,
       [&](const ProjectId& id, const auto& held) {
         records::VariationRecord variation;
         variation.set_id = "set-new";
         variation.set_label = "a new set";
         variation.name = "one";
         variation.base_id = held.front().id;
         return of(engine_->add_variation_record(id, held[1].id, variation));
       }},
      {"variation kept", true,
       [&](const ProjectId& id, const auto& held) {
         // Of the set the folder holds (its holder's).
         const std::string holder = held.front().id == made.at(project_.text()).front().id ? project_.text() : other.text();
         return of(engine_->keep_variation(id, "set-" + holder.substr(0, 6), held.back().id));
       }},
      {"thumbnail", true,
       [&](const ProjectId& id, const auto& held) -> Answer {
         sink.emplace();
         engine_->copy_thumbnail(id, held.front().id, shot);
         Answer told;
         for (const auto& event : sink->events()) {
           if (event.failure == "thumbnail_copy_failed") told = event.extras.count("detail") ? event.extras.at("detail") : "";
         }
         sink.reset();
         return told;
       }},
      {"unchanged scene asked", false,
       [&](const ProjectId& id, const auto& held) -> Answer {
         (void)held;
         const fs::path same = temp_ / "same.blend";
         write_file(same, read_file(blends.at(id.text())));
         return of(engine_->head_if_same_scene(id, same));
       }},
      {"scene read out", false,
       [&](const ProjectId& id, const auto& held) -> Answer {
         std::error_code ignored;
         fs::remove(read_out, ignored);
         auto written = engine_->write_checkpoint_scene(id, held.front().id, read_out);
         if (!written && fs::exists(read_out)) return std::string("failed and left the scene written out");
         return of(written);
       }},
      {"project file settled", false, [&](const ProjectId& id, const auto&) { return of(engine_->settled_project_meta(id)); }},
  };
  std::ostringstream matrix;
  matrix << "every write over another project's folder (model: refused with the listing's error, every file "
            "unchanged; on the other project's own folder the call answers, and a write changes a file):\n";
  for (const bool swapped : {false, true}) {
    for (const Call& call : calls) {
      const std::string row = std::string(swapped ? "swapped, " : "copied over, ") + call.name;
      SCOPED_TRACE(row);
      fs::remove_all(root_);
      fs::copy(pristine, root_, fs::copy_options::recursive);
      const fs::path mine = root_ / project_.text();
      const fs::path theirs = root_ / other.text();
      if (swapped) {
        fs::rename(mine, temp_ / "set-aside");
        fs::rename(theirs, mine);
        fs::rename(temp_ / "set-aside", theirs);
      } else {
        fs::remove_all(mine);
        fs::copy(theirs, mine, fs::copy_options::recursive);
      }
      for (const auto& [id, blend] : blends) write_file(blend, "the user's scene of " + id);
      make_engine();
      auto listed = engine_->load_checkpoint_history(project_);
      ASSERT_FALSE(listed) << "another project's checkpoints were listed as this one's";
      const std::string refusal = listed.error().text();
      ASSERT_NE(refusal.find("holds another project's checkpoints"), std::string::npos) << refusal;
      const auto before = every_file();
      const Answer answer = call.run(project_, made.at(other.text()));
      const auto after = every_file();
      // Verify answers with its outcome, and a picture's copy with a report (its detail cut at a
      // thousand bytes), each naming the refusal's sentence.
      const std::string sentence = refusal.substr(refusal.find("the checkpoint folder "));
      const std::string_view name = call.name;
      const bool refused = answer && (name == "verify and repair" ? answer->find(sentence) != std::string::npos
                                      : name == "thumbnail"      ? answer->find(sentence.substr(0, 200)) != std::string::npos
                                                                 : *answer == refusal);
      EXPECT_TRUE(refused) << "answered " << answer.value_or("ok") << "\n  the listing: " << refusal;
      std::vector<std::string> changed;
      for (const auto& [file, bytes] : after) {
        const auto found = before.find(file);
        if (found == before.end() || found->second != bytes) changed.push_back(file);
      }
      for (const auto& [file, bytes] : before) {
        if (!after.contains(file)) changed.push_back(file + " (gone)");
      }
      EXPECT_TRUE(changed.empty()) << changed.size() << " files changed, the first " << changed.front();
      std::string own = "-";
      if (!swapped) {
        // The other project's own folder, beside: the call answers there, and a write writes.
        const auto own_before = every_file();
        const Answer own_answer = call.run(other, made.at(other.text()));
        const auto own_after = every_file();
        EXPECT_FALSE(own_answer) << "on the project's own folder: " << *own_answer;
        if (call.writes) {
          EXPECT_NE(own_before, own_after) << "on the project's own folder it wrote nothing";
        }
        own = own_answer ? "fails" : call.writes ? (own_before != own_after ? "writes" : "writes nothing") : "answers";
      }
      matrix << "  " << std::left << std::setw(40) << row << ": " << (refused ? "refused" : answer ? "other error" : "ok")
             << ", " << changed.size() << " files changed; own folder: " << own << "\n";
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
    }
  }
  // The way out the refusal names: the project's checkpoints deleted, this folder goes.
  fs::remove_all(root_);
  fs::copy(pristine, root_, fs::copy_options::recursive);
  fs::remove_all(root_ / project_.text());
  fs::copy(root_ / other.text(), root_ / project_.text(), fs::copy_options::recursive);
  make_engine();
  ASSERT_TRUE(engine_->delete_project(project_));
  EXPECT_FALSE(fs::exists(root_ / project_.text()));
  auto theirs = engine_->load_checkpoint_history(other);
  ASSERT_TRUE(theirs) << theirs.error().text();
  EXPECT_EQ(theirs->size(), made.at(other.text()).size());
  matrix << "  delete (the way out): the folder goes, the other project's own history stays whole\n";
  std::cout << matrix.str() << std::flush;
}

// Some of the four records that name a project (its file, that file's copy, the newest
// checkpoint's record, the acknowledged turn's) replaced by another project's copies, or swapped
// with the other's, the stores left as they were; then a turn on each project. Every subset of the
// four, enumerated. Model: a folder is another project's only when no record in it names its own
// project and two or more name the other; otherwise the records naming the other project are
// damage of those files, written again and reported, and the history goes on whole.
TEST_F(ReplacedFolderTest, RecordsOfAnotherProjectBesideOnesNamingThisOneAreDamageRebuiltNotAnotherFolder) {
  using ::vellumo::core::logging::ScopedRecordingSink;
  const fs::path other_blend = temp_ / "art" / "other.blend";
  const ProjectId other = checked_id(core::checkpoints::records::project_id_for_path(other_blend.string()));
  auto commit_to = [&](const fs::path& blend, const std::string& content) {
    write_file(blend, content);
    const fs::path staged = root_ / ".tmp" / "staged.blend";
    write_file(staged, content);
    CommitRequest request;
    request.blend_path = blend.string();
    request.prompt = "turn of " + blend.filename().string();
    request.executed_code = {"bpy.ops.mesh.primitive_cube_add()"};
    return engine_->commit_checkpoint(request, staged);
  };
  std::map<std::string, fs::path> blends{{project_.text(), blend_}, {other.text(), other_blend}};
  std::map<std::string, std::vector<std::string>> made;
  for (const auto& [id, turns] : std::map<std::string, int>{{project_.text(), 2}, {other.text(), 3}}) {
    for (int k = 1; k <= turns; ++k) {
      auto next = commit_to(blends.at(id), id.substr(0, 6) + "-scene-" + std::to_string(k) + pseudo_random_bytes(2000, k));
      ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
      made[id].push_back((*next)->id);
    }
  }
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path pristine = temp_ / "pristine-root";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  const std::vector<std::string> records{"project.json", "project_copy.json", "newest_checkpoint.json",
                                         "acknowledged_turn.json"};
  for (const auto& record : records) ASSERT_TRUE(fs::exists(root_ / project_.text() / record)) << record;
  std::ostringstream matrix;
  matrix << "records of another project in a folder (model: another project's folder iff none names its own "
            "project and two or more name the other; otherwise rebuilt, reported, history whole):\n";
  for (const bool swapped : {false, true}) {
    for (unsigned mask = 0; mask < (1U << records.size()); ++mask) {
      std::string row = swapped ? "swapped:" : "copied: ";
      for (std::size_t r = 0; r < records.size(); ++r) {
        if (mask & (1U << r)) row += " " + records[r];
      }
      if (mask == 0) row += " none";
      SCOPED_TRACE(row);
      fs::remove_all(root_);
      fs::copy(pristine, root_, fs::copy_options::recursive);
      const fs::path mine = root_ / project_.text();
      const fs::path theirs = root_ / other.text();
      // Which project each record of each folder names afterwards.
      std::map<std::string, std::vector<std::string>> names;
      names[project_.text()].assign(records.size(), project_.text());
      names[other.text()].assign(records.size(), other.text());
      for (std::size_t r = 0; r < records.size(); ++r) {
        if (!(mask & (1U << r))) continue;
        if (swapped) {
          fs::rename(mine / records[r], temp_ / "set-aside");
          fs::rename(theirs / records[r], mine / records[r]);
          fs::rename(temp_ / "set-aside", theirs / records[r]);
          names[other.text()][r] = project_.text();
        } else {
          fs::copy_file(theirs / records[r], mine / records[r], fs::copy_options::overwrite_existing);
        }
        names[project_.text()][r] = other.text();
      }
      // Installed before the engine starts: what it settles on starting is reported too.
      ScopedRecordingSink sink;
      make_engine();
      std::ostringstream cells;
      for (const std::string& id : {project_.text(), other.text()}) {
        if (!swapped && id == other.text()) continue;
        const auto& named = names.at(id);
        const auto own = static_cast<std::size_t>(std::count(named.begin(), named.end(), id));
        const bool foreign = own == 0 && named.size() - own >= 2;
        const ProjectId project = checked_id(id);
        auto next = commit_to(blends.at(id), "next-scene-of-" + id);
        auto listed = engine_->load_checkpoint_history(project);
        cells << " " << (id == project_.text() ? "this:" : "other:") << (foreign ? " model foreign," : " model own,");
        if (foreign) {
          EXPECT_FALSE(next) << "a turn was numbered in another project's folder";
          EXPECT_FALSE(listed) << "another project's checkpoints were listed as this one's";
          if (!next) {
            EXPECT_NE(next.error().text().find("holds another project's checkpoints"), std::string::npos)
                << next.error().text();
          }
          cells << (next ? " turn made" : " turn refused") << (listed ? ", listed" : ", not listed");
          continue;
        }
        ASSERT_TRUE(next && *next) << (next ? "not committed" : next.error().text());
        EXPECT_EQ((*next)->seq, made.at(id).size() + 1) << "the history goes on";
        ASSERT_TRUE(listed) << listed.error().text();
        std::vector<std::string> ids;
        for (const Checkpoint& checkpoint : *listed) ids.push_back(checkpoint.id);
        std::vector<std::string> expected = made.at(id);
        expected.push_back((*next)->id);
        EXPECT_EQ(ids, expected) << "the history is not whole";
        auto meta = engine_->read_project_meta(project);
        ASSERT_TRUE(meta) << meta.error().text();
        EXPECT_EQ(meta->project_id, id);
        EXPECT_EQ(read_file(root_ / id / "project_copy.json"), read_file(root_ / id / "project.json"));
        auto verified = engine_->verify_checkpoint_store(project, true, true);
        ASSERT_TRUE(verified) << verified.error().text();
        EXPECT_TRUE(verified->intact) << verified->message.value_or("");
        auto reported = [&](const std::string& failure) {
          const auto events = sink.events();
          return std::any_of(events.begin(), events.end(), [&](const auto& event) {
            const auto hash = event.extras.find("project-hash");
            return event.failure == failure && (hash == event.extras.end() || hash->second == id);
          });
        };
        // Each record naming the other project is reported as that file's repair.
        const std::pair<bool, const char*> repairs[] = {
            {named[0] != id || named[1] != id, "project_meta_rebuilt"},
            {named[2] != id, "newest_checkpoint_record_rebuilt"},
            {named[3] != id, "acknowledged_turn_record_rebuilt"},
        };
        for (const auto& [repaired, event] : repairs) {
          if (repaired) {
            EXPECT_TRUE(reported(event)) << event << ": rebuild not reported";
          }
        }
        cells << " turn " << (*next)->seq << ", " << ids.size() << " listed, reported:";
        for (const auto& event : sink.events()) cells << " " << event.failure;
      }
      matrix << "  " << std::left << std::setw(96) << row << ":" << cells.str() << "\n";
      ASSERT_TRUE(engine_->flush_library());
      engine_.reset();
    }
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The record of the newest acknowledged turn damaged alone, the rest of the folder whole: replaced
// by another project's copy of it, a byte of it flipped, cut short, emptied, not JSON, a folder or
// a link in its place. Model: the next open writes it again from the branch head (naming this
// project and the head's number), reports it once as that file's repair, and the record keeps
// naming the repair, through a restart and a turn, until a check of the store that repairs tells
// it (counted among the repairs of its answer; a check that only looks tells it and keeps it
// named); the check after that tells nothing.
TEST_F(ReplacedFolderTest, AnAcknowledgedTurnRecordDamagedAloneIsRebuiltReportedAndNamedUntilACheckTellsIt) {
  using ::vellumo::core::logging::ScopedRecordingSink;
  const ProjectId other = commit_other_project();
  must_commit("scene one");
  const Checkpoint head = must_commit("scene two");
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path record_file = acknowledged_turn_file();
  const std::string original = read_file(record_file);
  const std::string others = read_file(root_ / other.text() / "acknowledged_turn.json");
  const fs::path pristine = temp_ / "pristine-root";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  const std::vector<RecordDamage> damages = acknowledged_turn_damages(original, others);
  auto read_record = [&] { return read_acknowledged_turn_record(); };
  std::ostringstream matrix;
  matrix << "the record of the newest acknowledged turn damaged alone (model: rebuilt from the head, reported "
            "once, named until a repairing check tells it):\n";
  for (const RecordDamage& damage : damages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    damage.apply();
    std::size_t rebuilt = 0;
    {
      ScopedRecordingSink sink;
      make_engine();
      auto listed = engine_->load_checkpoint_history(project_);
      ASSERT_TRUE(listed) << listed.error().text();
      EXPECT_EQ(listed->size(), 2U);
      for (const auto& event : sink.events()) {
        if (event.failure != "acknowledged_turn_record_rebuilt") continue;
        ++rebuilt;
        const auto hash = event.extras.find("project-hash");
        EXPECT_TRUE(hash == event.extras.end() || hash->second == project_.text());
      }
      // Once: a second listing finds it whole.
      ASSERT_TRUE(engine_->load_checkpoint_history(project_));
      std::size_t again = 0;
      for (const auto& event : sink.events()) again += event.failure == "acknowledged_turn_record_rebuilt" ? 1 : 0;
      EXPECT_EQ(again, rebuilt) << "reported again by a second listing";
    }
    EXPECT_EQ(rebuilt, 1U) << "the repair was not reported as the record's";
    auto record = read_record();
    ASSERT_TRUE(record) << "not written again: " << (fs::exists(record_file) ? read_file(record_file) : "missing");
    EXPECT_EQ(record->project_id, project_.text());
    EXPECT_EQ(record->revision, head.id);
    EXPECT_EQ(record->number, head.seq);
    EXPECT_TRUE(record->repaired && record->repaired->find("acknowledged_turn.json") != std::string::npos)
        << record->repaired.value_or("(no repair named)");
    // Through a restart and a turn, still named.
    ASSERT_TRUE(engine_->flush_library());
    make_engine();
    const Checkpoint next = must_commit("scene three " + std::string(damage.name));
    record = read_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->number, next.seq);
    const bool named_after_turn = record->repaired.has_value();
    EXPECT_TRUE(named_after_turn) << "a turn dropped the repair before a check told it";
    ASSERT_TRUE(engine_->flush_library());
    make_engine();
    const std::string checks = expect_repair_told_until_a_repairing_check();
    matrix << "  " << std::left << std::setw(24) << damage.name << ": reported " << rebuilt << "x, named through a turn: "
           << (named_after_turn ? "yes" : "no") << ", checks: " << checks << "\n";
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// The record of the newest acknowledged turn damaged (every way of the table above) beside other
// damage the open finds, so that the open writes no record again: the record of the newest
// checkpoint names a checkpoint 1 the store does not hold, off the head's line (a number given
// below the head, so the next turn is still made). The first checkpoint made over it is a turn's,
// or a restore's safety checkpoint. Model: the open reports nothing of the record, and a check
// meanwhile names it beside the other damage; the checkpoint that writes it over reports it once
// as that file's repair, and the record it writes (that checkpoint's number) names the repair,
// which every check of the store tells and only a check that repairs takes back.
TEST_F(ReplacedFolderTest, AnAcknowledgedTurnRecordDamagedBesideOtherDamageIsReportedByTheCheckpointThatWritesItAgain) {
  using ::vellumo::core::logging::ScopedRecordingSink;
  namespace records = ::vellumo::core::checkpoints::records;
  const ProjectId other = commit_other_project();
  const Checkpoint first = must_commit("scene one");
  const Checkpoint head = must_commit("scene two");
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const std::string original = read_file(acknowledged_turn_file());
  const std::string others = read_file(root_ / other.text() / "acknowledged_turn.json");
  // A checkpoint id of the right form that no checkpoint of this store has.
  std::string lost_id = head.id;
  for (char& c : lost_id) c = c == 'f' ? '0' : 'f';
  records::NewestCheckpointRecord lost;
  lost.project_id = project_.text();
  lost.revision = lost_id;
  lost.number = 1;
  lost.check = records::newest_checkpoint_check(lost.project_id, lost.revision, lost.number);
  const fs::path pristine = temp_ / "pristine-root";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  auto rebuilt_reports = [](const ScopedRecordingSink& sink, std::string* text) {
    std::size_t count = 0;
    for (const auto& event : sink.events()) {
      if (event.failure != "acknowledged_turn_record_rebuilt") continue;
      ++count;
      if (const auto detail = event.extras.find("detail"); detail != event.extras.end()) *text = detail->second;
    }
    return count;
  };
  std::ostringstream matrix;
  matrix << "the record of the newest acknowledged turn damaged beside other damage (model: the open reports "
            "nothing of it, the checkpoint made over it reports it once and names it, only a repairing check takes it back):\n";
  // The first checkpoint made over the damage: a turn's, or a restore's safety checkpoint.
  for (const bool by_restore : {false, true})
  for (const RecordDamage& damage : acknowledged_turn_damages(original, others)) {
    const std::string row = std::string(damage.name) + (by_restore ? ", a restore first" : ", a turn first");
    SCOPED_TRACE(row);
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    damage.apply();
    write_file(project_dir() / "newest_checkpoint.json", core::records::to_pretty(lost));
    std::size_t at_open = 0;
    std::size_t at_turn = 0;
    bool named_by_check = false;
    std::string told;
    Checkpoint next;
    {
      ScopedRecordingSink sink;
      make_engine();
      // The open meets the other damage and leaves the record as it stands.
      auto listed = engine_->load_checkpoint_listing(project_);
      EXPECT_TRUE(!listed || listed->lost || listed->damage) << "the other damage went untold";
      if (listed && listed->lost) { EXPECT_NE(listed->lost->find(lost_id), std::string::npos) << *listed->lost; }
      at_open = rebuilt_reports(sink, &told);
      EXPECT_EQ(at_open, 0U) << "the open wrote the record again beside other damage: " << told;
      // A check meanwhile names the other damage and the record left damaged beside it.
      auto checked = engine_->verify_checkpoint_store(project_, true, false);
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_FALSE(checked->intact);
      EXPECT_NE(checked->message.value_or("").find("acknowledged_turn.json"), std::string::npos)
          << "the check did not name the damaged record: " << checked->message.value_or("");
      named_by_check = checked->message.value_or("").find("acknowledged_turn.json") != std::string::npos;
      if (by_restore) {
        write_file(blend_, "the user's scene before a restore " + row);
        auto restored = engine_->restore_checkpoint(project_, first.id);
        ASSERT_TRUE(restored) << restored.error().text();
        ASSERT_TRUE(restored->pre_restore_made) << "no safety checkpoint was made";
        next = restored->pre_restore;
      } else {
        next = must_commit("scene three " + row);
      }
      at_turn = rebuilt_reports(sink, &told) - at_open;
    }
    EXPECT_EQ(next.seq, head.seq + 1);
    EXPECT_NE(told.find("the checkpoint just made, checkpoint " + std::to_string(next.seq)), std::string::npos) << told;
    EXPECT_EQ(at_turn, 1U) << "the checkpoint made wrote over the damaged record without reporting it";
    EXPECT_NE(told.find("acknowledged_turn.json"), std::string::npos) << told;
    auto record = read_acknowledged_turn_record();
    ASSERT_TRUE(record) << "not written by the checkpoint made";
    EXPECT_EQ(record->number, next.seq);
    EXPECT_EQ(record->revision, next.id);
    ASSERT_TRUE(record->repaired) << "the record written does not name the repair";
    EXPECT_NE(record->repaired->find("acknowledged_turn.json"), std::string::npos) << *record->repaired;
    ASSERT_TRUE(engine_->flush_library());
    make_engine();
    const std::string checks = expect_repair_told_until_a_repairing_check();
    matrix << "  " << std::left << std::setw(40) << row << ": reported at the open " << at_open
           << "x, named by a check before: " << (named_by_check ? "yes" : "NO") << ", by the checkpoint made "
           << at_turn << "x, checks: " << checks << "\n";
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// A repair named on the record of the newest acknowledged turn stays named until the answer of the
// repairing check that told it was given: what comes after that check is each of the calls a user
// or the agent makes (a listing, a turn, a check that only looks, a repairing one), or the program
// killed and started again before any of them. The model: the record names the repair as the
// check returns; the same engine's next call takes it back (the check after tells nothing); a
// program started again never had the answer given for sure, and tells it once more.
TEST_F(ReplacedFolderTest, ARepairStaysNamedUntilTheCallAfterTheAnswerThatToldIt) {
  must_commit("scene one");
  must_commit("scene two");
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path pristine = temp_ / "pristine-root";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  struct After {
    const char* name;
    bool restart;
    std::function<void()> call;
  };
  const std::vector<After> afters = {
      {"the program started again", true, [] {}},
      {"a listing", false, [&] { ASSERT_TRUE(engine_->load_checkpoint_history(project_)); }},
      {"a turn", false, [&] { must_commit("scene three"); }},
      {"a check that only looks", false, [&] { ASSERT_TRUE(engine_->verify_checkpoint_store(project_, false, false)); }},
      {"a repairing check", false, [&] { ASSERT_TRUE(engine_->verify_checkpoint_store(project_, true, true)); }},
  };
  std::ostringstream matrix;
  matrix << "a repair told by a repairing check, then another call (model: named until the call after the answer; "
            "told again after a restart):\n";
  for (const After& after : afters) {
    SCOPED_TRACE(after.name);
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    write_file(acknowledged_turn_file(), "");
    make_engine();
    ASSERT_TRUE(engine_->load_checkpoint_history(project_));
    auto told = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_TRUE(told) << told.error().text();
    EXPECT_TRUE(told->repaired) << told->message.value_or("");
    auto record = read_acknowledged_turn_record();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->repaired) << "taken back before the answer that told it was given";
    if (after.restart) {
      ASSERT_TRUE(engine_->flush_library());
      make_engine();
    }
    ASSERT_NO_FATAL_FAILURE(after.call());
    record = read_acknowledged_turn_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->repaired.has_value(), after.restart) << record->repaired.value_or("(none)");
    auto next = engine_->verify_checkpoint_store(project_, true, true);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->repaired, after.restart) << next->message.value_or("");
    matrix << "  " << std::left << std::setw(28) << after.name << ": record " << (record->repaired ? "names" : "clear")
           << " after the call, next check " << next->message.value_or("tells nothing") << "\n";
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

// A repair named on the record of the newest acknowledged turn while the store holds other damage
// no check repairs: every answer of a check then names damage, and its text, not a count, is all
// the user reads of it. Each kind of such damage in turn (a checkpoint whose state is lost, the
// labels or the variation sets that cannot be read), beside the record emptied and written again
// by the open. Model: every check names the damage and the repair (the record's own words, naming
// the file); a check that only looks keeps the repair named, a repairing one takes it back; the
// check after that names the damage alone.
TEST_F(ReplacedFolderTest, AnAcknowledgedTurnRepairIsNamedByEveryCheckThatNamesOtherDamageUntilARepairingOne) {
  const Checkpoint first = must_commit("scene one");
  must_commit("scene two");
  ASSERT_TRUE(engine_->flush_library());
  engine_.reset();
  const fs::path pristine = temp_ / "pristine-root";
  fs::copy(root_, pristine, fs::copy_options::recursive);
  struct OtherDamage {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<OtherDamage> others = {
      {"checkpoint 1's state lost", [&] { ASSERT_TRUE(flip_packfile_number(dot_folder(), first.id)); }},
      {"labels not JSON", [&] { write_file(project_dir() / "labels.json", "labels: yes\n"); }},
      {"variation sets not JSON", [&] { write_file(project_dir() / "variations.json", "variations: yes\n"); }},
  };
  std::ostringstream matrix;
  matrix << "a repair of the record of the newest acknowledged turn beside damage no check repairs (model: "
            "every check names both, a repairing one takes the repair back, the next names the damage alone):\n";
  for (const OtherDamage& other : others) {
    SCOPED_TRACE(other.name);
    fs::remove_all(root_);
    fs::copy(pristine, root_, fs::copy_options::recursive);
    write_file(acknowledged_turn_file(), "");
    make_engine();
    ASSERT_TRUE(engine_->load_checkpoint_history(project_));
    auto record = read_acknowledged_turn_record();
    ASSERT_TRUE(record && record->repaired) << "the open did not write the record again naming its repair";
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
    ASSERT_NO_FATAL_FAILURE(other.apply());
    make_engine();
    const std::string checks = expect_repair_told_until_a_repairing_check(true);
    matrix << "  " << std::left << std::setw(28) << other.name << ": " << checks << "\n";
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }
  make_engine();
  std::cout << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
