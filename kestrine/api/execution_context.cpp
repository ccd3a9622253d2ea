#include "kestrine/api/execution_context.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <type_traits>
#include <utility>

#include <boost/asio/defer.hpp>

#include "common/text/uuid.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/types.h"

namespace kestrine::api {

namespace {
std::atomic<std::uint64_t> file_count_limit{0};
std::atomic<std::uint64_t> compress_task_limit{0};
std::once_flag library_initialised;

std::string string_of(const KestrineString& text) { return std::string(text.view()); }
}  // namespace

void initialise_call_interface() {
  // Nothing process-wide is needed here beyond what the components set up on
  // first use; the hooks of the layers above are installed by the start-up
  // that calls this (kestrine/call_hooks).
  std::call_once(library_initialised, [] {});
}

std::uint64_t process_file_count_limit() { return file_count_limit.load(); }
std::uint64_t process_compress_task_limit() { return compress_task_limit.load(); }

// ---------------------------------------------------------------------------
// EventRelay

std::shared_ptr<EventRelay> EventRelay::create(KestrineEventCallback callback, void* user_data,
                                               std::optional<boost::asio::any_io_executor> executor) {
  boost::asio::any_io_executor chosen =
      executor ? *executor : base::current_runtime_handle().executor();
  return std::shared_ptr<EventRelay>(new EventRelay(callback, user_data, std::move(chosen)));
}

EventRelay::EventRelay(KestrineEventCallback callback, void* user_data, boost::asio::any_io_executor executor)
    : callback_(callback), user_data_(user_data) {
  if (callback_ != nullptr) {
    strand_.emplace(boost::asio::make_strand(std::move(executor)));
  }
}

EventRelay::~EventRelay() {
  std::lock_guard lock(mutex_);
  // Events of a run that never ran (its executor was destroyed first).
  for (KestrineEvent& event : queued_) release_event(event);
  correlation_id_.drop();
}

void EventRelay::enqueue(KestrineEvent event) {
  queued_.push_back(event);
  post_run();
}

void EventRelay::post_run() {
  if (run_posted_) return;
  run_posted_ = true;
  // The strand runs one delivery run at a time; a run takes what is queued
  // when it starts, so the events reach the callback in the order sent.
  // Deferred, not posted: sent from one of the runtime's threads, the run
  // follows on that thread once the sender's handler yields, instead of
  // waking an idle worker for every event (a history walk sending an event
  // per revision spent most of its thread switches on those wake-ups). From
  // any other thread it is queued as a post would be.
  boost::asio::defer(*strand_, [self = shared_from_this()] { self->deliver_queued(); });
}

void EventRelay::deliver_queued() {
  base::ReusedList<KestrineEvent> batch;
  bool ends = false;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queued_);
    queued_.swap(spare_);
    run_posted_ = false;
    // Nothing is queued after `end`: once the relay is closed, the queue taken
    // ends with it.
    ends = closed_;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    KestrineEvent& event = batch[i];
    callback_(&event, user_data_);
    release_event(event);
    if (ends && i + 1 == batch.size()) {
      // Nothing is queued after `end`, so this run is the strand's last: the
      // relay drops its strand here, on the executor's own thread, and the
      // copy the running handler holds is then the strand's last; it is gone
      // before the executor's context can run out of work. Whoever releases
      // the relay later touches nothing of that context.
      {
        std::lock_guard lock(mutex_);
        strand_.reset();
        delivered_ = true;
      }
      delivered_notify_.notify_all();
      return;
    }
  }
  batch.clear();
  std::lock_guard lock(mutex_);
  if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

bool EventRelay::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_ || callback_ == nullptr;
}

boost::asio::awaitable<void> EventRelay::wait_delivered(const vellumo::common::Clock& clock,
                                                        std::chrono::milliseconds recheck) {
  std::shared_ptr<EventRelay> self = shared_from_this();
  while (!self->delivered()) {
    const std::chrono::nanoseconds limit = recheck;
    (void)co_await self->delivered_notify_.wait_for(clock, limit);
  }
}

