/*
 * Runs log snapshot uploads end to end against a local HTTP server, then checks body building,
 * file listing and JSON Lines tails by direct calls. In the end-to-end tests a cycle runs on the
 * fixture's io_context thread while the test body blocks on the cycle's future or steps a manual
 * clock. The outcome is read from what the server received, from captured log lines, from recorded
 * reports and from the state of an in-memory receipt store. Log lines and server handlers arrive
 * on other threads, so tests wait for an observable sign before they advance time.
 */
#include "src/core/logging/log_snapshots/log_snapshots.h"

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

#include <nlohmann/json.hpp>

#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "tests/fakes/http_server/fake_http_server.h"
#include "utils/http_client/http_client.h"

namespace vellumo::core::logging::log_snapshots {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

// Creates missing parent folders and replaces old content. Binary mode keeps each "\n" as one
// byte, which the exact text comparisons rely on, and the stream closes on return, so the bytes
// are written before a cycle reads them.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects the log lines written while it lives.
class CapturedLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Polls copies of the lines against the real steady clock, not the manual one, and holds no lock
  // between polls, so the logging thread can go on writing. The search covers everything captured
  // so far: a text that was already logged once matches at once, so waiting for a repeat needs
  // count().
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 protected:
  // Called by base_sink with its own mutex already held. The mutex locked here is this class's
  // separate member; locking the base's non-recursive one again would deadlock. The payload is a
  // view that lasts only for the call, hence the copy, and it is the bare message without time or
  // level.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A receipt store without a disk, which tests fill through `pending` and inspect through `cleared`
// after the cycle has ended.
class InMemoryReceipts final : public ReceiptStore {
 public:
  std::optional<PendingReceipt> pending;
  int attempts = 0;
  bool cleared = false;
  std::expected<TakenReceipt, std::string> take_pending_receipt(std::string_view, std::int64_t) override {
    return TakenReceipt{pending, false};
  }
  // Hands out the pending receipt for one more attempt, or nothing. A receipt aged exactly
  // kReceiptFreshSeconds is already stale; a stale one is returned only if the caller allows it,
  // and does not use up an attempt. A fresh one is given out eight times, and the ninth call
  // returns empty while the receipt stays pending.
  std::expected<std::optional<PendingReceipt>, std::string> reserve_receipt_attempt(std::int64_t now,
                                                                                    bool stale_allowed) override {
    if (!pending) return std::optional<PendingReceipt>();
    const bool fresh = now - pending->consumed_at_unix_seconds < kReceiptFreshSeconds;
    if (!fresh) return stale_allowed ? pending : std::optional<PendingReceipt>();
    if (attempts >= 8) return std::optional<PendingReceipt>();
    ++attempts;
    return pending;
  }
  std::expected<void, std::string> clear_pending_receipt() override {
    cleared = true;
    pending.reset();
    return {};
  }
};

// A runtime thread for the cycles, a manual clock, the data folder and the captured log.
class LogSnapshotsTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart, and remove_all clears what an earlier run
  // may have left. The sink is added before the thread starts, because the logger's sink list has
  // no lock of its own and cycles log from that thread.
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("log-snapshots-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "logs");
    lines = std::make_shared<CapturedLines>();
    spdlog::default_logger()->sinks().push_back(lines);
    thread = std::thread([this] { io.run(); });
  }
  // The order matters: the thread is joined before the sink leaves the shared default logger and
  // before the folder is deleted, so no cycle is still logging or reading files by then. Without
  // the erase, later tests in the process would go on writing into this capture.
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), lines), sinks.end());
    fs::remove_all(root);
  }

  // The clock is passed as a plain pointer into the fixture, so a cycle must not outlive the test.
  // The base URL ends in a slash, yet the bootstrap test expects the target
  // "/v1/logs/installation", so joining must not double it. Without a store the receipt pointer is
  // null and a plain snapshot is sent.
  SnapshotServices services(const FakeHttpServer& server, std::shared_ptr<ReceiptStore> receipts = nullptr) {
    SnapshotServices s;
    s.http = utils::http_client::HttpClient::create(io.get_executor());
    s.base_url = server.base_url() + "/";
    s.data_folder = root;
    s.clock = &clock;
    s.receipts = std::move(receipts);
    return s;
  }
  // The cycle runs on the fixture's thread, so the caller may block on the future. An exception
  // thrown in the cycle is rethrown by get() and fails the test.
  std::future<void> start_cycle(SnapshotServices s, bool periodic) {
    return asio::co_spawn(io, run_log_snapshot_cycle(std::move(s), identity, periodic), asio::use_future);
  }

  LogUploadIdentity identity{"install-9", "linux", "x86_64", "2.1.25"};
  fs::path root;
  common::ManualClock clock;
  std::shared_ptr<CapturedLines> lines;
  asio::io_context io;
  // Keeps io.run() from returning while no cycle is queued. It is built from `io`, so it has to be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

