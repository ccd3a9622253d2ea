/*
 * Per-user paths are worked out in layers: one helper picks the data or configuration folder and
 * creates it when missing, and the path functions append fixed names to its result. Asking for a
 * path can therefore create that base folder, but not the subfolders or files named beneath it.
 * The service socket name is separate, coming from an environment variable that is checked once
 * and then kept.
 */
#include "kestrine/config/global_dirs.h"

#include <sys/stat.h>

#include <cstdlib>

#include "kestrine/base/log.h"
#include "kestrine/base/project_dirs.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/wrappers.h"

namespace kestrine::config {

namespace fs = std::filesystem;

namespace {

// The environment variable takes precedence and gets the leaf appended: "/x" with "data" gives
// "/x/data". Without it the leaf only selects between the two project folders and is not appended.
ConfigResult<fs::path> global_dir(const char* leaf) {
  fs::path candidate;
  if (const char* global = std::getenv("KESTRINE_GLOBAL_PATH"); global != nullptr) {
    candidate = fs::path(global) / leaf;
  } else {
    // Both per-user folders must resolve, though only the local one is used.
    auto dirs = base::project_dirs();
    if (!dirs) return std::unexpected(error_set::traced_error("project directory not found"));
    candidate = std::string_view(leaf) == "data" ? base::global_data_dir(*dirs) : base::global_config_dir(*dirs);
  }
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(candidate, ec);
    // Another process may create the folder between the first check and this one, so an error is
    // ignored when a directory is there after all.
    if (ec && !(::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      return std::unexpected(error_set::foreign_into_internal(
          ec, "creating global config dir " + candidate.string(), std::source_location::current()));
    }
  }
  return candidate;
}

}  // namespace


ConfigResult<fs::path> global_data_dir() { return global_dir("data"); }
ConfigResult<fs::path> global_config_dir() { return global_dir("config"); }

ConfigResult<fs::path> global_config_path() {
  auto dir = global_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "config.toml";
}

ConfigResult<fs::path> shared_store_registry_path() {
  auto dir = error_set::with_context<ConfigError>(global_data_dir(), "Unable to get global data dir");
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "stores" / "registry.toml";
}

// The folder's name is the id in hexadecimal, so an id leads to the same place each time. Nothing
// is created under the data folder here.
ConfigResult<fs::path> external_dir(const std::array<std::uint8_t, 16>& id) {
  auto dir = error_set::with_context<ConfigError>(global_data_dir(), "Missing global data directory");
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "external" / base::fmt_hex(id);
}

ConfigResult<fs::path> external_dot_dir(const std::array<std::uint8_t, 16>& id) {
  auto dir = external_dir(id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / ".kestrine";
}

// The optional is empty when the folder cannot be examined, which includes its absence; an error
// is returned only when the path itself cannot be worked out.
ConfigResult<std::optional<fs::path>> existing_external_dot_dir(const std::array<std::uint8_t, 16>& id) {
  auto dir = external_dot_dir(id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  struct stat st;
  if (::stat(dir->c_str(), &st) != 0) return std::optional<fs::path>();
  return std::optional<fs::path>(*dir);
}

// Unset or blank values give the default silently, while an unusable name also logs a warning.
// Surrounding white space is trimmed first, so " svc " gives "svc", but "a/b" and ".." fall back
// to the default.
std::string validate_service_socket_name(const std::optional<std::string>& value) {
  static const std::string kDefault = "kestrine_service";
  if (!value) return kDefault;
  std::string_view v = *value;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.empty()) return kDefault;
  // The explicit length 3 makes the NUL byte part of the searched set; without it the text would
  // end before that byte.
  bool ok = v != "." && v != ".." && v.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (ok) return std::string(v);
  base::kestrine_log(base::LogLevel::Warn, "kestrine::remote",
                     "Ignoring KESTRINE_SERVICE_SOCKET={}: it must name a single file, not a path", v);
  return kDefault;
}

// The environment is read on the first call only. Later changes to the variable have no effect,
// and the returned reference stays valid until the program's static objects are destroyed.
const std::string& service_socket_name() {
  static const std::string name = [] {
    const char* v = std::getenv("KESTRINE_SERVICE_SOCKET");
    return validate_service_socket_name(v ? std::optional<std::string>(v) : std::nullopt);
  }();
  return name;
}

}  // namespace kestrine::config
