// The hardware report through the real program: both commands answer with the documented keys,
// whatever this machine holds (its values are not checked).
#include "tests/src/app/e2e/e2e_harness.h"

namespace {

TEST_F(VellumoEndToEnd, TheHardwareReportAnswersBothCommands) {
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  auto info = connection->call(1, "plugin:hardware|get_system_info", json::object());
  ASSERT_TRUE(info);
  ASSERT_TRUE((*info)["ok"].get<bool>()) << info->dump();
  const json& system = (*info)["result"];
  EXPECT_EQ(system["os_type"], "linux");
  EXPECT_TRUE(system["gpus"].is_array());
  EXPECT_TRUE(system["total_memory"].is_number_unsigned());
  const std::vector<std::string> fixed{"fpu", "sse", "sse2", "sse3"};
  for (const auto& name : fixed) {
    EXPECT_NE(std::find(system["cpu"]["extensions"].begin(), system["cpu"]["extensions"].end(), name),
              system["cpu"]["extensions"].end()) << name;
  }
  auto usage = connection->call(2, "plugin:hardware|get_system_usage", json::object());
  ASSERT_TRUE(usage);
  ASSERT_TRUE((*usage)["ok"].get<bool>()) << usage->dump();
  EXPECT_EQ((*usage)["result"]["gpus"].size(), system["gpus"].size());
  EXPECT_TRUE((*usage)["result"]["used_memory"].is_number_unsigned());
}

}  // namespace
