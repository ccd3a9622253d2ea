// Tests that need port 1337 free or taken; ctest runs them under the resource lock "port1337".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "src/core/logging/handled_report.h"
#include "src/core/server/local_server_startup.h"
#include "tests/src/core/server/server_test_support.h"
#include "utils/ports/ports.h"

namespace vellumo::core::server {
namespace {

TEST(Port1337, BindsThePreferredPortWhenItIsFree) {
  if (!utils::ports::is_port_available(1337)) GTEST_SKIP() << "port 1337 is held by a process outside the tests";
  auto bound = bind_local_server();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->port, 1337);
  EXPECT_FALSE(bound->fallback_error);
  EXPECT_EQ(listener_address_text(bound->fd), "127.0.0.1:1337");
  ::close(bound->fd);
}

TEST(Port1337, FallsBackAndServesWhenThePortIsTaken) {
  auto holder = bind_loopback("127.0.0.1:1337");
  if (!holder) GTEST_SKIP() << "port 1337 is held by a process outside the tests";
  auto bound = bind_local_server();
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port, 1337);
  ASSERT_TRUE(bound->fallback_error);
  EXPECT_EQ(*bound->fallback_error, std::errc::address_in_use);

  // The fall-back listener serves.
  boost::asio::io_context io;
  start_local_server(io.get_executor(), *bound, ServerContext{});
  std::thread runner([&] { io.run(); });
  auto answer = testing::http1(bound->port, "GET", "/health");
  EXPECT_EQ(answer.status, 200u);
  io.stop();
  runner.join();
  ::close(holder->fd);
}

TEST(Port1337, BindReportNamesThePortOwner) {
  logging::ScopedRecordingSink sink;
  auto holder = bind_loopback("127.0.0.1:0");
  ASSERT_TRUE(holder);
  report_local_server_bind_failure("bind_fallback", "Address already in use (os error 98); fallback port: 5", holder->port);
  report_local_server_bind_failure("bind_failed", "Permission denied (os error 13)", 1);
  for (int i = 0; i < 500 && sink.events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    EXPECT_EQ(event.area, "local_server");
    if (event.failure == "bind_fallback") {
      EXPECT_EQ(event.level, logging::ReportLevel::warning);
      EXPECT_EQ(event.extras.at("detail"),
                "Address already in use (os error 98); fallback port: 5; port owner: core_server_port1337_test");
    } else {
      EXPECT_EQ(event.failure, "bind_failed");
      EXPECT_EQ(event.level, logging::ReportLevel::error);
      EXPECT_EQ(event.extras.at("detail"), "Permission denied (os error 13)");
    }
  }
  ::close(holder->fd);
}

TEST(Port1337, ReportMessageAddsOwnerNames) {
  EXPECT_EQ(bind_report_message("m", std::nullopt), "m");
  EXPECT_EQ(bind_report_message("m", "a,b"), "m; port owner: a,b");
}

}  // namespace
}  // namespace vellumo::core::server
