// The diagnostics of update installs: "updater-diagnostics.json" in the data folder holds the
// last install attempt; the two front-end commands record the attempt and its stages, and the
// start-up check compares the running version with the attempt's target. Every read-change-write
// of the file runs under one process-wide lock and is written through the atomic file writer,
// so overlapping stages and a crash mid-write never lose the record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "src/core/updater/records/updater_records.h"

namespace vellumo::core::updater {

inline constexpr std::string_view kDiagnosticSchema = "windows_updater_install_v1";

// The first 12 lower-case hex digits of the SHA-256 of `text`.
std::string hash12(std::string_view text);

// A path reduced to its kind, file name, hash and a form with the user's folders named by their
// variables ($XDG_STATE_HOME, $XDG_DATA_HOME, $TMPDIR, $HOME; "/opt" and "/usr" are installed
// software). `environment` reads a variable.
records::PathSnapshot path_snapshot(std::string_view path,
                                    const std::function<const char*(const char*)>& environment = nullptr);
records::PathSnapshot current_exe_snapshot();

// Four numbers read from the digit runs of each text; a is older when smaller at the first
// difference.
bool version_is_older(std::string_view a, std::string_view b);

struct InstallProbe {
  records::PathSnapshot current_exe;
  std::vector<records::UpdaterRegistryCandidate> registry_candidates;  // none on this platform
  std::vector<records::UpdaterInstallerEvent> recent_msi_events;       // none on this platform
  std::string diagnosis_guess;
};
InstallProbe probe_install_state(std::string_view current_version, std::optional<std::string_view> target_version);

std::string classify_update_failure(std::string_view error);
std::string sanitize_stage(std::string_view stage);
std::optional<records::UpdateUrlSnapshot> update_url_snapshot(std::string_view url);
std::optional<records::BlenderAttemptSnapshot> blender_attempt_snapshot(
    const std::optional<std::vector<std::string>>& installed, const std::optional<std::vector<std::string>>& running,
    std::optional<bool> connected);
// RFC 3339 UTC with "+00:00".
std::string rfc3339(common::WallTime time);

struct AttemptArguments {
  std::string target_version;
  std::optional<std::string> current_version;
  std::optional<std::string> update_url;
  bool force_update = false;
  std::optional<std::vector<std::string>> blender_installed;
  std::optional<std::vector<std::string>> blender_running;
  std::optional<bool> blender_connected;
};

// Where the file lies and what the records are stamped with.
struct DiagnosticsContext {
  std::filesystem::path data_folder;
  std::string app_version;
  const common::Clock* clock = &common::system_clock();
};

std::optional<records::PendingUpdateAttempt> load_diagnostic_store(const std::filesystem::path& data_folder);
std::expected<void, std::string> save_diagnostic_store(const std::filesystem::path& data_folder,
                                                       const records::DiagnosticStore& store);

std::expected<records::UpdaterDiagnosticResponse, std::string> record_updater_install_attempt(
    const DiagnosticsContext& context, const AttemptArguments& arguments);
std::expected<void, std::string> record_updater_install_stage(const DiagnosticsContext& context,
                                                              const records::UpdaterStageInput& input);
void check_pending_update_at_launch(const DiagnosticsContext& context, std::string_view running_version);

}  // namespace vellumo::core::updater
