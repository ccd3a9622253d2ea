// What the checkpoint bridge tests share: log lines, breadcrumbs, a fake extension with a runtime.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "src/core/checkpoints/bridge/scene_requests.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::core::checkpoints::bridge::testing {

// The log's lines while the object lives (message text only).
class LogLines {
 public:
  // The buffer holds the latest 512 messages and drops the oldest beyond that, so a test that logs
  // more can no longer count its early lines.
  LogLines() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    sink_->set_pattern("%v");
    spdlog::default_logger()->sinks().push_back(sink_);
    // The old level is read before it is changed, because the destructor puts it back. Without the
    // change to info, a logger set to a higher level would drop info lines before they reach the
    // sink.
    level_ = spdlog::default_logger()->level();
    spdlog::default_logger()->set_level(spdlog::level::info);
  }
  ~LogLines() {
    auto& sinks = spdlog::default_logger()->sinks();
    // Erases by pointer, so other sinks added meanwhile stay in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    spdlog::default_logger()->set_level(level_);
  }
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }
  int count_starting(const std::string& prefix) const {
    int n = 0;
    // With a start position of 0, rfind can match only at the start of the line; an empty prefix
    // therefore counts every line.
    for (const auto& line : lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// The bridge breadcrumbs while the object lives.
class Breadcrumbs {
 public:
  // The sink is installed while previous_ is initialised, and it may be called from then on.
  // mutex_ and seen_ must stay declared before previous_ so that they already exist. The lambda
  // holds this, so the object has to stay at its address until the destructor replaces the sink.
  Breadcrumbs()
      : previous_(set_bridge_breadcrumb_sink([this](std::string_view category, std::string_view message) {
          std::lock_guard lock(mutex_);
          seen_.push_back(std::string(category) + "|" + std::string(message));
        })) {}
  ~Breadcrumbs() { set_bridge_breadcrumb_sink(std::move(previous_)); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  BreadcrumbSink previous_;
};

inline std::vector<logging::HandledReportEvent> reports_named(const logging::ScopedRecordingSink& sink,
                                                              const std::string& failure) {
  std::vector<logging::HandledReportEvent> found;
  for (const auto& event : sink.events()) {
    if (event.failure == failure) found.push_back(event);
  }
  return found;
}

// A fake extension on loopback and a shared connection to it (no managed operations).
class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.start();
    settings.port = fake.port();
    settings.response_timeout_secs = 10;
    connection = std::make_shared<blender::SharedBlenderConnection>(false, settings);
  }
  void TearDown() override {
    auto violations = fake.violations();
    // EXPECT rather than ASSERT lets the shutdown below run after a violation. front() is
    // evaluated only when the check fails, so never on an empty list.
    EXPECT_TRUE(violations.empty()) << violations.front();
    runtime.shutdown();
    // A kept stream belongs to the runtime's context: it goes before the runtime does.
    connection.reset();
    fake.stop();
  }
  // Blocks the test thread until the call finishes, so the reference to delivery_class outlives
  // the coroutine; read it after the return.
  std::expected<Value, std::string> call(std::string type, DeliveryClass& delivery_class,
                                         Value params = Value::object()) {
    return runtime.block_on(checkpoint_bridge_call(*connection, std::move(type), std::move(params), delivery_class));
  }

  tests::fakes::FakeBlenderExtension fake;
  blender::BlenderConnection settings;
  blender::SharedConnection connection;
  logging::ScopedRecordingSink reports;
  common::async::Runtime runtime{2};
};

}  // namespace vellumo::core::checkpoints::bridge::testing
