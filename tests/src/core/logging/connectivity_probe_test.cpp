/*
 * Runs the gate connectivity probe against a local fake server and checks the one record it logs
 * for its two clients. The fixture runs an io_context on its own thread, while the test body
 * blocks on the future each probe returns. Time comes from a manual clock, so the ten-minute limit
 * and the fifteen-second timeout pass without real waiting.
 */
#include "src/core/logging/connectivity_probe/connectivity_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::logging::connectivity_probe {
namespace {

using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { thread = std::thread([this] { io.run(); }); }
  // The guard goes first so that run() can return, stop() drops whatever is still pending, and
  // join() must come last because the thread uses io.
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
  }
  std::future<void> probe(const FakeHttpServer& server, std::string trigger) {
    ProbeServices services;
    services.executor = io.get_executor();
    // The added slash checks the joining of the path: the record must still show a single slash
    // before "health".
    services.base_url = server.base_url() + "/";
    services.clock = &clock;
    // May run on the io thread while the test reads through lines(), hence the mutex on both
    // sides.
    services.log_error = [this](std::string_view target, std::string_view line) {
      std::lock_guard lock(mutex);
      records.emplace_back(std::string(target) + "|" + std::string(line));
    };
    return boost::asio::co_spawn(io, log_gate_connectivity_probe(std::move(services), gate, std::move(trigger)),
                                 boost::asio::use_future);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return records;
  }
  common::ManualClock clock;
  ProbeGate gate;
  std::mutex mutex;
  std::vector<std::string> records;
  boost::asio::io_context io;
  // Keeps run() from returning while no probe has been spawned yet.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_F(ProbeTest, BothClientsAnswerInOneRecordAtMostOncePerTenMinutes) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{}; });
  // Longer than the record allows: 200 characters go in and 80 come out.
  const std::string trigger(200, 't');
  probe(server, trigger).get();
  clock.advance(std::chrono::seconds(10));
  probe(server, "again").get();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/health");
  EXPECT_EQ(lines()[0], "connectivity_probe|gate connectivity probe (trigger=" + std::string(80, 't') +
                            ", url=" + server.base_url() + "/health): built-in TLS [status=200 OK in 0ms] | "
                            "system TLS [status=200 OK in 0ms]");
  // 10 s + 590 s = 600 s since the first probe, exactly where the gate opens again.
  clock.advance(std::chrono::seconds(590));
  probe(server, "later").get();
  EXPECT_EQ(lines().size(), 2u);
}

TEST_F(ProbeTest, AServerThatNeverAnswersFailsBothAfterFifteenSeconds) {
  std::mutex hold;
  std::condition_variable released;
  bool release = false;
  FakeHttpServer server([&](const FakeRequest&) {
    std::unique_lock lock(hold);
    released.wait(lock, [&] { return release; });
    return FakeResponse{};
  });
  auto running = probe(server, "hung");
  // Both timeouts must be waiting on the clock before it moves; one set after the advance would
  // not expire and get() would hang.
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(std::chrono::seconds(15));
  running.get();
  {
    std::lock_guard lock(hold);
    release = true;
  }
  // Frees the handlers still blocked in the server before it is destroyed.
  released.notify_all();
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("built-in TLS [FAILED after 15000ms: request timed out] | system TLS [FAILED after "
                            "15000ms: request timed out]"),
            std::string::npos)
      << lines()[0];
}

}  // namespace
}  // namespace vellumo::core::logging::connectivity_probe
