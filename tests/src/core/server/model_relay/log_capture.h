// Captures the default logger's lines for the life of the object.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumo::core::server::model_relay {

class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  // Threads log through spdlog's raw default pointer: a capture logger, once
  // installed, is kept (retired) for the rest of the run, never destroyed.
  ~LogCapture() {
    auto capture = spdlog::default_logger();
    spdlog::set_default_logger(previous_);
    static std::mutex retired_mutex;
    static std::vector<std::shared_ptr<spdlog::logger>> retired;
    std::lock_guard lock(retired_mutex);
    retired.push_back(std::move(capture));
  }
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
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> entries() {
      std::lock_guard lock(mutex_);
      return entries_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      entries_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> entries_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

namespace testing {
using model_relay::LogCapture;
}

}  // namespace vellumo::core::server::model_relay
