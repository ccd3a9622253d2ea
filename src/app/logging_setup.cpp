#include "src/app/logging_setup.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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
// held while an event travels (the event path may log itself). Records beyond the bound are
// dropped while the windows are behind.
class LogEventPump {
 public:
  static constexpr std::size_t kMaxQueued = 10'000;

  void push(nlohmann::json payload) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) return;
      if (!started_) {
        // Marked started once its thread exists: a failed start is tried again with the next record.
        std::thread thread([this] { drain(); });
        thread_id_ = thread.get_id();
        thread.detach();
        started_ = true;
      }
      queue_.push_back(std::move(payload));
      ++queued_total_;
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
    return handed_.wait_for(lock, limit, [&] { return handed_total_ >= target; });
  }

 private:
  void drain() {
    for (;;) {
      std::deque<nlohmann::json> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        batch.swap(queue_);
      }
      for (auto& payload : batch) {
        std::lock_guard emitting(g_log_event_emit_mutex);
        if (platform::webview::Application* app = g_log_event_target.load()) (void)app->emit(kLogEventName, payload);
      }
      {
        std::lock_guard lock(mutex_);
        handed_total_ += batch.size();
      }
      handed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable handed_;
  std::deque<nlohmann::json> queue_;
  bool started_ = false;
  std::thread::id thread_id_;
  // Records queued so far, and those of them handed to the application (or dropped after the stop).
  std::uint64_t queued_total_ = 0;
  std::uint64_t handed_total_ = 0;
};

LogEventPump& log_event_pump() {
  // Never destroyed: its thread may still run while the process ends.
  static auto* pump = new LogEventPump();
  return *pump;
}

// Sends each record to the windows as a "log://log" event.
class WebViewSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (g_log_event_target.load() == nullptr) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::string text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    log_event_pump().push({{"message", std::move(text)}, {"level", front_end_level(message.level)}});
  }
  void flush_() override {}
};

}  // namespace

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
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    g_log_event_target.store(&app);
    sinks.push_back(std::make_shared<WebViewSink>());
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file.string(), kLogFileMaxBytes,
                                                                           kLogFileRotations));
  } catch (const spdlog::spdlog_ex& error) {
    // The file cannot be opened: log to the other outputs and say so there.
    auto logger = std::make_shared<spdlog::logger>("app", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    spdlog::warn("[logging] log file unavailable: {}", error.what());
    return {};
  }
  auto logger = std::make_shared<spdlog::logger>("app", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  return {};
}

bool flush_log_events(std::chrono::milliseconds limit) { return log_event_pump().flush(limit); }

void stop_log_events() {
  std::lock_guard emitting(g_log_event_emit_mutex);
  g_log_event_target.store(nullptr);
}

}  // namespace vellumo::app
