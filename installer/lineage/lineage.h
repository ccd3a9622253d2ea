// Install lineage on the application side: where the lineage lives (the local profile folder's
// "Vellumo/install-lineage-v1"), the installer's pending diagnostics left there (drained and
// reported once error reporting is on), and the start of the back-fill thread. The markers and
// the back-fill are the installer side's (modes.h); `LineageServices` can replace the back-fill.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::installer::lineage {

inline constexpr std::string_view kReportArea = "desktop_install_lineage";
inline constexpr std::string_view kPendingDiagnosticsFolder = "pending-diagnostics";
inline constexpr std::string_view kBackfillThreadName = "install-lineage-backfill";

// The pending diagnostic codes, in the fixed order of their check and of the reports.
inline constexpr std::string_view kPendingDiagnosticCodes[] = {
    "installer_host_missing_mode",  "installer_host_unknown_mode", "installer_command_panicked",
    "msi_stage_invalid_arity",      "msi_stage_invalid_profile",   "msi_stage_invalid_arguments",
    "msi_stage_io_failure",         "msi_stage_malformed_state",   "msi_commit_invalid_arity",
    "msi_commit_invalid_profile",   "msi_commit_invalid_arguments", "msi_commit_no_attempt",
    "msi_commit_io_failure",        "msi_commit_malformed_state",  "nsis_commit_invalid_arity",
    "nsis_commit_invalid_profile",  "nsis_commit_invalid_arguments", "nsis_commit_no_attempt",
    "nsis_commit_io_failure",       "nsis_commit_malformed_state"};

// Whether `path` can serve as the local profile folder: valid UTF-8, absolute ("/..." or a
// drive-letter path), not a network path ("\\server", also behind an extended-length prefix),
// and without a component "systemprofile" or "serviceprofiles" (any case).
bool is_usable_local_path(std::string_view path);

// `local_profile` / "Vellumo" / "install-lineage-v1".
std::filesystem::path install_lineage_root(const std::filesystem::path& local_profile);

// The local profile folder: LOCALAPPDATA when usable, else $XDG_STATE_HOME (or
// ~/.local/state) when usable; none otherwise. `environment` reads a variable.
std::optional<std::filesystem::path> local_app_data_dir(
    const std::function<const char*(const char*)>& environment = [](const char* name) { return std::getenv(name); });

// What draining found: the codes whose markers were removed, in the fixed order, and whether an
// unexpected entry was set aside.
struct DrainOutcome {
  std::vector<std::string> codes;
  bool quarantined = false;
};

// Drains `lineage_root`'s pending diagnostics: a plain marker file (one link) under a code's
// name is removed and its code listed; any other entry under that name (a folder, a link, a
// file with more links) is renamed aside to "<code>.invalid-<suffix>" and makes the outcome
// quarantined. No entry is followed. A missing folder drains nothing; any I/O failure fails.
std::expected<DrainOutcome, std::string> drain_pending_diagnostics(const std::filesystem::path& lineage_root);

// The back-fill's answer.
enum class BackfillResult { complete, deferred };
struct BackfillFailure {
  bool malformed = false;
};

// How serious a handled report is.
enum class LineageReportLevel { warning, error };

// What the installer side and error reporting plug in. Empty members are not wired yet.
struct LineageServices {
  // Whether error reporting captures in this run.
  std::function<bool()> error_capture_enabled;
  // The back-fill of the lineage markers for this installed copy.
  std::function<std::expected<BackfillResult, BackfillFailure>(const std::filesystem::path& lineage_root)>
      backfill_install_lineage;
  // The local profile folder (tests replace it).
  std::function<std::optional<std::filesystem::path>()> local_app_data_dir;
  // Where the handled reports go (area and code, never a detail); empty: they are dropped.
  std::function<void(LineageReportLevel level, std::string_view area, std::string_view code)> report_handled;
};
void set_lineage_services(LineageServices services);

// Files the back-fill's failure: a warning "backfill_malformed_state" or an error
// "backfill_failed", without detail.
void report_backfill_failure(bool malformed);

// Reports the pending diagnostics once error reporting captures (otherwise the markers stay).
void drain_pending_install_diagnostics();

// Starts the detached back-fill thread.
void start_install_lineage_backfill();

// The back-fill thread's work: runs the back-fill and logs or reports its outcome.
void run_install_lineage_backfill(const std::filesystem::path& lineage_root);

}  // namespace vellumo::installer::lineage
