/*
 * Keeps a record of the latest update attempt in a JSON file in the data folder and uses it to
 * tell whether the update took effect. Starting an install writes a fresh record, each later stage
 * changes it, and the check at launch compares the running version with the recorded target. These
 * three entry points hold one process-wide mutex around their access to the file, since loading
 * and saving take no lock themselves. The other functions reduce paths, URLs, errors and version
 * lists to the short forms that go into the record, the log lines and the handled reports.
 */
#include "src/core/updater/diagnostics.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

#include "common/text/uuid.h"
#include "common/url/url.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/small_rules.h"
#include "src/core/records/records.h"

namespace vellumo::core::updater {

namespace fs = std::filesystem;
using nlohmann::json;
using records::PendingUpdateAttempt;
using records::PathSnapshot;

std::string hash12(std::string_view text) { return core::records::hash12(text); }

namespace {

// One rule of the path table. Either variable or fixed is set, never both, and redacted is the
// text that replaces the matched prefix.
struct PathKindRow {
  const char* variable;  // nullptr: `fixed` is the prefix
  const char* fixed;
  std::string_view kind;
  std::string_view redacted;
};

// The first matching row wins, so the order matters. The XDG folders usually lie below HOME: with
// XDG_STATE_HOME=/home/u/.local/state, a path in it must meet that row before the HOME row, or it
// would be labelled user_profile.
constexpr std::array<PathKindRow, 6> kPathKinds{{
    {nullptr, "/opt", "program_files", "/opt"},
    {nullptr, "/usr", "program_files", "/usr"},
    {"XDG_STATE_HOME", nullptr, "local_appdata", "$XDG_STATE_HOME"},
    {"XDG_DATA_HOME", nullptr, "roaming_appdata", "$XDG_DATA_HOME"},
    {"TMPDIR", nullptr, "temp", "$TMPDIR"},
    {"HOME", nullptr, "user_profile", "$HOME"},
}};

// Returns a view into the argument, so the argument must outlive the result. Text made only of
// whitespace gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Guards the store file among threads of this process only. It is not recursive: a function that
// holds it must not call another one that locks it.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string now_text(const DiagnosticsContext& context) { return rfc3339(context.clock->wall_now()); }

// Returns nothing for text of another form. The shortest accepted text has 20 characters: 19 for
// date and time, and a "Z".
std::optional<common::WallTime> parse_rfc3339_utc(std::string_view text) {
  // The form this file writes: YYYY-MM-DDTHH:MM:SS[.fraction]+00:00 (or Z).
  if (text.size() < 20) return std::nullopt;
  std::tm tm{};
  int values[6] = {};
  const std::size_t positions[6] = {0, 5, 8, 11, 14, 17};
  const std::size_t widths[6] = {4, 2, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    const auto piece = text.substr(positions[i], widths[i]);
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), values[i]);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  std::string_view rest = text.substr(19);
  // The fraction is checked but not kept, so "10:20:30.250" reads as 10:20:30. A dot without
  // digits after it is refused.
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1) return std::nullopt;
    rest.remove_prefix(digits);
  }
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  // Second 60 is let through for a leap second; timegm carries it over, so 23:59:60 becomes
  // 00:00:00 of the next day.
  if (values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31 || values[3] > 23 || values[4] > 59 ||
      values[5] > 60) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  tm.tm_year = values[0] - 1900;
  tm.tm_mon = values[1] - 1;
  tm.tm_mday = values[2];
  tm.tm_hour = values[3];
  tm.tm_min = values[4];
  tm.tm_sec = values[5];
  // timegm reads the fields as UTC. mktime would read them as local time and shift the result by
  // the zone's offset.
  const time_t seconds = timegm(&tm);
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

