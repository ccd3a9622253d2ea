// The checkpoint engine: one Kestrine repository per Blender project in the checkpoint store,
// a commit after each agent turn, the history with the user's labels, restore and variation
// reset onto the user's Blender file, verify and repair, pruning and project deletion.
//
// Every public operation is a blocking call that takes the engine-wide lock for its whole run.
// A project is named by its checked id (`records::ProjectId`: the caller checked the text where it
// came in, and the engine does not check it again); an ill-formed checkpoint id is refused
// ("checkpoint not found: {}") before any path is built from it. Library commands run on the Kestrine
// executor thread (`run_kestrine_op`); callers on an Asio runtime use
// `common::async::run_blocking`. Never call the engine from the GTK main thread or from inside an
// executor job.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/checkpoints/kestrine/engine/kestrine_operations.h"
#include "src/core/checkpoints/kestrine/exec/op_run.h"
#include "src/core/checkpoints/paths/store_paths.h"
#include "src/core/checkpoints/records/engine_errors.h"
#include "src/core/checkpoints/records/store_records.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::checkpoints::kestrine::engine {

namespace fs = std::filesystem;
using exec::FileAddress;
using exec::HistoryEntry;
using exec::RevisionRef;
using records::Checkpoint;
using records::CheckpointEngineError;
using records::CheckpointStoreError;
using records::ProjectId;
using records::ProjectMeta;
using records::Variations;

inline constexpr std::uint64_t kDefaultRetentionKeep = 30;
inline constexpr int kFolderRemoveAttempts = 7;
inline constexpr std::chrono::milliseconds kFolderRemoveBackoffStep{50};
inline constexpr std::uint32_t kHistoryListLength = 1000;
inline constexpr std::string_view kKestrineVersion = "v0.10.0";
inline constexpr std::string_view kReportArea = "checkpoints";
// The revision the listing and the head are read from: the newest of the working copy's branch,
// wherever the working copy stands.
inline constexpr std::string_view kBranchLatest = "latest";
// The library's words for a repository whose identity file is gone while its stores hold
// revisions.
inline constexpr std::string_view kLostIdentityText = "lost its identity file";
// The library's code of a repository one of whose small files (its identity, instance or
// configuration file) cannot be read as it must be while its stores hold revisions; the message
// names the file.
inline constexpr std::int32_t kRepositoryDamagedCode = 92;
// Its words, in such a message, for a file that an open with write access writes again.
inline constexpr std::string_view kRebuiltByWriterText = "an open with write access rebuilds it";
// Its words for the working copy's anchor record put back to an older copy of its bucket file
// (below the generation the keyed store's witness names): damage the reset of the working copy's
// branch repairs, once the engine knows where its head belongs.
inline constexpr std::string_view kOlderAnchorText = "its generation is below the one the keyed store's witness names";

template <class T>
using EngineResult = std::expected<T, CheckpointEngineError>;
template <class T>
using StoreResult = std::expected<T, CheckpointStoreError>;

// What the engine works with besides its store root: the library's entries, the file operations
// (the seam tests make fail), the clock of waits and times, and the removal of a whole folder.
struct EngineOptions {
  KestrineOperations operations;
  fs_atomic::FileOps* file_ops = &fs_atomic::system_file_ops();
  const common::Clock* clock = &common::system_clock();
  // Removes a folder with everything below it, never following a link; a missing folder is
  // success. Default: std::filesystem::remove_all.
  std::function<std::error_code(const fs::path&)> remove_tree;
};

// A turn's commit request.
struct CommitRequest {
  std::string blend_path;
  std::string prompt;
  std::vector<std::string> executed_code;
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> blender_version;
  std::optional<fs::path> screenshot_path;
  std::optional<fs::path> scene_graph_path;
  bool commit = true;
};

struct RestoreOutcome {
  // The checkpoint that holds the scene the restore replaced: the safety checkpoint committed
  // before the restore, or (`pre_restore_made` false) a whole checkpoint that already held it
  // byte for byte, where no safety checkpoint could be numbered without giving a number again.
  // Where none held it either, no checkpoint holds it: `pre_restore` has no id and no number, and
  // the scene is in `kept_scene`.
  Checkpoint pre_restore;
  Checkpoint restored;
  fs::path blend_path;
  bool pre_restore_made = true;
  // The copy of the replaced scene kept beside the store, and the sentence that tells it.
  std::optional<fs::path> kept_scene;
  std::optional<std::string> kept_told;
};

struct VerifyOutcome {
  std::optional<std::string> message;
  bool intact = true;
  bool repaired = false;
  bool unrepaired = false;
  // The listed checkpoints whose scene cannot be read back whole, in listing order: found by this
  // check, or on record from an earlier one (a heal removes what it finds, so the record is what
  // keeps naming them).
  std::vector<std::string> damaged;
  // Nothing of the project can be read: its branch head, or the head's state. The one case in
  // which the whole history is beyond repair.
  bool unreadable = false;
  friend bool operator==(const VerifyOutcome&, const VerifyOutcome&) = default;
};

// project.json as settled, and the sentence telling what was written again (none when nothing).
struct SettledProjectMeta {
  ProjectMeta meta;
  std::optional<std::string> rebuilt;
};

// A history listing as far as the store reads it: every whole checkpoint the listing reached, and
// the sentence naming where it stopped short (the checkpoint that can no longer be read, and with
// it every older one); none when the history was read whole.
struct CheckpointListing {
  std::vector<Checkpoint> checkpoints;
  std::optional<std::string> damage;
  // The sentence naming an acknowledged checkpoint the store can no longer read (listed where its
  // number puts it, named damaged) and the numbers given below it that the branch head does not
  // reach either; none when the head reaches every acknowledged checkpoint.
  std::optional<std::string> lost;
};

struct PruneOutcome {
  std::uint64_t removed = 0;
  std::uint64_t reclaimed_bytes = 0;
  friend bool operator==(const PruneOutcome&, const PruneOutcome&) = default;
};

