// The Blender routes over HTTP/1.1 and h2c against the fake extension: limits, origins, method
// refusals, plugin_call, the busy answer, managed reserve/submit, and the screenshot reasons.
#include "src/core/server/blender_route.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/core/logging/handled_report.h"
#include "src/core/server/viewport_screenshot.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"
#include "tests/src/core/server/server_test_support.h"

namespace vellumo::core::server {
namespace {

using Fake = tests::fakes::FakeBlenderExtension;
using Json = nlohmann::json;
using testing::Answer;

// An origin the routes accept; the answers are expected to repeat it in the CORS header.
constexpr const char* kOrigin = "http://localhost:1420";

// Runs a real server against the fake extension. Requests go in over a socket, pass the Blender
// handlers and the shared connection, and reach the fake, whose counters show what got through.
// The tests also hold the log and the flag that the handlers were given.
class BlenderRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the denied origins already noted, so that the foreign-origin test can count its
    // single report whatever ran before.
    detail::reset_denied_origins();
    fake.start();
    blender::BlenderConnection settings;
    settings.port = fake.port();
    connection = std::make_shared<blender::SharedBlenderConnection>(true, settings);
    ServerContext context;
    context.variation_recipe_log = std::make_shared<VariationRecipeLog>();
    // The log and the flag are copied out while the context is still intact; it is moved into the
    // server below and must not be read after that.
    log = context.variation_recipe_log;
    flag = context.bridge_activity_flag;
    context.handlers = route_handlers_with_blender(RouteHandlers{}, BlenderRouteState{connection, flag, log});
    server = std::make_unique<testing::RunningServer>(std::move(context));
  }
  void TearDown() override {
    // The server's threads are stopped first: the kept stream is the connection's, changed under
    // its lock by the commands they run. It belongs to the server's I/O context, so it goes
    // before that context does.
    server->io.stop();
    // After this join no server thread can touch the connection, so the kept stream can be reset
    // below without taking its lock.
    for (auto& thread : server->threads) thread.join();
    server->threads.clear();
    connection->kept_stream.reset();
    server.reset();
    auto violations = fake.violations();
    // front() is evaluated just when the check fails, since the streamed message sits in the
    // failure branch of the macro; an empty list is not read.
    EXPECT_TRUE(violations.empty()) << violations.front();
    fake.stop();
  }
  Answer post(const std::string& path, const std::string& body, std::map<std::string, std::string> headers = {}) {
    // emplace leaves an existing entry alone, so a test can pass its own content type.
    headers.emplace("content-type", "application/json");
    return testing::http1(server->port, "POST", path, headers, body);
  }

  // Members are destroyed in reverse order, so after an orderly teardown the fake goes last,
  // behind the connection that talks to it.
  Fake fake;
  blender::SharedConnection connection;
  std::shared_ptr<VariationRecipeLog> log;
  std::shared_ptr<std::atomic<bool>> flag;
  std::unique_ptr<testing::RunningServer> server;
  logging::ScopedRecordingSink reports;
};

TEST_F(BlenderRoutes, CommandRoundTripSetsTheFlagAndLogsExecutedCode) {
  auto answer = post("/v1/blender", R"({"type":"execute_code","params":{"code":"x = 1"}})", {{"origin", kOrigin}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["access-control-allow-origin"], kOrigin);
  EXPECT_EQ(answer.headers["content-type"], "application/json");
  EXPECT_EQ(Json::parse(answer.body)["status"], "success");
  // The flag is the shared object handed to the handlers, so it shows that the command was noted
  // as bridge activity.
  EXPECT_TRUE(flag->load());
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0]["params"]["code"], "x = 1");
  // The variation recording takes the whole log and leaves it empty.
  post("/v1/blender", R"({"type":"execute_code","params":{"code":"y = 2"}})");
  // entries() above did not drain the log, so take() returns the first command as well as the
  // second, oldest first.
  const auto taken = log->take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0]["params"]["code"], "x = 1");
  EXPECT_EQ(taken[1]["params"]["code"], "y = 2");
  EXPECT_TRUE(log->entries().empty());
  EXPECT_TRUE(log->take().empty());
  // Over h2c as well, on the kept link.
  auto h2 = testing::curl_h2(server->port, "POST", "/v1/blender", {{"content-type", "application/json"}},
                             R"({"type":"get_scene_info","params":{}})");
  EXPECT_EQ(h2.status, 200u);
  EXPECT_EQ(Json::parse(h2.body)["result"]["name"], "Scene");
  // Three commands over two HTTP versions share one handshake, which shows that the link to
  // Blender is kept between requests.
  EXPECT_EQ(fake.handshakes(), 1);
}

