// Over the library: the retention setting against older copies of the project's small files put
// back (a backup tool's, a sync client's, `rsync --delete` from a copy without the record of the
// setting), against the record of the setting damaged, and against a stop between the records of
// a setting change. Each turn's commit records the retention in force, out of reach of such a
// put-back: no checkpoint listed before the put-back is dropped unless the user lowered the
// setting through the program, and a setting found put back is told, written again once and named
// by verify until the user sets the retention again.
#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/logging/handled_report.h"
#include "src/core/records/records.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

using ::vellumo::core::logging::ScopedRecordingSink;
using ::kestrine::storage::testing::FileDamage;
namespace records = ::vellumo::core::checkpoints::records;

bool retention_event(const std::string& failure) {
  return failure == "retention_setting_put_back" || failure == "retention_record_unreadable";
}

class RetentionPutBackTest : public EngineFixture {
 protected:
  void SetUp() override {
    if (kOnFakeLibrary) GTEST_SKIP() << "the put-backs are of the library's own project folder";
    EngineFixture::SetUp();
  }


  static std::string scene_of(int turn) {
    return "scene-v" + std::to_string(turn) + pseudo_random_bytes(3000, static_cast<std::uint64_t>(turn) * 7 + 1);
  }

  // A turn and the retention pass after it, as the snapshot runs them.
  void turn_with_retention(int turn) {
    const Checkpoint made = must_commit(scene_of(turn));
    ASSERT_FALSE(made.id.empty());
    auto keep = engine_->retention_keep(project_);
    ASSERT_TRUE(keep) << keep.error().text();
    if (made.seq > *keep) {
      auto pruned = engine_->prune_checkpoints(project_, *keep, true);
      ASSERT_TRUE(pruned) << pruned.error().text();
    }
  }

  // What the project answers after a turn: its listing, verify, and whether the turn's pass told
  // a retention put-back or an unreadable record of it.
  struct Answers {
    std::vector<Checkpoint> listed;
    VerifyOutcome verified;
    bool told = false;
    bool names_retention() const { return verified.message.value_or("").find("retention") != std::string::npos; }
  };
  void turn_and_answers(int turn, Answers& answers) {
    ScopedRecordingSink sink;
    ASSERT_NO_FATAL_FAILURE(turn_with_retention(turn));
    auto listed = engine_->load_checkpoint_history(project_);
    ASSERT_TRUE(listed) << listed.error().text();
    auto verified = engine_->verify_checkpoint_store(project_, false, false);
    ASSERT_TRUE(verified) << verified.error().text();
    answers.listed = std::move(*listed);
    answers.verified = std::move(*verified);
    answers.told = false;
    for (const auto& event : sink.events()) answers.told = answers.told || retention_event(event.failure);
  }

  void settle() {
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }

  // A fresh store for the next case.
  void fresh_store() {
    if (engine_) (void)engine_->flush_library();
    engine_.reset();
    fs::remove_all(root_);
    fs::create_directories(root_);
    make_engine();
  }

  // The project folder's small files: its regular files outside its folders.
  static std::set<std::string> small_files(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
        names.insert(entry.path().filename().string());
      }
    }
    return names;
  }
  void copy_small_files(const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const std::string& name : small_files(project_dir())) fs::copy_file(project_dir() / name, to / name);
  }

  static std::set<std::string> ids_of(const std::vector<Checkpoint>& listed) {
    std::set<std::string> ids;
    for (const Checkpoint& checkpoint : listed) ids.insert(checkpoint.id);
    return ids;
  }
};

