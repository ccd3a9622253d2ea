#include "src/core/blender/locator/blender_locator.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/text/ascii.h"
#include "platform/process/child_process.h"
#include "src/core/blender/records/blender_helpers.h"
#include "src/core/logging/blender_report_scopes.h"

namespace vellumo::core::blender::locator {

namespace fs = std::filesystem;

namespace {

// The most entries read from one root folder (a home folder can be large).
constexpr std::size_t kMaxRootEntries = 10000;

bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

fs::path under_prefix(const LocatorEnvironment& environment, const fs::path& absolute) {
  return environment.system_prefix / absolute.relative_path();
}

// The rest of a folder name after "Blender" (ASCII case ignored, one trailing ".app" removed).
std::optional<std::string_view> strip_blender_prefix(std::string_view name) {
  if (name.ends_with(".app")) name.remove_suffix(4);
  if (name.size() < 7 || !common::text::iequals(name.substr(0, 7), "Blender")) return std::nullopt;
  return name.substr(7);
}

void sort_installs(std::vector<BlenderInstall>& installs) {
  std::stable_sort(installs.begin(), installs.end(), [](const BlenderInstall& a, const BlenderInstall& b) {
    const MajorMinor va = a.version.value_or(MajorMinor{0, 0});
    const MajorMinor vb = b.version.value_or(MajorMinor{0, 0});
    if (va != vb) return va < vb;
    return a.path < b.path;
  });
}

struct RetainedRunning {
  process::RunningBlender running;
  bool via_store_alias = false;
};

std::vector<fs::path> usable_distinct_paths(const std::vector<RetainedRunning>& retained) {
  std::vector<fs::path> paths;
  for (const RetainedRunning& entry : retained) {
    const fs::path path(entry.running.exe_path);
    const bool usable = names_regular_file(path) || (entry.via_store_alias && path_present(path));
    if (!usable) continue;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

asio::awaitable<std::optional<BlenderInstall>> select_running_blender(const std::vector<RetainedRunning>& retained,
                                                                      const LocatorServices& services) {
  std::vector<BlenderInstall> installs;
  for (const fs::path& path : usable_distinct_paths(retained)) {
    auto probe_awaitable = services.probe(path);
    const process::VersionBrief brief = co_await std::move(probe_awaitable);
    installs.push_back(BlenderInstall{path, brief.version()});
  }
  std::stable_sort(installs.begin(), installs.end(), [](const BlenderInstall& a, const BlenderInstall& b) {
    const bool sa = process::is_supported_version(a.version);
    const bool sb = process::is_supported_version(b.version);
    if (sa != sb) return sa;
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    if (a.version && b.version && *a.version != *b.version) return *a.version > *b.version;
    return a.path < b.path;
  });
  if (installs.size() > 1) {
    std::vector<std::string> names;
    for (const BlenderInstall& install : installs) names.push_back(install.path.string());
    spdlog::info("[blender-installer] multiple running Blender executables found; candidates={}; selected={}",
                 fmt::join(names, ", "), names.front());
  }
  if (installs.empty()) co_return std::nullopt;
  co_return installs.front();
}

void log_locate_source(std::string_view source, const fs::path& path) {
  spdlog::info("[blender-installer] source={} resolved_exe={}", source, path.string());
}

// A Blender resolved from a running process: later reports say so, and whether it was reached
// through Flatpak's exported launcher.
void tag_running_process_source(const fs::path& path, const LocatorEnvironment& environment) {
  const auto alias = store_alias_path(environment);
  logging::set_blender_install_source_tag(alias && *alias == path);
}

}  // namespace

LocatorEnvironment LocatorEnvironment::from_process() {
  auto variable = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  };
  LocatorEnvironment environment;
  environment.home = variable("HOME");
  const std::string data = variable("XDG_DATA_HOME");
  const std::string config = variable("XDG_CONFIG_HOME");
  environment.xdg_data_home = !data.empty() && data.front() == '/' ? fs::path(data) : environment.home / ".local/share";
  environment.xdg_config_home = !config.empty() && config.front() == '/' ? fs::path(config) : environment.home / ".config";
  const char* search_path = std::getenv("VELLUMO_BLENDER_SEARCH_PATH");
  environment.path_value = search_path != nullptr ? std::string(search_path) : variable("PATH");
  const std::string prefix = variable("VELLUMO_BLENDER_SYSTEM_PREFIX");
  if (!prefix.empty() && prefix.front() == '/') environment.system_prefix = prefix;
  return environment;
}

LocatorServices LocatorServices::system() {
  LocatorServices services;
  services.environment = LocatorEnvironment::from_process();
  services.scan_strict = [] { return process::blender_scanner().scan_strict(); };
  services.probe = [](fs::path path) { return process::probe_version_brief(std::move(path)); };
  return services;
}

bool path_present(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode);
}

bool is_store_path(const fs::path& path) {
  if (path.string().starts_with("/app/")) return true;
  for (const fs::path& part : path) {
    if (part == "flatpak") return true;
  }
  return false;
}

std::optional<fs::path> store_alias_path(const LocatorEnvironment& environment) {
  if (!environment.xdg_data_home.empty()) {
    const fs::path user_export = environment.xdg_data_home / "flatpak/exports/bin" / kFlatpakAppId;
    if (path_present(user_export)) return user_export;
  }
  const fs::path system_export = under_prefix(environment, "/var/lib/flatpak/exports/bin") / kFlatpakAppId;
  if (path_present(system_export)) return system_export;
  return std::nullopt;
}

std::optional<BlenderInstall> existing_override(const std::optional<std::string>& override_text) {
  if (!override_text || override_text->empty()) return std::nullopt;
  if (!names_regular_file(*override_text)) return std::nullopt;
  return BlenderInstall{fs::path(*override_text), std::nullopt};
}

std::vector<fs::path> blender_foundation_roots(const LocatorEnvironment& environment) {
  std::vector<fs::path> roots = {under_prefix(environment, "/opt"), under_prefix(environment, "/usr/local")};
  if (!environment.home.empty()) {
    roots.push_back(environment.home / "Applications");
    roots.push_back(environment.home);
  }
  return roots;
}

std::vector<fs::path> unversioned_candidates(const LocatorEnvironment& environment) {
  std::vector<fs::path> candidates;
  if (!environment.xdg_data_home.empty()) {
    candidates.push_back(environment.xdg_data_home / "Steam/steamapps/common/Blender/blender");
  }
  if (auto found = platform::process::find_program_in_path("blender", environment.path_value)) {
    candidates.emplace_back(*found);
  }
  candidates.push_back(under_prefix(environment, "/usr/bin/blender"));
  candidates.push_back(under_prefix(environment, "/snap/bin/blender"));
  return candidates;
}

std::vector<BlenderInstall> discover_disk_candidates(const LocatorEnvironment& environment) {
  std::vector<BlenderInstall> installs;
  auto add = [&installs](BlenderInstall install) {
    for (const BlenderInstall& known : installs) {
      if (known.path == install.path) return;
    }
    installs.push_back(std::move(install));
  };
  for (const fs::path& root : blender_foundation_roots(environment)) {
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error) continue;
    std::size_t seen = 0;
    for (auto it = entries; it != fs::directory_iterator() && seen < kMaxRootEntries; it.increment(error), ++seen) {
      if (error) break;
      const std::string name = it->path().filename().string();
      const auto rest = strip_blender_prefix(name);
      if (!rest) continue;
      const fs::path executable = it->path() / "blender";
      if (!names_regular_file(executable)) continue;
      add(BlenderInstall{executable, records::blender_folder_version(name)});
    }
  }
  for (const fs::path& candidate : unversioned_candidates(environment)) {
    if (names_regular_file(candidate)) add(BlenderInstall{candidate, std::nullopt});
  }
  sort_installs(installs);
  return installs;
}

