#include <stdexcept>

#include <gtest/gtest.h>

#include "src/core/blender/installer/blender_installer.h"

namespace vellumo::core::blender::installer {
namespace {

SetupRequest request(int id) { return SetupRequest{std::make_shared<const int>(id)}; }
int id_of(const std::optional<SetupRequest>& taken) { return taken ? *static_cast<const int*>(taken->handle.get()) : -1; }

TEST(SetupCoordinator, TheNewestRequestWaitsAndAtMostTwoFollowUpsRun) {
  SetupCoordinator gate;
  auto guard = gate.begin_setup(request(0));
  ASSERT_TRUE(guard);
  for (int id = 1; id <= 5; ++id) EXPECT_FALSE(gate.begin_setup(request(id)));
  EXPECT_EQ(id_of(gate.take_pending_setup(*guard)), 5);
  EXPECT_FALSE(gate.begin_setup(request(6)));
  EXPECT_EQ(id_of(gate.take_pending_setup(*guard)), 6);
  // Two follow-ups taken: a new request is dropped and the period closes.
  EXPECT_FALSE(gate.begin_setup(request(7)));
  EXPECT_FALSE(gate.take_pending_setup(*guard));
  EXPECT_FALSE(guard->armed());
  EXPECT_FALSE(gate.in_flight());
  guard.reset();
  EXPECT_TRUE(gate.begin_setup(std::nullopt));
}

TEST(SetupCoordinator, AGuardReleasedByAnExceptionReopensTheGate) {
  SetupCoordinator gate;
  try {
    auto guard = gate.begin_setup(std::nullopt);
    ASSERT_TRUE(guard);
    EXPECT_FALSE(gate.begin_setup(request(1)));
    throw std::runtime_error("install failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(gate.in_flight());
  auto again = gate.begin_setup(std::nullopt);
  ASSERT_TRUE(again);
  // The request of the closed period was dropped with it.
  EXPECT_FALSE(gate.take_pending_setup(*again));
}

TEST(SetupCoordinator, AttemptedPathsKeepBothSpellings) {
  SetupCoordinator gate;
  gate.record_attempted_path("/no/such/blender");
  gate.record_attempted_path("/no/such/blender");
  EXPECT_TRUE(gate.was_attempted("/no/such/blender"));
  gate.record_attempted_path("/proc/self/../self/exe");
  EXPECT_TRUE(gate.was_attempted("/proc/self/../self/exe"));
  EXPECT_FALSE(gate.was_attempted("/other"));
}

}  // namespace
}  // namespace vellumo::core::blender::installer
