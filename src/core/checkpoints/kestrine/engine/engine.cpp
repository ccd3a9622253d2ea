#include "src/core/checkpoints/kestrine/engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

#include "common/text/hex.h"
#include "src/core/checkpoints/kestrine/engine/engine_support.h"
#include "src/core/checkpoints/kestrine/engine/missing_state.h"
#include "src/core/records/records.h"

namespace vellumo::core::checkpoints::kestrine::engine {

namespace layer = ::vellumo::core::records;
using exec::OpKind;
using exec::run_kestrine_op;
using records::CheckpointKind;
using records::IoFailure;

namespace {

// The number of checkpoints a project's retention keeps.
std::uint64_t effective_keep(const ProjectMeta& meta) {
  return meta.retention_keep ? std::max<std::uint64_t>(*meta.retention_keep, 1) : kDefaultRetentionKeep;
}

CheckpointStoreError converted(const CheckpointEngineError& error) { return CheckpointStoreError::from_engine(error); }

std::string format_utc(common::WallTime time, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &parts);
  return std::string(buffer, length);
}

long long subsecond_nanos(common::WallTime time) {
  const auto since = time.time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000LL;
  if (nanos < 0) nanos += 1'000'000'000LL;
  return nanos;
}

std::string path_text(const fs::path& path) { return path.string(); }

api::KestrineArray<api::KestrineString> one_string(const std::string& text) {
  std::vector<api::KestrineString> list;
  list.push_back(api::KestrineString::make(text));
  return api::KestrineArray<api::KestrineString>::from_vec(std::move(list));
}

bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A store file that cannot be read or does not parse, named in the error (its kind kept: an I/O
// error stays one, a parse error is a JSON error).
CheckpointEngineError unreadable_file(const fs::path& file, std::error_code code) {
  IoFailure failure = IoFailure::from_code(code);
  // Something else in the file's place (the read refuses anything but a plain file): said so.
  std::error_code ignored;
  const auto status = fs::symlink_status(file, ignored);
  if (fs::is_directory(status)) {
    failure.text = file.string() + " is a folder, not a file";
  } else if (fs::exists(status) && !fs::is_regular_file(status)) {
    failure.text = file.string() + " is not a plain file";
  } else {
    failure.text = file.string() + ": " + failure.text;
  }
  return CheckpointEngineError::io(std::move(failure));
}

CheckpointEngineError unparsable_file(const fs::path& file, const std::string& text) {
  return CheckpointEngineError::json(file.string() + ": " + text);
}

// The arguments of a library call on no repository in particular (the flush of everything).
api::KestrineGlobalArgs library_globals(bool force) {
  api::KestrineGlobalArgs globals{};
  globals.offline = 1;
  globals.local = 1;
  globals.force = force ? 1 : 0;
  return globals;
}



}  // namespace

// --- free helpers ---------------------------------------------------------------------------

bool older_anchor(const CheckpointEngineError& error) {
  return error.kind() == CheckpointEngineError::Kind::Op && error.code() == kRepositoryDamagedCode &&
         error.op_detail_contains(kOlderAnchorText);
}

LibraryDamage library_damage(const CheckpointEngineError& error) {
  if (error.kind() != CheckpointEngineError::Kind::Op) return LibraryDamage::none;
  if (error.code() == kRepositoryDamagedCode) return LibraryDamage::record;
  // A write the store refused (a put into a group whose own files are damaged, a full disk) tells
  // nothing lost of what is stored, whatever words of the store's own damage it carries: the
  // failure names what refused it.
  for (const std::string_view sign : {"store put failed", "Background fragment upload task failed"}) {
    if (error.op_detail_contains(sign)) return LibraryDamage::none;
  }
  // A stored address or payload the store does not hold (its entry lost, or removed by a heal).
  constexpr std::int32_t kAddressNotFound = 80;
  constexpr std::int32_t kPayloadNotFound = 81;
  if (error.code() == kAddressNotFound || error.code() == kPayloadNotFound) return LibraryDamage::content;
  // The library's words for a stored piece that is gone, fails its hash, fails to decompress,
  // or comes back shorter than its list says, and for a revision state it cannot read.
  for (const std::string_view sign :
       {"Address not found", "hash mismatch", "failed verification", "decompress", "did not match the expected value",
        "shorter than the window", "defragmented content covers", "deserializing state"}) {
    if (error.op_detail_contains(sign)) return LibraryDamage::content;
  }
  // Its words for a repository that lost one of its own records: its identity file, an anchor,
  // a bucket of its keyed store.
  for (const std::string_view sign :
       {kLostIdentityText, std::string_view("Repository damaged"), std::string_view("anchor branch is missing"),
        std::string_view("corrupt mutable store bucket"), std::string_view("mutable store holds a corrupt bucket file")}) {
    if (error.op_detail_contains(sign)) return LibraryDamage::record;
  }
  if (error.op_detail_contains("corrupt")) return LibraryDamage::content;
  if (error.op_detail_contains("Repository not found")) return LibraryDamage::absent;
  return LibraryDamage::none;
}

std::optional<std::string> revision_of_missing_state(const CheckpointEngineError& error) {
  if (error.kind() != CheckpointEngineError::Kind::Op) return std::nullopt;
  for (const std::string& detail : error.details()) {
    if (auto revision = revision_of_missing_state(std::string_view(detail))) return revision;
  }
  return std::nullopt;
}

bool is_checkpoint_id(std::string_view checkpoint) { return common::text::is_lower_hex(checkpoint, 64); }

std::string turn_slug(std::string_view prompt) {
  std::string slug;
  bool previous_alnum = false;
  for (const char c : prompt) {
    if (slug.size() >= 40) break;
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = byte < 0x80 && std::isalnum(byte) != 0;
    if (alnum) {
      slug.push_back(static_cast<char>(std::tolower(byte)));
      previous_alnum = true;
    } else {
      // A non-ASCII character counts once per byte that starts it.
      if ((byte & 0xC0) == 0x80) continue;
      if (!slug.empty() && previous_alnum) slug.push_back('-');
      previous_alnum = false;
    }
  }
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? std::string("turn") : slug;
}

std::string turn_file_name(std::uint64_t seq, common::WallTime time, std::string_view prompt) {
  return std::to_string(seq) + "-" + format_utc(time, "%Y%m%dT%H%M%S") + "-" + turn_slug(prompt) + ".py";
}

std::string turn_file_content(const std::vector<std::string>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += "\n\n# ---\n\n";
    out += blocks[i];
  }
  return out;
}

std::string format_rfc3339_utc(common::WallTime time) {
  const long long nanos = subsecond_nanos(time);
  std::string fraction;
  char digits[16];
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03lld", nanos / 1'000'000);
    fraction = digits;
  } else if (nanos % 1'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06lld", nanos / 1'000);
    fraction = digits;
  } else {
    std::snprintf(digits, sizeof digits, ".%09lld", nanos);
    fraction = digits;
  }
  return format_utc(time, "%Y-%m-%dT%H:%M:%S") + fraction + "+00:00";
}

Checkpoint parse_checkpoint(const HistoryEntry& revision, const std::optional<std::string>& label) {
  Checkpoint checkpoint;
  checkpoint.id = revision.revision;
  checkpoint.seq = revision.revision_number;
  const std::string message = revision.message.value_or("");
  records::ParsedCheckpointCommit parsed = records::parse_checkpoint_commit(message);
  checkpoint.kind = parsed.kind;
  checkpoint.prompt = std::move(parsed.prompt);
  checkpoint.turn_id = std::move(parsed.turn_id);
  checkpoint.chat_id = std::move(parsed.chat_id);
  checkpoint.restored_target = std::move(parsed.restored_target);
  // The time is the trailer's; a message without one gives none.
  if (auto trailer = records::parse_trailer(message)) checkpoint.timestamp = std::move(trailer->ts);
  if (label) checkpoint.prompt = *label;
  return checkpoint;
}