TEST_F(LogSnapshotsTest, BootstrapSnapshotCarriesTheRedactedTails) {
  write_file(root / "logs" / "app.log", "started\nuser a@b.co signed in\n");
  write_file(root / "logs" / "blender-extension.log", "password=hunter2 x\npassword: my pass phrase\n");
  write_file(root / "vudod-app-server" / "h" / "home" / "sessions" / "2026" / "12" / "19" / "rollout-1.jsonl",
             "{\"b\":\"sk-proj-abc\",\"a\":\"a@b.co\"}\n");
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{.status = 204, .reason = "No Content"}; });
  start_cycle(services(server), false).get();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/logs/installation");
  EXPECT_EQ(requests[0].headers.at("x-install-id"), "install-9");
  const json body = json::parse(requests[0].body);
  // The whole body is compared, so an extra or missing field fails too. openai_sdk_log is null
  // because no file was written for it.
  const json expected = {
      {"os", "linux"},
      {"arch", "x86_64"},
      {"app_version", "2.1.25"},
      {"app_log", "started\nuser [REDACTED:email] signed in\n"},
      {"openai_sdk_log", nullptr},
      // A password at a line's start holds its blanks after a colon; `NAME=value` ends at its first blank.
      {"blender_ext_log", "[REDACTED:password] x\n[REDACTED:password]\n"},
      // Secret forms only, keys in order, e-mail addresses kept.
      {"vudod_rollout_log", "{\"a\":\"a@b.co\",\"b\":\"[REDACTED:openai-project]\"}\n"},
      {"metadata", {{"source", "bootstrap"}, {"diagnostic_schema", "desktop_log_snapshot_v1"},
                    {"tail_bytes_per_file", 1500000}}},
  };
  EXPECT_EQ(body, expected) << body.dump(2);
  EXPECT_TRUE(lines->wait_for("[logging] bootstrap logs uploaded (204)"));
}

// The handler blocks on `released`, so only the client's own time limit can end the first cycle.
// The mutex, condition and flag are declared before the server because the handler holds
// references to them and they must outlive it.
TEST_F(LogSnapshotsTest, AHungServerTimesOutAndTheNextSnapshotRuns) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  FakeHttpServer server([&](const FakeRequest&) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    return FakeResponse{.status = 500, .reason = "Internal Server Error"};
  });
  ScopedRecordingSink reports;
  auto first = start_cycle(services(server), false);
  // The POST is on the wire and its 60-second limit armed.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // At 59 of 60 seconds the cycle must still be pending, which is checked with 50 ms of real time;
  // one more second reaches the limit and the future completes.
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  first.get();
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].message, "handled warning: telemetry_upload.bootstrap_post_failed");
  EXPECT_EQ(reports.events()[0].extras.at("detail"), "request timed out");
  EXPECT_TRUE(lines->wait_for("[logging] bootstrap upload failed: request timed out"));
  // The lock was given back: the periodic snapshot goes out and its 500 is reported.
  {
    // The flag changes under the handler's mutex, so the wake-up cannot fall between its check and
    // its wait. It stays true, and the second request is therefore answered with 500 straight
    // away.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  start_cycle(services(server), true).get();
  ASSERT_EQ(reports.events().size(), 2u);
  EXPECT_EQ(reports.events()[1].message, "handled warning: telemetry_upload.periodic_snapshot_post_failed");
  EXPECT_EQ(reports.events()[1].extras.at("detail"), "non-2xx: 500");
  EXPECT_TRUE(lines->wait_for("[logging] periodic upload non-2xx: 500"));
}

