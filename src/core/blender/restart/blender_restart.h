// Starting and restarting Blender for the user.
//
// A restart locates the Blender to use, scans what runs, saves the open scene through the bridge
// when it can (or asks for confirmation when it cannot), asks the running Blender processes to
// quit (politely with SIGTERM, or with SIGKILL when the user confirmed a restart without saving,
// then only the processes of the located executable), waits up to 15 seconds for them to exit and
// starts the located Blender again with the scene. A process is signalled only while it is still
// the one the scan saw: same start time and executable, checked through a pidfd.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "src/core/blender/locator/blender_locator.h"
#include "src/core/blender/records/blender_records.h"
#include "src/core/blender/types/process_calls.h"
#include "src/core/checkpoints/bridge/scene_requests.h"

namespace vellumo::core::blender {
class SharedBlenderConnection;
}

namespace vellumo::core::blender::restart {

namespace asio = boost::asio;
using records::RestartBlenderError;
using records::RestartOutcome;

inline constexpr char kBlenderNotFoundText[] = "Vellumo could not find Blender in the usual install folders.";
inline constexpr char kScanUnavailableText[] = "Could not check whether Blender is running on this computer.";
inline constexpr std::chrono::seconds kExitWait{15};
inline constexpr std::chrono::milliseconds kExitPollPause{250};
inline constexpr std::chrono::seconds kListenerProbeTimeout{3};
// The most bytes of recent-files.txt that are read.
inline constexpr std::size_t kRecentFilesMaxBytes = 1 << 20;

using Launcher = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// Finds the Blender to use (the stored path first) and starts another instance of it, detached.
asio::awaitable<std::expected<void, std::string>> open_blender(std::optional<std::string> stored_path,
                                                               locator::LocatorServices services, Launcher launch);

// ---- Saving the scene ------------------------------------------------------------------------

struct SceneSaveResult {
  std::optional<std::filesystem::path> scene_path;
  bool saved = false;
  std::optional<std::string> skip_reason;  // "confirmed" or "listener_refused"
};

// What the save asks of the bridge.
struct SceneBridge {
  // The bridge's host and port, copied from the shared connection's settings.
  std::function<asio::awaitable<std::pair<std::string, std::uint16_t>>()> bridge_endpoint;
  // True only when the connection attempt was refused.
  std::function<asio::awaitable<bool>(std::string host, std::uint16_t port)> listener_refused;
  std::function<asio::awaitable<std::expected<checkpoints::bridge::BlenderFileInfo, std::string>>()> get_info;
  std::function<asio::awaitable<std::expected<void, std::string>>()> save;
  std::function<asio::awaitable<std::expected<void, std::string>>(std::string path)> save_as;
  std::function<std::optional<std::filesystem::path>()> untitled_scene_path;
  // Over the shared connection, its scene requests and the untitled-scene path of the user.
  static SceneBridge over(SharedBlenderConnection& connection);
};

// Never fails: a failure is an unsaved result without a path.
asio::awaitable<SceneSaveResult> save_scene_for_restart(const SceneBridge& bridge, bool confirmed);

// True only when a TCP connection to host:port is refused within 3 seconds.
asio::awaitable<bool> probe_bridge_listener(std::string host, std::uint16_t port);

// ---- Choosing the scene to reopen ------------------------------------------------------------

// The first non-empty line (trimmed) of the file, when it names an existing regular file; later
// lines are never considered.
std::optional<std::filesystem::path> read_recent_files_entry(const std::filesystem::path& file);

// Blender's recent-files list: "<BLENDER_USER_CONFIG>/recent-files.txt" when that variable is set
// and not empty; otherwise "<version folder>/config/recent-files.txt" under `config_root`, the
// version folder being the running version's when it exists, else the newest one.
std::optional<std::filesystem::path> find_recent_scene(std::optional<MajorMinor> running_version,
                                                       const std::filesystem::path& config_root,
                                                       const std::optional<std::string>& blender_user_config);

// ---- Quitting and waiting --------------------------------------------------------------------

// Not forced: every pid is left to the polite quit (`others`). Forced: the processes whose
// executable is the target (by exact realpath, or both Flatpak copies) are `targets`, the rest
// `others`; scan order is kept.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> partition_running_blenders(
    const std::vector<RunningBlender>& running, const std::filesystem::path& target, bool forced);

// Signals each process (SIGKILL when forced, else SIGTERM) only while it is the one the scan saw;
// a process gone or replaced is left alone. Answers the pids signalled.
std::vector<std::uint32_t> request_quit(const std::vector<RunningBlender>& processes, bool forced);

// True once every pid probes NotRunning; false when one is still Alive or Unknown after 15 s.
asio::awaitable<bool> wait_for_exit(std::vector<std::uint32_t> pids, std::function<PidLiveness(std::uint32_t)> liveness,
                                    const common::Clock& clock,
                                    std::function<asio::awaitable<void>(std::chrono::nanoseconds)> pause);

// "<none>", the last component, or "<unnamed>".
std::string file_name_for_log(const std::optional<std::filesystem::path>& path);

// ---- The restart -----------------------------------------------------------------------------

struct RestartServices {
  std::function<asio::awaitable<std::optional<BlenderInstall>>(std::optional<std::string>)> find_blender;
  std::function<asio::awaitable<std::optional<std::vector<RunningBlender>>>()> scan_strict;
  std::function<PidLiveness(std::uint32_t)> pid_is_alive;
  // Answers the pids signalled.
  std::function<std::vector<std::uint32_t>(const std::vector<RunningBlender>&, bool forced)> request_quit;
  // Starts the executable, with the scene as its single argument when given, detached.
  std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                 const std::optional<std::filesystem::path>&)>
      launch;
  std::function<std::optional<std::filesystem::path>(std::optional<MajorMinor>,
                                                     const std::filesystem::path& executable)>
      find_recent_scene;
  // A fixed pause of the exit wait.
  std::function<asio::awaitable<void>(std::chrono::nanoseconds)> pause;
  SceneBridge scene;
  const common::Clock* clock = &common::system_clock();
  // The real locator, strict scan, liveness, verified signals, launcher, files and bridge.
  static RestartServices system(SharedBlenderConnection& connection);
};

asio::awaitable<std::expected<RestartOutcome, RestartBlenderError>> restart_blender_with_save(
    std::optional<std::string> stored_path, bool confirmed, RestartServices services);

}  // namespace vellumo::core::blender::restart