// True when `checkpoint` is 64 lower-case hex digits.
bool is_checkpoint_id(std::string_view checkpoint);

// The slug of a turn file's name: ASCII letters and digits lowered, one "-" for each run of other
// characters, at most 40 characters, "-" trimmed; "turn" when nothing is left.
std::string turn_slug(std::string_view prompt);
// "{seq}-{%Y%m%dT%H%M%S}-{slug}.py".
std::string turn_file_name(std::uint64_t seq, common::WallTime time, std::string_view prompt);
// The turn number and time a turn file's name gives, the time as RFC 3339 text; none for any
// other name.
std::optional<std::pair<std::uint64_t, std::string>> turn_file_time(std::string_view name);
// The code blocks joined by "\n\n# ---\n\n".
std::string turn_file_content(const std::vector<std::string>& blocks);
// RFC 3339 UTC text with no, 3, 6 or 9 fractional digits and "+00:00".
std::string format_rfc3339_utc(common::WallTime time);

// Where a history listing stopped short: the checkpoint whose revision could no longer be read
// (the first parent of the oldest one listed) and the library's failure. Every older checkpoint
// is out of the listing's reach.
struct HistoryBreak {
  std::string checkpoint;
  CheckpointEngineError error;
};
// "checkpoint history is damaged: checkpoint {id} and the checkpoints before it can no longer be
// read ({the library's failure})".
std::string history_break_text(const HistoryBreak& broken);
// What a failure of the library says about a project's repository: the one reading of it that
// the turn, the listing, verify, the restore's check and the head dedupe all go by. Nothing that
// a failure says makes the engine lay a repository out again or move it aside.
enum class LibraryDamage {
  // Nothing lost that the failure tells: a failure of ours, a busy store, a refused change.
  none,
  // No repository stands there at all (none made yet, or a create stopped before anything was
  // stored): the library's create may lay one out, and refuses over one that holds revisions.
  absent,
  // A record of the repository itself is lost or unreadable (its identity, instance or
  // configuration file, an anchor, a bucket of its keyed store): the repository still holds its
  // history, and no call reaches it until the record is back.
  record,
  // A stored piece is missing or not as it was written (a piece of a scene or of a tree, a
  // revision state, an index entry of one): the checkpoints that need it are damaged, every
  // other one whole.
  content,
};
LibraryDamage library_damage(const CheckpointEngineError& error);
// Whether the library refused the working copy's anchor record as an older copy of itself.
bool older_anchor(const CheckpointEngineError& error);
// The revision whose state the store holds no entry for, as one of a library failure's details
// names it (`revision_of_missing_state` of missing_state.h); none when none names one.
std::optional<std::string> revision_of_missing_state(const CheckpointEngineError& error);
// Whether `error` tells a damaged repository (a lost record or lost content).
inline bool tells_damage(const CheckpointEngineError& error) {
  const LibraryDamage damage = library_damage(error);
  return damage == LibraryDamage::record || damage == LibraryDamage::content;
}

// The most runs of numbers `unreached_numbers_text` names; the numbers past them are counted.
inline constexpr std::size_t kMostUnreachedRunsNamed = 20;
// The sentence naming the numbers after the branch head's (`head`) and before the acknowledged
// checkpoint the store lost (`lost`) that no line the store still reads holds (`found`: the
// numbers of the checkpoints it does read): "checkpoints {runs}[ and {n} more], numbered after the
// branch head and before checkpoint {number} ({id}), are out of its reach as well and can no
// longer be found (...)", each run "a", "a, b" or "a to b", at most `kMostUnreachedRunsNamed` of
// them, the numbers past them counted; none when every such number is found.
std::optional<std::string> unreached_numbers_text(std::uint64_t head, const RevisionRef& lost,
                                                  const std::set<std::uint64_t>& found);

// One history entry from a revision, its message and the user's label.
Checkpoint parse_checkpoint(const HistoryEntry& revision, const std::optional<std::string>& label);
// The first entry whose seq + 1 is `revision_number` and whose kind is pre_restore.
std::optional<Checkpoint> find_pre_restore_predecessor(const std::vector<Checkpoint>& history,
                                                       std::uint64_t revision_number);
class CheckpointEngine {
 public:
  CheckpointEngine(fs::path root, EngineOptions options);

  const fs::path& root() const { return root_; }
  paths::ProjectPaths project_paths(const ProjectId& project) const { return {root_, project.text()}; }

