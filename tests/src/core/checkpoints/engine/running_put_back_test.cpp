// Over the library: the store's folders (the keyed store, the index, both) put back to an older
// copy while the engine runs, as a sync client does under the open program, at every moment of a
// short history; left there, or partly put forward again to the newest copy. Then the user's check
// (quick or full) runs on the running engine. From there on the running engine must answer every
// call as an engine started fresh over the same files does: the oracle is a second engine, started
// over a copy of the files as the check left them, asked the same calls in the same order. Without
// a check, what the store did not hold is asked again.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/src/core/checkpoints/engine/engine_fixture.h"

namespace vellumo::tests::checkpoints {
namespace {

constexpr int kTurns = 4;

class RunningPutBackTest : public EngineFixture {
 protected:
  void SetUp() override {
    if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no store files";
    EngineFixture::SetUp();
  }

  static std::string scene_of(int turn) {
    return "scene-v" + std::to_string(turn) + pseudo_random_bytes(3000, static_cast<std::uint64_t>(turn) * 13 + 5);
  }

  // A turn of `scene` that leaves its thumbnail and scene graph (project files that name it).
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

  // Four turns, the project folder copied after each (`copies[k]` after turn k), the engine
  // settled.
  void history(std::vector<Checkpoint>& made, std::vector<fs::path>& copies) {
    copies.assign(kTurns + 1, fs::path{});
    for (int k = 1; k <= kTurns; ++k) {
      auto step = turn(scene_of(k), "x = " + std::to_string(k));
      ASSERT_TRUE(step && *step) << (step ? "not committed" : step.error().text());
      made.push_back(**step);
      ASSERT_EQ(made.back().seq, static_cast<std::uint64_t>(k));
      ASSERT_NO_FATAL_FAILURE(settle());
      copies[k] = temp_ / ("copy-" + std::to_string(k));
      copy_folder(project_dir(), copies[k]);
      make_engine();
    }
    ASSERT_NO_FATAL_FAILURE(settle());
  }

  void settle() {
    ASSERT_TRUE(engine_->flush_library());
    engine_.reset();
  }

  // The store's folders go back between the running engine's calls, as a sync client's copy
  // lands after the program wrote: what its last call left to the library's write-out (a head
  // moved forward, say) is on disk first. A write-out still under way when its folder is
  // replaced is refused (the folder's lock file is not the one its store locked), and that
  // refusal is told by the next flush whenever the write-out was slow enough to meet the copy:
  // the row would come to depend on the machine's load.
  void writes_done() { ASSERT_TRUE(engine_->flush_library()); }

  static void copy_folder(const fs::path& from, const fs::path& to) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // Every part of `parts` (a path in the project's folder, a file or a folder) replaced by its copy
  // in `from` (a project folder copied earlier), or removed where that copy has none.
  void put_parts(const std::vector<std::string>& parts, const fs::path& from) {
    for (const auto& part : parts) {
      std::error_code ignored;
      fs::remove_all(project_dir() / part, ignored);
      if (fs::is_directory(from / part)) {
        copy_folder(from / part, project_dir() / part);
      } else if (fs::exists(from / part)) {
        fs::copy_file(from / part, project_dir() / part);
      }
    }
  }
};

// What an answer says, in words that two engines over the same files give alike: the ids of the
// checkpoints the history made are named by their turn, those made since by the order they appear
// in, and the test's folder by a word of its own.
class Words {
 public:
  Words(const std::vector<Checkpoint>& made, const fs::path& temp) : temp_(temp.string()) {
    for (std::size_t i = 0; i < made.size(); ++i) names_[made[i].id] = "<c" + std::to_string(i + 1) + ">";
  }
  std::string operator()(std::string text) {
    for (std::size_t at = text.find(temp_); at != std::string::npos; at = text.find(temp_, at)) {
      text.replace(at, temp_.size(), "<temp>");
    }
    static const std::regex kId("[0-9a-f]{32,}");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), kId);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      out += text.substr(last, static_cast<std::size_t>(it->position()) - last);
      out += name_of(it->str());
      last = static_cast<std::size_t>(it->position() + it->length());
    }
    return out + text.substr(last);
  }

 private:
  std::string name_of(const std::string& id) {
    auto [found, added] = names_.try_emplace(id, "");
    if (added) found->second = "<new" + std::to_string(++fresh_) + ">";
    return found->second;
  }
  std::string temp_;
  std::map<std::string, std::string> names_;
  int fresh_ = 0;
};

