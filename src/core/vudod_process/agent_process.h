// One running agent process as the supervisor sees it: its handle, its exit-status watch, the
// facts read about it from the process table and the terminate step that ends it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/watch.h"
#include "common/clock/clock.h"
#include "src/core/vudod_process/records/process_records.h"

namespace vellumo::core::vudod_process {

namespace asio = boost::asio;
using records::PidfileEntry;
using records::TerminatedPayload;

// The exit status of one process: none while it runs, its exit information once published.
using ExitWatch = common::async::Watch<std::optional<TerminatedPayload>>;
using ExitReceiver = common::async::WatchReceiver<std::optional<TerminatedPayload>>;

// More than this many resident bytes (500 MiB) is over the cap.
inline constexpr std::uint64_t kResidentMemoryCapBytes = 524'288'000;
// How long the terminate step waits for the exit to be published.
inline constexpr std::chrono::seconds kTerminateExitWait{5};

// The shared handle of one running agent process.
class AgentProcessHandle {
 public:
  virtual ~AgentProcessHandle() = default;
  virtual std::uint32_t pid() const = 0;
  // Ends the process; blocking. Answers the number of descendants ended with it.
  virtual std::uint32_t terminate() = 0;
  // Ends the process with the descendants that stayed in its process group (the application's
  // exit); blocking. Answers the number of descendants ended with it.
  virtual std::uint32_t terminate_group() { return terminate(); }
  // A receiver of the exit-status watch; waiting on it returns at once for a process whose
  // exit was published before it was taken (wait for a value, not for a change).
  virtual ExitReceiver subscribe_exit() = 0;
  // Resident bytes of the process itself; none when it cannot be found. Blocking.
  virtual std::optional<std::uint64_t> resident_memory() = 0;
  // "stdin_closed" or "stdin_write_failed" on failure.
  virtual asio::awaitable<std::expected<void, std::string>> write_stdin(std::vector<std::uint8_t> bytes) = 0;
  // Chunks read so far from standard output; only grows.
  virtual std::uint64_t output_count() const = 0;
};

// The identity of the process that now has `pid`, in the retained-processes file's form; none
// when there is no such process. Blocking.
std::optional<PidfileEntry> probe_identity(std::uint32_t pid);

// True only when the recorded process still runs: same pid, same start time, both executable
// paths known and equal byte for byte.
bool is_same_live_process(const PidfileEntry& recorded);

// The resident memory of `pid` itself (not of its children), from /proc/<pid>/statm; none when
// there is no such process. Blocking.
std::optional<std::uint64_t> read_resident_memory(std::uint32_t pid);

// Runs the handle's `resident_memory` on a blocking worker; a failed worker gives none.
asio::awaitable<std::optional<std::uint64_t>> measure_resident_memory(std::shared_ptr<AgentProcessHandle> handle);

// True only for more than 524,288,000 bytes.
bool over_memory_cap(std::optional<std::uint64_t> bytes) noexcept;

struct TerminateOutcome {
  std::uint32_t killed_descendants = 0;
  bool exited = false;
};

// Ends the process on a blocking worker and waits at most 5 s (on `clock`) for its exit to be
// published; `exited` is true also when it had been published before.
// With `whole_group`, the process's group is ended with it (`terminate_group`).
asio::awaitable<TerminateOutcome> terminate_and_wait(std::shared_ptr<AgentProcessHandle> handle,
                                                     const common::Clock& clock, bool whole_group = false);

// The first 6 bytes of the SHA-256 digest of the key, as 12 lower-case hexadecimal digits: the
// only form in which process keys appear in logs and reports.
std::string process_key_hash(std::string_view key);

}  // namespace vellumo::core::vudod_process
