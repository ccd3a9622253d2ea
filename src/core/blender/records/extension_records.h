// Blender extension installer records: where the extension was installed for each Blender
// version (blender-extension-targets.json) and the installed extension's manifest version.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/records/records.h"

namespace vellumo::core::blender::records {

namespace layer = ::vellumo::core::records;

inline constexpr std::string_view kInstallTargetsFileName = "blender-extension-targets.json";

struct InstallTarget {
  std::string module;
  std::string directory;
  friend bool operator==(const InstallTarget&, const InstallTarget&) = default;
};
constexpr auto describe(layer::Tag<InstallTarget>) {
  using R = InstallTarget;
  return layer::record<R>("InstallTarget", layer::field("module", &R::module),
                          layer::field("directory", &R::directory));
}

// Blender version "major.minor" -> where the extension went.
using InstallTargets = std::map<std::string, InstallTarget>;

// The key of a Blender version in the targets file: "4.2".
std::string install_target_key(unsigned major, unsigned minor);

// The targets file's text, indented; fails when a directory is not valid UTF-8.
std::expected<std::string, std::string> write_install_targets(const InstallTargets& targets);

// The targets read from the file. A missing file gives none; a file that cannot be read or
// parsed gives none and the warning the installer logs.
struct LoadedInstallTargets {
  InstallTargets targets;
  std::optional<std::string> warning;
};
LoadedInstallTargets load_install_targets(const std::filesystem::path& file);

// The part of an installed extension's blender_manifest.toml the installer reads.
struct Manifest {
  std::string version;
};
// Reads the manifest from TOML text: a missing `version` gives "missing field `version`".
layer::ReadResult<Manifest> read_blender_manifest(std::string_view toml_text);

}  // namespace vellumo::core::blender::records
