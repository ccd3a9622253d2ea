// How the running copy is installed, in three short texts that reports carry without a path:
// where the executable lies (`exe_kind`), whether it has the product's own file name
// (`exe_name_class`) and whether the system registers the installation (`install_registration`).
// Computed once per process, at the first use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::updater {

// The product's executable file name here.
inline constexpr std::string_view kCanonicalExecutableName = "vellumo";
// The local application data folder's product folder.
inline constexpr std::string_view kLocalDataFolderName = "Vellumo";

struct InstallFingerprint {
  std::string exe_kind;              // program_files, local_appdata, user_profile, temp, other, unknown
  std::string exe_name_class;        // canonical, noncanonical, unknown
  std::string install_registration;  // present, none, unknown
  friend bool operator==(const InstallFingerprint&, const InstallFingerprint&) = default;
};

// The fingerprint of `executable` (none: the path cannot be had). The roots come from
// `environment`: installed software under /opt, /usr and /usr/local; the local application data
// $XDG_STATE_HOME (default ~/.local/state) joined with "Vellumo"; temporary $TMPDIR and /tmp; the
// user's $HOME. They are tried in that order, the first holding the executable deciding; a root
// holds a path equal to it or continuing it after a "/" (paths compare exactly: this file system
// tells letter cases apart). Nothing here keeps an uninstall registry: the registration is
// "unknown" for a known executable.
InstallFingerprint compute_install_fingerprint(const std::optional<std::string>& executable,
                                               const std::function<const char*(const char*)>& environment);

// The running program's fingerprint, computed at the first call from /proc/self/exe and our
// environment, the same texts at every later call.
const InstallFingerprint& install_fingerprint();

}  // namespace vellumo::core::updater
