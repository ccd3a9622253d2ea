// Update records: the release manifest, the updater diagnostics file and the results and
// inputs of the updater diagnostic commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::updater::records {

namespace layer = ::vellumo::core::records;
using layer::Tag;
using layer::Value;

inline constexpr std::string_view kDiagnosticsFileName = "updater-diagnostics.json";

// An available release, as the update check reads it from the update manifest.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<Value> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
  std::optional<bool> force_update;
};
constexpr auto describe(Tag<UpdateInfo>) {
  using R = UpdateInfo;
  return layer::record<R>("UpdateInfo", layer::field("version", &R::version),
                          layer::field("notes", &R::notes), layer::field("pub_date", &R::pub_date),
                          layer::field("platforms", &R::platforms), layer::field("url", &R::url),
                          layer::field("signature", &R::signature),
                          layer::field("force_update", &R::force_update));
}

// A file path reduced so that it can be stored and reported without the user's folder names.
struct PathSnapshot {
  std::string kind;
  std::optional<std::string> basename;
  std::optional<std::string> hash12;
  std::optional<std::string> redacted;
  friend bool operator==(const PathSnapshot&, const PathSnapshot&) = default;
};
constexpr auto describe(Tag<PathSnapshot>) {
  using R = PathSnapshot;
  return layer::record<R>("PathSnapshot", layer::field("kind", &R::kind),
                          layer::field("basename", &R::basename),
                          layer::field("hash12", &R::hash12), layer::field("redacted", &R::redacted));
}

struct UpdateUrlSnapshot {
  std::optional<std::string> host;
  std::optional<std::string> path_tail;
  std::optional<std::string> artifact_kind;
  friend bool operator==(const UpdateUrlSnapshot&, const UpdateUrlSnapshot&) = default;
};
constexpr auto describe(Tag<UpdateUrlSnapshot>) {
  using R = UpdateUrlSnapshot;
  return layer::record<R>("UpdateUrlSnapshot", layer::field("host", &R::host),
                          layer::field("pathTail", &R::path_tail),
                          layer::field("artifactKind", &R::artifact_kind));
}

struct BlenderAttemptSnapshot {
  std::vector<std::string> installed;
  std::vector<std::string> running;
  std::optional<bool> connected;
  std::uint64_t installed_count = 0;
  std::uint64_t running_count = 0;
  bool has_unsupported_installed = false;
  bool has_multiple_installed_versions = false;
  friend bool operator==(const BlenderAttemptSnapshot&, const BlenderAttemptSnapshot&) = default;
};
constexpr auto describe(Tag<BlenderAttemptSnapshot>) {
  using R = BlenderAttemptSnapshot;
  return layer::record<R>("BlenderAttemptSnapshot", layer::field("installed", &R::installed),
                          layer::field("running", &R::running),
                          layer::field("connected", &R::connected),
                          layer::field("installedCount", &R::installed_count),
                          layer::field("runningCount", &R::running_count),
                          layer::field("hasUnsupportedInstalled", &R::has_unsupported_installed),
                          layer::field("hasMultipleInstalledVersions",
                                       &R::has_multiple_installed_versions));
}

// One install attempt.
struct PendingUpdateAttempt {
  std::string attempt_id;
  std::string target_version;
  std::string current_version;
  bool force_update = false;
  std::string started_at;
  std::string stage;
  std::string stage_updated_at;
  std::optional<UpdateUrlSnapshot> update_url;
  PathSnapshot exe_at_attempt;
  std::optional<BlenderAttemptSnapshot> blender;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::string> failure_kind;
  std::optional<std::string> failure_hash12;
  std::optional<std::string> mismatch_reported_at;
  std::optional<std::string> mismatch_reported_current_version;
  std::uint32_t launch_checks = 0;
  friend bool operator==(const PendingUpdateAttempt&, const PendingUpdateAttempt&) = default;
};
constexpr auto describe(Tag<PendingUpdateAttempt>) {
  using R = PendingUpdateAttempt;
  return layer::record<R>(
      "PendingUpdateAttempt", layer::field("attemptId", &R::attempt_id),
      layer::field("targetVersion", &R::target_version),
      layer::field("currentVersion", &R::current_version),
      layer::field("forceUpdate", &R::force_update), layer::field("startedAt", &R::started_at),
      layer::field("stage", &R::stage), layer::field("stageUpdatedAt", &R::stage_updated_at),
      layer::field("updateUrl", &R::update_url), layer::field("exeAtAttempt", &R::exe_at_attempt),
      layer::field("blender", &R::blender), layer::field("totalBytes", &R::total_bytes),
      layer::field("downloadedBytes", &R::downloaded_bytes),
      layer::field("failureKind", &R::failure_kind),
      layer::field("failureHash12", &R::failure_hash12),
      layer::field("mismatchReportedAt", &R::mismatch_reported_at),
      layer::field("mismatchReportedCurrentVersion", &R::mismatch_reported_current_version),
      layer::field("launchChecks", &R::launch_checks));
}

