#include "src/app/logging_setup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <fmt/format.h>

#include "common/unique_fd/close_on_exec.h"
#include "src/core/logging/record_chain/record_chain.h"

namespace vellumo::app {

namespace {

std::mutex g_log_path_mutex;
std::optional<std::filesystem::path> g_log_file_path;
std::atomic<bool> g_logger_installed{false};
// The application the web view output sends to; cleared before the application goes away.
std::atomic<platform::webview::Application*> g_log_event_target{nullptr};
// Held while a record is handed to the application and while the target is cleared, so that
// once stop_log_events has returned no emit is running and none starts. Never held by the
// sink itself: an emit that logs only queues its record.
std::mutex g_log_event_emit_mutex;

// The front end's level numbers: trace 1, debug 2, info 3, warn 4, error 5.
int front_end_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return 1;
    case spdlog::level::debug:
      return 2;
    case spdlog::level::info:
      return 3;
    case spdlog::level::warn:
      return 4;
    default:
      return 5;
  }
}

// Carries log records to the windows on a thread of its own, so that no lock of the logger is
// held while an event travels (the event path may log itself). The records are handed over in
// batches, at most one batch per interval: consecutive records of one level travel as one event
// whose message holds their lines, so a busy server costs the window a few calls a second, not
// one per line. Records beyond the bound are dropped while the windows are behind, and the next
// batch says how many.
class LogEventPump {
 public:
  struct Record {
    std::string text;
    int level = 3;
  };

  void push(std::string text, int level) {
    {
      std::lock_guard lock(mutex_);
      ++queued_total_;
      if (queue_.size() >= kLogWindowQueueLimit) {
        ++dropped_;
        ++handed_total_;  // never handed over: counted as done for the flush
        return;
      }
      if (!started_) {
        // Marked started once its thread exists: a failed start is tried again with the next record.
        std::thread thread([this] { drain(); });
        thread_id_ = thread.get_id();
        thread.detach();
        started_ = true;
      }
      queue_.push_back(Record{std::move(text), level});
    }
    ready_.notify_one();
  }

  // Waits until every record queued before the call has been handed to the application, at
  // most `limit`. On the pump's own thread (an event path that logs) it does not wait.
  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_total_;
    if (handed_total_ >= target) return true;
    if (std::this_thread::get_id() == thread_id_) return false;
    flushing_ = true;
    ready_.notify_one();
    const bool done = handed_.wait_for(lock, limit, [&] { return handed_total_ >= target; });
    flushing_ = false;
    return done;
  }

 private:
  void drain() {
    auto last = std::chrono::steady_clock::now() - kLogWindowBatchInterval;
    for (;;) {
      std::deque<Record> batch;
      std::uint64_t dropped = 0;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        // One batch per interval, unless the exit waits for the records.
        const auto due = last + kLogWindowBatchInterval;
        ready_.wait_until(lock, due, [this] { return flushing_; });
        batch.swap(queue_);
        dropped = dropped_;
        dropped_ = 0;
      }
      last = std::chrono::steady_clock::now();
      if (dropped > 0) {
        batch.push_front(Record{fmt::format("[logging] {} log lines were not shown here while the window was behind", dropped), 4});
      }
      hand_over(batch);
      {
        std::lock_guard lock(mutex_);
        handed_total_ += batch.size() - (dropped > 0 ? 1 : 0);
      }
      handed_.notify_all();
    }
  }

  // One event per run of records of one level, their lines joined.
  static void hand_over(const std::deque<Record>& batch) {
    std::size_t begin = 0;
    while (begin < batch.size()) {
      std::size_t end = begin + 1;
      std::size_t bytes = batch[begin].text.size();
      while (end < batch.size() && batch[end].level == batch[begin].level && end - begin < kLogWindowLinesPerEvent) {
        bytes += batch[end].text.size() + 1;
        ++end;
      }
      std::string message;
      message.reserve(bytes);
      for (std::size_t i = begin; i < end; ++i) {
        if (i > begin) message += '\n';
        message += batch[i].text;
      }
      nlohmann::json payload = {{"message", std::move(message)}, {"level", batch[begin].level}};
      {
        std::lock_guard emitting(g_log_event_emit_mutex);
        if (platform::webview::Application* app = g_log_event_target.load()) (void)app->emit(kLogEventName, payload);
      }
      begin = end;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable handed_;
  std::deque<Record> queue_;
  bool started_ = false;
  bool flushing_ = false;
  std::thread::id thread_id_;
  std::uint64_t dropped_ = 0;
  // Records queued so far, and those of them handed to the application (or dropped).
  std::uint64_t queued_total_ = 0;
  std::uint64_t handed_total_ = 0;
};

LogEventPump& log_event_pump() {
  // Never destroyed: its thread may still run while the process ends.
  static auto* pump = new LogEventPump();
  return *pump;
}

// Sends each record to the windows as part of a "log://log" event.
class WebViewSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (g_log_event_target.load() == nullptr) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::string text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log_event_pump().push(std::move(text), front_end_level(message.level));
  }
  void flush_() override {}
};

