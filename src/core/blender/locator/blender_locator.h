// Which Blender executable to use: the path the user set, else a running Blender, else the
// install folders. Flatpak copies cannot be started by the path a process scan shows; they are
// replaced by Flatpak's exported launcher when it answers a version probe, and skipped otherwise.
//
// System locations are read under `LocatorEnvironment::system_prefix`, so a test sets a folder
// of its own and never sees the machine's Blender.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/blender/process/blender_process.h"

namespace vellumo::core::blender::locator {

namespace asio = boost::asio;
using process::MajorMinor;

using blender::BlenderInstall;

struct LocateOutcome {
  std::optional<BlenderInstall> found;
  // Where it was found: "override", "running-process" or "disk"; empty when not found.
  std::string source;
  // A Flatpak Blender that was seen but cannot be used (NotFound only).
  std::optional<std::filesystem::path> skipped_store_path;
};

// Where the locator looks.
struct LocatorEnvironment {
  std::filesystem::path system_prefix = "/";  // /opt, /usr/local, /usr/bin, /snap/bin, /var/lib/flatpak
  std::filesystem::path home;
  std::filesystem::path xdg_data_home;    // default <home>/.local/share
  std::filesystem::path xdg_config_home;  // default <home>/.config
  std::string path_value;                 // PATH

  // From HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and PATH of this process. Two settings replace
  // the machine's places, so a run (an end-to-end test) sees only the Blender it was given:
  // VELLUMO_BLENDER_SYSTEM_PREFIX (an absolute folder) for `system_prefix`, and
  // VELLUMO_BLENDER_SEARCH_PATH (also when empty) for the PATH that is searched.
  static LocatorEnvironment from_process();
};

// What the locator calls for running processes and versions.
struct LocatorServices {
  LocatorEnvironment environment;
  std::function<asio::awaitable<std::optional<std::vector<process::RunningBlender>>>()> scan_strict;
  process::VersionBriefProbe probe;
  // The real environment, the process-wide scanner and the cached version probe.
  static LocatorServices system();
};

inline constexpr char kFlatpakAppId[] = "org.blender.Blender";

// A path whose entry is there (links not followed) and is not a folder.
bool path_present(const std::filesystem::path& path);
// A Flatpak copy: under "/app/" or with a "flatpak" component.
bool is_store_path(const std::filesystem::path& path);
// Flatpak's exported launcher for Blender (user exports first, then the system's), when present.
std::optional<std::filesystem::path> store_alias_path(const LocatorEnvironment& environment);
// The override as an install (no version) when it names a regular file.
std::optional<BlenderInstall> existing_override(const std::optional<std::string>& override_text);

// The folders searched for "Blender*" entries: /opt, /usr/local, ~/Applications, ~.
std::vector<std::filesystem::path> blender_foundation_roots(const LocatorEnvironment& environment);
// The unversioned places: Steam's copy, `blender` on PATH, /usr/bin/blender, /snap/bin/blender.
std::vector<std::filesystem::path> unversioned_candidates(const LocatorEnvironment& environment);

// Every install on disk, lowest version first; the best is the last.
std::vector<BlenderInstall> discover_disk_candidates(const LocatorEnvironment& environment);
std::optional<BlenderInstall> best_disk_install(const LocatorEnvironment& environment);
std::optional<BlenderInstall> override_or_disk_install(const std::optional<std::string>& override_text,
                                                       const LocatorEnvironment& environment);

asio::awaitable<LocateOutcome> locate_blender(std::optional<std::string> override_text, LocatorServices services);
asio::awaitable<std::optional<BlenderInstall>> find_blender(std::optional<std::string> override_text,
                                                            LocatorServices services);

// Blender's per-user configuration: $XDG_CONFIG_HOME/blender, or Flatpak's own for a Flatpak
// executable (its exported launcher included).
std::filesystem::path blender_config_root(const LocatorEnvironment& environment);
std::filesystem::path flatpak_config_root(const LocatorEnvironment& environment);
std::filesystem::path blender_config_root_for(const std::filesystem::path& executable,
                                              const LocatorEnvironment& environment);
std::filesystem::path blender_version_config_dir(const std::filesystem::path& root, std::uint32_t major,
                                                 std::uint32_t minor);

}  // namespace vellumo::core::blender::locator