TEST_F(BlenderRoutes, RequestChecksAnswerWithTheirStatusesAndTexts) {
  struct Case {
    std::string method, body;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string message;
  };
  // The columns come from the bodies: `{` ends at column 1, and the closing brace of
  // `{"type":"x"}` is the 12th character. The last row is well formed and is refused because of
  // its command type.
  const std::vector<Case> cases = {
      {"GET", "", {{"origin", kOrigin}}, 405, "Use POST /v1/blender"},
      {"POST", "{", {}, 400, "Invalid command JSON: EOF while parsing an object at line 1 column 1"},
      {"POST", R"({"type":"x"})", {}, 400, "Invalid command JSON: missing field `params` at line 1 column 12"},
      {"POST", R"({"type":"plugin_call","params":{}})", {}, 400, "plugin_call must use POST /v1/plugins/<id>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto answer = testing::http1(server->port, c.method, "/v1/blender", c.headers, c.body);
    EXPECT_EQ(answer.status, c.status);
    auto body = Json::parse(answer.body);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["error"], c.message);
    // The CORS header appears exactly when the request named an origin, on a refusal too; without
    // it a browser page could not read the error text.
    EXPECT_EQ(answer.has("access-control-allow-origin"), c.headers.count("origin") == 1);
  }
  auto managed_get = testing::http1(server->port, "PUT", "/v1/blender/managed");
  EXPECT_EQ(managed_get.status, 405u);
  EXPECT_EQ(Json::parse(managed_get.body)["message"], "Use POST");
  auto bad_managed = post("/v1/blender/managed", R"({"action":"nope"})");
  EXPECT_EQ(bad_managed.status, 400u);
  // Unlike the plain route, the managed route answers a fixed text and does not pass on the
  // parser's message.
  EXPECT_EQ(Json::parse(bad_managed.body)["message"], "Invalid managed operation");
  EXPECT_EQ(fake.count("plugin_call"), 0);
}

TEST_F(BlenderRoutes, BodyLimitsAtTheirExactSizes) {
  const std::string head = R"({"type":"get_scene_info","params":{"pad":")";
  const std::string tail = R"("}})";
  // Pads the body to an exact total. Head and tail take 42 and 3 characters, so 4194304 needs
  // 4194259 times x. The size must be at least 45, or the unsigned subtraction wraps around.
  auto body_of = [&](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  EXPECT_EQ(post("/v1/blender", body_of(4194304)).status, 200u);
  auto over = post("/v1/blender", body_of(4194305));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(Json::parse(over.body)["message"], "Request body exceeds 4194304 bytes");
  const std::string managed_head = R"({"action":"status","ticket":")";
  auto managed_of = [&](std::size_t size) {
    return managed_head + std::string(size - managed_head.size() - 2, 'x') + "\"}";
  };
  // The managed limit is 8 MiB plus 4096 bytes: 8388608 + 4096 = 8392704. The ticket is just
  // padding; status 200 shows that the body was let through, as failures of an operation are told
  // in the body.
  EXPECT_EQ(post("/v1/blender/managed", managed_of(8392704)).status, 200u);
  EXPECT_EQ(post("/v1/blender/managed", managed_of(8392705)).status, 413u);
}

// The refusal has no body and no CORS header, and the command does not reach Blender. The second
// request repeats the same origin, so it must not add another report.
TEST_F(BlenderRoutes, ForeignOriginIsRefusedAndReportedOnce) {
  for (int i = 0; i < 2; ++i) {
    auto answer = post("/v1/blender", R"({"type":"get_scene_info","params":{}})", {{"origin", "http://evil.example"}});
    EXPECT_EQ(answer.status, 403u);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_FALSE(answer.has("access-control-allow-origin"));
  }
  int denied = 0;
  // Adds the comparison as 0 or 1, which counts the matching events.
  for (const auto& event : reports.events()) denied += event.failure == "cors_origin_denied";
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(fake.count("get_scene_info"), 0);
}

TEST_F(BlenderRoutes, TwoConcurrentCallsTheSecondIsBusy) {
  std::promise<void> release;
  // A shared future, because the handler is stored as a copyable function and a plain future
  // cannot be copied.
  auto released = release.get_future().share();
  fake.set_handler("get_scene_info", [released](const Json&) {
    released.wait();
    return Fake::Action::reply({{"status", "success"}});
  });
  auto first = std::async(std::launch::async, [&] { return post("/v1/blender", R"({"type":"get_scene_info","params":{}})"); });
  // Waits until the first command has arrived at the fake and holds the link. Without this the
  // second request might win the race and not be refused.
  ASSERT_TRUE(fake.wait_for("get_scene_info", 1));
  auto second = post("/v1/blender", R"({"type":"get_scene_info","params":{}})");
  // Busy is an ordinary answer with status 200; the caller learns of it from the message.
  EXPECT_EQ(second.status, 200u);
  EXPECT_EQ(Json::parse(second.body)["message"], "Blender bridge is busy with another command; retry after it finishes");
  auto managed = post("/v1/blender/managed", R"({"action":"health"})");
  EXPECT_EQ(Json::parse(managed.body)["message"], "managed_operation_busy");
  // Must come before first.get(), since the first request cannot finish while the fake's handler
  // is waiting.
  release.set_value();
  EXPECT_EQ(first.get().status, 200u);
  int busy = 0;
  for (const auto& event : reports.events()) busy += event.failure == "bridge_busy";
  // Two requests were turned away but one event is expected: the managed refusal is not reported
  // as bridge_busy.
  EXPECT_EQ(busy, 1);
}