  // --- public operations (each takes the engine-wide lock) --------------------------------
  // Over another project's folder in this one's place (`another_projects_folder`) every one of
  // them but `delete_project` (the way out the refusal names) is refused with the listing's error
  // before it reads or writes anything else: verify answers it as damage it cannot repair, and
  // the copy of a thumbnail reports it.
  // Nothing when the request's flag is off; else the new checkpoint, or the head when the scene
  // did not change. The project is the one the request's blend path makes, checked where the
  // engine makes it.
  StoreResult<std::optional<Checkpoint>> commit_checkpoint(const CommitRequest& request, const fs::path& saved_scene);
  // The history, or the error naming what of it cannot be read: a listing that stopped short at a
  // revision it can no longer read is never answered as the history (the callers that act on the
  // whole history use this one).
  StoreResult<std::vector<Checkpoint>> load_checkpoint_history(const ProjectId& project);
  // The history as far as it reads: past a revision that can no longer be read, the checkpoints
  // above it with the damage named beside them (never those alone). Damage that leaves no
  // checkpoint's place known (a head that hides acknowledged checkpoints, a number given that
  // nothing reaches) is the error.
  StoreResult<CheckpointListing> load_checkpoint_listing(const ProjectId& project);
  StoreResult<RestoreOutcome> restore_checkpoint(const ProjectId& project, std::string_view checkpoint);
  StoreResult<fs::path> reset_to_variation(const ProjectId& project, std::string_view variation);
  StoreResult<VerifyOutcome> verify_checkpoint_store(const ProjectId& project, bool check_history, bool repair);
  // Drops the checkpoints beyond `keep` and gives their content's room back. The pass that follows
  // every turn (`after_turn`) leaves out what only a reclaim needs: the store's collection and the
  // measuring of the project folder (its `reclaimed_bytes` is then 0). The content of checkpoints
  // an earlier pass hid but was cut short before obliterating goes with it; whatever a kept
  // checkpoint's scene reaches stays. A turn's pass hides what it drops at once and obliterates
  // their content once `kObliterateBatch` checkpoints wait for it; a reclaim obliterates all.
  static constexpr std::size_t kObliterateBatch = 4;
  StoreResult<PruneOutcome> prune_checkpoints(const ProjectId& project, std::uint64_t keep, bool after_turn = false);
  StoreResult<void> delete_project(const ProjectId& project);
  StoreResult<void> set_retention_keep(const ProjectId& project, std::uint64_t keep);
  StoreResult<void> keep_variation(const ProjectId& project, std::string_view set_id, std::string_view kept_id);
  // Sets the user's label of one checkpoint in labels.json: the file is read and written again
  // under the lock, so labels written meanwhile by another caller are kept.
  StoreResult<void> relabel_checkpoint(const ProjectId& project, std::string_view checkpoint, std::string_view label);
  // Files `record` under `checkpoint` in variations.json (re-read under the lock) and lists its
  // set, unresolved, when the set is new; an existing set's state is left as it is.
  StoreResult<void> add_variation_record(const ProjectId& project, std::string_view checkpoint,
                                         const records::VariationRecord& record);
  // The newest checkpoint when it is a turn whose scene has the same bytes as `scene`: compared
  // with the working copy's scene, taken for the head's only while the record of the head's
  // commit still matches the file, or once the library finds it to hold what the head stores (a
  // turn whose commit failed or was cut short leaves its own scene there). None when the working
  // copy is off the head, or when the newest is a pre-restore checkpoint.
  StoreResult<std::optional<Checkpoint>> head_if_same_scene(const ProjectId& project, const fs::path& scene);
  // Writes the scene file of a checkpoint out to `output` (the library's file write).
  StoreResult<void> write_checkpoint_scene(const ProjectId& project, std::string_view checkpoint,
                                           const fs::path& output);

  // --- reads that take no lock ---------------------------------------------------------------
  std::optional<fs::path> thumbnail_if_present(const ProjectId& project, std::string_view checkpoint) const;
  StoreResult<ProjectMeta> read_project_meta(const ProjectId& project) const;
  // project.json of a project with a repository, as its files tell it (takes the lock): read when
  // it and the copy the engine keeps beside it (project_copy.json) are sound and the same; when
  // project.json is damaged (missing, unreadable, cut short, naming another project), written
  // again from the copy, or else from `open_blend_path` (the Blender file open, when it is the
  // project's) with the oldest checkpoint's time and a retention that drops no checkpoint there
  // is; when the two differ (one an older copy), both written again keeping the retention that
  // drops fewer checkpoints. Every rebuild is logged and reported; with nothing to rebuild it from
  // the error names the file. A project without a repository reads as `read_project_meta`.
  StoreResult<ProjectMeta> settled_project_meta(const ProjectId& project,
                                                const std::optional<std::string>& open_blend_path = std::nullopt,
                                                const std::optional<std::string>& blender_version = std::nullopt);
  // How many checkpoints the project keeps (takes the lock): project.json's setting, held up to
  // what the records a put-back of the project's small files cannot reach tell (the retention
  // the newest checkpoint's commit recorded) and to the one last set through the program
  // (retention.json); only a setting lowered through the program since that commit keeps fewer.
  // A setting found put back below them is written again from them and reported once.
  StoreResult<std::uint64_t> retention_keep(const ProjectId& project);
  StoreResult<std::optional<std::string>> variation_set_label(const ProjectId& project, std::string_view set_id) const;

  // Copies a staged thumbnail to thumbs/{id}.png when it exists; a failure is logged and reported
  // ("thumbnail_copy_failed"), never returned.
  void copy_thumbnail(const ProjectId& project, std::string_view checkpoint, const fs::path& source);

  // --- steps for callers that hold the lock ----------------------------------------------------
  // A head read during the current locked operation, for its later steps: nothing read yet, or
  // the head (none: the repository has no revision). Under the engine-wide lock nothing but the
  // operation itself changes the head, so a read stays true until that operation commits.
  using KnownHead = std::optional<std::optional<RevisionRef>>;

