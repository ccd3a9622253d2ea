/*
 * Turns on the MCP switch in Studio's numbered settings files and tracks whether a running Studio
 * must restart to pick it up. set_studio_mcp_switch probes, edits the files under the state's
 * mutex and derives its result from the counts it gathered. The pending restart is remembered as a
 * pid in StudioSwitchState, and it lapses once a later probe no longer sees that pid. A separate
 * cache with its own mutex spares callers repeated process scans.
 */
#include "src/core/plugins/studio/studio_switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json_reader/json_reader.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/plugins/store/plugin_store.h"

namespace vellumo::core::plugins::studio {

namespace fs = std::filesystem;

StudioSwitchState& studio_switch_state() {
  static StudioSwitchState state;
  return state;
}

fs::path studio_settings_folder(const fs::path& local_app_data) {
  return local_app_data / "Roblox" / "AssistantSettings";
}

bool is_studio_settings_file_name(const std::string& name) {
  if (!name.ends_with(".json")) return false;
  // The name "12345.json" passes, while ".json" and "12a.json" do not. A leftover
  // "12345.json.tmp-77" fails the suffix test, so a temporary file is not taken for settings.
  const std::string_view stem(name.data(), name.size() - 5);
  return !stem.empty() && std::ranges::all_of(stem, [](char c) { return c >= '0' && c <= '9'; });
}

StudioProbe StudioProbeCache::probe(const std::function<StudioProbe()>& fresh, const common::Clock& clock) {
  // The lock is held while `fresh` runs, so simultaneous callers wait and share one scan; `fresh`
  // must not call back into this cache. The age counts from before the scan: an answer stamped at
  // 10.0 s is reused until just before 12.0 s.
  std::lock_guard lock(mutex_);
  const auto now = clock.monotonic_now();
  if (cached_ && now - cached_->first < kStudioProbeCacheAge) return cached_->second;
  StudioProbe answer = fresh();
  cached_ = std::pair(now, answer);
  return answer;
}

void StudioProbeCache::clear() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

StudioProbeCache& studio_probe_cache() {
  static StudioProbeCache cache;
  return cache;
}

StudioProbe probe_roblox_studio_cached(const common::Clock& clock) {
  return studio_probe_cache().probe([] { return probe_roblox_studio(); }, clock);
}

void forget_owed_studio_restart(StudioSwitchState& state) {
  std::lock_guard lock(state.mutex);
  state.restart_owed_by.reset();
}

namespace {

// Writes `text` to `<file>.tmp-<pid>` (never through a link) and moves it over `file`.
std::expected<void, std::error_code> write_settings_file(const fs::path& file, const std::string& text) {
  // The temporary sits beside its target, hence in the same folder, and the pid keeps two
  // processes from writing to the same one.
  const fs::path temporary = file.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t written = 0;
  std::error_code error;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // An interrupted write stored nothing, so the same range is tried again; a short write
    // advances `written` and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::error_code(errno, std::generic_category());
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushing before the move keeps a crash from leaving the settings name on a file whose contents
  // never reached the disk.
  if (!error && ::fsync(fd) != 0) error = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !error) error = std::error_code(errno, std::generic_category());
  if (!error) {
    if (auto moved = fs_atomic::replace_with_retry(temporary, file); !moved) error = moved.error();
  }
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(error);
  }
  return {};
}

}  // namespace

StudioSwitchResult set_studio_mcp_switch(const std::optional<fs::path>& local_app_data,
                                         const std::function<StudioProbe()>& probe, StudioSwitchState& state) {
  using Kind = StudioSwitchResult::Kind;
  if (!local_app_data) return StudioSwitchResult{Kind::sign_in_needed};
  const fs::path folder = studio_settings_folder(*local_app_data);
  // Probed before the lock is taken, so a slow process scan does not block others who need the
  // state.
  const StudioProbe probed = probe();

  std::lock_guard lock(state.mutex);
  state.last_probe = probed;
  // The marker survives only while the same process runs: owed by 410 and now seeing 522, or
  // nothing, clears it.
  if (!(probed.running && state.restart_owed_by && *state.restart_owed_by == probed.pid))
    state.restart_owed_by.reset();

  StudioSwitchResult result;
  std::size_t candidates = 0;
  bool write_failed = false;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    spdlog::debug("[plugins] Roblox Studio settings directory is unavailable: {}", error.message());
  } else {
    std::size_t seen = 0;
    for (auto it = entries; it != fs::directory_iterator() && seen < kMaxStudioSettingsEntries;
         it.increment(error), ++seen) {
      if (error) break;
      const fs::path file = it->path();
      if (!is_studio_settings_file_name(file.filename().string())) continue;
      // Counted before reading, so a file that is unreadable or not a JSON object ends in
      // `unchanged`, not `sign_in_needed`, and is left untouched.
      ++candidates;
      auto text = read_regular_file(file, kMaxStudioSettingsFileBytes);
      if (!text) continue;
      auto parsed = common::json_reader::parse_strict<nlohmann::json>(*text);
      if (!parsed || !parsed->is_object()) continue;
      nlohmann::json& document = *parsed;
      auto server = document.find("mcp-server");
      if (server != document.end() && server->is_object()) {
        auto enabled = server->find("enabled");
        // Already on: skipping the write keeps files_changed at real edits, so no needless restart
        // becomes owed.
        if (enabled != server->end() && enabled->is_boolean() && enabled->get<bool>()) continue;
      }
      // A value that is not an object, as in {"mcp-server": 5}, is replaced; an existing object
      // keeps its other keys.
      if (server == document.end() || !server->is_object()) document["mcp-server"] = nlohmann::json::object();
      document["mcp-server"]["enabled"] = true;
      if (auto written = write_settings_file(file, document.dump(4)); !written) {
        spdlog::warn("[plugins] could not update the Roblox Studio MCP switch: {}", written.error().message());
        write_failed = true;
      } else {
        ++result.files_changed;
      }
    }
  }

  if (probed.running && result.files_changed > 0) state.restart_owed_by = probed.pid;
  // A failed write outranks successful ones: two files edited and one failed gives `write_failed`
  // with files_changed at 2.
  if (candidates == 0) result.kind = Kind::sign_in_needed;
  else if (write_failed) result.kind = Kind::write_failed;
  else if (result.files_changed == 0) result.kind = Kind::unchanged;
  else {
    result.kind = Kind::changed;
    result.changed_while_running = probed.running;
  }
  // Can be true with `unchanged` too, when an earlier edit is still waiting for the same process
  // to restart.
  result.restart_pending = state.restart_owed_by && state.last_probe.running &&
                           *state.restart_owed_by == state.last_probe.pid;
  return result;
}

}  // namespace vellumo::core::plugins::studio
