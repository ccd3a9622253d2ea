// One running copy of the program per user: per configuration folder, whatever data folder it
// uses. The first copy holds a lock on "single-instance.lock" in the configuration folder and
// listens on a socket in the runtime folder, named after the configuration folder; it writes
// that socket's path into the lock file. A later copy reads the path there, hands its command
// line and working folder to the first over the socket and ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webview/webview.h"

namespace vellumo::platform::single_instance {

// A second copy's start: its arguments (the program name first) and its working folder.
struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};

// How long a later copy keeps trying to reach the first, and each exchange's bound.
inline constexpr std::chrono::milliseconds kForwardDeadline{5000};
inline constexpr std::chrono::milliseconds kForwardRetryInterval{20};
inline constexpr std::chrono::milliseconds kExchangeLimit{2000};
// A forwarded start larger than this is refused.
inline constexpr std::size_t kMaxForwardBytes = 1024 * 1024;
// When a start cannot be accepted for want of descriptors or memory, the listener waits this
// long before it tries again (the waiting start stays queued) instead of polling at once.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The first copy: holds the lock and serves later copies until destroyed.
class Primary {
 public:
  ~Primary();
  const std::filesystem::path& socket_path() const;
  // The exit has begun: later copies are no longer handed anything (the socket goes and the
  // lock file is emptied), but the lock stays held until the process ends or executes its
  // restart, so no later copy runs beside one still ending. Destroying the object afterwards
  // leaves the lock to the kernel.
  void keep_lock_to_process_end();
  struct Impl;
  explicit Primary(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// This copy is not the first: its start was handed over.
struct Forwarded {};

using Outcome = std::variant<std::unique_ptr<Primary>, Forwarded>;

// The lock file's name in the configuration folder.
inline constexpr std::string_view kLockFileName = "single-instance.lock";
// The lock file holds one socket path; a longer content is not read.
inline constexpr std::size_t kMaxLockFileBytes = 4096;

// The socket's name for a configuration folder: "si-<first 32 hex digits of its SHA-256>.sock".
std::string instance_name(std::string_view configuration_folder);

// Why no lock was taken. `held_by_another_copy`: another copy holds it but could not be
// handed the start (still starting, or stuck); running beside it is not safe.
struct AcquireFailure {
  std::string text;
  bool held_by_another_copy = false;
};

// Takes the lock of `configuration_folder` (listening in `runtime_folder`), or hands `start` to
// the copy that holds it. A hand-over that is not taken is followed by another try for the lock
// (within `kForwardDeadline`): a holder that died, before or after it accepted the connection,
// leaves the lock to this start once the system has closed its descriptors. `on_second_instance`
// runs on a thread of the listener for each later copy whose "ok" was sent.
std::expected<Outcome, AcquireFailure> acquire(const std::filesystem::path& runtime_folder,
                                               const std::filesystem::path& configuration_folder,
                                               const SecondInstance& start,
                                               std::function<void(SecondInstance)> on_second_instance);

// The framework plug-in "single-instance": on registration it takes the lock of
// `configuration_folder`, listening in the session's runtime folder; a later copy hands over
// its start and ends with status 0, and a copy that finds the lock held but cannot hand over
// ends with status 1 (it must not run beside the first). At the exit the copy stops taking
// later starts and keeps the lock to its very end (see `Primary::keep_lock_to_process_end`): a
// start meanwhile waits for it, within `kForwardDeadline`. The callback runs on the main thread
// with the application. When no folder can be used or the lock file cannot be opened, one line
// is logged and the program runs on without the guard.
webview::Plugin single_instance_plugin(std::filesystem::path configuration_folder, SecondInstance start,
                                       std::function<void(webview::Application&, SecondInstance)> callback);

// This process's start: /proc/self/cmdline and the working folder.
SecondInstance current_start();

}  // namespace vellumo::platform::single_instance
