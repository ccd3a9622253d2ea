// Quitting and starting Roblox Studio for the restart of the Roblox Studio plugin.
//
// Roblox Studio does not run on this platform: the quit step signals nothing and answers what
// the system's task killer reports when no Studio process runs; the launch step looks for the
// newest Studio in the versions folder under the local application data folder
// ($XDG_STATE_HOME, default ~/.local/state) and starts it through a process runner.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::core::plugins::studio {

inline constexpr std::string_view kStudioExecutableName = "RobloxStudioBeta.exe";
inline constexpr std::string_view kQuitLabel = "request Roblox Studio quit";
inline constexpr std::string_view kLaunchLabel = "launch Roblox Studio";
inline constexpr std::string_view kStudioNotFound = "Roblox Studio executable not found";
// The exit code of the task killer when no process of the name runs.
inline constexpr std::uint32_t kNoMatchingProcessExitCode = 128;

// An I/O failure of a Studio step.
struct StudioError {
  enum class Kind { not_found, other, os };
  Kind kind = Kind::other;
  std::optional<int> os_code;  // for Kind::os
  std::string text;
};

// Starts a program with the standard streams inherited and waits for it to end.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // The program's exit code (128 + the signal number when a signal ended it), or the error of
  // starting or waiting for it.
  virtual std::expected<std::uint32_t, StudioError> run(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args) = 0;
};

// The runner that starts real processes (default signals, empty signal mask).
std::unique_ptr<ProcessRunner> system_process_runner();
// A runner that starts the program detached (it outlives us; nothing waits for it) and answers
// exit code 0 once it has started: Roblox Studio runs until the user closes it, so the launch
// must not wait for it.
std::unique_ptr<ProcessRunner> detached_process_runner();

// "exit code: 1"; with bit 31 set "exit code: 0xc0000005".
std::string exit_status_text(std::uint32_t code);
// The failure of a step whose program ended with `code`: "<label> exited with status <text>".
StudioError exit_status_error(std::string_view label, std::uint32_t code);

// The local application data folder: $XDG_STATE_HOME when absolute, else $HOME/.local/state;
// none when neither is known.
std::optional<std::filesystem::path> local_app_data_folder();
// <local app data>/Roblox/Versions
std::filesystem::path studio_versions_folder(const std::filesystem::path& local_app_data);

// The newest "<entry>/RobloxStudioBeta.exe" of the versions folder by last-write time, the
// later listed winning ties; entries whose candidate cannot be read are passed over.
std::optional<std::filesystem::path> newest_studio_executable(const std::filesystem::path& versions);

// Starts Roblox Studio and waits for it to end: `executable` when given (nothing is looked
// up, not even the environment), else the newest Studio under the local application data
// folder.
std::expected<void, StudioError> launch_roblox_studio(
    ProcessRunner& runner, const std::optional<std::filesystem::path>& executable);
// Starts the newest Studio under `local_app_data` ("Roblox Studio executable not found" when
// the folder is unknown, cannot be listed or holds no candidate).
std::expected<void, StudioError> launch_newest_studio(
    ProcessRunner& runner, const std::optional<std::filesystem::path>& local_app_data);
// Starts `program` and turns a non-zero exit code into the launch failure.
std::expected<void, StudioError> run_studio(ProcessRunner& runner, const std::filesystem::path& program);

}  // namespace vellumo::core::plugins::studio
