/*
 * Keeps a lasting record that a profile has had an installation: a folder is built under the
 * staging folder, then made final by a single rename to the committed folder. An installer launch
 * enters through handle_install_lineage_arguments, which picks a mode from the first argument and
 * lets run_installer_mode stage an MSI attempt, commit it or run the back-fill. State passes
 * between processes only through the file system, so folder names act as the protocol between
 * them. A stage must finish before its commit, which finds the attempt by the same product code.
 * Failures become codes, left as empty marker files for later reporting.
 */
#include "installer/lineage/modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/text/utf8.h"
#include "common/text/uuid.h"
#include "installer/lineage/lineage.h"

namespace vellumo::installer::lineage {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

Clock::time_point now_of(const WallClock& clock) { return clock ? clock() : Clock::now(); }

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts only the 36-character lower-case form with dashes at indexes 8, 13, 18 and 23.
// Upper-case digits are refused, so parse_braced_product_code has to lower them before it calls
// this.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_lower(text[i])) return false;
  }
  return true;
}

std::string random_id() { return common::text::random_uuid_v4(); }

// What lies at a path, without following a link there.
enum class Kind { missing, directory, file, other };
// `facts` is filled only when lstat succeeded, so read its size, link count or times only after
// `kind` has turned out not to be missing.
struct Look {
  Kind kind = Kind::missing;
  struct stat facts {};
};
std::expected<Look, LineageFailure> look(const fs::path& path) {
  Look out;
  if (::lstat(path.c_str(), &out.facts) != 0) {
    // ENOTDIR counts as missing too: when a parent in the path is a plain file, nothing can exist
    // below it. Other errors stay failures, so an unreadable folder is never mistaken for an
    // absent one.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(LineageFailure::IoFailure);
  }
  out.kind = S_ISDIR(out.facts.st_mode) ? Kind::directory : S_ISREG(out.facts.st_mode) ? Kind::file : Kind::other;
  return out;
}

