/*
 * Builds string tags describing Blender restart and extension install problems, and sends handled
 * reports that carry them. The tag builders only return maps; the report functions hold such a map
 * in a ScopedReportTags while the event is sent. Those functions swallow every exception, so a
 * reporting problem does not disturb the operation being reported.
 */
#include "src/core/logging/blender_report_scopes.h"

#include <fstream>
#include <system_error>

namespace vellumo::core::logging {

namespace fs = std::filesystem;

namespace {

std::string yes_no(bool value) { return value ? "true" : "false"; }

// Whether the file can be opened and read to its end now (an empty file is readable).
bool readable_now(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buffer[64 * 1024];
  // The final short read sets both the end and fail flags and ends the loop, even for an empty
  // file. Only the bad flag shows a real read error, so that alone decides the result.
  while (in.read(buffer, sizeof buffer)) {
  }
  return !in.bad();
}

}  // namespace

std::map<std::string, std::string> blender_forced_quit_tags(bool target_is_store, std::size_t running_count,
                                                            std::size_t running_store_count) {
  return {{"target_is_store", yes_no(target_is_store)},
          {"running_count", std::to_string(running_count)},
          {"running_store_count", std::to_string(running_store_count)}};
}

void report_forced_quit_no_match(bool target_is_store, std::size_t running_count,
                                 std::size_t running_store_count) noexcept {
  // Building the tags and strings can allocate and throw, and an exception leaving a noexcept
  // function would end the process.
  try {
    ScopedReportTags scope(blender_forced_quit_tags(target_is_store, running_count, running_store_count));
    HandledReportEvent event =
        build_handled_report_event("blender_restart", "forced_quit_no_match", std::nullopt, std::nullopt, std::nullopt,
                                   true, ReportLevel::warning, "handled warning");
    event.message = std::string(kForcedQuitNoMatchMessage);
    capture_report_event(event);
  } catch (...) {
    // Reporting never fails towards its caller.
  }
}

std::map<std::string, std::string> zip_staging_error_kind_tags(std::optional<common::OsErrorKind> kind) {
  // An unknown kind adds no tag at all.
  if (!kind) return {};
  return {{"zip_staging_error_kind", std::string(common::os_error_kind_name(*kind))}};
}

// Looks at the files when called, after the failure, so the tags may describe a different state
// from the one that caused it.
std::map<std::string, std::string> source_zip_facts_tags(const fs::path& source, const std::optional<fs::path>& staged,
                                                         std::string_view failure_stage) {
  std::map<std::string, std::string> tags;
  std::error_code error;
  // A failed check also counts as "false", because exists returns false when it sets the error.
  tags["zip_exists_at_check"] = yes_no(fs::exists(source, error));
  error.clear();
  const auto size = fs::file_size(source, error);
  // Holds the size in bytes, or the system's error text when the size cannot be read.
  tags["zip_size"] =
      error ? common::os_error_text(error) : std::to_string(size);
  tags["zip_readable_after_failure"] = yes_no(readable_now(source));
  // Has a third value, "not_staged", so that a missing staged copy is not mistaken for an
  // unreadable one.
  tags["zip_staged_readable_recheck"] = staged ? yes_no(readable_now(*staged)) : std::string("not_staged");
  tags["failure_stage"] = std::string(failure_stage);
  return tags;
}

void report_zip_staging_failed(std::optional<common::OsErrorKind> kind, std::string_view detail) noexcept {
  try {
    ScopedReportTags scope(zip_staging_error_kind_tags(kind));
    report_handled_error("blender_extension_install", "zip_staging_failed", detail);
  } catch (...) {
  }
}

void report_source_zip_unreadable(const fs::path& source, const std::optional<fs::path>& staged,
                                  std::string_view failure_stage) noexcept {
  try {
    ScopedReportTags scope(source_zip_facts_tags(source, staged, failure_stage));
    report_handled_error("blender_extension_install", "source_zip_unreadable");
  } catch (...) {
  }
}

// Uses no scope object, so the tag is not tied to a single report, and exceptions are not caught
// here.
void set_blender_install_source_tag(bool via_store_alias) {
  set_permanent_report_tag("blender_install_source",
                           via_store_alias ? "running_process_store_alias" : "running_process");
}

}  // namespace vellumo::core::logging