  // With `head_read`, the head that judging an existing repository read (left unset when the
  // repository was created, repaired or not read).
  EngineResult<void> ensure_repo(const ProjectId& project, std::string_view blend_path,
                                 const std::optional<std::string>& blender_version, KnownHead* head_read = nullptr);
  // With `head_read`, the head as the listing found it (its newest revision: the walk starts
  // there), left unset when the project has no repository. A walk that reached a revision it
  // could not read fails, naming it; with `broken` the checkpoints listed up to there are the
  // answer and `broken` says where the listing stopped (none: the whole history was read).
  // A listed checkpoint whose revision metadata (its message, with its time) is lost takes its
  // time from what still tells it (see `fill_missing_times`); one that nothing tells keeps none.
  EngineResult<std::vector<Checkpoint>> list_history(const ProjectId& project, KnownHead* head_read = nullptr,
                                                     std::optional<HistoryBreak>* broken = nullptr);
  EngineResult<std::optional<RevisionRef>> history_head(const ProjectId& project);
  // A checkpoint past where the listing stopped short (`list_history`'s `broken`), read from its
  // own revision: its entry as the listing gives it, none when its own state cannot be read
  // either (or it was dropped).
  EngineResult<std::optional<Checkpoint>> checkpoint_past_break(const ProjectId& project, std::string_view checkpoint);
  // The known head, else a fresh read.
  EngineResult<std::optional<RevisionRef>> history_head(const ProjectId& project, const KnownHead& known);
  EngineResult<std::uint64_t> next_revision_number(const ProjectId& project);
  EngineResult<std::uint64_t> next_revision_number(const ProjectId& project, const KnownHead& known);
  EngineResult<FileAddress> file_info(const ProjectId& project, std::string_view checkpoint);
  // The stored content address of `file` (a path in the working copy) at `checkpoint`.
  EngineResult<FileAddress> file_address(const ProjectId& project, const fs::path& file, std::string_view checkpoint);
  EngineResult<std::string> scene_content_address(const ProjectId& project, std::string_view checkpoint);
  EngineResult<std::optional<std::string>> current_revision(const ProjectId& project);
  // The working copy's revision with its number; none when it stands on no revision.
  EngineResult<std::optional<RevisionRef>> current_revision_ref(const ProjectId& project);
  // With `force`, whatever the working copy holds is replaced by the revision's files.
  EngineResult<void> sync_revision(const ProjectId& project, std::string_view revision, bool force = false);
  EngineResult<void> flush_library();
  EngineResult<std::map<std::string, std::string>> load_labels(const ProjectId& project) const;
  EngineResult<std::set<std::string>> load_obliterated(const ProjectId& project) const;
  // The contents retention obliterated while the record of damage named them (none when the file
  // was never written).
  EngineResult<std::set<std::string>> load_obliterated_contents(const ProjectId& project) const;
  // Puts on record which of `obliterated` (the scenes a retention pass just obliterated) the record
  // of damage names; a failure is logged, and those entries stay named as damage.
  void note_obliterated_contents(const ProjectId& project, const std::set<std::string>& obliterated);
  // Writes that record again as `read` without `held` (contents a check found the store still
  // holds: none of them is retention's removal); a failure is logged.
  void forget_obliterated_contents(const ProjectId& project, const std::set<std::string>& read,
                                   const std::set<std::string>& held);
  // The hidden checkpoints whose content obliteration is not known to be done (obliterating.json);
  // none when the file was never written.
  EngineResult<std::optional<std::set<std::string>>> load_obliterating(const ProjectId& project) const;
  EngineResult<Variations> load_variations(const ProjectId& project) const;
  // The checkpoints a check or a read found damaged (damaged.json); none on record when the file
  // is missing. Ids no longer listed may stand in it: a listing shows only what it lists.
  EngineResult<std::set<std::string>> load_damaged(const ProjectId& project) const;
  EngineResult<void> write_labels(const ProjectId& project, const std::map<std::string, std::string>& labels);
  EngineResult<void> write_variations(const ProjectId& project, const Variations& variations);
  EngineResult<void> write_project_meta(const ProjectId& project, const ProjectMeta& meta);

  // --- the newest checkpoint acknowledged ------------------------------------------------------
  // The newest checkpoint a turn or a restore acknowledged, kept in newest_checkpoint.json: none
  // when the file is missing; the sentence naming the file when it cannot be read, does not parse,
  // fails its check or is another project's.
  std::expected<std::optional<RevisionRef>, std::string> read_newest_acknowledged(const ProjectId& project) const;
  // What an open found of the branch head: the head as it stands afterwards, whether it was moved
  // forward, and the sentence naming an acknowledged checkpoint it cannot reach (none: it reaches
  // every one).
  struct HeadCheck {
    std::optional<RevisionRef> head;
    bool moved = false;
    std::optional<std::string> damage;
    // The acknowledged checkpoint out of the head's reach, and whether the store still reads it
    // (the head hides it: no answer goes by that head) or not (lost content: the history the
    // head reaches is listed, and no checkpoint is numbered at or below it).
    std::optional<RevisionRef> acknowledged;
    bool hides = false;
    // The newest number the working copy's turn records prove given when the head does not reach
    // it and nothing names its revision: no listing can show it (nothing tells its id), and no
    // checkpoint is numbered at or below it.
    std::optional<std::uint64_t> given_unreached;
    // What names a checkpoint the store holds but cannot read, or cannot find while it may have
    // lost entries (`store_doubt`), beyond the head's reach (or of no number known): damage, each
    // a sentence naming it with the number given (0: none tells it).
    std::vector<std::pair<std::string, std::uint64_t>> unreadable_named;
    // One of them tells no number: it may hold any number past the head, so no listing can place
    // it and no checkpoint is numbered; a whole checkpoint still restores (with no safety
    // checkpoint, as beside a lost acknowledged one).
    bool unnumbered = false;
    // Whether the damage is only such an unreadable checkpoint of no number known (no
    // acknowledged checkpoint or number given out of the head's reach): a whole checkpoint out of
    // the listing's reach, past a break, still restores.
    bool only_unnumbered() const { return unnumbered && !hides && !acknowledged && !given_unreached; }
    // The damage, when an answer that lists the history (`listing`) or makes a checkpoint
    // numbered `next` cannot be given over it.
    std::optional<std::string> refusal(bool listing, std::uint64_t next = 0) const {
      if (!damage) return std::nullopt;
      if (hides || unnumbered) return damage;
      if (listing) return given_unreached ? damage : std::nullopt;
      if (acknowledged && next <= acknowledged->revision_number) return damage;
      if (given_unreached && next <= *given_unreached) return damage;
      return std::nullopt;
    }
  };
  // Compares the branch head (`known`, else read) with what names newer checkpoints: the newest
  // checkpoint on record, the newest acknowledged turn on record, the working copy's revision, the
  // revision the record of the working copy's scene (head_scene.json) names, and the checkpoints
  // the project's files name (thumbnails, scene graphs, labels, variations); and with the numbers
  // the turn records prove given (a number given is damage while the head does not reach it, even
  // where nothing tells its revision any more; so is any number given over a repository that
  // holds no revision at all: its store was emptied); `listed`, when given, is the history the
  // listing walked from that head. A head one of them descends from lost the checkpoints between:
  // it is moved forward to the newest one whose states read down to it, and the repair is
  // reported. An acknowledged checkpoint it still cannot reach is the damage every answer names
  // (no checkpoint is made meanwhile: it would be given a number given before). A record that is
  // missing, cannot be read or lags behind the head is written again from the head, and the
  // rebuild reported. `working`, when given, is the working copy's revision as the caller read it
  // (none: the caller holds the working copy against the head itself).
  EngineResult<HeadCheck> check_head(const ProjectId& project, const KnownHead& known,
                                     const std::vector<Checkpoint>* listed,
                                     const std::optional<RevisionRef>* working = nullptr);