boost::asio::awaitable<void> EventRelay::close_and_wait(const vellumo::common::Clock& clock) {
  close();
  const std::chrono::milliseconds recheck(20);
  co_await wait_delivered(clock, recheck);
}

// The check of `closed_` and the post happen under one lock, so an event is
// either queued before `end` or released; it can never follow `end`. (Posting
// never runs the delivery inline, so holding the lock across it is safe.)
void EventRelay::send(KestrineEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_ || callback_ == nullptr) {
    release_event(event);
    return;
  }
  enqueue(event);
}

void EventRelay::send_all(std::span<KestrineEvent> events) {
  if (events.empty()) return;
  std::lock_guard lock(mutex_);
  if (closed_ || callback_ == nullptr) {
    for (KestrineEvent& event : events) release_event(event);
    return;
  }
  queued_.append(events.begin(), events.end());
  post_run();
}

void EventRelay::close() {
  std::lock_guard lock(mutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  if (callback_ == nullptr) {
    return;
  }
  enqueue(make_event(KestrineEndEventData{0}));
}

std::string EventRelay::correlation_id() const {
  std::lock_guard lock(mutex_);
  return string_of(correlation_id_);
}

void EventRelay::set_correlation_id(std::string_view text) {
  std::lock_guard lock(mutex_);
  correlation_id_.drop();
  correlation_id_ = KestrineString::make(text);
}

KestrineLogEventData make_log_event_data(base::LogLevel level, std::string_view message) {
  KestrineLogEventData data;
  data.level = level;
  data.category = 0;
  data.timestamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  data.location = KestrineString{};
  data.message = KestrineString::make(message);
  return data;
}

// ---------------------------------------------------------------------------
// ExecutionContext

ExecutionContext::~ExecutionContext() {
  release_value(globals_);
  if (relay_) {
    relay_->close();
  }
}

std::shared_ptr<ExecutionContext> ExecutionContext::for_call(const KestrineGlobalArgs& globals,
                                                             KestrineEventCallback callback, void* user_data) {
  KestrineGlobalArgs copy = copy_global_args(globals);
  resolve_repository_path(copy);
  return assemble_call_context(copy, EventRelay::create(callback, user_data), std::string(), false);
}

std::shared_ptr<ExecutionContext> ExecutionContext::try_current() {
  return base::task_context_as<ExecutionContext>();
}

std::string ExecutionContext::user_identity() const {
  std::lock_guard lock(identity_mutex_);
  return identity_;
}

void ExecutionContext::set_user_identity(std::string identity) {
  std::lock_guard lock(identity_mutex_);
  identity_ = std::move(identity);
}

KestrineGlobalArgs copy_global_args(const KestrineGlobalArgs& globals) {
  KestrineGlobalArgs copy = globals;
  using Traits = RecordTraits<KestrineGlobalArgs>;
  for (std::size_t i = 0; i < Traits::field_count; ++i) {
    Traits::visit(i, copy, [](auto& field) -> ApiResult<void> {
      using Field = std::decay_t<decltype(field)>;
      static_assert(std::is_same_v<Field, KestrineString> || std::is_scalar_v<Field>,
                    "a global argument that owns memory other than a text needs its own copy here");
      if constexpr (std::is_same_v<Field, KestrineString>) {
        if (!field.is_null()) {
          field = KestrineString::make(field.view());
        }
      }
      return {};
    });
  }
  return copy;
}

std::shared_ptr<ExecutionContext> make_call_context(const KestrineGlobalArgs& globals,
                                                    std::shared_ptr<EventRelay> relay, std::string name,
                                                    bool flag) {
  return assemble_call_context(copy_global_args(globals), std::move(relay), std::move(name), flag);
}

std::shared_ptr<ExecutionContext> assemble_call_context(KestrineGlobalArgs globals, std::shared_ptr<EventRelay> relay,
                                                        std::string name, bool flag) {
  initialise_call_interface();
  file_count_limit.store(globals.file_count_limit);
  compress_task_limit.store(globals.compress_task_limit);
  if (globals.correlation_id.length == 0) {
    globals.correlation_id.drop();
    globals.correlation_id = base::string_into_kestrine(vellumo::common::text::random_uuid_v4());
  }
  if (relay) {
    relay->set_correlation_id(globals.correlation_id.view());
  }
  auto context = std::shared_ptr<ExecutionContext>(new ExecutionContext());
  context->relay_ = std::move(relay);
  context->globals_ = globals;
  context->name_ = std::move(name);
  context->flag_ = flag;
  return context;
}

namespace {
std::optional<std::string> current_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  if (error) {
    return std::nullopt;
  }
  return path.string();
}
}  // namespace

