// Installing the Vellumo extension into Blender: the texts the application ships (the extension's
// manifest and the start-up script) and the writer of that script; the install status; install
// targets, Blender's repository listing and the staged archive; Blender's extension commands and
// the reading of their output; the recovery through Blender's repositories; the install flow and
// the one gate (setup coordinator) through which every setup request passes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <variant>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/clock/clock.h"
#include "platform/process/child_process.h"
#include "src/core/blender/locator/blender_locator.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/blender/records/blender_helpers.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/blender/records/extension_records.h"
#include "src/core/records/records.h"

namespace vellumo::core::blender::installer {

namespace asio = boost::asio;

// The shipped texts, byte for byte (CRLF line breaks).
std::string_view startup_script_text();
std::string_view bundled_manifest_text();

// The first line of code of every start-up script this application writes.
inline constexpr std::string_view kManagedScriptMarker = "# Vellumo auto-enable, managed by the Vellumo desktop app";
// The most bytes of a start-up script that is examined for the marker.
inline constexpr std::uintmax_t kMaxExaminedScriptBytes = 65536;

// <root>/<major>.<minor>/scripts/startup/vellumo_startup.py
std::filesystem::path startup_script_path(const std::filesystem::path& config_root, process::MajorMinor version);

// The first line of Python code, leading white space removed, after empty lines and
// documentation strings; none when there is none.
std::optional<std::string> first_significant_line(std::string_view text);

enum class StartupScriptOutcome { not_written, up_to_date, written };

// Writes the start-up script for `version` when it differs from the shipped text, then removes the
// application's scripts left in other version folders or under other names. Failures are logged
// and reported; they never reach the caller's install result.
StartupScriptOutcome write_startup_script(const std::optional<std::filesystem::path>& config_root,
                                          std::optional<process::MajorMinor> version);

// ---- Install status --------------------------------------------------------------------------

// Sends an event to the front end; an error text when it could not.
using StatusEmitter = std::function<std::expected<void, std::string>(std::string_view name, const records::Json& payload)>;

// Remembers `status` as the last install status and emits it as "blender-install-status"; an
// emit failure is logged and reported, never returned.
void publish_install_status(const records::InstallStatus& status, const StatusEmitter& emit);
// The last published status; none before the first.
std::optional<records::InstallStatus> last_install_status();

// The `version` text of a blender_manifest.toml; none when the text is not TOML or has no text
// version.
std::optional<std::string> read_manifest_version(std::string_view manifest_text);

// None when the copy of the extension in `folder` has `expected_version` and the current bridge
// protocol; otherwise the problem.
std::optional<std::string> inspect_installed_extension(const std::filesystem::path& folder,
                                                       std::string_view expected_version);

// ---- Install targets, listed repositories and the staged archive ------------------------------

namespace fs = std::filesystem;
using process::MajorMinor;
using records::InstallTarget;

inline constexpr std::string_view kExtensionId = "vellumo";
inline constexpr std::string_view kDefaultRepoModule = "user_default";
inline constexpr std::string_view kBundledArchiveResource = "resources/blender-extension/vellumo.zip";
inline constexpr std::string_view kStagedArchiveName = "vellumo.zip";
inline constexpr std::string_view kStagingFolderPrefix = "vellumo-blender-";
inline constexpr std::string_view kWriteProbePrefix = ".vellumo-write-probe";
inline constexpr int kStagingAttempts = 4;
inline constexpr std::chrono::milliseconds kStagingRetryPause{200};

// One repository of Blender's "repo-list" output.
struct ListedRepository {
  std::string module;
  std::string name;
  std::optional<fs::path> directory;
  bool remote = false;  // the listing showed a "url" line
  bool system = false;  // its source is "SYSTEM"
  // The directory's text held bytes that were not UTF-8 (decoded with replacement characters).
  bool directory_replaced = false;
  friend bool operator==(const ListedRepository&, const ListedRepository&) = default;
};

// Windows long-path prefixes removed ("\\?\UNC\x" -> "\\x", "\\?\x" -> "x"); other paths unchanged.
std::string strip_verbatim_prefix(std::string_view path);
// None without a version; else the explicit target, else "user_default" in the version's
// default folder when the configuration root is known.
std::optional<InstallTarget> default_install_target(const std::optional<fs::path>& config_root,
                                                    std::optional<MajorMinor> version,
                                                    const std::optional<InstallTarget>& explicit_target);
// <root>/<major>.<minor>/extensions/user_default
fs::path default_target_folder(const fs::path& config_root, MajorMinor version);
// The saved target of a version, when its module is an identifier.
std::optional<InstallTarget> stored_install_target(const fs::path& targets_file, MajorMinor version);
// <application data>/blender-extension-targets.json
fs::path install_targets_path(const fs::path& app_data_folder);
// The targets map; a missing file is empty, an unreadable one is logged and empty.
records::InstallTargets load_install_targets(const fs::path& targets_file);
// Saves (or, for the default target, removes) the version's target; writes only on a change,
// through a temporary file in the same folder. 'create "<folder>": …' or 'write "<file>": …'.
std::expected<void, std::string> save_install_target(const fs::path& targets_file, MajorMinor version,
                                                     const InstallTarget& target, const fs::path& default_folder);
// Reads "repo-list" output; "repo-list printed no repositories" when no repository is kept.
std::expected<std::vector<ListedRepository>, std::string> parse_repo_list(std::string_view text);
struct ChosenRepository {
  ListedRepository repository;
  std::string label;  // "user_default" or "other_local"
};
// A local, non-system repository: "user_default" first, else the first by name.
std::optional<ChosenRepository> choose_listed_repository(const std::vector<ListedRepository>& repositories);
// The first repository of `after` (not remote, not system) that `before` did not hold.
std::optional<ListedRepository> first_new_repository(const std::vector<ListedRepository>& after,
                                                     const std::vector<ListedRepository>& before);
std::string_view repo_choice_label(std::string_view module);
// 1 to 64 bytes; an ASCII letter or "_", then ASCII letters, digits or "_".
bool is_module_identifier(std::string_view text);

struct RepoProbe {
  bool temp_dir_present = false;
  bool relocated_dir_present = false;
  std::optional<bool> repo_dir_writable;  // none: the folder is missing
};
RepoProbe probe_repository_dir(const fs::path& folder);
fs::path extension_dir_in(const fs::path& repository_folder);
bool extension_present_in_repositories(const fs::path& config_root, MajorMinor version, std::string_view id);

struct InstalledCopy {
  enum class Kind { absent, sound, problem };
  Kind kind = Kind::absent;
  std::string problem;
};
InstalledCopy probe_installed_copy(const std::optional<fs::path>& config_root, std::optional<MajorMinor> version,
                                   const std::optional<InstallTarget>& explicit_target,
                                   std::string_view expected_version);

// Standard output and standard error, each made valid UTF-8, joined by one line feed.
std::string join_output(std::string_view output, std::string_view error_output);
// "--online-mode" "--command" "extension" "install" "-s" "-e" "<repository>.<package>"
std::vector<std::string> remote_install_args(std::string_view repository, std::string_view package);
fs::path canonical_or_given(const fs::path& path);

// A private folder under the temporary folder, removed with its content when the last owner goes.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The archive handed to Blender: a verified copy in a staging folder, or the shipped archive
// itself after a fall-back.
struct StagedArchive {
  fs::path path;
  std::shared_ptr<const StagingFolder> folder;  // none: not staged
  std::string sha256;
  std::uint64_t bytes = 0;
  bool staged() const { return folder != nullptr; }
};
// The path handed to Blender's install-file.
inline const fs::path& archive_path_of(const StagedArchive& archive) { return archive.path; }

// The system temporary folder: $TMPDIR, else /tmp.
fs::path system_temp_folder();
std::expected<StagedArchive, records::ArchiveStagingError> stage_extension_archive(
    const fs::path& source, const common::Clock& clock = common::system_clock(),
    const fs::path& temp_folder = system_temp_folder());
// The staged copy; the shipped archive after a failure to write or verify the copy; the failed
// status "source_zip_unreadable" when the shipped archive cannot be read.
std::variant<StagedArchive, records::InstallStatus> prepare_install_archive(
    const fs::path& source, const common::Clock& clock = common::system_clock(),
    const fs::path& temp_folder = system_temp_folder());
// <resource folder>/resources/blender-extension/vellumo.zip when it is a file.
std::optional<fs::path> resolve_bundled_archive(const fs::path& resource_folder);
// Whether the file opens and reads to its end.
bool file_reads_to_end(const fs::path& path);

// ---- Extension command runs ------------------------------------------------------------------

// One of Blender's extension commands.
struct ExtensionStep {
  enum class Kind { repo_list, repo_add, install_file };
  Kind kind = Kind::repo_list;
  std::string repo_module;                           // install_file
  std::optional<std::filesystem::path> archive;      // install_file; none: the run's default archive
  static ExtensionStep repo_list() { return {Kind::repo_list, {}, {}}; }
  static ExtensionStep repo_add() { return {Kind::repo_add, {}, {}}; }
  static ExtensionStep install_file(std::string module, std::optional<std::filesystem::path> archive) {
    return {Kind::install_file, std::move(module), std::move(archive)};
  }
};
// "repo-list", "repo-add", "install".
std::string_view extension_step_label(const ExtensionStep& step);
// The arguments: "--command" "extension" and the step's own.
std::vector<std::string> extension_step_arguments(const ExtensionStep& step,
                                                  const std::filesystem::path& default_archive);

// The environment Blender's command line runs with: the inherited one cleared, then HOME,
// TMPDIR, the XDG folders and the proxy variables copied when set.
platform::process::Environment extension_child_environment(const std::function<const char*(const char*)>& read =
                                                               [](const char* name) { return std::getenv(name); });

inline constexpr std::chrono::seconds kExtensionStepTimeout{60};

struct CapturedCommand {
  std::uint32_t exit_code = 0;
  std::optional<int> signal;  // the signal that ended it
  std::string output;
  std::string error_output;
};
struct DeadlineExhausted {};

struct StepRun {
  std::filesystem::path executable;
  std::filesystem::path default_archive;
  ExtensionStep step;
  common::MonotonicTime deadline;
};

// Runs one step with the time left before the deadline (at most 60 s). Past its time-out the
// child's whole process group is killed: "Extension <label> timed out after <n>s". A start
// failure: "Failed to spawn Blender: <system text>".
asio::awaitable<std::variant<CapturedCommand, DeadlineExhausted, std::string>> run_extension_step(
    StepRun run, const common::Clock& clock = common::system_clock());

// The exit status as the system renders it: "exit code: 3", "exit code: 0x80000001" for a code
// with the high bit set, "signal: 9" for a signal death.
std::string exit_status_text(const CapturedCommand& command);

// ---- Install diagnostics ---------------------------------------------------------------------

inline constexpr std::string_view kInstallReportArea = "blender_extension_install";
// The refusal of a Flatpak Blender (the copy the host cannot start by its path).
inline constexpr std::string_view kStoreRefusalMessage =
    "Vellumo can't set up the Flatpak version of Blender. Install Blender from blender.org or Steam, then open it "
    "and choose it in Vellumo.";
inline constexpr std::string_view kArchiveUnreadableReason = "Blender could not open the bundled extension archive.";

enum class ChildStatus { installed, reinstalled, none };
std::string_view child_status_word(ChildStatus status);
enum class CliSignature { source_zip_unreadable, enum_repo_missing, rename_denied, expected_not_found, other };
std::string_view cli_signature_word(CliSignature signature);

// Every path token (drive paths, "/…", "\\…", "~/…" at a boundary) replaced by "<path>".
std::string redact_paths(std::string_view text);
// The trimmed lines of both streams without progress and status lines, each redacted whole, the
// last ones within 2,000 characters ("...\n" first when lines were dropped).
std::string output_tail(std::string_view output, std::string_view error_output);
// The last six lines, each redacted whole, "…" and the last 399 characters when longer than 400.
std::string output_excerpt(std::string_view text);
ChildStatus child_status_of(std::string_view joined_output);
void log_child_status(std::string_view joined_output);
CliSignature classify_cli_line(std::string_view line, std::string_view module);
CliSignature cli_signature_of(std::string_view output, std::string_view module,
                              const std::optional<fs::path>& staged_archive);

// A finished install-file run that is not a failure.
struct InstallFileOutcome {
  std::string output;  // join_output
  std::uint32_t exit_code = 0;
  std::chrono::nanoseconds cli_duration{0};
  ChildStatus child_status = ChildStatus::none;
  CliSignature cli_signature = CliSignature::other;
  std::string output_tail;
  std::vector<MajorMinor> open_gui_versions;
};
// The outcome, or "Extension install failed (exit <status>): <excerpt>" for a non-zero exit whose
// output does not show an unreadable archive.
std::expected<InstallFileOutcome, std::string> summarize_install_run(const CapturedCommand& command,
                                                                     std::chrono::nanoseconds duration,
                                                                     std::string_view module,
                                                                     const std::optional<fs::path>& staged_archive);

// "timeout", "blender_too_old", "spawn_failed", … "unknown".
std::string_view classify_install_error(std::string_view text);
records::InstallFailureCode install_failure_code_of(std::string_view text);
// Handled reports in the install area; the detail passes redact_paths.
void report_install_error(std::string_view code, std::optional<std::string_view> detail = std::nullopt);
void report_install_warning(std::string_view code, std::optional<std::string_view> detail = std::nullopt);

struct InstallAttemptReport {
  std::optional<MajorMinor> blender_version;
  std::string install_stage;
  std::string repo_choice;
  std::string install_source;  // "override" or "detected"
  std::vector<std::string> repo_modules;
  std::string output;
  std::optional<std::string> signal_module;
  std::optional<std::string> recovery_failure;
  std::optional<std::chrono::nanoseconds> cli_duration;
  ChildStatus child_status = ChildStatus::none;
  std::optional<bool> default_repo_disabled_or_removed;
  std::optional<bool> dir_matches_default;
  std::optional<bool> dir_fallback;
  std::optional<RepoProbe> repo_probe;
  CliSignature cli_signature = CliSignature::other;
  std::uint8_t attempt = 1;
};
// Level 2 files a warning, any other level an error; both without the surrounding scope.
void report_install_attempt(int level, std::string_view code, const InstallAttemptReport& report);
void record_install_repair(std::string_view verification_error, MajorMinor version, bool target_is_default);

// The installation id the error reports carry, once known.
void set_current_install_id(std::optional<std::string> id);
std::optional<std::string> current_install_id();

// Gathers the archive's facts on a blocking thread, reports "source_zip_unreadable" with them and
// answers the failed status.
asio::awaitable<records::InstallStatus> recheck_bundled_archive(StagedArchive archive, std::string failure_stage);

// ---- Blender's extension commands ------------------------------------------------------------

// "repo-list" parsed (the exit code is not consulted), DeadlineExhausted, or a failure text.
asio::awaitable<std::variant<std::vector<ListedRepository>, DeadlineExhausted, std::string>>
list_extension_repositories(fs::path executable, common::MonotonicTime deadline,
                            const common::Clock& clock = common::system_clock());

// The versions of Blender that cannot take the extension are refused before anything starts:
// "Blender 4.1 found but 4.2+ is required to install the extension; please update Blender."
std::optional<std::string> blender_version_gate(std::optional<MajorMinor> version);

// install-file into `module` within 60 seconds, then the running-Blender check; the outcome, or
// the failure text (refused version, time-out, start failure, non-zero exit).
asio::awaitable<std::expected<InstallFileOutcome, std::string>> run_install_file(
    locator::BlenderInstall blender, fs::path archive, std::string module,
    const common::Clock& clock = common::system_clock(), process::BlenderScanner* scanner = nullptr);

// ---- Install recovery ------------------------------------------------------------------------

inline constexpr std::chrono::seconds kRecoveryBudget{150};
inline constexpr std::chrono::seconds kRecoverySettleWait{3};
inline constexpr std::string_view kRepoUnavailableReason =
    "Vellumo couldn't find a local extension repository in Blender. Install it manually in Blender: Edit \u2192 "
    "Preferences \u2192 Get Extensions \u2192 \u2304 \u2192 Install from Disk \u2192 vellumo.zip.";
inline constexpr std::string_view kVerifyMissingReason =
    "Blender reported success but the Vellumo extension is not installed. Install it manually in Blender: Edit "
    "\u2192 Preferences \u2192 Get Extensions \u2192 \u2304 \u2192 Install from Disk \u2192 vellumo.zip.";

using SettleWait = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// What the recovery needs from the install flow.
struct RecoveryInput {
  locator::BlenderInstall blender;
  std::optional<InstallTarget> target;
  std::optional<fs::path> config_root;
  StagedArchive archive;        // the prepared archive of the first run
  fs::path unstaged_archive;    // the shipped archive
  InstallFileOutcome first_run;
  bool stored_path = false;     // the Blender came from the user's stored path
  std::string expected_version;
  fs::path targets_file;
  // The pause before the retry; none: a sleep on the recovery's clock.
  SettleWait settle_wait;
};

// Lists Blender's repositories, picks a local one (or creates the default one), installs again
// into it within 150 seconds, verifies, and remembers the repository that worked. Answers the
// status to publish; never publishes itself.
asio::awaitable<records::InstallStatus> recover_missing_install(RecoveryInput input,
                                                                const common::Clock& clock = common::system_clock());

// Whether the archive opens and reads to its end, on a blocking thread.
asio::awaitable<bool> archive_is_readable(fs::path archive);

// ---- Setup coordinator -------------------------------------------------------------------------

// What a setup run needs: the caller's handle, carried opaquely.
struct SetupRequest {
  std::shared_ptr<const void> handle;
};

class SetupCoordinator;

// Held by the opener of an in-flight period; releasing it while armed (normal end, error or
// exception unwinding through it) closes the period.
class SetupGuard {
 public:
  SetupGuard() = default;
  explicit SetupGuard(SetupCoordinator& coordinator) : coordinator_(&coordinator) {}
  SetupGuard(SetupGuard&& other) noexcept : coordinator_(std::exchange(other.coordinator_, nullptr)) {}
  SetupGuard& operator=(SetupGuard&&) = delete;
  ~SetupGuard();
  bool armed() const { return coordinator_ != nullptr; }
  void disarm() { coordinator_ = nullptr; }

