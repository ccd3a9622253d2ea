// The engine's operations that change a project: commit, restore, variation reset, verify,
// prune, delete and keeping a variation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/folder_size/folder_tree_size.h"
#include "src/core/checkpoints/kestrine/engine/engine.h"
#include "src/core/checkpoints/kestrine/engine/engine_support.h"
#include "src/core/checkpoints/kestrine/engine/store_damage_text.h"
#include "src/core/records/records.h"

namespace vellumo::core::checkpoints::kestrine::engine {

namespace layer = ::vellumo::core::records;
using exec::OpKind;
using exec::run_kestrine_op;
using records::CheckpointKind;
using records::IoFailure;

namespace {

CheckpointStoreError converted(const CheckpointEngineError& error) { return CheckpointStoreError::from_engine(error); }

// "checkpoint not found: {}" for a checkpoint id that is not 64 lower-case hex digits.
std::optional<CheckpointStoreError> check_checkpoint_id(std::string_view checkpoint) {
  if (!is_checkpoint_id(checkpoint)) return CheckpointStoreError::checkpoint_not_found(std::string(checkpoint));
  return std::nullopt;
}

bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

bool is_present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The all-zero revision of the empty state (or no text at all).
bool names_no_revision(const std::string& revision) { return revision.find_first_not_of('0') == std::string::npos; }

CheckpointStoreError invalid_input(std::string message) {
  return CheckpointStoreError::io(IoFailure{std::make_error_code(std::errc::invalid_argument), std::move(message)});
}

// Removes a temporary file when the operation ends, whatever the outcome.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // The file stays: what it was written for is done.
  void release() { path_.clear(); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// Lets the scene that a copy into the working copy replaced go on a thread of its own, so that
// the file system frees its blocks while the library stages and commits; the thread is joined
// when the returned handle goes (at the end of the operation).
std::jthread release_alongside(paths::ReplacedFile replaced) {
  if (!replaced.held()) return {};
  return std::jthread([file = std::move(replaced)]() mutable { file.close(); });
}


// The working copy's scene is the engine's own copy of a scene the store holds: a folder found
// in its place (never made by the engine) goes, so that the copy can be written again.
void clear_folder_at_working_scene(const fs::path& scene) {
  if (!names_directory(scene)) return;
  support::warn("[checkpoints] a folder stands where the working copy's scene " + scene.string() +
                " belongs; removing it");
  std::error_code error;
  fs::remove_all(scene, error);
}

// What a killed restore or variation reset left beside the user's scene under its temporary
// name (and under the longer one of older builds, where the folder can hold it): a file or a
// link there is removed, never a folder, and nothing behind a link is touched. Errors are
// ignored: the next write to that name replaces whatever stands there.
void remove_scene_temporaries(const fs::path& scene) {
  constexpr std::size_t kLongestName = 255;
  for (std::string_view suffix : {paths::kRestoreTemporarySuffix, paths::kVariationResetTemporarySuffix}) {
    std::vector<fs::path> names{paths::scene_temporary_path(scene, suffix)};
    if (scene.filename().native().size() + suffix.size() <= kLongestName) {
      names.push_back(paths::append_path_suffix(scene, suffix));
    }
    for (const fs::path& name : names) {
      struct ::stat st {};
      if (::lstat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      (void)::unlink(name.c_str());
    }
  }
}

}  // namespace

// --- commit --------------------------------------------------------------------------------------

void CheckpointEngine::copy_thumbnail(const ProjectId& project, std::string_view checkpoint, const fs::path& source) {
  if (!is_checkpoint_id(checkpoint)) return;
  if (!is_present(source)) return;
  // Never into another project's folder as this one's picture.
  if (auto refused = refuse_another_projects_folder(project)) {
    support::report_project_event(project, "thumbnail_copy_failed", refused->text());
    return;
  }
  auto copied = paths::copy_file_atomic(source, project_paths(project).thumb_path(checkpoint), *options_.file_ops);
  if (!copied) {
    const std::string text = IoFailure::from_code(copied.error()).text;
    support::warn("[checkpoints] screenshot copy failed (non-fatal): " + text);
    support::report_with_detail("thumbnail_copy_failed", text);
  }
}

EngineResult<std::optional<RevisionRef>> CheckpointEngine::sync_back_to_head(const ProjectId& project,
                                                                              const KnownHead& known, bool always) {
  auto head = history_head(project, known);
  if (!head) return std::unexpected(head.error());
  if (!*head) return *head;
  // Never back from ahead: a working copy on a revision newer than its branch head stands where
  // the head was before an older copy of it was put back. The head is moved forward to it where
  // every state between reads; otherwise the sync would hide the checkpoints between (and number
  // the next one again), and the answer names them instead.
  auto ahead = [&](const std::optional<RevisionRef>& working) -> EngineResult<bool> {
    if (!working || working->revision == (*head)->revision || working->revision_number <= (*head)->revision_number) {
      return false;
    }
    auto checked = check_head(project, KnownHead{*head}, nullptr, &working);
    if (!checked) return std::unexpected(checked.error());
    if (auto refused = checked->refusal(false, (*head)->revision_number + 1)) {
      return std::unexpected(CheckpointEngineError::message(*refused));
    }
    if (checked->head && checked->head->revision == working->revision) {
      *head = checked->head;
      return true;
    }
    return std::unexpected(CheckpointEngineError::message(
        "checkpoint history is damaged: the working copy of " + std::string(project) + " stands on checkpoint " +
        std::to_string(working->revision_number) + " (" + working->revision + "), newer than its branch head, checkpoint " +
        std::to_string((*head)->revision_number) + " (" + (*head)->revision + "), which does not reach it; it is not " +
        "synced back to the head"));
  };
  // The working copy's revision; an anchor record the library refuses as an older copy of itself
  // is held against what the engine acknowledged first (and taken as it stands where that loses
  // nothing), else the damage is the answer.
  auto working_revision = [&]() -> EngineResult<std::optional<RevisionRef>> {
    auto current = current_revision_ref(project);
    if (current || !older_anchor(current.error())) return current;
    auto checked = check_head(project, KnownHead{*head}, nullptr, nullptr);
    if (!checked) return std::unexpected(checked.error());
    if (auto refused = checked->refusal(false, (checked->head ? checked->head->revision_number : 0) + 1)) {
      return std::unexpected(CheckpointEngineError::message(*refused));
    }
    if (checked->head) *head = checked->head;
    return current_revision_ref(project);
  };
  if (always) {
    auto current = working_revision();
    if (current) {
      auto moved = ahead(*current);
      if (!moved) return std::unexpected(moved.error());
      if (*moved) return *head;
    }
  } else {
    auto current = working_revision();
    if (!current) return std::unexpected(current.error());
    if (*current && (*current)->revision == (*head)->revision) return *head;
    auto moved = ahead(*current);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return *head;
    if (!*current || names_no_revision((*current)->revision)) {
      // A working copy on no revision while its branch has one lost its anchor record (the keyed
      // store dropped it): the files it holds are a copy of the user's scene, which the forced sync
      // back replaces without loss.
      support::warn("[checkpoints] working copy of " + std::string(project) +
                    " stands on no revision while its branch has some (its anchor record was lost); syncing back to " +
                    (*head)->revision);
    } else {
      support::warn("[checkpoints] working copy of " + std::string(project) + " is off its head; syncing back to " +
                    (*head)->revision);
    }
  }
  if (auto synced = sync_to_branch_head(project); !synced) return std::unexpected(synced.error());
  // Read again: the head the sync found may be newer than the one read before it (a commit a
  // kill cut short, finished by the library on the way), and the working copy stands on it.
  auto after = history_head(project);
  if (!after) return std::unexpected(after.error());
  auto current = current_revision(project);
  if (!current) return std::unexpected(current.error());
  if (!*after || !*current || **current != (*after)->revision) {
    return std::unexpected(CheckpointEngineError::message("working copy of " + std::string(project) +
                                                          " stays off its head after syncing back to it"));
  }
  if ((*after)->revision != (*head)->revision) {
    support::warn("[checkpoints] head of " + std::string(project) + " is " + (*after)->revision +
                  " after syncing back (a commit cut short was finished)");
  }
  return *after;
}

StoreResult<std::optional<Checkpoint>> CheckpointEngine::commit_checkpoint(const CommitRequest& request,
                                                                           const fs::path& saved_scene) {
  if (!request.commit) return std::optional<Checkpoint>{};
  if (!is_present(saved_scene)) return std::unexpected(CheckpointStoreError::source_blend_missing(saved_scene.string()));
  std::lock_guard lock(support::engine_lock());
  if (!request.blend_path.empty()) remove_scene_temporaries(request.blend_path);
  return commit_locked(request, saved_scene);
}

namespace {

// The turn record a turn wrote in the working copy, taken back (removed, the folder flushed) when
// the turn fails: only while the file at its name is still the one the turn wrote (same device and
// inode), so that nothing else is removed. `keep` once the turn's commit holds it.
class TurnRecordTakeBack {
 public:
  TurnRecordTakeBack(const ProjectId& project, fs_atomic::FileOps& ops) : project_(project.text()), ops_(ops) {}
  TurnRecordTakeBack(const TurnRecordTakeBack&) = delete;
  TurnRecordTakeBack& operator=(const TurnRecordTakeBack&) = delete;
  ~TurnRecordTakeBack() { take_back(); }

  void written(const fs::path& record) {
    struct ::stat info {};
    if (::lstat(record.c_str(), &info) != 0 && errno == ENOENT) return;
    if (!S_ISREG(info.st_mode)) {
      // Nothing to tell it by: it is left, and proves no more than the checkpoint below it.
      support::warn("[checkpoints] the turn record " + record.string() + " cannot be told by its identity: " +
                    std::error_code(errno, std::generic_category()).message());
      return;
    }
    record_ = record;
    device_ = info.st_dev;
    inode_ = info.st_ino;
  }
  // The record's name, kept in the working copy.
  std::optional<std::string> keep() {
    std::optional<std::string> name;
    if (record_) name = record_->filename().string();
    record_.reset();
    return name;
  }

 private:
  void take_back() {
    if (!record_) return;
    const fs::path record = *std::exchange(record_, std::nullopt);
    struct ::stat info {};
    if (::lstat(record.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != device_ ||
        info.st_ino != inode_) {
      support::warn("[checkpoints] the turn record " + record.string() + " of a failed turn is no longer the one it wrote; left");
      return;
    }
    const std::error_code removed = ops_.unlink(record);
    const std::error_code error = removed ? removed : paths::sync_folder(record.parent_path(), ops_);
    if (error) {
      // Left (or back after a crash), it proves no more than the checkpoint below its number: the
      // turn's failure stands.
      const std::string text = "the turn record " + record.string() + " of a failed turn " +
                               (removed ? "could not be taken back: " : "was taken back, but its folder could not be flushed: ") +
                               error.message();
      support::warn("[checkpoints] " + text);
      support::report_project_event(project_, "turn_record_take_back_failed", text);
    }
  }

  std::string project_;
  fs_atomic::FileOps& ops_;
  std::optional<fs::path> record_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The library's refusal of a commit whose branch head moved past the working copy.
bool branch_advanced(const CheckpointEngineError& error) {
  constexpr std::int32_t kBranchAdvanced = 41;
  return error.kind() == CheckpointEngineError::Kind::Op && error.op_name() == "revision::commit" &&
         error.code() == kBranchAdvanced;
}

}  // namespace

EngineResult<Checkpoint> CheckpointEngine::commit_attempt(const CommitRequest& request, const fs::path& saved_scene,
                                                          const ProjectId& project, KnownHead& known_head,
                                                          bool after_advance, std::optional<std::string>& turn_record) {
  const auto paths = project_paths(project);
  turn_record.reset();
  // A working copy left off the head (a restore of an older build killed between its syncs, a
  // commit killed part-way) would make every later commit fail: bring it back first.
  auto back = sync_back_to_head(project, known_head, after_advance);
  if (!back) return std::unexpected(back.error());
  known_head = *back;
  auto seq = next_revision_number(project, known_head);
  if (!seq) return std::unexpected(seq.error());

  bool recommit = false;
  if (request.executed_code.empty()) {
    // The newest checkpoints are the ones asked about here: a history that stops short further
    // down (told by the listing and verify) does not stop the turn.
    std::optional<HistoryBreak> broken;
    auto history = list_history(project, nullptr, &broken);
    if (!history) return std::unexpected(history.error());
    if (auto predecessor = find_pre_restore_predecessor(*history, *seq)) {
      auto current = current_revision(project);
      if (!current) return std::unexpected(current.error());
      if (!*current) return std::unexpected(CheckpointEngineError::no_result("revision::info"));
      if (**current != predecessor->id) {
        return std::unexpected(CheckpointEngineError::message("checkpoint_visible_save_anchor_mismatch"));
      }
      recommit = true;
    }
  }

  // A head on the damage record, or one the record cannot vouch for, is no checkpoint to leave the
  // turn to: the turn commits even a scene the head stores, so that its content is put (and
  // stored) again.
  bool head_damaged = false;
  if (known_head && *known_head) {
    head_damaged = recorded_health(project, **known_head, nullptr) != RecordedHealth::whole;
  }
  const bool force = recommit || head_damaged;

  const auto now = options_.clock->wall_now();
  const std::string ts = format_rfc3339_utc(now);
  paths::ReplacedFile replaced;
  clear_folder_at_working_scene(paths.repo_scene_path());
  if (auto copied = paths::copy_file_atomic(saved_scene, paths.repo_scene_path(), *options_.file_ops, &replaced);
      !copied) {
    return std::unexpected(CheckpointEngineError::io(copied.error()));
  }
  const std::jthread releasing = release_alongside(std::move(replaced));
  // Taken back on every failure from here on: a record left of a turn that made nothing would be
  // committed by the next turn as code of its own, and tell a number given that never was.
  TurnRecordTakeBack take_back(project, *options_.file_ops);
  if (!request.executed_code.empty()) {
    const fs::path turn = paths.turns_dir() / turn_file_name(*seq, now, request.prompt);
    // A write that failed once the record had its name (its folder could not be flushed) leaves
    // the turn's own file there, taken back with the rest; a file that stood at the name before
    // is no one's to take back.
    struct ::stat before {};
    const bool stood = ::lstat(turn.c_str(), &before) == 0;
    auto written = paths::write_file_via_tmp(turn, turn_file_content(request.executed_code), *options_.file_ops);
    if (written || !stood) take_back.written(turn);
    if (!written) return std::unexpected(CheckpointEngineError::io(written.error()));
  }
  support::breadcrumb("kestrine snapshot: stage+commit " + std::string(project));
  if (auto staged = stage_all(project, force); !staged) return std::unexpected(head_damage(project, known_head, staged.error()));
  // The retention in force goes with the commit, where no put-back of the project's small files
  // reaches it.
  const std::optional<std::uint64_t> retention = retention_to_record(project, &known_head);
  const std::string message = records::build_checkpoint_commit_message(
      CheckpointKind::turn, request.prompt, request.turn_id, request.chat_id, *seq, ts, retention);
  RevisionRef made;
  auto committed = commit_revision(project, message, force);
  if (!committed) {
    if (force || !committed.error().op_detail_contains("Nothing staged for commit")) {
      return std::unexpected(head_damage(project, known_head, committed.error()));
    }
    auto head = history_head(project);
    if (!head) return std::unexpected(head.error());
    if (!*head) return std::unexpected(committed.error());
    made = **head;
  } else {
    if (!*committed) return std::unexpected(CheckpointEngineError::no_result("revision::commit"));
    made = **committed;
  }
  // The working copy's scene is the one this revision holds, until something writes it again.
  remember_verified_scene(project, made.revision);
  if (committed) remember_recorded_retention(project, made, retention);
  turn_record = take_back.keep();
  Checkpoint checkpoint;
  checkpoint.id = made.revision;
  checkpoint.seq = made.revision_number;
  checkpoint.timestamp = ts;
  return checkpoint;
}

StoreResult<std::optional<Checkpoint>> CheckpointEngine::commit_locked(const CommitRequest& request,
                                                                       const fs::path& saved_scene) {
  const auto started = options_.clock->monotonic_now();
  // The project is the one the request's file makes; checked here, where it is made.
  const std::string derived = records::project_id_for_path(request.blend_path);
  const auto checked = ProjectId::check(derived);
  if (!checked) return std::unexpected(CheckpointStoreError::invalid_project_id(derived));
  const ProjectId& project = *checked;
  const auto paths = project_paths(project);
  support::breadcrumb("kestrine snapshot: ensure_repo " + project.text());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  // The head that judging the repository read serves the steps up to this turn's commit.
  KnownHead known_head;
  if (auto ensured = ensure_repo(project, request.blend_path, request.blender_version, &known_head); !ensured) {
    return std::unexpected(converted(ensured.error()));
  }
  // Whatever this turn leaves in the working copy is the head's scene only once it is committed.
  forget_verified_scene(project);
  std::optional<std::string> turn_record;
  auto attempt = commit_attempt(request, saved_scene, project, known_head, false, turn_record);
  if (!attempt && branch_advanced(attempt.error())) {
    // The head moved past the working copy after it was brought back: once more from the head,
    // so that the turn is recorded rather than lost.
    support::warn("[checkpoints] commit of " + project.text() + " found its branch head moved (" + attempt.error().text() +
                  "); syncing back and staging again");
    known_head = KnownHead{};
    attempt = commit_attempt(request, saved_scene, project, known_head, true, turn_record);
  }
  if (!attempt) return std::unexpected(converted(attempt.error()));
  const RevisionRef made{attempt->id, attempt->seq};
  const std::string ts = attempt->timestamp;
  // On record before the answer gives it: a head later put back to an older copy is told by it.
  // Beside the store as well, what proves its number given should the record of the newest
  // checkpoint be put back with the keyed store.
  // Nothing to commit: the head the turn found stands, and is what the turn acknowledges.
  const bool standing = known_head && *known_head && (*known_head)->revision == made.revision;
  record_acknowledged(project, made, ts, turn_record.value_or(std::string()), standing);

  if (request.screenshot_path) copy_thumbnail(project, made.revision, *request.screenshot_path);
  if (request.scene_graph_path && is_present(*request.scene_graph_path)) {
    auto copied = paths::copy_file_atomic(*request.scene_graph_path, paths.graph_path(made.revision), *options_.file_ops);
    if (!copied) {
      const std::string text = IoFailure::from_code(copied.error()).text;
      support::warn("[checkpoints] scene-graph copy failed (non-fatal): " + text);
      support::report_with_detail("scene_graph_copy_failed", text);
    }
  }
  Checkpoint checkpoint;
  checkpoint.id = made.revision;
  checkpoint.seq = made.revision_number;
  checkpoint.timestamp = ts;
  checkpoint.prompt = request.prompt;
  checkpoint.turn_id = request.turn_id;
  checkpoint.chat_id = request.chat_id;
  checkpoint.kind = CheckpointKind::turn;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->monotonic_now() - started).count();
  support::breadcrumb("kestrine snapshot: done in " + std::to_string(elapsed) + "ms " + project.text());
  return std::optional<Checkpoint>(std::move(checkpoint));
}

// --- restore and variation reset -------------------------------------------------------------------

namespace {

// The user's file as it stands: its mode and owner go onto the file that replaces it.
std::optional<struct ::stat> user_file_status(const fs::path& blend_path) {
  struct ::stat info {};
  if (::stat(blend_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

// True when the failure of reading a checkpoint's scene out of the store lies in the store (a
// piece missing or not as it was written, a record on the way to it lost), not in the
// destination.
bool store_content_lost(const CheckpointEngineError& error) {
  if (library_damage(error) == LibraryDamage::content) return true;
  // Every checkpoint holds the scene: a tree that no longer lists it lost it.
  constexpr std::int32_t kFileNotFound = 82;
  return error.kind() == CheckpointEngineError::Kind::Op && error.code() == kFileNotFound &&
         error.op_detail_contains(paths::kRepoSceneName);
}

}  // namespace

EngineResult<void> CheckpointEngine::write_scene_out(const ProjectId& project, std::string_view checkpoint,
                                                     const fs::path& output, bool replace) {
  auto run = write_scene_raw(project, checkpoint, output, replace);
  if (!run && (store_content_lost(run.error()) || lost_on_record(project, checkpoint, run.error()))) {
    // Every later check names it, and the listing shows it, until it reads again or is gone.
    note_damaged(project, checkpoint);
    return std::unexpected(CheckpointEngineError::message("checkpoint " + std::string(checkpoint) +
                                                          " is damaged: its scene can no longer be read from the "
                                                          "store (" + run.error().text() + ")"));
  }
  return run;
}

EngineResult<void> CheckpointEngine::write_scene_raw(const ProjectId& project, std::string_view checkpoint,
                                                     const fs::path& output, bool replace) {
  api::KestrineFileWriteArgs args{};
  args.path = api::KestrineString::make(project_paths(project).repo_scene_path().string());
  args.revision = api::KestrineString::make(checkpoint);
  args.output = api::KestrineString::make(output.string());
  auto run = run_kestrine_op("file::write", OpKind::nothing, options_.operations.file_write,
                             project_globals(project, replace), args);
  if (!run) return std::unexpected(run.error());
  return {};
}

StoreResult<fs::path> CheckpointEngine::replace_user_file(const fs::path& temporary, const fs::path& blend_path,
                                                          std::string_view fsync_stage, std::string_view rename_stage,
                                                          bool staged) {
  auto fail = [&](std::string_view stage, std::error_code error) {
    const auto engine_error = CheckpointEngineError::io(error);
    return staged ? CheckpointStoreError::staged(engine_error, stage) : converted(engine_error);
  };
  auto& ops = *options_.file_ops;
  const std::optional<struct ::stat> user = user_file_status(blend_path);
  auto fd = ops.open(temporary, O_WRONLY | O_NOFOLLOW, 0);
  if (!fd) return std::unexpected(fail(fsync_stage, fd.error()));
  std::error_code error;
  if (user) {
    // The user's file keeps its owner where the process may keep it, and its mode.
    if (::fchown(*fd, user->st_uid, user->st_gid) != 0 && errno != EPERM) {
      error = std::error_code(errno, std::generic_category());
    }
    if (!error && ::fchmod(*fd, user->st_mode & 07777) != 0) error = std::error_code(errno, std::generic_category());
  }
  if (!error) error = ops.fsync(*fd);
  const std::error_code closed = ops.close(*fd);
  if (!error) error = closed;
  if (error) return std::unexpected(fail(fsync_stage, error));
  if (auto renamed = ops.rename(temporary, blend_path)) return std::unexpected(fail(rename_stage, renamed));
  const fs::path folder = blend_path.parent_path();
  if (auto synced = paths::sync_folder(folder.empty() ? fs::path(".") : folder, ops)) {
    return std::unexpected(fail(rename_stage, synced));
  }
  return blend_path;
}

StoreResult<ProjectMeta> CheckpointEngine::project_meta_for_change(const ProjectId& project) {
  if (!names_directory(project_paths(project).repo_dot_dir())) {
    return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  }
  // A project.json that cannot be read, or that names another project's Blender file, never
  // leads a restore anywhere: the user's file is the one the project id was made from. It is
  // written again from its copy (which names the project's own file) when that is sound; else the
  // answer names the file (the next turn writes it again).
  auto settled = settle_project_meta(project, std::nullopt, std::nullopt);
  if (!settled) {
    support::warn("[checkpoints] " + settled.error().text());
    return std::unexpected(CheckpointStoreError::io(IoFailure::other("checkpoint project " + std::string(project) +
                                                                     " is damaged: " + settled.error().text())));
  }
  return std::move(settled->meta);
}

namespace {
fs::path verify_scratch(const paths::ProjectPaths& paths);
}  // namespace

StoreResult<RestoreOutcome> CheckpointEngine::restore_checkpoint(const ProjectId& project, std::string_view target) {
  if (auto bad = check_checkpoint_id(target)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  const auto paths = project_paths(project);
  auto meta = project_meta_for_change(project);
  if (!meta) return std::unexpected(meta.error());
  const fs::path blend_path = meta->blend_path;
  remove_scene_temporaries(blend_path);

  // The listing's head numbers the pre-restore commit. A checkpoint that can still be listed is
  // restored even when an older one can no longer be read.
  KnownHead known_head;
  std::optional<HistoryBreak> broken;
  auto history = list_history(project, &known_head, &broken);
  if (!history) return std::unexpected(CheckpointStoreError::staged(history.error(), "history"));
  // A head put back to an older copy is moved forward to what it lost first, or nothing is
  // committed or restored over it.
  auto checked = check_head(project, known_head, &*history);
  if (!checked) return std::unexpected(CheckpointStoreError::staged(checked.error(), "history"));
  // The safety checkpoint is numbered after the head: never a number given before. Where it would
  // be, the restore goes on without one, nothing of the user's lost: a whole checkpoint holds the
  // scene on disk already, or the scene is kept as a file of its own. A head that hides
  // acknowledged checkpoints the store still reads restores nothing until it reaches them.
  const std::optional<std::string> refused =
      checked->refusal(false, (checked->head ? checked->head->revision_number : 0) + 1);
  if (refused && checked->hides) {
    return std::unexpected(CheckpointStoreError::staged(CheckpointEngineError::message(*refused), "history"));
  }
  if (checked->moved) {
    known_head = KnownHead{};
    history = list_history(project, &known_head, &broken);
    if (!history) return std::unexpected(CheckpointStoreError::staged(history.error(), "history"));
  }
  auto found = std::find_if(history->begin(), history->end(), [&](const Checkpoint& c) { return c.id == target; });
  std::optional<Checkpoint> past_break;
  if (found == history->end()) {
    // Beyond where the listing stopped short the checkpoint may well have been: one whose own
    // state reads is restored all the same (the damaged one between stays named), else the
    // damage is the answer, not "not found".
    // While an acknowledged checkpoint is lost, one out of the listing's reach may be one of the
    // checkpoints the head no longer reaches: the damage is the answer. Where the damage is only
    // a checkpoint the store holds but cannot read, of no number known, one past a break whose
    // own state reads is restored all the same, with no safety checkpoint numbered (the
    // unreadable one may well stand below the break, where the walk never came).
    if (refused && (!broken || !checked->only_unnumbered())) {
      return std::unexpected(CheckpointStoreError::staged(CheckpointEngineError::message(*refused), "history"));
    }
    if (!broken) return std::unexpected(CheckpointStoreError::checkpoint_not_found(std::string(target)));
    auto read = checkpoint_past_break(project, target);
    if (!read) return std::unexpected(CheckpointStoreError::staged(read.error(), "history"));
    if (!*read) {
      const std::string told = refused ? *refused + "; " + history_break_text(*broken) : history_break_text(*broken);
      return std::unexpected(CheckpointStoreError::staged(CheckpointEngineError::message(told), "history"));
    }
    past_break = std::move(*read);
  }
  const Checkpoint restored = past_break ? *past_break : *found;

  if (refused) {
    // Where the record of the working copy's scene is all that names a checkpoint the store holds
    // but cannot read, of no number known, it stays (the scene copied over the working copy's no
    // longer matches it): dropped, the next safety checkpoint would be given that number again.
    if (!checked->unnumbered) forget_verified_scene(project);
    paths::ReplacedFile working_scene;
    clear_folder_at_working_scene(paths.repo_scene_path());
    if (auto copied =
            paths::share_or_copy_file_atomic(blend_path, paths.repo_scene_path(), *options_.file_ops, &working_scene);
        !copied) {
      return std::unexpected(
          CheckpointStoreError::staged(CheckpointEngineError::io(copied.error()), "pre_restore_copy"));
    }
    const std::jthread releasing = release_alongside(std::move(working_scene));
    auto holder = checkpoint_holding_working_scene(project, *history, checked->head);
    if (!holder) return std::unexpected(CheckpointStoreError::staged(holder.error(), "pre_restore_copy"));
    RestoreOutcome outcome;
    outcome.pre_restore_made = false;
    outcome.restored = restored;
    outcome.blend_path = blend_path;
    const fs::path temporary = paths::scene_temporary_path(blend_path, paths::kRestoreTemporarySuffix);
    RemoveOnExit remove_temporary(temporary);
    support::breadcrumb("kestrine restore: write target scene");
    if (auto written = write_scene_out(project, target, temporary, true); !written) {
      return std::unexpected(CheckpointStoreError::staged(written.error(), "scene_copy"));
    }
    std::optional<RemoveOnExit> remove_kept;
    if (*holder) {
      support::warn("[checkpoints] " + *refused + "; restoring " + std::string(target) + " of " + project.text() +
                    " without a safety checkpoint: checkpoint " + std::to_string((*holder)->seq) + " (" +
                    (*holder)->id + ") holds the scene on disk already");
      outcome.pre_restore = **holder;
    } else {
      // No checkpoint holds the scene on disk and none can be numbered: it is kept as a file of
      // its own beside the store before the user's file is replaced (taken back if the replace
      // fails), and the answer names it.
      auto kept = keep_replaced_scene(project, blend_path, target);
      if (!kept) return std::unexpected(CheckpointStoreError::staged(kept.error(), "pre_restore_copy"));
      remove_kept.emplace(kept->first);
      outcome.kept_scene = kept->first;
      outcome.kept_told = *refused + "; no safety checkpoint could be made before restoring " + std::string(target) +
                          " (it would take that number) and no checkpoint held the scene on disk: it is kept as " +
                          kept->first.string();
      outcome.pre_restore = std::move(kept->second);
    }
    auto replaced = replace_user_file(temporary, blend_path, "scene_fsync", "scene_rename", true);
    if (!replaced) return std::unexpected(replaced.error());
    if (remove_kept) remove_kept->release();
    if (outcome.kept_told) {
      support::warn("[checkpoints] " + *outcome.kept_told);
      support::report_project_event(project.text(), "restore_scene_kept", *outcome.kept_told);
    }
    return outcome;
  }

  support::breadcrumb("kestrine restore: pre-restore commit");
  // A working copy that an older build left on another revision is brought back first: the
  // pre-restore checkpoint goes on top of the head, never beside it.
  auto back = sync_back_to_head(project, known_head);
  if (!back) return std::unexpected(CheckpointStoreError::staged(back.error(), "pre_restore_seq"));
  known_head = *back;
  auto seq = next_revision_number(project, known_head);
  if (!seq) return std::unexpected(CheckpointStoreError::staged(seq.error(), "pre_restore_seq"));
  const std::string ts = format_rfc3339_utc(options_.clock->wall_now());
  const std::string title = std::string(records::kPreRestorePromptPrefix) + std::string(target);
  forget_verified_scene(project);
  paths::ReplacedFile working_scene;
  clear_folder_at_working_scene(paths.repo_scene_path());
  // The user's file is about to be replaced by a rename: the working copy takes it over as a
  // second name of the same file where it can (nothing copied), and a copy of it elsewhere.
  if (auto copied =
          paths::share_or_copy_file_atomic(blend_path, paths.repo_scene_path(), *options_.file_ops, &working_scene);
      !copied) {
    return std::unexpected(CheckpointStoreError::staged(CheckpointEngineError::io(copied.error()), "pre_restore_copy"));
  }
  const std::jthread releasing = release_alongside(std::move(working_scene));
  if (auto staged = stage_all(project, true); !staged) {
    return std::unexpected(CheckpointStoreError::staged(head_damage(project, known_head, staged.error()), "pre_restore_stage"));
  }
  const std::optional<std::uint64_t> retention = retention_to_record(project, &known_head);
  const std::string message = records::build_checkpoint_commit_message(
      CheckpointKind::pre_restore, title, std::nullopt, std::nullopt, *seq, ts, retention);
  auto committed = commit_revision(project, message, true);
  if (!committed) {
    return std::unexpected(
        CheckpointStoreError::staged(head_damage(project, known_head, committed.error()), "pre_restore_commit"));
  }
  if (!*committed) {
    return std::unexpected(
        CheckpointStoreError::staged(CheckpointEngineError::no_result("revision::commit"), "pre_restore_commit"));
  }
  remember_recorded_retention(project, **committed, retention);
  // The safety checkpoint is the only copy of the user's replaced scene: acknowledged like a turn's.
  record_acknowledged(project, **committed, ts, std::string());
  // The working copy holds the safety checkpoint's scene and stays on it: the record says so, and
  // with it names that checkpoint, the only one holding the user's replaced scene, to a head put
  // back later. (The user's file replaced below unlinks the working copy's second name of it,
  // which changes its identity: the next unchanged scene is compared by the library.)
  remember_verified_scene(project, (*committed)->revision);
  RestoreOutcome outcome;
  outcome.pre_restore.id = (*committed)->revision;
  outcome.pre_restore.seq = (*committed)->revision_number;
  outcome.pre_restore.timestamp = ts;
  outcome.pre_restore.prompt = title;
  outcome.pre_restore.kind = CheckpointKind::pre_restore;
  outcome.pre_restore.restored_target = std::string(target);
  outcome.restored = restored;
  outcome.blend_path = blend_path;

  // The target's scene is read out of the store beside the user's file; the working copy stays
  // on the pre-restore checkpoint, so that a kill at any point leaves it on the head.
  const fs::path temporary = paths::scene_temporary_path(blend_path, paths::kRestoreTemporarySuffix);
  RemoveOnExit remove_temporary(temporary);
  support::breadcrumb("kestrine restore: write target scene");
  if (auto written = write_scene_out(project, target, temporary, true); !written) {
    return std::unexpected(CheckpointStoreError::staged(written.error(), "scene_copy"));
  }
  // The safety checkpoint is the only copy of the scene about to be replaced, and the store takes
  // a scene it already holds for stored: where that stored copy was damaged since, unseen, the
  // checkpoint cannot give the scene back. It is read back whole before the user's file goes;
  // where it does not read, the scene is also kept as a file of its own beside the store, and the
  // answer names both.
  support::breadcrumb("kestrine restore: read back the safety checkpoint");
  const fs::path scratch = verify_scratch(paths);
  RemoveOnExit remove_scratch(scratch);
  auto whole = scene_reads_whole(project, outcome.pre_restore.id, scratch);
  if (!whole) return std::unexpected(CheckpointStoreError::staged(whole.error(), "pre_restore_check"));
  std::optional<RemoveOnExit> remove_kept;
  if (!*whole) {
    auto kept = keep_replaced_scene(project, blend_path, target);
    if (!kept) return std::unexpected(CheckpointStoreError::staged(kept.error(), "pre_restore_copy"));
    remove_kept.emplace(kept->first);
    outcome.kept_scene = kept->first;
    outcome.kept_told = "the safety checkpoint " + std::to_string(outcome.pre_restore.seq) + " (" +
                        outcome.pre_restore.id + ") made before restoring " + std::string(target) +
                        " does not read back: the store's copy of the scene is damaged; the scene is kept as " +
                        kept->first.string();
  }
  auto replaced = replace_user_file(temporary, blend_path, "scene_fsync", "scene_rename", true);
  if (!replaced) return std::unexpected(replaced.error());
  if (remove_kept) remove_kept->release();
  if (outcome.kept_told) {
    support::warn("[checkpoints] " + *outcome.kept_told);
    support::report_project_event(project.text(), "restore_scene_kept", *outcome.kept_told);
  }
  return outcome;
}

StoreResult<fs::path> CheckpointEngine::reset_to_variation(const ProjectId& project, std::string_view variation) {
  if (auto bad = check_checkpoint_id(variation)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  auto meta = project_meta_for_change(project);
  if (!meta) return std::unexpected(meta.error());
  const fs::path blend_path = meta->blend_path;
  KnownHead known_head;
  std::optional<HistoryBreak> broken;
  auto history = list_history(project, &known_head, &broken);
  if (!history) return std::unexpected(converted(history.error()));
  auto checked = check_head(project, known_head, &*history);
  if (!checked) return std::unexpected(converted(checked.error()));
  if (auto refused = checked->refusal(true)) return std::unexpected(converted(CheckpointEngineError::message(*refused)));
  if (checked->moved) {
    known_head = KnownHead{};
    history = list_history(project, &known_head, &broken);
    if (!history) return std::unexpected(converted(history.error()));
  }
  if (std::none_of(history->begin(), history->end(), [&](const Checkpoint& c) { return c.id == variation; })) {
    return std::unexpected(CheckpointStoreError::checkpoint_not_found(std::string(variation)));
  }
  auto head = history_head(project, known_head);
  if (!head) return std::unexpected(converted(head.error()));
  if (!*head) return std::unexpected(CheckpointStoreError::checkpoint_not_found(std::string(variation)));
  if (auto back = sync_back_to_head(project, known_head); !back) return std::unexpected(converted(back.error()));
  remove_scene_temporaries(blend_path);
  const fs::path temporary = paths::scene_temporary_path(blend_path, paths::kVariationResetTemporarySuffix);
  RemoveOnExit remove_temporary(temporary);
  support::breadcrumb("kestrine variation reset: write variation scene");
  if (auto written = write_scene_out(project, variation, temporary, true); !written) {
    return std::unexpected(converted(written.error()));
  }
  return replace_user_file(temporary, blend_path, "scene_fsync", "scene_rename", false);
}

// --- verify ----------------------------------------------------------------------------------------

namespace {

std::string joined_ids(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

// The scratch file a check reads a scene out to (the staging folder made when missing).
fs::path verify_scratch(const paths::ProjectPaths& paths) {
  paths::ensure_tmp_dir(paths.root);
  return paths::tmp_dir(paths.root) / ("verify_" + paths.project + ".blend");
}

// The file whose stored content a failed state check found missing (the library's "Stored content
// of {path} is missing: ..."), as a path below the working copy; none when it names none.
std::optional<std::string> file_missing_content(const CheckpointEngineError& error) {
  if (error.kind() != CheckpointEngineError::Kind::Op) return std::nullopt;
  constexpr std::string_view kBefore = "Stored content of ";
  constexpr std::string_view kAfter = " is missing";
  for (const std::string& detail : error.details()) {
    std::size_t at = detail.find(kBefore);
    if (at == std::string::npos) continue;
    at += kBefore.size();
    const std::size_t end = detail.find(kAfter, at);
    if (end == std::string::npos || end == at) continue;
    const fs::path file(detail.substr(at, end - at));
    // Only a relative path that stays below the working copy names one of its files.
    if (file.is_absolute() ||
        std::any_of(file.begin(), file.end(), [](const fs::path& part) { return part == ".." || part == "."; })) {
      return std::nullopt;
    }
    return file.string();
  }
  return std::nullopt;
}

// What the store's own check found damaged, when a failure is that check's finding (the library's
// "store verification found N damaged payload(s) in M checked; {hash}-{context}: {problem}; ...").
struct StoreDamage {
  // The hashes of the damaged payloads, each once: every address the check handed over (one per
  // damaged entry of the store at most), in its order, then any its text names besides.
  std::vector<std::string> hashes;
  // The count of damaged payloads the check's text gives, and how many of them the engine learned.
  std::optional<std::uint64_t> counted;
  std::uint64_t learned = 0;
  // Where the check stopped before its end (its lock lost): what it found is what it found by
  // then, and the store may hold more.
  std::optional<std::string> stopped;
};

// The failure's store damage, or none when it is not that check's finding. What the check found
// (to its end, or up to where it stopped) is damage of the store, not a failure to check it. A revision's state is
// stored under its id, so a lost one is named by the checkpoint's id, listed or not. `handed`:
// the addresses the check sent one by one (its text names only the first few).
std::optional<StoreDamage> store_damage_found(const CheckpointEngineError& error,
                                              const std::vector<exec::FileAddress>& handed) {
  if (error.kind() != CheckpointEngineError::Kind::Op) return std::nullopt;
  for (const std::string& detail : error.details()) {
    auto told = store_damage_text_of(detail);
    if (!told) continue;
    StoreDamage damage;
    damage.counted = told->counted;
    damage.stopped = told->stopped;
    std::set<std::pair<std::string, std::string>> addresses;
    std::set<std::string> hashes;
    auto learn = [&](const std::string& hash, const std::string& context) {
      if (!addresses.emplace(hash, context).second) return;
      if (hashes.insert(hash).second) damage.hashes.push_back(hash);
    };
    for (const exec::FileAddress& address : handed) learn(address.hash, address.context);
    for (const auto& [hash, context] : told->named) learn(hash, context);
    // Two findings may share an address (one per partition): each handed finding counts.
    damage.learned = std::max<std::uint64_t>(handed.size(), addresses.size());
    return damage;
  }
  return std::nullopt;
}

// The first `shown` ids joined, then how many more there are ("a, b, and 3 more").
std::string joined_ids_shown(const std::vector<std::string>& ids, std::size_t shown) {
  if (ids.size() <= shown) return joined_ids(ids);
  std::string text = joined_ids(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(shown)));
  return text + ", and " + std::to_string(ids.size() - shown) + " more";
}

// The context digits of a stored address (a revision's state is kept under its id, context zero).
constexpr std::size_t kStateContextDigits = 32;

// The ids of `recorded` that `history` lists, in listing order.
std::vector<std::string> listed_of(const std::vector<Checkpoint>& history, const std::set<std::string>& recorded) {
  std::vector<std::string> ids;
  for (const auto& entry : history) {
    if (recorded.contains(entry.id)) ids.push_back(entry.id);
  }
  return ids;
}

}  // namespace

EngineResult<std::pair<fs::path, Checkpoint>> CheckpointEngine::keep_replaced_scene(const ProjectId& project,
                                                                                    const fs::path& blend_path,
                                                                                    std::string_view target) {
  const auto paths = project_paths(project);
  const std::string ts = format_rfc3339_utc(options_.clock->wall_now());
  std::string stamp;  // the time's digits and its "T": 20261231T010203
  for (const char c : ts.substr(0, 19)) {
    if ((c >= '0' && c <= '9') || c == 'T') stamp.push_back(c);
  }
  const std::string base = stamp + "-before-restoring-" + std::string(target);
  // Never over a scene kept before: two restores within a second take two names.
  constexpr int kMostNames = 1000;
  std::optional<fs::path> kept;
  for (int n = 1; n <= kMostNames && !kept; ++n) {
    const fs::path candidate =
        paths.kept_scenes_dir() / (base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".blend");
    std::error_code error;
    const auto status = fs::symlink_status(candidate, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      return std::unexpected(CheckpointEngineError::io(
          IoFailure{error, "reading " + candidate.string() + ": " + IoFailure::from_code(error).text}));
    }
    if (!fs::exists(status)) kept = candidate;
  }
  if (!kept) {
    return std::unexpected(CheckpointEngineError::message("no free name to keep the scene in under " +
                                                          paths.kept_scenes_dir().string()));
  }
  if (auto copied = paths::copy_file_atomic(blend_path, *kept, *options_.file_ops); !copied) {
    return std::unexpected(
        CheckpointEngineError::io(IoFailure{copied.error(), "keeping the scene on disk as " + kept->string() + ": " +
                                                IoFailure::from_code(copied.error()).text}));
  }
  Checkpoint none;
  none.timestamp = ts;
  none.prompt = std::string(records::kPreRestorePromptPrefix) + std::string(target);
  none.kind = CheckpointKind::pre_restore;
  none.restored_target = std::string(target);
  return std::pair{*kept, std::move(none)};
}

EngineResult<std::optional<Checkpoint>> CheckpointEngine::checkpoint_holding_working_scene(
    const ProjectId& project, const std::vector<Checkpoint>& history, const std::optional<RevisionRef>& head) {
  // Each question hashes the scene once: the head and the newest few are asked, no more.
  constexpr std::size_t kMostAsked = 32;
  auto recorded = load_damaged(project);
  std::vector<const Checkpoint*> candidates;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (recorded && recorded->contains(it->id)) continue;
    if (head && it->id == head->revision) {
      candidates.insert(candidates.begin(), &*it);
    } else {
      candidates.push_back(&*it);
    }
  }
  // Without a record to go by, nothing but a scene read back whole vouches for a checkpoint.
  if (!recorded) candidates.clear();
  if (candidates.size() > kMostAsked) candidates.resize(kMostAsked);
  const fs::path scratch = verify_scratch(project_paths(project));
  RemoveOnExit remove_scratch(scratch);
  for (const Checkpoint* candidate : candidates) {
    auto matches = working_scene_matches(project, candidate->id);
    if (!matches) {
      if (tells_damage(matches.error())) continue;
      return std::unexpected(matches.error());
    }
    if (!*matches) continue;
    // Its stored scene, not only its address, must be there: else the scene on disk is the only
    // whole copy left.
    auto whole = scene_reads_whole(project, candidate->id, scratch);
    if (!whole) return std::unexpected(whole.error());
    if (*whole) return std::optional<Checkpoint>(*candidate);
    note_damaged(project, candidate->id);
  }
  return std::optional<Checkpoint>{};
}

EngineResult<void> CheckpointEngine::write_damaged(const ProjectId& project, const std::set<std::string>& damaged,
                                                   bool checked) {
  const auto paths = project_paths(project);
  // What vouched for the record before this write: a record that was an older copy stays one
  // after an entry is added to it.
  const DamageTie before = damage_tie(project, nullptr);
  auto named = [](const fs::path& file, const CheckpointEngineError& error) {
    return CheckpointEngineError::message("the record of damaged checkpoints " + file.string() +
                                          " cannot be written: " + error.text());
  };
  // The mark first: a record that is lost or put back older from here on is told by it.
  if (!damaged.empty() && !is_present(paths.damage_seen_path())) {
    if (auto marked = support::write_json_file_atomic(paths.damage_seen_path(), "{}\n", *options_.file_ops); !marked) {
      return std::unexpected(named(paths.damage_seen_path(), marked.error()));
    }
  }
  const std::vector<std::string> list(damaged.begin(), damaged.end());
  const DamageRecordBytes text = std::optional<std::string>(layer::to_pretty(list));
  if (auto written = support::write_json_file_atomic(paths.damaged_path(), **text, *options_.file_ops); !written) {
    return std::unexpected(named(paths.damaged_path(), written.error()));
  }
  // Last: a record or mark put back from here on no longer matches what it says of them.
  tie_damage_record(project, before, checked, &text);
  return {};
}

CheckpointEngine::RecordedHealth CheckpointEngine::recorded_health(const ProjectId& project, const RevisionRef& head,
                                                                   std::string* why) const {
  const std::string& checkpoint = head.revision;
  const auto paths = project_paths(project);
  auto say = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return RecordedHealth::unknown;
  };
  DamageRecordBytes bytes;
  auto recorded = load_damage_record(project, std::nullopt, &bytes);
  if (!recorded) return say("the record of damaged checkpoints cannot be read: " + recorded.error().text());
  if (!*recorded) return say("the record of damaged checkpoints " + paths.damaged_path().string() + " is missing");
  if ((*recorded)->contains(checkpoint)) return RecordedHealth::damaged;
  // Damage seen and not since checked away by a full check: the record may be an older copy of
  // itself, or one whose entries were changed.
  if (is_present(paths.damage_seen_path()) || !(*recorded)->empty()) {
    return say("damage was seen in this project since its last full check");
  }
  // The record and its mark put back together to an older copy from before the damage was found
  // read as above; the record of the newest checkpoint tells them.
  std::string untied;
  if (damage_tie(project, &untied, &head, &bytes) != DamageTie::vouched) return say(std::move(untied));
  return RecordedHealth::whole;
}

void CheckpointEngine::clear_damage_seen(const ProjectId& project) {
  const auto paths = project_paths(project);
  if (!is_present(paths.damage_seen_path())) {
    tie_damage_record(project, DamageTie::vouched, true);
    return;
  }
  std::error_code error;
  fs::remove(paths.damage_seen_path(), error);
  if (!error) error = paths::sync_folder(paths.project_dir(), *options_.file_ops);
  // Left in place, it only costs every unchanged turn a read of the head's scene.
  if (error) {
    support::warn("[checkpoints] mark of damage seen " + paths.damage_seen_path().string() + " not removed: " +
                  IoFailure::from_code(error).text);
  }
  // The check that took it back read every listed scene: it vouches for the record as it stands.
  tie_damage_record(project, DamageTie::vouched, true);
}

std::vector<std::string> CheckpointEngine::holders_of_content(const ProjectId& project, const std::string& file,
                                                             const std::vector<Checkpoint>& history) {
  const fs::path path = project_paths(project).repo_dir() / file;
  auto current = current_revision(project);
  if (!current || !*current || names_no_revision(**current)) return {};
  auto missing = file_address(project, path, **current);
  if (!missing) return {};
  std::vector<std::string> holders;
  for (const auto& entry : history) {
    // A checkpoint without the file, or whose state cannot be read, does not hold that content.
    auto address = entry.id == **current ? missing : file_address(project, path, entry.id);
    if (address && *address == *missing) holders.push_back(entry.id);
  }
  return holders;
}

bool CheckpointEngine::lost_on_record(const ProjectId& project, std::string_view checkpoint,
                                      const CheckpointEngineError& error) const {
  if (error.kind() != CheckpointEngineError::Kind::Op) return false;
  auto recorded = load_damaged(project);
  return recorded && recorded->contains(std::string(checkpoint));
}

void CheckpointEngine::note_damaged(const ProjectId& project, std::string_view checkpoint) {
  auto recorded = load_damaged(project);
  if (recorded && recorded->contains(std::string(checkpoint))) return;
  std::set<std::string> ids = recorded ? std::move(*recorded) : std::set<std::string>{};
  ids.insert(std::string(checkpoint));
  if (auto written = write_damaged(project, ids); !written) {
    support::warn("[checkpoints] recording damaged checkpoint " + std::string(checkpoint) +
                  " failed: " + written.error().text());
  }
}

CheckpointEngineError CheckpointEngine::head_damage(const ProjectId& project, const KnownHead& known_head,
                                                    const CheckpointEngineError& error) {
  if (!store_content_lost(error) || !known_head || !*known_head) return error;
  const std::string& head = (**known_head).revision;
  // Put on record, so that every check names it and no turn is taken as unchanged against it.
  note_damaged(project, head);
  return CheckpointEngineError::message("checkpoint " + head + " is damaged: nothing can be committed on top of it (" +
                                        error.text() + ")");
}

bool CheckpointEngine::nothing_readable(const ProjectId& project) {
  // Only the library's own answer counts, and only one that tells the newest revision's state or
  // scene lost: a failure of ours (a file, a folder), or a small record of the repository that
  // cannot be read, says nothing about what the repository holds.
  auto head = history_head(project);
  if (!head) return library_damage(head.error()) == LibraryDamage::content;
  if (!*head) return false;
  auto state = file_info(project, (*head)->revision);
  return !state && library_damage(state.error()) == LibraryDamage::content;
}

EngineResult<bool> CheckpointEngine::scene_reads_whole(const ProjectId& project, std::string_view checkpoint,
                                                       const fs::path& scratch) {
  auto read = write_scene_raw(project, checkpoint, scratch, true);
  std::error_code ignored;
  fs::remove(scratch, ignored);
  if (read) return true;
  if (store_content_lost(read.error()) || lost_on_record(project, checkpoint, read.error())) return false;
  return std::unexpected(read.error());
}

EngineResult<std::vector<std::string>> CheckpointEngine::find_damaged(const ProjectId& project,
                                                                      const std::vector<Checkpoint>& history,
                                                                      ContentIds* suspects) {
  // Each distinct scene content once, with the checkpoints that hold it, in listing order.
  ContentIds contents;
  std::vector<std::string> unreachable;
  for (const auto& entry : history) {
    auto address = file_info(project, entry.id);
    const bool known_lost = !address && lost_on_record(project, entry.id, address.error());
    // A checkpoint whose scene cannot even be found (a piece of its tree, or its index entry,
    // lost) is damaged; the others are checked all the same.
    if (!address && (known_lost || store_content_lost(address.error()))) {
      support::warn("[checkpoints] scene of checkpoint " + entry.id + " cannot be found: " + address.error().text());
      unreachable.push_back(entry.id);
      continue;
    }
    if (!address) return std::unexpected(address.error());
    auto same = std::find_if(contents.begin(), contents.end(), [&](const auto& c) { return c.first == *address; });
    if (same == contents.end()) {
      contents.emplace_back(*address, std::vector<std::string>{entry.id});
    } else {
      same->second.push_back(entry.id);
    }
  }
  // The scene is read out whole to a scratch file: every piece of it is looked up, read and
  // checked, so that a piece lost below the top fragment (or dropped by a heal) is seen too.
  const fs::path scratch = verify_scratch(project_paths(project));
  RemoveOnExit remove_scratch(scratch);
  std::vector<std::string> damaged = std::move(unreachable);
  for (auto& [fragment, ids] : contents) {
    auto checked = verify_fragment(project, fragment, false);
    // A top fragment the store no longer holds (a heal removed it) is lost content; a check the
    // store could not run (a record of its own damaged) leaves the scene to be read out whole.
    const bool unchecked = !checked && !store_content_lost(checked.error());
    if (unchecked) {
      support::warn("[checkpoints] the store could not check the scene of " + ids.front() + ", reading it whole: " +
                    checked.error().text());
    }
    bool lost = !checked && !unchecked;
    if (checked && *checked) {
      if (suspects != nullptr) {
        suspects->emplace_back(fragment, ids);
        continue;
      }
      lost = true;
    }
    if (!lost) {
      auto whole = scene_reads_whole(project, ids.front(), scratch);
      if (!whole) return std::unexpected(whole.error());
      lost = !*whole;
    }
    if (lost) damaged.insert(damaged.end(), ids.begin(), ids.end());
  }
  return damaged;
}

StoreResult<VerifyOutcome> CheckpointEngine::verify_checkpoint_store(const ProjectId& project, bool check_history,
                                                                     bool repair) {
  std::lock_guard lock(support::engine_lock());
  // A repair the answer of a check before this one told is taken back first.
  take_back_told_repair(project);
  // What the store answered before is asked again: a check (a restore's among them) goes by the
  // store's folders as they stand now.
  forget_store_answers(project);
  if (!names_directory(project_paths(project).repo_dot_dir())) {
    // A project whose records tell checkpoints made lost its repository: damage, never "not found".
    if (is_present(project_paths(project).project_dir())) {
      auto checked = check_head(project, KnownHead{std::optional<RevisionRef>{}}, nullptr);
      if (!checked) return std::unexpected(converted(checked.error()));
      if (checked->damage) {
        VerifyOutcome outcome;
        outcome.message = *checked->damage;
        outcome.intact = false;
        outcome.unrepaired = true;
        return outcome;
      }
    }
    return std::unexpected(CheckpointStoreError::io(IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                                                              "checkpoint project " + std::string(project) + " not found"}));
  }
  // Another project's folder in this one's place is named, and nothing of it healed or written
  // again as this project's.
  if (auto foreign = another_projects_folder(project)) {
    support::warn("[checkpoints] " + *foreign);
    VerifyOutcome outcome;
    outcome.message = "Checkpoint data could not be fully repaired; " + *foreign;
    outcome.intact = false;
    outcome.unrepaired = true;
    return outcome;
  }
  // A record that cannot be read, or is missing, is written anew from what this check finds (a
  // quick check then reads every listed scene, as a full one does): what it named (content a heal
  // removed among it) is found again, never taken for a store without damage.
  const auto paths = project_paths(project);
  // Held against the working copy's revision, which stands on the head (a newest-checkpoint record
  // behind it is an older copy of itself).
  std::optional<RevisionRef> working_now;
  if (auto read = current_revision_ref(project); read && *read && !names_no_revision((*read)->revision)) {
    working_now = **read;
  }
  std::set<std::string> recorded;
  bool record_unreadable = false;
  // What was wrong with a record once written: its rewrite is a repair, and reported.
  std::optional<std::string> record_damage;
  // A record names checkpoints the project numbered, each once, and the damaged contents a full
  // check found (at most as many as one check keeps): one that names more (or is larger than such
  // a record) is damaged, refused before it is read whole, and never asked of the store entry by
  // entry.
  // Read once: its state for the tie below comes from the same bytes (or the same refusal).
  DamageRecordBytes record_bytes;
  if (auto loaded = load_damage_record(project, most_checkpoints_numbered(project, working_now), &record_bytes);
      !loaded) {
    record_unreadable = true;
    record_damage = "the record of damaged checkpoints cannot be read (" + loaded.error().text() + ")";
  } else if (!*loaded) {
    record_unreadable = true;
    if (is_present(paths.damage_seen_path())) {
      record_damage = "the record of damaged checkpoints " + paths.damaged_path().string() + " was lost";
    }
  } else {
    recorded = std::move(**loaded);
  }
  // A record (or its mark) that the record of the newest checkpoint does not vouch for may be an
  // older copy of itself, put back with its mark from before the damage it names was found: it is
  // written anew from what this check finds, as a lost one is.
  std::string untied;
  const DamageTie tie = damage_tie(project, &untied, working_now ? &*working_now : nullptr, &record_bytes);
  if (!record_unreadable && tie == DamageTie::broken) {
    record_unreadable = true;
    record_damage = untied;
  }
  if (record_unreadable) {
    support::warn("[checkpoints] " + record_damage.value_or("no record of damaged checkpoints of " + std::string(project)) +
                  "; checking every scene");
  }
  std::uint64_t repaired_count = 0;
  std::vector<std::string> damaged;
  std::optional<std::vector<Checkpoint>> listed;
  // Where the listing stopped short: the checkpoint it could not read is damaged, and so is every
  // older one it led to; the newer ones stay whole and restorable.
  std::optional<HistoryBreak> broken;
  // The listing, once; a listing that fails because nothing of the project reads any more makes
  // the outcome `unreadable` (set in `unreadable_error`).
  std::optional<CheckpointEngineError> unreadable_error;
  // The branch head held against the checkpoints it must reach, once: one moved forward to what
  // it lost is a repair, an acknowledged checkpoint it cannot reach is named.
  std::optional<std::string> head_damage;
  // The acknowledged checkpoint the head cannot reach, when that is the damage.
  std::optional<std::string> head_lost;
  bool head_checked = false;
  auto check_head_once = [&](const KnownHead& known, const std::vector<Checkpoint>* history) -> EngineResult<bool> {
    if (head_checked) return false;
    head_checked = true;
    auto checked = check_head(project, known, history);
    if (!checked) return std::unexpected(checked.error());
    head_damage = checked->damage;
    if (checked->damage && checked->acknowledged) head_lost = checked->acknowledged->revision;
    if (checked->moved) ++repaired_count;
    return checked->moved;
  };
  auto list_once = [&]() -> EngineResult<void> {
    if (listed) return {};
    KnownHead known;
    auto history = list_history(project, &known, &broken);
    if (!history) {
      if (nothing_readable(project)) unreadable_error = history.error();
      return std::unexpected(history.error());
    }
    auto moved = check_head_once(known, &*history);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) {
      history = list_history(project, nullptr, &broken);
      if (!history) return std::unexpected(history.error());
    }
    listed = std::move(*history);
    return {};
  };
  // Damage is put on record before anything is healed: a heal removes what it finds, and a
  // crash after it would otherwise leave nothing that names the checkpoints it cost.
  // Where the listing stopped short is named with the rest.
  auto with_break = [&](std::vector<std::string> ids) {
    if (broken && std::find(ids.begin(), ids.end(), broken->checkpoint) == ids.end()) ids.push_back(broken->checkpoint);
    return ids;
  };
  // What a full check found lost out of the listing's reach (a revision state or a stored content
  // the store's own check named, an acknowledged checkpoint the head cannot reach) stays on the
  // record beside the listed damage: a quick check reads no payload, so it names what the record
  // holds until a full check finds it whole again. Checkpoints retention took away are no one's
  // damage.
  std::set<std::string> beyond_listing;
  std::set<std::string> pruned;
  if (auto gone = load_obliterated(project)) pruned = std::move(*gone);
  // Contents retention obliterated while the record named them (a damaged scene of a checkpoint
  // it took away): its own removal, taken out as the checkpoints it took are. An entry the store
  // holds nothing for, that retention did not record, stays named (it may be real loss). The file
  // may be an older copy or another project's: an entry leaves only where a quick check finds the
  // store holds nothing under it, and one this check finds still held (the store's own check names
  // it damaged, a listed checkpoint's scene is it, the head's lost checkpoint is it) is no content
  // retention took, and stays named.
  std::set<std::string> retention_took;
  if (auto removed = load_obliterated_contents(project)) retention_took = std::move(*removed);
  std::set<std::string> held_now;
  // The content hashes of the scenes of the listed checkpoints on record or found damaged, asked
  // once, when an entry of the file is first weighed (none asked while the file names nothing);
  // a scene that cannot be told holds every entry named.
  std::optional<std::set<std::string>> listed_scene_hashes;
  bool listed_scene_untold = false;
  auto held_by_listed = [&](const std::string& hash) {
    if (!listed) return true;  // nothing tells it away: it stays named
    if (!listed_scene_hashes) {
      listed_scene_hashes.emplace();
      const std::set<std::string> found_damaged(damaged.begin(), damaged.end());
      for (const Checkpoint& entry : *listed) {
        // A listed checkpoint whose scene the store holds damaged is on record or found damaged.
        if (!recorded.contains(entry.id) && !found_damaged.contains(entry.id)) continue;
        auto address = scene_content_address(project, entry.id);
        if (!address) {
          listed_scene_untold = true;
          break;
        }
        listed_scene_hashes->insert(address->substr(0, address->find('-')));
      }
    }
    return listed_scene_untold || listed_scene_hashes->contains(hash);
  };
  auto taken_by_retention = [&](const std::string& id) {
    return retention_took.contains(id) && !held_now.contains(id) && !held_by_listed(id);
  };
  // Read once: the checkpoints it takes out of the damage and the answer's word on the file itself
  // come from the one view of it.
  const auto obliterating = load_obliterating(project);
  if (obliterating && *obliterating) pruned.insert((*obliterating)->begin(), (*obliterating)->end());
  auto unlisted_of = [&](const std::set<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) {
      const bool is_listed =
          listed && std::any_of(listed->begin(), listed->end(), [&](const Checkpoint& entry) { return entry.id == id; });
      if (!is_listed && !pruned.contains(id)) out.insert(id);
    }
    return out;
  };
  // `every_scene`: the ids are what a check of every listed scene found.
  auto record = [&](const std::vector<std::string>& listed_ids, bool every_scene) -> EngineResult<void> {
    const std::vector<std::string> ids = with_break(listed_ids);
    std::set<std::string> now(ids.begin(), ids.end());
    now.insert(beyond_listing.begin(), beyond_listing.end());
    if (now == recorded && !record_unreadable) return {};
    if (auto written = write_damaged(project, now, every_scene); !written) return written;
    if (record_unreadable && record_damage) {
      const std::string told = *record_damage + "; written again from every listed scene";
      support::warn("[checkpoints] " + told);
      support::report_project_event(project, "damage_record_rebuilt", told);
      ++repaired_count;
    }
    recorded = now;
    record_unreadable = false;
    return {};
  };
  auto unreadable_outcome = [&]() {
    VerifyOutcome outcome;
    outcome.intact = false;
    outcome.unrepaired = true;
    outcome.unreadable = true;
    // Where the engine named the damaged checkpoint already, its sentence is the answer's.
    constexpr std::string_view kNamed = "checkpoint history cannot be read: ";
    const std::vector<std::string>& details = unreadable_error->details();
    if (unreadable_error->kind() == CheckpointEngineError::Kind::Op && details.size() == 1 &&
        details.front().starts_with(kNamed)) {
      outcome.message = "Checkpoint history cannot be read: " + details.front().substr(kNamed.size());
    } else {
      outcome.message = "Checkpoint history cannot be read: " + unreadable_error->text();
    }
    return outcome;
  };

  if (check_history) {
    if (auto ok = list_once(); !ok) {
      if (unreadable_error) return unreadable_outcome();
      return std::unexpected(converted(ok.error()));
    }
    // Kept until this check tells what it finds of them.
    if (!record_unreadable) beyond_listing = unlisted_of(recorded);
    if (broken) beyond_listing.erase(broken->checkpoint);
    ContentIds suspects;
    auto found = find_damaged(project, *listed, &suspects);
    if (!found) return std::unexpected(converted(found.error()));
    damaged = std::move(*found);
    std::vector<std::string> before_heal = damaged;
    for (const auto& [fragment, ids] : suspects) before_heal.insert(before_heal.end(), ids.begin(), ids.end());
    if (auto kept = record(before_heal, true); !kept) return std::unexpected(converted(kept.error()));
    const fs::path scratch = verify_scratch(project_paths(project));
    RemoveOnExit remove_scratch(scratch);
    for (const auto& [fragment, ids] : suspects) {
      bool healed = false;
      if (repair) {
        // A heal the store cannot run leaves the content damaged.
        auto checked = verify_fragment(project, fragment, true);
        if (!checked) support::warn("[checkpoints] the heal of " + ids.front() + " failed: " + checked.error().text());
        auto again = verify_fragment(project, fragment, false);
        if (again && !*again) {
          auto whole = scene_reads_whole(project, ids.front(), scratch);
          if (!whole) return std::unexpected(converted(whole.error()));
          healed = *whole;
        }
      }
      if (healed) {
        ++repaired_count;
      } else {
        damaged.insert(damaged.end(), ids.begin(), ids.end());
      }
    }
    // Listing order, as the contents were met.
    damaged = listed_of(*listed, std::set<std::string>(damaged.begin(), damaged.end()));
    if (auto kept = record(damaged, true); !kept) return std::unexpected(converted(kept.error()));
    // Every listed scene was read: the record, written or found as it should be, is vouched for
    // (also in a project whose newest-checkpoint record did not say yet).
    if (tie != DamageTie::vouched) tie_damage_record(project, tie, true);
  }

  // Only a full check (and a heal) has the store read and hash every payload it holds: the quick
  // check after a restore costs what the restore needs, not what the whole history holds. The
  // restore's write-out has read the restored scene whole, hashing every piece of it, and the
  // checkpoints on the damage record are read below. The quick check still has the library read
  // the head's state and the store's index whole (no payload): the next turn's commit reads the
  // one and puts its new pieces into any group of the other, so a group that cannot be read is
  // named here rather than by the turn it would refuse.
  // The damaged payloads the store's own check of the first call handed over (its failure's text
  // names only the first few).
  std::vector<exec::FileAddress> handed_damage;
  auto verify_state = [&](bool heal, bool store_check, std::vector<exec::FileAddress>* damaged) -> EngineResult<bool> {
    api::KestrineRepositoryVerifyStateArgs args{};
    args.heal = heal ? 1 : 0;
    args.skip_store_check = store_check ? 0 : 1;
    auto state = exec::run_kestrine_op_keeping("repository::verify_state", OpKind::verify_state,
                                               options_.operations.repository_verify_state, project_globals(project),
                                               args);
    if (!state) {
      if (damaged != nullptr) *damaged = std::move(state.error().kept.verify_state.damaged);
      return std::unexpected(std::move(state.error().error));
    }
    if (!state->verify_state.ended) return std::unexpected(CheckpointEngineError::no_result("repository::verify_state"));
    return state->verify_state.healed;
  };
  // A full check has named every damaged checkpoint already; the quick one checks without
  // healing (and without the store's own check), so that whatever it finds is named before the
  // heal that follows a failure removes it.
  const bool heal_now = repair && check_history;
  auto state = verify_state(heal_now, check_history || heal_now, &handed_damage);
  // A full check whose store check found damage stops there: the library then checks neither the
  // head's tree nor its stored contents. Those are checked as the quick check checks them (the
  // store's index read, nothing healed), so that content the store no longer holds (the entry of
  // a file of the head that an older index file lacks) is named beside the store's finding.
  std::optional<CheckpointEngineError> contents_failure;
  if (!state && check_history && store_damage_found(state.error(), handed_damage)) {
    if (auto contents = verify_state(false, false, nullptr); !contents) contents_failure = std::move(contents.error());
  }
  // A file of the working copy's revision whose stored content is missing (a turn file whose index
  // entry an older copy of a bucket file lacks): every listed checkpoint that holds that content
  // is damaged, named and put on record as a damaged scene is. The next turn on top of the head
  // stores it again.
  std::vector<std::string> content_lost;
  std::optional<std::string> content_lost_text;
  if (!state) {
    const CheckpointEngineError& told =
        contents_failure && !file_missing_content(state.error()) ? *contents_failure : state.error();
    if (auto file = file_missing_content(told); file && list_once()) {
      content_lost = holders_of_content(project, *file, *listed);
      if (!content_lost.empty()) {
        content_lost_text = "the store no longer holds the content of " + *file + " that checkpoints " +
                            joined_ids(content_lost) + " hold (" + told.text() + ")";
        support::warn("[checkpoints] " + *content_lost_text);
      }
    }
  }
  // Damaged payloads the store's own check found (a full check only): each one is damage named
  // in the outcome, by its stored address, whether or not a listed checkpoint reaches it (the
  // state of a revision the head no longer reaches, lost after the head was put back); a listed
  // checkpoint whose own state it is is named damaged with the rest. The check still failed: no
  // heal answer is read from it.
  std::vector<std::string> store_damage;
  std::optional<std::string> store_damage_text;
  // The store's check stopped before its end: what it found goes on record beside what was there.
  bool store_check_stopped = false;
  if (!state) {
    if (auto found = store_damage_found(state.error(), handed_damage)) {
      store_damage = std::move(found->hashes);
      held_now.insert(store_damage.begin(), store_damage.end());
      store_check_stopped = found->stopped.has_value();
      // Named: the first 16 and how many more; every one goes on record. Where the engine learned
      // fewer than the check counts, the answer says so.
      constexpr std::size_t kShown = 16;
      std::string shortfall;
      if (found->counted && *found->counted > found->learned) {
        shortfall = "; the check counts " + std::to_string(*found->counted) + " damaged payload(s) and named " +
                    std::to_string(found->learned) + " of them: the others are not on record";
      }
      if (found->stopped) {
        // Not a whole check: where it stopped, and what it had found by then (or that it had found
        // nothing yet, which tells nothing of the payloads it did not reach).
        store_damage_text = "the store's own check stopped " + *found->stopped + ", before it checked every payload; " +
                            (store_damage.empty() ? std::string("it had found no damaged content by then")
                                                  : "damaged content it found by then: " +
                                                        joined_ids_shown(store_damage, kShown)) +
                            shortfall + " (" + state.error().text() + ")";
      } else {
        store_damage_text = "the store's own check found damaged content" +
                            (store_damage.empty() ? std::string() : " " + joined_ids_shown(store_damage, kShown)) +
                            shortfall + " (" + state.error().text() + ")";
      }
      support::warn("[checkpoints] " + *store_damage_text);
      if (list_once()) {
        const std::set<std::string> named(store_damage.begin(), store_damage.end());
        for (const auto& id : listed_of(*listed, named)) content_lost.push_back(id);
      }
    }
  }
  auto with_content_lost = [&](const std::vector<std::string>& ids) {
    std::set<std::string> all(ids.begin(), ids.end());
    all.insert(content_lost.begin(), content_lost.end());
    return listed_of(*listed, all);
  };
  if (check_history) {
    if (!content_lost.empty()) damaged = with_content_lost(damaged);
    // What the store's check found now replaces what an earlier one found; a check that failed
    // for another reason tells nothing of it, and what was on record stays. One that stopped
    // before its end adds what it found by then to what was on record.
    std::set<std::string> found_beyond;
    if (!state && store_check_stopped) {
      // What was on record first, then what this check found, within what the record's reader
      // takes (room left for the head's lost checkpoint below): stopped checks one after another
      // would otherwise grow it past that, and the next check would read it as unreadable.
      found_beyond = beyond_listing;
      const std::set<std::string> found_unlisted =
          unlisted_of(std::set<std::string>(store_damage.begin(), store_damage.end()));
      const std::vector<std::string> found_now(found_unlisted.begin(), found_unlisted.end());
      const std::size_t left_off = add_within(found_beyond, found_now, exec::kMostDamagedKept - 1);
      if (left_off > 0 && store_damage_text) {
        const std::string not_kept = "; " + std::to_string(left_off) +
                                     " of the damaged contents it found are not on record: the record holds at most " +
                                     std::to_string(exec::kMostDamagedKept) + " damaged contents beyond the listed checkpoints";
        *store_damage_text += not_kept;
        support::warn("[checkpoints] " + not_kept.substr(2));
      }
    } else if (!state && !store_damage.empty()) {
      for (const auto& id : unlisted_of(std::set<std::string>(store_damage.begin(), store_damage.end()))) {
        found_beyond.insert(id);
      }
    } else if (!state) {
      found_beyond = beyond_listing;
    }
    if (head_lost) {
      held_now.insert(*head_lost);
      for (const auto& id : unlisted_of({*head_lost})) found_beyond.insert(id);
    }
    beyond_listing = std::move(found_beyond);
    if (auto kept = record(damaged, true); !kept) return std::unexpected(converted(kept.error()));
    // What this check found held leaves the record of retention's contents, so that a quick check,
    // which cannot tell, does not take it off the record of damage again.
    std::set<std::string> still_held;
    for (const auto& hash : retention_took) {
      if (held_now.contains(hash) || held_by_listed(hash)) still_held.insert(hash);
    }
    if (!still_held.empty()) forget_obliterated_contents(project, retention_took, still_held);
  }
  // On a quick check: what a full one found out of the listing's reach and no full one since
  // found whole, named in the answer.
  std::optional<std::string> beyond_text;
  // A quick check whose listing fails answers the state check's own failure, unless nothing of
  // the project reads any more: the listing's failure then names the damaged newest checkpoint.
  auto listing_refusal = [&](const CheckpointEngineError& listing) {
    return converted(state || unreadable_error ? listing : state.error());
  };
  if (!check_history) {
    const bool check_every_scene = !state || record_unreadable;
    // The entries beyond the listing the store holds nothing under (see below), and their leave
    // once the listed checkpoints found damaged are `listed_damaged`.
    std::set<std::string> unheld;
    auto settle_unheld = [&](const std::vector<std::string>& listed_damaged) {
      if (!listed_damaged.empty()) return;
      for (const std::string& id : unheld) beyond_listing.erase(id);
    };
    if (!recorded.empty() && !record_unreadable) {
      if (auto ok = list_once(); !ok) return std::unexpected(listing_refusal(ok.error()));
      beyond_listing = unlisted_of(recorded);
      // Each is asked of the store by its address, as the store's own check met it (a revision's
      // state, kept under the revision's id): one it reads whole again leaves the record; one it
      // holds no entry for (retention took it, or it is a piece of a scene, which the store keeps
      // under another address: a damaged payload the store's own check found) leaves it once no
      // listed checkpoint on record is damaged any more, and stays named beside one that is; any
      // other answer keeps it named.
      // Named with the store's answer where it names the file of the store it could not read; a
      // payload it reads and finds damaged, or whose file its answer does not name, stays on
      // record, named by the full check (whose answer names the file holding it).
      const std::string store_folder = project_paths(project).repo_dot_dir().string();
      std::map<std::string, std::string> answers;
      for (auto it = beyond_listing.begin(); it != beyond_listing.end();) {
        const FileAddress address{*it, std::string(kStateContextDigits, '0')};
        auto checked = verify_fragment(project, address, false);
        const bool whole = checked && !*checked;
        const bool no_entry = !checked && checked.error().op_detail_contains("Address not found") &&
                              !checked.error().op_detail_contains("could not read its file");
        if (!checked && !no_entry && checked.error().text().find(store_folder) != std::string::npos) {
          answers[*it] = checked.error().text();
        }
        if (no_entry && !whole) unheld.insert(*it);
        // Held nowhere, and a content retention put on record as its own removal: it leaves at once.
        const bool taken = no_entry && taken_by_retention(*it);
        it = whole || taken ? beyond_listing.erase(it) : std::next(it);
      }
      // Where this listing stops short is named as such.
      if (broken) answers.erase(broken->checkpoint);
      if (!answers.empty()) {
        std::string each;
        for (const auto& [id, answer] : answers) each += (each.empty() ? "" : "; ") + id + " (" + answer + ")";
        beyond_text = "a full check found stored content lost or out of the head's reach, and no full check since "
                      "found it whole: " + each;
      }
    }
    if (check_every_scene) {
      if (auto ok = list_once(); !ok) return std::unexpected(listing_refusal(ok.error()));
      auto found = find_damaged(project, *listed, nullptr);
      if (!found) return std::unexpected(converted(found.error()));
      damaged = with_content_lost(*found);
      settle_unheld(damaged);
      if (auto kept = record(damaged, true); !kept) return std::unexpected(converted(kept.error()));
      // The heal runs for what it removes (a later put of that content then stores it anew);
      // the check's own failure stands, whatever the healing run answers.
      if (repair && !state) (void)verify_state(true, true, nullptr);
    } else if (!recorded.empty()) {
      // What an earlier check or read found stays named while a listed checkpoint still misses
      // it; one that reads whole again (its content stored anew) leaves the record.
      if (auto ok = list_once(); !ok) return std::unexpected(converted(ok.error()));
      const fs::path scratch = verify_scratch(project_paths(project));
      RemoveOnExit remove_scratch(scratch);
      for (const auto& id : listed_of(*listed, recorded)) {
        auto whole = scene_reads_whole(project, id, scratch);
        if (!whole) return std::unexpected(converted(whole.error()));
        if (!*whole) damaged.push_back(id);
      }
      settle_unheld(damaged);
      if (auto kept = record(damaged, false); !kept) return std::unexpected(converted(kept.error()));
    }
  }
  if (auto checked = check_head_once(KnownHead{}, nullptr); !checked) return std::unexpected(converted(checked.error()));
  // Named as damaged, but not as a store beyond repair: the project is not set aside for it.
  damaged = with_break(std::move(damaged));
  // A file of the project that cannot be read is named too: no restore finds the user's file
  // without project.json (the next turn writes it again), and the user's labels and variation
  // sets are in the others.
  std::vector<std::string> file_damage;
  if (repair) {
    // Written again from its copy when it can be; named when it cannot.
    auto settled = settle_project_meta(project, std::nullopt, std::nullopt);
    if (!settled) {
      file_damage.push_back(settled.error().text());
    } else if (settled->rebuilt) {
      ++repaired_count;
    }
  } else if (auto meta = project_meta_damage(project)) {
    file_damage.push_back(*meta);
  }
  if (auto labels = load_labels(project); !labels) file_damage.push_back(labels.error().text());
  if (auto variations = load_variations(project); !variations) file_damage.push_back(variations.error().text());
  // The retention setting put back below what its records tell, or a record of it that cannot be
  // read, and the repair of either: named until the user sets the retention again (the passes
  // meanwhile keep what the records keep).
  if (auto meta = read_project_meta(project)) {
    const RetentionInForce retention = retention_in_force(project, *meta);
    if (retention.damage) {
      file_damage.push_back(retention.damage->text);
    } else if (retention.repaired) {
      file_damage.push_back("the retention setting was found put back (" + *retention.repaired +
                            "); named until the retention is set again");
    }
  }
  if (!obliterating) file_damage.push_back(obliterating.error().text());
  if (head_damage) file_damage.push_back(*head_damage);
  if (content_lost_text) file_damage.push_back(*content_lost_text);
  if (store_damage_text) file_damage.push_back(*store_damage_text);
  // A state check that failed for what neither of those tells (a finding of the store's index
  // check, such as a bucket file put back older than the store's own, each naming its file) is
  // named beside the other damage, never dropped for it; alone, it is the answer (below).
  if (!state && !content_lost_text && !store_damage_text && (!damaged.empty() || !file_damage.empty())) {
    file_damage.push_back(state.error().text());
  }
  if (beyond_text) file_damage.push_back(*beyond_text);
  // The record of the newest acknowledged turn as this check leaves it. One still damaged (the
  // open leaves it so beside other damage, which the check names) is named too: until the next
  // checkpoint made writes it again, only the turn records prove the numbers given.
  const auto turn = read_acknowledged_turn(project);
  {
    std::optional<std::string> turn_damage;
    if (!turn) {
      turn_damage = turn.error();
    } else if (!*turn) {
      std::error_code ignored;
      const fs::path file = paths.acknowledged_turn_path();
      if (fs::is_symlink(fs::symlink_status(file, ignored))) {
        turn_damage = "the record " + file.string() + " is missing (a link to nothing stands at its name)";
      }
    }
    if (turn_damage) file_damage.push_back(*turn_damage + "; the next checkpoint made writes it again");
  }
  const bool unrepaired = !damaged.empty() || !file_damage.empty();
  if (!state && !unrepaired) return std::unexpected(converted(state.error()));
  if (state && *state) ++repaired_count;
  // A record of the newest acknowledged turn written again since the last repairing check (it was
  // damaged) counts among the repairs this answer tells; told by a repairing check, it is named
  // no more. A check that only looks tells it and keeps it named. An answer that names damage
  // names the repair too: its count alone is not in that answer's text.
  std::optional<records::AcknowledgedTurnRecord> turn_repaired;
  std::optional<std::string> turn_repair_told;
  if (turn && *turn && (*turn)->repaired) {
    ++repaired_count;
    turn_repair_told = (*turn)->repaired;
    if (repair) turn_repaired = **turn;
  }
  // A full check that found every listed checkpoint whole (and the record saying so) takes back
  // the mark that damage was seen: from then on the record alone vouches for the head.
  if (check_history && state && damaged.empty() && !broken && recorded.empty() && !record_unreadable) {
    clear_damage_seen(project);
  }
  VerifyOutcome outcome;
  outcome.unrepaired = unrepaired;
  outcome.intact = !unrepaired && !broken;
  outcome.repaired = repaired_count > 0;
  outcome.damaged = damaged;
  if (unrepaired) {
    outcome.message = "Checkpoint data could not be fully repaired";
    if (!damaged.empty()) *outcome.message += "; damaged checkpoints: " + joined_ids(damaged);
    if (broken) *outcome.message += "; " + history_break_text(*broken);
    for (const auto& file : file_damage) *outcome.message += "; " + file;
    if (turn_repair_told) *outcome.message += "; repaired: " + *turn_repair_told;
  } else if (repaired_count > 0) {
    outcome.message = "Repaired " + std::to_string(repaired_count) + " integrity issue" + (repaired_count == 1 ? "" : "s");
  }
  // Taken off the record by the next call, once this answer was given: a crash before it leaves
  // the repair named, and the next check tells it again.
  if (turn_repaired) {
    support::warn("[checkpoints] told: " + *turn_repaired->repaired);
    repairs_told_[project.text()] = *turn_repaired->repaired;
  }
  return outcome;
}

// --- prune and delete ----------------------------------------------------------------------------

StoreResult<PruneOutcome> CheckpointEngine::prune_checkpoints(const ProjectId& project, std::uint64_t keep,
                                                           bool after_turn) {
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  const auto paths = project_paths(project);
  if (!names_directory(paths.repo_dot_dir())) return PruneOutcome{};
  // One walk of the history serves the listing and the head.
  KnownHead known_head;
  auto history = list_history(project, &known_head);
  if (!history) return std::unexpected(converted(history.error()));
  // What is dropped is counted from the head that reaches every acknowledged checkpoint (a turn's
  // pass follows the turn, whose commit held the head against them).
  if (!after_turn) {
    auto checked = check_head(project, known_head, &*history);
    if (!checked) return std::unexpected(converted(checked.error()));
    if (auto refused = checked->refusal(true)) return std::unexpected(converted(CheckpointEngineError::message(*refused)));
    if (checked->moved) {
      known_head = KnownHead{};
      history = list_history(project, &known_head);
      if (!history) return std::unexpected(converted(history.error()));
    }
  }
  keep = std::max<std::uint64_t>(keep, 1);
  // The turn's common case: no more checkpoints listed than are kept, so none is doomed. A
  // reclaim goes on: content hidden by earlier passes may still wait for its obliteration.
  if (history->size() <= keep && after_turn) return PruneOutcome{};
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  auto head = history_head(project, known_head);
  if (!head) return std::unexpected(converted(head.error()));

  std::vector<std::string> primary;
  for (const auto& entry : *history) {
    if (entry.kind == CheckpointKind::turn && !variations->checkpoints.contains(entry.id)) primary.push_back(entry.id);
  }
  std::set<std::string> doomed_primary;
  if (primary.size() > keep) doomed_primary.insert(primary.begin(), primary.end() - static_cast<std::ptrdiff_t>(keep));
  std::set<std::string> doomed = doomed_primary;
  for (const auto& entry : *history) {
    if (auto record = variations->checkpoints.find(entry.id); record != variations->checkpoints.end()) {
      if (doomed_primary.contains(record->second.base_id)) doomed.insert(entry.id);
    } else if (entry.restored_target && doomed_primary.contains(*entry.restored_target)) {
      doomed.insert(entry.id);
    }
  }
  if (*head) doomed.erase((*head)->revision);
  std::vector<std::string> candidates;
  for (const auto& entry : *history) {
    if (doomed.contains(entry.id)) candidates.push_back(entry.id);
  }
  // Checkpoints hidden by an earlier pass whose content was not obliterated yet (left for a
  // batch, or the pass was cut short): their content goes with this pass, or with the batch.
  // Before that record was kept, every hidden checkpoint counts, once.
  auto hidden = load_obliterated(project);
  if (!hidden) return std::unexpected(converted(hidden.error()));
  auto unfinished = load_obliterating(project);
  if (!unfinished) return std::unexpected(converted(unfinished.error()));
  std::set<std::string> orphans;
  for (const auto& id : unfinished->has_value() ? **unfinished : *hidden) {
    if (hidden->contains(id)) orphans.insert(id);
  }
  if (candidates.empty() && orphans.empty()) {
    // Ids on record that were never hidden (a pass cut short before it hid them) are dropped.
    if (unfinished->has_value() && !(*unfinished)->empty()) {
      if (auto written = support::write_json_file_atomic(paths.obliterating_path(),
                                                         layer::to_pretty(std::vector<std::string>{}), *options_.file_ops);
          !written) {
        return std::unexpected(converted(written.error()));
      }
    }
    return PruneOutcome{};
  }
  for (const auto& id : candidates) {
    if (*head && (*head)->revision == id) {
      return std::unexpected(invalid_input("refusing to obliterate the current checkpoint head"));
    }
  }

  // On record as unfinished first, then hidden, then obliterated, then off the record: a crash
  // anywhere leaves content no listed checkpoint shows, which the next pass obliterates, never a
  // listed checkpoint without its content.
  std::set<std::string> leaving = orphans;
  leaving.insert(candidates.begin(), candidates.end());
  const auto record_unfinished = [&](const std::set<std::string>& ids) -> StoreResult<void> {
    const std::vector<std::string> list(ids.begin(), ids.end());
    if (auto written = support::write_json_file_atomic(paths.obliterating_path(), layer::to_pretty(list),
                                                       *options_.file_ops);
        !written) {
      return std::unexpected(converted(written.error()));
    }
    return {};
  };
  const auto hide_candidates = [&]() -> StoreResult<void> {
    if (!unfinished->has_value() || **unfinished != leaving) {
      if (auto recorded = record_unfinished(leaving); !recorded) return std::unexpected(recorded.error());
    }
    if (candidates.empty()) return {};
    std::set<std::string> now_hidden = *hidden;
    now_hidden.insert(candidates.begin(), candidates.end());
    const std::vector<std::string> ids(now_hidden.begin(), now_hidden.end());
    if (auto written = support::write_json_file_atomic(paths.obliterated_path(), layer::to_pretty(ids), *options_.file_ops);
        !written) {
      return std::unexpected(converted(written.error()));
    }
    return {};
  };
  const auto drop_artefacts = [&](const auto& ids) {
    for (const auto& id : ids) {
      for (const fs::path& artefact : {paths.project_dir() / id, paths.project_dir() / "checkpoints" / id}) {
        std::error_code error;
        fs::remove_all(artefact, error);
        if (error && error != std::errc::no_such_file_or_directory) {
          support::warn("[checkpoints] checkpoint artifact cleanup failed for " + artefact.string() + ": " +
                        IoFailure::from_code(error).text);
        }
      }
      for (const fs::path& artefact : {paths.thumb_path(id), paths.graph_path(id)}) {
        std::error_code error;
        fs::remove(artefact, error);
        if (error && error != std::errc::no_such_file_or_directory) {
          support::warn("[checkpoints] checkpoint artifact cleanup failed for " + artefact.string() + ": " +
                        IoFailure::from_code(error).text);
        }
      }
      if (auto labels = load_labels(project); !labels) {
        support::warn("[checkpoints] label cleanup failed (non-fatal): " + labels.error().text());
      } else if (labels->erase(id) > 0) {
        if (auto written = write_labels(project, *labels); !written) {
          support::warn("[checkpoints] label cleanup failed (non-fatal): " + written.error().text());
        }
      }
      if (auto current = load_variations(project); !current) {
        support::warn("[checkpoints] variation cleanup failed (non-fatal): " + current.error().text());
      } else if (current->checkpoints.erase(id) > 0) {
        for (auto& [set_id, state] : current->sets) {
          if (state.kept_id == id) {
            state.kept_id.reset();
            state.resolved = false;
          }
        }
        std::erase_if(current->sets, [&](const auto& set) {
          return std::none_of(current->checkpoints.begin(), current->checkpoints.end(),
                              [&](const auto& record) { return record.second.set_id == set.first; });
        });
        if (auto written = write_variations(project, *current); !written) {
          support::warn("[checkpoints] variation cleanup failed (non-fatal): " + written.error().text());
        }
      }
    }
  };
  // A turn's pass hides what it drops at once and leaves the content on record: one call of the
  // library obliterates a batch of them, since most of its cost (walking the store's lists,
  // the synced flush) is the same for one scene as for several. A reclaim takes all there is.
  if (after_turn && leaving.size() < kObliterateBatch) {
    if (auto hid = hide_candidates(); !hid) return std::unexpected(hid.error());
    drop_artefacts(candidates);
    return PruneOutcome{candidates.size(), 0};
  }

  // Everything kept still reaches its scene: a doomed checkpoint whose scene is byte for byte that
  // of one that stays (a kept checkpoint or variation, the head, which the working copy holds) is
  // hidden without its content being touched. Whatever the kept scenes reach (chunks a doomed
  // scene shares with a kept one, a kept scene equal to one of its chunks) is kept by the
  // library's obliterate, which is given the kept scenes.
  auto scene_address = [&](const std::string& id) { return scene_content_address(project, id); };
  std::set<std::string> kept_scenes;
  for (const auto& entry : *history) {
    if (doomed.contains(entry.id)) continue;
    auto address = scene_address(entry.id);
    if (!address) return std::unexpected(converted(address.error()));
    kept_scenes.insert(std::move(*address));
  }
  if (*head) {
    auto address = scene_address((*head)->revision);
    if (!address) return std::unexpected(converted(address.error()));
    kept_scenes.insert(std::move(*address));
  }
  // A working copy left off its head (a restore cut short) keeps its revision's scene too.
  auto working = current_revision(project);
  if (!working) return std::unexpected(converted(working.error()));
  if (*working && !(*working)->empty() && (!*head || **working != (*head)->revision)) {
    auto address = scene_address(**working);
    if (!address) return std::unexpected(converted(address.error()));
    kept_scenes.insert(std::move(*address));
  }

  // Measured only for a reclaim the user asked for (a turn's pass does not report its space).
  std::optional<std::uint64_t> before;
  if (!after_turn) before = common::folder_tree_size(paths.project_dir());
  // The history, the head and the variations were read under the engine-wide lock, which this
  // pass holds to its end: nothing moves them meanwhile.
  // The scenes no kept checkpoint holds, obliterated in one pass of the library that keeps all
  // the kept scenes reach: a chunk a dropped scene shares with a kept one stays, and so does a
  // kept scene stored whole that equals one of a dropped scene's chunks. Known before anything
  // is hidden.
  std::set<std::string> doomed_scenes;
  for (const auto& id : candidates) {
    auto address = scene_address(id);
    if (!address) return std::unexpected(converted(address.error()));
    if (!kept_scenes.contains(*address)) doomed_scenes.insert(std::move(*address));
  }
  if (auto hid = hide_candidates(); !hid) return std::unexpected(hid.error());
  for (const auto& id : orphans) {
    // A hidden checkpoint whose scene cannot be found any more has nothing left to obliterate.
    auto address = scene_address(id);
    if (!address) {
      support::warn("[checkpoints] hidden checkpoint " + id + " has no scene to obliterate: " + address.error().text());
      continue;
    }
    if (!kept_scenes.contains(*address)) doomed_scenes.insert(std::move(*address));
  }
  // A long backlog (every hidden checkpoint of a project whose record predates this one) goes in
  // slices, each well within what one call of the library takes.
  constexpr std::size_t kObliterateSlice = 4096;
  for (auto from = doomed_scenes.begin(); from != doomed_scenes.end();) {
    std::vector<api::KestrineString> addresses;
    for (; from != doomed_scenes.end() && addresses.size() < kObliterateSlice; ++from) {
      addresses.push_back(api::KestrineString::make(*from));
    }
    std::vector<api::KestrineString> keep;
    keep.reserve(kept_scenes.size());
    for (const auto& address : kept_scenes) keep.push_back(api::KestrineString::make(address));
    api::KestrineFileObliterateArgs args{};
    args.addresses = api::KestrineArray<api::KestrineString>::from_vec(std::move(addresses));
    args.keep = api::KestrineArray<api::KestrineString>::from_vec(std::move(keep));
    auto obliterated_run = run_kestrine_op("file::obliterate", OpKind::nothing, options_.operations.file_obliterate,
                                           project_globals(project), args);
    if (!obliterated_run) return std::unexpected(converted(obliterated_run.error()));
  }
  note_obliterated_contents(project, doomed_scenes);
  if (auto recorded = record_unfinished({}); !recorded) return std::unexpected(recorded.error());
  drop_artefacts(leaving);
  // The obliterated payloads gave their room back as they went; a turn's pass leaves the store's
  // size-bound collection to its periodic maintenance.
  if (after_turn) return PruneOutcome{candidates.size(), 0};
  api::KestrineRepositoryGcArgs gc_args{};
  auto collected = run_kestrine_op("repository::gc", OpKind::nothing, options_.operations.repository_gc,
                                   project_globals(project), gc_args);
  if (!collected) return std::unexpected(converted(collected.error()));
  if (auto after_head = history_head(project); !after_head) {
    support::report_project_event(project, "gc_corrupted_repo", after_head.error().text());
  }
  // A size that could not be measured frees nothing rather than the whole project.
  const std::optional<std::uint64_t> after = common::folder_tree_size(paths.project_dir());
  const std::uint64_t freed = before.value_or(0) > after.value_or(0) && after ? *before - *after : 0;
  return PruneOutcome{candidates.size(), freed};
}

void CheckpointEngine::note_obliterated_contents(const ProjectId& project, const std::set<std::string>& obliterated) {
  if (obliterated.empty()) return;
  auto recorded = load_damaged(project);
  if (!recorded) return;  // a record that cannot be read is written anew by the next check
  auto before = load_obliterated_contents(project);
  // What no longer stands on the record of damage needs no word of its own: the file stays as
  // small as the record's entries.
  std::set<std::string> kept;
  if (before) {
    for (const auto& address : *before) {
      if (recorded->contains(address)) kept.insert(address);
    }
  }
  // A scene is obliterated by its address ("{hash}-{context}"); the record names its content by
  // the hash.
  for (const auto& address : obliterated) {
    const std::string hash = address.substr(0, address.find('-'));
    if (recorded->contains(hash)) kept.insert(hash);
  }
  if (before && *before == kept) return;
  const std::vector<std::string> list(kept.begin(), kept.end());
  const fs::path file = project_paths(project).obliterated_contents_path();
  if (auto written = support::write_json_file_atomic(file, layer::to_pretty(list), *options_.file_ops); !written) {
    support::warn("[checkpoints] the record of contents retention obliterated " + file.string() +
                  " cannot be written (they stay named as damage): " + written.error().text());
  }
}

void CheckpointEngine::forget_obliterated_contents(const ProjectId& project, const std::set<std::string>& read,
                                                   const std::set<std::string>& held) {
  std::vector<std::string> list;
  for (const auto& hash : read) {
    if (!held.contains(hash)) list.push_back(hash);
  }
  const fs::path file = project_paths(project).obliterated_contents_path();
  if (auto written = support::write_json_file_atomic(file, layer::to_pretty(list), *options_.file_ops); !written) {
    support::warn("[checkpoints] the record of contents retention obliterated " + file.string() +
                  " cannot be written (it names contents the store still holds): " + written.error().text());
  }
}

StoreResult<void> CheckpointEngine::delete_project(const ProjectId& project) {
  std::lock_guard lock(support::engine_lock());
  if (auto flushed = flush_library(); !flushed) {
    support::warn("[checkpoints] delete_project " + std::string(project) +
                  " flush failed; proceeding with removal: " + flushed.error().text());
    support::report_engine_failure(flushed.error(), "delete_project_flush_failed");
  }
  if (auto removed = remove_folder_with_retry(project_paths(project).project_dir())) {
    const auto failure = IoFailure::from_code(removed);
    support::warn("[checkpoints] delete_project " + std::string(project) + " failed after 6 retries: " + failure.text);
    return std::unexpected(CheckpointStoreError::io(failure));
  }
  (void)paths::sync_folder(root_, *options_.file_ops);
  // A project made again under the id is opened afresh.
  acknowledged_turn_sought_.erase(project.text());
  repairs_told_.erase(project.text());
  return {};
}

namespace {

// Byte for byte through one 64 KiB buffer each; a file that is not a regular one never matches.
std::expected<bool, std::error_code> same_file_bytes(const fs::path& a, const fs::path& b) {
  auto open_regular = [](const fs::path& path) -> std::expected<int, std::error_code> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct ::stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return fd;
  };
  auto left = open_regular(a);
  if (!left) return std::unexpected(left.error());
  auto right = open_regular(b);
  if (!right) {
    ::close(*left);
    return std::unexpected(right.error());
  }
  struct ::stat one {}, two {};
  bool same = ::fstat(*left, &one) == 0 && ::fstat(*right, &two) == 0 && one.st_size == two.st_size;
  std::vector<char> x(65536), y(65536);
  std::error_code error;
  // Reads up to `size` bytes, short only at the end of the file.
  auto fill = [&](int fd, char* data, std::size_t size) -> ssize_t {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, data + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::error_code(errno, std::generic_category());
        return -1;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  while (same) {
    const ssize_t l = fill(*left, x.data(), x.size());
    const ssize_t r = fill(*right, y.data(), y.size());
    if (l < 0 || r < 0) break;
    if (l != r || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(l)) != 0) same = false;
    if (l == 0) break;
  }
  ::close(*left);
  ::close(*right);
  if (error) return std::unexpected(error);
  return same;
}

}  // namespace

StoreResult<std::optional<Checkpoint>> CheckpointEngine::head_if_same_scene(const ProjectId& project,
                                                                          const fs::path& scene) {
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  const auto paths = project_paths(project);
  if (!names_directory(paths.repo_dot_dir())) return std::optional<Checkpoint>{};
  // Only the newest checkpoint matters here: a history that stops short further down does not
  // stop the turn.
  KnownHead known_head;
  std::optional<HistoryBreak> broken;
  auto history = list_history(project, &known_head, &broken);
  if (!history) return std::unexpected(converted(history.error()));
  if (history->empty() || !known_head || !*known_head) return std::optional<Checkpoint>{};
  const Checkpoint* head = &history->front();
  for (const auto& checkpoint : *history) {
    if (checkpoint.seq > head->seq) head = &checkpoint;
  }
  if (head->kind == CheckpointKind::pre_restore || head->id != (**known_head).revision) {
    return std::optional<Checkpoint>{};
  }
  // "Unchanged" only against a whole checkpoint: while the head is on the damage record the turn
  // commits, and its put stores the lost content again. A record that cannot vouch for the head
  // (missing, unreadable, or damage seen since the last full check) leaves the head's scene to be
  // read whole below.
  std::string unsure;
  const RecordedHealth health = recorded_health(project, RevisionRef{head->id, head->seq}, &unsure);
  if (health == RecordedHealth::damaged) {
    support::warn("[checkpoints] head " + head->id + " of " + std::string(project) +
                  " is on the damage record; the turn commits its scene again");
    return std::optional<Checkpoint>{};
  }
  // The working copy holds the last commit's scene only while it stands on the head; a working
  // copy elsewhere is compared with nothing (the commit brings it back).
  auto current = current_revision_ref(project);
  // An anchor record refused as an older copy of itself: the turn's own commit holds it against
  // what the engine acknowledged, and compares.
  if (!current && older_anchor(current.error())) return std::optional<Checkpoint>{};
  if (!current) return std::unexpected(converted(current.error()));
  // "Unchanged" only against a head that reaches every acknowledged checkpoint: one moved forward
  // is compared by the turn's own commit, one that cannot be fails the comparison naming it.
  auto checked = check_head(project, known_head, &*history, &*current);
  if (!checked) return std::unexpected(converted(checked.error()));
  if (checked->damage) return std::unexpected(converted(CheckpointEngineError::message(*checked->damage)));
  if (checked->moved) return std::optional<Checkpoint>{};
  if (!*current || (*current)->revision != head->id) return std::optional<Checkpoint>{};
  // A working copy without its scene file holds nothing to compare: the turn commits.
  struct ::stat working {};
  if (::lstat(paths.repo_scene_path().c_str(), &working) != 0 || !S_ISREG(working.st_mode)) {
    return std::optional<Checkpoint>{};
  }
  auto same = same_file_bytes(paths.repo_scene_path(), scene);
  if (!same) return std::unexpected(CheckpointStoreError::io(IoFailure::from_code(same.error())));
  if (!*same) return std::optional<Checkpoint>{};
  // The working copy's scene may be a turn's that was never committed (its commit failed, or a
  // kill cut it short): it counts as the head's only when known to hold what the head stores.
  if (!scene_known_as(project, head->id)) {
    auto matches = working_scene_matches(project, head->id);
    if (!matches) return std::unexpected(converted(matches.error()));
    if (!*matches) return std::optional<Checkpoint>{};
    remember_verified_scene(project, head->id);
  }
  if (health == RecordedHealth::unknown) {
    support::warn("[checkpoints] " + unsure + " (project " + std::string(project) + "); reading the scene of head " +
                  head->id + " whole before calling the turn unchanged");
    const fs::path scratch = verify_scratch(paths);
    RemoveOnExit remove_scratch(scratch);
    auto whole = scene_reads_whole(project, head->id, scratch);
    if (!whole) return std::unexpected(converted(whole.error()));
    if (!*whole) {
      // Named from now on, and the turn commits its scene again on top of it.
      note_damaged(project, head->id);
      support::warn("[checkpoints] head " + head->id + " of " + std::string(project) +
                    " is damaged: its scene cannot be read back whole; the turn commits its scene again");
      return std::optional<Checkpoint>{};
    }
  }
  return std::optional<Checkpoint>(*head);
}

StoreResult<void> CheckpointEngine::write_checkpoint_scene(const ProjectId& project, std::string_view checkpoint,
                                                           const fs::path& output) {
  if (auto bad = check_checkpoint_id(checkpoint)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  if (!names_directory(project_paths(project).repo_dot_dir())) {
    return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  }
  if (auto written = write_scene_out(project, checkpoint, output, false); !written) {
    return std::unexpected(converted(written.error()));
  }
  return {};
}

// --- variations ------------------------------------------------------------------------------------

StoreResult<void> CheckpointEngine::keep_variation(const ProjectId& project, std::string_view set_id,
                                                   std::string_view kept_id) {
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  const auto record = variations->checkpoints.find(std::string(kept_id));
  if (record == variations->checkpoints.end() || record->second.set_id != set_id ||
      record->second.role == records::VariationRole::internal) {
    return std::unexpected(invalid_input("checkpoint " + std::string(kept_id) + " is not a variation in set " +
                                         std::string(set_id)));
  }
  const auto state = variations->sets.find(std::string(set_id));
  if (state == variations->sets.end()) {
    return std::unexpected(CheckpointStoreError::io(IoFailure{std::make_error_code(std::errc::no_such_file_or_directory),
                                                              "variation set not found: " + std::string(set_id)}));
  }
  state->second.resolved = true;
  state->second.kept_id = std::string(kept_id);
  if (auto written = write_variations(project, *variations); !written) return std::unexpected(converted(written.error()));
  return {};
}

StoreResult<void> CheckpointEngine::relabel_checkpoint(const ProjectId& project, std::string_view checkpoint,
                                                       std::string_view label) {
  if (auto bad = check_checkpoint_id(checkpoint)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  auto labels = load_labels(project);
  if (!labels) return std::unexpected(converted(labels.error()));
  (*labels)[std::string(checkpoint)] = std::string(label);
  if (auto written = write_labels(project, *labels); !written) return std::unexpected(converted(written.error()));
  return {};
}

StoreResult<void> CheckpointEngine::add_variation_record(const ProjectId& project, std::string_view checkpoint,
                                                         const records::VariationRecord& record) {
  if (auto bad = check_checkpoint_id(checkpoint)) return std::unexpected(*bad);
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  variations->checkpoints[std::string(checkpoint)] = record;
  variations->sets.try_emplace(record.set_id);
  if (auto written = write_variations(project, *variations); !written) return std::unexpected(converted(written.error()));
  return {};
}

StoreResult<std::optional<std::string>> CheckpointEngine::variation_set_label(const ProjectId& project,
                                                                              std::string_view set_id) const {
  auto variations = load_variations(project);
  if (!variations) return std::unexpected(converted(variations.error()));
  for (const auto& [id, record] : variations->checkpoints) {
    if (record.set_id == set_id) return std::optional<std::string>(record.set_label);
  }
  return std::optional<std::string>{};
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
