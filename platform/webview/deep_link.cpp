#include "platform/webview/deep_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error/os_error.h"
#include "common/same_content/same_content.h"

namespace vellumo::platform::webview {

namespace fs = std::filesystem;

namespace {

std::expected<std::optional<std::string>, std::string> read_small_file(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), common::os_error_text(errno)));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot read {}: {}", path.string(), common::os_error_text(error)));
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), limit));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::optional<DeepLinkPaths> deep_link_paths() {
  const char* home = std::getenv("HOME");
  auto folder_of = [&](const char* variable, const char* fallback) -> std::optional<fs::path> {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return fs::path(value);
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return fs::path(home) / fallback;
  };
  auto data = folder_of("XDG_DATA_HOME", ".local/share");
  auto config = folder_of("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return DeepLinkPaths{*data / "applications" / kDeepLinkDesktopFileName, *config / "mimeapps.list"};
}

std::expected<void, std::string> register_deep_link_schemes(const DeepLinkWriter& write) {
  auto paths = deep_link_paths();
  if (!paths) return std::unexpected(std::string("no home folder to register the URL schemes in"));
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(fmt::format("cannot resolve the executable: {}", error.message()));
  if (executable.string().find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(std::string("the executable's path cannot be written into a desktop entry"));
  }
  for (const fs::path& folder : {paths->desktop_file.parent_path(), paths->mimeapps_list.parent_path()}) {
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  }
  // Registered at every start: an entry that is already what would be written stays as it is.
  const std::string entry = deep_link_desktop_entry(executable);
  if (!common::file_holds_exactly(paths->desktop_file, entry)) {
    if (auto written = write(paths->desktop_file, entry); !written) return std::unexpected(written.error());
  }
  auto current = read_small_file(paths->mimeapps_list, kMimeappsListLimit);
  if (!current) return std::unexpected(current.error());
  const std::string updated = update_mimeapps_list(current->value_or(""), kDeepLinkDesktopFileName);
  if (*current && **current == updated) return {};
  return write(paths->mimeapps_list, updated);
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const std::string& argument : arguments) {
    for (std::string_view scheme : kDeepLinkSchemes) {
      if (argument.size() > scheme.size() + 1 && argument.starts_with(scheme) && argument[scheme.size()] == ':') {
        links.push_back(argument);
        break;
      }
    }
  }
  return links;
}

namespace {
struct DeepLinkPluginState {
  bool registered = true;
};
}  // namespace

Plugin deep_link_plugin() {
  Plugin plugin;
  plugin.name = std::string(kDeepLinkPluginName);
  plugin.setup = [](Application& app) -> std::expected<void, std::string> {
    app.try_manage(DeepLinkPluginState{});
    return {};
  };
  return plugin;
}

void deliver_deep_links(Application& app, const std::vector<std::string>& arguments) {
  if (app.try_state<DeepLinkPluginState>() == nullptr) return;
  auto links = deep_links_in(arguments);
  if (links.empty()) return;
  (void)app.emit(kDeepLinkEvent, Json(links));
}

}  // namespace vellumo::platform::webview
