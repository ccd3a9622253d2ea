// Over the library: every file of a project's folder, found at run time, damaged in each of the
// shared kinds (tests/kestrine/storage/file_damage.h: deleted, emptied, cut to half, one byte
// flipped in the middle, replaced by a folder, put back as an older whole copy from a snapshot
// taken turns earlier, replaced by a sibling's copy, replaced by a link to nothing, to itself or
// to a whole copy outside the repository), and replaced by what no read takes for a file (a FIFO,
// a socket, the file with every permission taken away), each on its own copy of the folder. For every row the
// project is started, listed, verified twice, every checkpoint restored, a changed turn made (and
// the retention read and pass that follow every turn), the engine started again, verified and
// listed; then the file is put back and everything must be as before.
//
// Beside the files six clean turns leave, the campaign damages the files that exist only once a
// damage was found or repaired (the damage record and its mark, a bucket's beside file, a level
// marker or a small file written again, whatever else a repair writes): they are found by running
// the rows and listing the folder afterwards, against the files a row without damage leaves. Each
// is damaged in its turn on the state the row that made it leaves, the row replayed to get there.
//
// The judge holds every row to a small model of what the program acknowledged (each checkpoint
// with its scene, its number, the user's files) and of what the damaged file held: nothing is
// moved aside and no new history begins; no listing that answers leaves out a checkpoint
// acknowledged before it; no checkpoint number is given to two checkpoints; no answer says
// "committed" at or below the head, nor ok, intact or unchanged while an acknowledged checkpoint
// cannot be restored; every checkpoint that verify does not name restores byte-exact, and so does
// every checkpoint whose scene reads back whole unless its restore needs the damaged file; a turn
// after a restore commits; every failure names the file or a checkpoint; no file of the user's is
// gone or changed after an answer of ok, and nothing writes through a link to a copy outside. A
// store's level marker is written again from its group's bucket files: every checkpoint restores
// over it, the turn commits, and the marker is whole on disk.
//
// The first process builds the six-turn project once (copying the folder after turns 2 and 4,
// the snapshots older copies come from) and lists its files; worker processes of this program
// each take every K-th row of that one list, each row on its own copy of the same project; then
// they take every K-th row of the files the first rows made; the first process prints the matrix.
// The damages a run covers can be narrowed (VELLUMO_DAMAGE_CAMPAIGN_DAMAGES): the suite runs one
// entry per damage, side by side.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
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
// How many worker processes a run starts (three unless set: the entries of the suite start three
// each).
constexpr const char* kWorkersVariable = "VELLUMO_DAMAGE_CAMPAIGN_WORKERS";
constexpr int kDefaultWorkers = 3;

using Damage = kestrine::storage::testing::FileDamage;
using kestrine::storage::testing::damage_name;
using kestrine::storage::testing::DamageSources;
using kestrine::storage::testing::file_role;

// Every damage the campaign knows: the shared kinds, then those that leave no file a read takes.
std::vector<Damage> all_damages() {
  std::vector<Damage> all(std::begin(kestrine::storage::testing::kFileDamages),
                          std::end(kestrine::storage::testing::kFileDamages));
  all.insert(all.end(), std::begin(kestrine::storage::testing::kNotAFileDamages),
             std::end(kestrine::storage::testing::kNotAFileDamages));
  return all;
}

// `from` copied to `to` as it stands: links as links, a FIFO or a socket made again as one (a
// plain copy refuses them), a file one has no right to read copied with its permissions.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path target = to / it->path().lexically_relative(from);
    const auto status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), target);
    } else if (fs::is_directory(status)) {
      fs::create_directories(target);
    } else if (fs::is_fifo(status)) {
      if (::mkfifo(target.c_str(), 0644) != 0) {
        throw fs::filesystem_error("cannot make a FIFO", target, std::error_code(errno, std::generic_category()));
      }
    } else if (fs::is_socket(status)) {
      kestrine::storage::testing::make_socket_file(target);
    } else if (fs::is_regular_file(status)) {
      const fs::perms perms = status.permissions();
      if ((perms & fs::perms::owner_read) == fs::perms::none) {
        fs::permissions(it->path(), fs::perms::owner_read, fs::perm_options::add);
        fs::copy_file(it->path(), target);
        fs::permissions(it->path(), perms);
        fs::permissions(target, perms);
      } else {
        fs::copy_file(it->path(), target);
      }
    }
  }
}

