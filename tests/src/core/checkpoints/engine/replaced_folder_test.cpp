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
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

class ReplacedFolderTest : public EngineFixture {
 protected:
  fs::path project_dir() const { return root_ / project_.text(); }
  fs::path dot_folder() const { return project_dir() / "repo" / ".kestrine"; }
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
        if (named[0] != id || named[1] != id) EXPECT_TRUE(reported("project_meta_rebuilt")) << "rebuild not reported";
        if (named[2] != id) EXPECT_TRUE(reported("newest_checkpoint_record_rebuilt")) << "rebuild not reported";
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

}  // namespace
}  // namespace vellumo::tests::checkpoints