std::optional<Checkpoint> find_pre_restore_predecessor(const std::vector<Checkpoint>& history,
                                                       std::uint64_t revision_number) {
  for (const auto& entry : history) {
    if (entry.seq + 1 == revision_number && entry.kind == CheckpointKind::pre_restore) return entry;
  }
  return std::nullopt;
}

// --- engine ---------------------------------------------------------------------------------

namespace {

// A small file of a repository the library wrote again is reported, never passed over.
void report_rebuilt_file(std::string_view op, const std::string& text) {
  support::warn("[checkpoints] " + text + " (during " + std::string(op) + ")");
  support::report_with_detail("repository_file_rebuilt", text);
}

}  // namespace

CheckpointEngine::CheckpointEngine(fs::path root, EngineOptions options)
    : root_(fs::absolute(root)), options_(std::move(options)) {
  exec::set_rebuilt_file_listener(&report_rebuilt_file);
  if (!options_.remove_tree) {
    options_.remove_tree = [](const fs::path& folder) {
      std::error_code error;
      fs::remove_all(folder, error);
      return error;
    };
  }
}

api::KestrineGlobalArgs CheckpointEngine::project_globals(const ProjectId& project, bool force) const {
  api::KestrineGlobalArgs globals = library_globals(force);
  globals.repository_path = api::KestrineString::make(path_text(project_paths(project).repo_dir()));
  return globals;
}

void CheckpointEngine::wait_before_retry(int retry) const {
  options_.clock->sleep_for(kFolderRemoveBackoffStep * retry);
}

std::error_code CheckpointEngine::remove_folder_with_retry(const fs::path& folder) {
  std::error_code error;
  for (int attempt = 0; attempt < kFolderRemoveAttempts; ++attempt) {
    if (attempt > 0) wait_before_retry(attempt);
    error = options_.remove_tree(folder);
    if (!error || error == std::errc::no_such_file_or_directory) return {};
  }
  return error;
}

// --- library steps ----------------------------------------------------------------------------

std::expected<exec::OpResult, exec::FailedRun> CheckpointEngine::branch_history(const ProjectId& project,
                                                                               std::uint32_t length, OpKind kind) {
  // From the branch's newest revision, not from the working copy's: a working copy left on an
  // older revision (a restore killed half-way by an older build) hides nothing.
  api::KestrineRevisionHistoryArgs args{};
  args.revision = api::KestrineString::make(kBranchLatest);
  args.length = length;
  auto run = exec::run_kestrine_op_keeping("revision::history", kind, options_.operations.revision_history,
                                           project_globals(project), args);
  if (run || !run.error().error.op_detail_contains("revision not found")) return run;
  // A branch with no revision yet has no newest one: the walk from the working copy's revision
  // (none either, in a new repository) answers.
  api::KestrineRevisionHistoryArgs from_working_copy{};
  from_working_copy.length = length;
  return exec::run_kestrine_op_keeping("revision::history", kind, options_.operations.revision_history,
                                       project_globals(project), from_working_copy);
}

EngineResult<std::optional<RevisionRef>> CheckpointEngine::history_head(const ProjectId& project) {
  auto run = branch_history(project, 1, OpKind::history_latest);
  if (!run) return std::unexpected(newest_damage(project, std::move(run.error().error)));
  // A newest revision whose state is lost, listed by the library from the branch's head history:
  // the head it is, on record as damaged, so that a turn on top of it stores its scene whole.
  if (run->revision_ref && run->latest_damaged) note_lost_state(project, run->revision_ref->revision, *run->latest_damaged);
  return run->revision_ref;
}

CheckpointEngineError CheckpointEngine::newest_damage(const ProjectId& project, CheckpointEngineError error) {
  if (library_damage(error) != LibraryDamage::content) return error;
  // Not even the newest revision reads: the working copy's revision (its anchor, which needs no
  // state) names the checkpoint that is damaged, and the record keeps it.
  auto current = current_revision(project);
  if (current && *current && (*current)->find_first_not_of('0') != std::string::npos) {
    note_damaged(project, **current);
    return CheckpointEngineError::op(error.op_name(), error.code(),
                                     {"checkpoint history cannot be read: the newest checkpoint " + **current +
                                      " is damaged (" + error.text() + ")"});
  }
  // The working copy stands on that revision too, and reading it fails the same way (an older
  // index folder beside a newer keyed store holds no entry for the head's state): the address the
  // store does not hold names the revision whose state it is. The walk started at the newest
  // revision and read nothing before it failed.
  std::optional<std::string> lost = revision_of_missing_state(error);
  if (!lost && !current) lost = revision_of_missing_state(current.error());
  if (!lost) return error;
  note_damaged(project, *lost);
  return CheckpointEngineError::op(error.op_name(), error.code(),
                                   {"checkpoint history cannot be read: the newest checkpoint " + *lost +
                                    " is damaged: the store no longer holds its revision state (" + error.text() + ")"});
}

void CheckpointEngine::note_lost_state(const ProjectId& project, const std::string& checkpoint,
                                       const std::string& failure) {
  auto recorded = load_damaged(project);
  if (recorded && recorded->contains(checkpoint)) return;
  support::warn("[checkpoints] checkpoint " + checkpoint + " of " + std::string(project) +
                " is damaged: its revision state cannot be read (" + failure + ")");
  note_damaged(project, checkpoint);
}

EngineResult<std::optional<RevisionRef>> CheckpointEngine::history_head(const ProjectId& project,
                                                                        const KnownHead& known) {
  if (known) return *known;
  return history_head(project);
}

EngineResult<std::uint64_t> CheckpointEngine::next_revision_number(const ProjectId& project) {
  return next_revision_number(project, KnownHead{});
}

EngineResult<std::uint64_t> CheckpointEngine::next_revision_number(const ProjectId& project, const KnownHead& known) {
  auto head = history_head(project, known);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::uint64_t{1};
  if ((*head)->revision_number == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CheckpointEngineError::message("Kestrine revision number overflow"));
  }
  return (*head)->revision_number + 1;
}

EngineResult<FileAddress> CheckpointEngine::file_info(const ProjectId& project, std::string_view checkpoint) {
  return file_address(project, project_paths(project).repo_scene_path(), checkpoint);
}

EngineResult<FileAddress> CheckpointEngine::file_address(const ProjectId& project, const fs::path& file,
                                                         std::string_view checkpoint) {
  api::KestrineFileInfoArgs args{};
  args.paths = one_string(path_text(file));
  args.revision = api::KestrineString::make(checkpoint);
  // Only the stored content address is read: hashing the working copy's scene to compare it
  // would read the whole file for a flag nobody looks at.
  args.skip_compare = 1;
  auto run = run_kestrine_op("file::info", OpKind::file_info, options_.operations.file_info, project_globals(project),
                             args);
  if (!run) return std::unexpected(run.error());
  if (!run->file_address) return std::unexpected(CheckpointEngineError::no_result("file::info"));
  return *run->file_address;
}

EngineResult<bool> CheckpointEngine::working_scene_matches(const ProjectId& project, std::string_view checkpoint) {
  api::KestrineFileInfoArgs args{};
  args.paths = one_string(path_text(project_paths(project).repo_scene_path()));
  args.revision = api::KestrineString::make(checkpoint);
  auto run = run_kestrine_op("file::info", OpKind::file_info, options_.operations.file_info, project_globals(project),
                             args);
  if (!run) return std::unexpected(run.error());
  if (!run->file_address) return std::unexpected(CheckpointEngineError::no_result("file::info"));
  return run->working_file_matches;
}

