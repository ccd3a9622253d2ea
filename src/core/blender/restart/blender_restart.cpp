/*
 * Restarts a running Blender with its scene: finds the install, scans for processes, tries to save
 * over the bridge, picks a scene to reopen, requests the quit, waits and launches again. The main
 * coroutine reaches the outside through replaceable callables, whose system version is wired here
 * to the free functions. Saving has to come before quitting because the bridge needs a live
 * Blender, and the launch comes after the wait so that it does not overlap a process told to quit.
 * Scanned pids travel with their start time and executable, because a pid alone can come to name
 * another process.
 */
#include "src/core/blender/restart/blender_restart.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "common/async/race.h"
#include "common/async/timer.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "platform/process/child_process.h"
#include "platform/process/process_identity.h"
#include "src/core/blender/bridge/shared_connection.h"
#include "src/core/blender/extensions/blender_extensions.h"
#include "common/async/close_on_exec_socket.h"
#include "src/core/checkpoints/commands/untitled_scene.h"
#include "src/core/logging/blender_launch/blender_launch.h"
#include "src/core/logging/blender_report_scopes.h"

namespace vellumo::core::blender::restart {

namespace fs = std::filesystem;

namespace {

// Meant for logs and result texts: a path with invalid UTF-8 comes out changed, so the relaunch is
// given the path itself.
std::string lossy_text(const fs::path& path) { return common::text::to_valid_utf8(path.string()); }

// The error code overload turns a missing or unreadable path into false instead of an exception.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Pids 12 and 34 give "[12, 34]"; an empty list gives "[]".
std::string pid_list(const std::vector<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, ", ")); }

// The path with its links resolved, or as given when it cannot be resolved.
std::string resolved_path(const std::string& path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical.string();
}

RestartBlenderError restart_error(records::RestartErrorCode code, std::string message) {
  return RestartBlenderError{code, std::move(message)};
}

}  // namespace

// The launcher runs only once an install is found, and its own failure text reaches the caller
// unchanged.
asio::awaitable<std::expected<void, std::string>> open_blender(std::optional<std::string> stored_path,
                                                               locator::LocatorServices services, Launcher launch) {
  auto find_blender_awaitable = locator::find_blender(std::move(stored_path), std::move(services));
  auto install = co_await std::move(find_blender_awaitable);
  if (!install) co_return std::unexpected(std::string(kBlenderNotFoundText));
  co_return launch(install->path);
}

// ---- Saving the scene ------------------------------------------------------------------------

asio::awaitable<bool> probe_bridge_listener(std::string host, std::uint16_t port) {
  // True is kept for a plain refusal, the answer that shows nothing is listening on the port. An
  // accepted connection, a timeout or another error gives false, so the caller still tries to
  // save.
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) co_return false;  // not an address we probe: not refused
  asio::ip::tcp::socket socket(executor);
  if (common::async::open_close_on_exec(socket, address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4())) {
    co_return false;  // no socket to probe with: not refused
  }
  // The connect and the timer race, with index 0 for the connect. Without the timer, a host that
  // never answers would hold the restart up for as long as the system's own connect timeout.
  asio::steady_timer timer(executor, kListenerProbeTimeout);
  auto connecting = socket.async_connect(asio::ip::tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = common::async::race(std::move(connecting), std::move(waiting));
  auto outcome = co_await std::move(raced);
  if (outcome.winner != 0) co_return false;  // timed out
  const auto [connect_error] = *outcome.first;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return connect_error == asio::error::connection_refused;
}

