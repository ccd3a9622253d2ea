#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "common/text/ascii.h"
#include "src/core/blender/process/blender_process.h"
#include "src/core/blender/records/blender_helpers.h"
#include "utils/ports/ports.h"

namespace vellumo::core::blender::process {

namespace {

constexpr std::chrono::seconds kCacheWindow{5};
constexpr std::chrono::seconds kFallbackWindow{15};

bool within_whole_seconds(common::MonotonicTime from, common::MonotonicTime to, std::chrono::seconds window) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from) < window;
}

bool is_blender_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return common::text::iequals(name, "blender") || common::text::iequals(name, "blender.exe");
}

std::vector<std::string> path_components(const std::string& path) {
  std::vector<std::string> components;
  for (const auto& part : std::filesystem::path(path)) components.push_back(part.string());
  return components;
}

}  // namespace

std::vector<RunningBlender> select_blender_rows(const std::vector<ProcessRow>& rows, std::uint32_t own_pid,
                                                const std::set<std::uint32_t>& self_launched) {
  std::vector<RunningBlender> found;
  for (const ProcessRow& row : rows) {
    const std::string path(common::text::trim(row.exe));
    if (path.empty() || !is_blender_file_name(path)) continue;
    if (row.parent_pid == own_pid && !self_launched.contains(row.pid)) {
      spdlog::info("[blender-status] ignoring self-spawned Blender child in process scan: {}", path);
      continue;
    }
    found.push_back(RunningBlender{path, std::nullopt, row.pid, row.start_ticks, row.uid});
  }
  return found;
}

bool SelfLaunchedRegistry::register_pid(std::uint32_t pid, common::BootTime started) {
  std::lock_guard lock(mutex_);
  auto same = [pid](const auto& entry) { return entry.first == pid; };
  if (std::find_if(pids_.begin(), pids_.end(), same) != pids_.end()) return false;
  pids_.emplace_back(pid, started);
  if (pids_.size() > kMaxEntries) pids_.erase(pids_.begin());
  return true;
}

std::set<std::uint32_t> SelfLaunchedRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::set<std::uint32_t> pids;
  for (const auto& entry : pids_) pids.insert(entry.first);
  return pids;
}

std::vector<blender::SelfLaunch> SelfLaunchedRegistry::launches() const {
  std::lock_guard lock(mutex_);
  std::vector<blender::SelfLaunch> launches;
  for (const auto& [pid, started] : pids_) launches.push_back(blender::SelfLaunch{pid, started, PidLiveness::Unknown});
  return launches;
}

BlenderScanner::BlenderScanner(TableSource table, VersionBriefProbe prober, const common::Clock& clock,
                               std::uint32_t own_pid)
    : table_(std::move(table)), prober_(std::move(prober)), clock_(clock), own_pid_(own_pid) {}

std::vector<blender::SelfLaunch> BlenderScanner::self_launches(
    const std::function<PidLiveness(std::int64_t)>& liveness) const {
  auto launches = self_launched_.launches();
  for (auto& launch : launches) launch.liveness = liveness(static_cast<std::int64_t>(launch.pid));
  return launches;
}

void BlenderScanner::register_self_launched_blender(std::uint32_t pid, const std::string& executable) {
  if (self_launched_.register_pid(pid, clock_.boot_now())) {
    spdlog::info("[blender-status] counting self-launched Blender (pid {}) as the user's Blender: {}", pid, executable);
  }
}

std::size_t BlenderScanner::scans_run() const {
  std::lock_guard lock(mutex_);
  return scans_run_;
}

std::optional<std::vector<RunningBlender>> BlenderScanner::fallback_locked(common::MonotonicTime now) const {
  if (last_result_ && last_success_ && within_whole_seconds(*last_success_, now, kFallbackWindow)) {
    spdlog::debug("[blender-status] process scan timed out; using last successful scan");
    return last_result_;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::vector<RunningBlender>>> BlenderScanner::scan(bool allow_recent_fallback) {
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.monotonic_now();
    if (last_attempt_ && within_whole_seconds(*last_attempt_, now, kCacheWindow)) {
      if (!last_result_) co_return std::nullopt;
      if (last_success_ && *last_success_ >= *last_attempt_) co_return last_result_;
      if (allow_recent_fallback) co_return fallback_locked(now);
      co_return std::nullopt;
    }
    ++scans_run_;
  }
  std::optional<std::vector<RunningBlender>> fresh;
  if (auto rows = table_()) {
    fresh = select_blender_rows(*rows, own_pid_, self_launched_.snapshot());
    for (RunningBlender& running : *fresh) {
      auto probing = prober_(running.exe_path);
      const VersionBrief brief = co_await std::move(probing);
      if (!brief.failed) {
        running.version = MajorMinor{brief.major, brief.minor};
      } else if (auto inferred = records::blender_version_from_components(path_components(running.exe_path))) {
        spdlog::warn(
            "[blender-status] version {}.{} inferred from running-process path {} is unverified because the "
            "executable version probe failed",
            inferred->first, inferred->second, running.exe_path);
      }
    }
  }
  std::lock_guard lock(mutex_);
  const auto now = clock_.monotonic_now();
  last_attempt_ = now;
  if (fresh) {
    last_success_ = now;
    last_result_ = fresh;
    co_return fresh;
  }
  if (allow_recent_fallback) co_return fallback_locked(now);
  co_return std::nullopt;
}

BlenderScanner& blender_scanner() {
  // VELLUMO_BLENDER_PROCESS_SCOPE (an absolute folder) keeps only the running processes whose
  // executable lies below it, as VELLUMO_BLENDER_SEARCH_PATH and VELLUMO_BLENDER_SYSTEM_PREFIX do
  // for the disk: a program started by the tests must not pick up a Blender someone else runs on
  // the same machine.
  static const std::string scope = [] {
    const char* value = std::getenv("VELLUMO_BLENDER_PROCESS_SCOPE");
    std::string folder = value != nullptr && value[0] == '/' ? value : "";
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
  }();
  static BlenderScanner scanner(
      [] {
        auto rows = read_process_table();
        if (rows && !scope.empty()) {
          std::erase_if(*rows, [](const ProcessRow& row) { return !row.exe.starts_with(scope); });
        }
        return rows;
      },
      [](std::filesystem::path path) { return probe_version_brief(std::move(path)); }, common::system_clock(),
      static_cast<std::uint32_t>(getpid()));
  return scanner;
}

std::optional<std::string> port_listener_names(std::uint16_t port) {
  const auto names = utils::ports::port_owner_names(port);
  std::string joined;
  for (const std::string& name : names) {
    const auto trimmed = common::text::trim(name);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += ',';
    joined += trimmed;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace vellumo::core::blender::process
