/*
 * Starts a Roblox Studio executable, given by the caller or found by searching a versions folder,
 * and reports failures as a `StudioError`. A launch picks the program, hands it to a
 * `ProcessRunner` and lets `run_studio` judge the exit code. The two runners differ in what that
 * code means: one waits for the program's real end, the other answers once the program has
 * started. There is no shared state, but the environment is read when no executable is given.
 */
#include "src/core/plugins/studio/roblox_studio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/os_error/os_error.h"
#include "platform/process/child_process.h"

namespace vellumo::core::plugins::studio {

namespace {

// ENOENT gets its own kind, so a missing program has the same `kind` as a failed search for
// Studio. The errno is kept in `os_code` for both kinds, whereas a failed search leaves it empty.
StudioError os_failure(int errnum) {
  return StudioError{errnum == ENOENT ? StudioError::Kind::not_found : StudioError::Kind::os, errnum,
                     common::os_error_text(errnum)};
}

class SystemProcessRunner final : public ProcessRunner {
 public:
  std::expected<std::uint32_t, StudioError> run(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) override {
    platform::process::ChildSpec spec;
    spec.program = program.string();
    if (spec.program.find('/') == std::string::npos) spec.program = "./" + spec.program;  // never a PATH search
    spec.args = args;
    spec.stdin_mode = platform::process::StdioMode::inherit;
    spec.stdout_mode = platform::process::StdioMode::inherit;
    spec.stderr_mode = platform::process::StdioMode::inherit;
    auto child = platform::process::spawn_child(spec);
    if (!child) {
      // `os_failure` picks the kind from the errno; the spawner's own text then replaces the
      // general one.
      StudioError failure = os_failure(child.error().os_error);
      failure.text = std::move(child.error().text);
      return std::unexpected(std::move(failure));
    }
    const auto status = child->process.wait();
    // An exit code is preferred to a signal; signal 9 becomes 137. If neither is known, the wait
    // counts as failed with ECHILD.
    if (status.code) return static_cast<std::uint32_t>(*status.code);
    if (status.signal) return static_cast<std::uint32_t>(128 + *status.signal);
    return std::unexpected(os_failure(ECHILD));
  }
};

class DetachedProcessRunner final : public ProcessRunner {
 public:
  std::expected<std::uint32_t, StudioError> run(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) override {
    platform::process::ChildSpec spec;
    spec.program = program.string();
    if (spec.program.find('/') == std::string::npos) spec.program = "./" + spec.program;  // never a PATH search
    spec.args = args;
    auto started = platform::process::start_detached(spec);
    if (!started) {
      StudioError failure = os_failure(started.error().os_error);
      failure.text = std::move(started.error().text);
      return std::unexpected(std::move(failure));
    }
    // Means started, not finished: a later crash of the program does not reach `run_studio`.
    return 0u;
  }
};

StudioError not_found() { return StudioError{StudioError::Kind::not_found, std::nullopt, std::string(kStudioNotFound)}; }

}  // namespace

std::unique_ptr<ProcessRunner> system_process_runner() { return std::make_unique<SystemProcessRunner>(); }
std::unique_ptr<ProcessRunner> detached_process_runner() { return std::make_unique<DetachedProcessRunner>(); }

std::string exit_status_text(std::uint32_t code) {
  // With bit 31 set the value is at least 0x80000000, so the hex form has exactly eight digits and
  // fits the buffer. A code such as 137 takes the decimal form.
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

std::optional<std::filesystem::path> local_app_data_folder() {
  // A relative or empty `XDG_STATE_HOME` is ignored and `HOME` is tried instead, which only has to
  // be non-empty.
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
  // A failed `increment` makes this the end iterator, so the search stops there and the best
  // candidate so far is still returned.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto candidate = it->path() / std::string(kStudioExecutableName);
    std::error_code time_error;
    const auto time = std::filesystem::last_write_time(candidate, time_error);
    if (time_error) continue;
    // `best_time` is read only once `best` is set. With times 10, 20 and 20 the third entry wins,
    // because `>=` lets a later equal one replace the earlier.
    if (!best || time >= best_time) {
      best = candidate;
      best_time = time;
    }
  }
  return best;
}

// A runner error passes through unchanged. Exit code 1 becomes `launch Roblox Studio exited with
// status exit code: 1`, with kind `other`.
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
