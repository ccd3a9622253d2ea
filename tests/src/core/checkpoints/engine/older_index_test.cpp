// Over the library: an index bucket file of the content store that is not the store's own (an
// older whole copy put back, a sibling's copy, a link, a file cut short ...) while the file it
// lacks the entry of is a checkpoint's non-scene file. The restore's own check goes on past the
// index finding: its health names the index file and every checkpoint that lost the file, and
// those checkpoints go on the damage record.
#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrine/base/types.h"
#include "kestrine/storage/hashes.h"
#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#include "tests/src/core/checkpoints/engine/store_files.h"

namespace vellumo::tests::checkpoints {
namespace {

namespace storage_testing = ::kestrine::storage::testing;
using storage_testing::FileDamage;

// The entry hashes (hex) a bucket file of the content store holds.
std::set<std::string> entry_hashes(const fs::path& file) {
  std::set<std::string> out;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return out;
  const std::string bytes = read_file(file);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::size_t at : record_offsets(bytes, kImmutableEntry)) {
    std::string hex;
    for (std::size_t k = 0; k < 32; ++k) {
      const auto byte = static_cast<unsigned char>(bytes[at + k]);
      hex.push_back(kHex[byte >> 4]);
      hex.push_back(kHex[byte & 15]);
    }
    out.insert(hex);
  }
  return out;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::remove_all(to, ignored);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

class OlderIndexFileTest : public EngineFixture {
 protected:
  void SetUp() override {
    if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no files";
    EngineFixture::SetUp();
  }

  void settle_library() {
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
    make_engine();
  }

  fs::path dot() const { return project_paths().repo_dot_dir(); }