// A confirmed restart does not touch the bridge at all, so its result is never marked saved; the
// caller relies on that to choose the forced quit. Otherwise the port is probed first, and only a
// refusal skips the save attempt.
asio::awaitable<SceneSaveResult> save_scene_for_restart(const SceneBridge& bridge, bool confirmed) {
  std::optional<std::string> skip;
  if (confirmed) {
    skip = "confirmed";
  } else {
    auto [host, port] = co_await bridge.bridge_endpoint();
    auto refusing = bridge.listener_refused(std::move(host), port);
    if (co_await std::move(refusing)) skip = "listener_refused";
  }
  if (skip) {
    spdlog::info("[blender-restart] save_skipped_reason={}", *skip);
    co_return SceneSaveResult{std::nullopt, false, skip};
  }

  spdlog::info("[blender-restart] attempting to save the active Blender scene");
  auto saved_at = [&]() -> asio::awaitable<std::expected<fs::path, std::string>> {
    auto info = co_await bridge.get_info();
    if (!info) co_return std::unexpected(std::move(info.error()));
    // A scene that is already clean is not written again, but it must have a path, since there
    // would be nothing to reopen without one.
    if (info->is_saved == true) {
      if (!info->filepath) co_return std::unexpected(std::string("Blender reported a clean scene without a path"));
      co_return fs::path(*info->filepath);
    }
    // A dirty scene with a path is saved in place, so the path reported before the save is also
    // the one to reopen.
    if (info->filepath) {
      spdlog::info("[blender-restart] saving dirty scene to {}", *info->filepath);
      auto written = co_await bridge.save();
      if (!written) co_return std::unexpected(std::move(written.error()));
      co_return fs::path(*info->filepath);
    }
    auto managed = bridge.untitled_scene_path();
    if (!managed) co_return std::unexpected(std::string("Could not resolve a managed path for the untitled scene"));
    spdlog::info("[blender-restart] saving untitled scene to managed path {}", managed->string());
    const std::string text = managed->string();
    // The path goes to Blender as text in the call's parameters, so one that is not UTF-8 is
    // refused before the call is made.
    if (!common::text::is_valid_utf8(text)) {
      co_return std::unexpected(fmt::format("blend path is not valid UTF-8: {}", lossy_text(*managed)));
    }
    checkpoints::bridge::log_bridge_delivery_uncertain("save_as_mainfile");
    auto writing = bridge.save_as(text);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // A success answer is not enough here: the caller quits Blender on the strength of this
    // result, so the file must really exist.
    if (!names_regular_file(*managed)) {
      co_return std::unexpected(fmt::format("Blender reported success but no file was written to {}", text));
    }
    co_return *managed;
  };
  auto path = co_await saved_at();
  if (!path) {
    spdlog::warn("[blender-restart] scene save unavailable: {}", path.error());
    // The error text stays in the log. The caller gets an empty result, looks in the recent files
    // for a scene and asks for confirmation before it quits anything.
    co_return SceneSaveResult{};
  }
  spdlog::info("[blender-restart] scene is saved: {}", path->string());
  co_return SceneSaveResult{std::move(*path), true, std::nullopt};
}

// The callables hold the connection by reference, so it must outlive the bridge and every call
// still in progress.
SceneBridge SceneBridge::over(SharedBlenderConnection& connection) {
  SceneBridge bridge;
  bridge.bridge_endpoint = [&connection]() -> asio::awaitable<std::pair<std::string, std::uint16_t>> {
    // The endpoint is fixed when the connection is made: a link held past the longest wait does
    // not hold the restart up.
    const auto wait = longest_lock_wait(connection);
    auto guard = co_await connection.lock.lock_for(connection.clock, wait);
    co_return std::pair{connection.settings.host, connection.settings.port};
  };
  bridge.listener_refused = [](std::string host, std::uint16_t port) {
    return probe_bridge_listener(std::move(host), port);
  };
  bridge.get_info = [&connection] { return checkpoints::bridge::bridge_get_info(connection); };
  bridge.save = [&connection] { return checkpoints::bridge::save_scene_via_bridge(connection); };
  bridge.save_as = [&connection](std::string path) -> asio::awaitable<std::expected<void, std::string>> {
    records::Value params = records::Value::object();
    params["filepath"] = std::move(path);
    std::string type = "save_as_mainfile";
    auto checkpoint_bridge_call_awaitable = checkpoints::bridge::checkpoint_bridge_call(
        connection, std::move(type), std::move(params));
    auto answer = co_await std::move(checkpoint_bridge_call_awaitable);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The content of a good answer is dropped; the caller checks for the written file instead.
    co_return std::expected<void, std::string>{};
  };
  bridge.untitled_scene_path = [] { return checkpoints::untitled_scene_path(); };
  return bridge;
}