// The retention setting and its records: project.json and its copy put back to their copies from
// before the user raised the retention from 2 to 10, the setting the user last made through the
// program stands and the put-back is told; lowered by the user through the program, it prunes as
// it says. The model: the checkpoints kept are those of the setting last made through the program.
TEST_F(RetentionPutBackTest, OnlyARetentionLoweredThroughTheProgramDropsCheckpoints) {
  struct Case {
    const char* name;
    bool put_back;  // project.json and its copy put back from when the setting was 2
  };
  std::ostringstream matrix;
  matrix << "retention 10 after 2, then (model: kept / told):\n";
  for (const Case& c : {Case{"files put back to 2", true}, Case{"lowered to 2 through the program", false}}) {
    SCOPED_TRACE(c.name);
    fresh_store();
    ASSERT_NO_FATAL_FAILURE(turn_with_retention(1));
    ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
    const fs::path copy = temp_ / "copy-keep-2";
    fs::remove_all(copy);
    fs::create_directories(copy);
    for (const fs::path& file : {paths().project_meta_path(), paths().project_meta_copy_path()}) {
      fs::copy_file(file, copy / file.filename());
    }
    ASSERT_TRUE(engine_->set_retention_keep(project_, 10));
    for (int k = 2; k <= 5; ++k) ASSERT_NO_FATAL_FAILURE(turn_with_retention(k));
    const std::set<std::string> before = ids_of(history());
    ASSERT_EQ(before.size(), 5u);
    ASSERT_NO_FATAL_FAILURE(settle());
    if (c.put_back) {
      for (const fs::path& file : {paths().project_meta_path(), paths().project_meta_copy_path()}) {
        fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
      }
    }
    make_engine();
    if (!c.put_back) {
      ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
    }
    Answers answers;
    ASSERT_NO_FATAL_FAILURE(turn_and_answers(6, answers));
    const std::size_t kept_by_model = c.put_back ? 6u : 2u;
    EXPECT_EQ(answers.listed.size(), kept_by_model);
    if (c.put_back) {
      const std::set<std::string> after = ids_of(answers.listed);
      EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
          << "checkpoints listed before the put-back dropped";
    }
    EXPECT_EQ(answers.told, c.put_back) << "the put-back of the setting told: " << answers.told;
    EXPECT_EQ(answers.verified.intact, !c.put_back) << "verify while the setting stands put back";
    // The setting is written again from its records: the next open keeps by it, untold.
    if (c.put_back) {
      make_engine();
      auto meta = engine_->read_project_meta(project_);
      ASSERT_TRUE(meta);
      EXPECT_EQ(meta->retention_keep, 10u) << "the project file was not written again";
      auto keep = engine_->retention_keep(project_);
      ASSERT_TRUE(keep);
      EXPECT_EQ(*keep, 10u);
    }
    matrix << "  " << std::left << std::setw(36) << c.name << answers.listed.size() << " (" << kept_by_model << ") / "
           << (answers.told ? "told" : "not told") << " (" << (c.put_back ? "told" : "not told") << ")\n";
  }
  std::cout << matrix.str() << std::flush;
}

