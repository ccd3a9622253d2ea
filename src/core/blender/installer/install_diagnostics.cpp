#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/installer/installer_internal.h"
#include "src/core/logging/blender_report_scopes.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender::installer {

namespace {

using detail::split_lines;

std::string_view trim_line(std::string_view line) { return common::text::trim(line); }

std::mutex g_install_id_mutex;
std::optional<std::string> g_install_id;

std::string duration_ms_text(std::chrono::nanoseconds duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

}  // namespace

void log_child_status(std::string_view joined_output) {
  std::vector<std::string_view> status_lines;
  for (std::string_view line : split_lines(joined_output)) {
    line = trim_line(line);
    if (line.starts_with("STATUS ")) status_lines.push_back(line);
  }
  spdlog::info("[blender-installer] install-file child status: {}",
               status_lines.empty() ? std::string("none") : fmt::format("{}", fmt::join(status_lines, "; ")));
}


void report_install_error(std::string_view code, std::optional<std::string_view> detail) {
  std::optional<std::string> redacted;
  if (detail) redacted = redact_paths(*detail);
  logging::report_handled_error(kInstallReportArea, code,
                                redacted ? std::optional<std::string_view>(*redacted) : std::nullopt);
}

void report_install_warning(std::string_view code, std::optional<std::string_view> detail) {
  std::optional<std::string> redacted;
  if (detail) redacted = redact_paths(*detail);
  logging::report_handled_warning(kInstallReportArea, code,
                                  redacted ? std::optional<std::string_view>(*redacted) : std::nullopt);
}

void report_install_attempt(int level, std::string_view code, const InstallAttemptReport& report) {
  logging::ReportMap tags;
  tags["blender_version"] = report.blender_version
                                ? fmt::format("{}.{}", report.blender_version->first, report.blender_version->second)
                                : std::string("unknown");
  tags["install_stage"] = report.install_stage;
  tags["repo_choice"] = report.repo_choice;
  tags["cli_signature"] = std::string(cli_signature_word(report.cli_signature));
  tags["child_status"] = std::string(child_status_word(report.child_status));
  tags["attempt"] = report.attempt;
  tags["blender_install_source"] = report.install_source;
  if (auto id = current_install_id()) tags["install_id_hash"] = detail::sha256_hex(*id).substr(0, 12);
  if (report.default_repo_disabled_or_removed) {
    tags["default_repo_disabled_or_removed"] = *report.default_repo_disabled_or_removed;
  }
  logging::ReportMap extras;
  if (!report.repo_modules.empty()) extras["repo_modules"] = report.repo_modules;
  if (report.dir_matches_default) extras["dir_matches_default"] = *report.dir_matches_default;
  if (report.dir_fallback) extras["dir_fallback"] = *report.dir_fallback;
  if (report.cli_duration) extras["cli_duration_ms"] = duration_ms_text(*report.cli_duration);
  if (report.recovery_failure) extras["recovery_failure"] = redact_paths(*report.recovery_failure);
  if (report.repo_probe) {
    extras["temp_dir_present"] = report.repo_probe->temp_dir_present;
    extras["relocated_dir_present"] = report.repo_probe->relocated_dir_present;
    extras["repo_dir_writable"] = report.repo_probe->repo_dir_writable ? nlohmann::json(*report.repo_probe->repo_dir_writable)
                                                                       : nlohmann::json("missing");
  }
  std::vector<std::string> detail_lines;
  for (std::string_view line : split_lines(report.output)) {
    line = trim_line(line);
    const bool signal_line = line.starts_with("ERROR ") || line.starts_with("FATAL_ERROR ") || line.starts_with("Failed to ") ||
                             (report.signal_module && classify_cli_line(line, *report.signal_module) != CliSignature::other);
    if (signal_line) detail_lines.push_back(redact_paths(line));
  }
  std::optional<std::string> detail;
  if (!detail_lines.empty()) detail = fmt::format("{}", fmt::join(detail_lines, "\n"));
  const auto detail_view = detail ? std::optional<std::string_view>(*detail) : std::nullopt;
  if (level == 2) {
    logging::report_handled_warning_unflagged(kInstallReportArea, code, detail_view, tags, extras);
  } else {
    logging::report_handled_error_unflagged(kInstallReportArea, code, detail_view, tags, extras);
  }
}

void record_install_repair(std::string_view verification_error, MajorMinor version, bool target_is_default) {
  const nlohmann::json data = {{"verification_error", redact_paths(verification_error)},
                               {"version_major", version.first},
                               {"version_minor", version.second},
                               {"target_is_default", target_is_default},
                               {"action", "reinstall"}};
  detail::add_breadcrumb("blender.install_repair", data.dump());
}

void set_current_install_id(std::optional<std::string> id) {
  std::lock_guard lock(g_install_id_mutex);
  g_install_id = std::move(id);
}

std::optional<std::string> current_install_id() {
  std::lock_guard lock(g_install_id_mutex);
  return g_install_id;
}

asio::awaitable<records::InstallStatus> recheck_bundled_archive(StagedArchive archive, std::string failure_stage) {
  const records::InstallStatus failed =
      records::InstallFailed{std::string(kArchiveUnreadableReason), records::InstallFailureCode::source_zip_unreadable};
  auto job = [archive, failure_stage] {
    std::optional<fs::path> staged;
    if (archive.staged()) staged = archive.folder->path() / std::string(kStagedArchiveName);
    logging::report_source_zip_unreadable(archive_path_of(archive), staged, failure_stage);
  };
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    co_await std::move(blocking);
  } catch (const std::exception& error) {
    spdlog::warn("[blender-installer] archive recheck task failed: {}", error.what());
    report_install_error("source_zip_unreadable");
  }
  co_return failed;
}

}  // namespace vellumo::core::blender::installer
