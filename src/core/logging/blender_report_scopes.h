// The reporting scopes around the Blender reports: the forced-quit report of a restart, the
// kind of a failed archive staging and the facts of an unreadable source archive (temporary
// tags around one report), and where Blender was found (a permanent tag).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/os_error/os_error.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::logging {

inline constexpr std::string_view kForcedQuitNoMatchMessage = "blender restart: forced quit found no matching process";

// Tags "target_is_store" ("true"/"false"), "running_count" and "running_store_count" (decimal).
std::map<std::string, std::string> blender_forced_quit_tags(bool target_is_store, std::size_t running_count,
                                                            std::size_t running_store_count);
// Files the warning "blender restart: forced quit found no matching process" inside a scope of
// those tags (area "blender_restart", failure "forced_quit_no_match").
void report_forced_quit_no_match(bool target_is_store, std::size_t running_count,
                                 std::size_t running_store_count) noexcept;

// "zip_staging_error_kind" = the kind's name ("NotFound", "PermissionDenied", ...), only when the
// failure has a kind.
std::map<std::string, std::string> zip_staging_error_kind_tags(std::optional<common::OsErrorKind> kind);

// "zip_exists_at_check", "zip_size" (bytes, or the error text when the size cannot be read),
// "zip_readable_after_failure" (read to its end), "zip_staged_readable_recheck" ("true"/"false", or
// "not_staged" without a staged copy) and "failure_stage".
std::map<std::string, std::string> source_zip_facts_tags(const std::filesystem::path& source,
                                                         const std::optional<std::filesystem::path>& staged,
                                                         std::string_view failure_stage);

// The installer's two archive reports, each inside its temporary scope.
void report_zip_staging_failed(std::optional<common::OsErrorKind> kind, std::string_view detail) noexcept;
void report_source_zip_unreadable(const std::filesystem::path& source,
                                  const std::optional<std::filesystem::path>& staged,
                                  std::string_view failure_stage) noexcept;

// "blender_install_source" = "running_process_store_alias" when the running Blender was reached
// through Flatpak's exported launcher, else "running_process"; every later report carries it.
void set_blender_install_source_tag(bool via_store_alias);

}  // namespace vellumo::core::logging
