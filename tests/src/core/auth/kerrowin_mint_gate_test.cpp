#include "src/core/auth/kerrowin_mint_gate.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/logging/error_reports/error_reports.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"

namespace vellumo::core::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using R = MintDestinationReason;

std::string config_for(int port, std::string host = "127.0.0.1") {
  return "model_provider = \"v\"\nchatgpt_base_url = \"http://" + host + ":" + std::to_string(port) +
         "/chatgpt-unsupported\"\n[model_providers.v]\nbase_url = \"http://" + host + ":" + std::to_string(port) + "/v1\"\n";
}

class MintGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("mint-gate-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_);
  }
  void TearDown() override { fs::remove_all(data_); }
  void home(const std::string& name, const std::optional<std::string>& config, fs::file_time_type::duration age = 0s) {
    auto folder = data_ / "vudod-app-server" / "agent" / name;
    fs::create_directories(folder);
    if (config) {
      std::ofstream(folder / "config.toml") << *config;
      fs::last_write_time(folder / "config.toml", fs::file_time_type::clock::now() - age);
    }
  }
  std::pair<int, R> gate(std::optional<std::uint16_t> port = 1337) {
    const auto launch = std::chrono::system_clock::now();
    auto [cls, reason] = check_mint_destination(data_, port, launch, launch + 1ms);
    return {cls, reason};
  }
  fs::path data_;
};

TEST_F(MintGateTest, Outcomes) {
  EXPECT_EQ(gate(std::nullopt), (std::pair{1, R::MissingBoundPort}));
  EXPECT_EQ(gate(), (std::pair{4, R::MissingConfig}));
  home("a", std::nullopt);
  EXPECT_EQ(gate(), (std::pair{4, R::MissingConfig}));
  home("b", config_for(1337));
  EXPECT_EQ(gate(), (std::pair{255, R::Destination}));
  home("c", config_for(9999), 1h);
  EXPECT_EQ(gate(), (std::pair{255, R::Destination}));
  home("d", config_for(1337, "example.com"), 1h);
  EXPECT_EQ(gate(), (std::pair{2, R::Destination}));
}

TEST_F(MintGateTest, RecentConfigurationForAnotherPortIsRefused) {
  home("a", config_for(1337));
  home("b", config_for(1338));
  EXPECT_EQ(gate(), (std::pair{1, R::Destination}));
}

// A refusal is reported once per class and run, with the class it was refused for.
TEST_F(MintGateTest, ARefusalIsReportedOncePerClass) {
  tests::fakes::FakeErrorReportSink sink;
  logging::error_reports::init_sentry({.install_id = std::string("inst-1"), .dsn_override = sink.dsn()});
  home("a", "model_provider = \"v\"\n[model_providers.v]\nbase_url = \"http://127.0.0.1:1337/v1\"\n"
            "[model_providers.w]\nbase_url = \"http://127.0.0.1:1337/v1\"\n");
  EXPECT_EQ(gate(), (std::pair{5, R::Destination}));
  EXPECT_EQ(gate(), (std::pair{5, R::Destination}));
  ASSERT_TRUE(sink.wait_for(1));
  logging::error_reports::shutdown_sentry();
  const auto envelopes = sink.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& event = envelopes[0].event;
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["diagnostic_schema"], "vudod_mint_route_destination_v1");
  EXPECT_EQ(event["tags"]["destination_class"], "multiple_providers");
  EXPECT_EQ(event["message"]["formatted"], "vudod mint route destination refused");
}

TEST_F(MintGateTest, LinkOutOfTheRootAndListingLimit) {
  const auto outside = data_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "config.toml") << config_for(1337);
  fs::create_directories(data_ / "vudod-app-server" / "agent");
  fs::create_directory_symlink(outside, data_ / "vudod-app-server" / "agent" / "link");
  EXPECT_EQ(gate(), (std::pair{3, R::RootEscape}));
  fs::remove(data_ / "vudod-app-server" / "agent" / "link");
  // With "agent": 64 folders.
  for (int i = 0; i < 63; ++i) fs::create_directories(data_ / "vudod-app-server" / ("f" + std::to_string(i)));
  EXPECT_EQ(gate(), (std::pair{4, R::MissingConfig}));
  fs::create_directories(data_ / "vudod-app-server" / "f63");
  EXPECT_EQ(gate(), (std::pair{3, R::EnumerationLimit}));
}

}  // namespace
}  // namespace vellumo::core::auth
