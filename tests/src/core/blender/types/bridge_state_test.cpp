/*
 * Runs classify_bridge_state over a table that pairs a probe verdict, an optional list of running
 * versions and an owner-lost flag with the integer index expected back. With the verdict
 * unreachable, the list and the flag choose the index.
 */
#include "src/core/blender/types/bridge_state.h"

#include <gtest/gtest.h>

namespace vellumo::core::blender {
namespace {

using Running = std::optional<std::vector<std::optional<RunningBlenderVersion>>>;

TEST(ClassifyBridgeState, Table) {
  using P = BridgeProbeVerdict;
  const Running none;
  // An empty list means nothing runs (index 1), while the absent list above means the scan gave no
  // answer (index 8).
  const Running empty = std::vector<std::optional<RunningBlenderVersion>>{};
  const Running old = std::vector<std::optional<RunningBlenderVersion>>{RunningBlenderVersion{4, 1}, RunningBlenderVersion{3, 6}};
  const Running current = std::vector<std::optional<RunningBlenderVersion>>{RunningBlenderVersion{3, 6}, RunningBlenderVersion{4, 2}};
  const Running newer = std::vector<std::optional<RunningBlenderVersion>>{RunningBlenderVersion{5, 0}};
  // The missing version decides here: 2.9 alone is too old, yet the row expects 2, as for a list
  // holding 4.2.
  const Running unknown = std::vector<std::optional<RunningBlenderVersion>>{RunningBlenderVersion{2, 9}, std::nullopt};
  struct Case {
    P probe;
    Running running;
    bool owner_lost;
    int index;
  };
  const std::vector<Case> cases = {
      {P::port_conflict, old, true, 4},     {P::extension_outdated, none, false, 5},
      {P::extension_needs_restart, none, false, 6}, {P::disconnected, empty, true, 8},
      {P::unreachable, current, true, 7},   {P::unreachable, none, false, 8},
      {P::unreachable, empty, false, 1},    {P::unreachable, old, false, 3},
      {P::unreachable, current, false, 2},  {P::unreachable, newer, false, 2},
      {P::unreachable, unknown, false, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(classify_bridge_state(cases[i].probe, cases[i].running, cases[i].owner_lost), cases[i].index) << i;
  }
}

}  // namespace
}  // namespace vellumo::core::blender