TEST_F(BlenderRoutes, ManagedReserveReplaySubmitOnceAndConflict) {
  const std::string command = R"({"type":"execute_code","params":{"code":"x=1"}})";
  // The digest covers the exact text of the command, so the submission has to send the same
  // string; a different spacing would give another digest.
  const std::string digest = tests::fakes::sha256_hex(command);
  const Json reserve = {{"action", "reserve"}, {"key", "k1"}, {"command_type", "execute_code"}, {"digest", digest}};
  auto first = Json::parse(post("/v1/blender/managed", reserve.dump()).body);
  ASSERT_EQ(first["status"], "success") << first.dump();
  const std::string ticket = first["result"]["ticket"];
  auto replay = Json::parse(post("/v1/blender/managed", reserve.dump()).body);
  EXPECT_EQ(replay["result"]["op"], "reserve");
  EXPECT_EQ(replay["result"]["ticket"], ticket);
  // The same key with the same digest returns the ticket already issued and makes no second
  // reservation.
  EXPECT_EQ(fake.reservations(), 1);
  Json conflict = reserve;
  // Has the length of a SHA-256 digest in hex, 64 digits, so the request fails over the reused key
  // and not over its form.
  conflict["digest"] = std::string(64, 'a');
  EXPECT_EQ(Json::parse(post("/v1/blender/managed", conflict.dump()).body)["message"], "key_conflict");
  // Sends another command under the reserved digest. The refusal does not use up the reservation,
  // because the proper submission below still succeeds with the same ticket.
  Json mismatch = {{"action", "submit"}, {"ticket", ticket}, {"command_json", R"({"type":"get_scene_info","params":{}})"},
                   {"digest", digest}};
  EXPECT_EQ(Json::parse(post("/v1/blender/managed", mismatch.dump()).body)["message"], "managed_reservation_mismatch");
  const Json submit = {{"action", "submit"}, {"ticket", ticket}, {"command_json", command}, {"digest", digest}};
  auto submitted = Json::parse(post("/v1/blender/managed", submit.dump()).body);
  EXPECT_EQ(submitted["status"], "success") << submitted.dump();
  EXPECT_EQ(submitted["result"]["state"], "terminal");
  // The finished operation is no longer owned: a retried submission never reaches Blender.
  auto retried = Json::parse(post("/v1/blender/managed", submit.dump()).body);
  EXPECT_EQ(retried["message"], "managed_reservation_missing");
  EXPECT_EQ(fake.executions(), 1);
  EXPECT_EQ(log->entries().size(), 1u);  // only the first submission enters the log
  // The ticket still gives access to the stored outcome, so a caller that lost the answer can
  // fetch it without running the code again.
  auto result = Json::parse(post("/v1/blender/managed", Json{{"action", "result"}, {"ticket", ticket}}.dump()).body);
  EXPECT_EQ(result["result"]["response"]["status"], "success");
}

// --- Screenshot reasons on small fixtures ---------------------------------------------------

