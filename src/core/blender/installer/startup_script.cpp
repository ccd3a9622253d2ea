#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text/ascii.h"
#include "src/core/blender/installer/blender_installer.h"
#include "src/core/blender/locator/blender_locator.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/logging/handled_report.h"

namespace vellumo::core::blender::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReportArea = "blender_extension_install";
// The most entries read from one configuration folder.
constexpr std::size_t kMaxFolderEntries = 4096;

std::optional<std::string> read_text(const fs::path& path, std::uintmax_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(max_bytes) + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_bytes) return std::nullopt;
  return text;
}

bool is_version_folder_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view minor = name.substr(dot + 1);
  minor = minor.substr(0, minor.find('.'));
  auto reads = [](std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
  };
  return reads(name.substr(0, dot)) && reads(minor);
}

bool is_managed_script(const fs::path& file) {
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (error || !fs::is_regular_file(status) || file.extension() != ".py") return false;
  const auto size = fs::file_size(file, error);
  if (error || size > kMaxExaminedScriptBytes) return false;
  const auto text = read_text(file, kMaxExaminedScriptBytes);
  if (!text) return false;
  const auto line = first_significant_line(*text);
  return line && line->starts_with(kManagedScriptMarker);
}

// Removes the application's start-up scripts other than `current`; the error text when one
// could not be removed or the root could not be listed.
std::optional<std::string> reconcile_stale_scripts(const fs::path& root, const fs::path& current) {
  std::error_code error;
  fs::directory_iterator versions(root, error);
  if (error) return fmt::format("read Blender config root {}: {}", root.string(), error.message());
  std::size_t seen_versions = 0;
  for (auto it = versions; it != fs::directory_iterator() && seen_versions < kMaxFolderEntries;
       it.increment(error), ++seen_versions) {
    if (error) return fmt::format("read Blender config root {}: {}", root.string(), error.message());
    std::error_code status_error;
    if (!fs::is_directory(it->symlink_status(status_error)) || status_error) continue;
    if (!is_version_folder_name(it->path().filename().string())) continue;
    const fs::path startup = it->path() / "scripts" / "startup";
    std::error_code list_error;
    fs::directory_iterator scripts(startup, list_error);
    if (list_error) continue;
    std::size_t seen_scripts = 0;
    for (auto script = scripts; script != fs::directory_iterator() && seen_scripts < kMaxFolderEntries;
         script.increment(list_error), ++seen_scripts) {
      if (list_error) break;
      const fs::path file = script->path();
      if (file == current || !is_managed_script(file)) continue;
      std::error_code remove_error;
      if (!fs::remove(file, remove_error) || remove_error) {
        return fmt::format("remove stale startup script {}: {}", file.string(), remove_error.message());
      }
    }
  }
  return std::nullopt;
}

void report_write_failure(const std::string& text) {
  spdlog::warn("[blender-installer] startup script write failed: {}", text);
  logging::report_handled_warning(kReportArea, "startup_script_write_failed", text);
}

}  // namespace

fs::path startup_script_path(const fs::path& config_root, process::MajorMinor version) {
  return locator::blender_version_config_dir(config_root, version.first, version.second) / "scripts" / "startup" /
         "vellumo_startup.py";
}

StartupScriptOutcome write_startup_script(const std::optional<fs::path>& config_root,
                                          std::optional<process::MajorMinor> version) {
  if (!version) {
    spdlog::warn("[blender-installer] startup auto-enable script not written: Blender version is unknown");
    logging::report_handled_warning(kReportArea, "startup_script_version_unknown");
    return StartupScriptOutcome::not_written;
  }
  if (!config_root) {
    report_write_failure("Blender config root unavailable");
    return StartupScriptOutcome::not_written;
  }
  const fs::path path = startup_script_path(*config_root, *version);
  const std::string_view carried = startup_script_text();
  StartupScriptOutcome outcome = StartupScriptOutcome::written;
  if (auto existing = read_text(path, carried.size()); existing && *existing == carried) {
    outcome = StartupScriptOutcome::up_to_date;
  } else {
    const fs::path folder = path.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      report_write_failure(fmt::format("create startup script directory {}: {}", folder.string(), error.message()));
      return StartupScriptOutcome::not_written;
    }
    if (auto written = fs_atomic::write_file_atomic(path, carried); !written) {
      report_write_failure(fmt::format("write startup script {}: {}", path.string(), written.error().message()));
      return StartupScriptOutcome::not_written;
    }
  }
  spdlog::info("[blender-installer] startup auto-enable script {} at {}",
               outcome == StartupScriptOutcome::up_to_date ? "up to date" : "written", path.string());
  if (auto failure = reconcile_stale_scripts(*config_root, path)) {
    spdlog::warn("[blender-installer] startup script reconciliation failed: {}", *failure);
    logging::report_handled_warning(kReportArea, "startup_script_reconcile_failed", *failure);
  }
  return outcome;
}

}  // namespace vellumo::core::blender::installer
