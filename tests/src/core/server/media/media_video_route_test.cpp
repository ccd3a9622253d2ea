// The two video routes against a fake media API: the order of their checks, their replies and
// their reports, and the reference inputs of a submission.
#include "src/core/server/media/media_video_route.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "common/async/runtime.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/media/video_job.h"
#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::server::media {
namespace {

using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;
using Json = nlohmann::json;

// Runs the submit and status handlers as coroutines on the fixture's own runtime, with a local
// HTTP server standing in for the media API and a fresh temporary folder tree as the workspace. A
// test points the settings at its server, sends a JSON body, and then compares the reply, the
// requests the server received and the failure events a recording sink collected. Two tests skip
// the handlers and call the reference image loader, the picture check and the log line directly,
// and the last one looks at how the routes are installed. Job locks outlive a single test, so the
// fixture clears them on both sides.
constexpr std::string_view kJob = "0b6f3c1e-4f2a-4d7e-9a51-2f7d3c9b8e10";

FakeResponse json(int status, std::string body) {
  FakeResponse response;
  response.status = status;
  response.headers["Content-Type"] = "application/json";
  response.body = std::move(body);
  return response;
}

// Gives the 8-byte PNG signature padded with 'p' to the asked size. A size below 8 is raised to 8,
// so the signature is never cut short.
std::string png_bytes(std::size_t size) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(std::max<std::size_t>(size, 8), 'p');
  return bytes;
}

// Owns one folder tree and one client per test. The client is built on the runtime's executor and
// declared after the runtime, so it is destroyed first; keep the two in that order.
class MediaVideoRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::clear_job_locks();
    std::random_device seed;
    // The process id and a random number keep test processes running side by side out of each
    // other's folders.
    base = fs::temp_directory_path() / ("vellumo-video-route-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(seed()));
    root = base / "sdk-workspaces";
    fs::create_directories(root / "chat");
    fs::create_directories(base / "threads");
    // Lies beside the workspaces root and really exists, so a path to it is refused for where it
    // is and not for being absent.
    fs::create_directories(base / "elsewhere");
  }
  void TearDown() override {
    // With an error code the removal reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(base, ignored);
    detail::clear_job_locks();
  }

  // The blanks around the token and the slash after the base URL are deliberate: the tests expect
  // "Bearer session-token" and "/v1/media/video" upstream, so the handlers must trim the one and
  // join the other without a double slash. The two flags leave the token source or the threads
  // folder unset.
  std::shared_ptr<const MediaVideoSettings> settings(const FakeHttpServer& server, bool signed_in = true,
                                                     bool with_root = true) {
    auto made = std::make_shared<MediaVideoSettings>();
    if (with_root) made->threads_folder = base / "threads";
    if (signed_in) made->session_token = [] { return std::optional<std::string>(" session-token "); };
    made->services_base_url = server.base_url() + "/";
    made->client = client;
    return made;
  }
  // Blocks until the handler has finished, so the reply, the server's request list and the reports
  // can be read straight afterwards. The origin passed here is the one expect_error looks for in
  // the reply's headers.
  Response submit(std::shared_ptr<const MediaVideoSettings> s, const Json& body) {
    return runtime.block_on(handle_media_video_submit(std::move(s), body.dump(), std::string("http://localhost:1420")));
  }
  Response status(std::shared_ptr<const MediaVideoSettings> s, const Json& body) {
    return runtime.block_on(handle_media_video_status(std::move(s), body.dump(), std::string("http://localhost:1420")));
  }
  std::string chat() const { return (root / "chat").string(); }

  common::async::Runtime runtime{2, "video-route-test"};
  std::shared_ptr<utils::http_client::HttpClient> client = utils::http_client::HttpClient::create(runtime.executor());
  fs::path base, root;
};

// An empty message means that the text is not compared, while status and code still are.
struct Expected {
  unsigned status;
  std::string code;
  std::string message;
};

