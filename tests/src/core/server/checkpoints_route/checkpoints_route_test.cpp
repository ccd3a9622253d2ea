// The checkpoint routes over HTTP/1.1 (and a few over h2c) against a fake checkpoint service:
// the shared prologue, each route's answers in ascending key order, the waits for the user on a
// manual clock, the restore route's withdrawal when the agent goes away, and no request body in
// the log.
#include "src/core/server/checkpoints_route/checkpoints_route.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/core/checkpoints/commands/checkpoint_ids.h"
#include "src/core/logging/handled_report.h"
#include "tests/src/core/checkpoints/coordinators/fake_checkpoint_service.h"
#include "tests/src/core/server/raw_clients.h"
#include "tests/src/core/server/server_test_support.h"

namespace vellumo::core::server {
namespace {

namespace ck = checkpoints;
namespace ckr = checkpoints::records;
using Json = nlohmann::json;
using testing::Answer;
using tests::fakes::FakeCheckpointService;
using tests::fakes::test_checkpoint;

constexpr const char* kOrigin = "http://localhost:1420";
// Handed to the routes as their answer limit and measured on the manual clock, so no test sleeps
// for two minutes; advancing the clock by exactly this much is enough to reach the timeout.
constexpr std::chrono::seconds kWait{120};

// The id and the sequence number are set independently, so a caller must keep them in step.
// Objects are named Object0, Object1 and so on; with the default of 0 the list stays empty.
ckr::CheckpointHistoryEntry row(std::string id, std::uint64_t seq, std::size_t objects = 0) {
  ckr::CheckpointHistoryEntry entry;
  entry.checkpoint = test_checkpoint(std::move(id), seq);
  for (std::size_t i = 0; i < objects; ++i) entry.objects.push_back("Object" + std::to_string(i));
  return entry;
}

// The history of `count` checkpoints, newest first: c{count} ... c1.
std::vector<ckr::CheckpointHistoryEntry> history_of(std::size_t count, std::size_t objects = 0) {
  std::vector<ckr::CheckpointHistoryEntry> rows;
  // The counter is unsigned, so the loop has to end at 1: a test for `seq >= 0` would never turn
  // false. A count of 0 gives an empty history, and 3 gives c3, c2, c1.
  for (std::size_t seq = count; seq >= 1; --seq) rows.push_back(row("c" + std::to_string(seq), seq, objects));
  return rows;
}

// Runs a real server with real restore and bisect coordinators over a fake service. What the
// coordinators announce is turned into strings in `events`, so a test checks both the HTTP answer
// and who was told. Tests play the user by resolving a request on the same coordinator that the
// parked route is waiting on.
class CheckpointRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first callback announces a request that needs the user's decision, the second that the
    // checkpoints changed. A recorded request reads "confirm-restore restore-1 c2 edit 2
    // 2026-01-03T00:00:00Z": request id, checkpoint id, title, time.
    restore = std::make_shared<ck::RestoreCoordinator>(
        [this](const ck::RestoreConfirmRequest& request) {
          std::lock_guard lock(events_mutex);
          events.push_back("confirm-restore " + request.request_id + " " + request.checkpoint_id + " " +
                           request.title + " " + request.time);
        },
        [this] {
          std::lock_guard lock(events_mutex);
          events.push_back("updated");
        });
    // The question text is left out of the event, so tests match on the request id and the
    // checkpoint id, as in "ask-bisect bisect-1 c4".
    bisect = std::make_shared<ck::BisectCoordinator>([this](const ck::BisectQuestion& question) {
      std::lock_guard lock(events_mutex);
      events.push_back("ask-bisect " + question.request_id + " " + question.checkpoint_id);
    });
    CheckpointRoutesState state;
    state.service = service;
    state.restore = restore;
    state.bisect = bisect;
    // The state keeps a plain pointer to the fixture's clock, so the clock must outlive the
    // server.
    state.clock = &clock;
    state.answer_wait = kWait;
    ServerContext context;
    context.handlers = route_handlers_with_checkpoints(RouteHandlers{}, std::move(state));
    // Started last, because its handlers already hold the service, both coordinators and the
    // clock.
    server = std::make_unique<testing::RunningServer>(std::move(context));
  }
  void TearDown() override {
    // The server goes first, while the clock it points to and the mutex and event list used by the
    // callbacks still exist.
    server.reset();
  }

