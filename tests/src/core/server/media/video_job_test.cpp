// Polls of a video job against a fake media API: pending and final states, the refusal mapping,
// the bounded answers, and the once-per-job download of a finished video.
#include "src/core/server/media/video_job.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "common/async/both.h"
#include "common/async/runtime.h"
#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::server::media {
namespace {

using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

// Polls one video job against a local HTTP server and checks the outcome or error, the requests
// that were made and the files left in the chat folder. A server callback plays the status answer
// and, for a succeeded job, also the video at the target ending in "/content". The poll saves into
// a folder handle that the fixture opens under a temporary root. The registry of job locks
// outlives a test, so it is cleared before and after. The last test goes one level up, through the
// status command and its view.
constexpr std::string_view kJob = "0b6f3c1e-4f2a-4d7e-9a51-2f7d3c9b8e10";

records::Uuid job_id() { return *records::Uuid::parse(kJob); }

FakeResponse json(int status, std::string body) {
  FakeResponse response;
  response.status = status;
  response.headers["Content-Type"] = "application/json";
  response.body = std::move(body);
  return response;
}

// The state is pasted in as given, so a test can also pass a spelling the parser must refuse, such
// as "Running".
std::string job_answer(std::string_view state) {
  return R"({"job_id":")" + std::string(kJob) + R"(","status":")" + std::string(state) +
         R"(","created_at":"2026-12-19T10:00:00Z"})";
}

// Keeps the runtime ahead of the client built on its executor, so the client goes first on
// destruction.
class VideoJob : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::clear_job_locks();
    std::random_device seed;
    base = fs::temp_directory_path() / ("vellumo-video-job-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(seed()));
    root = base / "sdk-workspaces";
    fs::create_directories(root / "chat");
    // The folder must exist before it is opened, and the result is dereferenced unchecked, so the
    // creation above has to come first.
    folder = *open_path_within_root(root, (root / "chat").string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
    detail::clear_job_locks();
  }

  // The target is a local, which is fine because block_on returns after the coroutine has finished
  // with it.
  std::expected<VideoJobOutcome, MediaVideoError> poll(const FakeHttpServer& server) {
    MediaApiTarget target{client, server.base_url(), "session-token", nullptr};
    return runtime.block_on(poll_video_job(target, job_id(), folder));
  }
  // Lists everything in the chat folder, so a leftover temporary file shows up as well. Sorted
  // because directory order is unspecified.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "chat")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  common::async::Runtime runtime{2, "video-job-test"};
  std::shared_ptr<utils::http_client::HttpClient> client = utils::http_client::HttpClient::create(runtime.executor());
  fs::path base, root;
  RootedPath folder;
};

// The number in each case is the position in the outcome variant: 0 for a pending job, whether
// queued or running, 2 for failed and 3 for expired. Reordering the variant's alternatives breaks
// these checks.
TEST_F(VideoJob, PendingAndFinalStatesWithoutDownloading) {
  struct Case {
    std::string body;
    std::size_t variant;
  };
  const Case cases[] = {
      {job_answer("running"), 0},
      {job_answer("queued"), 0},
      {R"({"job_id":")" + std::string(kJob) + R"(","status":"failed","error":"model crashed"})", 2},
      {job_answer("expired"), 3},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeRequest&) { return json(200, c.body); });
    auto outcome = poll(server);
    ASSERT_TRUE(outcome) << c.body;
    EXPECT_EQ(outcome->index(), c.variant) << c.body;
    // Exactly one request means that no video was asked for.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/media/video/" + std::string(kJob));
    EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer session-token");
  }
  FakeHttpServer running([&](const FakeRequest&) { return json(200, job_answer("running")); });
  auto pending = std::get<VideoPending>(*poll(running));
  EXPECT_EQ(pending.state, VideoJobState::running);
  EXPECT_EQ(pending.created_at, "2026-12-19T10:00:00Z");
  EXPECT_TRUE(entries().empty());
}