TEST_F(LogSnapshotsTest, ReceiptRetriedTwiceThenAcceptedIsPostedOneAndTwoSecondsApart) {
  std::mutex mutex;
  std::vector<common::MonotonicTime> times;
  std::vector<std::string> answers = {"retry", "retry", "accepted"};
  FakeHttpServer server([&](const FakeRequest&) {
    std::lock_guard lock(mutex);
    // The number of requests seen so far picks the answer: requests 0 and 1 get "retry", request 2
    // "accepted", and so would any later one.
    const std::string answer = times.size() < answers.size() ? answers[times.size()] : "accepted";
    times.push_back(clock.monotonic_now());
    return FakeResponse{.status = 204, .reason = "No Content", .headers = {{"X-Acquisition-Receipt-Status", answer}}};
  });
  auto receipts = std::make_shared<InMemoryReceipts>();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // The age is measured on the manual clock that the cycle also uses: consumed 10 seconds ago, so
  // the store treats it as fresh and counts each attempt.
  receipts->pending = PendingReceipt{"receipt-text", "2.1.20", now - 10};
  auto cycle = start_cycle(services(server, receipts), false);
  for (int retry = 1; retry <= 2; ++retry) {
    ASSERT_TRUE(lines->wait_for("retained for retry"));
    // In the second round the first "retained" line is still in the capture and satisfies wait_for
    // at once, so the loop waits until the count reaches 2. Advancing earlier could move the clock
    // before the second back-off has begun and spoil the measured gaps.
    while (lines->count("retained for retry") < static_cast<std::size_t>(retry)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The back-off sleep is the only wait left.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::seconds(retry == 1 ? 1 : 2));
  }
  cycle.get();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // no plain snapshot after the terminal answer
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[1] - times[0], std::chrono::seconds(1));
  EXPECT_EQ(times[2] - times[1], std::chrono::seconds(2));
  for (const auto& request : requests) {
    const json body = json::parse(request.body);
    EXPECT_EQ(body["acquisition_receipt"], "receipt-text");
    EXPECT_EQ(body["acquisition_artifact_version"], "2.1.20");
    EXPECT_EQ(body["metadata"]["source"], "bootstrap");
  }
  EXPECT_TRUE(receipts->cleared);
  EXPECT_TRUE(lines->wait_for("[logging] bootstrap receipt upload reached terminal disposition"));
}

TEST_F(LogSnapshotsTest, AStaleReceiptFailingInTransportFallsBackToThePlainSnapshot) {
  int calls = 0;
  FakeHttpServer server([&](const FakeRequest&) {
    ++calls;
    if (calls == 1) return FakeResponse{.status = 503, .reason = "Unavailable"};
    return FakeResponse{.status = 200, .reason = "OK"};
  });
  auto receipts = std::make_shared<InMemoryReceipts>();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // 5000 seconds old, which is stale as long as kReceiptFreshSeconds is not above 5000. The
  // receipt gets one post; after the 503 the same cycle sends the plain snapshot, and the receipt
  // stays in the store uncleared.
  receipts->pending = PendingReceipt{"old-receipt", "2.1.20", now - 5000};
  ScopedRecordingSink reports;
  start_cycle(services(server, receipts), false).get();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(json::parse(requests[0].body).contains("acquisition_receipt"));
  EXPECT_FALSE(json::parse(requests[1].body).contains("acquisition_receipt"));
  EXPECT_FALSE(receipts->cleared);
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].message, "handled warning: installation_acquisition.receipt_response_non_204");
}

TEST(LogSnapshotBody, TheLargestTailIsHalvedUntilTheBodyFits) {
  // Four full bootstrap tails: the rollout (the later one on equal lengths) is halved first, then
  // the largest remaining one, until the body fits.
  std::string rollout;
  while (rollout.size() < 2 * kBootstrapTailBytes) rollout += "{\"k\":\"" + std::string(90, 'r') + "\"}\n";
  LogTails tails;
  tails.vudod_rollout_log = redacted_jsonl_tail(rollout, kBootstrapTailBytes, false);
  const std::size_t size = tails.vudod_rollout_log->size();
  // Each a log of lines of 100 bytes.
  const auto lines_of = [size](char c) {
    std::string text;
    while (text.size() < size) (text += std::string(99, c)) += '\n';
    text.resize(size);
    return text;
  };
  tails.app_log = lines_of('a');
  tails.openai_sdk_log = lines_of('o');
  tails.blender_ext_log = lines_of('b');
  const LogUploadIdentity identity{"i", "linux", "x86_64", "1.0.0"};
  // The tails are shortened in place, so the checks below read them after the call. Two halvings
  // are expected, rollout then blender, which leaves about three full tails' worth of text in the
  // body.
  const std::string body = build_log_snapshot_body(identity, false, tails, std::nullopt);
  EXPECT_LE(body.size(), kSnapshotBodyMaxBytes);
  EXPECT_EQ(tails.app_log->size(), size);
  EXPECT_EQ(tails.openai_sdk_log->size(), size);
  // A halved text tail is cut at a line's start: no line the cut halves is shown.
  EXPECT_LE(tails.blender_ext_log->size(), size / 2);
  // Moving on to the next line start drops less than one 100-byte line, so the result stays within
  // 100 bytes of half.
  EXPECT_GT(tails.blender_ext_log->size(), size / 2 - 100);
  EXPECT_TRUE(tails.blender_ext_log->starts_with(std::string(99, 'b') + "\n"));
  EXPECT_LE(tails.vudod_rollout_log->size(), size / 2);
  EXPECT_GT(tails.vudod_rollout_log->size(), size / 2 - 200);
  // The halved rollout still starts on a record.
  EXPECT_TRUE(tails.vudod_rollout_log->starts_with("{\"k\""));
  EXPECT_EQ(json::parse(body)["blender_ext_log"].get<std::string>(), *tails.blender_ext_log);

  LogTails empty;
  // With the periodic flag set, missing tails must appear as explicit nulls, not be left out, and
  // the receipt's text goes into the body.
  const json plain = json::parse(build_log_snapshot_body(identity, true, empty, ReceiptForBody{"r", "1.0.0"}));
  for (const char* key : {"app_log", "openai_sdk_log", "blender_ext_log", "vudod_rollout_log"}) {
    EXPECT_TRUE(plain[key].is_null()) << key;
  }
  EXPECT_EQ(plain["metadata"]["tail_bytes_per_file"], kPeriodicTailBytes);
  EXPECT_EQ(plain["acquisition_receipt"], "r");
}

