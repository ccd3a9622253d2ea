/*
 * Runs library calls from the caller's arguments to the completion event and the returned status.
 * The call_ functions build a context, wrap the command in a run_ function and start it through
 * run_in_context, which binds the context to the work and turns an exception into a failed
 * completion. The run_ functions log, open the repository where one is needed, do the work and end
 * in complete_call, which sends the status and closes the event relay. A write call also takes the
 * repository's write token after the path is checked and before the repository is opened. The call
 * clock, the TLS setup and the service-use decision are shared by the whole process.
 */
#include "kestrine/api/call/call.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/openssl/default_provider.h"
#include "kestrine/api/envelope.h"
#include "kestrine/api/service/service.h"
#include "kestrine/base/log.h"
#include "kestrine/base/task_context.h"
#include "kestrine/call_hooks/call_hooks.h"
#include "kestrine/config/files.h"
#include "kestrine/error-set/traced.h"
#include "kestrine/revision/local_repository/local_repository.h"
#include "kestrine/revision/repository/call_end.h"

namespace kestrine::api::call {

namespace stdfs = std::filesystem;
using revision::repository::RepositoryAccess;
using revision::repository::RepositoryContext;
using revision::repository::WriteTokenHold;

namespace {

// Null selects the system clock. The pointer is not owned, so a clock set here must outlive its
// use by running calls.
std::atomic<const vellumo::common::Clock*> g_call_clock{nullptr};

// The service-use decision: 2 undecided, 0 here, 1 the service.
std::shared_mutex g_service_use_lock;
// Guarded by the lock above. Once decided, it does not go back to 2, so later configuration
// changes have no effect in this process.
std::uint8_t g_service_use = 2;

// The path text made absolute: a relative one (the empty one included) is
// joined onto `working_directory`, else onto the current directory; none when
// neither can be had.
std::optional<std::string> absolute_repository_path(const KestrineGlobalArgs& globals) {
  std::string path(globals.repository_path.view());
  if (!path.empty() && path.front() == '/') return path;
  std::string base(globals.working_directory.view());
  if (base.empty()) {
    std::error_code error;
    auto current = stdfs::current_path(error);
    if (error) return std::nullopt;
    base = current.string();
  }
  // A relative working directory is not resolved against the current one; it gives none. With
  // "/srv" as the base and "repo" as the path, the result is "/srv/repo".
  if (base.empty() || base.front() != '/') return std::nullopt;
  if (path.empty()) return base;
  return (stdfs::path(base) / path).string();
}

// Whether the dot directory can be named for the path: an absolute text with
// no NUL byte in it.
bool dot_directory_determinable(const std::optional<std::string>& path) {
  // A path with a NUL inside would be cut short at that byte when handed to the system as a C
  // string, and so would name another place.
  return path && !path->empty() && path->find('\0') == std::string::npos;
}

// A link to a directory does not count, and a failed lookup gives a type other than directory, so
// both answer false.
bool is_directory_no_follow(const stdfs::path& path) {
  std::error_code error;
  return stdfs::symlink_status(path, error).type() == stdfs::file_type::directory;
}

}  // namespace

namespace {
std::once_flag g_tls_once;
std::atomic<bool> g_tls_ensured{false};
}  // namespace

// Concurrent first callers wait until the one running the setup has finished. The flag is stored
// last, so tls_provider_ensured does not report true while the setup is still under way.
void ensure_tls_provider() {
  std::call_once(g_tls_once, [] {
    OPENSSL_init_ssl(0, nullptr);
    vellumo::common::openssl::hold_default_provider();
    g_tls_ensured.store(true);
  });
}

bool tls_provider_ensured() { return g_tls_ensured.load(); }

// A context that belongs to no caller: default arguments and a relay without callback or user
// data.
std::shared_ptr<ExecutionContext> default_execution_context() {
  ensure_tls_provider();
  return make_call_context(KestrineGlobalArgs{}, EventRelay::create(nullptr, nullptr), std::string(), false);
}

void prepare_library() {
  call_hooks::start_call_interface();
  ensure_tls_provider();
}

void set_call_clock(const vellumo::common::Clock* clock) { g_call_clock.store(clock); }

const vellumo::common::Clock& call_clock() {
  const vellumo::common::Clock* clock = g_call_clock.load();
  return clock != nullptr ? *clock : vellumo::common::system_clock();
}

CallOutcome::~CallOutcome() { error_set::kestrine_release(detail_); }

// The detail is owned and released by the destructor. Leaving an empty one in the source keeps two
// objects from releasing the same detail.
CallOutcome::CallOutcome(CallOutcome&& other) noexcept
    : detail_(std::exchange(other.detail_, error_set::KestrineErrorDetail{})), display_(std::move(other.display_)) {}

CallOutcome& CallOutcome::operator=(CallOutcome&& other) noexcept {
  // Without this test, moving an object onto itself would release the detail and then store the
  // released value again.
  if (this != &other) {
    error_set::kestrine_release(detail_);
    detail_ = std::exchange(other.detail_, error_set::KestrineErrorDetail{});
    display_ = std::move(other.display_);
  }
  return *this;
}

// Passes ownership to the caller, who must release the detail or hand it on. What stays behind
// reads as success, so read the status before calling this.
error_set::KestrineErrorDetail CallOutcome::take_detail() {
  return std::exchange(detail_, error_set::error_detail_success());
}

void log_command_start(const Command& command) {
  base::kestrine_log(base::LogLevel::Debug, COMMAND_LOG_TARGET, "Executing command: {} {}", command.name,
                     LIBRARY_VERSION_TEXT);
  base::kestrine_log(base::LogLevel::Debug, COMMAND_LOG_TARGET, "Command arguments: {}", command.arguments);
}

// The start must come from call_clock as well, since the difference between two clocks would mean
// nothing.
void log_command_finish(std::string_view name, vellumo::common::MonotonicTime start) {
  const auto elapsed = call_clock().monotonic_now() - start;
  const float seconds = std::chrono::duration<float>(elapsed).count();
  base::kestrine_log(base::LogLevel::Debug, COMMAND_LOG_TARGET, "Finished command: {} ({}s)", name, seconds);
}

// Decides on first use and answers from the cache afterwards. The lock is released before the
// configuration is awaited, because a coroutine may resume on another thread and a shared_mutex
// must be unlocked by the thread that locked it. Several first callers may therefore each load the
// configuration.
boost::asio::awaitable<bool> should_use_service() {
  {
    std::shared_lock hold(g_service_use_lock);
    if (g_service_use != 2) co_return g_service_use == 1;
  }
  config::ServiceConfig section;
  auto loaded = co_await config::load_global_config();
  if (loaded) {
    section = loaded->service;
  } else {
    // A failed load is not fatal: the decision is made from a default section, and that result is
    // cached like any other.
    base::kestrine_log(base::LogLevel::Warn, SERVICE_PROCESS_LOG_TARGET, "Could not read {} from the global config: {}",
                       "[service] use_automatically", error_set::display(loaded.error()));
  }
  const bool use = service::resolve_service_use(section);
  {
    std::unique_lock hold(g_service_use_lock);
    g_service_use = use ? 1 : 0;
  }
  co_return use;
}

// Sends the completion event as the last one of the call and waits for the relay to close. Without
// a current context there is nobody to notify, so only the status is returned.
boost::asio::awaitable<std::int32_t> complete_call(CallOutcome outcome) {
  auto context = ExecutionContext::try_current();
  // Must be read before take_detail, which leaves a success detail in the outcome.
  const std::int32_t status = outcome.status();
  if (!context) co_return status;
  if (status != 0) {
    base::kestrine_log(base::LogLevel::Error, RELAY_LOG_TARGET, "{}", outcome.display());
  }
  KestrineCompleteEventData data;
  data.status = status;
  data.error = outcome.take_detail();
  std::shared_ptr<EventRelay> relay = context->relay();
  relay->send(make_event(data));
  co_await relay->close_and_wait();
  co_return status;
}

boost::asio::awaitable<std::int32_t> complete_failed_call(error_set::LibraryErrorKind error) {
  auto completing = complete_call(CallOutcome::of_error(error));
  co_return co_await std::move(completing);
}

// Runs the task on an executor that carries the context, which is how complete_call finds the
// relay through try_current. An exception from the task does not reach the caller but becomes a
// completed, failed call.
boost::asio::awaitable<std::int32_t> run_in_context(std::shared_ptr<ExecutionContext> context,
                                                    boost::asio::awaitable<std::int32_t> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto scoped = base::with_task_context(executor, context);
  auto running = boost::asio::co_spawn(scoped, std::move(task), boost::asio::use_awaitable);
  // Stays empty only if the task threw. The handlers just record the text, because co_await is not
  // allowed inside a catch block; the failure is completed after them.
  std::optional<std::int32_t> status;
  std::string failure;
  try {
    status = co_await std::move(running);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!status) {
    // The work ended abnormally: the call still completes, as an internal
    // failure (a relay already closed by the runner drops the event).
    auto error = error_set::LibraryErrorKind(error_set::traced_error_with_context(
        error_set::StringError(std::move(failure)), INTERNAL_TASK_FAILURE));
    auto completing = complete_failed_call(std::move(error));
    auto completion = boost::asio::co_spawn(scoped, std::move(completing), boost::asio::use_awaitable);
    status = co_await std::move(completion);
  }
  // Whatever the work left queued reaches the callback before the call returns.
  std::shared_ptr<EventRelay> relay = context->relay();
  // After an ordinary completion the relay has already been closed by complete_call, so closing
  // must tolerate being repeated.
  co_await relay->close_and_wait();
  co_return *status;
}

// On an error the relay has already been closed and waited for, so callers return the status as it
// is and send nothing more. The arguments are held by reference and the coroutine starts only when
// awaited, so they must stay alive until then.
boost::asio::awaitable<std::expected<PreparedCall, std::int32_t>> prepare_repository_call(
    const KestrineGlobalArgs& globals, KestrineEventCallback callback, void* user_data) {
  const std::optional<std::string> resolved = absolute_repository_path(globals);
  // The resolved path goes into a copy, so the caller's own arguments stay unchanged. The copy is
  // released below, once the context has been built.
  KestrineGlobalArgs copy = copy_global_args(globals);
  if (resolved) {
    copy.repository_path.drop();
    copy.repository_path = base::KestrineString::make(*resolved);
  }
  auto context = ExecutionContext::for_call(copy, callback, user_data);
  release_value(copy);
  // Without a usable path no completion event is sent; the caller learns of this only from the
  // special status.
  if (!dot_directory_determinable(resolved)) {
    std::shared_ptr<EventRelay> relay = context->relay();
    // Drops this reference to the context before waiting; the relay stays alive through its own
    // pointer.
    context.reset();
    co_await relay->close_and_wait();
    co_return std::unexpected(STATUS_NO_DOT_DIRECTORY);
  }
  const stdfs::path path(*resolved);
  const stdfs::path dot = revision::local_repository::repository_dot_dir(path);
  if (is_directory_no_follow(dot)) co_return PreparedCall{path, std::move(context)};
  auto error = error_set::LibraryErrorKind::make(error_set::RepositoryNotFound{*resolved});
  auto completing = complete_failed_call(std::move(error));
  // The failure is reported inside the context, since complete_failed_call would otherwise find no
  // relay. Creating the awaitable above ran nothing yet.
  auto running = run_in_context(std::move(context), std::move(completing));
  const std::int32_t status = co_await std::move(running);
  co_return std::unexpected(status);
}

// The token alone decides the access: a null one opens the repository for reading. As a parameter
// it is held until the coroutine ends, so the completion event is delivered before this hold is
// given up. An exception from the work skips the steps after it and is completed by
// run_in_context.
boost::asio::awaitable<std::int32_t> run_with_repository_mut(std::filesystem::path path, WriteTokenHold write_token,
                                                             Command command, RepositoryWork work) {
  log_command_start(command);
  const auto start = call_clock().monotonic_now();
  const RepositoryAccess access = write_token ? RepositoryAccess::Write : RepositoryAccess::Read;
  auto opening = revision::repository::open_repository(write_token, path.string(), access);
  auto opened = co_await std::move(opening);
  CallOutcome outcome;
  if (!opened) {
    outcome = CallOutcome::of(opened);
  } else {
    std::shared_ptr<RepositoryContext> repository = std::move(*opened);
    auto running = work(repository, write_token);
    outcome = co_await std::move(running);
    // Runs while the repository is still referenced here, and is told whether the work succeeded.
    revision::repository::finish_repository_call(repository, outcome.status() == 0);
    // The weak reference is taken before the strong one is dropped. If it can still be locked
    // after the reset, something else has kept the repository beyond its call.
    std::optional<std::weak_ptr<RepositoryContext>> held = std::weak_ptr<RepositoryContext>(repository);
    repository.reset();
    warn_if_repository_retained(std::move(held));
  }
  // Logged before completion, so the time shown leaves out the wait for the callback to receive
  // its events.
  log_command_finish(command.name, start);
  auto completing = complete_call(std::move(outcome));
  co_return co_await std::move(completing);
}

boost::asio::awaitable<std::int32_t> run_with_repository(std::filesystem::path path, Command command,
                                                         RepositoryWork work) {
  auto running = run_with_repository_mut(std::move(path), nullptr, std::move(command), std::move(work));
  co_return co_await std::move(running);
}

// The work takes no repository, but logging, timing and completion follow the same order as in
// run_with_repository_mut.
boost::asio::awaitable<std::int32_t> run_without_repository(Command command, PlainWork work) {
  log_command_start(command);
  const auto start = call_clock().monotonic_now();
  auto running = work();
  CallOutcome outcome = co_await std::move(running);
  log_command_finish(command.name, start);
  auto completing = complete_call(std::move(outcome));
  co_return co_await std::move(completing);
}

boost::asio::awaitable<std::int32_t> call_with_repository(const KestrineGlobalArgs& globals,
                                                          KestrineEventCallback callback, void* user_data,
                                                          Command command, RepositoryWork work) {
  auto preparing = prepare_repository_call(globals, callback, user_data);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return prepared.error();
  auto runner = run_with_repository(prepared->path, std::move(command), std::move(work));
  auto running = run_in_context(std::move(prepared->context), std::move(runner));
  co_return co_await std::move(running);
}

// The path is checked first, so a call on a missing repository does not wait for the write token.
boost::asio::awaitable<std::int32_t> call_with_repository_mut(const KestrineGlobalArgs& globals,
                                                              KestrineEventCallback callback, void* user_data,
                                                              Command command, RepositoryWork work) {
  auto preparing = prepare_repository_call(globals, callback, user_data);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return prepared.error();
  auto token = revision::repository::acquire_write_token(prepared->path);
  auto locking = revision::repository::lock_write_token(std::move(token), call_clock());
  auto locked = co_await std::move(locking);
  // A failed lock still ends in a completion event. The command itself has not been logged or
  // started at this point.
  if (!locked) {
    auto completing = complete_failed_call(std::move(locked.error()));
    auto running = run_in_context(std::move(prepared->context), std::move(completing));
    co_return co_await std::move(running);
  }
  // Moves the hold into the runner, which keeps the token locked while the repository is opened
  // and the work runs.
  auto runner = run_with_repository_mut(prepared->path, std::move(*locked), std::move(command), std::move(work));
  auto running = run_in_context(std::move(prepared->context), std::move(runner));
  co_return co_await std::move(running);
}

boost::asio::awaitable<std::int32_t> call_without_repository(const KestrineGlobalArgs& globals,
                                                             KestrineEventCallback callback, void* user_data,
                                                             Command command, PlainWork work) {
  // The arguments are used as given: no path is made absolute, and no dot directory has to exist.
  auto context = ExecutionContext::for_call(globals, callback, user_data);
  auto runner = run_without_repository(std::move(command), std::move(work));
  auto running = run_in_context(std::move(context), std::move(runner));
  co_return co_await std::move(running);
}

}  // namespace kestrine::api::call
