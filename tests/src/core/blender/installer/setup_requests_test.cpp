// Setup requests through the gate: coalescing, the follow-up limit, a failing run, and the
// admission rules of late discoveries on the manual clock.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/async/runtime.h"
#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {
namespace {

SetupRequest request(int id) { return SetupRequest{std::make_shared<const int>(id)}; }
int id_of(const SetupRequest& taken) { return *static_cast<const int*>(taken.handle.get()); }

class SetupRequestsTest : public ::testing::Test {
 protected:
  // A runner that records each run and, during the run of `id`, calls `during(id)`.
  SetupRunner runner() {
    return [this](SetupRequest taken) -> asio::awaitable<void> {
      const int id = id_of(taken);
      runs_.push_back(id);
      if (during_) co_await during_(id);
      if (id == fail_on_) throw std::runtime_error("run failed");
    };
  }
  asio::awaitable<void> ask(int id) {
    SetupRequest asked = request(id);
    auto request_setup_awaitable = request_setup(std::move(asked), runner(), coordinator_);
    co_await std::move(request_setup_awaitable);
  }

  SetupCoordinator coordinator_;
  std::vector<int> runs_;
  std::function<asio::awaitable<void>(int)> during_;
  int fail_on_ = -1;
  common::async::Runtime runtime_{1};
};

TEST_F(SetupRequestsTest, ARequestDuringARunIsCoalescedAndRunAfterIt) {
  during_ = [this](int id) -> asio::awaitable<void> {
    if (id == 1) {
      for (int other = 2; other <= 6; ++other) co_await ask(other);  // five requests during the run
    }
  };
  runtime_.block_on(ask(1));
  EXPECT_EQ(runs_, (std::vector<int>{1, 6}));  // only the newest of the five
  EXPECT_FALSE(coordinator_.in_flight());
}

TEST_F(SetupRequestsTest, APeriodHoldsAtMostThreeRuns) {
  during_ = [this](int id) -> asio::awaitable<void> { co_await ask(id + 10); };
  runtime_.block_on(ask(1));
  EXPECT_EQ(runs_, (std::vector<int>{1, 11, 21}));
  EXPECT_FALSE(coordinator_.in_flight());
  // The next request after the period starts a new one.
  during_ = nullptr;
  runtime_.block_on(ask(7));
  EXPECT_EQ(runs_.back(), 7);
}

TEST_F(SetupRequestsTest, AFailingRunNeitherStopsTheFollowUpNorKeepsTheGateClosed) {
  fail_on_ = 1;
  during_ = [this](int id) -> asio::awaitable<void> {
    if (id == 1) co_await ask(2);
  };
  runtime_.block_on(ask(1));
  EXPECT_EQ(runs_, (std::vector<int>{1, 2}));
  EXPECT_FALSE(coordinator_.in_flight());
}

TEST_F(SetupRequestsTest, LateDiscoveriesFollowTheAdmissionRules) {
  common::ManualClock clock;
  SetupRunner run = [this](SetupRequest taken) -> asio::awaitable<void> {
    runs_.push_back(id_of(taken));
    co_return;
  };
  // The admitted run ends on the runtime; the period closes right after it.
  auto settled = [this] {
    for (int i = 0; i < 10000 && coordinator_.in_flight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !coordinator_.in_flight();
  };
  auto discover = [&](int id, const fs::path& executable) {
    admit_late_discovery(request(id), executable, run, runtime_.executor(), clock, coordinator_);
    ASSERT_TRUE(settled());
  };
  discover(1, "/opt/a/blender");
  // Within 60 s (60 s exactly included) nothing is admitted.
  clock.advance(std::chrono::seconds(60));
  discover(2, "/opt/b/blender");
  // A period in flight blocks admission whatever the spacing.
  clock.advance(std::chrono::seconds(1));
  auto guard = coordinator_.begin_setup(std::nullopt);
  ASSERT_TRUE(guard);
  admit_late_discovery(request(3), "/opt/b/blender", run, runtime_.executor(), clock, coordinator_);
  coordinator_.finish_setup(std::move(*guard));
  // An executable a setup run handled is never admitted.
  coordinator_.record_attempted_path("/opt/c/blender");
  discover(4, "/opt/c/blender");
  EXPECT_EQ(runs_, (std::vector<int>{1}));

  for (int id = 5; id <= 12; ++id) {
    clock.advance(std::chrono::seconds(61));
    discover(id, "/opt/b/blender");
  }
  // Five admissions per process run, however long it runs.
  EXPECT_EQ(runs_, (std::vector<int>{1, 5, 6, 7, 8}));
}

TEST_F(SetupRequestsTest, AHandledExecutableUnderAnotherSpellingIsSkippedAndRemembered) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/late-discovery-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  std::ofstream(root / "blender") << "x";
  fs::create_symlink(root / "blender", root / "link");
  coordinator_.record_attempted_path(root / "blender");
  common::ManualClock clock;
  SetupRunner run = [this](SetupRequest taken) -> asio::awaitable<void> {
    runs_.push_back(id_of(taken));
    co_return;
  };
  EXPECT_FALSE(coordinator_.was_attempted(root / "link"));
  admit_late_discovery(request(1), root / "link", run, runtime_.executor(), clock, coordinator_);
  EXPECT_FALSE(coordinator_.in_flight());
  EXPECT_TRUE(coordinator_.was_attempted(root / "link"));  // the next discovery stops at once
  EXPECT_TRUE(runs_.empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumo::core::blender::installer