std::optional<records::HeadSceneRecord> CheckpointEngine::scene_stamp(const fs::path& scene,
                                                                     std::string_view revision) {
  struct ::stat info {};
  if (::lstat(scene.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  records::HeadSceneRecord stamp;
  stamp.revision = std::string(revision);
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.changed_s = info.st_ctim.tv_sec;
  stamp.changed_ns = info.st_ctim.tv_nsec;
  stamp.modified_s = info.st_mtim.tv_sec;
  stamp.modified_ns = info.st_mtim.tv_nsec;
  return stamp;
}

bool CheckpointEngine::scene_known_as(const ProjectId& project, std::string_view revision) const {
  const auto paths = project_paths(project);
  auto text = support::read_store_file(paths.head_scene_path());
  if (!text || !*text) return false;
  auto recorded = layer::read_text<records::HeadSceneRecord>(**text);
  if (!recorded) return false;
  return recorded->revision == revision && scene_stamp(paths.repo_scene_path(), revision) == *recorded;
}

void CheckpointEngine::remember_verified_scene(const ProjectId& project, std::string_view revision) {
  const auto paths = project_paths(project);
  auto stamp = scene_stamp(paths.repo_scene_path(), revision);
  if (!stamp) return;
  if (auto written = support::write_json_file_atomic(paths.head_scene_path(), layer::to_pretty(*stamp),
                                                     *options_.file_ops);
      !written) {
    // Without the record the next unchanged scene is compared by the library.
    support::warn("[checkpoints] head scene record of " + std::string(project) + " not written: " +
                  written.error().text());
  }
}

void CheckpointEngine::forget_verified_scene(const ProjectId& project) {
  std::error_code error;
  fs::remove(project_paths(project).head_scene_path(), error);
}

EngineResult<std::string> CheckpointEngine::scene_content_address(const ProjectId& project,
                                                                   std::string_view checkpoint) {
  std::pair<std::string, std::string> key{std::string(project), std::string(checkpoint)};
  if (auto known = scene_addresses_.find(key); known != scene_addresses_.end()) return known->second;
  auto address = file_info(project, checkpoint);
  if (!address) return std::unexpected(address.error());
  std::string text = address->hash + "-" + address->context;
  scene_addresses_.emplace(std::move(key), text);
  return text;
}

EngineResult<std::optional<std::string>> CheckpointEngine::current_revision(const ProjectId& project) {
  api::KestrineRevisionInfoArgs args{};
  auto run = run_kestrine_op("revision::info", OpKind::revision_info, options_.operations.revision_info,
                             project_globals(project), args);
  if (!run) return std::unexpected(run.error());
  return run->revision;
}

EngineResult<void> CheckpointEngine::sync_revision(const ProjectId& project, std::string_view revision, bool force) {
  forget_verified_scene(project);
  api::KestrineRevisionSyncArgs args{};
  args.revision = api::KestrineString::make(revision);
  auto run = run_kestrine_op("revision::sync", OpKind::nothing, options_.operations.revision_sync,
                             project_globals(project, force), args);
  if (!run) return std::unexpected(run.error());
  return {};
}

EngineResult<void> CheckpointEngine::sync_to_branch_head(const ProjectId& project) {
  forget_verified_scene(project);
  // No revision named: the library goes to the newest revision of the working copy's branch. It
  // overwrites whatever the working copy holds; every caller puts its own scene there afterwards.
  api::KestrineRevisionSyncArgs args{};
  auto run = run_kestrine_op("revision::sync", OpKind::nothing, options_.operations.revision_sync,
                             project_globals(project, true), args);
  if (!run) return std::unexpected(run.error());
  return {};
}

EngineResult<void> CheckpointEngine::flush_library() {
  api::KestrineRepositoryFlushArgs args{};
  auto run = run_kestrine_op("repository::flush", OpKind::nothing, options_.operations.repository_flush,
                             library_globals(false), args);
  if (!run) return std::unexpected(run.error());
  return {};
}

EngineResult<std::optional<std::string>> CheckpointEngine::verify_fragment(const ProjectId& project,
                                                                           const FileAddress& address, bool heal) {
  api::KestrineRepositoryVerifyFragmentArgs args{};
  args.hash = api::KestrineString::make(address.hash);
  args.context = api::KestrineString::make(address.context);
  args.heal = heal ? 1 : 0;
  auto run = run_kestrine_op("repository::verify_fragment", OpKind::verify_fragment,
                             options_.operations.repository_verify_fragment, project_globals(project), args);
  if (!run) return std::unexpected(run.error());
  if (!run->verify_fragment.seen) return std::unexpected(CheckpointEngineError::no_result("repository::verify_fragment"));
  return run->verify_fragment.error;
}

EngineResult<void> CheckpointEngine::stage_all(const ProjectId& project, bool force) {
  api::KestrineFileStageArgs args{};
  args.paths = one_string(path_text(project_paths(project).repo_dir()));
  args.case_change = 0;
  args.scan = 1;
  auto run = run_kestrine_op("file::stage", OpKind::nothing, options_.operations.file_stage,
                             project_globals(project, force), args);
  if (!run) return std::unexpected(run.error());
  return {};
}

EngineResult<std::optional<RevisionRef>> CheckpointEngine::commit_revision(const ProjectId& project,
                                                                           const std::string& message, bool force) {
  api::KestrineRevisionCommitArgs args{};
  args.message = api::KestrineString::make(message);
  auto run = run_kestrine_op("revision::commit", OpKind::revision_commit, options_.operations.revision_commit,
                             project_globals(project, force), args);
  if (!run) return std::unexpected(run.error());
  return run->revision_ref;
}

// --- files beside the repository ---------------------------------------------------------------

EngineResult<std::map<std::string, std::string>> CheckpointEngine::load_labels(const ProjectId& project) const {
  const fs::path file = project_paths(project).labels_path();
  auto text = support::read_store_file(file);
  if (!text) return std::unexpected(unreadable_file(file, text.error()));
  if (!*text) return std::map<std::string, std::string>{};
  auto labels = layer::read_text<std::map<std::string, std::string>>(**text);
  if (!labels) return std::unexpected(unparsable_file(file, labels.error().text()));
  return std::move(*labels);
}

namespace {

// The room one id takes in a stored list, with room to spare for any spacing ("  \"{id}\",\n" as
// the engine writes it), and the room of the list around its ids.
constexpr std::uintmax_t kIdListEntryBytes = 256;
constexpr std::uintmax_t kIdListFrameBytes = 4096;

// The room one content address takes in the record of damage, as the engine writes it (64 digits,
// quotes, comma, indent and line end), with room to spare; the most of them a record holds: the
// damaged payloads one check keeps. Checkpoint ids have their own room beside them.
constexpr std::uintmax_t kAddressEntryBytes = 96;
constexpr std::uint64_t kMostAddressesRecorded = exec::kMostDamagedKept;
static_assert(kIdListFrameBytes + kMostAddressesRecorded * kAddressEntryBytes < support::kMaxStoreFileBytes / 2,
              "a record of every kept finding leaves room for the checkpoint ids within the file's cap");

// The most bytes a stored list of at most `most_ids` ids and `most_addresses` content addresses
// takes (any number of ids: the largest file read).
std::uintmax_t id_list_bytes(std::optional<std::uint64_t> most_ids, std::uint64_t most_addresses = 0) {
  const std::uintmax_t addresses = most_addresses * kAddressEntryBytes;
  if (most_ids && *most_ids < (support::kMaxStoreFileBytes - kIdListFrameBytes - addresses) / kIdListEntryBytes) {
    return kIdListFrameBytes + addresses + *most_ids * kIdListEntryBytes;
  }
  return support::kMaxStoreFileBytes;
}

// A stored list of checkpoint ids (a JSON array of them); none when the file is missing. An entry
// that is not a checkpoint id makes the whole file unreadable: a byte flipped in an id that still
// parses as text is no id the engine ever wrote. With `most_ids`, so does a list of more ids than
// that and `most_addresses` besides (the record of damage also holds the addresses of damaged
// payloads the store's check found, spelled as ids are), or a file larger than such a list takes
// (refused before it is read). With `read`, the one read of the file the list was taken from (its
// bytes, or why it could not be read).
EngineResult<std::optional<std::set<std::string>>> read_id_list(
    const fs::path& file, std::optional<std::uint64_t> most_ids = std::nullopt,
    std::expected<std::optional<std::string>, std::error_code>* read = nullptr, std::uint64_t most_addresses = 0) {
  auto text = support::read_store_file(file, id_list_bytes(most_ids, most_addresses));
  if (read != nullptr) *read = text;
  // The addresses beside the ids, as the refusal names them.
  const std::string besides =
      most_addresses == 0 ? std::string()
                          : " and the " + std::to_string(most_addresses) + " damaged contents a check keeps";
  if (!text && most_ids && text.error() == std::errc::file_too_large) {
    return std::unexpected(unparsable_file(file, "larger than a list of the " + std::to_string(*most_ids) +
                                                     " checkpoints ever numbered" + besides + " takes"));
  }
  if (!text) return std::unexpected(unreadable_file(file, text.error()));
  if (!*text) return std::optional<std::set<std::string>>{};
  auto ids = layer::read_text<std::vector<std::string>>(**text);
  if (!ids) return std::unexpected(unparsable_file(file, ids.error().text()));
  if (most_ids && ids->size() > *most_ids + most_addresses) {
    return std::unexpected(unparsable_file(
        file, "it names " + std::to_string(ids->size()) + (most_addresses == 0 ? " checkpoints" : " entries") +
                  ", more than the " + std::to_string(*most_ids) + " ever numbered" + besides));
  }
  for (std::size_t at = 0; at < ids->size(); ++at) {
    if (!is_checkpoint_id((*ids)[at])) {
      return std::unexpected(unparsable_file(file, "entry " + std::to_string(at + 1) + " is not a checkpoint id"));
    }
  }
  return std::optional<std::set<std::string>>(std::set<std::string>(ids->begin(), ids->end()));
}

// The same, the empty set when the file is missing.
EngineResult<std::set<std::string>> read_id_set(const fs::path& file) {
  auto ids = read_id_list(file);
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (!*ids) return std::set<std::string>{};
  return std::move(**ids);
}

}  // namespace

EngineResult<std::set<std::string>> CheckpointEngine::load_obliterated(const ProjectId& project) const {
  return read_id_set(project_paths(project).obliterated_path());
}

EngineResult<std::set<std::string>> CheckpointEngine::load_obliterated_contents(const ProjectId& project) const {
  return read_id_set(project_paths(project).obliterated_contents_path());
}

EngineResult<std::set<std::string>> CheckpointEngine::load_damaged(const ProjectId& project) const {
  return read_id_set(project_paths(project).damaged_path());
}

EngineResult<std::optional<std::set<std::string>>> CheckpointEngine::load_damage_record(
    const ProjectId& project, std::optional<std::uint64_t> most_ids, DamageRecordBytes* bytes) const {
  return read_id_list(project_paths(project).damaged_path(), most_ids, bytes, kMostAddressesRecorded);
}

CheckpointEngine::DamageRecordBytes CheckpointEngine::read_damage_record_bytes(
    const ProjectId& project, std::optional<std::uint64_t> most_ids) const {
  return support::read_store_file(project_paths(project).damaged_path(), id_list_bytes(most_ids, kMostAddressesRecorded));
}

EngineResult<std::optional<std::set<std::string>>> CheckpointEngine::load_obliterating(
    const ProjectId& project) const {
  return read_id_list(project_paths(project).obliterating_path());
}

EngineResult<Variations> CheckpointEngine::load_variations(const ProjectId& project) const {
  const fs::path file = project_paths(project).variations_path();
  auto text = support::read_store_file(file);
  if (!text) return std::unexpected(unreadable_file(file, text.error()));
  if (!*text) return Variations{};
  auto variations = layer::read_text<Variations>(**text);
  if (!variations) return std::unexpected(unparsable_file(file, variations.error().text()));
  return std::move(*variations);
}

EngineResult<void> CheckpointEngine::write_labels(const ProjectId& project,
                                                  const std::map<std::string, std::string>& labels) {
  return support::write_json_file_atomic(project_paths(project).labels_path(), layer::to_pretty(labels),
                                         *options_.file_ops);
}

EngineResult<void> CheckpointEngine::write_variations(const ProjectId& project, const Variations& variations) {
  return support::write_json_file_atomic(project_paths(project).variations_path(), layer::to_pretty(variations),
                                         *options_.file_ops);
}

EngineResult<void> CheckpointEngine::write_project_meta(const ProjectId& project, const ProjectMeta& meta) {
  // The copy first: a file lost from here on is rebuilt from the other.
  const auto paths = project_paths(project);
  const std::string text = layer::to_pretty(meta);
  if (auto copied = support::write_json_file_atomic(paths.project_meta_copy_path(), text, *options_.file_ops); !copied) {
    return copied;
  }
  return support::write_json_file_atomic(paths.project_meta_path(), text, *options_.file_ops);
}

StoreResult<ProjectMeta> CheckpointEngine::read_project_meta(const ProjectId& project) const {
  auto text = support::read_store_file(project_paths(project).project_meta_path());
  if (!text) return std::unexpected(CheckpointStoreError::io(IoFailure::from_code(text.error())));
  if (!*text) return std::unexpected(CheckpointStoreError::project_not_found(std::string(project)));
  auto meta = layer::read_text<ProjectMeta>(**text);
  if (!meta) return std::unexpected(CheckpointStoreError::serialization(meta.error().text()));
  return std::move(*meta);
}

void CheckpointEngine::remember_recorded_retention(const ProjectId& project, const RevisionRef& made,
                                                   std::optional<std::uint64_t> keep) {
  if (!keep) {
    recorded_retention_at_.erase(project.text());
    return;
  }
  recorded_retention_at_[project.text()] = {made.revision, RecordedRetention{made.revision_number, keep,
                                                                             made.revision_number}};
}

CheckpointEngine::RecordedRetention CheckpointEngine::recorded_retention(const ProjectId& project,
                                                                         const KnownHead* known) {
  RecordedRetention recorded;
  if (!names_directory(project_paths(project).repo_dot_dir())) return recorded;
  if (known != nullptr && *known) {
    if (!**known) return recorded;  // no revision yet
    if (auto found = recorded_retention_at_.find(project.text());
        found != recorded_retention_at_.end() && found->second.first == (**known)->revision) {
      return found->second.second;
    }
  }
  // The head's commit records it; a few below it answer for a head whose message was lost.
  constexpr std::uint32_t kRecordWalk = 8;
  auto run = branch_history(project, kRecordWalk, OpKind::history_list);
  const std::vector<HistoryEntry>& entries = run ? run->history : run.error().kept.history;
  std::optional<std::string> newest_revision;
  for (const HistoryEntry& entry : entries) {
    if (entry.revision_number >= recorded.newest) newest_revision = entry.revision;
    recorded.newest = std::max(recorded.newest, entry.revision_number);
    if (!entry.message) continue;
    auto trailer = records::parse_trailer(*entry.message);
    if (!trailer || !trailer->retention_keep) continue;
    if (!recorded.keep || entry.revision_number > recorded.recorded_by) {
      recorded.keep = std::max<std::uint64_t>(*trailer->retention_keep, 1);
      recorded.recorded_by = entry.revision_number;
    }
  }
  if (run && newest_revision) recorded_retention_at_[project.text()] = {*newest_revision, recorded};
  if (recorded.newest == 0) {
    // A head that cannot be read: the newest checkpoint acknowledged stands for it.
    if (auto acknowledged = read_newest_acknowledged(project); acknowledged && *acknowledged) {
      recorded.newest = (*acknowledged)->revision_number;
    }
  }
  return recorded;
}

CheckpointEngine::RetentionInForce CheckpointEngine::retention_in_force(const ProjectId& project,
                                                                        const ProjectMeta& meta,
                                                                        const KnownHead* known) {
  RetentionInForce in_force;
  in_force.project_keep = effective_keep(meta);
  const auto paths = project_paths(project);
  const fs::path file = paths.retention_witness_path();
  const RecordedRetention recorded = recorded_retention(project, known);
  in_force.newest = recorded.newest;
  const std::string project_file = path_text(paths.project_meta_path());
  const std::string commit_source = recorded.keep ? "the " + std::to_string(*recorded.keep) + " that checkpoint " +
                                                        std::to_string(recorded.recorded_by) + "'s commit recorded"
                                                  : std::string();
  std::optional<records::RetentionWitnessRecord> witness;
  const bool witness_present = exists_no_follow(file);
  if (witness_present) {
    auto text = support::read_store_file(file);
    if (text && *text) {
      auto read = layer::read_text<records::RetentionWitnessRecord>(**text);
      if (read && read->project_id == project.text() && read->check == records::retention_witness_check(*read)) {
        witness = std::move(*read);
      }
    }
  }
  if (witness_present && !witness) {
    // A record that cannot be vouched for (cut, flipped, another project's, no file) may stand
    // for any setting above the others: the larger of what still reads keeps, and without a
    // commit's record nothing is dropped until the user sets the retention again.
    RetentionPutBack unreadable;
    unreadable.event = "retention_record_unreadable";
    unreadable.text = "the record " + path_text(file) + " of the retention set through the program cannot be read";
    if (!recorded.keep) {
      unreadable.keep = std::numeric_limits<std::uint64_t>::max();
      unreadable.text += ": no checkpoint is dropped until the retention is set again";
    } else {
      unreadable.keep = std::max(in_force.project_keep, *recorded.keep);
      unreadable.text += ": " + std::to_string(unreadable.keep) + " checkpoints are kept, the larger of the " +
                         std::to_string(in_force.project_keep) + " of the project file " + project_file + " and " +
                         commit_source;
      in_force.repairable = true;
    }
    in_force.keep = unreadable.keep;
    in_force.damage = std::move(unreadable);
    return in_force;
  }
  if (witness) in_force.repaired = witness->repaired;
  // The newest commit's record holds, unless the user lowered the setting through the program
  // after that commit was made.
  std::uint64_t floor = 0;
  std::string source;
  const bool lowered_since = witness && recorded.keep && witness->after && *witness->after >= recorded.recorded_by &&
                             witness->keep < *recorded.keep;
  if (recorded.keep && !lowered_since) {
    floor = *recorded.keep;
    source = commit_source;
  }
  // A record of the setting written before the commit that recorded the retention is older than
  // that commit (an older copy of it put back): the commit's record stands against it.
  const bool witness_older = witness && recorded.keep && witness->after && *witness->after < recorded.recorded_by;
  if (witness && witness->keep >= floor && !witness_older) {
    floor = witness->keep;
    source = "the " + std::to_string(witness->keep) + " last set through the program, in " + path_text(file);
  }
  in_force.keep = std::max(in_force.project_keep, floor);
  if (in_force.project_keep < floor) {
    RetentionPutBack put_back;
    put_back.keep = floor;
    put_back.text = "the project file " + project_file + " keeps " + std::to_string(in_force.project_keep) +
                    " checkpoints, below " + source + ": an older copy of the project file was put back; " +
                    std::to_string(floor) + " checkpoints are kept";
    in_force.damage = std::move(put_back);
    in_force.repairable = true;
  } else if (witness_older && witness->keep > *recorded.keep) {
    RetentionPutBack put_back;
    put_back.keep = in_force.keep;
    put_back.text = "the record " + path_text(file) + " of the retention set through the program keeps " +
                    std::to_string(witness->keep) + " checkpoints, set after checkpoint " +
                    std::to_string(*witness->after) + ", older than " + commit_source +
                    ": an older copy of the record was put back; " + std::to_string(in_force.keep) +
                    " checkpoints are kept";
    in_force.damage = std::move(put_back);
    in_force.repairable = true;
  }
  return in_force;
}

std::optional<std::uint64_t> CheckpointEngine::retention_to_record(const ProjectId& project, const KnownHead* known) {
  auto meta = read_project_meta(project);
  if (!meta) return std::nullopt;
  const RetentionInForce in_force = retention_in_force(project, *meta, known);
  // A count no record stands for is not recorded as if one did.
  if (in_force.damage && !in_force.repairable) return std::nullopt;
  return in_force.keep;
}

StoreResult<std::uint64_t> CheckpointEngine::retention_keep(const ProjectId& project) {
  std::lock_guard lock(support::engine_lock());
  // Another project's records are never repaired as this one's.
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  auto meta = read_project_meta(project);
  if (!meta) return std::unexpected(meta.error());
  const RetentionInForce in_force = retention_in_force(project, *meta);
  if (!in_force.damage) return in_force.keep;
  // Damage, not the user's choice: the checkpoints the records keep stay. What can be written
  // again from them is (the record first, then the project file raised to it: stopped between
  // the two, the next pass finds the file below the record again), and told once; the record
  // keeps the repair named until the user sets the retention again.
  std::string text = in_force.damage->text;
  if (in_force.repairable) {
    const std::string note = text + "; written again keeping " + std::to_string(in_force.keep) + " checkpoints";
    if (auto witnessed = write_retention_witness(project, in_force.keep, in_force.newest, note); !witnessed) {
      text += "; the record could not be written again: " + witnessed.error().text();
    } else if (in_force.project_keep < in_force.keep) {
      ProjectMeta raised = *meta;
      records::set_retention_keep(raised, in_force.keep);
      if (auto written = write_project_meta(project, raised); !written) {
        text += "; the project file could not be written again: " + written.error().text();
      } else {
        text = note;
      }
    } else {
      text = note;
    }
  }
  support::warn("[checkpoints] " + text);
  support::report_project_event(project, in_force.damage->event, text);
  return in_force.keep;
}

EngineResult<void> CheckpointEngine::write_retention_witness(const ProjectId& project, std::uint64_t keep,
                                                             std::uint64_t after,
                                                             const std::optional<std::string>& repaired) const {
  records::RetentionWitnessRecord record;
  record.project_id = project.text();
  record.keep = keep;
  record.after = after;
  record.repaired = repaired;
  record.check = records::retention_witness_check(record);
  const fs::path file = project_paths(project).retention_witness_path();
  // A folder in its place was never the engine's: an empty one goes, so that the record can be written.
  std::error_code ignored;
  if (names_directory(file)) fs::remove(file, ignored);
  return support::write_json_file_atomic(file, layer::to_pretty(record), *options_.file_ops);
}

StoreResult<void> CheckpointEngine::set_retention_keep(const ProjectId& project, std::uint64_t keep) {
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  auto meta = read_project_meta(project);
  if (!meta) return std::unexpected(meta.error());
  const std::uint64_t before = effective_keep(*meta);
  records::set_retention_keep(*meta, keep);
  const std::uint64_t after = effective_keep(*meta);
  // Made after the newest checkpoint: a lower setting than its commit records stands as the
  // user's, and the next commit records it.
  const std::uint64_t newest = recorded_retention(project).newest;
  // The witness goes first when the setting is lowered and last when it is raised: a kill between
  // the two writes leaves the project file's setting at or above the witness, never read as a
  // put-back of the project file.
  if (after < before) {
    if (auto witnessed = write_retention_witness(project, after, newest); !witnessed) {
      return std::unexpected(converted(witnessed.error()));
    }
  }
  if (auto written = write_project_meta(project, *meta); !written) return std::unexpected(converted(written.error()));
  if (after >= before) {
    if (auto witnessed = write_retention_witness(project, after, newest); !witnessed) {
      return std::unexpected(converted(witnessed.error()));
    }
  }
  return {};
}

std::optional<fs::path> CheckpointEngine::thumbnail_if_present(const ProjectId& project,
                                                               std::string_view checkpoint) const {
  if (!is_checkpoint_id(checkpoint)) return std::nullopt;
  fs::path path = project_paths(project).thumb_path(checkpoint);
  if (!exists_no_follow(path)) return std::nullopt;
  return path;
}

// --- repository lifecycle ----------------------------------------------------------------------

EngineResult<void> CheckpointEngine::init_repo(const ProjectId& project, std::string_view blend_path,
                                               const std::optional<std::string>& blender_version) {
  const auto paths = project_paths(project);
  std::error_code error;
  fs::create_directories(paths.repo_dir(), error);
  if (error) return std::unexpected(CheckpointEngineError::io(error));
  if (!names_directory(paths.repo_dot_dir())) {
    if (auto created = create_repository(project); !created) return created;
    // A new repository has no damage: its record says so from the start, so that a record found
    // missing later is one that was lost.
    if (auto recorded = write_damaged(project, {}); !recorded) return recorded;
  }
  fs::create_directories(paths.turns_dir(), error);
  if (error) return std::unexpected(CheckpointEngineError::io(error));
  if (exists_no_follow(paths.project_meta_path())) return {};
  ProjectMeta meta;
  meta.project_id = std::string(project);
  meta.blend_path = std::string(blend_path);
  meta.blender_version = blender_version;
  meta.created_at = format_rfc3339_utc(options_.clock->wall_now());
  return write_project_meta(project, meta);
}

EngineResult<void> CheckpointEngine::create_repository(const ProjectId& project) {
  api::KestrineRepositoryCreateArgs args{};
  args.repository_url = api::KestrineString::make(project);
  auto run = run_kestrine_op("repository::create", OpKind::nothing, options_.operations.repository_create,
                             project_globals(project), args);
  if (!run) return std::unexpected(run.error());
  return {};
}

namespace {

// project.json or its copy as read: the record when it is sound and names the project (its id
// and a Blender file whose id it is), else what is wrong with it, naming the file.
std::expected<ProjectMeta, std::string> read_meta_file(const fs::path& file, const ProjectId& project,
                                                       std::string_view what) {
  const std::string named = std::string(what) + " " + path_text(file);
  if (!exists_no_follow(file)) return std::unexpected(named + " is missing");
  auto text = support::read_store_file(file);
  if (!text) return std::unexpected(named + " cannot be read (" + unreadable_file(file, text.error()).text() + ")");
  if (!*text) return std::unexpected(named + " is missing");
  auto meta = layer::read_text<ProjectMeta>(**text);
  if (!meta) return std::unexpected(named + " does not parse (" + meta.error().text() + ")");
  if (meta->project_id != project.text() || records::project_id_for_path(meta->blend_path) != project.text()) {
    return std::unexpected(named + " names another project");
  }
  return std::move(*meta);
}


}  // namespace

std::optional<std::string> CheckpointEngine::project_meta_damage(const ProjectId& project) const {
  const auto paths = project_paths(project);
  // Missing with no repository, nothing was made yet; missing beside one, it is lost.
  if (!exists_no_follow(paths.project_meta_path()) && !names_directory(paths.repo_dot_dir())) return std::nullopt;
  auto meta = read_meta_file(paths.project_meta_path(), project, "the project file");
  if (!meta) return meta.error();
  return std::nullopt;
}

namespace {

// The project a record of the folder names, whatever else is wrong with it; none when it cannot
// be read or does not parse.
template <typename Record>
std::optional<std::string> project_named_by(const fs::path& file) {
  auto text = support::read_store_file(file);
  if (!text || !*text) return std::nullopt;
  auto record = layer::read_text<Record>(**text);
  if (!record) return std::nullopt;
  return std::move(record->project_id);
}

}  // namespace

std::optional<std::string> CheckpointEngine::another_projects_folder(const ProjectId& project) const {
  const auto paths = project_paths(project);
  // The files naming each other project, in the order they are asked.
  std::map<std::string, std::vector<std::string>> naming;
  // A record still naming this project tells the folder is its own: the others naming another
  // project are damage of those files, rebuilt and reported where they are read.
  bool names_this = false;
  auto ask = [&](const fs::path& file, std::optional<std::string> named) {
    if (!named) return;
    if (*named == project.text()) {
      names_this = true;
    } else {
      naming[*named].push_back(path_text(file));
    }
  };
  ask(paths.project_meta_path(), project_named_by<ProjectMeta>(paths.project_meta_path()));
  ask(paths.project_meta_copy_path(), project_named_by<ProjectMeta>(paths.project_meta_copy_path()));
  ask(paths.newest_checkpoint_path(), project_named_by<records::NewestCheckpointRecord>(paths.newest_checkpoint_path()));
  ask(paths.acknowledged_turn_path(), project_named_by<records::AcknowledgedTurnRecord>(paths.acknowledged_turn_path()));
  if (names_this) return std::nullopt;
  for (const auto& [other, files] : naming) {
    if (files.size() < 2) continue;
    std::string listed;
    for (const auto& file : files) listed += (listed.empty() ? "" : ", ") + file;
    return "the checkpoint folder " + path_text(paths.project_dir()) + " of project " + project.text() +
           " holds another project's checkpoints: its records " + listed + " name project " + other +
           " (that project's folder was copied over this one's, or the two swapped); nothing is listed, made or "
           "restored in it as this project's (to go on, put this project's own folder back from a backup, or "
           "delete this project's checkpoints to start them anew)";
  }
  return std::nullopt;
}

std::optional<CheckpointStoreError> CheckpointEngine::refuse_another_projects_folder(const ProjectId& project) const {
  auto foreign = another_projects_folder(project);
  if (!foreign) return std::nullopt;
  support::warn("[checkpoints] " + *foreign);
  return converted(CheckpointEngineError::message(*foreign));
}

EngineResult<SettledProjectMeta> CheckpointEngine::settle_project_meta(const ProjectId& project,
                                                                       const std::optional<std::string>& blend_path,
                                                                       const std::optional<std::string>& blender_version) {
  const auto paths = project_paths(project);
  // Another project's records are never written over as this one's: they are all that tells it.
  if (auto foreign = another_projects_folder(project)) return std::unexpected(CheckpointEngineError::message(*foreign));
  auto main = read_meta_file(paths.project_meta_path(), project, "the project file");
  auto copy = read_meta_file(paths.project_meta_copy_path(), project, "the copy of the project file");
  if (main && copy && *main == *copy) return SettledProjectMeta{std::move(*main), std::nullopt};
  SettledProjectMeta settled;
  std::string told;
  if (main) {
    settled.meta = *main;
    if (!copy && !exists_no_follow(paths.project_meta_copy_path())) {
      // A project made before the copy was kept, or the copy alone lost: nothing of the project's
      // is missing while project.json is sound.
      if (auto written = write_project_meta(project, settled.meta); !written) {
        support::warn("[checkpoints] the copy of the project file " + path_text(paths.project_meta_copy_path()) +
                      " is missing and could not be written: " + written.error().text());
      }
      return settled;
    }
    if (!copy) {
      told = copy.error() + "; written again from the project file";
    } else {
      // One of the two is an older copy, or was changed by hand: the retention kept is the one
      // that drops fewer checkpoints, so that settling them drops nothing.
      if (effective_keep(*copy) > effective_keep(*main)) settled.meta.retention_keep = copy->retention_keep;
      told = "the project file " + path_text(paths.project_meta_path()) + " and its copy " +
             path_text(paths.project_meta_copy_path()) + " differ; both written again, keeping " +
             std::to_string(effective_keep(settled.meta)) + " checkpoints";
    }
  } else {
    std::string source;
    if (copy) {
      settled.meta = *copy;
      source = "its copy " + path_text(paths.project_meta_copy_path());
    } else if (blend_path && records::project_id_for_path(*blend_path) == project.text()) {
      settled.meta.project_id = project.text();
      settled.meta.blend_path = *blend_path;
      settled.meta.blender_version = blender_version;
      // The project began with its oldest checkpoint, when the history still reaches it; its
      // retention setting is not known: it keeps every checkpoint there is, and at least the
      // default.
      settled.meta.created_at = format_rfc3339_utc(options_.clock->wall_now());
      std::optional<HistoryBreak> broken;
      auto history = list_history(project, nullptr, &broken);
      std::uint64_t keep = kHistoryListLength;  // a history not read whole: as many as a listing shows
      if (history && !broken) {
        if (!history->empty() && !history->front().timestamp.empty()) settled.meta.created_at = history->front().timestamp;
        keep = static_cast<std::uint64_t>(std::count_if(history->begin(), history->end(), [](const Checkpoint& c) {
          return c.kind == CheckpointKind::turn;
        }));
      }
      if (keep > kDefaultRetentionKeep) settled.meta.retention_keep = keep;
      source = "the Blender file's path and the repository's history (keeping " +
               std::to_string(effective_keep(settled.meta)) + " checkpoints: the retention setting was in the file)";
    } else {
      return std::unexpected(CheckpointEngineError::message(main.error() + " and cannot be rebuilt: " + copy.error() +
                                                            ", and Blender does not have the project's file open"));
    }
    told = main.error() + "; written again from " + source;
  }
  if (auto written = write_project_meta(project, settled.meta); !written) {
    return std::unexpected(CheckpointEngineError::message(told + ", but the writing failed: " + written.error().text()));
  }
  support::warn("[checkpoints] " + told);
  support::report_project_event(project, "project_meta_rebuilt", told);
  settled.rebuilt = std::move(told);
  return settled;
}

StoreResult<ProjectMeta> CheckpointEngine::settled_project_meta(const ProjectId& project,
                                                                const std::optional<std::string>& open_blend_path,
                                                                const std::optional<std::string>& blender_version) {
  std::lock_guard lock(support::engine_lock());
  const auto paths = project_paths(project);
  // No repository: no checkpoint the file could be the key to.
  if (!names_directory(paths.repo_dot_dir())) return read_project_meta(project);
  auto settled = settle_project_meta(project, open_blend_path, blender_version);
  if (!settled) return std::unexpected(converted(settled.error()));
  return std::move(settled->meta);
}

EngineResult<void> CheckpointEngine::ensure_repo(const ProjectId& project, std::string_view blend_path,
                                                 const std::optional<std::string>& blender_version,
                                                 KnownHead* head_read) {
  // Nothing here moves a project aside or lays its repository out again: a repository that
  // holds revisions keeps them, whatever one of its files says. What can be written again from
  // the turn is; what cannot fails the turn, naming it.
  const auto paths = project_paths(project);
  KnownHead seen;
  if (exists_no_follow(paths.repo_dot_dir()) && !names_directory(paths.repo_dot_dir())) {
    return std::unexpected(CheckpointEngineError::message("checkpoint repository of " + std::string(project) +
                                                          " is damaged: " + path_text(paths.repo_dot_dir()) +
                                                          " is not a folder"));
  }
  if (names_directory(paths.repo_dot_dir())) {
    auto head = history_head(project);
    if (!head && library_damage(head.error()) == LibraryDamage::none) head = history_head(project);
    if (!head && head.error().code() == kRepositoryDamagedCode && head.error().op_detail_contains(kRebuiltByWriterText)) {
      // A small file the library writes again when it opens the repository to change it (its
      // instance file): the turn's stage opens it so, and the library reports what it rebuilt.
      support::warn("[checkpoints] " + head.error().text() + "; opening the repository of " + std::string(project) +
                    " to change it");
      if (auto staged = stage_all(project, false); !staged) return std::unexpected(staged.error());
      head = history_head(project);
    }
    if (!head && library_damage(head.error()) == LibraryDamage::absent) {
      // No repository the library can open, and none it knows to hold revisions: a create that
      // stopped before it finished. The library's create lays it out, and refuses (writing
      // nothing) over a repository whose stores hold revisions.
      support::warn("[checkpoints] repository of " + std::string(project) + " cannot be opened (" +
                    head.error().text() + "); asking the library to finish its layout");
      if (auto created = create_repository(project); !created) {
        return std::unexpected(CheckpointEngineError::message(
            "checkpoint repository of " + std::string(project) + " cannot be opened (" + head.error().text() +
            ") and the library refuses to lay it out again (" + created.error().text() + ")"));
      }
      head = history_head(project);
    }
    if (!head) return std::unexpected(head.error());
    // A head put back to an older copy is moved forward to what it lost, or the turn fails naming
    // the checkpoint it cannot reach (its number would be given again).
    // (The working copy is held against the head where the turn brings it back onto it.)
    const std::optional<RevisionRef> working_unread;
    auto checked = check_head(project, KnownHead{*head}, nullptr, &working_unread);
    if (!checked) return std::unexpected(checked.error());
    const std::uint64_t next = (checked->head ? checked->head->revision_number : 0) + 1;
    if (auto refused = checked->refusal(false, next)) return std::unexpected(CheckpointEngineError::message(*refused));
    seen = checked->head;
  } else if (exists_no_follow(paths.project_dir())) {
    // No repository, where the project's records tell that checkpoints were made: its folder was
    // removed, and a new one would give their numbers again.
    auto checked = check_head(project, KnownHead{std::optional<RevisionRef>{}}, nullptr);
    if (!checked) return std::unexpected(checked.error());
    if (auto refused = checked->refusal(false, 1)) return std::unexpected(CheckpointEngineError::message(*refused));
  }
  // project.json (and its copy) beside a repository, or one that stands without it yet: rebuilt
  // when damaged, from its copy or from the turn's own file, and reported.
  if (seen || exists_no_follow(paths.project_meta_path())) {
    if (auto settled = settle_project_meta(project, std::string(blend_path), blender_version); !settled) {
      return std::unexpected(settled.error());
    }
  }
  if (auto initialised = init_repo(project, blend_path, blender_version); !initialised) return initialised;
  // An existing repository that was read: creating the missing files beside it made no revision.
  if (head_read != nullptr && seen) *head_read = seen;
  return {};
}

// --- history -------------------------------------------------------------------------------------

namespace {

// The most names of the turns folder read for the times of checkpoints whose own is lost.
constexpr std::size_t kMostTurnFiles = 100'000;


// The modification time of a plain file (a link is not followed), as RFC 3339 text.
std::optional<std::string> file_modified_time(const fs::path& file) {
  struct ::stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return format_rfc3339_utc(common::WallTime(std::chrono::duration_cast<common::WallTime::duration>(since)));
}

}  // namespace

// "{seq}-{%Y%m%dT%H%M%S}-{slug}.py".
std::optional<std::pair<std::uint64_t, std::string>> turn_file_time(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 19 || !name.ends_with(".py")) return std::nullopt;
  std::uint64_t seq = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    seq = seq * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::string_view stamp = name.substr(dash + 1, 15);
  if (stamp.size() != 15 || name.size() < dash + 17 || name[dash + 16] != '-' || stamp[8] != 'T') return std::nullopt;
  for (std::size_t at = 0; at < stamp.size(); ++at) {
    if (at != 8 && (stamp[at] < '0' || stamp[at] > '9')) return std::nullopt;
  }
  std::string text;
  text.append(stamp.substr(0, 4)).append("-").append(stamp.substr(4, 2)).append("-").append(stamp.substr(6, 2));
  text.append("T").append(stamp.substr(9, 2)).append(":").append(stamp.substr(11, 2)).append(":");
  text.append(stamp.substr(13, 2)).append("+00:00");
  return std::pair{seq, text};
}

void CheckpointEngine::fill_missing_times(const ProjectId& project, std::vector<Checkpoint>& history) const {
  if (std::none_of(history.begin(), history.end(), [](const Checkpoint& c) { return c.timestamp.empty(); })) return;
  const auto paths = project_paths(project);
  // What still tells the time of a checkpoint whose revision metadata is lost: the record of the
  // newest checkpoint (its commit's own time), the turn's record in the turns folder (its time to
  // the second, from the same clock reading), its thumbnail or scene graph (written just after).
  auto newest = read_newest_record(project);
  std::optional<std::map<std::uint64_t, std::string>> turn_times;
  auto turn_time = [&](std::uint64_t seq) -> std::optional<std::string> {
    if (!turn_times) {
      turn_times.emplace();
      std::error_code error;
      fs::directory_iterator entries(paths.turns_dir(), error);
      std::size_t read = 0;
      for (auto it = fs::begin(entries); !error && it != fs::end(entries) && read < kMostTurnFiles;
           it.increment(error)) {
        ++read;
        // A turn whose commit failed left its file under the same number, earlier: the latest counts.
        if (auto told = turn_file_time(it->path().filename().string())) {
          std::string& kept = (*turn_times)[told->first];
          kept = std::max(kept, told->second);
        }
      }
    }
    if (auto found = turn_times->find(seq); found != turn_times->end()) return found->second;
    return std::nullopt;
  };
  for (Checkpoint& checkpoint : history) {
    if (!checkpoint.timestamp.empty()) continue;
    std::optional<std::string> time;
    if (newest && *newest && (*newest)->revision == checkpoint.id) time = (*newest)->timestamp;
    if (!time && checkpoint.kind == CheckpointKind::turn) time = turn_time(checkpoint.seq);
    if (!time && is_checkpoint_id(checkpoint.id)) time = file_modified_time(paths.thumb_path(checkpoint.id));
    if (!time && is_checkpoint_id(checkpoint.id)) time = file_modified_time(paths.graph_path(checkpoint.id));
    if (time) checkpoint.timestamp = std::move(*time);
  }
}

std::string history_break_text(const HistoryBreak& broken) {
  return "checkpoint history is damaged: checkpoint " + broken.checkpoint +
         " and the checkpoints before it can no longer be read (" + broken.error.text() + ")";
}

EngineResult<std::vector<Checkpoint>> CheckpointEngine::list_history(const ProjectId& project, KnownHead* head_read,
                                                                     std::optional<HistoryBreak>* broken) {
  if (broken != nullptr) broken->reset();
  if (!names_directory(project_paths(project).repo_dot_dir())) return std::vector<Checkpoint>{};
  // Labels that cannot be read leave the checkpoints listed under their prompts; verify names
  // the file.
  auto labels = load_labels(project);
  if (!labels) {
    support::warn("[checkpoints] labels of " + std::string(project) + " cannot be read; listing without them: " +
                  labels.error().text());
    labels = std::map<std::string, std::string>{};
  }
  auto walked = branch_history(project, kHistoryListLength, OpKind::history_list);
  exec::OpResult listed;
  if (walked) {
    listed = std::move(*walked);
  } else {
    // The walk read the newest revisions and then met a state it could not read: in a
    // repository with no remote that state is lost, and with it the way to every older one.
    exec::FailedRun& failed = walked.error();
    if (failed.kept.history.empty()) return std::unexpected(newest_damage(project, std::move(failed.error)));
    if (failed.kept.history.empty() || failed.kept.history.back().parent.empty() ||
        !failed.failed_while("deserializing state")) {
      return std::unexpected(std::move(failed.error));
    }
    HistoryBreak stop{failed.kept.history.back().parent, std::move(failed.error)};
    // On record like any damage, so that every later check names it until it reads again.
    note_damaged(project, stop.checkpoint);
    if (broken == nullptr) return std::unexpected(CheckpointEngineError::message(history_break_text(stop)));
    support::warn("[checkpoints] " + history_break_text(stop));
    *broken = std::move(stop);
    listed = std::move(failed.kept);
  }
  const exec::OpResult* run = &listed;
  if (head_read != nullptr) {
    std::optional<RevisionRef> head;
    for (const auto& revision : run->history) {
      if (!head || revision.revision_number > head->revision_number) {
        head = RevisionRef{revision.revision, revision.revision_number};
      }
    }
    *head_read = head;
  }
  auto obliterated = load_obliterated(project);
  if (!obliterated) return std::unexpected(obliterated.error());
  // A checkpoint whose revision state is lost is listed where the branch's head history puts it
  // (the older ones after it stay listed and restorable), named damaged on the record.
  for (const auto& revision : run->history) {
    if (revision.damaged) note_lost_state(project, revision.revision, *revision.damaged);
  }
  std::vector<Checkpoint> history;
  for (const auto& revision : run->history) {
    if (obliterated->contains(revision.revision)) continue;
    std::optional<std::string> label;
    if (auto found = labels->find(revision.revision); found != labels->end()) label = found->second;
    history.push_back(parse_checkpoint(revision, label));
  }
  std::stable_sort(history.begin(), history.end(),
                   [](const Checkpoint& a, const Checkpoint& b) { return a.seq < b.seq; });
  fill_missing_times(project, history);
  return history;
}

EngineResult<std::optional<Checkpoint>> CheckpointEngine::checkpoint_past_break(const ProjectId& project,
                                                                                std::string_view checkpoint) {
  api::KestrineRevisionHistoryArgs args{};
  args.revision = api::KestrineString::make(checkpoint);
  args.length = 1;
  auto run = exec::run_kestrine_op_keeping("revision::history", OpKind::history_list,
                                           options_.operations.revision_history, project_globals(project), args);
  if (!run) {
    if (tells_damage(run.error().error)) return std::optional<Checkpoint>{};
    return std::unexpected(std::move(run.error().error));
  }
  if (run->history.empty() || run->history.front().revision != checkpoint || run->history.front().damaged) {
    return std::optional<Checkpoint>{};
  }
  auto obliterated = load_obliterated(project);
  if (!obliterated) return std::unexpected(obliterated.error());
  if (obliterated->contains(std::string(checkpoint))) return std::optional<Checkpoint>{};
  auto labels = load_labels(project);
  std::optional<std::string> label;
  if (labels) {
    if (auto found = labels->find(std::string(checkpoint)); found != labels->end()) label = found->second;
  }
  return std::optional<Checkpoint>(parse_checkpoint(run->history.front(), label));
}

StoreResult<std::vector<Checkpoint>> CheckpointEngine::load_checkpoint_history(const ProjectId& project) {
  auto listing = load_checkpoint_listing(project);
  if (!listing) return std::unexpected(std::move(listing.error()));
  if (listing->damage) return std::unexpected(converted(CheckpointEngineError::message(*listing->damage)));
  return std::move(listing->checkpoints);
}

StoreResult<CheckpointListing> CheckpointEngine::load_checkpoint_listing(const ProjectId& project) {
  std::lock_guard lock(support::engine_lock());
  if (auto refused = refuse_another_projects_folder(project)) return std::unexpected(std::move(*refused));
  KnownHead known_head;
  // Where the walk stops short, the checkpoints it read are listed and the break named beside them.
  std::optional<HistoryBreak> broken;
  auto history = list_history(project, &known_head, &broken);
  if (!history) return std::unexpected(converted(history.error()));
  // Never a shorter history for a whole one: the head is held against the checkpoints it must reach.
  auto checked = check_head(project, known_head, &*history);
  if (!checked) return std::unexpected(converted(checked.error()));
  if (auto refused = checked->refusal(true)) {
    const std::string told = broken ? *refused + "; " + history_break_text(*broken) : *refused;
    return std::unexpected(converted(CheckpointEngineError::message(told)));
  }
  if (checked->moved) {
    history = list_history(project, nullptr, &broken);
    if (!history) return std::unexpected(converted(history.error()));
  }
  if (checked->damage && checked->acknowledged) {
    // An acknowledged checkpoint the store can no longer read is listed where its number puts it,
    // named damaged on the record, as a lost state below the head is.
    const RevisionRef& lost = *checked->acknowledged;
    if (std::none_of(history->begin(), history->end(), [&](const Checkpoint& c) { return c.id == lost.revision; })) {
      note_damaged(project, lost.revision);
      Checkpoint entry;
      entry.id = lost.revision;
      entry.seq = lost.revision_number;
      entry.kind = CheckpointKind::turn;
      history->push_back(std::move(entry));
      fill_missing_times(project, *history);
    }
  }
  CheckpointListing listing;
  listing.checkpoints = std::move(*history);
  if (broken) listing.damage = history_break_text(*broken);
  if (checked->damage && checked->acknowledged) listing.lost = checked->damage;
  return listing;
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
