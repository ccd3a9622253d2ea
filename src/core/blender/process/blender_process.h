// Blender processes: the version of a Blender executable (read from its "--version" output and
// cached per path after a success), the scan of the Blender processes running on the machine
// (read from /proc, cached for five seconds with a fifteen-second fallback for lenient callers)
// and the liveness of one process id (kill(pid, 0), cached for five seconds).
//
// Every child started here is bounded: past its time-out its whole process group is killed and
// reaped, so a hung Blender never outlives the run that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "platform/process/child_process.h"
#include "platform/process/process_table.h"
#include "src/core/blender/types/process_calls.h"

namespace vellumo::core::blender::process {

namespace asio = boost::asio;

// The shared records of the Blender side (one definition each, in `types`).
using blender::BusyLevel;
using blender::is_supported_version;
using blender::MajorMinor;
using blender::PidLiveness;
using blender::RunningBlender;

// ---- Bounded runs with captured output ------------------------------------------------------

// The most standard-output bytes a bounded run keeps; the rest is read and dropped.
inline constexpr std::size_t kCapturedOutputMaxBytes = 1 << 20;
// How long a captured run reads on after its child ended, for output a descendant still holds.
inline constexpr std::chrono::milliseconds kOutputDrainLimit{200};

struct CapturedRun {
  platform::process::ExitStatus status;
  std::string output;        // standard output, cut at kCapturedOutputMaxBytes
  std::string error_output;  // standard error when captured, cut likewise
  bool output_cut = false;   // the cap ended the output (its last line ended at a cut)
  bool error_output_cut = false;
};
// Appends one read of a captured stream to `into`, within `cap` bytes in all. The read the cap
// cuts (true) ends the text at a cut, as a line assembler ends a line its bound cuts: the line the
// cap halves is redacted whole and its last word masked (or the value the redaction ran up to the
// cut masked on), so that nothing that reads the output (a parse, an install's tail or excerpt, a
// report's detail) sees a piece of a secret the cap halved; the whole lines before it stay as the
// child wrote them. A read that finds the text at the cap is cut at its start. `cut` is kept over
// the reads of one stream: once a read was cut nothing more is appended (the cap counts what was
// taken in, not what the redaction left, so the rest of a halved line never follows its mask) and
// the answer stays true.
bool append_captured(std::string& into, bool& cut, std::string_view bytes, std::size_t cap = kCapturedOutputMaxBytes);

struct CapturedRunError {
  enum class Kind { spawn_failed, timed_out };
  Kind kind = Kind::spawn_failed;
  std::string text;  // the system's text of a failed start
};

// Starts `spec` with standard output (and, when asked, standard error) on a pipe, standard input
// and the other stream on /dev/null, reads its output and waits for its end, all within `limit`
// on `clock`. Past the limit the child's process group is killed and reaped before the answer.
asio::awaitable<std::expected<CapturedRun, CapturedRunError>> run_captured(platform::process::ChildSpec spec,
                                                                         const common::Clock& clock,
                                                                         std::chrono::nanoseconds limit,
                                                                         bool capture_error_output = false);

// ---- Version probe --------------------------------------------------------------------------

struct BlenderVersion {
  std::string raw;  // the leading run of digits and dots, e.g. "4.2.3"
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend bool operator==(const BlenderVersion&, const BlenderVersion&) = default;
};

enum class VersionProbeError { timeout, spawn_error, nonzero_exit, parse_error };
// "timeout", "spawn_error", "nonzero_exit", "parse_error".
std::string_view version_probe_error_word(VersionProbeError error);

// The first line "Blender <version>" of a "--version" output, or none.
std::optional<BlenderVersion> parse_version_output(std::string_view output);

inline constexpr std::chrono::seconds kVersionProbeTimeout{2};

// One uncached run of `<executable> --version` within `limit`.
asio::awaitable<std::expected<BlenderVersion, VersionProbeError>> run_version_probe(std::filesystem::path executable,
                                                                                   std::chrono::nanoseconds limit,
                                                                                   const common::Clock& clock);

// The per-path cache of successful probes (keys are the paths as given). Failures are never kept.
class VersionProbeCache {
 public:
  std::optional<BlenderVersion> find(const std::string& path) const;
  void store(const std::string& path, BlenderVersion version);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, BlenderVersion>> entries_;
};
VersionProbeCache& version_probe_cache();

// Cache first, else `run_version_probe` with 2 seconds; a success is stored.
asio::awaitable<std::expected<BlenderVersion, VersionProbeError>> probe_blender_version(
    std::filesystem::path executable, const common::Clock& clock = common::system_clock(),
    VersionProbeCache& cache = version_probe_cache());

struct VersionBrief {
  bool failed = false;
  VersionProbeError error = VersionProbeError::spawn_error;  // meaningful when failed
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::optional<MajorMinor> version() const {
    return failed ? std::nullopt : std::optional<MajorMinor>(MajorMinor{major, minor});
  }
};
asio::awaitable<VersionBrief> probe_version_brief(std::filesystem::path executable,
                                                  const common::Clock& clock = common::system_clock(),
                                                  VersionProbeCache& cache = version_probe_cache());

using VersionBriefProbe = std::function<asio::awaitable<VersionBrief>(std::filesystem::path)>;

// ---- Process scan ----------------------------------------------------------------------------

// The machine's process table (from /proc).
using platform::process::ProcessRow;
using platform::process::read_process_table;

// The Blender rows of a process table: executable file name "blender" or "blender.exe" (ASCII
// case ignored); the application's own Blender children are dropped unless registered as
// launched for the user. Each keeps its row's start ticks and owner.
std::vector<RunningBlender> select_blender_rows(const std::vector<ProcessRow>& rows, std::uint32_t own_pid,
                                                const std::set<std::uint32_t>& self_launched);

// The ids of the Blender processes the application started for the user, with when each was
// started (at most 32, oldest evicted first).
class SelfLaunchedRegistry {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  // False when the pid was already registered (its start time stays the first one).
  bool register_pid(std::uint32_t pid, common::BootTime started = {});
  std::set<std::uint32_t> snapshot() const;
  // The launches, oldest first (liveness left Unknown).
  std::vector<blender::SelfLaunch> launches() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, common::BootTime>> pids_;
};

// The process scan with its cache. One process-wide instance serves the application
// (`blender_scanner`); tests build their own over a fake table, prober and clock.
class BlenderScanner {
 public:
  using TableSource = std::function<std::optional<std::vector<ProcessRow>>()>;
  BlenderScanner(TableSource table, VersionBriefProbe prober, const common::Clock& clock, std::uint32_t own_pid);