// Every moment of a four-turn history (the copy after turn 1, 2 or 3), every store folder put back
// to it (the keyed store, the index, both; both with the records that tell a number), left there or
// with any part of it put forward again to the newest copy after the running engine listed over it,
// then the quick or the full check on the running engine. Each row asks one engine after the other,
// over its own copy of the files as the check left them: the listing, the listing with the damage
// beside it, the restore of each of the four checkpoints, a turn, the quick and the full check, the
// listing again. The running engine's answer to each is held against the fresh engine's, word for
// word.
TEST_F(RunningPutBackTest, AfterACheckTheRunningEngineAnswersAsAFreshOneOverTheSameFiles) {
  std::vector<Checkpoint> made;
  std::vector<fs::path> copies;
  ASSERT_NO_FATAL_FAILURE(history(made, copies));
  const fs::path whole = copies[kTurns];

  struct Call {
    std::string name;
    std::function<std::string(Words&)> ask;
  };
  auto listed_text = [](const std::vector<Checkpoint>& listed, Words& words) {
    std::string text;
    for (const auto& checkpoint : listed) {
      text += (text.empty() ? "" : " ") + std::to_string(checkpoint.seq) + words(checkpoint.id);
    }
    return "[" + text + "]";
  };
  std::vector<Call> calls;
  calls.push_back({"listing", [&](Words& words) -> std::string {
                     auto listed = engine_->load_checkpoint_history(project_);
                     if (!listed) return "refused: " + words(listed.error().text());
                     return listed_text(*listed, words);
                   }});
  calls.push_back({"listing, damage beside", [&](Words& words) -> std::string {
                     auto listed = engine_->load_checkpoint_listing(project_);
                     if (!listed) return "refused: " + words(listed.error().text());
                     return listed_text(listed->checkpoints, words) +
                            " damage: " + words(listed->damage.value_or("-")) +
                            " lost: " + words(listed->lost.value_or("-"));
                   }});
  for (int k = kTurns; k >= 1; --k) {
    calls.push_back({"restore of " + std::to_string(k), [&, k](Words& words) -> std::string {
                       write_file(blend_, "scene-user");
                       auto restored = engine_->restore_checkpoint(project_, made[k - 1].id);
                       const std::string scene = read_file(blend_);
                       const std::string written = scene == "scene-user"  ? "the user's scene"
                                                   : scene == scene_of(k) ? "its scene"
                                                                          : "ANOTHER SCENE";
                       if (!restored) return "refused (" + written + "): " + words(restored.error().text());
                       return "restored (" + written + "), safety " +
                              (restored->pre_restore_made ? std::to_string(restored->pre_restore.seq) : "none") + " " +
                              words(restored->kept_told.value_or(""));
                     }});
  }
  calls.push_back({"turn", [&](Words& words) -> std::string {
                     auto next = turn("scene-after", "x = 99");
                     if (!next) return "refused: " + words(next.error().text());
                     if (!*next) return "not committed";
                     return "committed " + std::to_string((*next)->seq);
                   }});
  for (const bool full : {false, true}) {
    calls.push_back({full ? "full check" : "quick check", [&, full](Words& words) -> std::string {
                       auto verified = engine_->verify_checkpoint_store(project_, full, true);
                       if (!verified) return "refused: " + words(verified.error().text());
                       std::string damaged;
                       for (const auto& id : verified->damaged) damaged += words(id);
                       return std::string(verified->intact ? "intact" : "not intact") +
                              (verified->repaired ? ", repaired" : "") + (verified->unrepaired ? ", unrepaired" : "") +
                              " damaged [" + damaged + "]: " + words(verified->message.value_or("-"));
                     }});
  }
  calls.push_back({"listing again", calls.front().ask});

  // Each engine asked every call in turn, from the same files (the whole data folder: the scenes a
  // restore keeps lie beside the projects), the same user's scene and the same time.
  const fs::path checked = temp_ / "checked";
  const auto wall = clock_.wall_now();
  auto ask_all = [&]() {
    std::vector<std::string> answers;
    Words words(made, temp_);
    clock_.set_wall(wall);
    copy_folder(checked, root_);
    write_file(blend_, "scene-as-checked");
    for (const Call& call : calls) answers.push_back(call.ask(words));
    return answers;
  };

  // The store's folders that go back, and the records beside them that go back with them: with the
  // records that tell a number (the newest checkpoint's, the newest acknowledged turn's, the turn
  // records) put back too, only the project's files (thumbnails, scene graphs) and the record of
  // the working copy's scene still name the checkpoints made after the copy.
  struct Shape {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> records;
  };
  const std::string keyed = "repo/.kestrine/mutable";
  const std::string index = "repo/.kestrine/immutable";
  const std::vector<std::string> numbered_records{"newest_checkpoint.json", "acknowledged_turn.json", "repo/turns"};
  const std::vector<Shape> shapes{{"keyed store", {keyed}, {}},
                                  {"index", {index}, {}},
                                  {"both", {keyed, index}, {}},
                                  {"both and the numbered records", {keyed, index}, numbered_records}};
  auto part_name = [&](const std::string& part) { return std::string(part == keyed ? "keyed store" : "index"); };
  std::ostringstream matrix;
  std::size_t rows = 0;
  std::size_t differing = 0;
  for (int moment = 1; moment < kTurns; ++moment) {
    for (const Shape& shape : shapes) {
      // Left there, or every non-empty part of what went back put forward again.
      std::vector<std::vector<std::string>> forwards{{}};
      for (std::size_t mask = 1; mask < (std::size_t{1} << shape.folders.size()); ++mask) {
        std::vector<std::string> forward;
        for (std::size_t i = 0; i < shape.folders.size(); ++i) {
          if (mask & (std::size_t{1} << i)) forward.push_back(shape.folders[i]);
        }
        forwards.push_back(forward);
      }
      for (const std::vector<std::string>& forward : forwards) {
        std::string forward_name;
        for (const auto& part : forward) forward_name += (forward_name.empty() ? "" : " + ") + part_name(part);
        // The running engine read the whole store before the folders went back under it, or (where
        // they come forward again) it was started over the older copy: what it first found there of
        // the checkpoints only the project's files name is that the store does not hold them.
        for (const bool read_whole_first : {true, false}) {
          if (!read_whole_first && forward.empty()) continue;
          for (const bool full : {false, true}) {
            const std::string row = "turn " + std::to_string(moment) + ", " + shape.name + " back" +
                                    (forward.empty() ? "" : ", " + forward_name + " forward") +
                                    (read_whole_first ? "" : ", started between") +
                                    (full ? ", full check" : ", quick check");
            SCOPED_TRACE(row);
            copy_folder(whole, project_dir());
            fs::remove_all(root_ / "kept_scenes");
            write_file(blend_, scene_of(kTurns));
            if (read_whole_first) {
              make_engine();
              auto before = engine_->load_checkpoint_history(project_);
              ASSERT_TRUE(before && before->size() == made.size()) << (before ? "" : before.error().text());
              ASSERT_NO_FATAL_FAILURE(writes_done());
            }
            put_parts(shape.folders, copies[moment]);
            if (!read_whole_first) make_engine();
            put_parts(shape.records, copies[moment]);
            if (!forward.empty()) {
              // It answers over the older copy, then the newest one comes back.
              (void)engine_->load_checkpoint_listing(project_);
              ASSERT_NO_FATAL_FAILURE(writes_done());
              put_parts(forward, whole);
            }
            auto verified = engine_->verify_checkpoint_store(project_, full, true);
            // A repair the check told stays named on its record until the running engine's next
            // call takes it off (an engine started before that tells it again, as after a crash):
            // the files are copied once that call is made.
            (void)engine_->load_checkpoint_history(project_);
            ASSERT_TRUE(engine_->flush_library());
            copy_folder(root_, checked);
            const std::string check_text = verified ? (verified->intact ? "intact" : "not intact") : "refused";

            const std::vector<std::string> running = ask_all();
            ASSERT_NO_FATAL_FAILURE(settle());
            make_engine();
            const std::vector<std::string> fresh = ask_all();
            ASSERT_NO_FATAL_FAILURE(settle());

            ++rows;
            std::ostringstream cells;
            bool same = true;
            for (std::size_t i = 0; i < calls.size(); ++i) {
              if (running[i] == fresh[i]) continue;
              same = false;
              ADD_FAILURE() << calls[i].name
                            << ": the running engine answers otherwise than a "
                               "fresh one\n  running: "
                            << running[i] << "\n  fresh:   " << fresh[i];
              cells << " " << calls[i].name << " DIFFERS;";
            }
            if (!same) ++differing;
            matrix << "  " << std::left << std::setw(84) << row << " check " << std::setw(11) << check_text << " | "
                   << (same ? "every call as a fresh engine" : cells.str()) << "\n";
            // The fresh engine's answers, for the reader: what the row came to.
            matrix << "      " << fresh.front().substr(0, 60) << " / " << fresh[2].substr(0, 50) << "\n";
          }
        }
      }
    }
  }
  make_engine();
  std::cout << "each store folder put back under a running engine, then its check; " << calls.size()
            << " calls held against a fresh engine over the same files:\n"
            << matrix.str() << rows << " rows, " << differing << " differing\n"
            << std::flush;
}