  static std::string hash_of(const std::string& bytes) {
    return ::kestrine::base::fmt_hash(::kestrine::storage::payload_hash(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
  static std::string scene_of(int turn) {
    return "scene-v" + std::to_string(turn) + std::string(3000, static_cast<char>('a' + turn));
  }

  // Three turns, each with its turn file, the store as the second left it kept aside
  // (`after_second_`), the whole data folder as the third left it kept too (`after_third_`).
  // The third turn's code is picked so that its turn file's index entry is the only entry the
  // third turn added to its bucket file, and every entry that file holds is a turn's scene or
  // the third turn file (nothing of a revision state): the file put back as the second turn left
  // it lacks the turn file alone, and the file lost whole loses no more than scenes and that file.
  // Few codes put the turn file's entry into a bucket file the second turn left (about one in a
  // hundred), and a revision state's entry, whose content differs from store to store, lands
  // beside it about half the time: enough attempts that every run finds one.
  static constexpr int kAttempts = 1024;
  void make_turns() {
    for (int attempt = 0; attempt < kAttempts && !bucket_; ++attempt) {
      fake_reset();
      if (engine_) (void)engine_->flush_library();
      engine_.reset();
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      fs::create_directories(root_);
      make_engine();
      made_.clear();
      made_.push_back(must_commit(scene_of(1), {"x = 1"}));
      made_.push_back(must_commit(scene_of(2), {"x = 2"}));
      settle_library();
      after_second_ = temp_ / "after-second";
      copy_folder(dot(), after_second_);
      made_.push_back(must_commit(scene_of(3), {"x = 3  # " + std::to_string(attempt)}));
      settle_library();
      turn_file_.clear();
      for (const auto& entry : fs::directory_iterator(project_paths().turns_dir())) {
        if (entry.path().filename().string().starts_with("3-")) turn_file_ = "turns/" + entry.path().filename().string();
      }
      ASSERT_FALSE(turn_file_.empty()) << "the third turn wrote no turn file";
      turn_hash_ = hash_of(read_file(project_paths().repo_dir() / turn_file_));
      const auto holding = immutable_bucket_holding(dot(), turn_hash_);
      ASSERT_TRUE(holding) << "no index entry holds the turn file's content " << turn_hash_;
      const fs::path relative = holding->lexically_relative(dot());
      held_ = entry_hashes(*holding);
      std::set<std::string> added = held_;
      for (const auto& old : entry_hashes(after_second_ / relative)) added.erase(old);
      std::set<std::string> known{turn_hash_};
      for (int turn = 1; turn <= 3; ++turn) known.insert(hash_of(scene_of(turn)));
      const bool only_known =
          std::all_of(held_.begin(), held_.end(), [&](const std::string& hash) { return known.contains(hash); });
      if (added == std::set<std::string>{turn_hash_} && only_known && fs::is_regular_file(after_second_ / relative)) {
        bucket_ = relative;
        std::printf("the third turn's code picked at attempt %d of %d\n", attempt + 1, kAttempts);
      }
    }
    ASSERT_TRUE(bucket_) << "no attempt put the turn file's entry alone into a bucket file of scenes";
    after_third_ = temp_ / "after-third";
    copy_folder(root_, after_third_);
    scene_after_third_ = read_file(blend_);
  }

  // The data folder and the user's file as the third turn left them, the engine opened anew.
  void back_to_third() {
    if (engine_) (void)engine_->flush_library();
    engine_.reset();
    copy_folder(after_third_, root_);
    write_file(blend_, scene_after_third_);
    make_engine();
  }

  std::vector<Checkpoint> made_;
  std::optional<fs::path> bucket_;  // below the store's folder
  std::string turn_file_;
  std::string turn_hash_;
  std::set<std::string> held_;  // the entries the bucket file holds as the third turn left it
  fs::path after_second_, after_third_;
  std::string scene_after_third_;
};

// Every kind of damage the shared damage list gives a file, done to the bucket file that holds
// the third turn file's entry, then the check a restore runs (the quick one, repairing). The
// oracle, from the entries the damage takes out of the store's reach (an older copy: the third
// turn file's alone; any other kind: every entry the file held, nothing in its place being the
// store's own file): the checkpoints that lost something are the third (its turn file, held by
// no other checkpoint) and each one whose scene's entry was in the file. The answer is not
// intact and names the index file, the turn file and each of those checkpoints, and the damage
// record holds exactly them.
TEST_F(OlderIndexFileTest, EveryDamageOfTheIndexFileHoldingANonSceneFileIsNamedWithTheCheckpointsThatLostIt) {
  make_turns();
  if (HasFatalFailure()) return;
  std::vector<FileDamage> kinds(std::begin(storage_testing::kFileDamages), std::end(storage_testing::kFileDamages));
  kinds.insert(kinds.end(), std::begin(storage_testing::kNotAFileDamages), std::end(storage_testing::kNotAFileDamages));
  std::ostringstream matrix;
  matrix << "index file " << bucket_->generic_string() << " holding " << turn_file_ << " and " << held_.size() - 1
         << " scene(s)\n"
         << "cells: not intact / names the index file / the turn file / every checkpoint that lost something / "
            "record holds exactly them; then the restore: the scene restored / health not ok / names the index file / "
            "the scenes still lost\n";
  std::vector<std::string> faults;
  for (const FileDamage kind : kinds) {
    back_to_third();
    const std::string where = storage_testing::damage_name(kind);
    const fs::path file = dot() / *bucket_;
    const std::string original = read_file(file);
    const auto sources = storage_testing::damage_sources(dot(), *bucket_, {after_second_}, {"after the second turn"},
                                                         temp_ / "outside");
    if (auto reason = storage_testing::not_applicable(original, kind, sources)) {
      matrix << std::left << std::setw(14) << where << "n/a: " << *reason << "\n";
      continue;
    }
    storage_testing::damage_file(file, original, kind, sources);
    auto verified = engine_->verify_checkpoint_store(project_, false, true);
    if (kind == FileDamage::unreadable) {
      std::error_code ignored;
      fs::permissions(file, fs::perms::owner_all, ignored);
    }
    if (!verified) {
      faults.push_back(where + ": the check failed: " + verified.error().text());
      matrix << std::left << std::setw(14) << where << "check failed\n";
      continue;
    }
    const std::set<std::string> lost =
        kind == FileDamage::older ? std::set<std::string>{turn_hash_} : held_;
    std::set<std::string> expected{made_[2].id};
    for (int turn = 1; turn <= 3; ++turn) {
      if (lost.contains(hash_of(scene_of(turn)))) expected.insert(made_[static_cast<std::size_t>(turn - 1)].id);
    }
    const std::string told = verified->message.value_or("");
    std::string cell;
    cell += verified->intact ? "-" : "n";
    if (verified->intact) faults.push_back(where + ": the check answered intact");
    const bool index_named = told.find(file.string()) != std::string::npos;
    if (!index_named) faults.push_back(where + ": the answer does not name the index file: " + told);
    cell += index_named ? "i" : "-";
    const bool turn_named = told.find(turn_file_) != std::string::npos;
    if (!turn_named) faults.push_back(where + ": the answer does not name the turn file: " + told);
    cell += turn_named ? "t" : "-";
    const bool all_named = std::all_of(expected.begin(), expected.end(),
                                       [&](const std::string& id) { return told.find(id) != std::string::npos; });
    const bool damaged_right = std::set<std::string>(verified->damaged.begin(), verified->damaged.end()) == expected;
    if (!all_named || !damaged_right) {
      faults.push_back(where + ": the answer names " + std::to_string(verified->damaged.size()) + " damaged of " +
                       std::to_string(expected.size()) + " expected: " + told);
    }
    cell += all_named && damaged_right ? "c" : "-";
    auto recorded = engine_->load_damaged(project_);
    const bool on_record = recorded && *recorded == expected;
    if (!on_record) {
      faults.push_back(where + ": the damage record holds " +
                       (recorded ? std::to_string(recorded->size()) : std::string("nothing readable")) + " of " +
                       std::to_string(expected.size()));
    }
    cell += on_record ? "d" : "-";
    // The same damage, then the restore of the third checkpoint as the user asks for it: its
    // safety checkpoint stores every file of the working copy again (the third turn file, the
    // third scene), so what stays lost is the older scenes the file held; the health names them
    // beside the index file, never the other damage alone.
    back_to_third();
    storage_testing::damage_file(file, original, kind, sources);
    FakeScene scene;
    scene.open_file = blend_.string();
    auto restored = restore_checkpoint_with_reload(*engine_, scene, project_, made_[2].id, [] {});
    if (kind == FileDamage::unreadable) {
      std::error_code ignored;
      fs::permissions(file, fs::perms::owner_all, ignored);
    }
    cell += " ";
    if (!restored) {
      faults.push_back(where + ": the restore of a whole scene failed: " + restored.error());
      cell += "failed";
    } else {
      std::set<std::string> still;
      for (int turn = 1; turn <= 2; ++turn) {
        if (lost.contains(hash_of(scene_of(turn)))) still.insert(made_[static_cast<std::size_t>(turn - 1)].id);
      }
      const std::string health = restored->health.detail.value_or("");
      const bool scene_right = read_file(blend_) == scene_of(3);
      if (!scene_right) faults.push_back(where + ": the restore wrote another scene");
      if (restored->health.ok) faults.push_back(where + ": the restore's health is ok");
      const bool health_index = health.find(file.string()) != std::string::npos;
      if (!health_index) faults.push_back(where + ": the restore's health does not name the index file: " + health);
      const bool health_lost = std::all_of(still.begin(), still.end(),
                                           [&](const std::string& id) { return health.find(id) != std::string::npos; });
      if (!health_lost) faults.push_back(where + ": the restore's health does not name the lost scenes: " + health);
      cell += std::string(scene_right ? "r" : "-") + (restored->health.ok ? "-" : "n") + (health_index ? "i" : "-") +
              (health_lost ? "c" : "-");
    }
    matrix << std::left << std::setw(14) << where << std::setw(14) << cell << expected.size() << " lost\n";
  }
  std::cout << matrix.str();
  EXPECT_TRUE(faults.empty()) << one_per_line(faults);
}


// An older copy of the index file that held the third turn file's entry, then each check the
// engine runs (looking or repairing, quick or full) and the restore's own: every finding is
// named in the answer, each naming its file: the index file the store's index check found not
// its own, and the content it lost (the turn file, with the checkpoint that holds it). Neither is
// dropped for the other. The oracle of what stays lost: the turn file, but after a restore, whose
// safety checkpoint stores every file of the working copy again (the index file stays named).
TEST_F(OlderIndexFileTest, EveryCheckNamesTheOlderIndexFileAndTheContentItLostTogether) {
  make_turns();
  if (HasFatalFailure()) return;
  const fs::path file = dot() / *bucket_;
  struct Check {
    const char* name;
    bool full;
    bool repair;
  };
  const Check checks[] = {{"quick, looking", false, false},
                          {"quick, repairing", false, true},
                          {"full, looking", true, false},
                          {"full, repairing", true, true}};
  std::ostringstream matrix;
  matrix << "index file " << bucket_->generic_string() << " put back as the second turn left it, lacking "
         << turn_file_ << "\ncells: not intact / names the index file / the turn file / checkpoint 3\n";
  std::vector<std::string> faults;
  auto judge = [&](const std::string& row, bool intact, const std::string& told, bool lost = true) {
    const bool index_named = told.find(file.string()) != std::string::npos;
    const bool turn_named = told.find(turn_file_) != std::string::npos;
    const bool third_named = told.find(made_[2].id) != std::string::npos;
    if (intact) faults.push_back(row + ": answered intact");
    if (!index_named) faults.push_back(row + ": the index file is not named: " + told);
    if (lost && !turn_named) faults.push_back(row + ": the turn file is not named: " + told);
    if (lost && !third_named) faults.push_back(row + ": checkpoint 3 is not named: " + told);
    matrix << std::left << std::setw(22) << row << (intact ? "-" : "n") << (index_named ? "i" : "-")
           << (turn_named ? "t" : "-") << (third_named ? "c" : "-") << "\n";
  };
  for (const Check& check : checks) {
    back_to_third();
    write_file(file, read_file(after_second_ / *bucket_));
    auto verified = engine_->verify_checkpoint_store(project_, check.full, check.repair);
    if (!verified) {
      judge(check.name, false, verified.error().text());
      continue;
    }
    judge(check.name, verified->intact, verified->message.value_or(""));
  }
  back_to_third();
  write_file(file, read_file(after_second_ / *bucket_));
  FakeScene scene;
  scene.open_file = blend_.string();
  auto restored = restore_checkpoint_with_reload(*engine_, scene, project_, made_[2].id, [] {});
  if (!restored) {
    faults.push_back("the restore of a whole scene failed: " + restored.error());
  } else {
    judge("the restore's health", restored->health.ok, restored->health.detail.value_or(""), false);
  }
  std::cout << matrix.str();
  EXPECT_TRUE(faults.empty()) << one_per_line(faults);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
