// Over the library: every file of a project's folder, found at run time, damaged in each way a
// disk or a crash damages one (deleted, emptied, cut to half, one byte flipped in the middle,
// replaced by a folder), each on its own copy of the folder. For every row the project is
// started, listed, verified twice, every checkpoint restored, a changed turn made, the engine
// started again and verified; then the file is put back and everything must be as before.
//
// What every row holds: nothing is moved aside and no new history begins; no listing is shorter
// than the history; no answer says "committed" at or below the head, nor ok, intact or unchanged
// while a checkpoint listed before the damage cannot be restored; every checkpoint that verify
// does not name restores byte-exact, and so does every checkpoint whose scene reads back whole
// unless its restore needs the damaged file; a turn after a restore commits; every failure names
// the file or a checkpoint. A store's level marker is written again from its group's bucket files:
// every checkpoint restores over it, the turn commits, and the marker is whole on disk.
//
// The first process builds the six-turn project once and lists its files; worker processes of
// this program each take every K-th row of that one list, each row on its own copy of the same
// project, and the first process prints the matrix. The damages a run covers can be narrowed
// (VELLUMO_DAMAGE_CAMPAIGN_DAMAGES): the suite runs one entry per damage, side by side.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <iomanip>
#include <iostream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "kestrine/base/types.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/immutable_bucket_format.h"
#include "src/core/checkpoints/kestrine/engine/restore_sequence.h"
#include "tests/fakes/sanitizer_slowdown.h"
#include "tests/kestrine/storage/file_damage.h"
#include "tests/src/core/checkpoints/engine/engine_fixture.h"

extern char** environ;