// The damages this run covers.
std::vector<Damage> chosen_damages() {
  const char* named = ::getenv(kDamagesVariable);
  std::vector<Damage> chosen;
  for (const Damage damage : all_damages()) {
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

// Faults mended elsewhere: a file pattern (matched against the path below the project's folder), a
// pattern of the damage's name, a pattern of the fault's text, and the reason. A row whose every
// fault is listed here is shown as known; a row with any other fault fails.
struct KnownFault {
  const char* file;
  const char* damage;
  const char* fault;
  const char* reason;
};
// A fault found and not yet mended goes here with its reason, so that the suite can land while it
// is open; the list is meant to end empty.
const std::vector<KnownFault> kKnownFaults = {};

const KnownFault* known_fault(const std::string& file, const std::string& damage, const std::string& fault) {
  for (const KnownFault& known : kKnownFaults) {
    if (*known.reason == '\0') continue;
    if (!std::regex_search(file, std::regex(known.file))) continue;
    if (!std::regex_search(damage, std::regex(known.damage))) continue;
    if (!std::regex_search(fault, std::regex(known.fault))) continue;
    return &known;
  }
  return nullptr;
}

struct RowResult {
  std::string file;
  std::string damage;
  // For a file a damage made: the row that made it ("<file> <damage>"); empty for the others.
  std::string base;
  std::vector<std::string> faults;
  std::vector<std::string> notes;
  // The files the damage or its repair made, as the folder holds them once the row's steps are
  // done: (path, "new") for a kind of file a row without damage never leaves, (path, "rewritten")
  // for the damaged file written again.
  std::vector<std::pair<std::string, std::string>> made;
};

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  if (text.size() > 300) text = text.substr(0, 300) + "...";
  return text;
}

// The model a row is judged against: every checkpoint the program acknowledged, with the scene it
// holds, in the order acknowledged; and the ones whose scene no longer read back when the row's
// damage was done (a damage before it took them: they stay listed and named, never restored).
struct Model {
  std::vector<std::pair<Checkpoint, std::string>> acknowledged;
  std::set<std::string> lost_before;
  // The file an earlier damage left damaged (a failure may name it instead of the row's own).
  std::optional<fs::path> damaged_before;

  // Whether `text` names a checkpoint acknowledged, or the file damaged before.
  bool names_damage(const std::string& text) const;

  bool has(const std::string& id) const {
    return std::any_of(acknowledged.begin(), acknowledged.end(), [&](const auto& a) { return a.first.id == id; });
  }
  void acknowledge(const Checkpoint& checkpoint, const std::string& scene) {
    if (!has(checkpoint.id)) acknowledged.emplace_back(checkpoint, scene);
  }
  // The acknowledged checkpoint numbered highest: the head the program stands on.
  const std::pair<Checkpoint, std::string>& newest() const {
    return *std::max_element(acknowledged.begin(), acknowledged.end(),
                             [](const auto& a, const auto& b) { return a.first.seq < b.first.seq; });
  }
};

// Whether `text` names `file` (a path below the project's folder): by its folder and name, or by
// its name where that is long enough to tell.
bool names_path(const std::string& text, const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string tail = (file.parent_path().filename() / file.filename()).string();
  return text.find(tail) != std::string::npos || (name.size() >= 6 && text.find(name) != std::string::npos);
}

bool Model::names_damage(const std::string& text) const {
  if (damaged_before && names_path(text, *damaged_before)) return true;
  return std::any_of(acknowledged.begin(), acknowledged.end(),
                     [&](const auto& made) { return text.find(made.first.id) != std::string::npos; });
}

// The user's files beside the scene, which no answer of the program may take or change.
const std::map<std::string, std::string>& user_files() {
  static const std::map<std::string, std::string> files = {{"wood.png", "PNG-the-user's-texture"},
                                                           {"notes.txt", "the user's notes"}};
  return files;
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

  // The six turns (see `six_scenes`), a label and a thumbnail after the third and again at the
  // end (so that the files they live in have older copies), the retention set through the
  // program after the first turn and raised after the fifth (more than the project ever holds,
  // so that none is dropped; its record has an older copy), the folder copied after turns 2 and
  // 4; a second project of two turns beside (the sibling of every file of a project's own); then
  // everything written out and the copy every row starts from.
  bool build() {
    fs::create_directories(root_);
    const std::vector<std::string> scenes = six_scenes();
    make_engine();
    for (std::size_t turn = 0; turn < scenes.size(); ++turn) {
      auto made = commit(scenes[turn], "turn " + std::to_string(turn + 1));
      if (!made || !*made) return false;
      made_.emplace_back(**made, scenes[turn]);
      if (turn + 1 == 1 && !engine_->set_retention_keep(project_, kKeptFirst)) return false;
      if (turn + 1 == 5 && !engine_->set_retention_keep(project_, kKeptLater)) return false;
      if (turn + 1 == 3 && !label_and_picture(made_[1].first.id, "the edit", "PNG-shot")) return false;
      if (turn + 1 == 2 || turn + 1 == 4) {
        // A copy as a backup tool takes it of the folder in use.
        if (!engine_->flush_library()) return false;
        fs::copy(live_, snapshot_folder(turn + 1), fs::copy_options::recursive);
      }
    }
    if (!label_and_picture(made_[4].first.id, "the other", "PNG-another-shot")) return false;
    const fs::path user_scene = blend_;
    blend_ = temp_ / "art" / "other.blend";
    for (int turn = 1; turn <= 2; ++turn) {
      auto made = commit(pseudo_random_bytes(40'000, 20 + turn), "the other project's turn " + std::to_string(turn));
      if (!made || !*made) return false;
    }
    // Its retention set too, so that its record is the sibling of this project's.
    const ProjectId other = checked_id(core::checkpoints::records::project_id_for_path(blend_.string()));
    if (!engine_->set_retention_keep(other, kKeptFirst)) return false;
    blend_ = user_scene;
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
  // ship.blend, and its snapshots beside), taken as this worker's own: copied, its folder named
  // for this worker's scene, its project.json and the copy of it naming that scene, and the
  // records of the newest checkpoint and the newest acknowledged turn naming this worker's
  // project (their checks made again), as the engine would have laid it out here; nothing else
  // names the scene. Every row copies it, so every worker of a run works
  // through the same files. Then the row without damage, whose files tell the kinds a clean row
  // leaves.
  bool adopt(const fs::path& built) {
    if (!adopt_tree(built, pristine_)) return false;
    for (const int turn : kSnapshotTurns) {
      if (!adopt_tree(built.parent_path() / snapshot_folder(turn).filename(), snapshot_folder(turn))) return false;
    }
    std::error_code ignored;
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
    if (!find_walk_files()) return false;
    for (const fs::path& file : files_) clean_roles_.insert(file_role(file));
    clean_row_ = run_row(std::nullopt, Damage::deleted);
    return true;
  }

  const fs::path& pristine() const { return pristine_; }
  const std::vector<fs::path>& files() const { return files_; }
  // The row without damage, run by `adopt`.
  const RowResult& clean_row() const { return clean_row_; }

  // The row of `file` damaged by `damage` on the project of six clean turns; none: the row
  // without damage. A file the damage or its repair made, of a kind no other row of the run has
  // claimed yet (`claims`: a folder the workers share), is damaged in turn by every damage of the
  // run on the state this row leaves, its rows kept for `take_made_rows`.
  RowResult run_row(const std::optional<fs::path>& file, Damage damage, const fs::path& claims = {}) {
    RowResult row;
    row.file = file ? file->string() : "(none)";
    row.damage = file ? damage_name(damage) : "none";
    for (fs::path& folder : std::exchange(leftovers_, {})) remover_.remove(std::move(folder));
    std::error_code ignored;
    fs::remove_all(before_turn_folder(), ignored);
    start_live();
    Model model = clean_model();
    if (!file) {
      run_steps(row, std::nullopt, model, "scene-after-a-clean-row");
      for (const fs::path& left : regular_files(project_dir())) clean_roles_.insert(file_role(left));
      return row;
    }
    const DamageSources sources = kestrine::storage::testing::damage_sources(
        pristine_store(), fs::path(project_.text()) / *file, snapshot_stores(), snapshot_names(), outside_folder());
    Damaged damaged;
    if (!damage_live(row, *file, damage, sources, damaged)) return row;
    run_steps(row, *file, model, "scene-after-the-damage-" + row.file + row.damage, before_turn_folder());
    find_made(row, *file, damage, damaged.bytes);
    bool saved = false;
    for (const auto& [made, how] : row.made) {
      if (claims.empty() || !claim(claims, file_role(made) + " " + how)) continue;
      if (!saved) save_state(model);
      saved = true;
      for (const Damage other : chosen_damages()) {
        made_rows_.push_back(run_made_row(made, how, row.file + " " + row.damage, other));
      }
    }
    if (saved) restore_state();
    put_back(row, *file, damage, damaged, model);
    return row;
  }

  // The rows of made files run since the last call.
  std::vector<RowResult> take_made_rows() { return std::exchange(made_rows_, {}); }

 private:
  static constexpr int kSnapshotTurns[] = {4, 2};  // newest first
  // The retention set after the first turn and after the fifth.
  static constexpr std::uint64_t kKeptFirst = 40;
  static constexpr std::uint64_t kKeptLater = 50;

  // Claims `key` for this worker: false where another row claimed it first.
  static bool claim(const fs::path& claims, const std::string& key) {
    const fs::path file = claims / sha256_hex(key);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = key + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    return written == static_cast<ssize_t>(text.size());
  }

  // The state a row's steps left (the project's folder, the user's scene, the model), and the
  // folder copied before its turn, kept while the rows of the files it made run.
  void save_state(const Model& model) {
    std::error_code ignored;
    fs::remove_all(state_folder(), ignored);
    fs::create_directories(state_folder());
    copy_folder(project_dir(), state_folder() / "project");
    fs::remove_all(state_folder() / "before-turn", ignored);
    fs::rename(before_turn_folder(), state_folder() / "before-turn", ignored);
    state_scene_ = read_file(blend_);
    state_model_ = model;
  }
  // The saved state back in the live folder.
  void restore_state() {
    engine_.reset();
    std::error_code ignored;
    set_aside_live();
    fs::create_directories(root_);
    copy_folder(state_folder() / "project", project_dir());
    write_file(blend_, state_scene_);
    for (const auto& [name, bytes] : user_files()) write_file(blend_.parent_path() / name, bytes);
  }
  fs::path state_folder() const { return temp_ / "state"; }

  // The row of `made` (a file the row `base` made, "new" or "rewritten") damaged by `damage` on
  // the state that row left; its older copy is the one in the folder copied before that row's
  // turn.
  RowResult run_made_row(const std::string& made, const std::string& how, const std::string& base, Damage damage) {
    RowResult row;
    row.file = made;
    row.damage = damage_name(damage);
    row.base = base + " (" + how + ")";
    restore_state();
    Model model = state_model_;
    model.damaged_before = fs::path(base.substr(0, base.find(' ')));
    // What the state holds: the acknowledged checkpoints whose scene no longer reads back.
    make_engine();
    for (const auto& [checkpoint, scene] : model.acknowledged) {
      const fs::path out = temp_ / "read-back.blend";
      std::error_code ignored;
      fs::remove(out, ignored);
      if (!engine_->write_checkpoint_scene(project_, checkpoint.id, out) || read_file(out) != scene) {
        model.lost_before.insert(checkpoint.id);
      }
    }
    (void)engine_->flush_library();
    engine_.reset();
    if (!model.lost_before.empty()) {
      row.notes.push_back(std::to_string(model.lost_before.size()) + " checkpoint(s) lost before, by the row that made the file");
    }
    const DamageSources sources = kestrine::storage::testing::damage_sources(
        root_, fs::path(project_.text()) / made, {state_folder() / "before-turn"},
        {"before the turn of the row that made it"}, outside_folder());
    Damaged damaged;
    if (!damage_live(row, made, damage, sources, damaged)) return row;
    run_steps(row, fs::path(made), model, "scene-after-the-damage-" + row.file + row.damage + row.base);
    put_back(row, made, damage, damaged, model);
    return row;
  }

  bool label_and_picture(const std::string& id, const std::string& label, const std::string& picture) {
    if (!engine_->relabel_checkpoint(project_, id, label)) return false;
    write_file(temp_ / "shot.png", picture);
    engine_->copy_thumbnail(project_, id, temp_ / "shot.png");
    return true;
  }

  struct Damaged {
    std::string original;
    fs::perms perms = fs::perms::none;
    std::string bytes;
  };

  fs::path project_dir() const { return root_ / project_.text(); }
  fs::path pristine_store() const { return pristine_ / "data" / "kestrine-checkpoints"; }
  fs::path pristine_project() const { return pristine_store() / project_.text(); }
  fs::path snapshot_folder(int turn) const { return temp_ / ("after-turn-" + std::to_string(turn)); }
  std::vector<fs::path> snapshot_stores() const {
    std::vector<fs::path> folders;
    for (const int turn : kSnapshotTurns) folders.push_back(snapshot_folder(turn) / "data" / "kestrine-checkpoints");
    return folders;
  }
  std::vector<std::string> snapshot_names() const {
    std::vector<std::string> names;
    for (const int turn : kSnapshotTurns) names.push_back("after turn " + std::to_string(turn));
    return names;
  }
  // Where a row's link to a copy outside the repository finds the copy: a folder of the row's own,
  // removed when the next row of the six turns begins.
  fs::path outside_folder() {
    leftovers_.push_back(temp_ / ("outside-" + std::to_string(++outside_count_)));
    return leftovers_.back();
  }
  // The project folder as a row left it before its turn.
  fs::path before_turn_folder() const { return temp_ / "before-turn"; }

  // `built` (a folder holding data/kestrine-checkpoints/ with the project of its scene and
  // another) copied to `into`, its project as this worker's; the other as it is.
  bool adopt_tree(const fs::path& built, const fs::path& into) {
    const fs::path built_root = built / "data" / "kestrine-checkpoints";
    const std::string built_scene = (built.parent_path() / "art" / "ship.blend").string();
    const std::string built_project = core::checkpoints::records::project_id_for_path(built_scene);
    if (!fs::is_directory(built_root / built_project)) return false;
    fs::create_directories(into / "data" / "kestrine-checkpoints");
    for (const auto& entry : fs::directory_iterator(built_root)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) continue;
      fs::copy(entry.path(), into / "data" / "kestrine-checkpoints" / (name == built_project ? project_.text() : name),
               fs::copy_options::recursive);
    }
    const fs::path folder = into / "data" / "kestrine-checkpoints" / project_.text();
    for (const char* name : {"project.json", "project_copy.json"}) {
      const fs::path meta = folder / name;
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
    }
    namespace layer = ::vellumo::core::records;
    auto adopt_record = [&]<typename Record>(const fs::path& file, std::string (*check)(const Record&)) {
      if (!fs::exists(file)) return true;
      auto record = layer::read_text<Record>(read_file(file));
      if (!record || record->project_id != built_project) return false;
      record->project_id = project_.text();
      record->check = check(*record);
      write_file(file, layer::to_pretty(*record));
      return true;
    };
    return adopt_record(folder / "newest_checkpoint.json",
                        static_cast<std::string (*)(const core::checkpoints::records::NewestCheckpointRecord&)>(
                            &core::checkpoints::records::newest_checkpoint_check)) &&
           adopt_record(folder / "acknowledged_turn.json", &core::checkpoints::records::acknowledged_turn_check) &&
           adopt_record(folder / "retention.json", &core::checkpoints::records::retention_witness_check);
  }

  Model clean_model() const {
    Model model;
    for (const auto& [checkpoint, scene] : made_) model.acknowledge(checkpoint, scene);
    return model;
  }

  // A fresh copy of the six turns in the live folder, the user's files beside the scene.
  void start_live() {
    engine_.reset();
    set_aside_live();
    fs::copy(pristine_, live_, fs::copy_options::recursive);
    write_file(blend_, "scene-user");
    for (const auto& [name, bytes] : user_files()) write_file(blend_.parent_path() / name, bytes);
  }

  // `file` of the live project damaged by `damage`: false (the reason noted) where the damage
  // cannot apply to it.
  bool damage_live(RowResult& row, const fs::path& file, Damage damage, const DamageSources& sources, Damaged& damaged) {
    const fs::path target = project_dir() / file;
    damaged.original = read_file(target);
    damaged.perms = fs::status(target).permissions();
    if (auto reason = kestrine::storage::testing::not_applicable(damaged.original, damage, sources)) {
      row.notes.push_back("n/a: " + *reason);
      return false;
    }
    if (damage == Damage::older) row.notes.push_back("the copy taken " + sources.older_from);
    if (damage == Damage::sibling) row.notes.push_back("the copy of " + sources.sibling_from.string());
    damaged.bytes = kestrine::storage::testing::damage_file(target, damaged.original, damage, sources);
    return true;
  }

  // Every regular file below `folder`, as paths below it, sorted.
  static std::vector<fs::path> regular_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      std::error_code kind;
      if (it->is_regular_file(kind) && !it->is_symlink(kind)) found.push_back(it->path().lexically_relative(folder));
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The files the row's damage or its repair made: a kind of file no clean row leaves, and the
  // damaged file written again.
  void find_made(RowResult& row, const fs::path& file, Damage damage, const std::string& damaged) {
    for (const fs::path& left : regular_files(project_dir())) {
      if (!clean_roles_.contains(file_role(left))) row.made.emplace_back(left.string(), "new");
    }
    const fs::path target = project_dir() / file;
    if (fs::is_regular_file(fs::symlink_status(target)) &&
        !kestrine::storage::testing::still_damaged(target, damage, damaged)) {
      row.made.emplace_back(file.string(), "rewritten");
    }
  }

  // The steps of a row over the live folder, damaged at `file` (none: no damage),
  // judged into `row` against `model`, which they extend with what the program acknowledges; the
  // changed turn commits `turn_scene`. Where `before_turn` is given, the project folder is copied
  // there before the turn.
  void run_steps(RowResult& row, const std::optional<fs::path>& file, Model& model, const std::string& turn_scene,
                 const fs::path& before_turn = {}) {
    auto fault = [&](const std::string& text) { row.faults.push_back(one_line(text)); };
    auto note = [&](const std::string& text) { row.notes.push_back(one_line(text)); };
    std::error_code ignored;
    const std::string relative = file ? file->string() : std::string();
    // Whether a failure's text names the damaged file or a checkpoint.
    auto names_file = [&](const std::string& text) { return file && names_path(text, *file); };
    auto names_damage = [&](const std::string& text) { return names_file(text) || model.names_damage(text); };
    // The numbers given, each to one checkpoint only.
    std::map<std::uint64_t, std::string> numbers;
    for (const auto& [checkpoint, scene] : model.acknowledged) numbers[checkpoint.seq] = checkpoint.id;
    auto numbered = [&](const Checkpoint& checkpoint, const std::string& where) {
      auto [at, added] = numbers.emplace(checkpoint.seq, checkpoint.id);
      if (!added && at->second != checkpoint.id) {
        fault(where + " gave the number " + std::to_string(checkpoint.seq) + " to " + checkpoint.id +
              ", already given to " + at->second);
      }
    };
    // The user's files beside the scene, after an answer of ok.
    auto user_files_whole = [&](const std::string& where) {
      for (const auto& [file_name, bytes] : user_files()) {
        const fs::path path = blend_.parent_path() / file_name;
        if (!fs::is_regular_file(fs::symlink_status(path))) {
          fault(where + " answered ok and the user's " + file_name + " is gone");
        } else if (read_file(path) != bytes) {
          fault(where + " answered ok and the user's " + file_name + " changed");
        }
      }
      if (!fs::is_regular_file(fs::symlink_status(blend_))) fault(where + " answered ok and the user's scene is gone");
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
    std::uint64_t highest = model.newest().first.seq;
    // A listing that answers lists every checkpoint acknowledged before it.
    auto check_listing = [&](const std::string& where) {
      auto listed = engine_->load_checkpoint_history(project_);
      if (!listed) {
        failed(where, listed.error().text());
        return;
      }
      for (const auto& [checkpoint, content] : model.acknowledged) {
        if (std::none_of(listed->begin(), listed->end(), [&](const Checkpoint& c) { return c.id == checkpoint.id; })) {
          fault(where + " lists " + std::to_string(listed->size()) + " checkpoints without " +
                std::to_string(checkpoint.seq) + ", and no error");
        }
      }
      for (const auto& entry : *listed) {
        numbered(entry, where);
        highest = std::max(highest, entry.seq);
      }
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
    // Each acknowledged checkpoint read back (written out, or restored through the program); the
    // ones that fail.
    auto restore_all = [&](const std::string& where, bool through_restore) {
      std::set<std::string> lost;
      const auto acknowledged = model.acknowledged;
      for (const auto& [checkpoint, content] : acknowledged) {
        const std::string step = where + " " + std::to_string(checkpoint.seq);
        if (through_restore) {
          write_file(blend_, "scene-user");
          FakeScene scene;
          scene.open_file = blend_.string();
          auto restored = restore_checkpoint_with_reload(*engine_, scene, project_, checkpoint.id, {});
          if (restored) {
            if (read_file(blend_) != content) fault(step + " restored other bytes");
            user_files_whole(step);
            if (restored->health.ok) said_sound.push_back(step + " health ok");
            if (!restored->health.ok && !names_damage(restored->health.detail.value_or(""))) {
              fault(step + " health names neither the file nor a checkpoint: " + restored->health.detail.value_or(""));
            }
            numbered(restored->pre_restore, step);
            model.acknowledge(restored->pre_restore, "scene-user");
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
      for (const auto& [checkpoint, content] : model.acknowledged) {
        if (!lost.contains(checkpoint.id)) continue;
        const bool named = std::find(verified->damaged.begin(), verified->damaged.end(), checkpoint.id) !=
                           verified->damaged.end();
        if (!named && verified->intact) {
          fault(where + " called the store intact though checkpoint " + std::to_string(checkpoint.seq) +
                " cannot be restored");
        }
        if (!named && !verified->intact && !verified->damaged.empty()) {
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
      write_file(same, model.newest().second);
      auto head = engine_->head_if_same_scene(project_, same);
      if (!head) failed("dedupe", head.error().text());
      if (head && *head) {
        const fs::path out = temp_ / "head.blend";
        fs::remove(out, ignored);
        auto written = engine_->write_checkpoint_scene(project_, (*head)->id, out);
        if (!written || read_file(out) != model.newest().second) {
          fault("unchanged against the head " + std::to_string((*head)->seq) + ", whose scene cannot be read back");
        }
        if ((*head)->id != model.newest().first.id) {
          fault("unchanged against " + std::to_string((*head)->seq) + ", not the newest acknowledged checkpoint " +
                std::to_string(model.newest().first.seq));
        }
      }
    }
    // What reads back whole before any restore: such a checkpoint restores, unless its restore
    // needs the damaged file itself (its failure names the file). The damage of another
    // checkpoint (the newest one's state, say) never refuses it, nor does a bucket file of the
    // immutable store's index that the checkpoint's scene does not need: the safety
    // checkpoint's puts into it go beside it; unless the history walk itself needs the file.
    const bool puts_go_beside = file && std::regex_search(relative, std::regex(kImmutableBucketFile));
    const bool walk_needs_file = file && walk_files_.contains(relative);
    if (walk_needs_file) note("the history walk needs this file: it indexes the newest state and the head history past it");
    const auto unreadable = restore_all("read", false);
    const auto lost = restore_all("restore", true);
    // A level marker is written again from its group's files: every checkpoint restores over it.
    const bool rebuilt_marker = file && std::regex_search(relative, std::regex(kStoreLevelMarker));
    if (rebuilt_marker && !(unreadable.empty() && lost.empty())) {
      fault(std::to_string(unreadable.size()) + " checkpoint(s) do not read back and " + std::to_string(lost.size()) +
            " do not restore over a damaged level marker, which the store rebuilds from its group's files");
    }
    for (const auto& [checkpoint, content] : model.acknowledged) {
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

    if (!before_turn.empty()) {
      (void)engine_->flush_library();
      fs::remove_all(before_turn, ignored);
      fs::create_directories(before_turn);
      copy_folder(project_dir(), before_turn / project_.text());
    }
    // A changed turn, numbered above everything before it.
    auto next = commit(turn_scene, "a turn after the damage");
    if (next && *next) {
      if ((*next)->seq <= highest) {
        fault("the turn answered committed " + std::to_string((*next)->seq) + " at or below the head " +
              std::to_string(highest));
      }
      numbered(**next, "the turn");
      if (read_file(blend_) != turn_scene) fault("the turn answered committed and the user's scene changed");
      user_files_whole("the turn");
      model.acknowledge(**next, turn_scene);
      // The retention pass that follows every committed turn, as the program runs it: never
      // fewer kept than the user set (a repair of its records among it, written and named).
      auto keep = engine_->retention_keep(project_);
      if (!keep) {
        failed("the retention read", keep.error().text());
      } else if (*keep < kKeptLater) {
        fault("the retention read keeps " + std::to_string(*keep) + " checkpoints, fewer than the " +
              std::to_string(kKeptLater) + " the user set");
      } else if ((*next)->seq > *keep) {
        if (auto pruned = engine_->prune_checkpoints(project_, *keep, true); !pruned) {
          failed("the retention pass", pruned.error().text());
        }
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
    // Started again, verified, listed, every checkpoint read back.
    (void)engine_->flush_library();
    make_engine();
    const auto third = verify("verify 3");
    check_listing("list 3");
    // An intact answer is held to it: every checkpoint reads back.
    if (third && third->intact) {
      const auto lost_later = restore_all("read", false);
      if (!lost_later.empty()) {
        fault("verify 3 intact while " + std::to_string(lost_later.size()) + " checkpoint(s) cannot be restored");
      }
    }
    said_sound.clear();
    if (fs::exists(root_ / ".quarantine")) fault("the project was moved aside");
    (void)engine_->flush_library();
    engine_.reset();
  }

  // The damaged file put back, where the program left it as it was damaged; then every
  // acknowledged checkpoint reads back as before.
  void put_back(RowResult& row, const fs::path& file, Damage damage, const Damaged& damaged, const Model& model) {
    auto fault = [&](const std::string& text) { row.faults.push_back(one_line(text)); };
    auto note = [&](const std::string& text) { row.notes.push_back(one_line(text)); };
    std::error_code ignored;
    const fs::path target = project_dir() / file;
    const std::string relative = file.string();
    const bool as_damaged = kestrine::storage::testing::still_damaged(target, damage, damaged.bytes);
    bool put_back_done = false;
    if (!kestrine::storage::testing::outside_copy_intact(damage, damaged.bytes, damaged.original)) {
      fault("the copy outside the repository was written through the link");
    }
    if (std::regex_search(relative, std::regex(kStoreLevelMarker))) {
      // Written again whole, as the store writes a marker ("LVNO", 16 bytes), and left there.
      const std::string marker = fs::is_regular_file(fs::symlink_status(target)) ? read_file(target) : std::string();
      if (as_damaged || marker.size() != 16 || marker.compare(0, 4, "LVNO") != 0) {
        fault("the damaged level marker was not written again");
      }
    } else if (!as_damaged && damage != Damage::older && std::regex_search(relative, std::regex(kStoreIndexFile))) {
      // A store's index file is never written anew over what it lost: a layout of the store's
      // own there would hide the entries the file held once a whole copy is put back. (An older
      // whole copy is a file of the store's own as it stood then: the store reads it and writes
      // what is put into it; what it lacks is told by the checkpoints that need it.)
      fault("the store wrote its damaged index file anew");
    } else if (!as_damaged) {
      note("the program wrote the file again");
    } else {
      fs::remove_all(target, ignored);
      write_file(target, damaged.original);
      fs::permissions(target, damaged.perms, ignored);
      put_back_done = true;
    }
    make_engine();
    auto listed = engine_->load_checkpoint_history(project_);
    if (!listed) {
      fault("with the file back, the listing fails: " + listed.error().text());
    } else {
      for (const auto& [checkpoint, content] : model.acknowledged) {
        if (std::none_of(listed->begin(), listed->end(), [&](const Checkpoint& c) { return c.id == checkpoint.id; })) {
          fault("with the file back, the listing leaves out " + std::to_string(checkpoint.seq));
        }
      }
    }
    std::vector<std::pair<Checkpoint, std::string>> lost;
    for (const auto& [checkpoint, content] : model.acknowledged) {
      if (model.lost_before.contains(checkpoint.id)) continue;
      const fs::path out = temp_ / "read-back.blend";
      fs::remove(out, ignored);
      auto written = engine_->write_checkpoint_scene(project_, checkpoint.id, out);
      if (!written || read_file(out) != content) lost.emplace_back(checkpoint, written ? std::string() : written.error().text());
    }
    auto after = engine_->verify_checkpoint_store(project_, true, true);
    for (const auto& [checkpoint, text] : lost) {
      // Where the program wrote the file again (an older copy it took for its own), what the copy
      // lacked stays lost: named, never called whole.
      const bool named = after && !after->intact &&
                         std::find(after->damaged.begin(), after->damaged.end(), checkpoint.id) != after->damaged.end();
      if (!put_back_done && named) {
        note("checkpoint " + std::to_string(checkpoint.seq) + " stays lost with the file as the program wrote it, and named");
        continue;
      }
      fault((put_back_done ? "with the file back, checkpoint " : "with the file as the program wrote it, checkpoint ") +
            std::to_string(checkpoint.seq) + " is lost" + (text.empty() ? std::string() : ": " + text));
    }
    if (!after && model.damaged_before && model.names_damage(after.error().text())) {
      note("with the file back, verify fails naming the damage before: " + after.error().text());
    } else if (!after) {
      fault("with the file back, verify fails: " + after.error().text());
    } else if (!after->intact) {
      note("with the file back, verify still names: " + after->message.value_or(""));
    }
    if (fs::exists(root_ / ".quarantine")) fault("the project was moved aside");
    (void)engine_->flush_library();
    engine_.reset();
  }

  // Every regular file of the project's folder in the copy rows start from, sorted.
  void list_files() { files_ = regular_files(pristine_project()); }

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
    bool newest_indexed = false;
    for (const fs::path& file : files_) {
      if (!std::regex_search(file.string(), std::regex(kImmutableBucketFile))) continue;
      const std::set<std::string> indexed = indexed_by(pristine_project() / file);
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

  // The last row's folders moved out of the way and removed beside the next row.
  void set_aside_live() {
    std::error_code error;
    ++set_aside_;
    if (!fs::exists(live_, error)) return;
    const fs::path aside = temp_ / ("done-" + std::to_string(set_aside_));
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
  // The kinds of file (`file_role`) the six turns and a row without damage leave.
  std::set<std::string> clean_roles_;
  RowResult clean_row_;
  std::vector<RowResult> made_rows_;
  std::string state_scene_;
  Model state_model_;
  std::uint64_t set_aside_ = 0;
  std::uint64_t outside_count_ = 0;
  std::vector<fs::path> leftovers_;
  FolderRemover remover_;
};

fs::path temporary_folder(const char* prefix) {
  const char* tmp = ::getenv("TMPDIR");
  std::string base = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) return {};
  return base;
}

void write_row(std::ostream& out, const RowResult& row) {
  out << row.file << "\t" << row.damage << "\t";
  for (std::size_t i = 0; i < row.faults.size(); ++i) out << (i ? " | " : "") << row.faults[i];
  out << "\t";
  for (std::size_t i = 0; i < row.notes.size(); ++i) out << (i ? " | " : "") << row.notes[i];
  out << "\t" << row.base << "\n";
  for (const auto& [made, how] : row.made) out << "#made\t" << row.file << "\t" << row.damage << "\t" << made << "\t" << how << "\n";
  out.flush();
}

// The worker's part: "k/K:output:pristine:claims", the project to copy being the first process's,
// the claims of made files a folder every worker shares. Worker 0 also reports the row without
// damage.
int run_worker(const std::string& spec) {
  const auto slash = spec.find('/');
  const auto colon = spec.find(':');
  const auto second_colon = spec.find(':', colon + 1);
  const auto third_colon = spec.find(':', second_colon + 1);
  const int index = std::stoi(spec.substr(0, slash));
  const int count = std::stoi(spec.substr(slash + 1, colon - slash - 1));
  const fs::path output = spec.substr(colon + 1, second_colon - colon - 1);
  const fs::path pristine = spec.substr(second_colon + 1, third_colon - second_colon - 1);
  const fs::path claims = spec.substr(third_colon + 1);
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
    if (index == 0) write_row(out, worker.clean_row());
    // A pattern of files to run alone (for looking into a row; the suite runs every file).
    const char* only = ::getenv("VELLUMO_DAMAGE_CAMPAIGN_FILES");
    std::size_t row_number = 0;
    for (const fs::path& file : worker.files()) {
      if (only != nullptr && !std::regex_search(file.string(), std::regex(only))) continue;
      for (const Damage damage : chosen_damages()) {
        if (static_cast<int>(row_number++ % static_cast<std::size_t>(count)) != index) continue;
        write_row(out, worker.run_row(file, damage, claims));
        for (const RowResult& made : worker.take_made_rows()) write_row(out, made);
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

// One matrix: a file a line, a damage a column.
using Cells = std::map<std::string, std::map<std::string, std::string>>;

void print_cells(std::ostream& matrix, const Cells& cells, const std::vector<Damage>& damages) {
  std::size_t width = 40;
  for (const auto& [file, row] : cells) width = std::max(width, file.size() + 2);
  matrix << std::left << std::setw(static_cast<int>(width)) << "file";
  for (const Damage damage : damages) matrix << std::setw(14) << damage_name(damage);
  matrix << "\n";
  for (const auto& [file, row] : cells) {
    matrix << std::setw(static_cast<int>(width)) << file;
    for (const Damage damage : damages) {
      const auto found = row.find(damage_name(damage));
      matrix << std::setw(14) << (found == row.end() ? "-" : found->second);
    }
    matrix << "\n";
  }
}

TEST(DamageCampaign, EveryFileOfAProjectEveryDamage) {
  if (kOnFakeLibrary) GTEST_SKIP() << "the fake library keeps no files";
  if (const char* spec = ::getenv(kWorkerVariable)) {
    ASSERT_EQ(run_worker(spec), 0);
    return;
  }
  const fs::path folder = temporary_folder("ck-damage-campaign-rows");
  ASSERT_FALSE(folder.empty());
  const fs::path claims = folder / "claims";
  fs::create_directories(claims);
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
                       outputs.back().string() + ":" + pristine.string() + ":" + claims.string());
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
  // Bounded: a worker that hangs is killed and its rows fail (a sanitized build runs slower). Each
  // row's turns run the retention pass, so an entry takes 15-18 minutes beside a whole loaded run.
  const auto deadline = started + std::chrono::minutes(35 * vellumo::tests::kSanitizerSlowdown);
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

  // The matrices: the files of the six turns, and the files the damages made.
  Cells cells, made_cells;
  std::string clean_cell = "-";
  std::vector<std::string> details;
  std::set<std::string> file_counts;
  std::map<std::string, std::string> made_found;  // made file -> "<how> by <row>", the first seen
  int rows = 0, made_rows = 0, failing = 0, known = 0;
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
      if (parts.size() >= 5 && parts[0] == "#made") {
        made_found.try_emplace(file_role(parts[3]) + " (" + parts[4] + ")", parts[3] + ", by " + parts[1] + " " + parts[2]);
        continue;
      }
      if (parts.size() < 5) continue;
      const std::string& file = parts[0];
      const std::string& damage = parts[1];
      const std::string& faults = parts[2];
      const std::string& notes = parts[3];
      const std::string& base = parts[4];
      (base.empty() ? rows : made_rows) += 1;
      const std::string named = base.empty() ? file : file + " after " + base;
      std::string cell = notes.starts_with("n/a") ? "n/a" : "ok";
      std::vector<std::string> open;
      std::set<std::string> reasons;
      for (const auto& one : split(faults, '|')) {
        std::string text = one;
        while (!text.empty() && text.front() == ' ') text.erase(text.begin());
        while (!text.empty() && text.back() == ' ') text.pop_back();
        if (text.empty()) continue;
        if (const KnownFault* listed = known_fault(file, damage, text)) {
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
        details.push_back(named + " " + damage + ": " + joined + "\n      notes: " + notes);
        ADD_FAILURE() << named << " " << damage << ": " << joined << "\n  notes: " << notes;
      } else if (!reasons.empty()) {
        cell = "known";
        ++known;
        std::string joined;
        for (const auto& text : reasons) joined += (joined.empty() ? "" : "; ") + text;
        details.push_back(named + " " + damage + " (known: " + joined + ")");
      } else if (cell == "n/a") {
        details.push_back(named + " " + damage + ": " + notes);
      }
      if (damage == "none") {
        clean_cell = cell;
      } else {
        (base.empty() ? cells : made_cells)[named][damage] = cell;
      }
    }
  }
  // Every worker went through the one list of files.
  EXPECT_EQ(file_counts, std::set<std::string>{std::to_string(files_found)}) << "the workers found other files";
  std::size_t claimed = 0;
  for (const auto& entry : fs::directory_iterator(claims)) claimed += entry.is_regular_file() ? 1 : 0;
  std::ostringstream matrix;
  matrix << "damage campaign: " << rows << " rows of the six turns' files and " << made_rows
         << " of the files damages made (" << failing << " failing, " << known << " failing only by known faults), "
         << files_found << " files found, damages:";
  for (const Damage damage : damages) matrix << " " << damage_name(damage);
  matrix << ", " << worker_count << " workers, in "
         << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
         << " s\n";
  matrix << "the row without damage: " << clean_cell << "\n";
  print_cells(matrix, cells, damages);
  matrix << "files only a damage or its repair made (" << made_found.size() << " kinds; each kind damaged once, on the "
         << "state the row that made it left):\n";
  for (const auto& [role, first] : made_found) matrix << "  " << role << ": " << first << "\n";
  if (!made_cells.empty()) print_cells(matrix, made_cells, damages);
  for (const auto& detail : details) matrix << "  " << detail << "\n";
  std::cout << matrix.str() << std::flush;
  EXPECT_GT(rows, 0);
  EXPECT_EQ(claimed, made_found.size()) << "a kind of made file was claimed and not reported, or reported and not claimed";
  // Every row of the list was run: a worker that stopped early left rows out.
  if (::getenv("VELLUMO_DAMAGE_CAMPAIGN_FILES") == nullptr) {
    EXPECT_EQ(static_cast<std::size_t>(rows), files_found * damages.size() + 1) << "rows were left out";
    EXPECT_EQ(static_cast<std::size_t>(made_rows), claimed * damages.size()) << "rows of made files were left out";
  }
  builder.reset();
  std::error_code ignored;
  fs::remove_all(built_in, ignored);
  if (!HasFailure()) fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace vellumo::tests::checkpoints
