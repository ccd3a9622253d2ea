#include "src/core/updater/install_fingerprint.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/text/utf8.h"

namespace vellumo::core::updater {

namespace {

// `root` without trailing "/"; empty when nothing is left.
std::string root_form(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

bool under(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

InstallFingerprint compute_install_fingerprint(const std::optional<std::string>& executable,
                                               const std::function<const char*(const char*)>& environment) {
  if (!executable || executable->empty()) return {"unknown", "unknown", "unknown"};
  const auto variable = [&environment](const char* name) -> std::string {
    const char* value = environment ? environment(name) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
  };
  const std::string home = variable("HOME");
  std::string state = variable("XDG_STATE_HOME");
  if (state.empty() && !home.empty()) state = root_form(home) + "/.local/state";
  struct Kind {
    std::string_view name;
    std::vector<std::string> roots;
  };
  std::vector<Kind> kinds{
      {"program_files", {"/opt", "/usr", "/usr/local"}},
      {"local_appdata", {state.empty() ? std::string() : root_form(state) + "/" + std::string(kLocalDataFolderName)}},
      {"temp", {variable("TMPDIR"), "/tmp"}},
      {"user_profile", {home}},
  };
  InstallFingerprint fingerprint{"other", "unknown", "unknown"};
  for (const Kind& kind : kinds) {
    bool matched = false;
    for (const std::string& root : kind.roots) matched = matched || under(*executable, root_form(root));
    if (matched) {
      fingerprint.exe_kind = std::string(kind.name);
      break;
    }
  }
  const auto slash = executable->rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(*executable)
                                                           : std::string_view(*executable).substr(slash + 1);
  if (!name.empty() && common::text::is_valid_utf8(name)) {
    fingerprint.exe_name_class = name == kCanonicalExecutableName ? "canonical" : "noncanonical";
  }
  return fingerprint;
}

const InstallFingerprint& install_fingerprint() {
  static const InstallFingerprint fingerprint = [] {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return compute_install_fingerprint(error ? std::nullopt : std::optional<std::string>(executable.string()),
                                       [](const char* name) { return std::getenv(name); });
  }();
  return fingerprint;
}

}  // namespace vellumo::core::updater