namespace vellumo::tests::checkpoints {
namespace {

constexpr const char* kWorkerVariable = "VELLUMO_DAMAGE_CAMPAIGN_WORKER";
// The damages of this run, by name, separated by commas; all when unset.
constexpr const char* kDamagesVariable = "VELLUMO_DAMAGE_CAMPAIGN_DAMAGES";
// How many worker processes a run starts (three unless set: the five entries of the suite start
// fifteen).
constexpr const char* kWorkersVariable = "VELLUMO_DAMAGE_CAMPAIGN_WORKERS";
constexpr int kDefaultWorkers = 3;

using Damage = kestrine::storage::testing::FileDamage;
using kestrine::storage::testing::damage_name;
constexpr const auto& kDamages = kestrine::storage::testing::kFileDamages;

// The damages this run covers.
std::vector<Damage> chosen_damages() {
  const char* named = ::getenv(kDamagesVariable);
  std::vector<Damage> chosen;
  for (const Damage damage : kDamages) {
    if (named == nullptr || *named == '\0') {
      chosen.push_back(damage);
      continue;
    }
    std::string list = std::string(",") + named + ",";
    if (list.find(std::string(",") + damage_name(damage) + ",") != std::string::npos) chosen.push_back(damage);
  }
  return chosen;
}

int chosen_workers() {
  const char* text = ::getenv(kWorkersVariable);
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 && count <= 64 ? count : kDefaultWorkers;
}

// The six scenes of the project, in the order of their turns: new bytes, two edits of them, a
// one-chunk scene, new bytes again, and back to an earlier scene.
std::vector<std::string> six_scenes() {
  const std::string first = pseudo_random_bytes(160'000, 11);
  std::string edited = first;
  for (std::size_t at = 80'000; at < 80'064; ++at) edited[at] = static_cast<char>(edited[at] ^ 0x33);
  const std::string grown = edited + pseudo_random_bytes(60'000, 12);
  const std::string small = "one-chunk-scene:" + std::string(3000, 's');
  const std::string other = pseudo_random_bytes(100'000, 13);
  return {first, edited, grown, small, other, edited};
}

// A bucket file or level marker of either store's index.
constexpr const char* kStoreIndexFile = R"(^repo/\.kestrine/(immutable|mutable)/index/[0-9a-f]+/(level|index_[0-9a-f]+)$)";
// A level marker of either store's index: its group's bucket files tell its level, and the store
// writes it again.
constexpr const char* kStoreLevelMarker = R"(^repo/\.kestrine/(immutable|mutable)/index/[0-9a-f]+/level$)";
// A bucket file of the immutable store's index: puts into it go on beside it, so that only a read
// of what it held needs it.
constexpr const char* kImmutableBucketFile = R"(^repo/\.kestrine/immutable/index/[0-9a-f]+/index_[0-9a-f]+$)";

// The addresses (their hashes, as hex) of the entries a bucket file of the immutable store
// indexes, as the store parses it; none for a file it does not parse.
std::set<std::string> indexed_by(const fs::path& bucket_file) {
  const std::string text = read_file(bucket_file);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto parsed = kestrine::storage::parse_immutable_bucket(std::span(bytes, text.size()), text.size(),
                                                                bucket_file.string());
  std::set<std::string> hashes;
  if (const auto* bucket = std::get_if<kestrine::storage::ParsedImmutableBucket>(&parsed)) {
    for (const auto& entry : bucket->entries) hashes.insert(kestrine::base::fmt_hash(entry.hash));
  }
  return hashes;
}

// The addresses of the branch's head-history records, oldest first, for heads moved to `heads` in
// turn: each record is a 64-byte payload, the head and then the address of the record before it.
std::vector<std::string> head_history_records(const std::vector<std::string>& heads) {
  std::vector<std::string> records;
  kestrine::base::Hash previous{};
  for (const std::string& head : heads) {
    const auto hash = kestrine::base::hash_from_hex(head);
    if (!hash) return {};
    std::array<std::uint8_t, 64> record{};
    std::copy(hash->bytes.begin(), hash->bytes.end(), record.begin());
    std::copy(previous.bytes.begin(), previous.bytes.end(), record.begin() + 32);
    previous = kestrine::revision::immutable::payload_address(record).hash;
    records.push_back(kestrine::base::fmt_hash(previous));
  }
  return records;
}

// Removes folders on a thread of its own, so that a row does not wait for the last one's folder
// to go; the destructor waits until every folder handed to it is gone.
class FolderRemover {
 public:
  FolderRemover() : thread_([this] { run(); }) {}
  ~FolderRemover() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void remove(fs::path folder) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(folder));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const fs::path folder = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<fs::path> queue_;
  bool done_ = false;
  std::thread thread_;
};

// Faults that come from the library's store, mended elsewhere: a file pattern (matched against
// the path below the project's folder), a pattern of the fault's text, and the reason. A row
// whose every fault is listed here is shown as known; a row with any other fault fails.
struct KnownFault {
  const char* file;
  const char* fault;
  const char* reason;
};
// None is listed now; a fault found and not yet mended goes here with its reason, so that the suite
// can land while it is open.
const std::vector<KnownFault> kKnownFaults = {};

const KnownFault* known_fault(const std::string& file, const std::string& fault) {
  for (const KnownFault& known : kKnownFaults) {
    if (*known.reason == '\0') continue;
    if (!std::regex_search(file, std::regex(known.file))) continue;
    if (!std::regex_search(fault, std::regex(known.fault))) continue;
    return &known;
  }
  return nullptr;
}

struct RowResult {
  std::string file;
  std::string damage;
  std::vector<std::string> faults;
  std::vector<std::string> notes;
};

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  return text;
}

// One worker: its own project of six turns, and its share of the rows.
class CampaignWorker {
 public:
  explicit CampaignWorker(fs::path folder) : temp_(std::move(folder)) {
    live_ = temp_ / "live";
    pristine_ = temp_ / "pristine";
    root_ = live_ / "data" / "kestrine-checkpoints";
    blend_ = temp_ / "art" / "ship.blend";
    project_ = checked_id(core::checkpoints::records::project_id_for_path(blend_.string()));
    clock_.set_auto_advance(true);
  }

  // The six turns (see `six_scenes`); then everything written out and the copy every row
  // starts from.
  bool build() {
    fs::create_directories(root_);
    const std::vector<std::string> scenes = six_scenes();
    make_engine();
    for (std::size_t turn = 0; turn < scenes.size(); ++turn) {
      auto made = commit(scenes[turn], "turn " + std::to_string(turn + 1));
      if (!made || !*made) return false;
      made_.emplace_back(**made, scenes[turn]);
    }
    // A label and a thumbnail, so that the files they live in are damaged too.
    if (!engine_->relabel_checkpoint(project_, made_[1].first.id, "the edit")) return false;
    write_file(temp_ / "shot.png", "PNG-shot");
    engine_->copy_thumbnail(project_, made_[2].first.id, temp_ / "shot.png");
    if (!engine_->flush_library()) return false;
    engine_.reset();
    fs::copy(live_, pristine_, fs::copy_options::recursive);
    list_files();
    if (!find_walk_files()) return false;
    std::printf("bucket files without which the history walk cannot begin: %zu\n", walk_files_.size());
    for (const std::string& file : walk_files_) std::printf("  %s\n", file.c_str());
    return true;
  }

  // The project another process built (its `pristine()`, for its scene at <its folder>/art/
  // ship.blend), taken as this worker's own: copied, its folder named for this worker's scene and
  // its project.json naming that scene, as the engine would have laid it out here; nothing else
  // names the scene. Every row copies it, so every worker of a run works through the same files.
  bool adopt(const fs::path& built) {
    const fs::path built_root = built / "data" / "kestrine-checkpoints";
    std::error_code ignored;
    fs::directory_iterator projects(built_root, ignored);
    if (ignored || projects == fs::directory_iterator()) return false;
    const std::string built_project = projects->path().filename().string();
    const std::string built_scene = (built.parent_path() / "art" / "ship.blend").string();
    fs::create_directories(pristine_ / "data" / "kestrine-checkpoints");
    fs::copy(built_root / built_project, pristine_ / "data" / "kestrine-checkpoints" / project_.text(),
             fs::copy_options::recursive);
    const fs::path meta = pristine_ / "data" / "kestrine-checkpoints" / project_.text() / "project.json";
    std::string text = read_file(meta);
    auto swap_all = [&](const std::string& from, const std::string& to) {
      std::size_t swapped = 0;
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++swapped;
      }
      return swapped;
    };
    if (swap_all("\"" + built_scene + "\"", "\"" + blend_.string() + "\"") != 1) return false;
    if (swap_all("\"" + built_project + "\"", "\"" + project_.text() + "\"") != 1) return false;
    write_file(meta, text);
    fs::remove_all(live_, ignored);
    fs::copy(pristine_, live_, fs::copy_options::recursive);
    make_engine();
    auto listed = engine_->load_checkpoint_history(project_);
    engine_.reset();
    fs::remove_all(live_, ignored);
    if (!listed) return false;
    std::vector<Checkpoint> checkpoints = *listed;
    std::sort(checkpoints.begin(), checkpoints.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.seq < b.seq; });
    const std::vector<std::string> scenes = six_scenes();
    if (checkpoints.size() != scenes.size()) return false;
    for (std::size_t turn = 0; turn < scenes.size(); ++turn) made_.emplace_back(checkpoints[turn], scenes[turn]);
    list_files();
    return find_walk_files();
  }

