// The retained-processes file (vudod-retained-processes.json): every agent process started and
// not yet ended, so that the next run can recognise and end those left behind. Also the rollout
// probe that fingerprints a conversation's rollout file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/core/vudod_process/agent_process.h"
#include "src/core/vudod_process/report_sink.h"

namespace vellumo::core::vudod_process {

// The file's path and the lock that serialises every read-modify-write within the process.
class PidFile {
 public:
  explicit PidFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const noexcept { return path_; }
  // "<name>.json.tmp" beside the file.
  std::filesystem::path temporary_path() const;

  // Under the lock: drop entries that denote the same process (pid and start time), append.
  void append_pid_entry(const PidfileEntry& entry);
  // Under the lock: drop entries that denote the same process; rewrite only when one went.
  void remove_pid_entry(const std::optional<PidfileEntry>& entry);

  std::mutex& lock() noexcept { return mutex_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

std::shared_ptr<PidFile> open_pid_file(const std::filesystem::path& data_folder);

// The file's processes; empty when it is missing, unreadable or not a valid file.
std::vector<PidfileEntry> read_pid_file(const PidFile& file);
// With the lock held: an empty list deletes the file; otherwise the compact JSON goes to the
// temporary name and replaces the file. A failure is logged and leaves the previous file.
void write_pid_file(const PidFile& file, const std::vector<PidfileEntry>& entries);

// Ends one process of an earlier run whose identity was just confirmed: it opens a handle on
// the pid, re-reads the identity under that handle and signals only through it. Answers whether
// the process was signalled. The child-process layer provides it (`signal_verified_process`).
using VerifiedProcessEnder = std::function<bool(const PidfileEntry&)>;

struct OrphanSweep {
  std::size_t recorded = 0;
  std::size_t orphans = 0;
  std::size_t killed = 0;
};

// The start-up check: reads and deletes the previous run's file, then ends every recorded
// process that still runs as recorded (counted in `killed`), reports and logs the outcome.
// Without an ender, nothing is ended.
OrphanSweep check_retained_orphans(PidFile& file, ReportSink& sink, const VerifiedProcessEnder& end_process);

struct RolloutFingerprint {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  bool operator==(const RolloutFingerprint&) const = default;
};

// Size and modification time (ms since 1970) of a regular file; none for a directory, a link,
// unreadable metadata or a time before 1970.
std::optional<RolloutFingerprint> fingerprint_rollout(const std::string& path);

}  // namespace vellumo::core::vudod_process
