// An agent process's standard streams and its end: two readers hand every chunk of standard
// output and standard error to the front end's channel, an exit waiter publishes the exit in the
// process's exit-status watch and then sends `Terminated` as the process's last record, and a
// writer puts the front end's bytes on standard input. The core never interprets the bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/semaphore.h"
#include "common/clock/clock.h"
#include "platform/process/child_process.h"
#include "src/core/records/records.h"
#include "src/core/vudod_process/agent_process.h"

namespace vellumo::core::vudod_process {

// How long the exit waiter lets the readers finish after the exit before it aborts them.
inline constexpr std::chrono::seconds kReaderDrainLimit{2};

// The front end's channel of one process, shared by the readers and the exit waiter. Each
// operation sends one `VudodProcessStdioEvent`; a failed send is ignored.
class StdioSink {
 public:
  using Send = std::function<void(const core::records::Json&)>;
  // Every record as JSON on `send`.
  explicit StdioSink(Send send);
  // The records' contents, unserialised (callers that keep the output themselves).
  StdioSink(std::function<void(std::vector<std::uint8_t>)> on_stdout,
            std::function<void(std::vector<std::uint8_t>)> on_stderr,
            std::function<void(const TerminatedPayload&)> on_terminated);
  void stdout_chunk(std::vector<std::uint8_t> bytes);
  void stderr_chunk(std::vector<std::uint8_t> bytes);
  void terminated(const TerminatedPayload& payload);

 private:
  std::function<void(std::vector<std::uint8_t>)> on_stdout_;
  std::function<void(std::vector<std::uint8_t>)> on_stderr_;
  std::function<void(const TerminatedPayload&)> on_terminated_;
};

enum class StdioStream { stdout_stream, stderr_stream };

// One reader: every read of at most 65,536 bytes goes to the sink as it came; for standard
// output the counter grows by one before each send. Ends at the end of the stream or on a read
// error (dropped silently).
asio::awaitable<void> pump_vudod_output(platform::process::PipeReader pipe, std::shared_ptr<StdioSink> sink,
                                        StdioStream stream, std::shared_ptr<std::atomic<std::uint64_t>> counter);

// The standard-input writer: writes are served one at a time; after a failed write the pipe is
// closed for good.
class StdinWriter {
 public:
  explicit StdinWriter(std::optional<platform::process::PipeWriter> pipe) : pipe_(std::move(pipe)) {}
  // "stdin_closed" when there is no pipe; "stdin_write_failed" when the write failed.
  asio::awaitable<std::expected<void, std::string>> write(std::vector<std::uint8_t> bytes);

 private:
  common::async::AsyncMutex mutex_;
  std::optional<platform::process::PipeWriter> pipe_;
};

// The agent process as a child of ours (the one implementation of the handle).
class ChildAgentHandle final : public AgentProcessHandle {
 public:
  ChildAgentHandle(std::shared_ptr<platform::process::ChildProcess> child, ExitWatch watch,
                   std::shared_ptr<StdinWriter> stdin_writer, std::shared_ptr<std::atomic<std::uint64_t>> counter);
  std::uint32_t pid() const override { return pid_; }
  std::uint32_t terminate() override;
  std::uint32_t terminate_group() override;
  ExitReceiver subscribe_exit() override { return watch_.subscribe(); }
  std::optional<std::uint64_t> resident_memory() override { return read_resident_memory(pid_); }
  asio::awaitable<std::expected<void, std::string>> write_stdin(std::vector<std::uint8_t> bytes) override;
  std::uint64_t output_count() const override { return counter_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<platform::process::ChildProcess> child_;
  std::uint32_t pid_ = 0;
  ExitWatch watch_;
  std::shared_ptr<StdinWriter> stdin_writer_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// The program, its arguments and its whole environment.
struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  platform::process::Environment env;
};

// The environment names copied from our own environment, in this order, before the caller's own entries.
inline constexpr std::array<const char*, 9> kAgentEnvAllowList = {"PATH", "PATHEXT", "SYSTEMROOT", "COMSPEC", "TEMP",
                                                                 "TMP",  "TMPDIR",  "LANG",       "LC_ALL"};

// The environment the agent gets: the allow-listed names we have, then every entry of `env`
// (replacing an allow-listed one of the same name).
platform::process::Environment agent_environment(const platform::process::Environment& env);

// Starts a child whose standard output and error are pipes, with readers and exit waiter as for
// the agent; its standard input is as the ChildSpec says (a pipe gives a writer, otherwise writes
// answer "stdin_closed").
asio::awaitable<std::expected<std::shared_ptr<AgentProcessHandle>, platform::process::SpawnError>>
spawn_streamed_child(platform::process::ChildSpec spec, std::shared_ptr<StdioSink> sink,
                     asio::any_io_executor executor, const common::Clock& clock);

// Starts the agent with its streams on pipes, contained so that only the agent ends with its
// handle, and starts its readers and exit waiter on `executor`. `containment_fault` injects a
// failing containment (tests).
asio::awaitable<std::expected<std::shared_ptr<AgentProcessHandle>, platform::process::SpawnError>>
spawn_vudod_process(SpawnSpec spec, std::shared_ptr<StdioSink> sink, asio::any_io_executor executor,
                    const common::Clock& clock, int containment_fault = 0);

}  // namespace vellumo::core::vudod_process