  Answer post(const std::string& path, const std::string& body, std::map<std::string, std::string> headers = {}) {
    // `emplace` does nothing when the key is present, so a content type passed by the caller wins
    // over this default.
    headers.emplace("content-type", "application/json");
    return testing::http1(server->port, "POST", path, headers, body);
  }
  // For requests that park until the user answers. The launch policy forces a separate thread, and
  // path and body are copied into it. Keep the returned future: the destructor of a `std::async`
  // future blocks until the request is answered, so dropping it would make the call synchronous.
  std::future<Answer> post_async(const std::string& path, const std::string& body) {
    return std::async(std::launch::async, [this, path, body] { return post(path, body); });
  }
  // Returns a copy taken under the lock, so callers can compare it while the server goes on adding
  // events.
  std::vector<std::string> seen() {
    std::lock_guard lock(events_mutex);
    return events;
  }
  // Waits (in real time, bounded) until `count` events were emitted.
  bool wait_for_events(std::size_t count) {
    // At most 1000 polls 5 ms apart, so a missing event fails after roughly five seconds instead
    // of hanging. More events than `count` also satisfy the wait.
    for (int i = 0; i < 1000; ++i) {
      if (seen().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  common::ManualClock clock;
  // Shared with the server and changeable after SetUp: a test sets the fake's results between
  // requests and the next request sees them.
  std::shared_ptr<FakeCheckpointService> service = std::make_shared<FakeCheckpointService>();
  std::shared_ptr<ck::RestoreCoordinator> restore;
  std::shared_ptr<ck::BisectCoordinator> bisect;
  std::mutex events_mutex;
  std::vector<std::string> events;
  // Collects the handled-failure reports, letting tests check which failure code was filed, or
  // that none was.
  logging::ScopedRecordingSink reports;
  // Declared last, so even without TearDown it would be destroyed before the members it depends
  // on.
  std::unique_ptr<testing::RunningServer> server;
};

const std::vector<std::string> kPaths = {"/v1/checkpoints/snapshot", "/v1/checkpoints/history",
                                         "/v1/checkpoints/variation", "/v1/checkpoints/bisect",
                                         "/v1/checkpoints/restore"};

// The failure body of each route for a message.
std::string failure_body(const std::string& path, const std::string& message) {
  // nlohmann's default object type sorts its keys, so the order written here does not matter:
  // snapshot's body dumps as error, reason, skipped. Snapshot is the one route that puts the
  // message under "error", with a fixed "failed" as the reason; the others put it under "reason".
  if (path.ends_with("snapshot")) return Json{{"skipped", true}, {"reason", "failed"}, {"error", message}}.dump();
  if (path.ends_with("history")) return Json{{"checkpoints", Json::array()}, {"reason", message}}.dump();
  if (path.ends_with("variation")) return Json{{"skipped", true}, {"reason", message}}.dump();
  if (path.ends_with("bisect")) return Json{{"answer", "cancelled"}, {"reason", message}}.dump();
  // Restore is the fallback, so a new route added to `kPaths` needs its own branch above or it
  // would be checked against restore's shape.
  return Json{{"restored", false}, {"reason", message}}.dump();
}

// The last path segment, the word used in the bad-JSON message: "/v1/checkpoints/history" gives
// "history".
std::string route_word(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST_F(CheckpointRoutes, PrologueAnswersEveryRouteInItsOwnShape) {
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path);
    // Origins and preflight.
    auto preflight = testing::http1(server->port, "OPTIONS", path, {{"origin", kOrigin}});
    EXPECT_EQ(preflight.status, 204u);
    EXPECT_EQ(preflight.headers["access-control-allow-origin"], kOrigin);
    EXPECT_EQ(preflight.headers["access-control-allow-methods"], "POST, OPTIONS");
    EXPECT_EQ(preflight.headers["access-control-allow-headers"], "content-type");
    EXPECT_TRUE(preflight.body.empty());
    // A preflight that names no origin is refused, and the refusal carries no allow-origin header.
    auto bare_preflight = testing::http1(server->port, "OPTIONS", path);
    EXPECT_EQ(bare_preflight.status, 403u);
    EXPECT_FALSE(bare_preflight.has("access-control-allow-origin"));
    auto foreign = post(path, "{}", {{"origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403u);
    EXPECT_TRUE(foreign.body.empty());
    EXPECT_FALSE(foreign.has("access-control-allow-origin"));
    // Method.
    auto get = testing::http1(server->port, "GET", path);
    EXPECT_EQ(get.status, 405u);
    EXPECT_EQ(get.headers["content-type"], "application/json");
    EXPECT_EQ(get.body, failure_body(path, "Use POST " + path));
    // Size: one byte over the limit.
    auto over = post(path, std::string(kCheckpointsBodyLimit + 1, ' '));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, failure_body(path, "Request body exceeds 262144 bytes"));
    // Bad JSON.
    auto bad = post(path, "{\"checkpointId\":", {{"origin", kOrigin}});
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.headers["access-control-allow-origin"], kOrigin);
    const std::string prefix = "Invalid " + route_word(path) + " request JSON: ";
    const Json parsed = Json::parse(bad.body);
    // "error" is looked up first because snapshot's "reason" holds just the word "failed"; the
    // other routes have no "error" key here.
    const std::string message = parsed.contains("error") ? parsed["error"].get<std::string>()
                                                         : parsed["reason"].get<std::string>();
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_GT(message.size(), prefix.size()) << "the parser's text follows the prefix";
  }
  // None of the refusals above, on any of the five routes, may have announced anything or reached
  // the service's snapshot or history calls.
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(service->snapshots.empty());
  EXPECT_TRUE(service->history_asked.empty());
}

TEST_F(CheckpointRoutes, BodyOfExactlyTheLimitIsRead) {
  const std::string head = R"({"prompt":")";
  const std::string tail = R"("})";
  // The filler is the limit less the 11 bytes of the head and the 2 of the tail, which makes the
  // whole body exactly 262144 bytes.
  std::string body = head + std::string(kCheckpointsBodyLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), kCheckpointsBodyLimit);
  service->snapshot_result->skipped = true;
  auto answer = post("/v1/checkpoints/snapshot", body);
  EXPECT_EQ(answer.status, 200u);
  ASSERT_EQ(service->snapshots.size(), 1u);
  EXPECT_EQ(service->snapshots[0].prompt.size(), kCheckpointsBodyLimit - head.size() - tail.size());
  // History: any JSON value; an empty body is not one.
  auto padded = post("/v1/checkpoints/history", "null" + std::string(kCheckpointsBodyLimit - 4, ' '));
  EXPECT_EQ(padded.status, 200u);
  auto empty = post("/v1/checkpoints/history", "");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_TRUE(Json::parse(empty.body)["reason"].get<std::string>().starts_with("Invalid history request JSON: "));
}

