// Installing the Vellumo extension into Blender: the texts the application ships (the extension's
// manifest and the start-up script) and the writer of that script into Blender's configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <variant>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "platform/process/child_process.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/records/records.h"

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

// ---- Install status --------------------------------------------------------------------------

// Sends an event to the front end; an error text when it could not.
using StatusEmitter = std::function<std::expected<void, std::string>(std::string_view name, const records::Json& payload)>;

// Remembers `status` as the last install status and emits it as "blender-install-status"; an
// emit failure is logged and reported, never returned.
void publish_install_status(const records::InstallStatus& status, const StatusEmitter& emit);
// The last published status; none before the first.
std::optional<records::InstallStatus> last_install_status();

// None when the copy of the extension in `folder` has `expected_version` and the current bridge
// protocol; otherwise the problem.
std::optional<std::string> inspect_installed_extension(const std::filesystem::path& folder,
                                                       std::string_view expected_version);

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

// ---- Setup coordinator -------------------------------------------------------------------------

// What a setup run needs: the caller's handle, carried opaquely.
struct SetupRequest {
  std::shared_ptr<void> handle;
};

class SetupCoordinator;

// Held by the opener of an in-flight period; releasing it while armed (normal end, error or
// exception unwinding through it) closes the period.
class SetupGuard {
 public:
  SetupGuard() = default;
  explicit SetupGuard(SetupCoordinator& coordinator) : coordinator_(&coordinator) {}
  SetupGuard(SetupGuard&& other) noexcept : coordinator_(std::exchange(other.coordinator_, nullptr)) {}
  SetupGuard& operator=(SetupGuard&&) = delete;
  ~SetupGuard();
  bool armed() const { return coordinator_ != nullptr; }
  void disarm() { coordinator_ = nullptr; }

 private:
  SetupCoordinator* coordinator_ = nullptr;
};

// The one gate of setup runs and plugin extension installs: the in-flight period, the newest
// follow-up request (at most two follow-ups per period) and the executables already handled.
class SetupCoordinator {
 public:
  static constexpr std::uint8_t kMaxReruns = 2;
  // An armed guard when the gate was free; none when another run holds it (the request, if any,
  // becomes the pending follow-up).
  std::optional<SetupGuard> begin_setup(std::optional<SetupRequest> request);
  // The follow-up to run now, or none: then the period is closed and the guard disarmed.
  std::optional<SetupRequest> take_pending_setup(SetupGuard& guard);
  void finish_setup(SetupGuard guard) { (void)guard; }
  void record_attempted_path(const std::filesystem::path& executable);
  bool was_attempted(const std::filesystem::path& executable) const;
  bool in_flight() const;

 private:
  friend class SetupGuard;
  void reset_locked();
  void close_period();

  mutable std::mutex mutex_;
  std::optional<SetupRequest> pending_;
  std::optional<common::MonotonicTime> last_admission_;
  std::set<std::filesystem::path> attempted_paths_;
  bool in_flight_ = false;
  std::uint8_t reruns_ = 0;
  std::uint8_t accepted_count_ = 0;
};
SetupCoordinator& setup_coordinator();

// The versions of the Blender processes running now (those with a known version, in scan order);
// a running Blender is logged and reported, since it may write its preferences back over the
// install's --enable.
asio::awaitable<std::vector<process::MajorMinor>> check_gui_open_during_install(
    process::BlenderScanner& scanner = process::blender_scanner());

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
