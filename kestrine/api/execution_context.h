// The state of one library call: its event relay (which hands the call's events
// to the caller's callback in order, `end` last), its copy of the global
// arguments, its identity slot; the settings derived from the globals; and the
// maintenance progress relay that turns store maintenance reports into events.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "common/async/notify.h"
#include "common/clock/clock.h"
#include "kestrine/api/envelope.h"
#include "kestrine/base/memory/reused_list.h"
#include "kestrine/base/log.h"
#include "kestrine/base/task_context.h"
#include "kestrine/error-set/error_detail.h"

namespace kestrine::api {

// The caller's event callback: each event of the call, one at a time, in order.
// The event and what it owns are released when the callback returns.
using KestrineEventCallback = void (*)(const KestrineEvent* event, void* user_data);

inline constexpr std::string_view RELAY_LOG_TARGET = "kestrine_revision::relay";
inline constexpr std::string_view CALL_LOG_TARGET = "kestrine::call";
inline constexpr std::string_view REPOSITORY_RETAINED_WARNING =
    "Repository has strong reference remaining after completion";

// The call's event queue and its forwarding task. Events sent are delivered to
// the callback in the order sent; closing the relay delivers one last `end`
// event (its `unused` 0) after everything queued. Without a callback nothing is
// forwarded and sent events are released at once.
//
// Once `end` has been delivered the relay holds nothing of its executor: the
// last holder of a relay may be a background task of the call that lets go of
// it on any thread, after the caller has already destroyed the executor its
// events ran on.
class EventRelay : public std::enable_shared_from_this<EventRelay> {
 public:
  // The forwarding task runs on `executor` (default: the runtime the calling
  // thread runs in, else the library's main runtime).
  static std::shared_ptr<EventRelay> create(KestrineEventCallback callback, void* user_data,
                                            std::optional<boost::asio::any_io_executor> executor = std::nullopt);
  ~EventRelay();
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  // Queues one event; the relay takes ownership of what it holds. After close,
  // the event is released and dropped.
  void send(KestrineEvent event);
  // Queues the events in order as `send` would, under one lock; the relay
  // takes ownership of every one of them (all released after close).
  void send_all(std::span<KestrineEvent> events);

  // Queues the `complete` event of a command's outcome; a failure is logged
  // under the relay's target first.
  template <class T, class Set>
  void complete(const std::expected<T, Set>& outcome) {
    KestrineCompleteEventData data;
    if (!outcome.has_value()) {
      base::kestrine_log(base::LogLevel::Error, RELAY_LOG_TARGET, "{}", outcome.error().display());
    }
    data.error = error_set::error_detail_of(outcome);
    data.status = data.error.errorCode;
    send(make_event(data));
  }

  // Closes the queue: `end` is delivered after the events already queued.
  // Closing twice does nothing.
  void close();

  // Ends once `end` has reached the callback (at once without a callback):
  // every event queued before the close has been delivered by then, whatever
  // task was sending when the relay closed. Checked again every
  // `recheck` of `clock`, so a wake-up lost to a race only delays it.
  boost::asio::awaitable<void> wait_delivered(const vellumo::common::Clock& clock = vellumo::common::system_clock(),
                                              std::chrono::milliseconds recheck = std::chrono::milliseconds(20));
  // `close`, then `wait_delivered`: what a closing command body awaits.
  boost::asio::awaitable<void> close_and_wait(const vellumo::common::Clock& clock = vellumo::common::system_clock());
  // Whether `end` has reached the callback.
  bool delivered() const;

  // The call's correlation id (the relay's first text).
  std::string correlation_id() const;
  void set_correlation_id(std::string_view text);

  bool has_callback() const { return callback_ != nullptr; }

 private:
  EventRelay(KestrineEventCallback callback, void* user_data, boost::asio::any_io_executor executor);
  // Queues one event (under `mutex_`) and posts a delivery run unless one is
  // already on its way: a run delivers every event queued when it starts, so
  // a burst of events costs one post, not one each.
  void enqueue(KestrineEvent event);
  // Posts a delivery run unless one is already on its way (under `mutex_`).
  void post_run();
  // One delivery run on the strand; after `end` has run, the strand is let go.
  void deliver_queued();

  KestrineEventCallback callback_;
  void* user_data_;
  mutable std::mutex mutex_;
  // Set while deliveries may still be posted (with a callback, until `end` ran).
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  // Events sent and not yet taken by a delivery run, in the order sent.
  base::ReusedList<KestrineEvent> queued_;
  // The storage of the last run's taken queue, kept for the next queue so
  // that a long burst of events does not grow a fresh vector every run (none
  // is kept where the sanitizer watches the heap; reused_list.h).
  base::ReusedList<KestrineEvent> spare_;
  // A delivery run has been posted and has not yet taken the queue.
  bool run_posted_ = false;
  KestrineString correlation_id_;
  bool closed_ = false;
  bool delivered_ = false;  // `end` has reached the callback
  vellumo::common::async::Notify delivered_notify_;
};

// The log record the library emits as an event: the level, category 0, the
// current time in milliseconds since the epoch, an empty location, the text.
KestrineLogEventData make_log_event_data(base::LogLevel level, std::string_view message);

// The call interface's one-time initialisation (every call context runs it;
// the program's start-up runs it first, with the hooks of the layers above).
void initialise_call_interface();

// The process-wide limits that every call context writes and the storage layer
// reads once, at its first use.
std::uint64_t process_file_count_limit();
std::uint64_t process_compress_task_limit();

// The shared state of one call.
class ExecutionContext : public base::TaskContextValue {
 public:
  ~ExecutionContext() override;

