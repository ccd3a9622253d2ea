#include "src/core/vudod_process/agent_process.h"

#include <unistd.h>

#include <charconv>
#include <exception>

#include "common/async/runtime.h"
#include "platform/process/process_identity.h"
#include "src/core/server/relay_auth.h"

namespace vellumo::core::vudod_process {

namespace proc = platform::process;

std::optional<PidfileEntry> probe_identity(std::uint32_t pid) {
  auto identity = proc::probe_identity(pid);
  if (!identity) return std::nullopt;
  PidfileEntry entry{identity->pid, identity->start_time, std::nullopt};
  if (identity->exe) entry.exe = records::PathString{*identity->exe};
  return entry;
}

bool is_same_live_process(const PidfileEntry& recorded) {
  if (!recorded.exe) return false;
  auto live = probe_identity(recorded.pid);
  if (!live || !live->exe) return false;
  return live->pid == recorded.pid && live->start_time == recorded.start_time &&
         live->exe->value == recorded.exe->value;
}

std::optional<std::uint64_t> read_resident_memory(std::uint32_t pid) {
  auto text = proc::read_proc_file("/proc/" + std::to_string(pid) + "/statm");
  if (!text) return std::nullopt;
  // "size resident shared ...", in pages.
  const char* begin = text->data();
  const char* end = begin + text->size();
  std::uint64_t size_pages = 0;
  auto first = std::from_chars(begin, end, size_pages);
  if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return std::nullopt;
  std::uint64_t resident_pages = 0;
  auto second = std::from_chars(first.ptr + 1, end, resident_pages);
  if (second.ec != std::errc()) return std::nullopt;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  return resident_pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
}

asio::awaitable<std::optional<std::uint64_t>> measure_resident_memory(std::shared_ptr<AgentProcessHandle> handle) {
  auto job = [handle] { return handle->resident_memory(); };
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    co_return co_await std::move(blocking);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

bool over_memory_cap(std::optional<std::uint64_t> bytes) noexcept {
  return bytes && *bytes > kResidentMemoryCapBytes;
}

asio::awaitable<TerminateOutcome> terminate_and_wait(std::shared_ptr<AgentProcessHandle> handle,
                                                     const common::Clock& clock, bool whole_group) {
  ExitReceiver exit = handle->subscribe_exit();
  TerminateOutcome outcome;
  auto job = [handle, whole_group] { return whole_group ? handle->terminate_group() : handle->terminate(); };
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    outcome.killed_descendants = co_await std::move(blocking);
  } catch (const std::exception&) {
    outcome.killed_descendants = 0;
  }
  auto waiting = exit.wait_until_for(clock, kTerminateExitWait,
                                     [](const std::optional<TerminatedPayload>& value) {
                                       return value.has_value();
                                     });
  auto published = co_await std::move(waiting);
  outcome.exited = published.has_value();
  co_return outcome;
}

std::string process_key_hash(std::string_view key) { return server::key_hash(server::sha256_digest(key)); }

}  // namespace vellumo::core::vudod_process
