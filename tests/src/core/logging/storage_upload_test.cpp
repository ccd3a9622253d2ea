/*
 * Runs the storage log upload against a local fake HTTP server and checks what is sent, logged and
 * reported. The fixture writes two log files to a temporary folder, adds a capturing sink to the
 * default logger and runs an io_context on its own thread. A test starts the upload coroutine
 * there and waits on a future from the test thread. Upload state, clock and session token live in
 * the fixture, so successive runs within one test see what earlier runs left behind.
 */
#include "src/core/logging/storage_upload/storage_upload.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/base64/base64.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/http_server/fake_http_server.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::storage_upload {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

class Lines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy under the lock, so a test can walk the lines while the io thread is still
  // logging.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    // The payload is the bare message without the formatter's time and level, which lets tests
    // compare whole lines. It is a view that lasts for this call only, hence the copy into a
    // string.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  // Hides the base class's mutex of the same name, which base_sink holds while it calls sink_it_.
  // Without this member, the lock in sink_it_ would take that held mutex a second time.
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(StorageUploadText, TriggersAndObjectAddresses) {
  struct Case {
    std::string reason;
    std::string trigger;
  };
  // Letters, "_" and "-" stay while spaces, punctuation and non-ASCII bytes drop out, and a reason
  // with nothing left becomes "webview". The row of 31 dots pins a cut at 32 bytes made before the
  // filtering: the "a" is byte 32 and stays, the "b" is byte 33 and is lost.
  const std::vector<Case> cases = {
      {"user asked: Send_logs!", "useraskedSend_logs"},
      {"...!!!", "webview"},
      {"", "webview"},
      {std::string(31, '.') + "ab", "a"},
      {"caf\xC3\xA9-ok", "caf-ok"},
      {"startup", "startup"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_trigger(c.reason), c.trigger) << c.reason;
  // The base URL's trailing slash must not be doubled, and "+" and "@" in the email are
  // percent-encoded to keep it one path segment.
  EXPECT_EQ(storage_object_url("https://auth.example/", "me+1@example.com", "app-2.1.25.log"),
            "https://auth.example/storage/v1/object/user-logs/me%2B1%40example.com/app-2.1.25.log");
}

class StorageUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("storage-upload-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "logs");
    std::ofstream(root / "logs" / "app-2.1.25.log") << "hello a@b.co\n";
    std::ofstream(root / "logs" / "openai-sdk.log") << "sdk\n";
    lines = std::make_shared<Lines>();
    spdlog::default_logger()->sinks().push_back(lines);
    spdlog::default_logger()->set_level(spdlog::level::debug);
    // Started last, once the files and the sink are in place.
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // The thread is joined before the sink list changes, so nothing on the io thread can log
    // through the list while it is edited.
    work.reset();
    io.stop();
    thread.join();
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
    fs::remove_all(root);
  }
  StorageServices services(const FakeHttpServer& server) {
    StorageServices s;
    s.executor = io.get_executor();
    s.http = utils::http_client::HttpClient::create(io.get_executor());
    s.base_url = server.base_url();
    s.api_key = "anon-key";
    s.data_folder = root;
    s.app_version = "2.1.25";
    // Reads the fixture's token at the time of the call, so a test can change or clear it between
    // runs.
    s.session_token = [this] { return token; };
    s.clock = &clock;
    s.state = &state;
    return s;
  }
  void run(const FakeHttpServer& server, std::string trigger, bool forced) {
    // Blocks until the upload ends and rethrows its exception, if any. It suits only uploads that
    // don't wait on the manual clock, since nothing advances it meanwhile.
    asio::co_spawn(io, upload_storage_logs(services(server), std::move(trigger), forced), asio::use_future).get();
  }
  static std::string token_for(std::string_view claims) {
    return "eyJhbGciOiJub25lIn0." + common::base64url_encode(claims) + ".signature-secret";
  }

  fs::path root;
  std::optional<std::string> token = token_for(R"({"email":"me@example.com"})");
  common::ManualClock clock;
  StorageUploadState state;
  std::shared_ptr<Lines> lines;
  asio::io_context io;
  // Keeps io.run() from returning while no upload is queued. It is built from io and so must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_F(StorageUploadTest, UploadsChangedFilesOnceAndHoldsTheRateLimit) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{}; });
  ScopedRecordingSink reports;
  run(server, "startup", true);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A set, because the order in which the files arrive is not part of the check.
  std::set<std::string> targets;
  for (const auto& request : requests) {
    targets.insert(request.target);
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + *token);
    EXPECT_EQ(request.headers.at("apikey"), "anon-key");
    EXPECT_EQ(request.headers.at("x-upsert"), "true");
    EXPECT_EQ(request.headers.at("content-type"), "text/plain");
  }
  EXPECT_EQ(targets, (std::set<std::string>{"/storage/v1/object/user-logs/me%40example.com/app-2.1.25.log",
                                            "/storage/v1/object/user-logs/me%40example.com/openai-sdk.log"}));
  for (const auto& request : requests) {
    if (request.target.ends_with(".log") && request.target.find("app-") != std::string::npos) {
      EXPECT_EQ(request.body, "hello [REDACTED:email]\n");
    }
  }
  // 10 s later: held by the rate limit, silently.
  clock.advance(std::chrono::seconds(10));
  const auto before = lines->all().size();
  run(server, "periodic", false);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(lines->all().size(), before);
  // Later, nothing changed: "logs unchanged"; a forced run uploads again.
  clock.advance(std::chrono::seconds(60));
  run(server, "periodic", false);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(lines->all().back(), "[logging] storage upload skipped (periodic): logs unchanged");
  // Forcing passes both the rate limit and the unchanged check, so two more requests make four.
  run(server, "app_close", true);
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(reports.events().empty());
  for (const auto& line : lines->all()) EXPECT_EQ(line.find("signature-secret"), std::string::npos) << line;
}