// Sorts a path into a kind and builds a form of it with the known folder prefix replaced. An empty
// environment function means the process environment is read.
PathSnapshot path_snapshot(std::string_view path, const std::function<const char*(const char*)>& environment) {
  const auto read = [&environment](const char* name) -> const char* {
    return environment ? environment(name) : std::getenv(name);
  };
  PathSnapshot snapshot;
  std::string text(path);
  // Trailing slashes are cut for the basename only. The hash covers the text as given, so
  // "/opt/app" and "/opt/app/" share the basename "app" but are hashed as different texts.
  std::string_view trimmed = text;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // The path "/" leaves nothing after its slash, so basename stays unset.
  if (!base.empty() && base != "/") snapshot.basename = std::string(base);
  snapshot.hash12 = hash12(text);
  for (const PathKindRow& row : kPathKinds) {
    std::string prefix;
    if (row.variable != nullptr) {
      const char* value = read(row.variable);
      // An empty value must be skipped like an unset one: an empty prefix would match any path
      // that begins with "/" and claim it for this row.
      if (value == nullptr || *value == '\0') continue;
      prefix = value;
    } else {
      prefix = row.fixed;
    }
    while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
    // A folder prefix: "/home/u" does not claim "/home/user2".
    if (text == prefix || (text.starts_with(prefix) && text.size() > prefix.size() && text[prefix.size()] == '/')) {
      snapshot.kind = std::string(row.kind);
      // Only the prefix is replaced and the rest of the path is kept: with HOME=/home/u,
      // "/home/u/apps/tovra" becomes "$HOME/apps/tovra".
      snapshot.redacted = std::string(row.redacted) + text.substr(prefix.size());
      return snapshot;
    }
  }
  snapshot.kind = text.starts_with('/') ? "other_absolute" : "relative_or_command";
  // A path under no known folder shows only its basename and hash; its parent folders are left
  // out. An empty path has no basename and reads "unknown" there.
  snapshot.redacted = fmt::format("<{}:{}>", snapshot.basename.value_or("unknown"), *snapshot.hash12);
  return snapshot;
}

// Resolves the running binary through /proc. If that fails, the kind is "unknown" and the other
// fields stay unset, which the log lines print as "unknown". Linux appends " (deleted)" to the
// link text once the running file has been unlinked, and basename and hash then include it.
PathSnapshot current_exe_snapshot() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return PathSnapshot{"unknown", std::nullopt, std::nullopt, std::nullopt};
  return path_snapshot(exe.string());
}

namespace {

// Takes the first four runs of digits and treats everything between them as a separator:
// "v1.2.3-beta4" gives {1, 2, 3, 4} and "4.2" gives {4, 2, 0, 0}.
std::array<std::uint32_t, 4> parse_version_quad(std::string_view text) {
  std::array<std::uint32_t, 4> quad{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < 4) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + j, value);
    // A run too large for 32 bits counts as 0 but still takes its position, so the numbers after
    // it do not move forward.
    quad[count++] = (error == std::errc() && end == text.data() + j) ? value : 0;
    i = j;
  }
  return quad;
}

}  // namespace

bool version_is_older(std::string_view a, std::string_view b) { return parse_version_quad(a) < parse_version_quad(b); }

// The guess comes from the version comparison alone: running 1.1 with target 1.2 gives
// "target_not_registered_after_attempt", and an equal or higher running version gives
// "target_version_reached".
InstallProbe probe_install_state(std::string_view current_version, std::optional<std::string_view> target_version) {
  InstallProbe probe;
  probe.current_exe = current_exe_snapshot();
  if (!target_version) {
    probe.diagnosis_guess = "no_registry_candidates";
    return probe;
  }
  // No uninstall registry and no installer event log exist here: no candidates, no events.
  probe.diagnosis_guess = version_is_older(current_version, *target_version) ? "target_not_registered_after_attempt"
                                                                              : "target_version_reached";
  return probe;
}

// Maps free error text to a fixed label. The order of the tests decides when several words occur:
// "download failed: permission denied" is an authorization failure, and "installer signature
// mismatch" is a signature failure and not an installer one.
std::string classify_update_failure(std::string_view error) {
  std::string lower(error);
  // Lowers ASCII letters only, so the result does not depend on the locale.
  std::ranges::transform(lower, lower.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  const auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("cancel") || has("denied") || has("permission")) return "authorization_or_user_cancelled";
  if (has("signature")) return "signature_verification_failed";
  if (has("network") || has("request") || has("download")) return "download_failed";
  if (has("msi") || has("install")) return "installer_failed";
  return "unknown";
}

std::string sanitize_stage(std::string_view stage) {
  std::string out = logging::tag_key_text(stage);
  const auto first = out.find_first_not_of('_');
  // Text with nothing but underscores left becomes an empty stage.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('_');
  out = out.substr(first, last - first + 1);
  // The cut comes after the trimming, so leading underscores do not use up the 64 characters.
  if (out.size() > 64) out.resize(64);
  return out;
}

