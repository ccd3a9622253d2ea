#include "src/core/vudod_process/agent_stdio.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <exception>
#include <utility>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/task_set.h"
#include "src/core/vudod_process/agent_child/agent_child.h"

namespace vellumo::core::vudod_process {

namespace proc = platform::process;

// --- Sink -------------------------------------------------------------------------------------

namespace {

// A failure to serialise or to deliver is ignored; the readers keep reading.
template <class F>
void ignoring_failures(F&& send) {
  try {
    send();
  } catch (const std::exception&) {
  }
}

}  // namespace

StdioSink::StdioSink(Send send) {
  auto shared = std::make_shared<Send>(std::move(send));
  on_stdout_ = [shared](std::vector<std::uint8_t> bytes) {
    (*shared)(core::records::to_json(records::VudodProcessStdioEvent::stdout_bytes(std::move(bytes))));
  };
  on_stderr_ = [shared](std::vector<std::uint8_t> bytes) {
    (*shared)(core::records::to_json(records::VudodProcessStdioEvent::stderr_bytes(std::move(bytes))));
  };
  on_terminated_ = [shared](const TerminatedPayload& payload) {
    (*shared)(core::records::to_json(records::VudodProcessStdioEvent::terminated(payload)));
  };
}

StdioSink::StdioSink(std::function<void(std::vector<std::uint8_t>)> on_stdout,
                     std::function<void(std::vector<std::uint8_t>)> on_stderr,
                     std::function<void(const TerminatedPayload&)> on_terminated)
    : on_stdout_(std::move(on_stdout)), on_stderr_(std::move(on_stderr)), on_terminated_(std::move(on_terminated)) {}

void StdioSink::stdout_chunk(std::vector<std::uint8_t> bytes) {
  if (on_stdout_) ignoring_failures([&] { on_stdout_(std::move(bytes)); });
}
void StdioSink::stderr_chunk(std::vector<std::uint8_t> bytes) {
  if (on_stderr_) ignoring_failures([&] { on_stderr_(std::move(bytes)); });
}
void StdioSink::terminated(const TerminatedPayload& payload) {
  if (on_terminated_) ignoring_failures([&] { on_terminated_(payload); });
}

// --- Readers ----------------------------------------------------------------------------------

asio::awaitable<void> pump_vudod_output(proc::PipeReader pipe, std::shared_ptr<StdioSink> sink, StdioStream stream,
                                        std::shared_ptr<std::atomic<std::uint64_t>> counter) {
  while (true) {
    auto chunk = co_await pipe.read_chunk();
    if (!chunk || chunk->empty()) break;
    if (stream == StdioStream::stdout_stream) {
      if (counter) counter->fetch_add(1, std::memory_order_acq_rel);
      sink->stdout_chunk(std::move(*chunk));
    } else {
      sink->stderr_chunk(std::move(*chunk));
    }
  }
  pipe.close();
}

namespace {

// Publishes the exit, lets the readers finish for at most 2 s (then aborts them) and sends
// `Terminated` last.
asio::awaitable<void> wait_vudod_exit(std::shared_ptr<proc::ChildProcess> child, std::shared_ptr<StdioSink> sink,
                                      ExitWatch watch, std::shared_ptr<common::async::TaskSet> readers,
                                      const common::Clock& clock) {
  proc::ExitStatus status;
  try {
    status = co_await child->async_wait();
  } catch (const boost::system::system_error&) {
    // A failed wait publishes an exit without code or signal.
  }
  const TerminatedPayload payload = terminated_payload(status);
  watch.set(payload);
  auto drained = co_await common::async::with_timeout(clock, kReaderDrainLimit, readers->join());
  if (!drained) {
    readers->cancel_all();
    co_await readers->join();
  }
  sink->terminated(payload);
}

}  // namespace

// --- Standard input ---------------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> StdinWriter::write(std::vector<std::uint8_t> bytes) {
  auto guard = co_await mutex_.lock();
  if (!pipe_) co_return std::unexpected(std::string("stdin_closed"));
  auto written = co_await pipe_->write_all(bytes);
  if (!written) {
    pipe_->close();
    pipe_.reset();
    co_return std::unexpected(std::string("stdin_write_failed"));
  }
  co_return std::expected<void, std::string>{};
}