// Without a check: the store's folders and the records that tell a number put back to the copy
// after turn 1, 2 or 3, the engine started over them (it finds the checkpoints the project's files
// name not held), then the index put forward again under it. Whether or not anything tells of lost
// entries (here: the mark that damage was seen), the engine asks again what it did not hold, and
// answers as a fresh engine over the same files does: a number it found free is not given again
// to a new checkpoint once the store holds the one it was given to.
TEST_F(RunningPutBackTest, WhatTheStoreDidNotHoldIsAskedAgain) {
  std::vector<Checkpoint> made;
  std::vector<fs::path> copies;
  ASSERT_NO_FATAL_FAILURE(history(made, copies));
  const fs::path whole = copies[kTurns];
  const fs::path checked = temp_ / "checked";
  const std::string keyed = "repo/.kestrine/mutable";
  const std::string index = "repo/.kestrine/immutable";
  const auto wall = clock_.wall_now();
  auto ask_all = [&]() {
    Words words(made, temp_);
    clock_.set_wall(wall);
    copy_folder(checked, root_);
    write_file(blend_, "scene-as-left");
    std::vector<std::string> answers;
    auto listed = engine_->load_checkpoint_listing(project_);
    if (!listed) {
      answers.push_back("refused: " + words(listed.error().text()));
    } else {
      std::string text;
      for (const auto& checkpoint : listed->checkpoints) text += std::to_string(checkpoint.seq) + " ";
      answers.push_back("[" + text + "] damage: " + words(listed->damage.value_or("-")) +
                        " lost: " + words(listed->lost.value_or("-")));
    }
    auto next = turn("scene-after", "x = 99");
    answers.push_back(!next ? "refused: " + words(next.error().text())
                            : (*next ? "committed " + std::to_string((*next)->seq) : "not committed"));
    return answers;
  };
  std::ostringstream matrix;
  for (int moment = 1; moment < kTurns; ++moment) {
    for (const bool doubted : {true, false}) {
      const std::string row = "turn " + std::to_string(moment) + (doubted ? ", damage seen" : ", nothing seen");
      SCOPED_TRACE(row);
      copy_folder(whole, project_dir());
      fs::remove_all(root_ / "kept_scenes");
      write_file(blend_, scene_of(kTurns));
      put_parts({keyed, index, "newest_checkpoint.json", "acknowledged_turn.json", "repo/turns"}, copies[moment]);
      if (doubted) write_file(paths().damage_seen_path(), "{}\n");
      make_engine();
      (void)engine_->load_checkpoint_listing(project_);
      ASSERT_NO_FATAL_FAILURE(writes_done());
      put_parts({index}, whole);
      ASSERT_TRUE(engine_->flush_library());
      copy_folder(root_, checked);
      const std::vector<std::string> running = ask_all();
      ASSERT_NO_FATAL_FAILURE(settle());
      make_engine();
      const std::vector<std::string> fresh = ask_all();
      ASSERT_NO_FATAL_FAILURE(settle());
      EXPECT_EQ(running, fresh) << "the running engine goes by what the store did not hold earlier";
      matrix << "  " << std::left << std::setw(26) << row << " | " << (running == fresh ? "as a fresh engine" : "DIFFERS")
             << " | fresh: " << fresh.front().substr(0, 40) << "; " << fresh.back()
             << (running == fresh ? "" : " | running: " + running.front().substr(0, 40) + "; " + running.back())
             << "\n";
    }
  }
  make_engine();
  std::cout << "the index put forward under an engine started over an older copy, no check:\n"
            << matrix.str() << std::flush;
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