TEST_F(CheckpointRoutes, SnapshotAnswersInKeyOrderAndNotifiesOnlyWhenCommitted) {
  ckr::SnapshotResult committed;
  committed.checkpoint = test_checkpoint("c9", 9);
  committed.project_id = "0123456789abcdef0123456789abcdef";
  committed.deduped = true;
  service->snapshot_result = committed;
  auto answer = post("/v1/checkpoints/snapshot",
                     R"({"prompt":"edit","executedCode":["a"],"label":"L","turnId":"t","chatId":"c"})",
                     {{"origin", kOrigin}});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["access-control-allow-origin"], kOrigin);
  // Compared as text, not as parsed JSON, so a change in key order fails. The ids are null
  // although the request sent "turnId" and "chatId", because the answer is built from the
  // service's result and not from the request.
  EXPECT_EQ(answer.body,
            R"({"checkpoint":{"chat_id":null,"id":"c9","kind":"turn","prompt":"edit 9","seq":9,)"
            R"("timestamp":"2026-01-01T00:00:00Z","turn_id":null},"deduped":true,)"
            R"("project_id":"0123456789abcdef0123456789abcdef","skipped":false})");
  ASSERT_EQ(service->snapshots.size(), 1u);
  EXPECT_EQ(service->snapshots[0].label, "L");
  EXPECT_EQ(service->snapshots[0].executed_code, std::vector<std::string>{"a"});
  // `events` accumulates over the test, so the same one-element list at the end proves that
  // neither the skipped nor the failed snapshot added a second "updated".
  EXPECT_EQ(seen(), std::vector<std::string>{"updated"});
  // Skipped: answered, nobody told.
  ckr::SnapshotResult skipped;
  skipped.skipped = true;
  skipped.reason = "unchanged";
  service->snapshot_result = skipped;
  EXPECT_EQ(post("/v1/checkpoints/snapshot", "{}").body, R"({"reason":"unchanged","skipped":true})");
  // Failed: 200 with the failure shape.
  service->snapshot_result = std::unexpected(std::string("capture timed out"));
  auto failed = post("/v1/checkpoints/snapshot", "{}");
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(failed.body, R"({"error":"capture timed out","reason":"failed","skipped":true})");
  EXPECT_EQ(seen(), std::vector<std::string>{"updated"});
}