// The project folder's small files put back from a copy taken before the user raised the
// retention from 2 to 10: each file alone (a file made after the copy removed, as `rsync --delete`
// does), the pair of project.json and its copy, and all of them together (with the copy's
// retention.json, keeping today's, or removing it as from a copy made before any setting; files
// made after the copy kept or removed). The setting changes through the program after the raise:
// none, a lowering to 3 after the last turn, a lowering to 3 with a turn after it.
//
// The model: the records no put-back reaches are the commits, each holding the retention in force
// when it was made. The user's setting through the program stands over the last commit's where
// its witness is the one the program wrote and the setting was lowered after that commit; else the
// larger of that commit's and what the witness left says holds. project.json below what holds was
// put back: the turn keeps what holds, tells it once and writes project.json again; verify names
// it until the user sets the retention again. No checkpoint listed before the put-back is dropped
// unless the lowering through the program is what holds.
TEST_F(RetentionPutBackTest, AProjectsSmallFilesPutBackDropNoCheckpointUnlessLoweredThroughTheProgram) {
  enum class Change { none, lowered_after_last_turn, lowered_then_turn };
  struct Scenario {
    Change change;
    const char* name;
  };
  const std::string project_file = paths().project_meta_path().filename().string();
  const std::string project_copy = paths().project_meta_copy_path().filename().string();
  const std::string witness_file = paths().retention_witness_path().filename().string();
  const std::set<std::string> drop_records{paths().obliterated_path().filename().string(),
                                           paths().obliterating_path().filename().string()};
  std::ostringstream matrix;
  matrix << "small files put back from before the raise 2 -> 10 (listed: got (model); told; verify; "
            "the next turn told; project.json's setting):\n";
  int rows = 0;
  for (const Scenario scenario : {Scenario{Change::none, "raised"},
                                  Scenario{Change::lowered_after_last_turn, "raised, then lowered to 3"},
                                  Scenario{Change::lowered_then_turn, "raised, lowered to 3, a turn"}}) {
    SCOPED_TRACE(scenario.name);
    fresh_store();
    ASSERT_NO_FATAL_FAILURE(turn_with_retention(1));
    ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
    const fs::path copy = temp_ / "copy-before-raise";
    copy_small_files(copy);
    ASSERT_TRUE(engine_->set_retention_keep(project_, 10));
    int turns = 1;
    for (; turns < 5;) ASSERT_NO_FATAL_FAILURE(turn_with_retention(++turns));
    std::uint64_t setting = 10;
    std::uint64_t recorded = 10;  // the retention the last turn's commit holds
    bool lowered_since_turn = false;
    if (scenario.change != Change::none) {
      ASSERT_TRUE(engine_->set_retention_keep(project_, 3));
      setting = 3;
      lowered_since_turn = true;
    }
    if (scenario.change == Change::lowered_then_turn) {
      ASSERT_NO_FATAL_FAILURE(turn_with_retention(++turns));
      recorded = 3;
      lowered_since_turn = false;
    }
    const std::vector<Checkpoint> before = history();
    const std::set<std::string> before_ids = ids_of(before);
    ASSERT_NO_FATAL_FAILURE(settle());
    const fs::path pristine = temp_ / "pristine";
    fs::remove_all(pristine);
    fs::copy(project_dir(), pristine, fs::copy_options::recursive);

    // The rows, from the files as they stand: what each writes back from the copy, and removes.
    struct Row {
      std::string name;
      std::set<std::string> written;
      std::set<std::string> removed;
    };
    const std::set<std::string> copied = small_files(copy);
    const std::set<std::string> now = small_files(pristine);
    std::set<std::string> made_after;
    std::set_difference(now.begin(), now.end(), copied.begin(), copied.end(),
                        std::inserter(made_after, made_after.end()));
    std::vector<Row> table;
    std::set<std::string> every = copied;
    every.insert(now.begin(), now.end());
    for (const std::string& name : every) {
      if (copied.contains(name)) {
        table.push_back({name, {name}, {}});
      } else {
        table.push_back({name + " removed", {}, {name}});
      }
    }
    table.push_back({project_file + " and " + project_copy, {project_file, project_copy}, {}});
    std::set<std::string> all_but_witness = copied;
    all_but_witness.erase(witness_file);
    table.push_back({"all", copied, {}});
    table.push_back({"all, --delete", copied, made_after});
    table.push_back({"all but " + witness_file, all_but_witness, {}});
    table.push_back({"all, " + witness_file + " removed", all_but_witness, {witness_file}});
    {
      std::set<std::string> removed = made_after;
      removed.insert(witness_file);
      table.push_back({"all, --delete, " + witness_file + " removed", all_but_witness, removed});
    }

    matrix << " " << scenario.name << " (" << before.size() << " listed):\n";
    for (const Row& row : table) {
      SCOPED_TRACE(row.name);
      ++rows;
      engine_.reset();
      fs::remove_all(project_dir());
      fs::copy(pristine, project_dir(), fs::copy_options::recursive);
      for (const std::string& name : row.written) {
        fs::copy_file(copy / name, project_dir() / name, fs::copy_options::overwrite_existing);
      }
      for (const std::string& name : row.removed) fs::remove(project_dir() / name);

      // The model.
      const auto touched = [&](const std::string& name) { return row.written.contains(name) || row.removed.contains(name); };
      // project.json and its copy: the copy's 2 where put back; the two differing, the larger.
      const std::uint64_t project_keeps =
          std::max(touched(project_file) ? 2 : setting, touched(project_copy) ? 2 : setting);
      std::optional<std::uint64_t> witness_keeps = setting;  // as the program wrote it
      if (row.written.contains(witness_file)) witness_keeps = 2;
      if (row.removed.contains(witness_file)) witness_keeps.reset();
      const bool user_lowering_holds = !touched(witness_file) && lowered_since_turn;
      const std::uint64_t holds = user_lowering_holds ? setting : std::max(recorded, witness_keeps.value_or(0));
      const std::uint64_t keep = std::max(project_keeps, holds);
      const bool put_back = project_keeps < holds;
      std::vector<std::string> expected_ids;
      for (const Checkpoint& checkpoint : before) expected_ids.push_back(checkpoint.id);

      make_engine();
      Answers answers;
      ASSERT_NO_FATAL_FAILURE(turn_and_answers(++turns, answers));
      const std::set<std::string> after = ids_of(answers.listed);
      const std::size_t listed_by_model = std::min<std::size_t>(before.size() + 1, keep);
      // The oracle: a listed checkpoint goes only by the lowering the user made through the program.
      for (const std::string& id : before_ids) {
        if (!after.contains(id)) {
          EXPECT_TRUE(scenario.change != Change::none && keep == setting)
              << "checkpoint " << id << " dropped with no lowering";
        }
      }
      const bool touches_drop_records =
          std::any_of(drop_records.begin(), drop_records.end(), [&](const std::string& name) { return touched(name); });
      if (touches_drop_records) {
        // The record of what was dropped put back lists what an older pass hid again: never fewer.
        EXPECT_GE(answers.listed.size(), listed_by_model);
      } else {
        EXPECT_EQ(answers.listed.size(), listed_by_model);
      }
      EXPECT_EQ(answers.told, put_back) << "the put-back of the setting told: " << answers.told;
      EXPECT_EQ(answers.names_retention(), put_back) << answers.verified.message.value_or("");
      if (put_back) {
        EXPECT_FALSE(answers.verified.intact);
      }
      // Written again and told once: the next turn keeps by it untold, verify still names it.
      Answers next;
      ASSERT_NO_FATAL_FAILURE(turn_and_answers(++turns, next));
      auto meta = engine_->read_project_meta(project_);
      ASSERT_TRUE(meta) << meta.error().text();
      const std::uint64_t project_now = meta->retention_keep.value_or(kDefaultRetentionKeep);
      EXPECT_FALSE(next.told) << "the repair is told again";
      EXPECT_EQ(project_now, keep) << "project.json's setting after the repair";
      EXPECT_EQ(next.names_retention(), put_back) << next.verified.message.value_or("");
      if (!touches_drop_records) {
        EXPECT_EQ(next.listed.size(), std::min<std::size_t>(before.size() + 2, keep));
      }
      // Set again through the program, nothing is named any more.
      if (put_back) {
        ASSERT_TRUE(engine_->set_retention_keep(project_, keep));
        auto verified = engine_->verify_checkpoint_store(project_, false, false);
        ASSERT_TRUE(verified) << verified.error().text();
        EXPECT_EQ(verified->message.value_or("").find("retention"), std::string::npos)
            << verified->message.value_or("");
      }
      matrix << "  " << std::left << std::setw(44) << row.name << answers.listed.size() << " (" << listed_by_model
             << (touches_drop_records ? "+" : "") << "); " << (answers.told ? "told" : "untold") << " ("
             << (put_back ? "told" : "untold") << "); " << (answers.names_retention() ? "named" : "unnamed") << "; "
             << (next.told ? "told" : "untold") << " (untold); " << project_now << " (" << keep << ")\n";
    }
  }
  matrix << rows << " rows\n";
  std::cout << matrix.str() << std::flush;
}