// The content of updater-diagnostics.json (written indented).
struct DiagnosticStore {
  std::optional<PendingUpdateAttempt> last_attempt;
  friend bool operator==(const DiagnosticStore&, const DiagnosticStore&) = default;
};
constexpr auto describe(Tag<DiagnosticStore>) {
  using R = DiagnosticStore;
  return layer::record<R>("DiagnosticStore", layer::field("lastAttempt", &R::last_attempt));
}

// Result of record_updater_install_attempt.
struct UpdaterDiagnosticResponse {
  std::optional<std::string> attempt_id;
  std::string target_version;
  std::string current_version;
  bool force_update = false;
  PathSnapshot exe;
  std::uint64_t registry_candidate_count = 0;
  std::string diagnosis_guess;
};
constexpr auto describe(Tag<UpdaterDiagnosticResponse>) {
  using R = UpdaterDiagnosticResponse;
  return layer::record<R>("UpdaterDiagnosticResponse", layer::field("attemptId", &R::attempt_id),
                          layer::field("targetVersion", &R::target_version),
                          layer::field("currentVersion", &R::current_version),
                          layer::field("forceUpdate", &R::force_update),
                          layer::field("exe", &R::exe),
                          layer::field("registryCandidateCount", &R::registry_candidate_count),
                          layer::field("diagnosisGuess", &R::diagnosis_guess));
}

// The input argument of record_updater_install_stage.
struct UpdaterStageInput {
  std::string stage;
  std::string target_version;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error;
};
constexpr auto describe(Tag<UpdaterStageInput>) {
  using R = UpdaterStageInput;
  return layer::record<R>("UpdaterStageInput", layer::field("stage", &R::stage),
                          layer::field("targetVersion", &R::target_version),
                          layer::field("downloadedBytes", &R::downloaded_bytes),
                          layer::field("totalBytes", &R::total_bytes),
                          layer::field("error", &R::error));
}

// One registration that may belong to an installation of the application.
struct UpdaterRegistryCandidate {
  std::string source;
  std::string key_hash12;
  std::string key_tail;
  std::optional<std::string> display_name;
  std::optional<std::string> display_version;
  bool publisher_match = false;
  bool product_match = false;
  std::optional<PathSnapshot> install_location;
  std::optional<PathSnapshot> exe_path;
  std::optional<std::string> uninstall_kind;
};
constexpr auto describe(Tag<UpdaterRegistryCandidate>) {
  using R = UpdaterRegistryCandidate;
  return layer::record<R>("UpdaterRegistryCandidate", layer::field("source", &R::source),
                          layer::field("keyHash12", &R::key_hash12),
                          layer::field("keyTail", &R::key_tail),
                          layer::field("displayName", &R::display_name),
                          layer::field("displayVersion", &R::display_version),
                          layer::field("publisherMatch", &R::publisher_match),
                          layer::field("productMatch", &R::product_match),
                          layer::field("installLocation", &R::install_location),
                          layer::field("exePath", &R::exe_path),
                          layer::field("uninstallKind", &R::uninstall_kind));
}

// One recent event of the system installer service.
struct UpdaterInstallerEvent {
  std::optional<std::string> event_id;
  std::optional<std::string> level;
  std::optional<std::string> date;
  bool product_match = false;
  std::string message_hash12;
  std::string message_preview;
};
constexpr auto describe(Tag<UpdaterInstallerEvent>) {
  using R = UpdaterInstallerEvent;
  return layer::record<R>("UpdaterInstallerEvent", layer::field("eventId", &R::event_id),
                          layer::field("level", &R::level), layer::field("date", &R::date),
                          layer::field("productMatch", &R::product_match),
                          layer::field("messageHash12", &R::message_hash12),
                          layer::field("messagePreview", &R::message_preview));
}

}  // namespace vellumo::core::updater::records