 private:
  SetupCoordinator* coordinator_ = nullptr;
};

// The one gate of setup runs and plugin extension installs: the in-flight period, the newest
// follow-up request (at most two follow-ups per period) and the executables already handled.
class SetupCoordinator {
 public:
  static constexpr std::uint8_t kMaxReruns = 2;
  // An armed guard when the gate was free; none when another run holds it (the request, if any,
  // becomes the pending follow-up).
  std::optional<SetupGuard> begin_setup(std::optional<SetupRequest> request);
  // The follow-up to run now, or none: then the period is closed and the guard disarmed.
  std::optional<SetupRequest> take_pending_setup(SetupGuard& guard);
  void finish_setup(SetupGuard guard) { (void)guard; }
  void record_attempted_path(const std::filesystem::path& executable);
  // Opens a period for a late discovery of `executable` (seen at `now`) when it is admitted:
  // nothing in flight or pending, fewer than five admissions so far, that executable not handled
  // under this spelling or its canonical form, and more than 60 s since the last admission.
  // Answers the armed guard and the new admission count.
  std::optional<std::pair<SetupGuard, std::uint8_t>> admit_late_discovery(const std::filesystem::path& executable,
                                                                          common::MonotonicTime now);
  bool was_attempted(const std::filesystem::path& executable) const;
  bool in_flight() const;