  // The dispatcher's way in: copies the caller's globals (the caller keeps and
  // releases its own), resolves a relative repository path in the copy, builds
  // the relay for the callback and assembles the context.
  static std::shared_ptr<ExecutionContext> for_call(const KestrineGlobalArgs& globals,
                                                    KestrineEventCallback callback, void* user_data);
  // The running task's context, if any.
  static std::shared_ptr<ExecutionContext> try_current();

  const KestrineGlobalArgs& globals() const { return globals_; }
  const std::shared_ptr<EventRelay>& relay() const { return relay_; }
  const std::string& name() const { return name_; }
  bool flag() const { return flag_; }

  // A copy of the identity slot's text (empty when unset).
  std::string user_identity() const;
  void set_user_identity(std::string identity);

 private:
  friend std::shared_ptr<ExecutionContext> assemble_call_context(KestrineGlobalArgs, std::shared_ptr<EventRelay>,
                                                                 std::string, bool);
  ExecutionContext() = default;

  std::shared_ptr<EventRelay> relay_;
  KestrineGlobalArgs globals_{};
  std::string name_;
  bool flag_ = false;
  mutable std::mutex identity_mutex_;
  std::string identity_;
};

// A copy of the global arguments that owns texts of its own (the caller's
// stay the caller's to read and release).
KestrineGlobalArgs copy_global_args(const KestrineGlobalArgs& globals);

// Builds the context of one call from a copy of its global arguments and its
// relay: one-time initialisation, the process-wide limits, a new version-4 UUID
// as correlation id when it is empty, the relay's correlation id. The caller
// keeps `globals`.
std::shared_ptr<ExecutionContext> make_call_context(const KestrineGlobalArgs& globals,
                                                    std::shared_ptr<EventRelay> relay, std::string name, bool flag);
// The same, taking over `globals` (the context releases their texts).
std::shared_ptr<ExecutionContext> assemble_call_context(KestrineGlobalArgs globals, std::shared_ptr<EventRelay> relay,
                                                        std::string name, bool flag);

// Resolves a relative `repository_path` against `working_directory` (or the
// process's current directory when that is empty); kept as given when the
// current directory cannot be read.
void resolve_repository_path(KestrineGlobalArgs& globals);
// Fills an empty `working_directory` with the process's current directory.
void ensure_working_directory(KestrineGlobalArgs& globals);

// 0 ms gives 100 ms, 1 to 10 give 10 ms, otherwise the value.
std::chrono::nanoseconds event_interval(const KestrineGlobalArgs& globals);
inline constexpr std::uint64_t DEFAULT_EVENT_INTERVAL_MS = 100;
inline constexpr std::uint64_t MINIMUM_EVENT_INTERVAL_MS = 10;
// None when keep-alive is off; else the seconds, 0 meaning 10.
std::optional<std::chrono::seconds> store_keep_alive_duration(const KestrineGlobalArgs& globals);
inline constexpr std::uint64_t DEFAULT_STORE_KEEP_ALIVE_SECONDS = 10;

// Logs a warning when the command's repository is still held after the command.
template <class T>
void warn_if_repository_retained(std::optional<std::weak_ptr<T>> repository) {
  if (!repository) {
    return;
  }
  if (repository->use_count() > 0 && base::log_enabled(base::LogLevel::Warn)) {
    base::log_to_host_callback(static_cast<std::uint32_t>(base::LogLevel::Warn), CALL_LOG_TARGET.data(),
                               CALL_LOG_TARGET.size(), REPOSITORY_RETAINED_WARNING.data(),
                               REPOSITORY_RETAINED_WARNING.size());
  }
  repository->reset();
}

// Store maintenance's observer when it runs as a library command: each report
// becomes one event on the command's relay.
class MaintenanceProgressRelay {
 public:
  // A relay for the running task's call, or none outside any call.
  static std::shared_ptr<MaintenanceProgressRelay> create();
  explicit MaintenanceProgressRelay(std::shared_ptr<ExecutionContext> context) : context_(std::move(context)) {}

  void eviction_begin(std::uint64_t target_fragments);
  void eviction_progress(std::uint64_t evicted);
  void eviction_end(std::uint64_t total_evicted);
  void compaction_begin(std::uint64_t target_bytes);
  void compaction_progress(std::uint64_t compacted_bytes);
  void compaction_end(std::uint64_t total_compacted_bytes);

 private:
  std::shared_ptr<ExecutionContext> context_;
};

}  // namespace kestrine::api