// Flushing a file does not by itself make its name in the folder durable; the folder has to be
// flushed as well. Callers therefore run this after they have created or renamed entries inside
// it.
bool sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Create-new, the whole content, flushed before it is closed.
bool write_new_file_synced(const fs::path& path, std::string_view content) {
  // O_EXCL makes creation the test for an existing entry, so two processes cannot both create the
  // same file, and a link at that name is not written through. When this open fails, errno is left
  // for record_pending_diagnostic, which tells EEXIST from other causes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write may take only part of the content, so the loop continues from `written`. For the empty
  // markers the body never runs. A failure here leaves the file in place; removing it is up to the
  // caller, as write_attempt_markers does with its whole folder.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// Removes a real folder tree; a missing path, a link or a file is left alone.
void remove_dir_tree_if_real(const fs::path& path) {
  const auto seen = look(path);
  if (!seen || seen->kind != Kind::directory) return;
  std::error_code ignored;
  fs::remove_all(path, ignored);  // does not follow links inside the tree
}

bool make_folder_tree(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return false;
  // create_directories can be content with a link that leads to a folder. Looking again without
  // following links makes sure that `path` itself is a real folder; its parents are not checked
  // this way.
  const auto seen = look(path);
  return seen && seen->kind == Kind::directory;
}

// A receipt is 1 to 1024 bytes of printable ASCII, space to tilde. Line breaks, a trailing newline
// included, and bytes of 0x80 and above fail the range test whether char is signed or not.
bool is_receipt_text(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

Clock::time_point cutoff_of(Clock::time_point now) {
  // The system time scale starts at 1601-01-01; 24 hours after it lie long before the Unix
  // epoch, so "less than a day after the scale's start" only happens for a clock before 1970.
  const auto cutoff = now - kStaleAttemptAge;
  // Clamps to the Unix epoch. With the clock at 10 hours after it, subtracting 24 hours would give
  // minus 14 hours, and the cutoff becomes the epoch itself.
  return cutoff < Clock::time_point{} ? Clock::time_point{} : cutoff;
}

Clock::time_point modified_or_now(const struct stat& facts, Clock::time_point now) {
  const auto since = std::chrono::seconds(facts.st_mtim.tv_sec) + std::chrono::nanoseconds(facts.st_mtim.tv_nsec);
  // A modification time of exactly zero, or a negative whole second, is treated as unknown and
  // becomes `now`. Such a folder counts as fresh, so it is kept by the sweep and, if it is an MSI
  // attempt, makes the back-fill defer.
  if (facts.st_mtim.tv_sec <= 0 && facts.st_mtim.tv_nsec == 0) return now;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

bool is_msi_attempt_name(std::string_view name) {
  return has_uuid_suffix(name, "attempt-msi-block-") || has_uuid_suffix(name, "attempt-msi-");
}

// The prefixes cannot be confused, because the rest of the name must be exactly a UUID:
// "attempt-msi-<uuid>" does not match "attempt-", as "msi-<uuid>" is 40 characters long. Names
// outside these forms are never removed, however old they are.
bool is_sweepable_name(std::string_view name) {
  return is_msi_attempt_name(name) || has_uuid_suffix(name, "attempt-orphan-") || has_uuid_suffix(name, "attempt-");
}

// A folder that does not exist gives an empty list and success, with `missing` set, so a first run
// without a staging folder is no failure. The names come in directory order, which is not sorted.
std::expected<std::vector<std::string>, LineageFailure> list_names(const fs::path& folder, bool& missing) {
  missing = false;
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      missing = true;
      return names;
    }
    return std::unexpected(LineageFailure::IoFailure);
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(LineageFailure::IoFailure);
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs. Without this second check a partly read folder would pass for a complete
  // list.
  if (error) return std::unexpected(LineageFailure::IoFailure);
  return names;
}

}  // namespace

// Turns "{ABCDEF01-2345-6789-ABCD-EF0123456789}" (38 characters) into
// "abcdef01-2345-6789-abcd-ef0123456789". Lowering the case gives stage and commit the same folder
// name however the code was written. The result holds only hex digits and dashes, so it can be put
// into a folder name without adding a path separator.
std::optional<std::string> parse_braced_product_code(std::string_view text) {
  if (text.size() < 2 || !text.starts_with('{') || !text.ends_with('}')) return std::nullopt;
  std::string inner(text.substr(1, text.size() - 2));
  if (inner.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char& c = inner[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!is_canonical_uuid(inner)) return std::nullopt;
  return inner;
}

bool has_uuid_suffix(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && is_canonical_uuid(name.substr(prefix.size()));
}

// False means only that the committed folder is absent. Once it exists it must be a real folder
// holding an empty marker file; a missing or non-empty marker is malformed state rather than "not
// committed", so callers stop instead of writing a new lineage over it. The receipt is not looked
// at here.
std::expected<bool, LineageFailure> read_commit_state(const fs::path& root) {
  const auto committed = look(root / kCommittedFolder);
  if (!committed) return std::unexpected(committed.error());
  if (committed->kind == Kind::missing) return false;
  if (committed->kind != Kind::directory) return std::unexpected(LineageFailure::MalformedState);
  const auto marker = look(root / kCommittedFolder / kEverInstalledFile);
  if (!marker) return std::unexpected(marker.error());
  if (marker->kind != Kind::file || marker->facts.st_size != 0) return std::unexpected(LineageFailure::MalformedState);
  return true;
}

bool write_attempt_markers(const fs::path& attempt, const std::optional<std::string>& receipt) {
  // mkdir, unlike create_directories, fails when the folder already exists, so the cleanup below
  // can only remove a folder that this call has created.
  if (::mkdir(attempt.c_str(), 0755) != 0) return false;
  bool ok = write_new_file_synced(attempt / kEverInstalledFile, "");
  if (ok && receipt) ok = write_new_file_synced(attempt / kReceiptFile, *receipt);
  // The folder is flushed after its files, so both names are on disk before commit_attempt can
  // rename it. Any failed step removes the whole attempt.
  if (ok) ok = sync_folder(attempt);
  if (!ok) remove_dir_tree_if_real(attempt);
  return ok;
}

namespace {

// The content rules of an attempt folder about to become "committed".
std::expected<void, LineageFailure> validate_attempt(const fs::path& attempt) {
  bool missing = false;
  auto names = list_names(attempt, missing);
  if (!names) return std::unexpected(names.error());
  bool has_marker = false;
  for (const std::string& name : *names) {
    // Only the marker and the receipt may be present. A single extra entry makes the attempt
    // malformed, since the rename would carry it into the committed folder.
    if (!common::text::is_valid_utf8(name)) return std::unexpected(LineageFailure::MalformedState);
    if (name == kEverInstalledFile) {
      has_marker = true;
    } else if (name != kReceiptFile) {
      return std::unexpected(LineageFailure::MalformedState);
    }
  }
  if (!has_marker) return std::unexpected(LineageFailure::MalformedState);
  const auto marker = look(attempt / kEverInstalledFile);
  if (!marker) return std::unexpected(marker.error());
  if (marker->kind != Kind::missing && (marker->kind != Kind::file || marker->facts.st_size != 0)) {
    return std::unexpected(LineageFailure::MalformedState);
  }
  const auto receipt = look(attempt / kReceiptFile);
  if (!receipt) return std::unexpected(receipt.error());
  if (receipt->kind == Kind::missing) return {};
  if (receipt->kind != Kind::file) return std::unexpected(LineageFailure::MalformedState);
  // A first bound on how much is read. A file of 1025 to 4096 bytes passes here but is refused by
  // is_receipt_text after reading, with the same MalformedState.
  if (receipt->facts.st_size < 1 || receipt->facts.st_size > 4096) return std::unexpected(LineageFailure::MalformedState);
  const int fd = ::open((attempt / kReceiptFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LineageFailure::IoFailure);
  // One byte more than the largest accepted size, so a 4096-byte file that has grown since the
  // look gives 4097 bytes and fails the size comparison below instead of being cut off unnoticed.
  std::string text(4097, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(LineageFailure::IoFailure);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (got != static_cast<std::size_t>(receipt->facts.st_size) || !is_receipt_text(text)) {
    return std::unexpected(LineageFailure::MalformedState);
  }
  return {};
}

}  // namespace

std::expected<CommitOutcome, LineageFailure> commit_attempt(const fs::path& root, const fs::path& attempt) {
  const auto state = read_commit_state(root);
  if (!state) return std::unexpected(state.error());
  // An existing lineage wins: the new attempt is dropped and the committed receipt stays as it
  // was. This makes repeated commits harmless and gives them the same answer.
  if (*state) {
    remove_dir_tree_if_real(attempt);
    return CommitOutcome::AlreadyCommitted;
  }
  const auto seen = look(attempt);
  if (!seen) return std::unexpected(seen.error());
  if (seen->kind == Kind::missing) return CommitOutcome::NoAttempt;
  if (seen->kind != Kind::directory) return std::unexpected(LineageFailure::MalformedState);
  if (auto valid = validate_attempt(attempt); !valid) return std::unexpected(valid.error());
  const fs::path committed = root / kCommittedFolder;
  // rename(2) onto an existing non-empty folder fails, so a lost race never replaces a lineage.
  if (::rename(attempt.c_str(), committed.c_str()) != 0) {
    // The rename may have failed because another process committed first. Reading the state again
    // tells that case, which is success, from a real I/O failure, where the attempt is left in
    // place.
    const auto again = read_commit_state(root);
    if (again && *again) {
      remove_dir_tree_if_real(attempt);
      return CommitOutcome::AlreadyCommitted;
    }
    return std::unexpected(LineageFailure::IoFailure);
  }
  sync_folder(root);
  return CommitOutcome::Committed;
}

// Removes real folders whose last change is at or before the cutoff, at most kMaxSweepRemovals per
// call; the rest wait for a later sweep. An entry that vanishes after the listing is skipped.
// Callers here ignore the result, so a failed sweep does not stop their own work.
std::expected<std::size_t, LineageFailure> sweep_stale_attempts(const fs::path& root, Clock::time_point now) {
  const auto cutoff = cutoff_of(now);
  const fs::path staging = root / kStagingFolder;
  bool missing = false;
  auto names = list_names(staging, missing);
  if (!names) return std::unexpected(names.error());
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (removed >= kMaxSweepRemovals) break;
    if (!common::text::is_valid_utf8(name) || !is_sweepable_name(name)) continue;
    const auto seen = look(staging / name);
    if (!seen) return std::unexpected(seen.error());
    if (seen->kind != Kind::directory) continue;
    if (modified_or_now(seen->facts, now) > cutoff) continue;
    std::error_code error;
    fs::remove_all(staging / name, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(LineageFailure::IoFailure);
    ++removed;
  }
  return removed;
}

// Commits a lineage without a receipt for a copy that has none yet. It gives way to a fresh MSI
// attempt or block folder, because committing first would make that installation's own commit end
// as AlreadyCommitted and lose its receipt.
std::expected<BackfillOutcome, LineageFailure> backfill_lineage(const fs::path& root, const WallClock& clock) {
  auto state = read_commit_state(root);
  if (!state) return std::unexpected(state.error());
  if (*state) return BackfillOutcome::AlreadyCommitted;
  const auto now = now_of(clock);
  const auto cutoff = cutoff_of(now);
  const fs::path staging = root / kStagingFolder;
  bool missing = false;
  auto names = list_names(staging, missing);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (!common::text::is_valid_utf8(name) || !is_msi_attempt_name(name)) continue;
    const auto seen = look(staging / name);
    if (!seen) return std::unexpected(seen.error());
    if (seen->kind == Kind::missing) continue;
    if (seen->kind != Kind::directory) return std::unexpected(LineageFailure::MalformedState);
    // An MSI installation under way commits its own attempt, with its receipt.
    if (modified_or_now(seen->facts, now) > cutoff) return BackfillOutcome::Deferred;
  }
  (void)sweep_stale_attempts(root, now);
  // Another process may have committed while the folders were being listed and swept. Looking
  // again avoids building an attempt for nothing; a commit later than this is still caught by
  // commit_attempt.
  state = read_commit_state(root);
  if (!state) return std::unexpected(state.error());
  if (*state) return BackfillOutcome::AlreadyCommitted;
  if (!make_folder_tree(staging)) return std::unexpected(LineageFailure::IoFailure);
  const fs::path attempt = staging / ("attempt-" + random_id());
  if (!write_attempt_markers(attempt, std::nullopt)) return std::unexpected(LineageFailure::IoFailure);
  auto committed = commit_attempt(root, attempt);
  if (!committed) return std::unexpected(committed.error());
  if (*committed == CommitOutcome::Committed) return BackfillOutcome::Committed;
  if (*committed == CommitOutcome::AlreadyCommitted) return BackfillOutcome::AlreadyCommitted;
  // What remains is NoAttempt: the folder written just above was gone before it could be
  // committed, which counts as an I/O failure.
  return std::unexpected(LineageFailure::IoFailure);
}

RecordOutcome record_pending_diagnostic(const fs::path& root, std::string_view code) {
  const fs::path folder = root / kPendingDiagnosticsFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return RecordOutcome::IoFailure;
  const auto seen = look(folder);
  if (!seen) return RecordOutcome::IoFailure;
  if (seen->kind != Kind::directory) return RecordOutcome::MalformedState;
  const fs::path marker = folder / std::string(code);
  if (write_new_file_synced(marker, "")) {
    sync_folder(folder);
    return RecordOutcome::Written;
  }
  // errno still comes from the failed create, so no call that could change it may be put before
  // this line. EEXIST is fine when the same code was recorded earlier: an empty plain file with
  // one link counts as written, so repeats of a code collapse into one marker.
  if (errno != EEXIST) return RecordOutcome::IoFailure;
  const auto existing = look(marker);
  if (!existing) return RecordOutcome::IoFailure;
  if (existing->kind == Kind::file && existing->facts.st_size == 0 && existing->facts.st_nlink == 1) {
    return RecordOutcome::Written;
  }
  return RecordOutcome::MalformedState;
}

// --- Modes ---------------------------------------------------------------------------------

namespace {

// `arity` counts the mode flag itself: staging takes flag, product code, package and version,
// hence 4. The codes must match entries of kPendingDiagnosticCodes, as draining looks for markers
// under those names.
struct ModeCodes {
  std::size_t arity;
  std::string_view arity_code, profile_code, io_code, malformed_code, invalid_code, no_attempt_code;
};

ModeCodes codes_of(InstallerMode mode) {
  switch (mode) {
    case InstallerMode::StageMsi:
      return {4, "msi_stage_invalid_arity", "msi_stage_invalid_profile", "msi_stage_io_failure",
              "msi_stage_malformed_state", "msi_stage_invalid_arguments", ""};
    case InstallerMode::CommitMsi:
      return {2, "msi_commit_invalid_arity", "msi_commit_invalid_profile", "msi_commit_io_failure",
              "msi_commit_malformed_state", "msi_commit_invalid_arguments", "msi_commit_no_attempt"};
    case InstallerMode::CommitNsis:
      return {1, "nsis_commit_invalid_arity", "nsis_commit_invalid_profile", "nsis_commit_io_failure",
              "nsis_commit_malformed_state", "nsis_commit_invalid_arguments", "nsis_commit_no_attempt"};
  }
  return {};
}

std::optional<fs::path> root_for(const std::optional<fs::path>& profile) {
  if (!profile || !is_usable_local_path(profile->string())) return std::nullopt;
  return install_lineage_root(*profile);
}

// Success, or "no attempt" (true), or a failure.
using ModeRun = std::expected<bool, LineageFailure>;

// Leaves a complete attempt for commit_msi to find, or leaves the block folder standing so that
// nothing is committed. Returns false for success, also when a lineage is already committed; that
// check comes before the product code is parsed, so a badly formed code is then not reported.
ModeRun stage_msi(const fs::path& root, std::span<const std::string> arguments, const std::optional<fs::path>& app_data,
                  const fs::path& installer_folder, Clock::time_point now) {
  const std::string& code = arguments[1];
  const fs::path package = arguments[2];
  const std::string& version = arguments[3];
  if (!common::text::is_valid_utf8(code) || !common::text::is_valid_utf8(version)) {
    return std::unexpected(LineageFailure::InvalidArguments);
  }
  (void)sweep_stale_attempts(root, now);
  const auto state = read_commit_state(root);
  if (!state) return std::unexpected(state.error());
  if (*state) return false;
  const fs::path staging = root / kStagingFolder;
  if (!make_folder_tree(staging)) return std::unexpected(LineageFailure::IoFailure);
  const auto id = parse_braced_product_code(code);
  if (!id) return std::unexpected(LineageFailure::InvalidArguments);
  const fs::path attempt = staging / ("attempt-msi-" + *id);
  const fs::path block = staging / ("attempt-msi-block-" + *id);
  const fs::path orphan = staging / ("attempt-orphan-" + random_id());
  // The block folder marks a stage in progress, and mkdir lets only one process create it. If it
  // is already there, an attempt under the same code may be incomplete or outdated, so it is
  // renamed to an orphan name, which commit_msi does not look for and the sweep removes later.
  if (::mkdir(block.c_str(), 0755) != 0) {
    (void)::rename(attempt.c_str(), orphan.c_str());
    return std::unexpected(LineageFailure::IoFailure);
  }
  const auto existing = look(attempt);
  if (!existing) return std::unexpected(existing.error());
  // An attempt from an earlier stage of the same product is set aside, since write_attempt_markers
  // needs the name to be free. Orphan names are not MSI attempt names, so they do not make the
  // back-fill defer.
  if (existing->kind != Kind::missing && ::rename(attempt.c_str(), orphan.c_str()) != 0) {
    return std::unexpected(LineageFailure::IoFailure);
  }
  const auto receipt = derive_installer_receipt(app_data, package, version, installer_folder);
  if (!write_attempt_markers(attempt, receipt)) return std::unexpected(LineageFailure::IoFailure);
  // Lifting the block comes last, once the markers are written and flushed. Every earlier return
  // after the block was created leaves it standing, and commit_msi then reports no attempt; a
  // later sweep clears it once it is stale.
  if (::rmdir(block.c_str()) != 0) return std::unexpected(LineageFailure::IoFailure);
  sync_folder(staging);
  return false;
}

ModeRun commit_msi(const fs::path& root, std::span<const std::string> arguments, Clock::time_point now) {
  const std::string& code = arguments[1];
  if (!common::text::is_valid_utf8(code)) return std::unexpected(LineageFailure::InvalidArguments);
  const auto id = parse_braced_product_code(code);
  if (!id) return std::unexpected(LineageFailure::InvalidArguments);
  const fs::path staging = root / kStagingFolder;
  const auto block = look(staging / ("attempt-msi-block-" + *id));
  if (!block) return std::unexpected(block.error());
  // Checked before the sweep, which could remove a stale block and so let an attempt through whose
  // stage never finished.
  if (block->kind != Kind::missing) return true;
  (void)sweep_stale_attempts(root, now);
  const auto outcome = commit_attempt(root, staging / ("attempt-msi-" + *id));
  if (!outcome) return std::unexpected(outcome.error());
  return *outcome == CommitOutcome::NoAttempt;
}

}  // namespace

ModeResult run_installer_mode(std::span<const std::string> arguments, InstallerMode mode,
                              const std::optional<fs::path>& local_app_data, const std::optional<fs::path>& app_data,
                              const fs::path& installer_folder, const WallClock& clock) {
  const ModeCodes codes = codes_of(mode);
  ModeResult result;
  // Set before the checks, so a wrong argument count or an unusable roaming folder can still be
  // recorded as long as the local profile is usable.
  result.diagnostic_root = root_for(local_app_data);
  if (arguments.size() != codes.arity) {
    result.code = codes.arity_code;
    return result;
  }
  if (!local_app_data || !app_data || !is_usable_local_path(local_app_data->string()) ||
      !is_usable_local_path(app_data->string())) {
    result.code = codes.profile_code;
    return result;
  }
  const fs::path root = install_lineage_root(*local_app_data);
  const auto now = now_of(clock);
  ModeRun run;
  switch (mode) {
    case InstallerMode::StageMsi: run = stage_msi(root, arguments, app_data, installer_folder, now); break;
    case InstallerMode::CommitMsi: run = commit_msi(root, arguments, now); break;
    case InstallerMode::CommitNsis: {
      const auto outcome = backfill_lineage(root, clock);
      if (outcome) {
        // A deferred back-fill is passed on as "no attempt", so it ends with the code
        // "nsis_commit_no_attempt" instead of counting as success.
        run = *outcome == BackfillOutcome::Deferred;
      } else {
        run = std::unexpected(outcome.error());
      }
      break;
    }
  }
  // Two questions in one: `run` asks whether there is a value, `*run` whether that value means "no
  // attempt". Success is a value of false, and it leaves `result.code` unset.
  if (run && !*run) {
    result.diagnostic_root = root;
    return result;
  }
  if (run) {
    result.code = codes.no_attempt_code;
    return result;
  }
  switch (run.error()) {
    case LineageFailure::IoFailure: result.code = codes.io_code; break;
    case LineageFailure::MalformedState: result.code = codes.malformed_code; break;
    case LineageFailure::InvalidArguments: result.code = codes.invalid_code; break;
  }
  return result;
}

// --- Entry ---------------------------------------------------------------------------------

namespace {

// "/" as "\", one leading "\\?\" dropped, "UNC\" as "\\", ASCII lower case; none for non-UTF-8.
std::optional<std::string> normalize_path_text(std::string_view path) {
  if (!common::text::is_valid_utf8(path)) return std::nullopt;
  std::string text(path);
  std::ranges::replace(text, '/', '\\');
  // Runs after the slashes are turned, so "//?/" is dropped as well. "\\?\UNC\Srv\Share" becomes
  // "UNC\Srv\Share", then "unc\srv\share", and at last "\\srv\share"; the "unc\" test relies on
  // the lower-casing before it.
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  std::ranges::transform(text, text.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (text.starts_with("unc\\")) text = "\\\\" + text.substr(4);
  return text;
}

std::string without_trailing_separators(std::string text) {
  while (text.ends_with('\\')) text.pop_back();
  return text;
}

bool is_installer_host(const EntryEnvironment& environment, const fs::path& installer_folder) {
  if (!environment.executable) return false;
  const auto exe = normalize_path_text(environment.executable->string());
  if (!exe) return false;
  if (const auto folder = normalize_path_text(installer_folder.string())) {
    // The separator is put back after trimming so that only whole folder names match:
    // "c:\windows\installer\a.exe" passes, "c:\windows\installer2\a.exe" does not.
    if (exe->starts_with(without_trailing_separators(*folder) + "\\")) return true;
  }
  const auto slash = exe->rfind('\\');
  const std::string_view name = slash == std::string::npos ? std::string_view(*exe) : std::string_view(*exe).substr(slash + 1);
  // "msi" and ".tmp" make 7 characters, so a length of 8 asks for at least one between them:
  // "msi1.tmp" passes, "msi.tmp" does not.
  if (name.size() >= 8 && name.starts_with("msi") && name.ends_with(".tmp")) return true;
  const char* windir = environment.variable ? environment.variable("WINDIR") : nullptr;
  const auto windows = normalize_path_text(windir != nullptr && *windir != '\0' ? windir : "C:\\Windows");
  return windows && exe->starts_with(without_trailing_separators(*windows) + "\\installer\\");
}

// A profile folder from its own variable when set (an unusable value gives none, never a
// fall-back), else from the desktop's folder variable, else below the home folder.
std::optional<fs::path> profile_folder(const EntryEnvironment& environment, const char* own, const char* desktop,
                                       const char* below_home) {
  // An empty variable counts as unset. The values are returned unchecked; run_installer_mode and
  // root_for judge later whether they can be used.
  const auto read = [&environment](const char* name) -> const char* {
    const char* value = environment.variable ? environment.variable(name) : nullptr;
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  if (const char* value = read(own)) return fs::path(value);
  if (const char* value = read(desktop)) return fs::path(value);
  if (const char* home = read("HOME")) return fs::path(home) / below_home;
  return std::nullopt;
}

}  // namespace

EntryEnvironment process_entry_environment() {
  EntryEnvironment environment;
  environment.variable = [](const char* name) { return std::getenv(name); };
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) environment.executable = exe;
  return environment;
}

// Returns true when the launch belonged to the installer. A known flag gives true whatever the
// outcome, so a failure shows only in the recorded marker. Without a known flag the answer depends
// on the host: under an installer host the launch is claimed and a code recorded, otherwise it is
// false and nothing is written.
bool handle_install_lineage_arguments(std::span<const std::string> arguments, const EntryEnvironment& environment) {
  const fs::path installer_folder = "C:\\Windows\\Installer";
  const auto local_app_data = profile_folder(environment, "LOCALAPPDATA", "XDG_STATE_HOME", ".local/state");
  const auto app_data = profile_folder(environment, "APPDATA", "XDG_DATA_HOME", ".local/share");
  const bool host = is_installer_host(environment, installer_folder);
  const auto diagnostic_root = root_for(local_app_data);
  const auto record = [&diagnostic_root](std::string_view code) {
    if (diagnostic_root) (void)record_pending_diagnostic(*diagnostic_root, code);
  };
  if (arguments.empty()) {
    if (host) record("installer_host_missing_mode");
    return host;
  }
  const std::string& flag = arguments.front();
  std::optional<InstallerMode> mode;
  if (flag == kStageMsiFlag) mode = InstallerMode::StageMsi;
  if (flag == kCommitMsiFlag) mode = InstallerMode::CommitMsi;
  if (flag == kCommitNsisFlag) mode = InstallerMode::CommitNsis;
  if (!mode) {
    if (host) record("installer_host_unknown_mode");
    return host;
  }
  // Path and string operations can throw. The catch uses the root worked out before the call, so
  // the code can be recorded even though no ModeResult was returned.
  try {
    const ModeResult result =
        run_installer_mode(arguments, *mode, local_app_data, app_data, installer_folder, environment.clock);
    if (result.code && result.diagnostic_root) (void)record_pending_diagnostic(*result.diagnostic_root, *result.code);
  } catch (...) {
    record("installer_command_panicked");
  }
  return true;
}

}  // namespace vellumo::installer::lineage