// ---- Choosing the scene to reopen ------------------------------------------------------------

std::optional<fs::path> read_recent_files_entry(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // At most kRecentFilesMaxBytes are read. A shorter file sets the end and fail flags, which is
  // normal here, so gcount gives the real length and only bad() counts as a read error.
  std::string text(kRecentFilesMaxBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at the text size, and start then moves past it and stops
    // the loop. For "\n/a.blend\n" the first round finds an empty line and sets start to 1; the
    // second takes positions 1 to 8.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const auto line = common::text::trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const fs::path path{std::string(line)};
    // The first line with text decides. If its file is gone the result is empty, and later lines
    // are not tried.
    if (names_regular_file(path)) return path;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> find_recent_scene(std::optional<MajorMinor> running_version, const fs::path& config_root,
                                          const std::optional<std::string>& blender_user_config) {
  // A non-empty override is final: its list is read directly, and the version folders are not
  // consulted even when it yields nothing. An empty value counts as unset.
  if (blender_user_config && !blender_user_config->empty()) {
    return read_recent_files_entry(fs::path(*blender_user_config) / "recent-files.txt");
  }
  if (config_root.empty()) return std::nullopt;
  std::optional<fs::path> version_folder;
  // The folder of the running version comes first; without a version, or without a folder for it,
  // the newest one is used. Only the folder's existence counts, so a missing list inside it does
  // not lead on to another version.
  if (running_version) {
    const fs::path folder =
        locator::blender_version_config_dir(config_root, running_version->first, running_version->second);
    std::error_code error;
    if (fs::is_directory(folder, error)) version_folder = folder;
  }
  if (!version_folder) {
    auto newest = extensions::find_newest_version_folder(config_root);
    if (!newest) return std::nullopt;
    version_folder = newest->path;
  }
  return read_recent_files_entry(*version_folder / "config" / "recent-files.txt");
}

// ---- Quitting and waiting --------------------------------------------------------------------

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> partition_running_blenders(
    const std::vector<RunningBlender>& running, const fs::path& target, bool forced) {
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> others;
  const std::string target_path = resolved_path(target.string());
  const bool target_is_store = locator::is_store_path(target);
  // A process matches by its resolved executable path, or when it and the target are both store
  // paths, even different ones. With pid 10 running the target and pid 20 an unrelated build, a
  // forced call gives {10} and {20}. An unforced call gives {} and {10, 20}, because matches are
  // set apart only for a forced quit.
  for (const RunningBlender& entry : running) {
    const bool matches = resolved_path(entry.exe_path) == target_path ||
                         (target_is_store && locator::is_store_path(fs::path(entry.exe_path)));
    (forced && matches ? targets : others).push_back(entry.pid);
  }
  return {std::move(targets), std::move(others)};
}

std::vector<std::uint32_t> request_quit(const std::vector<RunningBlender>& processes, bool forced) {
  std::vector<std::uint32_t> signalled;
  std::vector<std::uint32_t> asked;
  for (const RunningBlender& entry : processes) {
    asked.push_back(entry.pid);
    // Only the process the scan saw: the pid, its start time and its executable.
    auto now = platform::process::probe_identity(entry.pid);
    // A pid can be reused between scan and signal. If pid 4100 was scanned with start ticks 880
    // and now shows 950, it is another process and gets no signal. Ticks of 0 leave nothing to
    // compare, so that entry is passed over too.
    if (!now || entry.start_ticks == 0 || now->start_ticks != entry.start_ticks) {
      spdlog::warn("[blender-restart] pid {} is no longer the scanned Blender; leaving it alone", entry.pid);
      continue;
    }
    platform::process::ProcessIdentity recorded = *now;
    // The identity handed on carries the scanned executable, not the one just probed. A process
    // that execs another program keeps its pid and start time, so the executable is the part that
    // would tell the two apart.
    recorded.exe = entry.exe_path;
    // SIGKILL cannot be handled, so Blender gets no chance to save or clean up; SIGTERM leaves it
    // room to close by itself. A refused or failed signal is logged, and the loop goes on to the
    // next process.
    auto sent = platform::process::signal_verified_process(recorded, forced ? SIGKILL : SIGTERM);
    if (!sent) {
      if (sent.error().refusal == platform::process::SignalRefusal::failed) {
        spdlog::warn("[blender-restart] failed to signal pid {}: {}", entry.pid,
                     std::error_code(sent.error().os_error, std::generic_category()).message());
      } else {
        spdlog::warn("[blender-restart] pid {} is no longer the scanned Blender; leaving it alone", entry.pid);
      }
      continue;
    }
    signalled.push_back(entry.pid);
  }
  if (forced) {
    spdlog::info("[blender-restart] forced quit requested for pids {} (user confirmed restart without saving)",
                 pid_list(asked));
  } else {
    spdlog::info("[blender-restart] polite quit requested for pids {}", pid_list(asked));
  }
  // Holds the pids that were really signalled, while the log lines above list all those asked for,
  // including any passed over.
  return signalled;
}

asio::awaitable<bool> wait_for_exit(std::vector<std::uint32_t> pids, std::function<PidLiveness(std::uint32_t)> liveness,
                                    const common::Clock& clock,
                                    std::function<asio::awaitable<void>(std::chrono::nanoseconds)> pause) {
  // The deadline uses the monotonic clock, so a change of the system time neither shortens nor
  // stretches the wait.
  const auto deadline = clock.monotonic_now() + kExitWait;
  std::deque<std::uint32_t> queue(pids.begin(), pids.end());
  // The queue rotates: with pids 10 and 20 both alive, 10 is probed and moved behind 20, then
  // comes a pause, then 20 is probed. There is thus one pause for each live answer, not for each
  // round. A pid found gone leaves for good without a pause, and an empty list succeeds at once.
  while (!queue.empty()) {
    const std::uint32_t pid = queue.front();
    queue.pop_front();
    if (liveness(pid) == PidLiveness::NotRunning) continue;
    queue.push_back(pid);  // alive, or unanswered: counted as alive
    // Checked after the probe, so a process that exits during the last pause still counts as gone.
    // One live answer past the deadline ends the wait for all of them.
    if (clock.monotonic_now() >= deadline) {
      spdlog::warn("[blender-restart] Blender remained alive after {}s; leaving it running", kExitWait.count());
      co_return false;
    }
    co_await pause(kExitPollPause);
  }
  spdlog::info("[blender-restart] all original Blender processes exited");
  co_return true;
}

std::string file_name_for_log(const std::optional<fs::path>& path) {
  if (!path) return "<none>";
  // Only the last component is shown: "/opt/blender/blender" gives "blender", while
  // "/opt/blender/" has an empty file name and gives "<unnamed>".
  const fs::path name = path->filename();
  if (name.empty()) return "<unnamed>";
  return lossy_text(name);
}

// ---- The restart -----------------------------------------------------------------------------

RestartServices RestartServices::system(SharedBlenderConnection& connection) {
  RestartServices services;
  services.find_blender = [](std::optional<std::string> stored) {
    return locator::find_blender(std::move(stored), locator::LocatorServices::system());
  };
  services.scan_strict = [] { return process::blender_scanner().scan_strict(); };
  services.pid_is_alive = [](std::uint32_t pid) { return process::pid_is_alive(static_cast<std::int32_t>(pid)); };
  services.request_quit = [](const std::vector<RunningBlender>& processes, bool forced) {
    // Inside a member function the bare name would find the field of the same name first, so the
    // namespace is needed to reach the free function. The same holds for find_recent_scene below.
    return restart::request_quit(processes, forced);
  };
  services.launch = [](const fs::path& executable, const std::optional<fs::path>& scene) {
    std::optional<std::string> argument;
    if (scene) argument = scene->string();
    return logging::launch_blender_with(executable, argument);
  };
  services.find_recent_scene = [](std::optional<MajorMinor> running_version, const fs::path& executable) {
    const auto environment = locator::LocatorEnvironment::from_process();
    const char* user_config = std::getenv("BLENDER_USER_CONFIG");
    std::optional<std::string> override_folder;
    if (user_config != nullptr) override_folder = user_config;
    fs::path root;
    // With no config home the root stays empty, and find_recent_scene then gives nothing unless
    // the override folder is set.
    if (!environment.xdg_config_home.empty()) root = locator::blender_config_root_for(executable, environment);
    return restart::find_recent_scene(running_version, root, override_folder);
  };
  services.pause = [](std::chrono::nanoseconds duration) {
    return common::async::sleep_for(common::system_clock(), duration);
  };
  // The bridge keeps a reference to the connection, so the connection must outlive these services.
  services.scene = SceneBridge::over(connection);
  return services;
}

asio::awaitable<std::expected<RestartOutcome, RestartBlenderError>> restart_blender_with_save(
    std::optional<std::string> stored_path, bool confirmed, RestartServices services) {
  using Code = records::RestartErrorCode;
  auto finding = services.find_blender(std::move(stored_path));
  auto install = co_await std::move(finding);
  if (!install) co_return std::unexpected(restart_error(Code::blender_not_found, kBlenderNotFoundText));

  auto scanned = co_await services.scan_strict();
  // A failed scan must not pass for an empty one, or the branch below would launch a second
  // Blender beside one that is running.
  if (!scanned) {
    spdlog::warn("[blender-restart] process scan unavailable; refusing to restart");
    co_return std::unexpected(restart_error(Code::scan_unavailable, kScanUnavailableText));
  }
  const std::vector<RunningBlender> running = std::move(*scanned);

  if (running.empty()) {
    spdlog::info("[blender-restart] Blender is not running; launching it");
    auto launched = services.launch(install->path, std::nullopt);
    if (!launched) co_return std::unexpected(restart_error(Code::launch_failed, std::move(launched.error())));
    co_return RestartOutcome{records::RestartLaunched{}};
  }

  // The highest version among the running processes picks the config folder for the recent files.
  // Pairs compare by major and then minor, so {4, 2} beats {3, 6}; entries without a version are
  // left out.
  std::optional<MajorMinor> running_version;
  for (const RunningBlender& entry : running) {
    if (entry.version && (!running_version || *entry.version > *running_version)) running_version = entry.version;
  }

  const SceneSaveResult save = co_await save_scene_for_restart(services.scene, confirmed);

  std::optional<fs::path> scene = save.scene_path;
  // The fallback runs before the confirmation check, so the question to the user can already name
  // the scene that would be reopened.
  if (!scene) {
    scene = services.find_recent_scene(running_version, install->path);
    if (scene) {
      spdlog::info("[blender-restart] recent-files fallback selected: {}", scene->string());
    } else {
      spdlog::warn("[blender-restart] no valid recent scene path was found");
    }
  }
  std::optional<std::string> scene_text;
  if (scene) scene_text = lossy_text(*scene);

  // Returns before any process is signalled, so Blender keeps running with its unsaved work. A
  // further call with confirmed set skips the save and goes on to the forced quit.
  if (!save.saved && !confirmed) {
    spdlog::warn("[blender-restart] confirmation required because the scene could not be saved: {}",
                 save.skip_reason.value_or("save_failed"));
    co_return RestartOutcome{records::RestartNeedsConfirmation{scene_text}};
  }

  const bool forced_quit = confirmed && !save.saved;
  spdlog::info("[blender-restart] requesting quit: forced_quit={}", forced_quit);

  auto [targets, others] = partition_running_blenders(running, install->path, forced_quit);
  // Turns pids back into scan entries, because request_quit needs the start time and executable as
  // well as the pid.
  const auto entries_of = [&running](const std::vector<std::uint32_t>& pids) {
    std::vector<RunningBlender> entries;
    for (const RunningBlender& entry : running) {
      if (std::find(pids.begin(), pids.end(), entry.pid) != pids.end()) entries.push_back(entry);
    }
    return entries;
  };

  // Holds the processes that must be gone before the relaunch. After a forced quit these are the
  // matching ones only: the others got no signal, and waiting for them would run into the
  // deadline. In the other branch it is the whole scan, since all of them were asked to close.
  std::vector<RunningBlender> waited;
  if (!targets.empty()) {
    waited = entries_of(targets);
    services.request_quit(waited, true);
    if (!others.empty()) {
      spdlog::info("[blender-restart] left {} other Blender instance(s) running: pids {}", others.size(),
                   pid_list(others));
    }
  } else {
    // Reached by a confirmed restart when no process matched the install. None of them is killed
    // then; they get the polite request below, just as after a successful save.
    if (forced_quit) {
      const bool target_is_store = locator::is_store_path(install->path);
      const auto store_count =
          static_cast<std::size_t>(std::count_if(running.begin(), running.end(), [](const RunningBlender& entry) {
            return locator::is_store_path(fs::path(entry.exe_path));
          }));
      spdlog::warn(
          "[blender-restart] forced quit requested but no running Blender matched the target {}; closing politely "
          "(target_is_store={} running_count={} running_store_count={})",
          file_name_for_log(install->path), target_is_store, running.size(), store_count);
      logging::report_forced_quit_no_match(target_is_store, running.size(), store_count);
    }
    if (!others.empty()) services.request_quit(entries_of(others), false);
    waited = running;
  }

  // A scanned process counts as exited once its pid names no process or another process.
  const auto liveness = [&services, &waited](std::uint32_t pid) {
    const PidLiveness answer = services.pid_is_alive(pid);
    // Only a plain alive answer needs the start time check; a pid that is gone or could not be
    // queried is passed on as answered. With unknown start ticks the alive answer stands.
    if (answer != PidLiveness::Alive) return answer;
    for (const RunningBlender& entry : waited) {
      if (entry.pid != pid || entry.start_ticks == 0) continue;
      const auto ticks = platform::process::running_process_start_ticks(pid);
      if (!ticks || *ticks != entry.start_ticks) return PidLiveness::NotRunning;
    }
    return answer;
  };
  std::vector<std::uint32_t> waited_pids;
  for (const RunningBlender& entry : waited) waited_pids.push_back(entry.pid);
  // The liveness callable refers to services and waited, which stay in this coroutine's frame
  // until the wait ends; waited must not change meanwhile.
  auto step = wait_for_exit(std::move(waited_pids), liveness, *services.clock, services.pause);
  if (!co_await std::move(step)) {
    co_return RestartOutcome{records::RestartStillRunning{}};
  }

  // The file is checked again just before use, since it may have vanished during the wait. Without
  // it Blender is launched with no scene instead of a dead path.
  std::optional<fs::path> passed;
  if (scene && names_regular_file(*scene)) passed = scene;
  spdlog::info("[blender-restart] relaunching {} with scene {}", file_name_for_log(install->path),
               file_name_for_log(passed));
  auto launched = services.launch(install->path, passed);
  // The processes waited for have exited by now, so a failed launch leaves them closed and the
  // caller gets the launcher's error text.
  if (!launched) co_return std::unexpected(restart_error(Code::launch_failed, std::move(launched.error())));
  co_return RestartOutcome{records::RestartRestarted{scene_text, save.saved}};
}

}  // namespace vellumo::core::blender::restart
