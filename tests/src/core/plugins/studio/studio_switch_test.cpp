#include "src/core/plugins/studio/studio_switch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins::studio {
namespace {

namespace fs = std::filesystem;
using tests::archive::TempFolder;
using Kind = StudioSwitchResult::Kind;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct SwitchHarness {
  TempFolder temp;
  fs::path local = temp.path() / "local";
  fs::path folder = studio_settings_folder(local);
  StudioSwitchState state;
  StudioProbe studio;
  int probes = 0;

  StudioSwitchResult run() {
    return set_studio_mcp_switch(local, [this] {
      ++probes;
      return studio;
    }, state);
  }
};

TEST(StudioSwitch, SettingsFileNames) {
  EXPECT_TRUE(is_studio_settings_file_name("123.json"));
  EXPECT_FALSE(is_studio_settings_file_name(".json"));
  EXPECT_FALSE(is_studio_settings_file_name("notes.json"));
  EXPECT_FALSE(is_studio_settings_file_name("123.txt"));
  EXPECT_FALSE(is_studio_settings_file_name("12a.json"));
  EXPECT_FALSE(is_studio_settings_file_name("123.JSON"));
}

TEST(StudioSwitch, NoFolderOrNoSettingsFileIsSignIn) {
  StudioSwitchState state;
  int probes = 0;
  auto none = set_studio_mcp_switch(std::nullopt, [&] {
    ++probes;
    return StudioProbe{};
  }, state);
  EXPECT_EQ(none.kind, Kind::sign_in_needed);
  EXPECT_EQ(probes, 0);

  SwitchHarness h;
  EXPECT_EQ(h.run().kind, Kind::sign_in_needed);
  EXPECT_EQ(h.probes, 1);
  write(h.folder / "notes.json", "{}");
  write(h.folder / "123.txt", "{}");
  EXPECT_EQ(h.run().kind, Kind::sign_in_needed);
}

TEST(StudioSwitch, TurnsTheSwitchOnKeepingOtherMembers) {
  SwitchHarness h;
  write(h.folder / "123.json", R"({"z":1,"mcp-server":{"enabled":false,"port":7},"a":[true]})");
  write(h.folder / "456.json", R"({"mcp-server":"off"})");
  write(h.folder / "789.json", "not json");
  auto result = h.run();
  EXPECT_EQ(result.kind, Kind::changed);
  EXPECT_EQ(result.files_changed, 2u);
  EXPECT_FALSE(result.changed_while_running);
  EXPECT_EQ(read_all(h.folder / "123.json"),
            "{\n    \"a\": [\n        true\n    ],\n    \"mcp-server\": {\n        \"enabled\": true,\n"
            "        \"port\": 7\n    },\n    \"z\": 1\n}");
  EXPECT_EQ(read_all(h.folder / "456.json"), "{\n    \"mcp-server\": {\n        \"enabled\": true\n    }\n}");
  EXPECT_EQ(read_all(h.folder / "789.json"), "not json");
  for (const auto& entry : fs::directory_iterator(h.folder))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();

  const auto before = fs::last_write_time(h.folder / "123.json");
  EXPECT_EQ(h.run().kind, Kind::unchanged);
  EXPECT_EQ(fs::last_write_time(h.folder / "123.json"), before);
}

TEST(StudioSwitch, ALinkAtTheSettingsFileIsNeverFollowed) {
  SwitchHarness h;
  write(h.temp.path() / "outside.json", R"({"mcp-server":{"enabled":false}})");
  fs::create_directories(h.folder);
  fs::create_symlink(h.temp.path() / "outside.json", h.folder / "1.json");
  auto result = h.run();
  EXPECT_EQ(read_all(h.temp.path() / "outside.json"), R"({"mcp-server":{"enabled":false}})");
  EXPECT_EQ(result.kind, Kind::unchanged);  // a link is never read: left as it is
  EXPECT_TRUE(fs::is_symlink(h.folder / "1.json"));
}

TEST(StudioSwitch, RestartOwedByTheRunningStudioOnly) {
  SwitchHarness h;
  write(h.folder / "1.json", "{}");
  h.studio = {true, 4242};
  auto first = h.run();
  EXPECT_EQ(first.kind, Kind::changed);
  EXPECT_TRUE(first.changed_while_running);
  EXPECT_TRUE(first.restart_pending);
  auto again = h.run();
  EXPECT_EQ(again.kind, Kind::unchanged);
  EXPECT_TRUE(again.restart_pending);
  h.studio = {true, 5000};
  EXPECT_FALSE(h.run().restart_pending);
  h.studio = {true, 4242};
  EXPECT_FALSE(h.run().restart_pending);
}

TEST(StudioSwitch, ProbeCacheKeepsAnAnswerForTwoSeconds) {
  common::ManualClock clock;
  StudioProbeCache cache;
  int probes = 0;
  auto fresh = [&] { return StudioProbe{true, static_cast<std::uint32_t>(++probes)}; };
  EXPECT_EQ(cache.probe(fresh, clock).pid, 1u);
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(cache.probe(fresh, clock).pid, 1u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.probe(fresh, clock).pid, 2u);
  cache.clear();  // emptied after a relaunch: the next probe asks again
  EXPECT_EQ(cache.probe(fresh, clock).pid, 3u);
}

}  // namespace
}  // namespace vellumo::core::plugins::studio
