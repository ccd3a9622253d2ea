#include "src/app/system_commands.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "platform/process/child_process.h"
#include "platform/process/desktop_open.h"
#include "src/app/factory_reset.h"
#include "src/app/mcp_servers_state.h"
#include "src/app/logging_setup.h"
#include "src/core/app/settings.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::app {

namespace fs = std::filesystem;

namespace {

// The whole log is read only up to this size (the writer rotates at 5 MiB).
constexpr std::uint64_t kMaxLogReadBytes = 64u << 20;

std::expected<fs::path, std::string> current_log_file(platform::webview::Application& app) {
  auto folder = core::app::get_tovra_data_folder_path();
  if (!folder) return std::unexpected(folder.error());
  return resolve_log_file(*folder / kLogsFolderName, app.config().version);
}

std::expected<void, std::string> start_file_manager(const std::string& path) {
  return platform::process::open_with_desktop_handler(path);
}

}  // namespace

fs::path resolve_log_file(const fs::path& logs_folder, std::string_view version) {
  const fs::path candidate = logs_folder / log_file_name(version);
  std::error_code error;
  if (fs::exists(candidate, error)) return candidate;
  const fs::path fallback = logs_folder / "app.log";
  if (fs::exists(fallback, error)) return fallback;
  return candidate;
}

std::expected<std::string, std::string> read_log_file(const fs::path& log_file) {
  std::error_code error;
  if (!fs::exists(log_file, error)) return std::unexpected(std::string("Log file not found"));
  const int fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_os_error_text());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string text = common::last_os_error_text();
      ::close(fd);
      return std::unexpected(text);
    }
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > kMaxLogReadBytes) {
      ::close(fd);
      return std::unexpected(common::os_error_text(EFBIG));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!common::text::is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

std::expected<std::string, std::string> read_redacted_log_tail_of(const fs::path& log_file) {
  const int fd = ::open(log_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_os_error_text());
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const std::string text = common::last_os_error_text();
    ::close(fd);
    return std::unexpected(text);
  }
  if (status.st_size == 0) {
    ::close(fd);
    return std::unexpected(std::string("Log file is empty"));
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(status.st_size), kRedactedLogTailBytes);
  std::string bytes(n, '\0');
  std::size_t done = 0;
  const off_t start = status.st_size - static_cast<off_t>(n);
  while (done < n) {
    const ssize_t got = ::pread(fd, bytes.data() + done, n - done, start + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const std::string text = got == 0 ? std::string("failed to fill whole buffer") : common::last_os_error_text();
      ::close(fd);
      return std::unexpected(text);
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return core::logging::redact_text(common::text::to_valid_utf8(bytes));
}

std::string plain_explorer_path(std::string_view path) {
  constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
  if (path.starts_with(kUncPrefix)) return "\\\\" + std::string(path.substr(kUncPrefix.size()));
  if (path.starts_with(kVerbatimPrefix)) return std::string(path.substr(kVerbatimPrefix.size()));
  return std::string(path);
}

std::expected<std::string, std::string> read_logs(platform::webview::Application& app) {
  auto file = current_log_file(app);
  if (!file) return std::unexpected(file.error());
  return read_log_file(*file);
}

std::expected<std::string, std::string> read_redacted_log_tail(platform::webview::Application& app) {
  auto file = current_log_file(app);
  if (!file) return std::unexpected(file.error());
  return read_redacted_log_tail_of(*file);
}

std::expected<void, std::string> open_file_explorer(const std::string& path) {
  auto opened = start_file_manager(plain_explorer_path(path));
  if (!opened) return std::unexpected(fmt::format("Failed to open file explorer: {}", opened.error()));
  return {};
}

std::expected<void, std::string> open_app_directory() {
  auto folder = core::app::app_data_dir_or_error();
  if (!folder) return std::unexpected(fmt::format("Failed to open app directory: {}", folder.error()));
  auto opened = start_file_manager(folder->string());
  if (!opened) return std::unexpected(fmt::format("Failed to open app directory: {}", opened.error()));
  return {};
}

void relaunch(platform::webview::Application& app) { app.request_restart(); }

void factory_reset(platform::webview::Application& app, std::optional<bool> keep_app_data,
                   std::optional<bool> keep_models_and_configs) {
  FactoryResetSteps steps;
  steps.close_windows = [&app] {
    for (const auto& settings : app.config().windows) {
      if (auto window = app.get_window(settings.label)) {
        if (auto closed = window->close(); !closed) spdlog::warn("Failed to close window: {}", settings.label);
      }
    }
  };
  steps.data_folder = [] { return core::app::get_tovra_data_folder_path(); };
  steps.shutdown_mcp_servers = [&app] { stop_mcp_servers_for_reset_blocking(app); };
  steps.cleanup_own_mcp_lock_files = [&app] { return remove_own_mcp_lock_files(app); };
  steps.reset_data_folder_setting = [] {
    core::app::AppConfiguration configuration;
    configuration.data_folder = core::app::default_data_folder_path();
    return core::app::update_app_configuration(configuration);
  };
  // The restart is marked before the windows' close is handled on the main thread, so the
  // loop that ends with the last window ends as a restart.
  steps.restart = [&app] { app.request_restart(); };
  run_factory_reset(steps, keep_app_data.value_or(false), keep_models_and_configs.value_or(false));
}

bool is_library_available(const std::string& library) {
  // Only a library name is looked up the loader's way; a path (or a NUL) is never loaded.
  if (library.empty() || library.find('/') != std::string::npos || library.find('\0') != std::string::npos) {
    spdlog::info("Library {} is not available: {}", library, "not a library name");
    return false;
  }
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    spdlog::info("Library {} is not available: {}", library, reason != nullptr ? reason : "unknown error");
    return false;
  }
  ::dlclose(handle);
  return true;
}

std::expected<std::string, std::string> debug_trigger_panic() {
#ifdef VELLUMO_DEBUG_TOOLS
  // The thread fails alone: its failure is caught at its top and filed as an error report,
  // and the application goes on.
  std::thread([] {
    try {
      throw std::runtime_error("[debug] Sentry self-test: panic in a background thread");
    } catch (const std::exception& error) {
      spdlog::error("{}", error.what());
      core::logging::report_handled_error("debug", "panic", error.what());
    }
  }).detach();
  return std::string("Panic triggered in a background thread");
#else
  return std::unexpected(std::string("debug tools disabled in this build"));
#endif
}

}  // namespace vellumo::app

namespace vellumo::app {

std::optional<std::string> read_env_flag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !common::text::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = common::text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vellumo::app
