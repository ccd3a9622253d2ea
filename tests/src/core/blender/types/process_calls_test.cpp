#include "src/core/blender/types/process_calls.h"

#include <gtest/gtest.h>

namespace vellumo::core::blender {
namespace {

using D = records::BlenderDiagnosis;

RunningBlender running(std::optional<MajorMinor> version) { return RunningBlender{"/opt/blender/blender", version, 42}; }

TEST(HighestRunningVersion, PicksTheHighestKnownVersionNumerically) {
  struct Case {
    std::vector<RunningBlender> entries;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{running(MajorMinor{3, 6}), running(MajorMinor{4, 1}), running(MajorMinor{4, 0})}, "4.1"},
      {{running(MajorMinor{4, 1}), running(MajorMinor{4, 2})}, "4.2"},
      {{running(MajorMinor{9, 9}), running(MajorMinor{10, 0})}, "10.0"},
      {{running(MajorMinor{4, 10}), running(MajorMinor{4, 9})}, "4.10"},
      {{running(std::nullopt)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(highest_running_version(c.entries), c.expected);
}

TEST(RunningBlenderDiagnosis, FirstMatchingRuleDecides) {
  using List = std::optional<std::vector<RunningBlender>>;
  EXPECT_EQ(running_blender_diagnosis(List{{running(MajorMinor{4, 2})}}, true), D::busy_status_unavailable);
  EXPECT_EQ(running_blender_diagnosis(std::nullopt, false), D::unknown);
  EXPECT_EQ(running_blender_diagnosis(List{std::vector<RunningBlender>{}}, false), D::not_running);
  EXPECT_EQ(running_blender_diagnosis(List{{running(MajorMinor{4, 1}), running(MajorMinor{4, 2})}}, false),
            D::extension_not_enabled);
  EXPECT_EQ(running_blender_diagnosis(List{{running(std::nullopt)}}, false), D::extension_not_enabled);
  EXPECT_EQ(running_blender_diagnosis(List{{running(MajorMinor{5, 0})}}, false), D::extension_not_enabled);
  EXPECT_EQ(running_blender_diagnosis(List{{running(MajorMinor{3, 6}), running(MajorMinor{4, 1})}}, false),
            D::incompatible_blender_running);
}

TEST(StatusTransitionLine, FillsTheFixedTextAndCleansThePortOwner) {
  EXPECT_EQ(status_transition_line(std::nullopt, D::not_running, 0, false, std::nullopt, std::nullopt, std::nullopt),
            "blender_status transition: initial -> not_running after 0s (detected=false version=none "
            "running_version=none port_owner=none)");
  EXPECT_EQ(status_transition_line(D::not_running, D::port_conflict, 12, true, "4.2", "4.2",
                                   "evil\nblender_status transition: x"),
            "blender_status transition: not_running -> port_conflict after 12s (detected=true version=4.2 "
            "running_version=4.2 port_owner=evil_blender_status_transition__)");
  // 40 characters cut to 32; a non-ASCII character is one "_"; nothing left → "unknown".
  const auto long_line =
      status_transition_line(D::unknown, D::connected, 1, true, std::nullopt, std::nullopt, std::string(40, 'a'));
  EXPECT_NE(long_line.find("port_owner=" + std::string(32, 'a') + ")"), std::string::npos);
  EXPECT_NE(status_transition_line(D::unknown, D::connected, 1, true, std::nullopt, std::nullopt, "n\xC3\xA9o")
                .find("port_owner=n_o)"),
            std::string::npos);
  EXPECT_NE(status_transition_line(D::unknown, D::connected, 1, true, std::nullopt, std::nullopt, "")
                .find("port_owner=unknown)"),
            std::string::npos);
}

TEST(BridgeProcessServices, StandInsAnswerUnknownAndNothingUntilInstalled) {
  set_bridge_process_services({});
  EXPECT_EQ(pid_is_alive(7), PidLiveness::Unknown);
  EXPECT_FALSE(restart_required_state().pending);
  clear_restart_required(1);

  BridgeProcessServices services;
  services.pid_is_alive = [](std::uint32_t pid) { return pid == 7 ? PidLiveness::Alive : PidLiveness::NotRunning; };
  set_bridge_process_services(services);
  EXPECT_EQ(pid_is_alive(7), PidLiveness::Alive);
  EXPECT_EQ(pid_is_alive(8), PidLiveness::NotRunning);
  set_bridge_process_services({});
}

}  // namespace
}  // namespace vellumo::core::blender
