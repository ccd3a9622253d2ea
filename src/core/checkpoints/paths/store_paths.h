// The checkpoint store's layout: the store root in the application's data folder, the staging
// folder ".tmp" and its once-per-process sweep, the paths of one project's files, and the durable
// file copy the engine replaces files with.
//
//   {data}/kestrine-checkpoints/             the store root
//     .tmp/                                  staged captures (checkpoint_shot_{label}_{n}.png, …)
//     .quarantine/{project}-{stamp}/         projects earlier builds moved aside; nothing creates,
//                                            reads or removes them now: they stay for the user
//     {project}/project.json, project_copy.json, labels.json, variations.json, obliterated.json,
//               obliterating.json, damaged.json, damage_seen, head_scene.json, newest_checkpoint.json,
//               acknowledged_turn.json, retention.json
//     {project}/thumbs/{id}.png, graphs/{id}.json
//     kept_scenes/{project}/{time}-before-restoring-{id}.blend   scenes a restore could keep in no checkpoint
//     {project}/repo/{scene.blend, turns/, .kestrine/}
//
// The helpers compute paths only; callers check a project or checkpoint id before they build a
// path from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/clock/clock.h"
#include "src/core/fs_atomic/fs_atomic.h"

namespace vellumo::core::checkpoints::paths {

namespace fs = std::filesystem;

inline constexpr std::string_view kStoreFolderName = "kestrine-checkpoints";
inline constexpr std::chrono::seconds kStagingMaxAge{86'400};

// The name of the working copy's scene in every checkpoint.
inline constexpr std::string_view kRepoSceneName = "scene.blend";

// {data folder}/kestrine-checkpoints.
fs::path store_root_in(const fs::path& data_folder);
// The checkpoint store root of the application's data folder (computed anew on every call;
// creating it is the caller's business).
fs::path checkpoints_root_dir(const fs::path& data_folder);
fs::path tmp_dir(const fs::path& folder);

// The path's whole text followed by `suffix`: a/b.json + ".tmp" gives a/b.json.tmp.
fs::path append_path_suffix(const fs::path& path, std::string_view suffix);
fs::path tmp_sibling_path(const fs::path& path);

// The suffixes of the files an operation writes beside the user's scene before renaming them over it.
inline constexpr std::string_view kRestoreTemporarySuffix = ".restore-tmp";
inline constexpr std::string_view kVariationResetTemporarySuffix = ".variation-reset-tmp";
// The file an operation writes beside the user's scene before renaming it over the scene: "."
// and 20 lower-case hexadecimal digits of the SHA-256 of the scene's file name, then `suffix`
// (one of the two above). Short whatever the scene's name, so that it fits every folder that can
// hold the scene (a 255-byte name included); one per scene and operation, so that the scenes of
// one folder never share it and the next operation on a scene finds what a killed one left.
fs::path scene_temporary_path(const fs::path& scene, std::string_view suffix);

// Creates {folder}/.tmp with its parents; errors are ignored.
void ensure_tmp_dir(const fs::path& folder);
// `ensure_tmp_dir`, then — the first time in the process only — the sweep of stale entries.
void prepare_checkpoint_tmp_dir(const fs::path& folder, const common::Clock& clock = common::system_clock());
// Removes every entry of {folder}/.tmp last written more than a day before `now`: a folder that is
// not a link with its content, anything else (a link included) as a single name; links are never
// followed. Every error is ignored.
void sweep_stale_staging(const fs::path& folder, common::WallTime now);

// Unix milliseconds (0 before 1970) in the high 64 bits, a process-wide sequence (from 0, one
// atomic step per call) in the low 64 bits: two captures in one millisecond still differ.
unsigned __int128 next_capture_number();
// The decimal text of a 128-bit capture number.
std::string capture_number_text(unsigned __int128 number);
fs::path checkpoint_shot_tmp_path(const fs::path& folder, std::string_view label, unsigned __int128 number);
fs::path checkpoint_graph_tmp_path(const fs::path& folder, std::string_view label, unsigned __int128 number);
// The staged copy of the scene a capture writes beside its picture.
fs::path checkpoint_blend_tmp_path(const fs::path& folder, std::string_view label, unsigned __int128 number);

// One project's paths under the store root. Built only from a checked project id.
struct ProjectPaths {
  fs::path root;
  std::string project;

  fs::path project_dir() const;
  fs::path project_meta_path() const;
  // The engine's copy of project.json (project_copy.json), written before it: either one lost is
  // written again from the other.
  fs::path project_meta_copy_path() const;
  fs::path labels_path() const;
  fs::path variations_path() const;
  fs::path obliterated_path() const;
  // The hidden checkpoints whose content retention has not yet seen obliterated.
  fs::path obliterating_path() const;
  // The contents retention obliterated while the record of damage named them (the damaged scene
  // of a checkpoint it took away): its own removal, no damage (obliterated_contents.json).
  fs::path obliterated_contents_path() const;
  // The checkpoints whose scene a check or a read found damaged (damaged.json).
  fs::path damaged_path() const;
  // Written beside damaged.json when it is first written: damaged.json missing beside it was lost,
  // and what it named is found again by reading every scene.
  fs::path damage_seen_path() const;
  // The working copy's scene as it stood when it was last known to hold a revision's scene.
  fs::path head_scene_path() const;
  // The newest checkpoint the engine acknowledged: compared with the branch head on every open.
  fs::path newest_checkpoint_path() const;
  // The newest turn the engine acknowledged, by its turn record's name: what proves that turn's
  // number given when nothing else names its revision.
  fs::path acknowledged_turn_path() const;
  // The retention the user last set through the program: what project.json's setting is held to.
  fs::path retention_witness_path() const;
  // The scenes a restore replaced while no safety checkpoint could be numbered, one file each
  // ({time}-before-restoring-{checkpoint}.blend): kept for the user, never read by the engine.
  // Outside the project's folder, so that deleting the project's checkpoints or setting the
  // project aside keeps them.
  fs::path kept_scenes_dir() const;
  fs::path thumbs_dir() const;
  fs::path graphs_dir() const;
  fs::path thumb_path(std::string_view checkpoint_id) const;
  fs::path graph_path(std::string_view checkpoint_id) const;
  fs::path repo_dir() const;
  fs::path repo_dot_dir() const;
  // {repo}/scene.blend (`kRepoSceneName`).
  fs::path repo_scene_path() const;
  fs::path turns_dir() const;
};

// The regular file a replacement moved its name from, still open: the file system frees its
// blocks only when the last descriptor closes, so whoever holds this chooses when (and on which
// thread) that cost is paid. Closing is all it does; the file has no name any more.
class ReplacedFile {
 public:
  ReplacedFile() = default;
  explicit ReplacedFile(int fd) : fd_(fd) {}
  ReplacedFile(ReplacedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReplacedFile& operator=(ReplacedFile&& other) noexcept;
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  ~ReplacedFile() { close(); }

  bool held() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Opens the regular file at `target` (never through a link, never blocking on a FIFO) so that it
// stays allocated after a rename takes its name; anything else, or nothing there, gives none.
ReplacedFile hold_regular_file(const fs::path& target);

// Copies `source` over `target` through "{target}.tmp": parent created, content copied and
// flushed to disk, moved over the target, the folder flushed. The ".tmp" file is removed
// whatever happens; a failure leaves the target as it was. The copy starts the write-back of
// what it has copied as it goes, so that the flush at the end has little left to wait for.
// With `replaced`, a regular file that the rename replaced is handed over still open (see
// `ReplacedFile`) instead of being freed inside this call.
std::expected<void, std::error_code> copy_file_atomic(const fs::path& source, const fs::path& target,
                                                      fs_atomic::FileOps& ops = fs_atomic::system_file_ops(),
                                                      ReplacedFile* replaced = nullptr);

// `copy_file_atomic` for a source that is about to lose its name (a rename is to replace it):
// where the source is a regular file with no other name and no execute bit, on the target's file
// system, the target becomes a second name of that very file instead of a copy — made under
// "{target}.tmp", the file flushed (nothing to write when its content is on the device already),
// renamed over the target, the folder flushed — so that no byte is copied and, once the source's
// name is replaced, the target is the file's only name. Anywhere else (another file system, one
// without hard links, a source with other names or execute bits, a link, a FIFO or nothing at
// all) it is `copy_file_atomic`, errors included.
std::expected<void, std::error_code> share_or_copy_file_atomic(const fs::path& source, const fs::path& target,
                                                               fs_atomic::FileOps& ops, ReplacedFile* replaced);

// Writes `content` to `target` through "{target}.tmp" the same way.
std::expected<void, std::error_code> write_file_via_tmp(const fs::path& target, std::string_view content,
                                                        fs_atomic::FileOps& ops = fs_atomic::system_file_ops());

// Flushes a folder's entries to disk.
std::error_code sync_folder(const fs::path& folder, fs_atomic::FileOps& ops = fs_atomic::system_file_ops());

}  // namespace vellumo::core::checkpoints::paths