void resolve_repository_path(KestrineGlobalArgs& globals) {
  std::string path = string_of(globals.repository_path);
  if (path.empty() || path.front() == '/') {
    return;
  }
  std::string base = string_of(globals.working_directory);
  if (base.empty()) {
    auto current = current_directory();
    if (!current) {
      return;
    }
    base = *current;
  }
  std::string resolved = (std::filesystem::path(base) / path).string();
  globals.repository_path.drop();
  globals.repository_path = base::string_into_kestrine(std::move(resolved));
}

void ensure_working_directory(KestrineGlobalArgs& globals) {
  if (globals.working_directory.length != 0) {
    return;
  }
  if (auto current = current_directory()) {
    globals.working_directory.drop();
    globals.working_directory = base::string_into_kestrine(std::move(*current));
  }
}

std::chrono::nanoseconds event_interval(const KestrineGlobalArgs& globals) {
  std::uint64_t ms = globals.event_interval_ms;
  if (ms == 0) {
    ms = DEFAULT_EVENT_INTERVAL_MS;
  } else if (ms <= MINIMUM_EVENT_INTERVAL_MS) {
    ms = MINIMUM_EVENT_INTERVAL_MS;
  }
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
}

std::optional<std::chrono::seconds> store_keep_alive_duration(const KestrineGlobalArgs& globals) {
  if (globals.store_keep_alive == 0) {
    return std::nullopt;
  }
  std::uint64_t seconds = globals.store_keep_alive_seconds;
  return std::chrono::seconds(seconds == 0 ? DEFAULT_STORE_KEEP_ALIVE_SECONDS : seconds);
}

// ---------------------------------------------------------------------------
// Maintenance progress relay

std::shared_ptr<MaintenanceProgressRelay> MaintenanceProgressRelay::create() {
  auto context = ExecutionContext::try_current();
  if (!context) {
    return nullptr;
  }
  return std::make_shared<MaintenanceProgressRelay>(std::move(context));
}

void MaintenanceProgressRelay::eviction_begin(std::uint64_t value) {
  context_->relay()->send(make_event(KestrineEvictionBeginEventData{value}));
}
void MaintenanceProgressRelay::eviction_progress(std::uint64_t value) {
  context_->relay()->send(make_event(KestrineEvictionProgressEventData{value}));
}
void MaintenanceProgressRelay::eviction_end(std::uint64_t value) {
  context_->relay()->send(make_event(KestrineEvictionEndEventData{value}));
}
void MaintenanceProgressRelay::compaction_begin(std::uint64_t value) {
  context_->relay()->send(make_event(KestrineCompactionBeginEventData{value}));
}
void MaintenanceProgressRelay::compaction_progress(std::uint64_t value) {
  context_->relay()->send(make_event(KestrineCompactionProgressEventData{value}));
}
void MaintenanceProgressRelay::compaction_end(std::uint64_t value) {
  context_->relay()->send(make_event(KestrineCompactionEndEventData{value}));
}

}  // namespace kestrine::api