// Keeps only the host, the last path segment and its extension. For a path
// "/rel/Tovra-1.2.AppImage" the tail is "Tovra-1.2.AppImage" and the kind is "appimage".
std::optional<records::UpdateUrlSnapshot> update_url_snapshot(std::string_view url) {
  // Read as the downloads read a URL: whatever the slashes after the scheme, and never a user
  // name taken for the host where a password holding "/" ends the authority early (refused).
  auto parsed = common::url::parse_url(url);
  if (!parsed) return std::nullopt;
  records::UpdateUrlSnapshot snapshot;
  if (!parsed->host.empty()) snapshot.host = parsed->host;
  std::string_view path = parsed->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!tail.empty()) {
    snapshot.path_tail = std::string(tail);
    // The last dot counts, so "tovra.tar.gz" has the kind "gz". Without a dot artifact_kind stays
    // unset.
    if (const auto dot = tail.rfind('.'); dot != std::string_view::npos) {
      std::string kind(tail.substr(dot + 1));
      std::ranges::transform(kind, kind.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
      snapshot.artifact_kind = kind;
    }
  }
  return snapshot;
}

std::optional<records::BlenderAttemptSnapshot> blender_attempt_snapshot(
    const std::optional<std::vector<std::string>>& installed, const std::optional<std::vector<std::string>>& running,
    std::optional<bool> connected) {
  // Trims the entries and drops empty and repeated ones while keeping the order of first
  // appearance: {" 4.2", "4.2", ""} becomes {"4.2"}. A missing list reads as an empty one.
  const auto clean = [](const std::optional<std::vector<std::string>>& list) {
    std::vector<std::string> out;
    if (!list) return out;
    std::set<std::string, std::less<>> seen;
    for (const std::string& item : *list) {
      const std::string_view text = trim(item);
      if (text.empty() || !seen.emplace(text).second) continue;
      out.emplace_back(text);
    }
    return out;
  };
  records::BlenderAttemptSnapshot snapshot;
  snapshot.installed = clean(installed);
  snapshot.running = clean(running);
  // A known connected state is enough for a snapshot, even when it is false, because the test asks
  // whether the optional holds a value.
  if (snapshot.installed.empty() && snapshot.running.empty() && !connected) return std::nullopt;
  snapshot.connected = connected;
  snapshot.installed_count = snapshot.installed.size();
  snapshot.running_count = snapshot.running.size();
  snapshot.has_unsupported_installed =
      std::ranges::any_of(snapshot.installed, [](const std::string& v) { return version_is_older(v, "4.2"); });
  // Counts the cleaned list, so the same version given twice is not taken for two.
  snapshot.has_multiple_installed_versions = snapshot.installed.size() > 1;
  return snapshot;
}