// The process logger over `outputs`, behind the one chain head (each record redacted whole, then
// its line capped): flushed on warnings and by time (never per line), the window shown info and
// above.
std::shared_ptr<spdlog::logger> make_process_logger(std::vector<spdlog::sink_ptr> outputs) {
  auto chain = std::make_shared<core::logging::RecordChain>(std::move(outputs), kLogLineLimit);
  auto logger = std::make_shared<spdlog::logger>("app", chain);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

}  // namespace

spdlog::file_event_handlers log_file_events() {
  // The sink closes a file before it opens the next, so one buffer serves them all in turn.
  auto buffer = std::make_shared<std::vector<char>>(kLogFileBufferBytes);
  spdlog::file_event_handlers events;
  events.after_open = [buffer](const spdlog::filename_t&, std::FILE* file) {
    if (file == nullptr) return;
    std::setvbuf(file, buffer->data(), _IOFBF, buffer->size());
    // The library opens its files without close-on-exec: a restart or a started program must not
    // keep the log open.
    common::set_close_on_exec(::fileno(file));
  };
  return events;
}

std::string log_file_name(std::string_view version) {
  if (version.empty()) return "app.log";
  return "app-" + std::string(version) + ".log";
}

void set_log_file_path(std::filesystem::path path) {
  std::lock_guard lock(g_log_path_mutex);
  g_log_file_path = std::move(path);
}

std::optional<std::filesystem::path> log_file_path() {
  std::lock_guard lock(g_log_path_mutex);
  return g_log_file_path;
}

std::expected<void, std::string> install_process_logger(platform::webview::Application& app,
                                                        const std::filesystem::path& log_file) {
  if (g_logger_installed.exchange(true)) {
    return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
  }
  std::vector<spdlog::sink_ptr> sinks;
  try {
    // Standard output writes through at every line: it takes info and above, the file keeps debug.
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_level(spdlog::level::info);
    sinks.push_back(console);
    g_log_event_target.store(&app);
    auto window = std::make_shared<WebViewSink>();
    window->set_level(spdlog::level::info);
    sinks.push_back(window);
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file.string(), kLogFileMaxBytes,
                                                                           kLogFileRotations, false,
                                                                           log_file_events()));
  } catch (const spdlog::spdlog_ex& error) {
    // The file cannot be opened: log to the other outputs and say so there.
    spdlog::set_default_logger(make_process_logger(std::move(sinks)));
    spdlog::flush_every(kLogFlushInterval);
    spdlog::warn("[logging] log file unavailable: {}", error.what());
    return {};
  }
  spdlog::set_default_logger(make_process_logger(std::move(sinks)));
  spdlog::flush_every(kLogFlushInterval);
  return {};
}

bool flush_log_events(std::chrono::milliseconds limit) { return log_event_pump().flush(limit); }

void stop_log_events() {
  std::lock_guard emitting(g_log_event_emit_mutex);
  g_log_event_target.store(nullptr);
}

}  // namespace vellumo::app