// The record of the retention set through the program, damaged every way the project's small
// files are (an older copy of it and another project's among them): the next turn's pass keeps
// the larger of what the records that still read tell (the project file's and what the newest
// commit recorded; an older copy of the record, its own), tells it and writes the record again;
// verify names it until the user sets the retention again, which prunes as it says. A record gone
// is a project never set through the program: the project file's setting and the commits' agree,
// nothing is told. The model: 5, then 2 through the program, 3 turns; the fourth turn keeps 2 (an
// older copy of the record is older than the commits that recorded the 2: theirs stands).
TEST_F(RetentionPutBackTest, ARetentionRecordThatCannotBeReadKeepsTheLargerOfTheRecordsThatRead) {
  namespace damage_kinds = ::kestrine::storage::testing;
  const fs::path witness = paths().retention_witness_path();
  ASSERT_NO_FATAL_FAILURE(turn_with_retention(1));
  ASSERT_TRUE(engine_->set_retention_keep(project_, 5));
  damage_kinds::DamageSources sources;
  sources.older = read_file(witness);
  ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
  for (int k = 2; k <= 3; ++k) ASSERT_NO_FATAL_FAILURE(turn_with_retention(k));
  ASSERT_NO_FATAL_FAILURE(settle());
  {
    // Another project's record: whole and checked, written for another project's folder.
    records::RetentionWitnessRecord other;
    other.project_id = records::project_id_for_path((temp_ / "other.blend").string());
    other.keep = 2;
    other.check = records::retention_witness_check(other);
    sources.sibling = core::records::to_pretty(other);
  }
  sources.outside = temp_ / "outside";
  const fs::path pristine = temp_ / "pristine-retention";
  fs::remove_all(pristine);
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);
  const std::string original = read_file(witness);
  std::vector<FileDamage> kinds(std::begin(damage_kinds::kFileDamages), std::end(damage_kinds::kFileDamages));
  kinds.insert(kinds.end(), std::begin(damage_kinds::kNotAFileDamages), std::end(damage_kinds::kNotAFileDamages));
  std::ostringstream matrix;
  matrix << "the retention record damaged, 2 kept of 3 (model: listed after the next turn, verify, told; "
            "set again: listed, verify):\n";
  for (const FileDamage damage : kinds) {
    const std::string name = damage_kinds::damage_name(damage);
    SCOPED_TRACE(name);
    if (auto reason = damage_kinds::not_applicable(original, damage, sources)) {
      matrix << "  " << std::left << std::setw(14) << name << " n/a: " << *reason << "\n";
      continue;
    }
    engine_.reset();
    fs::remove_all(project_dir());
    fs::copy(pristine, project_dir(), fs::copy_options::recursive);
    damage_kinds::damage_file(witness, original, damage, sources);
    const bool gone = damage == FileDamage::deleted;
    const std::size_t listed_by_model = 2u;
    make_engine();
    Answers answers;
    ASSERT_NO_FATAL_FAILURE(turn_and_answers(4, answers));
    const std::string message = answers.verified.message.value_or("");
    EXPECT_EQ(answers.listed.size(), listed_by_model) << "checkpoints kept past a retention record of " << name;
    EXPECT_EQ(answers.verified.intact, gone) << message;
    EXPECT_EQ(answers.told, !gone);
    if (!gone) {
      EXPECT_NE(message.find(witness.filename().string()), std::string::npos) << "verify does not name the record: "
                                                                              << message;
    }
    // Set again through the program: written anew, and the pass prunes as it says.
    ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
    Answers again;
    ASSERT_NO_FATAL_FAILURE(turn_and_answers(5, again));
    EXPECT_EQ(again.listed.size(), 2u);
    EXPECT_TRUE(again.verified.intact) << again.verified.message.value_or("");
    EXPECT_FALSE(again.told);
    matrix << "  " << std::left << std::setw(14) << name << answers.listed.size() << " (" << listed_by_model << "), "
           << (answers.verified.intact ? "ok" : "not ok") << " (" << (gone ? "ok" : "not ok") << "), "
           << (answers.told ? "told" : "not told") << " (" << (gone ? "not told" : "told") << "); set again: "
           << again.listed.size() << " (2), " << (again.verified.intact ? "ok" : "not ok") << " (ok)\n";
  }
  std::cout << matrix.str() << std::flush;
}

