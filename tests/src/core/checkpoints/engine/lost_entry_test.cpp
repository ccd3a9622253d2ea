// Over the library: a checkpoint whose revision state lost its index entry (the content store's
// bucket file that held it put back to an older copy, so that the store's index is not the one it
// wrote last) while the branch head was put back below it, and one of the project's records still
// names it. The store answers "not found" for it; while its index is doubted that answer is no
// proof that the checkpoint never was, so every answer of the engine names the checkpoint as lost,
// never leaves it out in silence nor gives its number again.
#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/src/core/checkpoints/engine/engine_fixture.h"
#include "tests/src/core/checkpoints/engine/store_files.h"

namespace vellumo::tests::checkpoints {
namespace {

void copy_folder(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::remove_all(to, ignored);
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ignored;
  fs::remove(to, ignored);
  if (fs::exists(from)) fs::copy_file(from, to);
}

class LostEntryTest : public EngineFixture {
 protected:
  void SetUp() override {
    if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no store files";
    EngineFixture::SetUp();
  }

  core::checkpoints::paths::ProjectPaths paths() const { return {root_, project_.text()}; }
  fs::path project_dir() const { return paths().project_dir(); }
  fs::path dot() const { return paths().repo_dot_dir(); }

  static std::string scene_of(int turn) {
    return "scene-v" + std::to_string(turn) + pseudo_random_bytes(3000, static_cast<std::uint64_t>(turn) * 11 + 3);
  }

  // A turn of `scene` that leaves its thumbnail and scene graph.
  StoreResult<std::optional<Checkpoint>> turn(const std::string& scene, const std::string& code) {
    write_file(blend_, scene);
    const fs::path staged = root_ / ".tmp" / "staged.blend";
    write_file(staged, scene);
    CommitRequest request;
    request.blend_path = blend_.string();
    request.prompt = "turn";
    request.executed_code = {code};
    request.blender_version = "4.2.0";
    request.screenshot_path = root_ / ".tmp" / "shot.png";
    write_file(*request.screenshot_path, "PNG " + scene.substr(0, 8));
    request.scene_graph_path = root_ / ".tmp" / "graph.json";
    write_file(*request.scene_graph_path, "{\"objects\":[]}");
    return engine_->commit_checkpoint(request, staged);
  }

  void settle() {
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }

  // Three turns, the project folder copied after the second (`after_second_`) and after the
  // third (`after_third_`). The third turn's code is picked so that the content store's bucket
  // file holding the third revision's state already stood after the second turn: put back as
  // the second turn left it, it lacks that entry (and whatever else the third turn added there).
  static constexpr int kAttempts = 256;
  void make_turns() {
    after_second_ = temp_ / "after-second";
    after_third_ = temp_ / "after-third";
    for (int attempt = 0; attempt < kAttempts && !bucket_; ++attempt) {
      if (engine_) (void)engine_->flush_library();
      engine_.reset();
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      fs::create_directories(root_);
      make_engine();
      made_.clear();
      for (int k = 1; k <= 3; ++k) {
        auto made = turn(scene_of(k), k == 3 ? "x = 3  # " + std::to_string(attempt) : "x = " + std::to_string(k));
        ASSERT_TRUE(made && *made) << (made ? "not committed" : made.error().text());
        made_.push_back(**made);
        if (k == 2) {
          ASSERT_NO_FATAL_FAILURE(settle());
          copy_folder(project_dir(), after_second_);
          make_engine();
        }
      }
      ASSERT_NO_FATAL_FAILURE(settle());
      const auto holding = immutable_bucket_holding(dot(), made_[2].id);
      ASSERT_TRUE(holding) << "no index entry holds the third revision's state " << made_[2].id;
      const fs::path relative = holding->lexically_relative(project_dir());
      if (fs::is_regular_file(after_second_ / relative)) {
        bucket_ = relative;
        std::printf("the third turn's code picked at attempt %d of %d: %s\n", attempt + 1, kAttempts,
                    relative.generic_string().c_str());
      }
    }
    ASSERT_TRUE(bucket_) << "no attempt put the third revision's state into a bucket file the second turn left";
    copy_folder(project_dir(), after_third_);
    scene_after_third_ = read_file(blend_);
  }

