// Installing the Vellumo extension into Blender: the texts the application ships (the extension's
// manifest and the start-up script) and the writer of that script into Blender's configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "platform/process/child_process.h"
#include "src/core/blender/process/blender_process.h"

namespace vellumo::core::blender::installer {

namespace asio = boost::asio;

// The shipped texts, byte for byte (CRLF line breaks).
std::string_view startup_script_text();
std::string_view bundled_manifest_text();

// The first line of code of every start-up script this application writes.
inline constexpr std::string_view kManagedScriptMarker = "# Vellumo auto-enable, managed by the Vellumo desktop app";
// The most bytes of a start-up script that is examined for the marker.
inline constexpr std::uintmax_t kMaxExaminedScriptBytes = 65536;

// <root>/<major>.<minor>/scripts/startup/vellumo_startup.py
std::filesystem::path startup_script_path(const std::filesystem::path& config_root, process::MajorMinor version);

// The first line of Python code, leading white space removed, after empty lines and
// documentation strings; none when there is none.
std::optional<std::string> first_significant_line(std::string_view text);

enum class StartupScriptOutcome { not_written, up_to_date, written };

// Writes the start-up script for `version` when it differs from the shipped text, then removes the
// application's scripts left in other version folders or under other names. Failures are logged
// and reported; they never reach the caller's install result.
StartupScriptOutcome write_startup_script(const std::optional<std::filesystem::path>& config_root,
                                          std::optional<process::MajorMinor> version);

// ---- Extension command runs ------------------------------------------------------------------

// One of Blender's extension commands.
struct ExtensionStep {
  enum class Kind { repo_list, repo_add, install_file };
  Kind kind = Kind::repo_list;
  std::string repo_module;                           // install_file
  std::optional<std::filesystem::path> archive;      // install_file; none: the run's default archive
  static ExtensionStep repo_list() { return {Kind::repo_list, {}, {}}; }
  static ExtensionStep repo_add() { return {Kind::repo_add, {}, {}}; }
  static ExtensionStep install_file(std::string module, std::optional<std::filesystem::path> archive) {
    return {Kind::install_file, std::move(module), std::move(archive)};
  }
};
// "repo-list", "repo-add", "install".
std::string_view extension_step_label(const ExtensionStep& step);
// The arguments: "--command" "extension" and the step's own.
std::vector<std::string> extension_step_arguments(const ExtensionStep& step,
                                                  const std::filesystem::path& default_archive);

// The environment Blender's command line runs with: the inherited one cleared, then HOME,
// TMPDIR, the XDG folders and the proxy variables copied when set.
platform::process::Environment extension_child_environment(const std::function<const char*(const char*)>& read =
                                                               [](const char* name) { return std::getenv(name); });

inline constexpr std::chrono::seconds kExtensionStepTimeout{60};

struct CapturedCommand {
  std::uint32_t exit_code = 0;
  std::optional<int> signal;  // the signal that ended it
  std::string output;
  std::string error_output;
};
struct DeadlineExhausted {};

struct StepRun {
  std::filesystem::path executable;
  std::filesystem::path default_archive;
  ExtensionStep step;
  common::MonotonicTime deadline;
};

// Runs one step with the time left before the deadline (at most 60 s). Past its time-out the
// child's whole process group is killed: "Extension <label> timed out after <n>s". A start
// failure: "Failed to spawn Blender: <system text>".
asio::awaitable<std::variant<CapturedCommand, DeadlineExhausted, std::string>> run_extension_step(
    StepRun run, const common::Clock& clock = common::system_clock());

// ---- Restart required ------------------------------------------------------------------------

// Set when the extension was installed while the same Blender version ran: that Blender must be
// restarted to load it. Each request has a new generation, so clearing an older snapshot leaves a
// newer request pending.
struct RestartRequired {
  bool pending = false;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const RestartRequired&, const RestartRequired&) = default;
};

class RestartRequiredState {
 public:
  // Records a request when `version` is among `running`.
  void note_restart_required(std::optional<process::MajorMinor> version,
                             const std::vector<process::MajorMinor>& running);
  RestartRequired snapshot() const;
  void clear(std::uint64_t generation);

 private:
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  RestartRequired state_;
};
RestartRequiredState& restart_required_record();

// The process-wide record.
void note_restart_required(std::optional<process::MajorMinor> version, const std::vector<process::MajorMinor>& running);
RestartRequired restart_required_state();
void clear_restart_required(std::uint64_t generation);

}  // namespace vellumo::core::blender::installer
