// One running copy of the program per runtime folder and data folder. The first copy holds a
// lock file and listens on a socket beside it, both in the runtime folder and named after the
// data folder; a later copy hands its command line and working folder to the first over that
// socket and ends.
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
  struct Impl;
  explicit Primary(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// This copy is not the first: its start was handed over.
struct Forwarded {};

using Outcome = std::variant<std::unique_ptr<Primary>, Forwarded>;

// The file names for a data folder: "si-<first 32 hex digits of its SHA-256>" + ".lock"/".sock".
std::string instance_name(std::string_view data_folder);

// Takes the lock for `data_folder` in `runtime_folder`, or hands `start` to the copy that holds
// it. `on_second_instance` runs on a thread of the listener for each later copy.
std::expected<Outcome, std::string> acquire(const std::filesystem::path& runtime_folder, std::string_view data_folder,
                                            const SecondInstance& start,
                                            std::function<void(SecondInstance)> on_second_instance);

// The framework plug-in "single-instance": on registration it takes the lock for `data_folder`
// in the user's runtime folder; a later copy hands over its start and ends with status 0. The
// callback runs on the main thread with the application. When the runtime folder is refused or
// the lock cannot be taken, one line is logged and the program runs on without the guard.
webview::Plugin single_instance_plugin(std::string data_folder, SecondInstance start,
                                       std::function<void(webview::Application&, SecondInstance)> callback);

// This process's start: /proc/self/cmdline and the working folder.
SecondInstance current_start();

}  // namespace vellumo::platform::single_instance