// The record of the setting put back alone to a copy from an earlier checkpoint's time (10, set
// after checkpoint k, for every k up to the lowering), after the user lowered the retention 10 -> 2
// through the program once checkpoint 5 was made, with or without a turn after it whose commit
// records the 2; and the record left as the program wrote it. The model: a record written before
// the commit that recorded the retention in force is older than that commit, and the commit's
// record stands against it; one written after it stands. Below what stands, project.json was put
// back (it is named and raised); a record older than the commit and above it was put back (it is
// named and written again from the commit's record, project.json left as the user set it).
TEST_F(RetentionPutBackTest, ARecordOfTheSettingOlderThanTheCommitThatRecordedItGivesWayToTheCommit) {
  const fs::path witness = paths().retention_witness_path();
  const std::string project_file = paths().project_meta_path().filename().string();
  const std::string witness_file = witness.filename().string();
  auto witness_keep = [&]() -> std::uint64_t {
    auto read = ::vellumo::core::records::read_text<records::RetentionWitnessRecord>(read_file(witness));
    return read ? read->keep : 0;
  };
  std::ostringstream matrix;
  matrix << "retention 10, lowered to 2 after checkpoint 5, the record of the setting put back "
            "(kept, named, project.json, the record afterwards: got (model)):\n";
  for (const bool recorded_by_turn : {false, true}) {
    // 0: the record the program wrote at the lowering left in place.
    for (std::uint64_t age = 0; age <= 5; ++age) {
      const std::string row = std::string(recorded_by_turn ? "a turn after the lowering" : "no turn since") + ", " +
                              (age == 0 ? std::string("record as written")
                                        : "record from checkpoint " + std::to_string(age) + "'s time");
      SCOPED_TRACE(row);
      fresh_store();
      ASSERT_NO_FATAL_FAILURE(turn_with_retention(1));
      ASSERT_TRUE(engine_->set_retention_keep(project_, 10));
      for (int turn = 2; turn <= 5; ++turn) ASSERT_NO_FATAL_FAILURE(turn_with_retention(turn));
      ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
      std::uint64_t commit_keep = 10;
      std::uint64_t commit_by = 5;
      if (recorded_by_turn) {
        ASSERT_NO_FATAL_FAILURE(turn_with_retention(6));
        commit_keep = 2;
        commit_by = 6;
      }
      ASSERT_NO_FATAL_FAILURE(settle());
      std::uint64_t witness_says = 2;
      std::uint64_t witness_after = 5;
      if (age != 0) {
        records::RetentionWitnessRecord older;
        older.project_id = project_.text();
        older.keep = 10;
        older.after = age;
        older.check = records::retention_witness_check(older);
        write_file(witness, ::vellumo::core::records::to_pretty(older));
        witness_says = 10;
        witness_after = age;
      }
      // The model.
      const std::uint64_t project_keep = 2;
      const bool witness_older = witness_after < commit_by;
      const std::uint64_t stands = witness_older ? commit_keep : witness_says;
      const std::uint64_t kept = std::max(project_keep, stands);
      std::string named;
      if (project_keep < stands) {
        named = project_file;
      } else if (witness_older && witness_says > commit_keep) {
        named = witness_file;
      }
      const std::uint64_t project_after = named == project_file ? kept : project_keep;
      const std::uint64_t witness_afterwards = named.empty() ? witness_says : kept;

      make_engine();
      ScopedRecordingSink sink;
      auto keep = engine_->retention_keep(project_);
      ASSERT_TRUE(keep) << keep.error().text();
      bool told = false;
      std::string told_text;
      for (const auto& event : sink.events()) {
        if (!retention_event(event.failure)) continue;
        told = true;
        told_text += event.extras.contains("detail") ? event.extras.at("detail") : std::string();
      }
      auto verified = engine_->verify_checkpoint_store(project_, false, false);
      ASSERT_TRUE(verified) << verified.error().text();
      const std::string message = verified->message.value_or("");
      auto meta = engine_->read_project_meta(project_);
      ASSERT_TRUE(meta) << meta.error().text();
      const std::uint64_t project_now = meta->retention_keep.value_or(0);
      EXPECT_EQ(*keep, kept);
      EXPECT_EQ(told, !named.empty());
      EXPECT_EQ(verified->intact, named.empty()) << message;
      if (!named.empty()) {
        // The file named first is the one put back.
        const auto at_project = message.find(project_file);
        const auto at_witness = message.find(witness_file);
        const std::string first = at_witness < at_project ? witness_file
                                  : at_project != std::string::npos ? project_file
                                                                    : std::string("none");
        EXPECT_EQ(first, named) << message;
      }
      EXPECT_EQ(project_now, project_after) << "project.json's setting";
      EXPECT_EQ(witness_keep(), witness_afterwards) << "the record of the setting";
      matrix << "  " << std::left << std::setw(62) << row << *keep << " (" << kept << "), "
             << (verified->intact ? std::string("none") : message.find(witness_file) < message.find(project_file)
                                                             ? witness_file
                                                             : project_file)
             << " (" << (named.empty() ? "none" : named) << "), " << project_now << " (" << project_after << "), "
             << witness_keep() << " (" << witness_afterwards << ")\n";
    }
  }
  std::cout << matrix.str() << std::flush;
}