// Pairs an upstream answer with the status, code and reason the poll must make of it.
TEST_F(VideoJob, RefusalsAndBrokenAnswers) {
  struct Case {
    int status;
    std::string body;
    std::uint16_t expected_status;
    std::string code;
    std::string reason;
  };
  // A well-formed answer about a different job; it must be refused and not be taken for this job's
  // state.
  const std::string other_job = R"({"job_id":"11111111-2222-4333-8444-555555555555","status":"running"})";
  // The 300000-byte body shows that answers are read up to a bound: its reason is
  // upstream_body_invalid, not the plain HTTP failure the 413 case gets. The three answers with
  // status 200 fail on their content: the wrong job, a state in the wrong letter case, and text
  // that is not JSON.
  const Case cases[] = {
      {404, "{}", 404, "video_job_not_found", "job_not_found"},
      {403, "", 403, "closed_test", "closed_test_required"},
      {403, R"({"error_code":"email_confirmation_required"})", 403, "email_verification_required",
       "upstream_email_verification_required"},
      {401, "{}", 401, "sign_in_required", "upstream_unauthorized"},
      {413, R"({"error_code":"first_frame_too_large"})", 502, "video_generation_failed", "upstream_http_failed"},
      {500, std::string(300000, 'x'), 502, "video_status_failed", "upstream_body_invalid"},
      {200, other_job, 502, "video_status_failed", "upstream_payload_invalid"},
      {200, job_answer("Running"), 502, "video_status_failed", "upstream_payload_invalid"},
      {200, "not json", 502, "video_status_failed", "upstream_payload_invalid"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeRequest&) { return json(c.status, c.body); });
    auto outcome = poll(server);
    ASSERT_FALSE(outcome) << c.status << " " << c.code;
    EXPECT_EQ(outcome.error().status, c.expected_status) << c.code;
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().reason, c.reason);
    // The upstream status is kept unchanged beside the mapped one: a 500 is answered as 502, but
    // the error still holds 500.
    EXPECT_EQ(outcome.error().upstream_status, static_cast<std::uint16_t>(c.status));
  }
  // Nobody answering at all.
  std::uint16_t closed_port = 0;
  {
    // Starts a server just to learn a port that was free. It stops at the end of the block, so
    // nothing listens there when the poll connects.
    FakeHttpServer gone([](const FakeRequest&) { return FakeResponse{}; });
    closed_port = gone.port();
  }
  MediaApiTarget target{client, "http://127.0.0.1:" + std::to_string(closed_port), "t", nullptr};
  auto unanswered = runtime.block_on(poll_video_job(target, job_id(), folder));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().reason, "upstream_transport_failed");
  // No answer came, so there is no upstream status to report, unlike in the cases above.
  EXPECT_FALSE(unanswered.error().upstream_status);
}

TEST_F(VideoJob, ASucceededJobIsSavedOnceEvenWhenTwoPollsAskTogether) {
  // Atomic because the callback runs on the server's side while the test thread reads the count.
  std::atomic<int> content_gets{0};
  const std::string video(300000, 'v');
  FakeHttpServer server([&](const FakeRequest& request) {
    if (request.target.ends_with("/content")) {
      ++content_gets;
      FakeResponse response;
      // A parameter after the media type must not make the download fail.
      response.headers["Content-Type"] = "video/mp4; codecs=avc1";
      response.body = video;
      return response;
    }
    // The status answers come slowly so that both polls hold a "succeeded" before either saves.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return json(200, job_answer("succeeded"));
  });
  MediaApiTarget target{client, server.base_url(), "session-token", nullptr};
  // The lambda is a coroutine that captures by reference. It has a name so that the closure and
  // what it refers to outlive the suspended coroutine until block_on returns.
  auto both_polls = [&]() -> asio::awaitable<std::pair<std::expected<VideoJobOutcome, MediaVideoError>,
                                                       std::expected<VideoJobOutcome, MediaVideoError>>> {
    auto first = poll_video_job(target, job_id(), folder);
    auto second = poll_video_job(target, job_id(), folder);
    // Both polls run together, so they compete for the same job's lock: one downloads, and the
    // other must answer with the file already saved.
    auto polling = common::async::both(std::move(first), std::move(second));
    co_return co_await std::move(polling);
  };
  auto [first, second] = runtime.block_on(both_polls());
  ASSERT_TRUE(first && second);
  const auto& a = std::get<VideoSucceeded>(*first);
  const auto& b = std::get<VideoSucceeded>(*second);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.path, (root / "chat" / a.file).string());
  EXPECT_EQ(content_gets.load(), 1);
  // A single entry proves two things: no second copy was saved and no temporary file stayed
  // behind.
  EXPECT_EQ(entries(), std::vector<std::string>{a.file});
  EXPECT_EQ(fs::file_size(a.path), video.size());
  for (const auto& request : server.requests()) {
    if (request.target.ends_with("/content")) { EXPECT_EQ(request.headers.at("accept"), "video/mp4"); }
  }

  // The saved file removed: the next poll downloads again, into a new name.
  fs::remove(a.path);
  // A remembered file counts only while it is still on disk, so this poll fetches the content a
  // second time.
  auto again = poll(server);
  ASSERT_TRUE(again);
  EXPECT_NE(std::get<VideoSucceeded>(*again).file, a.file);
  EXPECT_EQ(content_gets.load(), 2);
}