TEST_F(StorageUploadTest, FailuresBecomeOneReportAndAnExpiredSessionIsNoFailure) {
  std::ofstream(root / "logs" / "blender-extension.log") << "ext\n";
  FakeHttpServer server([](const FakeRequest& request) {
    if (request.target.ends_with("openai-sdk.log")) {
      return FakeResponse{.status = 400, .reason = "Bad Request",
                          .body = R"({"statusCode":"403","message":"\"exp\" claim timestamp check failed"})"};
    }
    return FakeResponse{.status = 500, .reason = "Internal Server Error", .body = "broken for a@b.co"};
  });
  ScopedRecordingSink reports;
  // Started without run(), because the retry pause ends only when this thread advances the clock.
  auto running = asio::co_spawn(io, upload_storage_logs(services(server), "manual", false), asio::use_future);
  // The 400 is retried once after a pause of 300 to 699 ms.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) clock.advance(std::chrono::milliseconds(100));
  running.get();
  const auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event.message, "handled warning: telemetry_upload.storage_log_upload_failed");
  EXPECT_FALSE(event.keep_context);
  EXPECT_EQ(event.tags.at("upload_error_kind"), "http");
  EXPECT_EQ(event.tags.at("upload_error_status"), "500");
  // Three files fail to upload, but the expired session on openai-sdk.log is not counted, which
  // leaves two.
  EXPECT_EQ(event.extras.at("failed_object_count"), "2");
  EXPECT_EQ(event.extras.at("failed_objects"), "app-2.1.25.log,blender-extension.log");
  EXPECT_EQ(event.extras.at("detail"), "manual: app-2.1.25.log: non-2xx 500: broken for [REDACTED:email]");
  std::size_t to_sdk = 0;
  for (const auto& request : server.requests()) to_sdk += request.target.ends_with("openai-sdk.log") ? 1 : 0;
  // The first attempt and its single retry.
  EXPECT_EQ(to_sdk, 2u);
  bool expired_line = false;
  for (const auto& line : lines->all()) {
    expired_line = expired_line || line == "[logging] storage upload skipped (manual, openai-sdk.log): session token expired";
  }
  EXPECT_TRUE(expired_line);
}

TEST_F(StorageUploadTest, NoSessionOrNoEmailClaimUploadsNothing) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{}; });
  token.reset();
  // Even a forced run sends nothing without a session token.
  run(server, "startup", true);
  token = token_for(R"({"sub":"1"})");
  run(server, "startup", true);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(lines->all().back(), "[logging] storage upload skipped (startup): no email claim");
}

}  // namespace
}  // namespace vellumo::core::logging::storage_upload