  std::vector<Checkpoint> made_;
  std::optional<fs::path> bucket_;  // below the project's folder
  fs::path after_second_, after_third_;
  std::string scene_after_third_;
};

// What still names the third checkpoint once the rest of the project's records are put back as
// the second turn left them.
enum class Namer { thumbnails, head_scene, acknowledged_turn, newest_record };
const std::pair<Namer, const char*> kNamers[] = {{Namer::thumbnails, "its thumbnail and scene graph"},
                                                 {Namer::head_scene, "head_scene.json"},
                                                 {Namer::acknowledged_turn, "acknowledged_turn.json"},
                                                 {Namer::newest_record, "newest_checkpoint.json"}};

// Every namer, with the index bucket file put back older (the entry lost, the index doubted) or
// left as the store wrote it (the control: the checkpoint is whole and found). The keyed store
// (the branch head, the working copy's anchor) and every record but the namer are put back as
// the second turn left them. A fresh engine then answers a listing, a turn, the restore's check,
// a full repairing check, and a listing and a turn again. The oracle: a checkpoint some record
// names is found (listed; the turn numbered past it) or named as lost (by its id, or by its
// number where the record holds no id): never left out of an answer that tells no damage, never
// its number given again, and the checks never intact over it.
TEST_F(LostEntryTest, ACheckpointSomeRecordNamesIsFoundOrNamedAsLostWhileTheStoreIndexIsDoubted) {
  make_turns();
  if (HasFatalFailure()) return;
  const Checkpoint third = made_[2];
  const std::regex by_number("checkpoint 3\\b");
  auto names_third = [&](const std::string& text) {
    return text.find(third.id) != std::string::npos || std::regex_search(text, by_number);
  };
  std::ostringstream matrix;
  matrix << "checkpoint 3 (" << third.id << "), its state's entry in " << bucket_->generic_string() << "\n"
         << "cells: listing, turn, restore's check, full check, listing again, turn again "
            "(L listed, N named lost, 4+ turn numbered past it, R refused naming it, ! fault)\n";
  std::vector<std::string> faults;
  for (const bool lost : {true, false}) {
    for (const auto& [namer, namer_name] : kNamers) {
      const std::string row = std::string(lost ? "entry lost, " : "whole, ") + namer_name;
      if (engine_) (void)engine_->flush_library();
      engine_.reset();
      copy_folder(after_third_, project_dir());
      write_file(blend_, scene_after_third_);
      copy_folder(after_second_ / "repo" / ".kestrine" / "mutable", dot() / "mutable");
      if (lost) copy_over(after_second_ / *bucket_, project_dir() / *bucket_);
      if (namer != Namer::thumbnails) {
        copy_over(after_second_ / paths().thumb_path(third.id).lexically_relative(project_dir()),
                  paths().thumb_path(third.id));
        copy_over(after_second_ / paths().graph_path(third.id).lexically_relative(project_dir()),
                  paths().graph_path(third.id));
      }
      for (const auto& [record, kept] : {std::pair{paths().head_scene_path(), Namer::head_scene},
                                         std::pair{paths().acknowledged_turn_path(), Namer::acknowledged_turn},
                                         std::pair{paths().newest_checkpoint_path(), Namer::newest_record}}) {
        if (namer != kept) copy_over(after_second_ / record.lexically_relative(project_dir()), record);
      }
      make_engine();

      std::string cells;
      auto fault = [&](const std::string& what) {
        faults.push_back(row + ": " + what);
        cells += "!";
      };
      auto judge_listing = [&] {
        auto listing = engine_->load_checkpoint_listing(project_);
        if (!listing) {
          if (lost && names_third(listing.error().text())) return cells += "N ";
          fault("the listing failed without naming checkpoint 3: " + listing.error().text());
          return cells += " ";
        }
        const bool listed = std::any_of(listing->checkpoints.begin(), listing->checkpoints.end(),
                                        [&](const Checkpoint& c) { return c.id == third.id; });
        const std::string told = listing->damage.value_or("") + " " + listing->lost.value_or("");
        if (listed && !lost) return cells += "L ";
        if (lost && names_third(told)) return cells += "N ";
        fault(std::string(listed ? "the listing shows the lost checkpoint as whole" : "the listing leaves it out") +
              " (" + std::to_string(listing->checkpoints.size()) + " listed" + (told.size() > 1 ? ": " + told : "") + ")");
        return cells += " ";
      };
      int scene = 0;
      auto judge_turn = [&] {
        auto next = turn("scene-after-" + std::to_string(++scene) + "-" + row, "y = 1");
        if (next && *next) {
          if ((*next)->seq <= 3) {
            fault("the turn was given the number " + std::to_string((*next)->seq) + " again");
          } else {
            cells += std::to_string((*next)->seq) + " ";
            return;
          }
        } else if (!next && lost && names_third(next.error().text())) {
          cells += "R ";
          return;
        } else {
          fault("the turn was not committed: " + (next ? std::string("nothing to commit") : next.error().text()));
        }
        cells += " ";
      };
      auto judge_check = [&](bool full) {
        auto verified = engine_->verify_checkpoint_store(project_, full, true);
        if (!verified) {
          fault(std::string(full ? "the full" : "the restore's") + " check failed: " + verified.error().text());
          return cells += " ";
        }
        const std::string told = verified->message.value_or("ok");
        if (!lost) {
          if (!verified->intact) fault("the check of a whole store answered " + told);
          return cells += verified->intact ? "ok " : " ";
        }
        if (verified->intact || !names_third(told)) {
          fault(std::string(full ? "the full" : "the restore's") + " check does not name checkpoint 3: " + told);
          return cells += " ";
        }
        return cells += "N ";
      };
      judge_listing();
      judge_turn();
      judge_check(false);
      judge_check(true);
      judge_listing();
      judge_turn();
      matrix << "  " << std::left << std::setw(44) << row << cells << "\n";
    }
  }
  std::cout << matrix.str() << std::flush;
  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const auto& fault : faults) all += fault + "\n";
    return all;
  }();
}