 private:
  friend class SetupGuard;
  void reset_locked();
  bool should_skip_late_discovery_locked(const std::filesystem::path& executable, common::MonotonicTime now) const;
  void close_period();

  mutable std::mutex mutex_;
  std::optional<SetupRequest> pending_;
  std::optional<common::MonotonicTime> last_admission_;
  std::set<std::filesystem::path> attempted_paths_;
  bool in_flight_ = false;
  std::uint8_t reruns_ = 0;
  std::uint8_t accepted_count_ = 0;
};
SetupCoordinator& setup_coordinator();

// The versions of the Blender processes running now (those with a known version, in scan order);
// a running Blender is logged and reported, since it may write its preferences back over the
// install's --enable.
asio::awaitable<std::vector<process::MajorMinor>> check_gui_open_during_install(
    process::BlenderScanner& scanner = process::blender_scanner());

// ---- The extension install flow and its setup requests ----------------------------------------

inline constexpr std::string_view kBlenderNotFoundMessage = "Vellumo could not find Blender in the usual install folders.";
inline constexpr std::string_view kManifestMalformedMessage = "bundled manifest missing or malformed";
inline constexpr std::uint8_t kMaxLateDiscoveries = 5;
inline constexpr std::chrono::seconds kLateDiscoverySpacing{60};

// What one install run reaches: the user's stored path, the locator, the shipped resources, the
// data folder, the front end and the clock.
struct InstallServices {
  std::function<std::optional<std::string>()> stored_blender_path;
  locator::LocatorServices locator;
  fs::path resource_folder;
  fs::path app_data_folder;
  StatusEmitter emit;
  const common::Clock* clock = &common::system_clock();
  process::BlenderScanner* scanner = nullptr;  // none: the process-wide one
  std::string manifest_text = std::string(bundled_manifest_text());
  fs::path temp_folder = system_temp_folder();
  SettleWait settle_wait;  // handed to the recovery
};

// One install request from `pending` to its final status (published, and answered for tests).
asio::awaitable<records::InstallStatus> install_blender_extension(std::shared_ptr<const InstallServices> services);

// What a setup run does with its request (the install flow in the application).
using SetupRunner = std::function<asio::awaitable<void>(SetupRequest)>;
// The install flow over the services the request carries.
SetupRunner install_flow_runner();

// The setup task: starts a period and runs the flow and its follow-ups, or leaves the request as
// the pending follow-up of the running period.
asio::awaitable<void> request_setup(SetupRequest request, SetupRunner run,
                                    SetupCoordinator& coordinator = setup_coordinator());
// Runs the pending follow-ups of the guard's period (at most two), logging `reason` before each.
asio::awaitable<void> drain_coalesced_setups(SetupGuard& guard, std::string reason, SetupRunner run,
                                             SetupCoordinator& coordinator = setup_coordinator());
// A status query found `executable` running: starts a run on `executor` when admitted.
void admit_late_discovery(SetupRequest request, const fs::path& executable, SetupRunner run,
                          const asio::any_io_executor& executor, const common::Clock& clock = common::system_clock(),
                          SetupCoordinator& coordinator = setup_coordinator());

// ---- Restart required ------------------------------------------------------------------------

// Set when the extension was installed while the same Blender version ran: that Blender must be
// restarted to load it (`RestartRequiredState`). Each request has a new generation, so clearing
// an older snapshot leaves a newer request pending.
class RestartRequiredRecord {
 public:
  // Records a request when `version` is among `running`.
  void note_restart_required(std::optional<process::MajorMinor> version,
                             const std::vector<process::MajorMinor>& running);
  RestartRequiredState snapshot() const;
  void clear(std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  RestartRequiredState state_;
};
RestartRequiredRecord& restart_required_record();

// The process-wide record.
void note_restart_required(std::optional<process::MajorMinor> version, const std::vector<process::MajorMinor>& running);
RestartRequiredState restart_required_state();
void clear_restart_required(std::uint64_t generation);

}  // namespace vellumo::core::blender::installer