TEST_F(VideoJob, AFailedDownloadLeavesNoTemporaryFile) {
  struct Case {
    int status;
    std::string content_type;
    std::size_t size;
    std::string reason;
  };
  // The type check is strict about letter case and refuses a missing header. The last case gets
  // past it with application/octet-stream and fails on size instead, one byte above the limit.
  const Case cases[] = {
      {200, "VIDEO/MP4", 10, "content_type_invalid"},
      {200, "", 10, "content_type_invalid"},
      {500, "video/mp4", 10, "content_http_failed"},
      {200, "application/octet-stream", kMaxVideoBytes + 1, "content_too_large"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const FakeRequest& request) {
      if (!request.target.ends_with("/content")) return json(200, job_answer("succeeded"));
      FakeResponse response;
      response.status = c.status;
      if (!c.content_type.empty()) response.headers["Content-Type"] = c.content_type;
      response.body = std::string(c.size, 'v');
      return response;
    });
    auto outcome = poll(server);
    ASSERT_FALSE(outcome) << c.reason;
    EXPECT_EQ(outcome.error().reason, c.reason);
    // The job itself succeeded and the download failed; the error keeps that distinction.
    EXPECT_EQ(outcome.error().job_status, "succeeded");
    EXPECT_TRUE(entries().empty()) << c.reason;
  }
}

TEST_F(VideoJob, TheRegistryDropsUnusedEntriesOnlyAbove255Jobs) {
  auto make = [](int i) {
    char text[37];
    // The prefix has 24 characters and the padded number 12, which makes 36 plus the terminating
    // zero: exactly the 37 bytes of the buffer.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return *records::Uuid::parse(text);
  };
  // The returned locks are dropped at once, so these 255 entries stay registered with nobody using
  // them.
  for (int i = 0; i < 255; ++i) job_lock_for(make(i));
  // Adding to 255 entries clears nothing, so the count reaches 256. Holding this lock is what
  // protects its entry in the clearing below.
  auto held = job_lock_for(make(255));  // 256 registered, one still referred to
  EXPECT_EQ(registered_job_count(), 256u);
  job_lock_for(make(255));  // already registered: nothing dropped
  EXPECT_EQ(registered_job_count(), 256u);
  // A new job meets 256 entries, so the 255 unused ones go. The held entry has to survive, or a
  // second poll of that job would get a different lock and could download again.
  job_lock_for(make(1000));
  EXPECT_EQ(registered_job_count(), 2u);  // the held one and the new one
}

}  // namespace
}  // namespace vellumo::core::server::media

namespace vellumo::core::server::media {
namespace {

TEST_F(VideoJob, TheStatusCommandChecksItsArgumentsAndShowsAView) {
  FakeHttpServer server([&](const FakeRequest&) {
    return json(200, R"({"job_id":")" + std::string(kJob) + R"(","status":"failed","error":"content_policy"})");
  });
  // Takes the chat by name; its folder is found beneath the data folder, which is the fixture's
  // base here.
  auto run = [&](std::string chat, std::string job, bool signed_in = true) {
    VideoJobStatusSettings settings;
    settings.data_folder = base;
    if (signed_in) settings.session_token = "session-token";
    settings.services_base_url = server.base_url();
    settings.client = client;
    return runtime.block_on(video_job_status(std::move(settings), std::move(chat), std::move(job)));
  };
  struct Case {
    std::string chat, job;
    bool signed_in;
    std::string code;
    std::uint16_t status;
  };
  // The third case has both a bad chat name and a bad job id and expects the chat's code, so the
  // chat is checked first. "missing" is a valid name without a folder and fails later, as an
  // invalid output folder.
  const Case cases[] = {
      {"", std::string(kJob), true, "invalid_chat_id", 400},
      {".hidden", std::string(kJob), true, "invalid_chat_id", 400},
      {"a\\b", "not-a-uuid", true, "invalid_chat_id", 400},
      {"chat", "not-a-uuid", true, "invalid_job_id", 400},
      {"missing", std::string(kJob), true, "invalid_output_dir", 400},
      {"chat", std::string(kJob), false, "sign_in_required", 401},
  };
  for (const auto& c : cases) {
    auto result = run(c.chat, c.job, c.signed_in);
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().http_status, c.status);
  }
  // All these refusals are decided locally.
  EXPECT_TRUE(server.requests().empty());
  // Braces and capitals are accepted in the job id; the view shows the plain lower-case form.
  auto view = run("chat", "{0B6F3C1E-4F2A-4D7E-9A51-2F7D3C9B8E10}");
  ASSERT_TRUE(view);
  EXPECT_EQ(core::records::to_compact(*view), R"({"jobId":")" + std::string(kJob) +
                                                  R"(","status":"failed","reason":"content_policy"})");
  // A reason that is not one plain word is left out.
  auto sentence = video_job_status_view(job_id(), VideoJobOutcome{VideoFailed{"Model crashed."}});
  ASSERT_TRUE(sentence);
  EXPECT_FALSE(sentence->reason);
}

}  // namespace
}  // namespace vellumo::core::server::media
