#include "src/app/logging_setup.h"

#include <atomic>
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

// Sends each record to the windows. The emit is posted to the main thread, so that no lock of
// the logger is held while the event travels (the event path may log itself).
class WebViewSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    platform::webview::Application* app = g_log_event_target.load();
    if (app == nullptr) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::string text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    nlohmann::json payload = {{"message", std::move(text)}, {"level", front_end_level(message.level)}};
    app->run_on_main_thread([payload = std::move(payload)] {
      if (platform::webview::Application* target = g_log_event_target.load()) (void)target->emit(kLogEventName, payload);
    });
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

void stop_log_events() { g_log_event_target.store(nullptr); }

}  // namespace vellumo::app