TEST_F(CheckpointRoutes, HistoryListsThirtyRowsCutToEightObjects) {
  // 45 rows of 12 objects exceed both limits, 30 rows and 8 objects, so both cuts show in one
  // answer.
  auto rows = history_of(45, 12);
  // An empty object list must drop the "objects" key altogether, which is checked on the second
  // row below.
  rows[1].objects.clear();
  service->set_rows(rows);
  auto answer = post("/v1/checkpoints/history", "{}");
  EXPECT_EQ(answer.status, 200u);
  const Json body = Json::parse(answer.body);
  ASSERT_EQ(body.size(), 1u) << "no reason on success";
  ASSERT_EQ(body["checkpoints"].size(), kHistoryRouteEntries);
  EXPECT_EQ(body["checkpoints"][0]["id"], "c45");
  // Rows run newest first from c45, so index 29, the last one shown, is c16 (45 - 29).
  EXPECT_EQ(body["checkpoints"][29]["id"], "c16");
  EXPECT_EQ(body["checkpoints"][0]["objects"].size(), kHistoryRouteObjects);
  EXPECT_EQ(body["checkpoints"][0]["objects"][7], "Object7");
  EXPECT_FALSE(body["checkpoints"][1].contains("objects"));
  EXPECT_TRUE(answer.body.starts_with(
      R"({"checkpoints":[{"id":"c45","objects":["Object0","Object1","Object2","Object3","Object4","Object5","Object6","Object7"],"time":)"));
  // The route asks for the history by a project id derived from the blend path that the service
  // reports; this is the fake's path when a test sets none.
  EXPECT_EQ(service->history_asked, std::vector<std::string>{ckr::project_id_for_path("/work/scene.blend")});
  EXPECT_TRUE(reports.events().empty());
}

TEST_F(CheckpointRoutes, ARelativeBlendPathNamesTheProjectOfItsAbsoluteForm) {
  service->set_rows(history_of(2, 1));
  service->blend_path = std::optional<std::string>("scenes/scene.blend");
  EXPECT_EQ(post("/v1/checkpoints/history", "{}").status, 200u);
  // The server runs inside the test process, so both resolve a relative path against the same
  // working directory.
  const std::string absolute = (std::filesystem::current_path() / "scenes/scene.blend").string();
  EXPECT_EQ(service->history_asked, std::vector<std::string>{ckr::project_id_for_path(absolute)});
}