 private:
  // The history walk of at most `length` revisions from the branch's newest revision.
  std::expected<exec::OpResult, exec::FailedRun> branch_history(const ProjectId& project, std::uint32_t length,
                                                                exec::OpKind kind);
  api::KestrineGlobalArgs project_globals(const ProjectId& project, bool force = false) const;
  EngineResult<void> init_repo(const ProjectId& project, std::string_view blend_path,
                               const std::optional<std::string>& blender_version);
  // The library's create of the project's repository (it refuses over one that holds revisions).
  EngineResult<void> create_repository(const ProjectId& project);
  // What is wrong with project.json, naming it: missing beside a repository, unreadable,
  // unparsable, or naming another project; none when it is sound or nothing was made yet.
  std::optional<std::string> project_meta_damage(const ProjectId& project) const;
  // The sentence naming another project's folder copied over this one's (or the two swapped):
  // two or more of the records the engine keeps in the folder (project.json, its copy, the
  // record of the newest checkpoint, the record of the newest acknowledged turn) name the same
  // other project. None otherwise: one record naming another project is that record's damage,
  // written again from what the folder holds.
  std::optional<std::string> another_projects_folder(const ProjectId& project) const;
  // The refusal every call that would write into the project's folder, or answer from it as this
  // project's, gives over another project's folder (the listing's own error), before it reads or
  // writes anything else; none when the folder is this project's.
  std::optional<CheckpointStoreError> refuse_another_projects_folder(const ProjectId& project) const;
  // A retention setting put back below what the other records tell, or a record of it that
  // cannot be read: the setting kept, and the text that names it.
  struct RetentionPutBack {
    std::uint64_t keep = 0;
    std::string text;
    // The event it is reported as: a setting put back, or a record that cannot be read.
    std::string event = "retention_setting_put_back";
  };
  // What the retention's records tell: project.json's setting (`project_keep`), the record of the
  // setting made through the program, the retention the newest checkpoint's commit recorded. The
  // retention in force (`keep`); the put-back or unreadable record, when there is one, with
  // whether the records can be written again from the others; the standing note of an earlier
  // repair.
  struct RetentionInForce {
    std::uint64_t keep = 0;
    std::uint64_t project_keep = 0;
    std::optional<RetentionPutBack> damage;
    bool repairable = false;
    std::optional<std::string> repaired;
    // The number of the newest checkpoint (0: none, or none read).
    std::uint64_t newest = 0;
  };
  RetentionInForce retention_in_force(const ProjectId& project, const ProjectMeta& meta,
                                      const KnownHead* known = nullptr);
  // The retention in force where project.json can be read, else none: what a commit records.
  std::optional<std::uint64_t> retention_to_record(const ProjectId& project, const KnownHead* known = nullptr);
  // The newest checkpoint's number, and the newest retention the commits from it down record with
  // the number of the commit that records it (none: commits made before it was recorded, or a
  // history that cannot be read).
  struct RecordedRetention {
    std::uint64_t newest = 0;
    std::optional<std::uint64_t> keep;
    std::uint64_t recorded_by = 0;
  };
  // With `known`, the head the caller read: no history is read again for a head whose record is
  // known.
  RecordedRetention recorded_retention(const ProjectId& project, const KnownHead* known = nullptr);
  // A commit this engine made, with the retention it recorded.
  void remember_recorded_retention(const ProjectId& project, const RevisionRef& made,
                                   std::optional<std::uint64_t> keep);
  EngineResult<void> write_retention_witness(const ProjectId& project, std::uint64_t keep, std::uint64_t after,
                                             const std::optional<std::string>& repaired = std::nullopt) const;
  // project.json as the project's files tell it (see `settled_project_meta`); what was written
  // again, when anything was.
  EngineResult<SettledProjectMeta> settle_project_meta(const ProjectId& project,
                                                       const std::optional<std::string>& blend_path,
                                                       const std::optional<std::string>& blender_version);
  EngineResult<std::optional<std::string>> verify_fragment(const ProjectId& project, const FileAddress& address,
                                                           bool heal);
  // Whether the scene of `checkpoint` reads back whole (read out to `scratch`, then removed);
  // an error only when the read failed for another reason than lost content.
  EngineResult<bool> scene_reads_whole(const ProjectId& project, std::string_view checkpoint, const fs::path& scratch);
  // The listed checkpoints whose scene is damaged, each distinct content checked once, nothing
  // healed. With `suspects`, the contents whose top fragment the store's check finds at fault
  // (with their checkpoints) are left to the caller instead of being counted damaged.
  using ContentIds = std::vector<std::pair<FileAddress, std::vector<std::string>>>;
  EngineResult<std::vector<std::string>> find_damaged(const ProjectId& project, const std::vector<Checkpoint>& history,
                                                      ContentIds* suspects);
  // The listed checkpoints that hold `file` (a path below the working copy, as the library's
  // state check names it) with the content the working copy's revision holds there: the ones a
  // missing piece of that content damages. None when the working copy's revision does not hold it.
  std::vector<std::string> holders_of_content(const ProjectId& project, const std::string& file,
                                              const std::vector<Checkpoint>& history);
  // Replaces the record of damaged checkpoints (a non-empty one after the mark that damage was
  // seen), then its state in the newest-checkpoint record (`checked`: written by a check of every
  // listed scene); a failure names the file.
  EngineResult<void> write_damaged(const ProjectId& project, const std::set<std::string>& damaged, bool checked = false);
  // damaged.json as one read of it: its bytes (none when it is missing), or why it could not be
  // read (a file larger than the read takes is refused before anything is read: file too large).
  using DamageRecordBytes = std::expected<std::optional<std::string>, std::error_code>;
  // damaged.json as it stands; none when it is missing. With `most_ids`, a record of more entries
  // than that many checkpoint ids and the damaged contents one check keeps (or a file larger than
  // such a record takes, refused before it is read) cannot be read. With
  // `bytes`, the one read it was taken from, for the record's state (`damage_record_now`).
  EngineResult<std::optional<std::set<std::string>>> load_damage_record(
      const ProjectId& project, std::optional<std::uint64_t> most_ids = std::nullopt,
      DamageRecordBytes* bytes = nullptr) const;
  // One read of damaged.json, refused before anything is read where it is larger than a record of
  // `most_ids` ids and the damaged contents kept takes (as `load_damage_record` refuses it).
  DamageRecordBytes read_damage_record_bytes(const ProjectId& project, std::optional<std::uint64_t> most_ids) const;
  // The most checkpoints the project can have numbered, as what is at hand tells without asking
  // the library: the number of the working copy's revision (`working`, as the caller read it), of
  // the records of the newest checkpoint and of the newest acknowledged turn, and what the turn
  // records prove given. None when none of them tells a number.
  std::optional<std::uint64_t> most_checkpoints_numbered(const ProjectId& project,
                                                         const std::optional<RevisionRef>& working) const;
  // What the damage record says of `checkpoint`: named damaged; vouched whole (the record reads,
  // names no checkpoint, and no damage was seen since a full check last found none); or nothing to
  // go by (the record is missing or cannot be read, or damage was seen since), `why` saying which.
  enum class RecordedHealth { whole, damaged, unknown };
  RecordedHealth recorded_health(const ProjectId& project, const RevisionRef& head, std::string* why) const;
  // The checkpoints of `history` without a time take the one the record of the newest checkpoint,
  // the turn's own record, or the thumbnail or scene graph tells.
  void fill_missing_times(const ProjectId& project, std::vector<Checkpoint>& history) const;
  // After a full check found every listed checkpoint whole: the mark that damage was seen goes.
  void clear_damage_seen(const ProjectId& project);
  // Puts one checkpoint on the record; a failure to write it is logged, never returned.
  void note_damaged(const ProjectId& project, std::string_view checkpoint);
  // Whether a library failure of reading `checkpoint` is that of a checkpoint on the damage
  // record (one whose revision state is lost fails whatever way the library tells it).
  bool lost_on_record(const ProjectId& project, std::string_view checkpoint, const CheckpointEngineError& error) const;
  // A checkpoint the library listed with its revision state lost (`failure`): logged once and
  // put on the record.
  void note_lost_state(const ProjectId& project, const std::string& checkpoint, const std::string& failure);
  // A commit's failure on top of `known_head` that tells lost content: the head is damaged (its
  // state or a piece of its tree), put on the record and named; any other failure as it is.
  CheckpointEngineError head_damage(const ProjectId& project, const KnownHead& known_head,
                                    const CheckpointEngineError& error);
  // A history walk's failure that tells the newest revision lost (its state, its index entry):
  // named by the working copy's revision, or where that cannot be read either, by the revision
  // whose state the store does not hold (the address the failure names), and put on the record;
  // any other failure as it is.
  CheckpointEngineError newest_damage(const ProjectId& project, CheckpointEngineError error);
  // After a listing failed: whether the branch head or the head's state cannot be read.
  bool nothing_readable(const ProjectId& project);
  EngineResult<void> stage_all(const ProjectId& project, bool force);
  EngineResult<std::optional<RevisionRef>> commit_revision(const ProjectId& project, const std::string& message,
                                                           bool force);
  // Brings a working copy that stands off its branch's head back onto it (with `always`, without
  // asking first where it stands) and answers the head as it stands afterwards. The head and the
  // working copy's revision are read without the library finishing a commit a kill cut short, so
  // the sync names no revision: the library finishes that commit first and goes to the branch's
  // newest revision as it then stands.
  EngineResult<std::optional<RevisionRef>> sync_back_to_head(const ProjectId& project, const KnownHead& known,
                                                             bool always = false);
  // The working copy brought to its branch's newest revision, whatever it holds.
  EngineResult<void> sync_to_branch_head(const ProjectId& project);
  // True when the working copy's scene holds what `checkpoint` stores: the library hashes it.
  EngineResult<bool> working_scene_matches(const ProjectId& project, std::string_view checkpoint);
  StoreResult<std::optional<Checkpoint>> commit_locked(const CommitRequest& request, const fs::path& saved_scene);
  // One try of a turn's commit from the sync back to the head on, up to the revision made (its
  // id, number and time); `after_advance`: the try before met a branch head that had moved past
  // the working copy.
  // `turn_record`: the name of the turn record the try wrote in the turns folder (none when the
  // turn ran no code). A try that fails takes its record back first.
  EngineResult<Checkpoint> commit_attempt(const CommitRequest& request, const fs::path& saved_scene,
                                          const ProjectId& project, KnownHead& known_head, bool after_advance,
                                          std::optional<std::string>& turn_record);
  // Writes the scene of `checkpoint` out to `output` through the library (`replace`: whatever
  // regular file or link stands there is replaced). Content the store lost reads as a damaged
  // checkpoint.
  EngineResult<void> write_scene_out(const ProjectId& project, std::string_view checkpoint, const fs::path& output,
                                     bool replace);
  EngineResult<void> write_scene_raw(const ProjectId& project, std::string_view checkpoint, const fs::path& output,
                                     bool replace);
  // Copies the user's scene into a file of its own under the project's kept scenes, named by the
  // time and the restore's target (never over one kept before); the path, and the pre-restore
  // entry that no checkpoint fills (no id, no number).
  EngineResult<std::pair<fs::path, Checkpoint>> keep_replaced_scene(const ProjectId& project,
                                                                    const fs::path& blend_path,
                                                                    std::string_view target);
  // While no safety checkpoint can be numbered (an acknowledged checkpoint the store lost holds the
  // next number): the listed checkpoint, whole and off the damage record, that holds the scene now
  // in the working copy byte for byte (the head asked first, then the newest ones); none when none
  // of them does.
  EngineResult<std::optional<Checkpoint>> checkpoint_holding_working_scene(const ProjectId& project,
                                                                          const std::vector<Checkpoint>& history,
                                                                          const std::optional<RevisionRef>& head);
  // project.json of a project whose repository exists, when it names the project's own file.
  StoreResult<ProjectMeta> project_meta_for_change(const ProjectId& project);
  StoreResult<fs::path> replace_user_file(const fs::path& temporary, const fs::path& blend_path,
                                          std::string_view fsync_stage, std::string_view rename_stage, bool staged);
  std::error_code remove_folder_with_retry(const fs::path& folder);
  void wait_before_retry(int retry) const;