// A setting change stopped between its records (the record of the setting, project.json's copy,
// project.json), at every write it makes, listed at run time; then the next turn, or a reclaim
// before it (the lowering made, no commit recording it yet). The model: a change that was not
// acknowledged drops nothing the setting before it keeps, and keeps no more than the larger of
// the two; an acknowledged one keeps what it says; a stop is no put-back and tells none.
TEST_F(RetentionPutBackTest, AChangeStoppedBetweenItsRecordsDropsNothingTheUserDidNotSet) {
  struct Change {
    const char* name;
    std::uint64_t from;
    std::uint64_t to;
  };
  std::ostringstream matrix;
  matrix << "a setting change stopped before its nth write (listed after: got (model range); told):\n";
  for (const Change change : {Change{"raised 2 -> 10", 2, 10}, Change{"lowered 10 -> 3", 10, 3}}) {
    SCOPED_TRACE(change.name);
    fresh_store();
    ASSERT_NO_FATAL_FAILURE(turn_with_retention(1));
    ASSERT_TRUE(engine_->set_retention_keep(project_, change.from));
    for (int k = 2; k <= 5; ++k) ASSERT_NO_FATAL_FAILURE(turn_with_retention(k));
    const std::vector<Checkpoint> before = history();
    ASSERT_EQ(before.size(), std::min<std::size_t>(5, change.from));
    ASSERT_NO_FATAL_FAILURE(settle());
    const fs::path pristine = temp_ / "pristine-change";
    fs::remove_all(pristine);
    fs::copy(project_dir(), pristine, fs::copy_options::recursive);

    // The change's writes, as an unstopped run makes them.
    std::vector<fs::path> writes;
    ops_.fail_rename = [&](const fs::path&, const fs::path& to) {
      writes.push_back(to.filename());
      return false;
    };
    make_engine();
    ASSERT_TRUE(engine_->set_retention_keep(project_, change.to));
    ops_.fail_rename = nullptr;
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_FALSE(writes.empty());
    matrix << " " << change.name << ", writes:";
    for (const fs::path& write : writes) matrix << " " << write.string();
    matrix << "\n";

    for (std::size_t stop = 0; stop <= writes.size(); ++stop) {
      for (const bool reclaim_first : {false, true}) {
        const std::string name = stop < writes.size() ? "stopped before " + writes[stop].string() : "whole";
        SCOPED_TRACE(name + (reclaim_first ? ", reclaim first" : ""));
        fs::remove_all(project_dir());
        fs::copy(pristine, project_dir(), fs::copy_options::recursive);
        std::size_t renamed = 0;
        ops_.fail_rename = [&](const fs::path&, const fs::path&) { return renamed++ >= stop; };
        make_engine();
        const bool acknowledged = static_cast<bool>(engine_->set_retention_keep(project_, change.to));
        EXPECT_EQ(acknowledged, stop == writes.size());
        ops_.fail_rename = nullptr;
        ASSERT_NO_FATAL_FAILURE(settle());  // the stop: nothing of that run goes on
        make_engine();
        ScopedRecordingSink sink;
        if (reclaim_first) {
          auto keep = engine_->retention_keep(project_);
          ASSERT_TRUE(keep) << keep.error().text();
          ASSERT_TRUE(engine_->prune_checkpoints(project_, *keep, false));
        }
        ASSERT_NO_FATAL_FAILURE(turn_with_retention(6));
        auto listed = engine_->load_checkpoint_history(project_);
        ASSERT_TRUE(listed) << listed.error().text();
        bool told = false;
        for (const auto& event : sink.events()) told = told || retention_event(event.failure);
        const std::size_t total = before.size() + 1;
        std::size_t least = std::min<std::size_t>(total, change.from);
        std::size_t most = std::min<std::size_t>(total, std::max(change.from, change.to));
        if (acknowledged) least = most = std::min<std::size_t>(total, change.to);
        EXPECT_GE(listed->size(), least);
        EXPECT_LE(listed->size(), most);
        EXPECT_FALSE(told) << "a stopped change told as a put-back";
        // What the setting in force keeps is the newest of what was listed, with the new turn.
        const std::set<std::string> after = ids_of(*listed);
        for (std::size_t at = before.size() - std::min(before.size(), least - 1); at < before.size(); ++at) {
          EXPECT_TRUE(after.contains(before[at].id)) << "checkpoint " << before[at].seq << " dropped";
        }
        matrix << "  " << std::left << std::setw(48) << (name + (reclaim_first ? ", reclaim first" : ""))
               << listed->size() << " (" << least << ".." << most << "); " << (told ? "told" : "untold") << "\n";
        ASSERT_NO_FATAL_FAILURE(settle());
      }
    }
  }
  std::cout << matrix.str() << std::flush;
}

