// Captures the default logger's lines for the life of the object.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumo::core::server::model_relay {

// Threads log through spdlog's raw default pointer, read without a lock: swapping the default
// logger while a server thread logs is a data race. So the default logger is swapped once, at
// start-up before any thread runs, for a router that hands every line to the capture present
// (under its own lock) and to the previous logger's sinks; a capture only attaches to it. Should
// something have replaced the default logger since, the capture installs the router again.
class LogRouter {
 public:
  class Sink;

  static LogRouter& instance() {
    static LogRouter* const router = new LogRouter();  // threads may log until the process ends
    return *router;
  }

  // Makes the router the default logger unless it already is.
  void install();
  void attach(std::shared_ptr<Sink> capture);
  void detach(const std::shared_ptr<Sink>& capture);

 private:
  LogRouter();

  std::mutex install_mutex_;
  std::shared_ptr<Sink> route_;
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<std::shared_ptr<spdlog::logger>> retired_;
};

class LogRouter::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void set_target(std::shared_ptr<Sink> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (target_) {
      target_->record(msg.level, std::string(msg.payload.data(), msg.payload.size()));
      return;
    }
    if (recording_) entries_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  friend class LogRouter;
  friend class LogCapture;
  void record(spdlog::level::level_enum level, std::string message) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(level, std::move(message));
  }
  bool recording_ = true;
  std::shared_ptr<Sink> target_;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> entries_;
};

inline LogRouter::LogRouter() : route_(std::make_shared<Sink>()) { route_->recording_ = false; }

inline void LogRouter::install() {
  std::lock_guard lock(install_mutex_);
  auto current = spdlog::default_logger();
  if (current == logger_) return;
  std::vector<spdlog::sink_ptr> sinks;
  if (current) {
    for (const auto& sink : current->sinks()) {
      // The previous sinks keep the previous logger's level; the captures see debug lines too.
      sink->set_level(std::max(sink->level(), current->level()));
      sinks.push_back(sink);
    }
  }
  sinks.push_back(route_);
  auto logger = std::make_shared<spdlog::logger>("capture", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  // Kept, never destroyed: a thread may still hold its raw pointer.
  retired_.push_back(logger_);
  logger_ = std::move(logger);
}

inline void LogRouter::attach(std::shared_ptr<Sink> capture) {
  install();
  route_->set_target(std::move(capture));
}

inline void LogRouter::detach(const std::shared_ptr<Sink>& capture) {
  std::lock_guard lock(route_->mutex_);
  if (route_->target_ == capture) route_->target_.reset();
}

// Installed while the process starts, before the tests start their servers.
inline const bool kLogRouterInstalled = (LogRouter::instance().install(), true);

// Captures the default logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LogRouter::Sink>()) { LogRouter::instance().attach(sink_); }
  ~LogCapture() { LogRouter::instance().detach(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line as "<level> <message>\n", debug included.
  std::string text() const {
    std::string all;
    for (const auto& [level, message] : sink_->entries()) {
      const auto name = spdlog::level::to_string_view(level);
      all.append(name.data(), name.size()).append(" ").append(message).append("\n");
    }
    return all;
  }
  // The messages alone, of the lines at info level and above.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (const auto& [level, message] : sink_->entries()) {
      if (level >= spdlog::level::info) result.push_back(message);
    }
    return result;
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  std::size_t count(const std::string& needle) const {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<LogRouter::Sink> sink_;
};

namespace testing {
using model_relay::LogCapture;
}

}  // namespace vellumo::core::server::model_relay