// The third checkpoint's entry lost and every record put back as the second turn left it, so
// that nothing names it and a turn is numbered 3 again (its state written over the older index
// file: the group is doubted from then on); then the record of the newest acknowledged turn put
// back as the third turn left it, naming the lost checkpoint 3 under the head's own number. The
// oracle: the checkpoint that record names is found or named as lost, by the listing, the turn
// and the checks, and the record is never written again from the head (which would forget it).
TEST_F(LostEntryTest, ARecordNamingALostCheckpointUnderTheHeadsNumberIsNamedNeverWrittenAgain) {
  make_turns();
  if (HasFatalFailure()) return;
  const Checkpoint third = made_[2];
  if (engine_) (void)engine_->flush_library();
  engine_.reset();
  copy_folder(after_third_, project_dir());
  write_file(blend_, scene_after_third_);
  copy_folder(after_second_ / "repo" / ".kestrine" / "mutable", dot() / "mutable");
  copy_over(after_second_ / *bucket_, project_dir() / *bucket_);
  for (const fs::path& file : {paths().thumb_path(third.id), paths().graph_path(third.id), paths().head_scene_path(),
                               paths().acknowledged_turn_path(), paths().newest_checkpoint_path()}) {
    copy_over(after_second_ / file.lexically_relative(project_dir()), file);
  }
  make_engine();
  auto again = turn("scene-numbered-again", "z = 3");
  ASSERT_TRUE(again && *again) << (again ? "not committed" : again.error().text());
  ASSERT_EQ((*again)->seq, 3u) << "the premise: nothing names the lost checkpoint 3";
  ASSERT_NO_FATAL_FAILURE(settle());
  copy_over(after_third_ / paths().acknowledged_turn_path().lexically_relative(project_dir()),
            paths().acknowledged_turn_path());
  const std::string record = read_file(paths().acknowledged_turn_path());
  ASSERT_NE(record.find(third.id), std::string::npos);
  make_engine();

  std::vector<std::string> faults;
  std::ostringstream matrix;
  matrix << "the record of the newest acknowledged turn names the lost checkpoint 3 (" << third.id
         << "); the head is checkpoint 3 (" << (*again)->id << ")\n";
  auto names_third = [&](const std::string& text) { return text.find(third.id) != std::string::npos; };
  auto listing = engine_->load_checkpoint_listing(project_);
  const std::string listing_told =
      listing ? listing->damage.value_or("") + " " + listing->lost.value_or("") : listing.error().text();
  if (!names_third(listing_told)) faults.push_back("the listing does not name it: " + listing_told);
  matrix << "  listing: " << (names_third(listing_told) ? "named" : "NOT NAMED") << "\n";
  auto next = turn("scene-after-the-record", "w = 1");
  if (next && *next && (*next)->seq <= 3) faults.push_back("the turn was given a number again");
  if (next && !*next) faults.push_back("the turn answered nothing to commit");
  if (!next && !names_third(next.error().text())) faults.push_back("the turn's refusal does not name it");
  matrix << "  turn: " << (next ? (*next ? std::to_string((*next)->seq) : std::string("nothing")) : "refused") << "\n";
  for (const bool full : {false, true}) {
    auto verified = engine_->verify_checkpoint_store(project_, full, true);
    const std::string told = verified ? verified->message.value_or("ok") : verified.error().text();
    const bool named = (!verified || !verified->intact) && names_third(told);
    if (!named) faults.push_back(std::string(full ? "the full" : "the restore's") + " check does not name it: " + told);
    matrix << "  " << (full ? "full" : "restore's") << " check: " << (named ? "named" : "NOT NAMED") << "\n";
  }
  const bool kept = read_file(paths().acknowledged_turn_path()) == record;
  if (!kept) faults.push_back("the record was written again: " + read_file(paths().acknowledged_turn_path()));
  matrix << "  record: " << (kept ? "kept" : "WRITTEN AGAIN") << "\n";
  std::cout << matrix.str() << std::flush;
  EXPECT_TRUE(faults.empty()) << [&] {
    std::string all;
    for (const auto& fault : faults) all += fault + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
