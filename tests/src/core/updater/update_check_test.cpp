#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/clock/clock.h"
#include "common/text/hex.h"
#include "src/core/logging/handled_report.h"
#include "src/core/updater/custom_updater.h"
#include "src/core/updater/hmac_client.h"
#include "src/core/updater/update_commands.h"
#include "src/core/updater/updater_plugin.h"
#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::updater {
namespace {

using nlohmann::json;
using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// The signature the release service computes, written independently of the code under test.
std::string service_signature(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return common::text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Whether a request carries a valid signature under `key`.
bool signed_by(const FakeRequest& request, std::string_view key) {
  const auto header = [&request](const char* name) -> std::string {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string("<absent>") : found->second;
  };
  const std::string message = header("x-client-session") + ":" + header("x-request-time") + ":" + header("x-request-id");
  return header("x-request-token") == service_signature(key, message);
}

TEST(SignedHeaders, TokenIsTheHmacOfSessionTimeAndIdUnderTheKey) {
  const std::string key(update_signing_key());
  ASSERT_EQ(key.size(), 37u);
  for (const std::string session : {"", "nonce-1", "a:b"}) {
    const SignedHeaders headers = build_signed_headers(key, session, "2.1.25");
    EXPECT_TRUE(common::text::is_lower_hex(headers.request_id, 64));
    EXPECT_TRUE(common::text::is_lower_hex(headers.request_token, 64));
    EXPECT_EQ(headers.request_token,
              service_signature(key, session + ":" + headers.request_time + ":" + headers.request_id));
    EXPECT_EQ(headers.client_session, session);
    EXPECT_EQ(headers.client_version, "2.1.25");
  }
  // Fixed time and id: reproducible; a fresh build draws a new id every time.
  EXPECT_EQ(sign_update_request(key, "s", "1", "ab"), sign_update_request(key, "s", "1", "ab"));
  EXPECT_NE(build_signed_headers(key, "s", "v").request_id, build_signed_headers(key, "s", "v").request_id);
  const auto pairs = signed_header_pairs(build_signed_headers(key, "s", "v"));
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0].first, "X-Client-Session");
  EXPECT_EQ(pairs[4].first, "X-Client-Version");
}