TEST_F(CheckpointRoutes, HistoryAndRestoreFailuresAfterParsing) {
  // `blend_path` has three states: an error when the path could not be asked for, an empty
  // optional when the scene was never saved, and a path. Each case is sent to both routes, since
  // they may word the same failure differently: with the bridge down, history passes on the error
  // text while restore says "no_project".
  struct Case {
    std::string name;
    std::expected<std::optional<std::string>, std::string> blend_path;
    std::expected<std::vector<ckr::CheckpointHistoryEntry>, std::string> rows;
    std::string history_reason;
    std::string restore_reason;
    std::string report;  // failure code, empty for none
  };
  const std::vector<Case> cases = {
      {"bridge down", std::unexpected(std::string("Connection refused (os error 111)")), history_of(1),
       "Connection refused (os error 111)", "no_project", "bridge_get_info_failed"},
      {"unsaved scene", std::optional<std::string>(), history_of(1), std::string(kNoSavedBlendFile), "no_project",
       ""},
      {"listing failed", std::optional<std::string>("/work/scene.blend"),
       std::unexpected(std::string("repository is locked")), "repository is locked", "repository is locked",
       "history_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The server reads these fields while handling requests, so they are changed under the
      // fake's own mutex.
      std::lock_guard lock(service->mutex);
      service->blend_path = c.blend_path;
      service->rows = c.rows;
    }
    for (bool restoring : {false, true}) {
      // Cleared before every request, so the count of one below belongs to this request alone.
      reports.sink().clear();
      auto answer = restoring ? post("/v1/checkpoints/restore", R"({"checkpointId":"c1"})")
                              : post("/v1/checkpoints/history", "{}");
      EXPECT_EQ(answer.status, 200u);
      const std::string expected = restoring ? failure_body("/v1/checkpoints/restore", c.restore_reason)
                                             : failure_body("/v1/checkpoints/history", c.history_reason);
      EXPECT_EQ(answer.body, expected);
      auto filed = reports.events();
      if (c.report.empty()) {
        EXPECT_TRUE(filed.empty());
        continue;
      }
      ASSERT_EQ(filed.size(), 1u);
      EXPECT_EQ(filed[0].area, "checkpoints");
      EXPECT_EQ(filed[0].failure, c.report);
      // The project hash can be tagged only once a path is known: present when the listing failed,
      // absent when the bridge never gave a path.
      EXPECT_EQ(filed[0].tags.count("project-hash"), c.report == "history_failed" ? 1u : 0u);
    }
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(CheckpointRoutes, RestoreOfAnUnknownCheckpointAsksNobody) {
  service->set_rows(history_of(3));
  auto answer = post("/v1/checkpoints/restore", R"({"checkpointId":"c7"})");
  EXPECT_EQ(answer.body, R"({"reason":"not_found","restored":false})");
  EXPECT_TRUE(seen().empty());
  // The coordinator holds one pending restore at a time, so a new request is accepted only if the
  // failed one left the slot free.
  EXPECT_TRUE(restore->begin_request("p", "c1", "", "")) << "nothing was parked";
}

// A history read only down to a revision that can no longer be read: its oldest row carries the
// damage, which the route names beside the checkpoints it shows (the row itself past the thirty
// shown); a restore of a checkpoint not listed is refused with the damage, never "not_found".
TEST_F(CheckpointRoutes, AHistoryThatStoppedShortNamesItsDamage) {
  const std::string damage = "checkpoint history is damaged: checkpoint c0 and the checkpoints before it can no longer be read";
  auto rows = history_of(45);
  // The last row is c1, the oldest. With 45 rows it lies beyond the 30 shown, so the route must
  // look for damage in the full list before cutting it.
  rows.back().history_damage = damage;
  service->set_rows(rows);
  auto answer = post("/v1/checkpoints/history", "{}");
  EXPECT_EQ(answer.status, 200u);
  const Json body = Json::parse(answer.body);
  EXPECT_EQ(body["checkpoints"].size(), kHistoryRouteEntries);
  EXPECT_EQ(body.value("damage", ""), damage) << answer.body;
  EXPECT_EQ(post("/v1/checkpoints/restore", R"({"checkpointId":"c0"})").body,
            Json({{"reason", damage}, {"restored", false}}).dump());
  EXPECT_TRUE(seen().empty()) << "nothing was parked";
  // A healthy history afterwards drops the key again: damage is taken from the rows of each
  // request and not remembered.
  service->set_rows(history_of(3));
  EXPECT_FALSE(Json::parse(post("/v1/checkpoints/history", "{}").body).contains("damage"));
}

TEST_F(CheckpointRoutes, UnansweredRestoreTimesOutAndASecondOneIsRefused) {
  service->set_rows(history_of(3));
  auto waiting = post_async("/v1/checkpoints/restore", R"({"checkpointId":"c2"})");
  // Returns once the route's timer is running, which means the restore of c2 is parked. Without
  // this wait the second request could take the slot first, or the clock could be advanced before
  // there was a timer to expire.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(post("/v1/checkpoints/restore", R"({"checkpointId":"c3"})").body,
            R"({"reason":"restore_in_progress","restored":false})");
  ASSERT_EQ(seen().size(), 1u) << "the refused request is not announced";
  EXPECT_EQ(seen()[0], "confirm-restore restore-1 c2 edit 2 2026-01-03T00:00:00Z");
  clock.advance(kWait);
  auto answer = waiting.get();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"cancelled":true,"reason":"timeout","restored":false})");
  // The coroutine gets a context of its own, and `run()` returns when it has finished. Confirming
  // restore-1 after its timeout must yield the expired error and start no restore.
  boost::asio::io_context io;
  auto late = boost::asio::co_spawn(io, ck::resolve_restore(restore, service, "restore-1", true), boost::asio::use_future);
  io.run();
  EXPECT_EQ(late.get().error(), ck::kRestoreRequestExpired);
  EXPECT_TRUE(service->restores.empty());
}