  const fs::path& pristine() const { return pristine_; }
  const std::vector<fs::path>& files() const { return files_; }

  RowResult run_row(const fs::path& file, Damage damage) {
    RowResult row;
    row.file = file.string();
    row.damage = damage_name(damage);
    auto fault = [&](const std::string& text) { row.faults.push_back(one_line(text)); };
    auto note = [&](const std::string& text) { row.notes.push_back(one_line(text)); };

    std::error_code ignored;
    engine_.reset();
    set_aside_live();
    fs::copy(pristine_, live_, fs::copy_options::recursive);
    write_file(blend_, "scene-user");
    const fs::path target = project_dir() / file;
    const std::string original = read_file(target);
    const auto original_perms = fs::status(target).permissions();
    if ((damage == Damage::emptied || damage == Damage::flipped) && original.empty()) {
      note("n/a: the file is empty");
      return row;
    }
    if (damage == Damage::cut && original.size() < 2) {
      note("n/a: nothing to cut");
      return row;
    }
    const std::string damaged_bytes = kestrine::storage::testing::damage_file(target, original, damage);
    // Whether a failure's text names the damaged file or a checkpoint.
    const std::string name = file.filename().string();
    const std::string tail = (file.parent_path().filename() / file.filename()).string();
    auto names_damage = [&](const std::string& text) {
      if (text.find(tail) != std::string::npos) return true;
      if (name.size() >= 6 && text.find(name) != std::string::npos) return true;
      return std::any_of(made_.begin(), made_.end(),
                         [&](const auto& made) { return text.find(made.first.id) != std::string::npos; });
    };
    auto names_file = [&](const std::string& text) {
      return text.find(tail) != std::string::npos || (name.size() >= 6 && text.find(name) != std::string::npos);
    };
    // Why each restore through the program failed.
    std::map<std::string, std::string> refused;
    bool restored_any = false;
    auto failed = [&](const std::string& where, const std::string& text) {
      note(where + " failed: " + text);
      if (!names_damage(text)) fault(where + " names neither the file nor a checkpoint: " + text);
    };
    // Answers that call the project sound, checked once it is known what cannot be restored.
    std::vector<std::string> said_sound;
    std::uint64_t highest = made_.back().first.seq;
    auto check_listing = [&](const std::string& where) {
      auto listed = engine_->load_checkpoint_history(project_);
      if (!listed) {
        failed(where, listed.error().text());
        return;
      }
      for (const auto& [checkpoint, content] : made_) {
        if (std::none_of(listed->begin(), listed->end(), [&](const Checkpoint& c) { return c.id == checkpoint.id; })) {
          fault(where + " lists " + std::to_string(listed->size()) + " checkpoints without " +
                std::to_string(checkpoint.seq));
        }
      }
      for (const auto& entry : *listed) highest = std::max(highest, entry.seq);
    };
    auto verify = [&](const std::string& where) -> std::optional<VerifyOutcome> {
      auto verified = engine_->verify_checkpoint_store(project_, true, true);
      if (!verified) {
        failed(where, verified.error().text());
        return std::nullopt;
      }
      if (verified->intact) said_sound.push_back(where + " intact");
      if (verified->unreadable) note(where + " unreadable");
      if (!verified->intact) {
        const std::string told = verified->message.value_or("");
        note(where + ": " + told);
        if (!names_damage(told)) fault(where + " names neither the file nor a checkpoint: " + told);
      }
      return *verified;
    };
    // Each checkpoint listed before the damage read back; the ones that fail.
    auto restore_all = [&](const std::string& where, bool through_restore) {
      std::set<std::string> lost;
      for (const auto& [checkpoint, content] : made_) {
        const std::string step = where + " " + std::to_string(checkpoint.seq);
        if (through_restore) {
          write_file(blend_, "scene-user");
          FakeScene scene;
          scene.open_file = blend_.string();
          auto restored = restore_checkpoint_with_reload(*engine_, scene, project_, checkpoint.id, {});
          if (restored) {
            if (read_file(blend_) != content) fault(step + " restored other bytes");
            if (restored->health.ok) said_sound.push_back(step + " health ok");
            if (!restored->health.ok && !names_damage(restored->health.detail.value_or(""))) {
              fault(step + " health names neither the file nor a checkpoint: " + restored->health.detail.value_or(""));
            }
            highest = std::max(highest, restored->pre_restore.seq);
            restored_any = true;
          } else {
            lost.insert(checkpoint.id);
            refused[checkpoint.id] = restored.error();
            if (read_file(blend_) != "scene-user") fault(step + " failed and changed the user's file");
            failed(step, restored.error());
          }
        } else {
          const fs::path out = temp_ / "read-back.blend";
          fs::remove(out, ignored);
          auto written = engine_->write_checkpoint_scene(project_, checkpoint.id, out);
          if (!written) {
            lost.insert(checkpoint.id);
            failed(step, written.error().text());
          } else if (read_file(out) != content) {
            fault(step + " read back other bytes");
          }
        }
      }
      return lost;
    };
    // Verify names every checkpoint that cannot be restored.
    auto check_named = [&](const std::string& where, const std::optional<VerifyOutcome>& verified,
                           const std::set<std::string>& lost) {
      if (!verified) return;
      for (const auto& [checkpoint, content] : made_) {
        if (!lost.contains(checkpoint.id)) continue;
        const bool named = std::find(verified->damaged.begin(), verified->damaged.end(), checkpoint.id) !=
                           verified->damaged.end();
        if (!named && verified->intact) {
          fault(where + " called the store intact though checkpoint " + std::to_string(checkpoint.seq) +
                " cannot be restored");
        }
      }
      for (const auto& [checkpoint, content] : made_) {
        const bool named = std::find(verified->damaged.begin(), verified->damaged.end(), checkpoint.id) !=
                           verified->damaged.end();
        if (!named && lost.contains(checkpoint.id) && !verified->intact && verified->damaged.size() > 0) {
          note(where + " does not name " + std::to_string(checkpoint.seq) + " among the damaged");
        }
      }
    };

    // Start, list, verify twice.
    make_engine();
    check_listing("list");
    const auto first = verify("verify 1");
    const auto second = verify("verify 2");
    if (first && second && (first->intact != second->intact || first->damaged != second->damaged)) {
      fault("verify 2 differs from verify 1");
    }
    // The head's own scene again: "unchanged" only against a head whose scene reads back whole.
    {
      const fs::path same = temp_ / "same.blend";
      write_file(same, made_.back().second);
      auto head = engine_->head_if_same_scene(project_, same);
      if (!head) failed("dedupe", head.error().text());
      if (head && *head) {
        const fs::path out = temp_ / "head.blend";
        fs::remove(out, ignored);
        auto written = engine_->write_checkpoint_scene(project_, (*head)->id, out);
        if (!written || read_file(out) != made_.back().second) {
          fault("unchanged against the head " + std::to_string((*head)->seq) + ", whose scene cannot be read back");
        }
      }
    }
    // What reads back whole before any restore: such a checkpoint restores, unless its restore
    // needs the damaged file itself (its failure names the file). The damage of another
    // checkpoint (the newest one's state, say) never refuses it, nor does a bucket file of the
    // immutable store's index that the checkpoint's scene does not need: the safety
    // checkpoint's puts into it go beside it; unless the history walk itself needs the file.
    const bool puts_go_beside = std::regex_search(row.file, std::regex(kImmutableBucketFile));
    const bool walk_needs_file = walk_files_.contains(row.file);
    if (walk_needs_file) note("the history walk needs this file: it indexes the newest state and the head history past it");
    const auto unreadable = restore_all("read", false);
    const auto lost = restore_all("restore", true);
    // A level marker is written again from its group's files: every checkpoint restores over it.
    const bool rebuilt_marker = std::regex_search(row.file, std::regex(kStoreLevelMarker));
    if (rebuilt_marker && !(unreadable.empty() && lost.empty())) {
      fault(std::to_string(unreadable.size()) + " checkpoint(s) do not read back and " + std::to_string(lost.size()) +
            " do not restore over a damaged level marker, which the store rebuilds from its group's files");
    }
    for (const auto& [checkpoint, content] : made_) {
      if (!lost.contains(checkpoint.id) || unreadable.contains(checkpoint.id)) continue;
      if (names_file(refused[checkpoint.id]) && (!puts_go_beside || walk_needs_file)) continue;
      fault("checkpoint " + std::to_string(checkpoint.seq) + " reads back whole but its restore fails: " +
            refused[checkpoint.id]);
    }
    check_named("verify 2", second, lost);
    if (!lost.empty()) {
      for (const auto& answer : said_sound) {
        fault(answer + " while " + std::to_string(lost.size()) + " checkpoint(s) cannot be restored");
      }
    }
    said_sound.clear();

    // A changed turn, numbered above everything before it.
    auto next = commit("scene-after-the-damage-" + row.file + row.damage, "a turn after the damage");
    if (next && *next) {
      if ((*next)->seq <= highest) {
        fault("the turn answered committed " + std::to_string((*next)->seq) + " at or below the head " +
              std::to_string(highest));
      }
    } else if (next) {
      fault("the turn answered nothing");
    } else {
      failed("turn", next.error().text());
      if (rebuilt_marker) fault("the turn failed over a damaged level marker: " + next.error().text());
      // A restore left a head to commit on: the turn after it commits (and its puts into a
      // damaged bucket file of the immutable store go beside the file).
      if (restored_any && (puts_go_beside || !names_file(next.error().text()))) {
        fault("the turn after a restore failed: " + next.error().text());
      }
    }
    // Started again, verified, every checkpoint read back.
    (void)engine_->flush_library();
    make_engine();
    const auto third = verify("verify 3");
    // An intact answer is held to it: every checkpoint reads back.
    if (third && third->intact) {
      const auto lost_later = restore_all("read", false);
      if (!lost_later.empty()) {
        fault("verify 3 intact while " + std::to_string(lost_later.size()) + " checkpoint(s) cannot be restored");
      }
    }
    said_sound.clear();
    if (fs::exists(root_ / ".quarantine")) fault("the project was moved aside");

    // The file put back, where the program left it as it was damaged.
    (void)engine_->flush_library();
    engine_.reset();
    bool as_damaged = false;
    switch (damage) {
      case Damage::deleted: as_damaged = !fs::exists(fs::symlink_status(target)); break;
      case Damage::emptied: as_damaged = fs::is_regular_file(target) && fs::file_size(target) == 0; break;
      case Damage::cut:
      case Damage::flipped: as_damaged = fs::is_regular_file(target) && read_file(target) == damaged_bytes; break;
      case Damage::folder: as_damaged = fs::is_directory(fs::symlink_status(target)) && fs::is_empty(target); break;
    }
    if (rebuilt_marker) {
      // Written again whole, as the store writes a marker ("LVNO", 16 bytes), and left there.
      const std::string marker = fs::is_regular_file(fs::symlink_status(target)) ? read_file(target) : std::string();
      if (as_damaged || marker.size() != 16 || marker.compare(0, 4, "LVNO") != 0) {
        fault("the damaged level marker was not written again");
      }
    } else if (!as_damaged && std::regex_search(row.file, std::regex(kStoreIndexFile))) {
      // A store's index file is never written anew over what it lost: a layout of the store's
      // own there would hide the entries the file held once a whole copy is put back.
      fault("the store wrote its damaged index file anew");
    } else if (!as_damaged) {
      note("the program wrote the file again");
    } else {
      fs::remove_all(target, ignored);
      write_file(target, original);
      fs::permissions(target, original_perms, ignored);
    }
    make_engine();
    check_listing("list after the file is back");
    const auto back = restore_all("read after the file is back", false);
    for (const auto& id : back) {
      for (const auto& [checkpoint, content] : made_) {
        if (checkpoint.id == id) fault("with the file back, checkpoint " + std::to_string(checkpoint.seq) + " is lost");
      }
    }
    auto after = engine_->verify_checkpoint_store(project_, true, true);
    if (!after) {
      fault("with the file back, verify fails: " + after.error().text());
    } else if (!after->intact && back.empty()) {
      note("with the file back, verify still names: " + after->message.value_or(""));
    }
    if (fs::exists(root_ / ".quarantine")) fault("the project was moved aside");
    (void)engine_->flush_library();
    engine_.reset();
    return row;
  }