TEST(SignedHeaders, TimeIsWholeUnixSeconds) {
  common::ManualClock clock;
  clock.set_wall(common::WallTime(std::chrono::milliseconds(900)));
  EXPECT_EQ(request_timestamp(clock), "0");
  clock.set_wall(common::WallTime(std::chrono::seconds(1'766'000'000) + std::chrono::milliseconds(999)));
  EXPECT_EQ(request_timestamp(clock), "1766000000");
  clock.set_wall(common::WallTime(std::chrono::seconds(-5)));
  EXPECT_EQ(request_timestamp(clock), "0");
}

TEST(VersionOrder, ComparesNumberedPieces) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {{"2.1.25", "2.1.26", true},  {"2.1.25", "2.1.25", false},     {"2.1", "2.1.0", false},
                        {"2.1.0", "2.1.0.1", true},  {"2.1.25", "2.2", true},         {"1.10", "1.9", false},
                        {"2.1.25", "2.1.26-beta.1", false}, {"v2.1.25", "2.1.25", false}, {"vv1.0", "1.1", true},
                        {"V3.0", "0.1", true},       {"1.+2", "1.2", false},          {"1.4294967296", "1.1", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_newer_version(c.current, c.candidate), c.newer) << c.current << " vs " << c.candidate;
  }
  EXPECT_FALSE(is_update_available("v2.1.25", "2.1.25"));
}

records::UpdateInfo manifest_from(const std::string& text) {
  auto read = core::records::read_text_or_message<records::UpdateInfo>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read ? *read : records::UpdateInfo{};
}

TEST(ManifestSlot, ResolvesThisClientsSlot) {
  struct Case {
    const char* manifest;
    bool absent;
    const char* version;
    std::optional<bool> force;
    VersionSource source;
  };
  const Case cases[] = {
      {R"({"version":"3.0.0","force_update":true})", false, "3.0.0", true, VersionSource::TopLevelFallback},
      {R"({"version":"3.0.0","platforms":null})", false, "3.0.0", std::nullopt, VersionSource::TopLevelFallback},
      {R"({"version":"3.0.0","platforms":{"windows-x86_64":{"version":"9"}}})", true, "", std::nullopt,
       VersionSource::SlotVersion},
      {R"({"version":"3.0.0","platforms":{"linux-x86_64":{"version":3}}})", false, "3.0.0", std::nullopt,
       VersionSource::MalformedSlotVersion},
      {R"({"version":"3.0.0","force_update":true,"platforms":{"linux-x86_64":{"version":"3.1.0"}}})", false, "3.1.0",
       std::nullopt, VersionSource::SlotVersion},
      {R"({"version":"3.0.0","platforms":{"linux-x86_64":{"version":"3.1.0","force_update":false}}})", false,
       "3.1.0", false, VersionSource::SlotVersion},
      {R"({"version":"3.0.0","force_update":false,"platforms":{"linux-x86_64":null}})", false, "3.0.0", false,
       VersionSource::TopLevelFallback},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_manifest_slot(manifest_from(c.manifest), update_platform_key());
    ASSERT_EQ(!resolved, c.absent) << c.manifest;
    if (!resolved) continue;
    EXPECT_EQ(resolved->version, c.version) << c.manifest;
    EXPECT_EQ(resolved->force_update, c.force) << c.manifest;
    EXPECT_EQ(resolved->source, c.source) << c.manifest;
  }
}

constexpr const char* kNewerManifest =
    R"({"version":"3.0.0","notes":"n","pub_date":"2026-12-01","url":"https://x/top.tar","signature":"sig",)"
    R"("force_update":true,"platforms":{"linux-x86_64":{"version":"3.1.0","url":"u"}}})";

TEST(UpdateCheck, PrimaryRefusesFallbackAnswersNewerRecord) {
  FakeHttpServer primary([](const FakeRequest& request) {
    // The primary checks the signature first: an unsigned or badly signed request is refused
    // with another status, so a pass proves the headers were right.
    if (!signed_by(request, update_signing_key())) return FakeResponse{401, "Unauthorized", {}, "bad signature"};
    return FakeResponse{503, "Service Unavailable", {}, "busy"};
  });
  FakeHttpServer fallback([](const FakeRequest&) { return FakeResponse{200, "OK", {}, kNewerManifest}; });
  boost::asio::io_context io;
  CustomUpdater updater(utils::http_client::HttpClient::create(io.get_executor()), std::string(update_signing_key()));
  const std::vector<std::string> endpoints = {primary.base_url() + "/version/latestV2.json",
                                              fallback.base_url() + "/version/latestV2.json"};
  auto answer = run(io, check_for_app_updates(std::move(updater), endpoints, "2.1.25", "seed-7"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const json expected = {{"version", "3.1.0"},
                         {"notes", "n"},
                         {"pub_date", "2026-12-01"},
                         {"platforms", {{"linux-x86_64", {{"version", "3.1.0"}, {"url", "u"}}}}},
                         {"url", "https://x/top.tar"},
                         {"signature", "sig"},
                         {"force_update", nullptr}};
  EXPECT_EQ(*answer, expected);

  const auto primary_requests = primary.requests();
  ASSERT_EQ(primary_requests.size(), 1u);
  EXPECT_EQ(primary_requests[0].headers.at("x-client-session"), "seed-7");
  EXPECT_EQ(primary_requests[0].headers.at("x-client-version"), "2.1.25");
  EXPECT_EQ(primary_requests[0].headers.at("user-agent"), "Tovra/2.1.25 (linux; x86_64)");
  EXPECT_EQ(primary_requests[0].headers.at("accept"), "application/json");
  const auto fallback_requests = fallback.requests();
  ASSERT_EQ(fallback_requests.size(), 1u);
  EXPECT_EQ(fallback_requests[0].headers.count("x-request-token"), 0u);
  EXPECT_EQ(fallback_requests[0].headers.count("x-client-session"), 0u);
}

// The signing key reaches the request's signature only: no log line of a check, at any level,
// carries it.
TEST(UpdateCheck, TheSigningKeyIsNeverLogged) {
  std::ostringstream lines;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  FakeHttpServer refusing([](const FakeRequest&) { return FakeResponse{503, "Service Unavailable", {}, "busy"}; });
  boost::asio::io_context io;
  CustomUpdater updater(utils::http_client::HttpClient::create(io.get_executor()), std::string(update_signing_key()));
  auto answer = run(io, check_for_app_updates(std::move(updater), {refusing.base_url()}, "2.1.25", "seed"));
  spdlog::set_default_logger(previous);
  EXPECT_FALSE(answer.has_value());
  EXPECT_NE(lines.str().find("Endpoint"), std::string::npos);  // the capture saw the check
  EXPECT_EQ(lines.str().find(std::string(update_signing_key())), std::string::npos);
  EXPECT_EQ(answer.error().find(std::string(update_signing_key())), std::string::npos);
}

// The release endpoint's error page (tokens, a JWT, provider keys, a tokened link, megabytes of
// filler) and the endpoint's own user-info and query values reach neither the error nor a log
// line; the page ends the error cut to the body redactor's limit.
TEST(UpdateCheck, NoSecretOfTheEndpointOrItsErrorPageReachesTheErrorOrTheLog) {
  const std::vector<std::string> secrets = {"pw-user-3f9a", "tok-query-81c2", "acc-token-19e4", "ref-token-c0a8",
                                            "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlLXNlY3JldA",
                                            "sk-ant-api03-deadbeef"};
  const std::string page = R"({"access_token":"acc-token-19e4","refresh_token":"ref-token-c0a8",)"
                           R"("id":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlLXNlY3JldA",)"
                           R"("key":"sk-ant-api03-deadbeef","see":"https://h.example/?token=tok-query-81c2"})" +
                           std::string(3u << 20, 'p');
  FakeHttpServer failing([&](const FakeRequest&) { return FakeResponse{500, "Internal Server Error", {}, page}; });
  const std::string base = failing.base_url();
  const std::string endpoint =
      "http://alice:pw-user-3f9a@" + base.substr(std::string("http://").size()) + "/latest?token=tok-query-81c2";
  std::ostringstream lines;
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  boost::asio::io_context io;
  CustomUpdater updater(utils::http_client::HttpClient::create(io.get_executor()), "k");
  // The second endpoint is tried plainly and logged at info.
  auto answer = run(io, check_for_app_updates(std::move(updater), {endpoint, endpoint}, "1.0.0", ""));
  spdlog::set_default_logger(previous);
  ASSERT_FALSE(answer.has_value());
  const std::string prefix = "Invalid response from server: Status 500 Internal Server Error: ";
  EXPECT_TRUE(answer.error().starts_with(prefix + "{\"access_token\":\"[REDACTED]\"")) << answer.error();
  EXPECT_LE(answer.error().size(), prefix.size() + 600u);
  EXPECT_NE(lines.str().find("Trying fallback endpoint: http://127.0.0.1"), std::string::npos) << lines.str();
  for (const auto& secret : secrets) {
    EXPECT_EQ(answer.error().find(secret), std::string::npos) << secret << ": " << answer.error();
    EXPECT_EQ(lines.str().find(secret), std::string::npos) << secret << ": " << lines.str();
  }
}

TEST(UpdateCheck, ErrorsAreTheLastEndpointsText) {
  FakeHttpServer not_found([](const FakeRequest&) { return FakeResponse{404, "Not Found", {}, "gone"}; });
  FakeHttpServer no_version([](const FakeRequest&) { return FakeResponse{200, "OK", {}, R"({"notes":"x"})"}; });
  FakeHttpServer odd([](const FakeRequest&) { return FakeResponse{599, "Whatever", {}, "odd"}; });
  boost::asio::io_context io;
  const auto check = [&](std::vector<std::string> endpoints) {
    CustomUpdater updater(utils::http_client::HttpClient::create(io.get_executor()), "k");
    return run(io, check_for_app_updates(std::move(updater), std::move(endpoints), "1.0.0", ""));
  };
  auto last_parse = check({not_found.base_url(), no_version.base_url()});
  ASSERT_FALSE(last_parse.has_value());
  EXPECT_TRUE(last_parse.error().starts_with("Failed to parse update response: ")) << last_parse.error();
  auto last_status = check({no_version.base_url(), not_found.base_url()});
  EXPECT_EQ(last_status.error(), "Invalid response from server: Status 404 Not Found: gone");
  EXPECT_EQ(check({odd.base_url()}).error(), "Invalid response from server: Status 599 <unknown status code>: odd");
  EXPECT_EQ(check({}).error(), "No updater endpoints configured in the application configuration");
  // A session value that cannot be a header value fails as an HTTP error and sends nothing.
  CustomUpdater updater(utils::http_client::HttpClient::create(io.get_executor()), "k");
  auto broken = run(io, check_for_app_updates(std::move(updater), {not_found.base_url()}, "1.0.0", "a\r\nb: c"));
  EXPECT_TRUE(broken.error().starts_with("HTTP request failed: ")) << broken.error();
}

TEST(UpdateCheck, AbsentSlotAnswersNullAndReportsOncePerProcess) {
  FakeHttpServer server([](const FakeRequest&) {
    return FakeResponse{200, "OK", {}, R"({"version":"9.0.0","platforms":{"windows-x86_64":{"version":"9.0.0"}}})"};
  });
  logging::ScopedRecordingSink sink;
  boost::asio::io_context io;
  for (int i = 0; i < 3; ++i) {
    CustomUpdater updater(utils::http_client::HttpClient::create(io.get_executor()), "k");
    auto answer = run(io, check_for_app_updates(std::move(updater), {server.base_url()}, "1.0.0", ""));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
  }
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "manifest_slot_absent");
  EXPECT_EQ(events[0].level, logging::ReportLevel::warning);
  EXPECT_EQ(server.requests().size(), 3u);
}

// The plug-in's install commands answer at once that installing is not available: nothing is
// fetched and nothing is written; its check asks the configured manifest.
TEST(UpdaterPlugin, InstallCommandsAreNotAvailableAndCheckFetches) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "OK", {}, kNewerManifest}; });
  ::setenv("VELLUMO_UPDATE_MANIFEST_HOST", server.base_url().c_str(), 1);
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "updater-plugin-test";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(folder);

  boost::asio::io_context io;
  platform::webview::ApplicationConfig config;
  config.version = "2.1.25";
  platform::webview::Application app{config};
  UpdaterPluginEnvironment environment;
  environment.executor = io.get_executor();
  const auto plugin = updater_plugin(std::move(environment));
  const auto call = [&](const char* command) {
    std::promise<std::pair<bool, std::string>> answer;
    platform::webview::CommandRequest request;
    request.command = command;
    const bool handled =
        plugin.on_command(app, request, platform::webview::Responder(command, [&answer](bool ok, std::string text) {
                            answer.set_value({ok, std::move(text)});
                          }));
    EXPECT_TRUE(handled) << command;
    io.restart();
    io.run();
    return answer.get_future().get();
  };
  for (const char* command : {"download", "download_and_install", "install"}) {
    const auto [ok, text] = call(command);
    EXPECT_FALSE(ok) << command;
    EXPECT_EQ(json::parse(text), json(std::string(kInstallNotAvailable))) << command;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  const auto [ok, text] = call("check");
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(json::parse(text).at("version"), "3.1.0");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/version/latestV2.json");
  EXPECT_TRUE(signed_by(server.requests()[0], update_signing_key()));
  std::filesystem::current_path(before);
  ::unsetenv("VELLUMO_UPDATE_MANIFEST_HOST");
}

}  // namespace
}  // namespace vellumo::core::updater
