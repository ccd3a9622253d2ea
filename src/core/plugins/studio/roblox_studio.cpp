#include "src/core/plugins/studio/roblox_studio.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/os_error/os_error.h"

extern char** environ;

namespace vellumo::core::plugins::studio {

namespace {

StudioError os_failure(int errnum) {
  return StudioError{errnum == ENOENT ? StudioError::Kind::not_found : StudioError::Kind::os, errnum,
                     common::os_error_text(errnum)};
}

class SystemProcessRunner final : public ProcessRunner {
 public:
  std::expected<std::uint32_t, StudioError> run(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) override {
    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv_text.front().c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (started != 0) return std::unexpected(os_failure(started));

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(os_failure(errno));
    }
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    return static_cast<std::uint32_t>(status);
  }
};

StudioError not_found() { return StudioError{StudioError::Kind::not_found, std::nullopt, std::string(kStudioNotFound)}; }

}  // namespace

std::unique_ptr<ProcessRunner> system_process_runner() { return std::make_unique<SystemProcessRunner>(); }

std::string exit_status_text(std::uint32_t code) {
  if ((code & 0x80000000u) != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(code);
}

StudioError exit_status_error(std::string_view label, std::uint32_t code) {
  return StudioError{StudioError::Kind::other, std::nullopt,
                     std::string(label) + " exited with status " + exit_status_text(code)};
}

std::expected<void, StudioError> quit_roblox_studio() {
  return std::unexpected(exit_status_error(kQuitLabel, kNoMatchingProcessExitCode));
}

std::optional<std::filesystem::path> local_app_data_folder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "state";
  }
  return std::nullopt;
}

std::filesystem::path studio_versions_folder(const std::filesystem::path& local_app_data) {
  return local_app_data / "Roblox" / "Versions";
}

std::optional<std::filesystem::path> newest_studio_executable(const std::filesystem::path& versions) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(versions, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> best;
  std::filesystem::file_time_type best_time;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto candidate = it->path() / std::string(kStudioExecutableName);
    std::error_code time_error;
    const auto time = std::filesystem::last_write_time(candidate, time_error);
    if (time_error) continue;
    if (!best || time >= best_time) {
      best = candidate;
      best_time = time;
    }
  }
  return best;
}

std::expected<void, StudioError> run_studio(ProcessRunner& runner, const std::filesystem::path& program) {
  auto code = runner.run(program, {});
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code != 0) return std::unexpected(exit_status_error(kLaunchLabel, *code));
  return {};
}

std::expected<void, StudioError> launch_newest_studio(
    ProcessRunner& runner, const std::optional<std::filesystem::path>& local_app_data) {
  if (!local_app_data) return std::unexpected(not_found());
  auto found = newest_studio_executable(studio_versions_folder(*local_app_data));
  if (!found) return std::unexpected(not_found());
  return run_studio(runner, *found);
}

std::expected<void, StudioError> launch_roblox_studio(
    ProcessRunner& runner, const std::optional<std::filesystem::path>& executable) {
  if (executable) return run_studio(runner, *executable);
  return launch_newest_studio(runner, local_app_data_folder());
}

}  // namespace vellumo::core::plugins::studio