void expect_error(const Response& response, const Expected& expected, const std::string& label) {
  EXPECT_EQ(response.status, expected.status) << label;
  // Parsing without exceptions turns a malformed body into a value that is no object, so the next
  // check fails with the case's label and the raw body instead of an exception.
  auto body = Json::parse(response.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << label << ": " << response.body;
  EXPECT_EQ(body.value("status", ""), "error") << label;
  EXPECT_EQ(body.value("code", ""), expected.code) << label;
  if (!expected.message.empty()) {
    EXPECT_EQ(body.value("message", ""), expected.message) << label;
  }
  // A refusal must carry the CORS header too, or a browser page could not read the error code.
  EXPECT_EQ(response.headers.find("access-control-allow-origin").value_or(""), "http://localhost:1420") << label;
}

// Each case spoils one thing in an otherwise good request, and the server would answer 500 if a
// call got through.
TEST_F(MediaVideoRoute, StatusRefusalsComeInTheirOrderBeforeAnyUpstreamCall) {
  FakeHttpServer server([](const FakeRequest&) { return json(500, "{}"); });
  // The link leads to the valid chat folder, so a refusal can only come from the link itself.
  fs::create_directory_symlink(root / "chat", root / "link");
  struct Case {
    std::string label;
    std::shared_ptr<const MediaVideoSettings> settings;
    Json body;
    Expected expected;
    std::string reason;
  };
  const Json good = {{"job_id", kJob}, {"output_dir", chat()}};
  // The root itself is no valid output folder, just a folder beneath it. The "outside" path begins
  // with the root as text but climbs out through "..", so comparing prefixes would let it pass.
  // One extra member "x" is enough to refuse the whole body.
  const Case cases[] = {
      {"no root", settings(server, true, false), good,
       {503, "workspace_unavailable", "Video generation failed. Please try again."}, "workspaces_root_unavailable"},
      {"unknown key", settings(server), {{"job_id", kJob}, {"output_dir", chat()}, {"x", 1}},
       {400, "invalid_request", "Invalid video status request."}, "request_json_invalid"},
      {"bad job", settings(server), {{"job_id", "job-1"}, {"output_dir", chat()}},
       {400, "invalid_job_id", "The video job identifier is invalid."}, "job_id_invalid"},
      {"root itself", settings(server), {{"job_id", kJob}, {"output_dir", root.string()}},
       {400, "invalid_output_dir", "The video output folder is invalid."}, "output_dir_invalid"},
      {"symlink", settings(server), {{"job_id", kJob}, {"output_dir", (root / "link").string()}},
       {400, "invalid_output_dir", ""}, "output_dir_invalid"},
      {"outside", settings(server), {{"job_id", kJob}, {"output_dir", (root / "../elsewhere").string()}},
       {400, "invalid_output_dir", ""}, "output_dir_invalid"},
      {"signed out", settings(server, false), good,
       {401, "sign_in_required", "Sign in to check video generation."}, "session_token_unavailable"},
  };
  for (const auto& c : cases) {
    // A new sink per case starts the count at zero, so the single event found belongs to this
    // refusal.
    logging::ScopedRecordingSink reports;
    expect_error(status(c.settings, c.body), c.expected, c.label);
    auto events = reports.events();
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].failure, c.reason) << c.label;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Covers both upstream calls of a finished job: the status answer first, then the video from the
// target ending in "/content".
TEST_F(MediaVideoRoute, StatusOfASucceededJobSavesTheVideoAndAnswersItsPath) {
  FakeHttpServer server([](const FakeRequest& request) {
    if (request.target.ends_with("/content")) {
      FakeResponse response;
      response.headers["Content-Type"] = "video/mp4";
      response.body = "mp4-bytes";
      return response;
    }
    return json(200, R"({"job_id":")" + std::string(kJob) + R"(","status":"succeeded"})");
  });
  // The job id goes in wrapped in braces, and the reply below must hold the plain form.
  auto response = status(settings(server), {{"job_id", std::string("{") + std::string(kJob) + "}"}, {"output_dir", chat()}});
  ASSERT_EQ(response.status, 200u) << response.body;
  auto body = Json::parse(response.body);
  const std::string file = body.at("file");
  // The file name is taken from the reply because the handler picks it. Comparing the dumped text
  // also fixes the member order, since the JSON library keeps object keys sorted.
  EXPECT_EQ(response.body, Json({{"file", file}, {"job_id", kJob}, {"path", chat() + "/" + file},
                                 {"status", "succeeded"}}).dump());
  // "mp4-bytes" is 9 characters long, so the whole body reached the disk.
  EXPECT_EQ(fs::file_size(chat() + "/" + file), 9u);
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer session-token");
}

// Upstream answers 200 for these jobs, yet the caller gets 422 or 410: the job's state decides the
// reply, not the upstream HTTP status.
TEST_F(MediaVideoRoute, FinalStatesOfAJobAreAnsweredAsRefusals) {
  struct Case {
    std::string state;
    Expected expected;
    std::string job_status;
  };
  const Case cases[] = {
      {"failed", {422, "video_generation_failed", "Video generation failed. Please try again."}, "failed"},
      {"expired", {410, "video_generation_expired", ""}, "expired"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeRequest&) {
      return json(200, R"({"job_id":")" + std::string(kJob) + R"(","status":")" + c.state + R"(","error":"secret"})");
    });
    logging::ScopedRecordingSink reports;
    auto response = status(settings(server), {{"job_id", kJob}, {"output_dir", chat()}});
    expect_error(response, c.expected, c.state);
    // The upstream error text must not leak into the reply.
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
    ASSERT_EQ(reports.events().size(), 1u);
  }
}