  // Puts `made` on record as the newest checkpoint acknowledged (with its time), and as the newest
  // acknowledged turn beside the store (`turn_record`: the turn record its turn wrote, empty for a
  // checkpoint that wrote none: a turn that ran no code, a restore's safety checkpoint), before the
  // answer that gives it; a failure is logged and reported, never returned (the next open writes
  // it from the head). Every checkpoint an answer gives goes through here.
  // `standing`: `made` is the head the turn found and left as it was (nothing to commit), not a
  // checkpoint it made.
  void record_acknowledged(const ProjectId& project, const RevisionRef& made, const std::optional<std::string>& timestamp,
                           const std::string& turn_record, bool standing = false);
  // Writes the record of `head` again, reporting why (`why`): one that was `missing` as the record
  // of a project made before it was kept, any other vouching for no damage record.
  void rebuild_acknowledged(const ProjectId& project, const RevisionRef& head, const std::string& why, bool missing);
  // newest_checkpoint.json as read: none when it is missing; the sentence naming the file when it
  // cannot be read, does not parse, fails its check or is another project's.
  std::expected<std::optional<records::NewestCheckpointRecord>, std::string> read_newest_record(
      const ProjectId& project) const;
  // Writes it (its project and check filled in); a failure is logged and reported.
  void write_newest_record(const ProjectId& project, records::NewestCheckpointRecord record, std::string_view what);
  // The record of damaged checkpoints and its mark as they stand now, as a digest: of `bytes`
  // where the caller read the record already, else of one read of it bounded as a check's load
  // bounds it (by the checkpoints numbered): a record too large to load is one that cannot be read.
  std::string damage_record_now(const ProjectId& project, const DamageRecordBytes* bytes = nullptr) const;
  // What the newest-checkpoint record says of the record of damaged checkpoints and its mark, kept
  // beside it with every write of either: they are as it was written with them (vouched); it does
  // not say (a record from before it said, or none: `unknown`); they are not, or it says they may
  // be an older copy, or it cannot be read itself (`broken`, until a check of every listed scene
  // writes them again). `why` says which. With `head`, a record that names an older checkpoint
  // than the branch head (an older copy of itself, put back with them) vouches for nothing.
  enum class DamageTie { vouched, unknown, broken };
  // `bytes`: the record as the caller read it.
  DamageTie damage_tie(const ProjectId& project, std::string* why, const RevisionRef* head = nullptr,
                       const DamageRecordBytes* bytes = nullptr) const;
  // The damage record's state a newest-checkpoint record is written with, given the tie before the
  // write: the record as it stands, unless it was broken.
  std::optional<std::string> damage_record_field(const ProjectId& project, DamageTie tie,
                                                 const DamageRecordBytes* bytes = nullptr) const;
  // After the record of damaged checkpoints or its mark was written (`before`: the tie before the
  // write; `checked`: by a check of every listed scene, which vouches for it whatever it was): the
  // newest-checkpoint record written again with their state. Nothing when it is missing or cannot
  // be read (the next open writes it from the head).
  // `bytes`: the record as it was just written.
  void tie_damage_record(const ProjectId& project, DamageTie before, bool checked,
                         const DamageRecordBytes* bytes = nullptr);
  // The number of `revision`, from a listing or a look-up of its own; none when the store cannot
  // read it. Where the store holds it but cannot read it (damage, never another project's),
  // `unreadable` gets why, with its number where the branch's head history still tells it (else 0).
  // Only a number is remembered; a look-up that failed otherwise (a busy store, a read error)
  // gives `failed` the store's error and is made again next time. A revision the store does not
  // hold is answered as none, and asked again next time: its entries may come back (an older copy
  // of the store's folders put forward again), and the checkpoint with them.
  std::optional<std::uint64_t> revision_number_of(const ProjectId& project, const std::string& revision,
                                                  std::optional<std::pair<std::string, std::uint64_t>>* unreadable = nullptr,
                                                  std::optional<CheckpointEngineError>* failed = nullptr);
  // Drops every answer of the store remembered for the project (revision numbers, scene
  // addresses, the retention read at a head): a sync client or a backup tool may
  // have put the store's folders back to an older or a newer copy while the engine ran, so a
  // check asks the store anew, as an engine started over the same files does.
  void forget_store_answers(const ProjectId& project);
  // Whether `from` reaches `to` along its first parents, every state on the way read: the walk's
  // revisions (newest first) when it does, none when it does not, or the failure that stopped it.
  EngineResult<std::optional<std::vector<std::string>>> walk_down_to(const ProjectId& project, const RevisionRef& from,
                                                                     const RevisionRef& to);
  // The checkpoint ids the project's own files name (thumbnails, scene graphs, labels,
  // variations), each once.
  std::set<std::string> ids_named_by_project_files(const ProjectId& project) const;
  // The checkpoint id the record of the working copy's scene names; none when it is missing,
  // cannot be read or names no checkpoint.
  std::optional<std::string> id_named_by_head_scene(const ProjectId& project) const;
  // The newest number the turn records prove given, with the sentence naming what proves it: a
  // turn file numbered n in the working copy was written by a turn numbered on top of checkpoint
  // n - 1 (the file is written before its commit, and a kill may cut the turn short before it
  // takes the file back, so n itself may never have been made: so also every file written before
  // the engine kept the record of the newest acknowledged turn); the turn the record of the newest
  // acknowledged turn names proves its own number. None when nothing proves a number above 0.
  std::optional<std::pair<std::uint64_t, std::string>> number_proven_by_turn_records(const ProjectId& project) const;
  // acknowledged_turn.json as read: none when it is missing; the sentence naming the file when it
  // cannot be read, does not parse, fails its check or is another project's.
  std::expected<std::optional<records::AcknowledgedTurnRecord>, std::string> read_acknowledged_turn(
      const ProjectId& project) const;
  // Writes it, flushed, for the checkpoint `made` (its turn record `turn_record`, empty where it
  // wrote none), before the answer that gives it; a failure is logged and reported, never returned
  // (the turn records then prove the number below it only).
  // A repair named on the record stays named in the record written; a record found damaged is
  // written over as a repair of its own, reported ("acknowledged_turn_record_rebuilt") and named.
  // A repair an answer told already (`repair_told`) is not carried over.
  // `standing_head` as for `record_acknowledged`; a whole record below the head the checkpoint was
  // made on (or below the standing head) is written over as a repair too.
  void record_acknowledged_turn(const ProjectId& project, const std::string& turn_record, const RevisionRef& made,
                                bool standing_head = false);
  // Repairs of the record of the newest acknowledged turn that a repairing check told, by project:
  // taken off the record by the next call on the project, once the answer that carried the
  // repair was given (a crash before it leaves the repair named, to be told again). Under the
  // engine-wide lock.
  std::map<std::string, std::string> repairs_told_;
  // Whether `repaired` is the repair a repairing check told of the project's record.
  bool repair_told(const ProjectId& project, const std::optional<std::string>& repaired) const;
  // Takes the told repair off the record where the record still names that very repair.
  void take_back_told_repair(const ProjectId& project);
  // Writes `record` (its project and check filled in); a failure is logged and reported, and false.
  bool write_acknowledged_turn(const ProjectId& project, records::AcknowledgedTurnRecord record);
  // Where acknowledged_turn.json is missing, or damaged (it cannot be read, does not parse, fails
  // its check or is another project's, or names another revision under the head's number that
  // the store does not hold as such): written for `head` (a head the open found reaching
  // every number given) from the turn record numbered as the head that the head's revision holds;
  // from the head alone where there is none (the head's turn ran no code, or it is a restore's
  // safety checkpoint: the head proves its number). The turns folder is sought once per project,
  // and again only after the record was found there since. A damaged one is reported, and the
  // record written names its repair until a repairing check of the store tells it. A whole one
  // that names a checkpoint below the head (left by a kill between a turn's two records, or put
  // back older) is written again from the head too, as a repair of its own (what stood, what was
  // written), reported and named the same way; a repair the older copy named is not carried over.
  void rebuild_acknowledged_turn(const ProjectId& project, const RevisionRef& head);
  // Where the record of the newest acknowledged turn names another revision under the head's own
  // number that the store holds (a number given twice, the acknowledged one out of the head's
  // reach): the sentence naming it; none otherwise, or the store's error where the look-up failed.
  EngineResult<std::optional<std::string>> number_given_twice(const ProjectId& project, const RevisionRef& head);
  // `check_head` without the turn records.
  EngineResult<HeadCheck> check_head_named(const ProjectId& project, const KnownHead& known,
                                           const std::vector<Checkpoint>* listed,
                                           const std::optional<RevisionRef>* working);
  // Moves the branch head to `revision` (the library's branch reset).
  EngineResult<void> move_head(const ProjectId& project, const std::string& revision);