class Screenshots : public ::testing::Test {
 protected:
  // mkdtemp replaces the six X characters in place, so both branches hand it writable memory, an
  // array or a string's own buffer, and not a literal. TMPDIR is preferred when it is set.
  void SetUp() override {
    char pattern[] = "/tmp/vellumo-shot-XXXXXX";
    if (const char* base = std::getenv("TMPDIR")) {
      std::string custom = std::string(base) + "/vellumo-shot-XXXXXX";
      folder = ::mkdtemp(custom.data());
    } else {
      folder = ::mkdtemp(pattern);
    }
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Builds the command and Blender's success answer with separate paths, so a test can make them
  // disagree. The test folder takes the place of the private screenshot folder.
  blender::records::BlenderResponse embed(const std::string& requested, const std::string& answered) {
    blender::records::BlenderCommand command{"get_viewport_screenshot", blender::records::Value::object()};
    command.params["filepath"] = requested;
    blender::records::BlenderResponse response;
    response.status = "success";
    // The sizes and flags are filler; resized and file_bytes matter because a refusal is expected
    // to remove them.
    response.result = blender::records::Value{{"path", answered}, {"width", 4}, {"height", 3}, {"resized", true},
                                              {"file_bytes", 10}};
    return embed_viewport_screenshot(command, response, folder);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = folder / name;
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // out before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::filesystem::path folder;
  logging::ScopedRecordingSink reports;
};

TEST_F(Screenshots, ReasonsByTable) {
  // The eight bytes of the PNG signature followed by text that is no image. It is embedded below,
  // so the signature is what gets checked, not the picture.
  const std::string png = write("blender_viewport_1_2.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  const std::string text = write("blender_viewport_1_3.png", "not a png");
  // One byte over the limit. Its content is no PNG either, so the expected reason also shows that
  // size is judged before the signature.
  const std::string big = write("blender_viewport_1_4.png", std::string(kScreenshotFileLimit + 1, 'x'));
  const std::string other_name = write("picture.png", "x");
  // The link has a proper name and points to a good PNG, and is still refused for being a link.
  std::filesystem::create_symlink(png, folder / "blender_viewport_1_5.png");
  std::filesystem::create_directory(folder / "blender_viewport_1_6.png");
  struct Case {
    std::string requested, answered, reason;
  };
  // Several rows break more than one rule, so the table fixes the order of the checks as well. The
  // path with `..` leaves the folder and has a foreign name, yet the relative component is what is
  // reported. The 9_9 file is not created, which gives metadata_error.
  const std::vector<Case> cases = {
      {png, png + "x", "path_mismatch"},
      {"relative/blender_viewport_1.png", "relative/blender_viewport_1.png", "path_not_absolute"},
      {(folder / ".." / "x.png").string(), (folder / ".." / "x.png").string(), "path_has_relative_component"},
      {"/etc/blender_viewport_1_2.png", "/etc/blender_viewport_1_2.png", "path_outside_temp"},
      {other_name, other_name, "path_not_generated"},
      {(folder / "blender_viewport_9_9.png").string(), (folder / "blender_viewport_9_9.png").string(), "metadata_error"},
      {(folder / "blender_viewport_1_5.png").string(), (folder / "blender_viewport_1_5.png").string(), "path_symlink"},
      {(folder / "blender_viewport_1_6.png").string(), (folder / "blender_viewport_1_6.png").string(), "path_not_file"},
      {big, big, "screenshot_too_large"},
      {text, text, "not_png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto response = embed(c.requested, c.answered);
    ASSERT_TRUE(response.result.has_value());
    EXPECT_EQ((*response.result)["image_embedded"], false);
    EXPECT_EQ((*response.result)["image_embed_reason"], c.reason);
    // A refusal also drops the details of a file that the caller does not get.
    EXPECT_FALSE(response.result->contains("resized"));
    EXPECT_FALSE(response.result->contains("file_bytes"));
  }
  auto embedded = embed(png, png);
  ASSERT_TRUE(embedded.result.has_value());
  // Success is shown by the data URL; image_embedded is written on a refusal and is absent here.
  EXPECT_FALSE(embedded.result->contains("image_embedded"));
  EXPECT_TRUE((*embedded.result)["image_data_url"].get<std::string>().starts_with("data:image/png;base64,"));
}

TEST_F(Screenshots, GeneratedPathsLieInThePrivateFolder) {
  // The parameters are a null value, not an empty object, and the path must still be filled in.
  blender::records::BlenderCommand bare{"get_viewport_screenshot", blender::records::Value()};
  auto filled = fill_screenshot_filepath(bare, folder);
  const std::string path = filled.params["filepath"];
  EXPECT_EQ(std::filesystem::path(path).parent_path(), folder);
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("blender_viewport_" + std::to_string(::getpid()) + "_"));
  // A path of blanks counts as missing and is replaced. The number below is left as it is, for
  // later checks to judge.
  blender::records::BlenderCommand blank{"get_viewport_screenshot", blender::records::Value{{"filepath", "   "}}};
  EXPECT_NE(fill_screenshot_filepath(blank, folder).params["filepath"], "   ");
  blender::records::BlenderCommand number{"get_viewport_screenshot", blender::records::Value{{"filepath", 5}}};
  EXPECT_EQ(fill_screenshot_filepath(number, folder).params["filepath"], 5);
  // The private folder itself: ours, mode 0700.
  auto own = screenshot_folder();
  ASSERT_TRUE(own.has_value());
  // lstat does not follow links, so a symbolic link standing in for the folder would be examined
  // itself. The mask 0777 strips the file type bits and leaves the permissions to compare.
  struct stat facts {};
  ASSERT_EQ(::lstat(own->c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);
  EXPECT_EQ(facts.st_uid, ::getuid());
}

}  // namespace
}  // namespace vellumo::core::server