 private:
  fs::path project_dir() const { return root_ / project_.text(); }

  // Every regular file of the project's folder in the copy rows start from, sorted.
  void list_files() {
    files_.clear();
    const fs::path project = pristine_ / "data" / "kestrine-checkpoints" / project_.text();
    for (const auto& entry : fs::recursive_directory_iterator(project)) {
      std::error_code error;
      if (entry.is_regular_file(error) && !entry.is_symlink(error)) files_.push_back(entry.path().lexically_relative(project));
    }
    std::sort(files_.begin(), files_.end());
  }

  // The bucket files of the immutable store without which the library cannot begin its history
  // walk: one that indexes the newest state and a head-history record that leads past it (the one
  // naming it or the one naming the head before it; and so on down while the states below are in
  // the file too). Over such a file nothing reaches the older checkpoints, so the listing and every
  // restore fail naming the file, as they may. Checked: the newest record, as worked out from the
  // heads, is indexed by a bucket file.
  bool find_walk_files() {
    walk_files_.clear();
    std::vector<std::string> heads;
    for (const auto& made : made_) heads.push_back(made.first.id);
    const std::vector<std::string> records = head_history_records(heads);
    if (records.size() != heads.size() || heads.empty()) return false;
    const fs::path project = pristine_ / "data" / "kestrine-checkpoints" / project_.text();
    bool newest_indexed = false;
    for (const fs::path& file : files_) {
      if (!std::regex_search(file.string(), std::regex(kImmutableBucketFile))) continue;
      const std::set<std::string> indexed = indexed_by(project / file);
      newest_indexed = newest_indexed || indexed.contains(records.back());
      for (std::size_t k = heads.size(); k-- > 0 && indexed.contains(heads[k]);) {
        if (indexed.contains(records[k]) || (k > 0 && indexed.contains(records[k - 1]))) {
          walk_files_.insert(file.string());
          break;
        }
      }
    }
    if (!newest_indexed) std::cerr << "no bucket file indexes the newest head-history record " << records.back() << "\n";
    return newest_indexed;
  }