  fs::path root_;
  EngineOptions options_;
  // Revision numbers never change while the store's folders stay the store's own: the ones the
  // listings and look-ups told (never that the store does not hold one), keyed by project id and
  // revision id, under the engine-wide lock; dropped by a check (`forget_store_answers`).
  std::map<std::pair<std::string, std::string>, std::uint64_t> revision_numbers_;
  // The scene address of a checkpoint never changes: retention asks for every kept one after each
  // turn, the library once per checkpoint. Keyed by project id and checkpoint id; under the
  // engine-wide lock, as every caller of `scene_content_address` is.
  std::map<std::pair<std::string, std::string>, std::string> scene_addresses_;
  // The projects whose missing record of the newest acknowledged turn this engine sought in the
  // turns folder since it last found the record there: the folder is listed on a project's first
  // open, and again only once the record was there and went missing. Under the engine-wide lock.
  std::set<std::string> acknowledged_turn_sought_;
  // The working copy's scene as it stood when it was known to hold what a revision stores
  // (committed by the engine, or found so by the library), kept in head_scene.json: a record that
  // no longer matches the file or the head (a write of the file gives it another identity) is
  // worth nothing, and one that is lost or unreadable only costs the library's comparison. Every
  // step that writes the working copy forgets it first.
  static std::optional<records::HeadSceneRecord> scene_stamp(const fs::path& scene, std::string_view revision);
  bool scene_known_as(const ProjectId& project, std::string_view revision) const;
  void remember_verified_scene(const ProjectId& project, std::string_view revision);
  void forget_verified_scene(const ProjectId& project);
  // The retention the commits record, as read from (or committed at) a head revision: a
  // revision's message and those below it never change, so it holds while that revision is the
  // head. Under the engine-wide lock.
  std::map<std::string, std::pair<std::string, RecordedRetention>> recorded_retention_at_;
};

}  // namespace vellumo::core::checkpoints::kestrine::engine