TEST_F(CheckpointRoutes, ConfirmedRestoreIsAwaitedPastTheLimitAndAnsweredWithItsOutcome) {
  service->set_rows(history_of(3));
  service->restore_result->project_id = "p1";
  service->restore_result->restored = test_checkpoint("c2", 2);
  // Restored but not reverted is the combination that the answer reports as
  // "blender_reload_failed", although "restored" stays true.
  service->restore_result->reverted = false;
  // Keeps the fake's restore running until `release_restore`, so the time limit can pass in the
  // middle of it.
  service->hold_restores();
  auto waiting = post_async("/v1/checkpoints/restore", R"({"checkpointId":"c2"})");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  boost::asio::io_context io;
  auto resolved = boost::asio::co_spawn(io, ck::resolve_restore(restore, service, "restore-1", true),
                                        boost::asio::use_future);
  // The coroutine cannot finish before the restore is released further down, so running the
  // context on the test's own thread would block forever.
  std::thread runner([&] { io.run(); });
  for (int i = 0; i < 1000 && service->restores_running.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(service->restores_running.load(), 1);
  clock.advance(kWait + std::chrono::seconds(30));  // the limit passes while the restore runs
  // Real time, unlike the manual clock: after 150 simulated seconds the request must still be
  // open, as a confirmed restore is no longer subject to the limit.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  service->release_restore();
  // The thread uses `io` by reference, so it has to be joined before the test leaves the scope.
  runner.join();
  ASSERT_TRUE(resolved.get());
  auto answer = waiting.get();
  EXPECT_EQ(answer.body,
            R"({"id":"c2","project_id":"p1","reason":"blender_reload_failed","restored":true,"reverted":false,)"
            R"("time":"2026-01-03T00:00:00Z"})");
  using Restores = std::vector<std::pair<std::string, std::string>>;
  const Restores expected = {{ckr::project_id_for_path("/work/scene.blend"), "c2"}};
  EXPECT_EQ(service->restores, expected);
}

TEST_F(CheckpointRoutes, RestoreAnswersDeclinedAndFailedOutcomes) {
  service->set_rows(history_of(3));
  service->restore_result = std::unexpected(std::string("scene rename failed"));
  for (bool confirmed : {false, true}) {
    auto waiting = post_async("/v1/checkpoints/restore", R"({"checkpointId":"c1"})");
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Ids count up within one coordinator: the declined round comes first and is restore-1, the
    // confirmed one restore-2.
    const std::string id = "restore-" + std::to_string(confirmed ? 2 : 1);
    boost::asio::io_context io;
    auto resolved = boost::asio::co_spawn(io, ck::resolve_restore(restore, service, id, confirmed),
                                          boost::asio::use_future);
    io.run();
    auto result = resolved.get();
    if (confirmed) {
      // The service's own text, "scene rename failed", reaches neither side; both the resolver and
      // the agent get the code "restore_failed".
      EXPECT_EQ(result.error(), "restore_failed");
      EXPECT_EQ(waiting.get().body, R"({"error":"restore_failed","reason":"failed","restored":false})");
    } else {
      ASSERT_TRUE(result);
      // Declining is a success without an outcome, as distinct from an error.
      EXPECT_FALSE(result->has_value());
      EXPECT_EQ(waiting.get().body, R"({"cancelled":true,"restored":false})");
    }
  }
}

TEST_F(CheckpointRoutes, AgentGoingAwayWithdrawsItsParkedRestore) {
  service->set_rows(history_of(3));
  {
    testing::RawSocket socket(server->port);
    const std::string body = R"({"checkpointId":"c1"})";
    // Written by hand so that the test controls when the connection closes. The content length
    // must match the body, or the server would not have a complete request to park.
    ASSERT_TRUE(socket.send("POST /v1/checkpoints/restore HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                            "content-length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(clock.wait_for_waiters(1));
  }  // the connection closes while the request is parked
  bool withdrawn = false;
  for (int i = 0; i < 1000 && !withdrawn; ++i) {
    // No waiter left on the clock means that the route dropped its timer, though the clock was
    // never advanced.
    withdrawn = clock.waiting_count() == 0;
    if (!withdrawn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(withdrawn) << "the route stopped waiting";
  // The route's task lets go of its timer a moment before its guard withdraws the request.
  auto next = restore->begin_request("p", "c2", "", "");
  for (int i = 0; i < 1000 && !next; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    next = restore->begin_request("p", "c2", "", "");
  }
  ASSERT_TRUE(next) << "the slot is free";
  // Attempts refused in the loop above use up no id, so the second accepted request is restore-2
  // however often it was tried.
  EXPECT_EQ(next->request_id, "restore-2");
  boost::asio::io_context io;
  // Sent while restore-2 is pending: a late yes for the withdrawn request must not be taken as an
  // answer to the new one.
  auto late = boost::asio::co_spawn(io, ck::resolve_restore(restore, service, "restore-1", true), boost::asio::use_future);
  io.run();
  auto late_result = late.get();
  ASSERT_FALSE(late_result);
  EXPECT_EQ(late_result.error(), ck::kRestoreRequestExpired);
  EXPECT_TRUE(service->restores.empty());
}

TEST_F(CheckpointRoutes, BisectAnswersAndTimesOut) {
  // Answered: each answer text as the agent receives it.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"fine", "fine"}, {"broken", "broken"}, {"Fine", "cancelled"}};
  std::size_t asked = 0;
  for (const auto& [given, received] : answers) {
    auto waiting = post_async("/v1/checkpoints/bisect", R"({"checkpointId":"c4","question":"ok?"})");
    ASSERT_TRUE(clock.wait_for_waiters(1));
    ++asked;
    const std::string id = "bisect-" + std::to_string(asked);
    // The timer and the event are awaited separately, so the test does not rely on which of them
    // comes first.
    ASSERT_TRUE(wait_for_events(asked));
    EXPECT_EQ(seen().back(), "ask-bisect " + id + " c4");
    bisect->resolve(id, ck::bisect_answer_from_text(given));
    const std::string expected = R"({"answer":")" + received + R"("})";
    EXPECT_EQ(waiting.get().body, expected) << given;
  }
  // No answer for the whole wait: cancelled, and a late answer finds nothing.
  auto waiting = post_async("/v1/checkpoints/bisect", R"({"checkpointId":"c5","question":"ok?"})");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(kWait);
  EXPECT_EQ(waiting.get().body, R"({"answer":"cancelled"})");
  // The timed-out question was the fourth, after the three answered ones. Resolving it now must
  // have no effect on the questions that follow.
  bisect->resolve("bisect-4", ck::BisectAnswer::fine);
  // A second question answers the first "cancelled" at once.
  auto first = post_async("/v1/checkpoints/bisect", R"({"checkpointId":"c6","question":"a"})");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  auto second = post_async("/v1/checkpoints/bisect", R"({"checkpointId":"c7","question":"b"})");
  // The clock is not advanced here, so this answer can come only from the second question
  // displacing the first.
  EXPECT_EQ(first.get().body, R"({"answer":"cancelled"})");
  // Three answered questions, one timed out and these two make six events; the sixth shows that
  // bisect-6 has been asked and can be resolved.
  ASSERT_TRUE(wait_for_events(6));
  bisect->resolve("bisect-6", ck::BisectAnswer::broken);
  EXPECT_EQ(second.get().body, R"({"answer":"broken"})");
}

TEST_F(CheckpointRoutes, VariationAnswersItsResultOrTheReason) {
  ckr::VariationHttpResponse recorded;
  recorded.set_id = ck::variation_set_id("p", "lamps");
  recorded.variation_id = "c9";
  recorded.name = "warm";
  service->variation_result = recorded;
  // The unknown key "extra" is ignored, while a missing required key, tried at the end, is a 400.
  auto answer = post("/v1/checkpoints/variation", R"({"setLabel":"lamps","variationName":"warm","extra":1})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"name":"warm","setId":")" + recorded.set_id + R"(","skipped":false,"variationId":"c9"})");
  using Variations = std::vector<std::pair<std::string, std::string>>;
  const Variations expected = {{"lamps", "warm"}};
  EXPECT_EQ(service->variations, expected);
  EXPECT_EQ(seen(), std::vector<std::string>{"updated"});
  // An unexpected result supplies the "reason" text, and the event list below must not grow.
  service->variation_result = std::unexpected(std::string("unchanged"));
  EXPECT_EQ(post("/v1/checkpoints/variation", R"({"setLabel":"lamps","variationName":"cold"})").body,
            R"({"reason":"unchanged","skipped":true})");
  EXPECT_EQ(seen(), std::vector<std::string>{"updated"});
  // Both keys are required.
  auto missing = post("/v1/checkpoints/variation", R"({"setLabel":"lamps"})");
  EXPECT_EQ(missing.status, 400u);
}

TEST_F(CheckpointRoutes, AnswersOverH2cMatchHttp1) {
  service->set_rows(history_of(2, 1));
  auto h2 = testing::curl_h2(server->port, "POST", "/v1/checkpoints/history", {{"content-type", "application/json"}},
                             "{}");
  auto h1 = post("/v1/checkpoints/history", "{}");
  EXPECT_EQ(h2.status, 200u);
  EXPECT_EQ(h2.body, h1.body);
  // The size limit has to hold over h2c as well, with the same status and the same route-specific
  // body.
  auto over = testing::curl_h2(server->port, "POST", "/v1/checkpoints/restore", {{"content-type", "application/json"}},
                               std::string(kCheckpointsBodyLimit + 1, ' '));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, failure_body("/v1/checkpoints/restore", "Request body exceeds 262144 bytes"));
}

TEST_F(CheckpointRoutes, RequestBodiesNeverReachTheLog) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = std::make_shared<spdlog::logger>("checkpoint-routes", sink);
  logger->set_level(spdlog::level::trace);
  // The default logger is global to the process. It is put back before the test ends because the
  // replacement writes to a local stream that dies with this function.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  // The single quotes need no escaping inside a JSON string, so the marker can be placed in a body
  // without making it invalid.
  const std::string marker = "print('SECRET-MARKER-7f3a')";
  service->set_rows(history_of(1));
  service->snapshot_result = std::unexpected(std::string("capture failed"));
  post("/v1/checkpoints/snapshot", R"({"prompt":"p","executedCode":[")" + marker + R"("]})");
  // Cut off in the middle of a string: a parser's error message may quote the input near the
  // fault, which is a way for a body to reach the log. The history request below does the same
  // with text that is not JSON at all.
  post("/v1/checkpoints/snapshot", "{\"executedCode\":[\"" + marker);
  post("/v1/checkpoints/history", marker);
  post("/v1/checkpoints/variation", R"({"setLabel":")" + marker + R"(","variationName":"x"})");
  // Here the body parses, but the id is not in the history, so the refusal path is covered too.
  post("/v1/checkpoints/restore", R"({"checkpointId":")" + marker + R"("})");
  spdlog::set_default_logger(previous);
  EXPECT_EQ(captured.str().find("SECRET-MARKER"), std::string::npos) << captured.str();
}

// The fake agent's serve mode: "post HOST:PORT PATH JSON" sends one request and prints its answer;
// a post that waits for the user does not hold up the lines after it.
TEST_F(CheckpointRoutes, FakeAgentPostsAndPrintsTheAnswer) {
  service->set_rows(history_of(2));
  const std::string target = "127.0.0.1:" + std::to_string(server->port);
  // The shell groups two `printf` calls and pipes their three lines to the agent. The text is a
  // `printf` format inside single quotes, so it must contain neither a percent sign nor a single
  // quote.
  const std::string command = std::string("{ printf 'post ") + target +
                              " /v1/checkpoints/bisect {\"checkpointId\": \"c1\", \"question\": \"ok?\"}\\n'; "
                              "printf 'post " + target + " /v1/checkpoints/history {}\\nsay next\\n'; } | " +
                              FAKE_AGENT_PATH + " serve";
  // Reading the pipe ends only when the agent exits, and the agent's bisect post waits for the
  // answer given below, so the command runs on its own thread.
  auto lines = std::async(std::launch::async, [command] {
    std::vector<std::string> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A command that could not be started gives an empty list, which the size check below turns
    // into a failure.
    if (pipe == nullptr) return out;
    // `fgets` keeps the newline, hence the "\n" in the expected lines. The buffer is large so that
    // a whole history answer fits in one entry.
    char line[65536];
    while (std::fgets(line, sizeof line, pipe) != nullptr) out.emplace_back(line);
    ::pclose(pipe);
    return out;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  ASSERT_TRUE(wait_for_events(1));
  bisect->resolve("bisect-1", ck::BisectAnswer::broken);
  const auto printed = lines.get();
  ASSERT_EQ(printed.size(), 3u);
  std::vector<std::string> expected = {"status=200 " + post("/v1/checkpoints/history", "{}").body + "\n",
                                       "status=200 {\"answer\":\"broken\"}\n", "next\n"};
  // Looked up anywhere in the output: the waiting post does not hold up later lines, so the order
  // of printing is not fixed.
  EXPECT_NE(std::find(printed.begin(), printed.end(), expected[0]), printed.end()) << printed[0];
  EXPECT_NE(std::find(printed.begin(), printed.end(), expected[1]), printed.end());
  EXPECT_NE(std::find(printed.begin(), printed.end(), expected[2]), printed.end());
}

}  // namespace
}  // namespace vellumo::core::server