  // The running Blender processes; none when the scan is unavailable.
  asio::awaitable<std::optional<std::vector<RunningBlender>>> scan(bool allow_recent_fallback);
  asio::awaitable<std::optional<std::vector<RunningBlender>>> scan_strict() { return scan(false); }
  asio::awaitable<std::optional<std::vector<RunningBlender>>> scan_lenient() { return scan(true); }

  void register_self_launched_blender(std::uint32_t pid, const std::string& executable);
  std::size_t scans_run() const;
  // The launches of ours, each with its liveness as `liveness` tells it.
  std::vector<blender::SelfLaunch> self_launches(const std::function<PidLiveness(std::int64_t)>& liveness) const;
  const common::Clock& clock() const { return clock_; }

 private:
  std::optional<std::vector<RunningBlender>> fallback_locked(common::MonotonicTime now) const;

  TableSource table_;
  VersionBriefProbe prober_;
  const common::Clock& clock_;
  std::uint32_t own_pid_;
  SelfLaunchedRegistry self_launched_;
  mutable std::mutex mutex_;
  std::optional<common::MonotonicTime> last_success_;
  std::optional<std::vector<RunningBlender>> last_result_;
  std::optional<common::MonotonicTime> last_attempt_;
  std::size_t scans_run_ = 0;
};
BlenderScanner& blender_scanner();

// The names of the programs listening on a local TCP port, joined by ","; none when no name.
std::optional<std::string> port_listener_names(std::uint16_t port);

// ---- Liveness --------------------------------------------------------------------------------

// What kill(pid, 0) and the process state say: ESRCH or a zombie → NotRunning; success or
// EPERM → Alive; anything else → Unknown.
PidLiveness liveness_from_signal_probe(int kill_result, int kill_errno, bool zombie);

// The liveness of `pid`; pids below 1 are refused (Unknown) without a probe.
PidLiveness pid_is_alive(std::int64_t pid);

// The last probe's answer for five seconds, per process.
class LivenessCache {
 public:
  std::optional<PidLiveness> find(std::int64_t pid, common::MonotonicTime now) const;
  void store(std::int64_t pid, PidLiveness answer, common::MonotonicTime now);

 private:
  mutable std::mutex mutex_;
  std::optional<common::MonotonicTime> checked_at_;
  std::int64_t pid_ = 0;
  PidLiveness answer_ = PidLiveness::Unknown;
};
LivenessCache& liveness_cache();

// Cache first, else a probe whose answer is stored.
PidLiveness cached_pid_is_alive(std::int64_t pid, const common::Clock& clock = common::system_clock(),
                                LivenessCache& cache = liveness_cache());

}  // namespace vellumo::core::blender::process