  // The last row's folder moved out of the way and removed beside the next row.
  void set_aside_live() {
    std::error_code error;
    if (!fs::exists(live_, error)) return;
    const fs::path aside = temp_ / ("done-" + std::to_string(++set_aside_));
    fs::rename(live_, aside, error);
    if (error) {
      fs::remove_all(live_, error);
      return;
    }
    remover_.remove(aside);
  }

  void make_engine() {
    engine_.reset();
    EngineOptions options;
    options.operations = engine_operations();
    options.file_ops = &ops_;
    options.clock = &clock_;
    engine_ = std::make_unique<CheckpointEngine>(root_, std::move(options));
  }

  StoreResult<std::optional<Checkpoint>> commit(const std::string& content, const std::string& prompt) {
    write_file(blend_, content);
    const fs::path staged = temp_ / "staged.blend";
    write_file(staged, content);
    CommitRequest request;
    request.blend_path = blend_.string();
    request.prompt = prompt;
    request.executed_code = {"bpy.ops.mesh.primitive_cube_add()  # " + prompt};
    request.turn_id = "turn";
    request.chat_id = "chat";
    request.blender_version = "4.2.0";
    return engine_->commit_checkpoint(request, staged);
  }

  fs::path temp_, live_, pristine_, root_, blend_;
  ProjectId project_ = checked_id(std::string(32, '0'));
  FaultyFileOps ops_;
  common::ManualClock clock_;
  std::unique_ptr<CheckpointEngine> engine_;
  std::vector<std::pair<Checkpoint, std::string>> made_;
  std::vector<fs::path> files_;
  std::set<std::string> walk_files_;
  std::uint64_t set_aside_ = 0;
  FolderRemover remover_;
};

fs::path temporary_folder(const char* prefix) {
  const char* tmp = ::getenv("TMPDIR");
  std::string base = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) return {};
  return base;
}