TEST_F(MediaVideoRoute, SubmitSendsTheSortedSubmissionAndAnswers202) {
  // The unnamed stream closes at the end of the statement, so the bytes are on disk before the
  // handler opens the file.
  std::ofstream(root / "chat" / "ref.jpg", std::ios::binary) << png_bytes(100);  // a PNG named like a JPEG
  FakeHttpServer server([](const FakeRequest&) {
    return json(200, R"({"job_id":")" + std::string(kJob) + R"(","status":"queued"})");
  });
  // The image is named relative to the output folder. The upstream 200 becomes a 202 here, as the
  // job is merely queued.
  auto response = submit(settings(server), {{"prompt", "  a fox  "}, {"output_dir", chat()},
                                            {"reference_images", {"ref.jpg"}}, {"seed", 7}});
  ASSERT_EQ(response.status, 202u) << response.body;
  EXPECT_EQ(response.body, Json({{"job_id", kJob}, {"status", "queued"}}).dump());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/media/video");
  auto submission = Json::parse(sent.body);
  EXPECT_EQ(submission.at("prompt"), "a fox");
  // The request names no model, so the handler fills this one in.
  EXPECT_EQ(submission.at("model"), "bytedance/seedance-2.5");
  EXPECT_EQ(submission.at("seed"), 7);
  EXPECT_EQ(submission.at("reference_images_base64").size(), 1u);
  // An input that was not given is left out of the submission, not sent as null.
  EXPECT_FALSE(submission.contains("first_frame_base64"));
  EXPECT_EQ(sent.body, submission.dump());  // members in ascending key order
}

