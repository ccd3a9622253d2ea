#include "kestrine/api/service/blocking_job.h"
#include "kestrine/api/service/service_process.h"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "common/async/timer.h"
#include "kestrine/api/service/service_use.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/config/files.h"
#include "kestrine/error-set/error_set.h"

namespace kestrine::api::service {
namespace process = vellumo::platform::process;
namespace {

// The children started here. Never destroyed: a service outlives the calls
// that started it, so releasing the list at exit must not end them.
struct StartedServices {
  std::mutex mutex;
  std::vector<process::ChildProcess> children;
};
StartedServices& started_services() {
  static auto* services = new StartedServices();
  return *services;
}

void keep_started_service(process::ChildProcess child) {
  auto& services = started_services();
  std::lock_guard lock(services.mutex);
  services.children.push_back(std::move(child));
}

bool service_still_running(process::ChildProcess& child) { return !child.try_wait().has_value(); }

// What a blocking job answers: the job's own value, or the text of an
// exception it ended with.
template <class T>
struct JobOutcome {
  std::optional<T> value;
  std::string failure;
};

}  // namespace

std::string exit_status_text(const process::ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "an unknown status";
}

std::string describe_started_service(process::ChildProcess& child) {
  auto status = child.try_wait();
  if (!status) return "the service started here is still running";
  if (!status->code && !status->signal) {
    return "the service started here cannot be waited on: its status was taken elsewhere";
  }
  return fmt::format("the service started here exited with {}", exit_status_text(*status));
}

void prune_started_services() {
  auto& services = started_services();
  std::lock_guard lock(services.mutex);
  std::vector<process::ChildProcess> kept;
  for (auto& child : services.children) {
    if (service_still_running(child)) kept.push_back(std::move(child));
  }
  services.children = std::move(kept);
}

std::size_t started_service_count() {
  auto& services = started_services();
  std::lock_guard lock(services.mutex);
  return services.children.size();
}

boost::asio::awaitable<ServiceResult<std::optional<UniqueFd>>> connect_service(const ServiceClientOptions& options) {
  const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  // The job holds its own copy: a caller that stops waiting leaves it running.
  auto attempt = [options]() -> ServiceResult<UniqueFd> { return connect_service_socket(options); };
  std::optional<ServiceResult<UniqueFd>> outcome;
  std::string join_failure;
  try {
    // The handle outlives the wait: the job's coroutine refers to it.
    const auto runtime = base::worker_runtime_handle();
    auto blocking = runtime.spawn_blocking(std::move(attempt));
    outcome.emplace(co_await std::move(blocking));
  } catch (const boost::system::system_error& error) {
    if (is_callers_cancellation(error, cancellation)) throw;
    join_failure = error.what();
  } catch (const std::exception& error) {
    join_failure = error.what();
  }
  if (!outcome) {
    auto error = ServiceCallError::failure(join_failure);
    error.context("joining the service connect task");
    co_return std::unexpected(std::move(error));
  }
  if (*outcome) co_return std::optional<UniqueFd>(std::move(**outcome));
  // A refusal ends the start; any other failure of one attempt only means
  // nothing accepted.
  if (outcome->error().is_unavailable()) co_return std::unexpected(std::move(outcome->error()));
  co_return std::optional<UniqueFd>{};
}

boost::asio::awaitable<ServiceResult<std::filesystem::path>> resolve_service_program(
    const ServiceClientOptions& options) {
  if (options.program) co_return *options.program;
  std::optional<std::string> configured;
  auto loaded = co_await config::load_global_config();
  if (!loaded) {
    base::kestrine_log(base::LogLevel::Warn, SERVICE_LOG_TARGET, "Could not read {} from the global config: {}",
                       EXECUTABLE_KEY, error_set::display(loaded.error()));
  } else {
    configured = nonblank_trimmed(loaded->service.executable);
  }
  auto env_value = environment_value(SERVICE_EXECUTABLE_VARIABLE);
  auto running = running_program_path();
  co_return service_executable_path(env_value, configured, running);
}

boost::asio::awaitable<ServiceResult<UniqueFd>> start_service_process(const ServiceClientOptions& options) {
  const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  auto first = co_await connect_service(options);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (*first) co_return std::move(**first);

  prune_started_services();
  auto program = co_await resolve_service_program(options);
  if (!program) co_return std::unexpected(std::move(program.error()));

  base::kestrine_log(base::LogLevel::Debug, SERVICE_LOG_TARGET, "Starting Kestrine service with {}",
                     program->string());
  // Standard streams on the null device, default signals, an empty mask, a
  // process group of its own; nothing of ours is inherited (every descriptor
  // here is close-on-exec) and none of our descriptors is changed.
  process::ChildSpec spec;
  spec.program = program->string();
  spec.args.assign(std::begin(SERVICE_PROGRAM_ARGUMENTS), std::end(SERVICE_PROGRAM_ARGUMENTS));
  spec.stdin_mode = process::StdioMode::null;
  spec.stdout_mode = process::StdioMode::null;
  spec.stderr_mode = process::StdioMode::null;
  spec.containment = process::Containment::breakaway;
  auto start = [spec = std::move(spec)]() { return process::spawn_child(spec); };
  std::optional<std::expected<process::Child, process::SpawnError>> spawned;
  std::string join_failure;
  try {
    const auto runtime = base::worker_runtime_handle();
    auto blocking = runtime.spawn_blocking(std::move(start));
    spawned.emplace(co_await std::move(blocking));
  } catch (const boost::system::system_error& error) {
    if (is_callers_cancellation(error, cancellation)) throw;
    join_failure = error.what();
  } catch (const std::exception& error) {
    join_failure = error.what();
  }
  if (!spawned) {
    auto error = ServiceCallError::failure(join_failure);
    error.context("joining the service start task");
    co_return std::unexpected(std::move(error));
  }
  if (!*spawned) {
    co_return std::unexpected(
        ServiceCallError::failure(fmt::format("starting {} failed: {}", program->string(), spawned->error().text)));
  }
  process::ChildProcess child = std::move((*spawned)->process);

  const auto& clock = client_clock(options);
  const auto started = clock.monotonic_now();
  const auto deadline = started + options.start_deadline;
  std::optional<vellumo::common::MonotonicTime> exit_deadline;
  for (;;) {
    auto pause = vellumo::common::async::sleep_for(clock, options.poll_interval);
    co_await std::move(pause);
    auto attempt = co_await connect_service(options);
    if (!attempt) {
      keep_started_service(std::move(child));
      co_return std::unexpected(std::move(attempt.error()));
    }
    if (*attempt) {
      keep_started_service(std::move(child));
      co_return std::move(**attempt);
    }
    if (!exit_deadline && child.try_wait()) exit_deadline = clock.monotonic_now() + options.exit_grace;
    const auto now = clock.monotonic_now();
    if (now >= deadline || (exit_deadline && now >= *exit_deadline)) break;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.monotonic_now() - started);
  const float seconds = static_cast<float>(elapsed.count() / 1000000000) +
                        static_cast<float>(elapsed.count() % 1000000000) / 1000000000.0f;
  std::string description = describe_started_service(child);
  keep_started_service(std::move(child));
  co_return std::unexpected(ServiceCallError::failure(
      fmt::format("none accepted a connection in {:.1f} seconds; {}", seconds, description)));
}

}  // namespace kestrine::api::service