// The repair of a setting found put back (the record of the setting, then project.json's copy and
// project.json raised to it) stopped before each of its writes, listed at run time, after
// project.json, its copy and the record were put back from before a raise from 2 to 10. The model:
// nothing listed is dropped; the first pass tells the put-back whatever becomes of its repair; the
// next turn tells it again while neither project file was raised (an open settles the two on the
// larger), and verify names it until the retention is set again.
TEST_F(RetentionPutBackTest, ARepairStoppedBetweenItsWritesDropsNothingAndIsToldUntilItIsMade) {
  ASSERT_NO_FATAL_FAILURE(turn_with_retention(1));
  ASSERT_TRUE(engine_->set_retention_keep(project_, 2));
  const fs::path copy = temp_ / "copy-before-raise";
  const std::vector<fs::path> put_back{paths().project_meta_path(), paths().project_meta_copy_path(),
                                       paths().retention_witness_path()};
  fs::create_directories(copy);
  for (const fs::path& file : put_back) fs::copy_file(file, copy / file.filename());
  ASSERT_TRUE(engine_->set_retention_keep(project_, 10));
  for (int k = 2; k <= 5; ++k) ASSERT_NO_FATAL_FAILURE(turn_with_retention(k));
  ASSERT_NO_FATAL_FAILURE(settle());
  for (const fs::path& file : put_back) {
    fs::copy_file(copy / file.filename(), file, fs::copy_options::overwrite_existing);
  }
  // The turn after the put-back, committed; its pass is what each row stops.
  make_engine();
  const Checkpoint sixth = must_commit(scene_of(6));
  ASSERT_EQ(sixth.seq, 6u);
  const std::set<std::string> before = ids_of(history());
  ASSERT_EQ(before.size(), 6u);
  ASSERT_NO_FATAL_FAILURE(settle());
  const fs::path pristine = temp_ / "pristine-repair";
  fs::copy(project_dir(), pristine, fs::copy_options::recursive);

  std::vector<fs::path> writes;
  ops_.fail_rename = [&](const fs::path&, const fs::path& to) {
    writes.push_back(to.filename());
    return false;
  };
  make_engine();
  ASSERT_EQ(engine_->retention_keep(project_).value_or(0), 10u);
  ops_.fail_rename = nullptr;
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(writes.size(), 3u);

  std::ostringstream matrix;
  matrix << "the repair stopped before its nth write (model: listed; told by the pass; told by the next turn; "
            "verify names it):\n";
  for (std::size_t stop = 0; stop <= writes.size(); ++stop) {
    const std::string name = stop < writes.size() ? "stopped before " + writes[stop].string() : "whole";
    SCOPED_TRACE(name);
    fs::remove_all(project_dir());
    fs::copy(pristine, project_dir(), fs::copy_options::recursive);
    std::size_t renamed = 0;
    ops_.fail_rename = [&](const fs::path&, const fs::path&) { return renamed++ >= stop; };
    make_engine();
    bool told = false;
    {
      ScopedRecordingSink sink;
      auto keep = engine_->retention_keep(project_);
      ASSERT_TRUE(keep) << keep.error().text();
      EXPECT_EQ(*keep, 10u);
      for (const auto& event : sink.events()) told = told || retention_event(event.failure);
    }
    ops_.fail_rename = nullptr;
    ASSERT_NO_FATAL_FAILURE(settle());
    make_engine();
    Answers next;
    ASSERT_NO_FATAL_FAILURE(turn_and_answers(7, next));
    bool project_file_raised = false;
    for (std::size_t at = 0; at < stop; ++at) {
      project_file_raised = project_file_raised || writes[at] != paths().retention_witness_path().filename();
    }
    const std::set<std::string> after = ids_of(next.listed);
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
        << "checkpoints listed before the put-back dropped";
    EXPECT_EQ(next.listed.size(), 7u);
    EXPECT_TRUE(told) << "the put-back untold";
    EXPECT_EQ(next.told, !project_file_raised) << "the put-back told again: " << next.told;
    EXPECT_TRUE(next.names_retention()) << next.verified.message.value_or("");
    EXPECT_FALSE(next.verified.intact);
    matrix << "  " << std::left << std::setw(36) << name << next.listed.size() << " (7); " << (told ? "told" : "untold")
           << " (told); " << (next.told ? "told" : "untold") << " (" << (project_file_raised ? "untold" : "told")
           << "); " << (next.names_retention() ? "named" : "unnamed") << " (named)\n";
  }
  std::cout << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