// The upstream answer matters just for the requests that pass the local checks; the first five
// cases are refused before it could count.
TEST_F(MediaVideoRoute, SubmitRefusalsAndTheirReports) {
  // Has a picture's name but no picture's content.
  std::ofstream(root / "chat" / "notes.png") << "plain text";
  struct Case {
    std::string label;
    int upstream_status;
    std::string upstream_body;
    Json request;
    Expected expected;
    bool reported;
  };
  const Json plain = {{"prompt", "a fox"}, {"output_dir", chat()}};
  Json six = plain;
  // None of these files exists. The expected code is the one for the number of images, so the
  // count has to be checked before any file is looked up.
  six["reference_images"] = {"a", "b", "c", "d", "e", "f"};
  Json text_image = plain;
  text_image["reference_images"] = {"notes.png"};
  Json nested_video = plain;
  nested_video["reference_video"] = "sub/clip.mp4";
  // A 403 splits on its body: with the email error code it becomes email_verification_required,
  // with an empty body closed_test. The duration message is passed on with its blanks trimmed. An
  // upstream 503 turns into 502 while 429 stays 429, and a 200 whose job id is no UUID counts as a
  // failure.
  const Case cases[] = {
      {"blank prompt", 200, "", {{"prompt", "   "}, {"output_dir", chat()}}, {400, "invalid_request", ""}, true},
      {"long prompt", 200, "", {{"prompt", std::string(2001, 'p')}, {"output_dir", chat()}},
       {400, "invalid_request", ""}, true},
      {"six images", 200, "", six, {400, "invalid_reference_images", "Too many reference images."}, true},
      {"text image", 200, "", text_image,
       {400, "invalid_reference_image",
        "Reference image 1 must be a PNG, JPEG or WebP file in the current workspace."},
       true},
      {"nested video", 200, "", nested_video, {400, "invalid_reference_video", ""}, true},
      {"duration", 400, R"({"error_code":"unsupported_video_duration","message":" Only 5 or 10 s. "})", plain,
       {400, "unsupported_video_duration", "Only 5 or 10 s."}, false},
      {"email", 403, R"({"error_code":"email_confirmation_required"})", plain,
       {403, "email_verification_required", ""}, false},
      {"closed test", 403, "", plain, {403, "closed_test", ""}, true},
      {"unavailable", 503, "", plain, {502, "video_generation_failed", ""}, true},
      {"rate", 429, "{}", plain, {429, "rate_limited", ""}, true},
      {"not a job", 200, R"({"job_id":"x","status":"queued"})", plain, {502, "video_generation_failed", ""}, true},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeRequest&) { return json(c.upstream_status, c.upstream_body); });
    logging::ScopedRecordingSink reports;
    expect_error(submit(settings(server), c.request), c.expected, c.label);
    // The duration and email refusals are answered without leaving a report; the others leave
    // exactly one.
    EXPECT_EQ(reports.events().size(), c.reported ? 1u : 0u) << c.label;
  }
}

TEST_F(MediaVideoRoute, ReferenceImageLimitsAreCheckedBeforeReading) {
  for (int i = 1; i <= 3; ++i) {
    // Three files of 11 MiB, 11534336 bytes each. Two make 23068672 and fit under the limit of
    // 31457280; the third brings the sum to 34603008, which is why the refusal names image 3.
    std::ofstream(root / "chat" / ("big" + std::to_string(i) + ".png"), std::ios::binary) << png_bytes(11 << 20);
  }
  // One file exactly at the limit for a single image and one a byte above it, to pin down that the
  // limit itself is allowed.
  std::ofstream(root / "chat" / "edge.png", std::ios::binary) << png_bytes(kMaxReferenceImageBytes);
  std::ofstream(root / "chat" / "over.png", std::ios::binary) << png_bytes(kMaxReferenceImageBytes + 1);
  auto folder = *open_path_within_root(root, chat());
  records::MediaVideoSubmitRequest request;
  request.reference_images = std::vector<std::string>{"big1.png", "big2.png", "big3.png"};
  auto together = load_reference_inputs(request, folder);
  ASSERT_FALSE(together);
  // std::get throws if the error holds another alternative, so this line also checks which kind of
  // refusal came back.
  const auto& total = std::get<ReferenceImagesTooLarge>(together.error());
  EXPECT_EQ(total.index, 3u);
  EXPECT_EQ(total.total, 34603008u);
  auto fields = reference_input_refusal(together.error());
  // The record is compared as text, so its keys must stay in ascending order and its numbers must
  // stay numbers.
  EXPECT_EQ(media_video_diagnostic_record(fields),
            R"({"bytes":34603008,"diagnostic_schema":"desktop_media_video_v1","http_status":413,"image_index":3,)"
            R"("limit":31457280,"route":"/v1/media/video"})");
  request.reference_images = std::vector<std::string>{"edge.png"};
  EXPECT_TRUE(load_reference_inputs(request, folder));
  request.reference_images = std::vector<std::string>{"over.png"};
  auto over = load_reference_inputs(request, folder);
  ASSERT_FALSE(over);
  EXPECT_TRUE(std::get<ReferenceImageError>(over.error()).too_large);
  EXPECT_EQ(reference_input_refusal(over.error()).message, "Reference image 1 is too large.");
}