std::optional<BlenderInstall> best_disk_install(const LocatorEnvironment& environment) {
  auto installs = discover_disk_candidates(environment);
  if (installs.empty()) return std::nullopt;
  return installs.back();
}

std::optional<BlenderInstall> override_or_disk_install(const std::optional<std::string>& override_text,
                                                       const LocatorEnvironment& environment) {
  if (auto install = existing_override(override_text)) return install;
  return best_disk_install(environment);
}

asio::awaitable<LocateOutcome> locate_blender(std::optional<std::string> override_text, LocatorServices services) {
  const LocatorEnvironment& environment = services.environment;
  const auto alias = store_alias_path(environment);
  LocateOutcome outcome;

  if (auto install = existing_override(override_text)) {
    if (!is_store_path(install->path)) {
      log_locate_source("override", install->path);
      outcome.source = "override";
      outcome.found = std::move(*install);
      co_return outcome;
    }
    if (!alias) {
      outcome.skipped_store_path = install->path;
      co_return outcome;
    }
    auto probe_awaitable = services.probe(*alias);
    const process::VersionBrief brief = co_await std::move(probe_awaitable);
    if (brief.failed) {
      outcome.skipped_store_path = install->path;
      co_return outcome;
    }
    spdlog::info("[blender-installer] override points at a Flatpak package; using the exported launcher {} for {}",
                 alias->string(), install->path.string());
    log_locate_source("override", *alias);
    outcome.source = "override";
    outcome.found = BlenderInstall{*alias, brief.version()};
    co_return outcome;
  }

  auto scanned = co_await services.scan_strict();
  const std::vector<process::RunningBlender> running = scanned.value_or(std::vector<process::RunningBlender>{});
  const bool all_store = !running.empty() && std::all_of(running.begin(), running.end(), [](const auto& entry) {
    return is_store_path(entry.exe_path);
  });
  std::vector<RetainedRunning> retained;
  std::optional<fs::path> skipped;
  for (const process::RunningBlender& entry : running) {
    if (!is_store_path(entry.exe_path)) {
      retained.push_back(RetainedRunning{entry, false});
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    std::string reason = "no exported Flatpak launcher found";
    if (alias) {
      auto probe_awaitable = services.probe(*alias);
      const process::VersionBrief brief = co_await std::move(probe_awaitable);
      if (!brief.failed) {
        spdlog::info("[blender-installer] running Blender is a Flatpak package; using the exported launcher {} for {}",
                     alias->string(), entry.exe_path);
        process::RunningBlender replaced = entry;
        replaced.exe_path = alias->string();
        replaced.version = brief.version();
        retained.push_back(RetainedRunning{std::move(replaced), true});
        continue;
      }
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      reason = fmt::format("exported launcher present but its --version probe failed ({} after {} ms)",
                           process::version_probe_error_word(brief.error), elapsed.count());
    }
    spdlog::info("[blender-installer] skipping Flatpak Blender {}: Vellumo cannot launch it directly and {}",
                 entry.exe_path, reason);
    if (!skipped) skipped = fs::path(entry.exe_path);
  }
  if (all_store && retained.empty()) outcome.skipped_store_path = skipped;

  if (usable_distinct_paths(retained).size() == 1) {
    auto selected = co_await select_running_blender(retained, services);
    if (selected && process::is_supported_version(selected->version)) {
      log_locate_source("running-process", selected->path);
    tag_running_process_source(selected->path, environment);
      outcome.source = "running-process";
      outcome.found = std::move(*selected);
      outcome.skipped_store_path.reset();
      co_return outcome;
    }
  }

  auto disk = discover_disk_candidates(environment);
  if (!disk.empty()) {
    log_locate_source("disk", disk.back().path);
    outcome.source = "disk";
    outcome.found = disk.back();
    outcome.skipped_store_path.reset();
    co_return outcome;
  }

  if (auto selected = co_await select_running_blender(retained, services)) {
    log_locate_source("running-process", selected->path);
    tag_running_process_source(selected->path, environment);
    outcome.source = "running-process";
    outcome.found = std::move(*selected);
    outcome.skipped_store_path.reset();
    co_return outcome;
  }

  std::vector<std::string> searched;
  for (const fs::path& root : blender_foundation_roots(environment)) searched.push_back(root.string());
  for (const fs::path& candidate : unversioned_candidates(environment)) searched.push_back(candidate.string());
  spdlog::info("[blender-installer] source=none override_path={} searched_roots={}",
               override_text && !override_text->empty() ? *override_text : std::string("<none>"),
               fmt::join(searched, ", "));
  co_return outcome;
}

asio::awaitable<std::optional<BlenderInstall>> find_blender(std::optional<std::string> override_text,
                                                            LocatorServices services) {
  auto locate_blender_awaitable = locate_blender(std::move(override_text), std::move(services));
  auto outcome = co_await std::move(locate_blender_awaitable);
  co_return std::move(outcome.found);
}

fs::path blender_config_root(const LocatorEnvironment& environment) {
  return environment.xdg_config_home / "blender";
}

fs::path flatpak_config_root(const LocatorEnvironment& environment) {
  return environment.home / ".var/app" / kFlatpakAppId / "config/blender";
}

fs::path blender_config_root_for(const fs::path& executable, const LocatorEnvironment& environment) {
  return is_store_path(executable) ? flatpak_config_root(environment) : blender_config_root(environment);
}

fs::path blender_version_config_dir(const fs::path& root, std::uint32_t major, std::uint32_t minor) {
  return root / fmt::format("{}.{}", major, minor);
}

}  // namespace vellumo::core::blender::locator