// --- Handle -----------------------------------------------------------------------------------

ChildAgentHandle::ChildAgentHandle(std::shared_ptr<proc::ChildProcess> child, ExitWatch watch,
                                   std::shared_ptr<StdinWriter> stdin_writer,
                                   std::shared_ptr<std::atomic<std::uint64_t>> counter)
    : child_(std::move(child)),
      pid_(child_->pid()),
      watch_(std::move(watch)),
      stdin_writer_(std::move(stdin_writer)),
      counter_(std::move(counter)) {}

std::uint32_t ChildAgentHandle::terminate() { return terminate_agent(*child_); }

std::uint32_t ChildAgentHandle::terminate_group() { return terminate_agent_group(*child_); }

asio::awaitable<std::expected<void, std::string>> ChildAgentHandle::write_stdin(std::vector<std::uint8_t> bytes) {
  auto write_awaitable = stdin_writer_->write(std::move(bytes));
  co_return co_await std::move(write_awaitable);
}

// --- Spawn ------------------------------------------------------------------------------------

proc::Environment agent_environment(const proc::Environment& env) {
  proc::Environment out;
  for (const char* name : kAgentEnvAllowList) {
    if (const char* value = std::getenv(name)) out.emplace_back(name, value);
  }
  for (const auto& [name, value] : env) {
    bool replaced = false;
    for (auto& entry : out) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

asio::awaitable<std::expected<std::shared_ptr<AgentProcessHandle>, proc::SpawnError>> spawn_vudod_process(
    SpawnSpec spec, std::shared_ptr<StdioSink> sink, asio::any_io_executor executor, const common::Clock& clock,
    int containment_fault) {
  proc::ChildSpec child_spec = agent_child_spec(std::move(spec.program), std::move(spec.args),
                                                agent_environment(spec.env));
  child_spec.containment_fault = containment_fault;
  auto spawn_streamed_child_awaitable = spawn_streamed_child(std::move(child_spec), std::move(sink),
                                                             std::move(executor), clock);
  auto handle = co_await std::move(spawn_streamed_child_awaitable);
  co_return handle;
}

asio::awaitable<std::expected<std::shared_ptr<AgentProcessHandle>, proc::SpawnError>> spawn_streamed_child(
    proc::ChildSpec child_spec, std::shared_ptr<StdioSink> sink, asio::any_io_executor executor,
    const common::Clock& clock) {
  child_spec.stdout_mode = proc::StdioMode::pipe;
  child_spec.stderr_mode = proc::StdioMode::pipe;
  // Named first: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto start = [child_spec = std::move(child_spec)] { return proc::spawn_child(child_spec); };
  auto blocking = common::async::run_blocking(std::move(start));
  auto started = co_await std::move(blocking);
  if (!started) co_return std::unexpected(std::move(started.error()));

  auto child = std::make_shared<proc::ChildProcess>(std::move(started->process));
  ExitWatch watch{std::nullopt};
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto readers = std::make_shared<common::async::TaskSet>(executor);
  if (started->stdout_pipe.valid()) {
    readers->spawn(pump_vudod_output(proc::PipeReader(executor, std::move(started->stdout_pipe)), sink,
                                     StdioStream::stdout_stream, counter));
  }
  if (started->stderr_pipe.valid()) {
    readers->spawn(pump_vudod_output(proc::PipeReader(executor, std::move(started->stderr_pipe)), sink,
                                     StdioStream::stderr_stream, nullptr));
  }
  std::optional<proc::PipeWriter> stdin_pipe;
  if (started->stdin_pipe.valid()) stdin_pipe.emplace(executor, std::move(started->stdin_pipe));
  auto stdin_writer = std::make_shared<StdinWriter>(std::move(stdin_pipe));
  auto handle = std::make_shared<ChildAgentHandle>(child, watch, std::move(stdin_writer), counter);
  asio::co_spawn(executor, wait_vudod_exit(child, sink, watch, std::move(readers), clock), asio::detached);
  co_return handle;
}

}  // namespace vellumo::core::vudod_process