// The worker's part: "k/K:output:pristine", the project to copy being the first process's.
int run_worker(const std::string& spec) {
  const auto slash = spec.find('/');
  const auto colon = spec.find(':');
  const auto second_colon = spec.find(':', colon + 1);
  const int index = std::stoi(spec.substr(0, slash));
  const int count = std::stoi(spec.substr(slash + 1, colon - slash - 1));
  const fs::path output = spec.substr(colon + 1, second_colon - colon - 1);
  const fs::path pristine = spec.substr(second_colon + 1);
  const fs::path folder = temporary_folder("ck-damage-campaign");
  std::ofstream out(output, std::ios::trunc);
  // Scoped: its folders are removed before the worker's own folder goes.
  {
    CampaignWorker worker(folder);
    if (!worker.adopt(pristine)) {
      out << "!build\tthe six turns could not be read back from " << pristine.string() << "\n";
      return 1;
    }
    out << "#files\t" << worker.files().size() << "\n";
    // A pattern of files to run alone (for looking into a row; the suite runs every file).
    const char* only = ::getenv("VELLUMO_DAMAGE_CAMPAIGN_FILES");
    std::size_t row_number = 0;
    for (const fs::path& file : worker.files()) {
      if (only != nullptr && !std::regex_search(file.string(), std::regex(only))) continue;
      for (const Damage damage : chosen_damages()) {
        if (static_cast<int>(row_number++ % static_cast<std::size_t>(count)) != index) continue;
        const RowResult row = worker.run_row(file, damage);
        out << row.file << "\t" << row.damage << "\t";
        for (std::size_t i = 0; i < row.faults.size(); ++i) out << (i ? " | " : "") << row.faults[i];
        out << "\t";
        for (std::size_t i = 0; i < row.notes.size(); ++i) out << (i ? " | " : "") << row.notes[i];
        out << "\n";
        out.flush();
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!line.empty() && line.back() == separator) parts.emplace_back();
  return parts;
}

TEST(DamageCampaign, EveryFileOfAProjectEveryDamage) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no files";
  if (const char* spec = ::getenv(kWorkerVariable)) {
    ASSERT_EQ(run_worker(spec), 0);
    return;
  }
  const fs::path folder = temporary_folder("ck-damage-campaign-rows");
  ASSERT_FALSE(folder.empty());
  const auto started = std::chrono::steady_clock::now();
  // The one project every worker copies.
  const fs::path built_in = temporary_folder("ck-damage-campaign-project");
  ASSERT_FALSE(built_in.empty());
  std::optional<CampaignWorker> builder;
  builder.emplace(built_in);
  ASSERT_TRUE(builder->build()) << "the six turns failed";
  const fs::path pristine = builder->pristine();
  const std::size_t files_found = builder->files().size();
  const int worker_count = chosen_workers();
  const std::vector<Damage> damages = chosen_damages();
  ASSERT_FALSE(damages.empty()) << kDamagesVariable << " names no damage";
  std::vector<pid_t> workers;
  std::vector<fs::path> outputs;
  const std::string worker_prefix = std::string(kWorkerVariable) + "=";
  for (int k = 0; k < worker_count; ++k) {
    outputs.push_back(folder / ("rows-" + std::to_string(k) + ".tsv"));
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with(worker_prefix)) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back(worker_prefix + std::to_string(k) + "/" + std::to_string(worker_count) + ":" +
                       outputs.back().string() + ":" + pristine.string());
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DamageCampaign.EveryFileOfAProjectEveryDamage";
    std::string quiet = "--gtest_brief=1";
    char* argv[] = {self.data(), filter.data(), quiet.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const fs::path log = folder / ("worker-" + std::to_string(k) + ".log");
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    workers.push_back(pid);
  }
  // Bounded: a worker that hangs is killed and its rows fail (a sanitized build runs slower).
  const auto deadline = started + std::chrono::minutes(20 * vellumo::tests::kSanitizerSlowdown);
  for (std::size_t k = 0; k < workers.size(); ++k) {
    int status = 0;
    while (::waitpid(workers[k], &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(workers[k], SIGKILL);
        ::waitpid(workers[k], &status, 0);
        ADD_FAILURE() << "worker " << k << " hung";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "worker " << k << " ended badly; its log:\n" << read_file(folder / ("worker-" + std::to_string(k) + ".log"));
  }

  // The matrix: a file a line, a damage a column.
  std::map<std::string, std::map<std::string, std::string>> cells;
  std::vector<std::string> details;
  std::set<std::string> file_counts;
  int rows = 0, failing = 0, known = 0;
  for (const fs::path& output : outputs) {
    std::istringstream lines(read_file(output));
    std::string line;
    while (std::getline(lines, line)) {
      const auto parts = split(line, '\t');
      if (parts.size() >= 2 && parts[0] == "#files") {
        file_counts.insert(parts[1]);
        continue;
      }
      if (parts.size() >= 2 && parts[0] == "!build") {
        ADD_FAILURE() << "a worker could not build its project";
        continue;
      }
      if (parts.size() < 4) continue;
      ++rows;
      const std::string& file = parts[0];
      const std::string& damage = parts[1];
      const std::string& faults = parts[2];
      const std::string& notes = parts[3];
      std::string cell = notes.starts_with("n/a") ? "n/a" : "ok";
      std::vector<std::string> open;
      std::set<std::string> reasons;
      for (const auto& one : split(faults, '|')) {
        std::string text = one;
        while (!text.empty() && text.front() == ' ') text.erase(text.begin());
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (text.empty()) continue;
        if (const KnownFault* listed = known_fault(file, text)) {
          reasons.insert(listed->reason);
        } else {
          open.push_back(text);
        }
      }
      if (!open.empty()) {
        cell = "FAIL";
        ++failing;
        std::string joined;
        for (const auto& text : open) joined += (joined.empty() ? "" : " | ") + text;
        details.push_back(file + " " + damage + ": " + joined + "\n      notes: " + notes);
        ADD_FAILURE() << file << " " << damage << ": " << joined << "\n  notes: " << notes;
      } else if (!reasons.empty()) {
        cell = "known";
        ++known;
        std::string joined;
        for (const auto& text : reasons) joined += (joined.empty() ? "" : "; ") + text;
        details.push_back(file + " " + damage + " (known: " + joined + ")");
      }
      cells[file][damage] = cell;
    }
  }
  // Every worker went through the one list of files.
  EXPECT_EQ(file_counts, std::set<std::string>{std::to_string(files_found)}) << "the workers found other files";
  std::ostringstream matrix;
  matrix << "damage campaign: " << rows << " rows (" << failing << " failing, " << known
         << " failing only by known faults of the store), " << files_found << " files found, damages:";
  for (const Damage damage : damages) matrix << " " << damage_name(damage);
  matrix << ", " << worker_count << " workers, in "
         << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
         << " s\n";
  matrix << std::left << std::setw(56) << "file";
  for (const Damage damage : damages) matrix << std::setw(9) << damage_name(damage);
  matrix << "\n";
  for (const auto& [file, row] : cells) {
    matrix << std::setw(56) << file;
    for (const Damage damage : damages) {
      const auto found = row.find(damage_name(damage));
      matrix << std::setw(9) << (found == row.end() ? "-" : found->second);
    }
    matrix << "\n";
  }
  for (const auto& detail : details) matrix << "  " << detail << "\n";
  std::cout << matrix.str() << std::flush;
  EXPECT_GT(rows, 0);
  // Every row of the list was run: a worker that stopped early left rows out.
  if (::getenv("VELLUMO_DAMAGE_CAMPAIGN_FILES") == nullptr) {
    EXPECT_EQ(static_cast<std::size_t>(rows), files_found * damages.size()) << "rows were left out";
  }
  builder.reset();
  std::error_code ignored;
  fs::remove_all(built_in, ignored);
  if (!HasFailure()) fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
