#include "src/core/logging/device_events/device_events.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fakes/http_server/fake_http_server.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::device_events {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

TEST(DeviceText, NormalisedTrimmedAndBounded) {
  EXPECT_EQ(normalize_device_text(std::nullopt), std::nullopt);
  EXPECT_EQ(normalize_device_text("   "), std::nullopt);
  EXPECT_EQ(normalize_device_text("  host-1 \n"), "host-1");
  EXPECT_EQ(normalize_device_text(std::string(300, 'v'))->size(), kDeviceTextLimit);
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(normalize_device_text(accented)->size(), 2 * kDeviceTextLimit);
  EXPECT_EQ(os_release_text("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_release_text("NAME=Fedora\nVERSION_ID=40\n"), "Fedora 40");
  EXPECT_EQ(os_release_text("garbage"), std::nullopt);
  EXPECT_EQ(agent_plugins_from_manifests({R"({"id":"a","version":"1"})", R"({"id":""})", "nope", R"({"id":"b"})"}).size(),
            2u);
}

TEST(DeviceEventExtra, TheBlenderListIsCutFirstThenThePlugins) {
  DeviceInfo info;
  for (int i = 0; i < 5; ++i) info.agent_plugins.push_back({"plugin-" + std::to_string(i), "1.0"});
  info.blender_extensions.emplace();
  for (int i = 0; i < 200; ++i) {
    info.blender_extensions->push_back(json{{"name", "extension-with-a-long-name-" + std::to_string(i)}});
  }
  const json extra = build_device_event_extra(info);
  EXPECT_LE(extra.dump().size(), kExtraMaxBytes);
  EXPECT_EQ(extra["blender_extensions_total"], 200);
  EXPECT_EQ(extra["blender_extensions_truncated"], true);
  EXPECT_GT(extra["blender_extensions"].size(), 0u);
  EXPECT_EQ(extra["blender_extensions"][0]["name"], "extension-with-a-long-name-0");
  EXPECT_EQ(extra["agent_plugins"].size(), 5u);
  EXPECT_EQ(extra["agent_plugins_truncated"], false);

  DeviceInfo plugins_only;
  for (int i = 0; i < 100; ++i) plugins_only.agent_plugins.push_back({std::string(60, 'p') + std::to_string(i), "2.0"});
  const json cut = build_device_event_extra(plugins_only);
  EXPECT_LE(cut.dump().size(), kExtraMaxBytes);
  EXPECT_EQ(cut["agent_plugins_total"], 100);
  EXPECT_EQ(cut["agent_plugins_truncated"], true);
  for (const char* key : {"blender_extensions", "blender_extensions_total", "blender_extensions_truncated"}) {
    EXPECT_FALSE(cut.contains(key)) << key;
  }
}

class DeviceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("device-events-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::ofstream(root / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(root / "os-release") << "PRETTY_NAME=\"Test OS 1\"\n";
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
    fs::remove_all(root);
  }
  DeviceEventServices services(const FakeHttpServer& server, std::optional<std::string> install_id) {
    DeviceEventServices s;
    s.http = utils::http_client::HttpClient::create(io.get_executor());
    s.base_url = server.base_url() + "/";
    s.install_id = std::move(install_id);
    s.sources.machine_id_file = root / "machine-id";
    s.sources.os_release_file = root / "os-release";
    s.sources.hostname = [] { return std::optional<std::string>("   "); };
    s.sources.mac_address = [] { return std::optional<std::string>("aa:bb:cc:dd:ee:ff"); };
    s.sources.app_version = "2.1.25";
    s.sources.agent_plugins = [] { return std::vector<AgentPlugin>{{"p", std::nullopt}}; };
    s.clock = &clock;
    return s;
  }
  std::future<void> send(DeviceEventServices s, std::string type, std::optional<std::string> token) {
    return asio::co_spawn(io, send_device_event(std::move(s), std::move(type), std::move(token)), asio::use_future);
  }
  fs::path root;
  common::ManualClock clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_F(DeviceEventsTest, EventsCarryTheMachineAndAFreshIdEach) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{.status = 201, .reason = "Created"}; });
  send(services(server, "install-3"), "app_start", std::nullopt).get();
  send(services(server, "install-3"), "login", "session-token-xyz").get();
  send(services(server, std::nullopt), "app_start", std::nullopt).get();  // no install id: nothing
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/device-events");
  EXPECT_EQ(requests[0].headers.at("x-install-id"), "install-3");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer session-token-xyz");
  json first = json::parse(requests[0].body);
  const json second = json::parse(requests[1].body);
  EXPECT_NE(first["client_event_id"], second["client_event_id"]);
  EXPECT_EQ(first["client_event_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(second["event_type"], "login");
  first.erase("client_event_id");
  const json expected = {{"event_type", "app_start"},
                         {"machine_uid", "0123456789abcdef0123456789abcdef"},
                         {"mac_address", "aa:bb:cc:dd:ee:ff"},
                         {"hostname", nullptr},
                         {"os", "linux"},
                         {"os_version", "Test OS 1"},
                         {"arch", "x86_64"},
                         {"app_version", "2.1.25"},
                         {"extra", {{"agent_plugins_total", 1}, {"agent_plugins_truncated", false},
                                    {"agent_plugins", {{{"id", "p"}}}}}}};
  EXPECT_EQ(first, expected) << first.dump(2);
}

TEST_F(DeviceEventsTest, AHungServerIsGivenUpAfterSixtySeconds) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  FakeHttpServer server([&](const FakeRequest&) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    return FakeResponse{};
  });
  auto event = send(services(server, "install-3"), "app_start", std::nullopt);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(event.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  event.get();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

}  // namespace
}  // namespace vellumo::core::logging::device_events