// Calls the helpers directly, without a server or files.
TEST_F(MediaVideoRoute, PictureCheckAndLogLine) {
  std::string jpeg(64, '\0');
  // The end marker sits at bytes 40 and 41 with zeros after it, so trailing bytes are tolerated.
  // Cutting the string to 63 bytes keeps both markers, yet the picture is refused: the length
  // alone decides there.
  jpeg[0] = '\xFF', jpeg[1] = '\xD8', jpeg[2] = '\xFF', jpeg[40] = '\xFF', jpeg[41] = '\xD9';
  // The size field says 12, which is the 4 bytes of "WEBP" plus 8 of filler. Its explicit length
  // of 4 is needed because the literal contains zero bytes.
  std::string webp = "RIFF" + std::string("\x0c\x00\x00\x00", 4) + "WEBP" + std::string(8, 'w');
  std::string webp_overlong = webp;
  // Now the header claims 13 bytes where 12 follow, so the picture must be refused as cut short.
  webp_overlong[4] = '\x0d';
  struct Case {
    std::string bytes;
    bool image;
  };
  const Case cases[] = {{png_bytes(8), true},       {jpeg, true},         {jpeg.substr(0, 63), false},
                        {webp, true},               {webp_overlong, false}, {"GIF89a", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_supported_image(c.bytes), c.image) << c.bytes.size();
  // The upstream status is written as Some(429) or None, so a refusal made before any upstream
  // call can be told apart in the log.
  EXPECT_EQ(media_failure_line("/v1/media/video", "upstream_rate_limited", 429, 429),
            "[media] /v1/media/video failed: upstream_rate_limited (http 429, upstream Some(429))");
  EXPECT_EQ(media_failure_line("/v1/media/video/status", "job_id_invalid", 400, std::nullopt),
            "[media] /v1/media/video/status failed: job_id_invalid (http 400, upstream None)");
}

}  // namespace
}  // namespace vellumo::core::server::media

namespace vellumo::core::server::media {
namespace {

TEST(MediaRouteHandlers, InstallTheThreeRoutesAndRecordDeniedOrigins) {
  int earlier_calls = 0;
  RouteHandlers base;
  // Counts its calls, to show that installing the video routes wraps a handler already present and
  // does not replace it.
  base.media_origin_denied = [&](std::string_view) { ++earlier_calls; };
  auto handlers = route_handlers_with_media_video(base, MediaVideoSettings{});
  EXPECT_TRUE(handlers->media_video && handlers->media_video_status);
  // The image route was empty in the base handlers and must stay so.
  EXPECT_FALSE(handlers->media_image);
  logging::ScopedRecordingSink reports;
  handlers->media_origin_denied("http://evil.example");
  // One denied origin reaches the earlier handler once and also leaves one report.
  EXPECT_EQ(earlier_calls, 1);
  auto events = reports.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].failure, "cors_origin_denied");
}

}  // namespace
}  // namespace vellumo::core::server::media