std::string rfc3339(common::WallTime time) {
  const auto since = time.time_since_epoch();
  // Rounds down and not toward zero, so the remainder is never negative. A quarter second before
  // 1970 gives second -1 and 750000000 ns, written as 23:59:59.750.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const time_t whole = static_cast<time_t>(seconds.count());
  std::tm tm{};
  gmtime_r(&whole, &tm);
  std::string fraction;
  // Uses the shortest of no, three, six or nine digits that loses nothing: 250 ms gives ".250" and
  // 250001 microseconds give ".250001". parse_rfc3339_utc accepts each of these forms.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// --- The store ------------------------------------------------------------------------------

namespace {
constexpr std::size_t kMaxStoreBytes = 1024 * 1024;
}  // namespace

// Gives the stored attempt, or nothing when the file is missing, too large, not readable or not
// parsable; callers cannot tell these cases apart. Call it with store_mutex held whenever the
// result is to be changed and saved.
std::optional<PendingUpdateAttempt> load_diagnostic_store(const fs::path& data_folder) {
  const fs::path file = data_folder / records::kDiagnosticsFileName;
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link in place of the file is treated as no
  // store, as is a folder or a pipe.
  const auto status = fs::symlink_status(file, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(file, error);
  if (error || size > kMaxStoreBytes) return std::nullopt;
  // The "e" asks for close-on-exec, so a program started meanwhile does not inherit the handle.
  std::FILE* handle = std::fopen(file.c_str(), "rbe");
  if (handle == nullptr) return std::nullopt;
  std::string text(size, '\0');
  const std::size_t read = std::fread(text.data(), 1, text.size(), handle);
  std::fclose(handle);
  // Drops the unread zero bytes at the end if fewer bytes came back than the size promised.
  text.resize(read);
  auto store = core::records::read_text_or_message<records::DiagnosticStore>(text);
  if (!store) return std::nullopt;
  return store->last_attempt;
}

// Replaces the whole file with the given record and creates the folder if needed; an existing
// folder is not an error. The caller holds store_mutex.
std::expected<void, std::string> save_diagnostic_store(const fs::path& data_folder,
                                                       const records::DiagnosticStore& store) {
  std::error_code error;
  fs::create_directories(data_folder, error);
  if (error) return std::unexpected(error.message());
  const std::string text = core::records::to_pretty(store);
  if (auto written = fs_atomic::write_file_atomic(data_folder / records::kDiagnosticsFileName, text); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

namespace {

std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? *value : std::string(fallback);
}

// Keeps a count that was never given apart from a real 0 in the log.
std::string count_or_unknown(const std::optional<std::uint64_t>& value) {
  return value ? std::to_string(*value) : std::string("unknown");
}

// Reads the attempt as it stands at the call, so a caller must set the new stage first for it to
// appear as last_stage. The binary's location goes in only as a kind; its redacted path belongs to
// the extras.
logging::ReportMap diagnostic_tags(const PendingUpdateAttempt& attempt, const InstallProbe& probe) {
  return {{"diagnostic_schema", json(kDiagnosticSchema)},
          {"platform", json("linux")},
          {"app_version", json(attempt.current_version)},
          {"target_version", json(attempt.target_version)},
          {"force_update", json(attempt.force_update)},
          {"last_stage", json(attempt.stage)},
          {"exe_path_kind", json(probe.current_exe.kind)},
          {"diagnosis_guess", json(probe.diagnosis_guess)}};
}

logging::ReportMap diagnostic_extras(const PendingUpdateAttempt& attempt, const InstallProbe& probe) {
  json candidates = json::array();
  for (const auto& candidate : probe.registry_candidates) candidates.push_back(json(core::records::to_json(candidate)));
  json events = json::array();
  for (const auto& event : probe.recent_msi_events) events.push_back(json(core::records::to_json(event)));
  return {{"attempt", json(core::records::to_json(attempt))},
          {"current_exe", json(core::records::to_json(probe.current_exe))},
          {"registry_candidates", candidates},
          {"recent_msi_events", events}};
}

// Starts with both timestamps equal. Byte counts, failure fields and the mismatch mark keep their
// defaults until a later step sets them.
PendingUpdateAttempt new_attempt(const DiagnosticsContext& context, std::string target, std::string current) {
  PendingUpdateAttempt attempt;
  attempt.attempt_id = common::text::random_uuid_v4();
  attempt.target_version = std::move(target);
  attempt.current_version = std::move(current);
  attempt.started_at = now_text(context);
  attempt.stage_updated_at = attempt.started_at;
  attempt.stage = "install_attempt_started";
  attempt.exe_at_attempt = current_exe_snapshot();
  return attempt;
}

}  // namespace

// Replaces whatever attempt was stored before, so launch checks, failure fields and the mismatch
// mark of an earlier attempt do not carry over.
std::expected<records::UpdaterDiagnosticResponse, std::string> record_updater_install_attempt(
    const DiagnosticsContext& context, const AttemptArguments& arguments) {
  const std::string current = arguments.current_version.value_or(context.app_version);
  PendingUpdateAttempt attempt = new_attempt(context, arguments.target_version, current);
  attempt.force_update = arguments.force_update;
  attempt.blender =
      blender_attempt_snapshot(arguments.blender_installed, arguments.blender_running, arguments.blender_connected);
  if (arguments.update_url) attempt.update_url = update_url_snapshot(*arguments.update_url);
  const InstallProbe probe = probe_install_state(current, arguments.target_version);
  {
    // The lock covers only the write, since nothing is read back from the old store here. Probing,
    // logging and reporting run outside it.
    const std::lock_guard lock(store_mutex());
    records::DiagnosticStore store{attempt};
    // A failed save returns at once, so an attempt that was not stored is neither logged nor
    // reported as started.
    if (auto saved = save_diagnostic_store(context.data_folder, store); !saved) return std::unexpected(saved.error());
  }
  const auto& blender = attempt.blender;
  // blender_connected has three readings: "true", "false", and "unknown" when there is no snapshot
  // or no known state. The two counts print 0 without a snapshot.
  spdlog::info(
      "[updater-diagnostics] diagnostic_schema={} event=install_attempt_started attempt_id={} current_version={} "
      "target_version={} force_update={} exe_kind={} exe_basename={} exe_hash12={} registry_candidates={} "
      "diagnosis_guess={} blender_installed_count={} blender_running_count={} blender_connected={}",
      kDiagnosticSchema, attempt.attempt_id, attempt.current_version, attempt.target_version, attempt.force_update,
      attempt.exe_at_attempt.kind, text_or(attempt.exe_at_attempt.basename, "unknown"),
      text_or(attempt.exe_at_attempt.hash12, "unknown"), probe.registry_candidates.size(), probe.diagnosis_guess,
      blender ? blender->installed_count : 0, blender ? blender->running_count : 0,
      blender && blender->connected ? (*blender->connected ? "true" : "false") : "unknown");
  // Ordinary attempts leave only the log line; forced ones also send a handled warning.
  if (attempt.force_update) {
    logging::report_handled_warning_with_detail("updater", "install_attempt_started",
                                                "forced updater install attempt started",
                                                diagnostic_tags(attempt, probe), diagnostic_extras(attempt, probe));
  }
  records::UpdaterDiagnosticResponse response;
  response.attempt_id = attempt.attempt_id;
  response.target_version = attempt.target_version;
  response.current_version = attempt.current_version;
  response.force_update = attempt.force_update;
  response.exe = attempt.exe_at_attempt;
  response.registry_candidate_count = probe.registry_candidates.size();
  response.diagnosis_guess = probe.diagnosis_guess;
  return response;
}

std::expected<void, std::string> record_updater_install_stage(const DiagnosticsContext& context,
                                                              const records::UpdaterStageInput& input) {
  PendingUpdateAttempt attempt;
  {
    // One read-change-write at a time: two stages that overlap both land, one after the other.
    const std::lock_guard lock(store_mutex());
    auto stored = load_diagnostic_store(context.data_folder);
    // A stage that arrives without a readable store still gets recorded, under a new attempt id
    // and with the app's own version as the current one.
    attempt = stored ? std::move(*stored) : new_attempt(context, input.target_version, context.app_version);
    // A blank target keeps the stored one, so later stages need not repeat it.
    if (!trim(input.target_version).empty()) attempt.target_version = input.target_version;
    attempt.stage = sanitize_stage(input.stage);
    attempt.stage_updated_at = now_text(context);
    // Values that are not given leave the stored ones alone: a stage without byte counts keeps
    // those of the previous stage. The failure fields below behave the same way and outlive a
    // later stage that has no error.
    if (input.total_bytes) attempt.total_bytes = input.total_bytes;
    if (input.downloaded_bytes) attempt.downloaded_bytes = input.downloaded_bytes;
    if (input.error) {
      // The stored record and the log line get only a label and a hash of the error, not its text.
      attempt.failure_kind = classify_update_failure(*input.error);
      attempt.failure_hash12 = hash12(*input.error);
    }
    spdlog::info(
        "[updater-diagnostics] diagnostic_schema={} event=install_stage attempt_id={} stage={} current_version={} "
        "target_version={} downloaded_bytes={} total_bytes={} failure_kind={} failure_hash12={}",
        kDiagnosticSchema, attempt.attempt_id, attempt.stage, attempt.current_version, attempt.target_version,
        count_or_unknown(attempt.downloaded_bytes), count_or_unknown(attempt.total_bytes),
        text_or(attempt.failure_kind, "none"), text_or(attempt.failure_hash12, "none"));
    records::DiagnosticStore store{attempt};
    if (auto saved = save_diagnostic_store(context.data_folder, store); !saved) return std::unexpected(saved.error());
  }
  // Any stage whose name contains "failed" sends a report. This runs after the lock is released,
  // on the local copy of the attempt, and only if the save succeeded.
  if (attempt.stage.find("failed") != std::string::npos) {
    const InstallProbe probe = probe_install_state(attempt.current_version, attempt.target_version);
    std::optional<std::string_view> message;
    // A view into input.error, which stays alive for the whole call.
    if (input.error) message = *input.error;
    logging::report_handled_error_with_detail("updater", "download_or_install_failed", message,
                                              diagnostic_tags(attempt, probe), diagnostic_extras(attempt, probe));
  }
  return {};
}

// Settles the stored attempt against the version now running. The lock is held to the end, so a
// stage recorded at the same time cannot slip in between the load and the save.
void check_pending_update_at_launch(const DiagnosticsContext& context, std::string_view running_version) {
  const std::lock_guard lock(store_mutex());
  auto stored = load_diagnostic_store(context.data_folder);
  const auto launch_line = [&](const InstallProbe& probe, const PendingUpdateAttempt* attempt) {
    spdlog::info(
        "[updater-diagnostics] diagnostic_schema={} event=launch_state current_version={} pending_attempt={} "
        "pending_target_version={} pending_stage={} exe_kind={} exe_basename={} exe_hash12={} registry_candidates={} "
        "recent_msi_events={} diagnosis_guess={}",
        kDiagnosticSchema, running_version, attempt != nullptr ? "true" : "false",
        attempt != nullptr ? attempt->target_version : "none", attempt != nullptr ? attempt->stage : "none",
        probe.current_exe.kind, text_or(probe.current_exe.basename, "unknown"),
        text_or(probe.current_exe.hash12, "unknown"), probe.registry_candidates.size(), probe.recent_msi_events.size(),
        probe.diagnosis_guess);
  };
  // Without a stored attempt the launch is only logged; no store is created.
  if (!stored) {
    launch_line(probe_install_state(running_version, std::nullopt), nullptr);
    return;
  }
  PendingUpdateAttempt& attempt = *stored;
  // Stops at the largest value, because one more step would wrap the counter to 0.
  if (attempt.launch_checks != UINT32_MAX) ++attempt.launch_checks;
  const InstallProbe probe = probe_install_state(running_version, attempt.target_version);
  const bool behind = version_is_older(running_version, attempt.target_version);
  const auto now = context.clock->wall_now();
  const auto started = parse_rfc3339_utc(attempt.started_at);
  // A start time that cannot be read counts as recent, so a damaged timestamp does not suppress
  // the report. An age of exactly 168 hours is still within the window.
  const bool recent = !started || (now - *started) <= std::chrono::hours(24 * 7);
  // Logged before the branches below change the attempt, so pending_stage shows the stage the
  // previous run left behind.
  launch_line(probe, &attempt);
  // Reports once for each run of launches on the same old version: with target 1.2, the first
  // launch of 1.0 reports, the next launch of 1.0 is silent, and a launch of 1.1 reports again.
  if (behind && recent && attempt.mismatch_reported_current_version != std::string(running_version)) {
    // Copied before the stage is overwritten. The tags and the attempt in the extras already show
    // the new stage, so the old one is added to the extras separately.
    const std::string previous_stage = attempt.stage;
    attempt.stage = "post_relaunch_version_mismatch";
    attempt.stage_updated_at = rfc3339(now);
    attempt.mismatch_reported_at = attempt.stage_updated_at;
    attempt.mismatch_reported_current_version = std::string(running_version);
    spdlog::error(
        "[updater-diagnostics] diagnostic_schema={} event=post_relaunch_version_mismatch attempt_id={} "
        "current_version={} target_version={} force_update={} previous_stage={} exe_kind={} registry_candidates={} "
        "recent_msi_events={} diagnosis_guess={}",
        kDiagnosticSchema, attempt.attempt_id, running_version, attempt.target_version, attempt.force_update,
        previous_stage, probe.current_exe.kind, probe.registry_candidates.size(), probe.recent_msi_events.size(),
        probe.diagnosis_guess);
    auto extras = diagnostic_extras(attempt, probe);
    extras["previous_stage"] = previous_stage;
    logging::report_handled_error_with_detail("updater", "post_relaunch_version_mismatch",
                                              "app relaunched below the pending updater target version",
                                              diagnostic_tags(attempt, probe), extras);
  } else if (!behind) {
    // The record stays in the store, so later launches at or above the target come through here
    // again and log the growing launch_checks.
    attempt.stage = "post_relaunch_target_reached";
    attempt.stage_updated_at = rfc3339(now);
    spdlog::info(
        "[updater-diagnostics] diagnostic_schema={} event=post_relaunch_target_reached attempt_id={} current_version={} "
        "target_version={} launch_checks={} diagnosis_guess={}",
        kDiagnosticSchema, attempt.attempt_id, running_version, attempt.target_version, attempt.launch_checks,
        probe.diagnosis_guess);
  }
  // Saved in all cases. When the app is still behind but the attempt is old or the mismatch was
  // already reported, the raised launch_checks is the only change.
  records::DiagnosticStore store{attempt};
  // A failed write does not stop the launch. The mismatch mark is then lost, so the next launch on
  // the same version can report again.
  if (auto saved = save_diagnostic_store(context.data_folder, store); !saved) {
    spdlog::warn("[updater-diagnostics] diagnostic_schema={} event=store_write_failed failure_hash12={}",
                 kDiagnosticSchema, hash12(saved.error()));
  }
}

}  // namespace vellumo::core::updater