// Checks the listing's fixed order, its upload names and which file wins where several compete.
// Four entries are listed even when their files don't exist; a session rollout and a corrupt
// thread map add one each when found, which gives 6 and later 4.
TEST(LogFileListing, NamesAndTheNewestRollout) {
  const fs::path root = fs::path(::testing::TempDir()) / ("log-listing-" + std::to_string(::getpid()));
  fs::remove_all(root);
  write_file(root / "logs" / "app.log", "x");
  const fs::path older = root / "vudod-app-server" / "a" / "h1" / "sessions" / "2026" / "12" / "18" / "rollout-a.jsonl";
  const fs::path newer = root / "vudod-app-server" / "b" / "h2" / "sessions" / "2026" / "12" / "19" / "rollout-b.jsonl";
  write_file(older, "{}\n");
  write_file(newer, "{}\n");
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(24));
  // A link to a rollout is never a candidate.
  fs::create_symlink(older, newer.parent_path() / "rollout-link.jsonl");
  fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The first number after "corrupt-" decides: 10 beats 9. Comparing the names as text would
  // prefer "9-99", and so would taking the file written last.
  write_file(root / "vudod-app-server" / "thread-map.v2.json.corrupt-10-3", "{}");
  write_file(root / "vudod-app-server" / "thread-map.v2.json.corrupt-9-99", "{}");
  const auto entries = list_log_files(root, "2.1.25");
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].upload_name, "app-2.1.25.log");
  EXPECT_EQ(entries[0].path, root / "logs" / "app.log");
  EXPECT_EQ(entries[3].upload_name, "vudod-rollout.jsonl");
  EXPECT_EQ(entries[4].kind, LogFileKind::session_rollout);
  EXPECT_EQ(entries[4].upload_name, "2.1.25.vudod-rollout.jsonl");
  EXPECT_EQ(entries[4].path, newer);
  EXPECT_EQ(entries[5].upload_name, "2.1.25.thread-map-corrupt.json");
  EXPECT_EQ(entries[5].path.filename(), "thread-map.v2.json.corrupt-10-3");
  fs::remove_all(root / "vudod-app-server");
  fs::remove(root / "logs" / "app.log");
  const auto bare = list_log_files(root, "2.1.25");
  ASSERT_EQ(bare.size(), 4u);
  // With app.log gone, the first entry's path falls back to the versioned name, though that file
  // doesn't exist either.
  EXPECT_EQ(bare[0].path, root / "logs" / "app-2.1.25.log");
  fs::remove_all(root);
}

TEST(JsonLinesTail, CompleteLinesOnlyRedactedAndBounded) {
  struct Case {
    std::optional<std::string> text;
    std::size_t n;
    bool drop_first;
    std::optional<std::string> expected;
  };
  // In the 12-byte case the text has 18 bytes, so the tail starts at offset 6, inside the 10-byte
  // first line. A cut with no line feed after it yields no value at all. With drop_first the first
  // line goes even if nothing was cut. Lines that parse come back with sorted keys, others keep
  // their text but still lose secrets; "\r\n" becomes "\n", and a last line without a line feed is
  // kept. The 200 open brackets must come back unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, 10, false, std::nullopt},
      {"{\"a\":1}\n{\"b\":2}\n", 100, false, "{\"a\":1}\n{\"b\":2}\n"},
      {"{\"a\":1}\n{\"b\":2}\n", 100, true, "{\"b\":2}\n"},
      // Cut inside the first record: it is dropped.
      {"{\"a\":111}\n{\"b\":2}\n", 12, false, "{\"b\":2}\n"},
      {"no line feed at all", 5, false, std::nullopt},
      {"{\"z\":\"ghp_abc\",\"a\":\"me@x.io\"}\r\nnot json sk-proj-abc", 1000, false,
       "{\"a\":\"me@x.io\",\"z\":\"[REDACTED:github]\"}\nnot json [REDACTED:openai-project]"},
      {std::string(200, '[') + "\n", 1000, false, std::string(200, '[') + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redacted_jsonl_tail(c.text, c.n, c.drop_first), c.expected) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace vellumo::core::logging::log_snapshots
