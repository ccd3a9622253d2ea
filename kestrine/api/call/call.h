// The path every operation call takes from its entry to its work and back:
// the choice between this process and the service process, the three local
// routines (with a repository opened for reading, with one opened for writing
// under the repository's write token, without a repository), the runners that
// log the command, open and release the repository and complete the call
// through its relay, and the call status.
//
// The status is 0 on success, else the code of the kind of the error that
// ended the call (89 "Repository not found: {}", 40 "Nothing staged for
// commit", -1 an internal failure), 4 when the repository's dot directory
// cannot be determined. Every route ends with the relay's `end` delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/api/record_io.h"
#include "kestrine/api/records.h"
#include "kestrine/error-set/error_detail.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/repository/write_token.h"

namespace kestrine::api::call {

inline constexpr std::string_view LIBRARY_VERSION_TEXT = "0.10.1-nightly+0";
inline constexpr std::string_view COMMAND_LOG_TARGET = "kestrine::util";
inline constexpr std::string_view SERVICE_PROCESS_LOG_TARGET = "kestrine::remote::service_process";
inline constexpr std::int32_t STATUS_NO_DOT_DIRECTORY = 4;
inline constexpr std::string_view INTERNAL_TASK_FAILURE = "Internal task failure";

// Installs the TLS facility's default cryptographic provider for the process,
// once, however many threads ask at the same time; a provider installed before
// stays in use.
void ensure_tls_provider();
// Whether `ensure_tls_provider` has completed its one installation attempt.
bool tls_provider_ensured();

// A call context with the default settings and no events, for work that runs
// in a context of its own; the TLS provider is installed first.
std::shared_ptr<ExecutionContext> default_execution_context();

// What every entry runs before its call: the call interface's start-up (once
// per process) and the TLS provider.
void prepare_library();

// The monotonic clock the command lines measure on (null: the system's).
void set_call_clock(const vellumo::common::Clock* clock);
const vellumo::common::Clock& call_clock();

// What a runner completes a call with: the outcome's detail (code 0 with no
// message on success) and the error's display text for the log.
class CallOutcome {
 public:
  CallOutcome() : detail_(error_set::error_detail_success()) {}
  template <class T, class Set>
  static CallOutcome of(const std::expected<T, Set>& result) {
    CallOutcome outcome;
    if (!result) {
      outcome.detail_ = error_set::error_detail_from(result.error());
      outcome.display_ = result.error().display();
    }
    return outcome;
  }
  template <class Set>
  static CallOutcome of_error(const Set& error) {
    CallOutcome outcome;
    outcome.detail_ = error_set::error_detail_from(error);
    outcome.display_ = error.display();
    return outcome;
  }
  ~CallOutcome();
  CallOutcome(CallOutcome&& other) noexcept;
  CallOutcome& operator=(CallOutcome&& other) noexcept;
  CallOutcome(const CallOutcome&) = delete;
  CallOutcome& operator=(const CallOutcome&) = delete;

  std::int32_t status() const { return detail_.errorCode; }
  const std::string& display() const { return display_; }
  // Hands the detail over (the outcome keeps a success detail).
  error_set::KestrineErrorDetail take_detail();

 private:
  error_set::KestrineErrorDetail detail_;
  std::string display_;
};

// The operation's work inside a runner: the opened repository and the
// write-token guard (none under the reading runner).
using RepositoryWork = std::function<boost::asio::awaitable<CallOutcome>(
    std::shared_ptr<revision::repository::RepositoryContext>, revision::repository::WriteTokenHold)>;
// The work of an operation without a repository.
using PlainWork = std::function<boost::asio::awaitable<CallOutcome>()>;

// The command's name and its argument record in debug form.
struct Command {
  std::string_view name;
  std::string arguments;
};

// The debug form of an argument record: its name, then each field as
// `name: value` (texts quoted, lists bracketed); an empty record is its name.
template <class R>
std::string debug_form(const R& record) {
  using Traits = RecordTraits<R>;
  std::string out(Traits::name);
  if constexpr (Traits::field_count > 0) {
    out += " {";
    for (std::size_t i = 0; i < Traits::field_count; ++i) {
      out += i == 0 ? " " : ", ";
      out += Traits::keys[i];
      out += ": ";
      std::string value;
      auto written = Traits::visit(i, record, [&value](const auto& field) { return write_json(value, field); });
      out += written ? value : std::string("?");
    }
    out += " }";
  }
  return out;
}

// Whether calls of this process go to the service; decided by the first call
// (the global configuration's `[service]` section and the environment) and
// kept for the life of the process.
boost::asio::awaitable<bool> should_use_service();

// A resolved repository call: the absolute repository path and the call's
// context, whose globals carry that path.
struct PreparedCall {
  std::filesystem::path path;
  std::shared_ptr<ExecutionContext> context;
};
// Resolves the repository path (a relative one, the empty one included, onto
// `working_directory`, else the current directory), builds the context and
// checks the dot directory: status 4 when it cannot be determined (only `end`
// reaches the callback), 89 "Repository not found: {path}" completed through
// the relay when it is missing or not a directory. The caller keeps `globals`.
boost::asio::awaitable<std::expected<PreparedCall, std::int32_t>> prepare_repository_call(
    const KestrineGlobalArgs& globals, KestrineEventCallback callback, void* user_data);

// Completes the running call (inside its context) with `outcome`: the error is
// logged under the relay's target, the `complete` event sent, the relay closed
// and its `end` awaited. Returns the status.
boost::asio::awaitable<std::int32_t> complete_call(CallOutcome outcome);
boost::asio::awaitable<std::int32_t> complete_failed_call(error_set::LibraryErrorKind error);

// Runs `task` with `context` as the task-local call context and waits for it;
// a task that throws completes the call as the internal failure "Internal task
// failure: {what}" (status -1). `end` has reached the callback on return.
boost::asio::awaitable<std::int32_t> run_in_context(std::shared_ptr<ExecutionContext> context,
                                                    boost::asio::awaitable<std::int32_t> task);

// The three local routines. The caller keeps `globals`.
boost::asio::awaitable<std::int32_t> call_with_repository(const KestrineGlobalArgs& globals,
                                                          KestrineEventCallback callback, void* user_data,
                                                          Command command, RepositoryWork work);
boost::asio::awaitable<std::int32_t> call_with_repository_mut(const KestrineGlobalArgs& globals,
                                                              KestrineEventCallback callback, void* user_data,
                                                              Command command, RepositoryWork work);
boost::asio::awaitable<std::int32_t> call_without_repository(const KestrineGlobalArgs& globals,
                                                             KestrineEventCallback callback, void* user_data,
                                                             Command command, PlainWork work);

// The runners, polled inside the call's context. `write_token` set opens the
// repository for writing.
boost::asio::awaitable<std::int32_t> run_with_repository(std::filesystem::path path, Command command,
                                                         RepositoryWork work);
boost::asio::awaitable<std::int32_t> run_with_repository_mut(std::filesystem::path path,
                                                             revision::repository::WriteTokenHold write_token,
                                                             Command command, RepositoryWork work);
boost::asio::awaitable<std::int32_t> run_without_repository(Command command, PlainWork work);

// "Executing command: {} {}" and "Command arguments: {}"; "Finished command: {} ({}s)".
void log_command_start(const Command& command);
void log_command_finish(std::string_view name, vellumo::common::MonotonicTime start);

}  // namespace kestrine::api::call
