/*
 * Exercises how the relay treats turn ids that start with ~rp., from stamping a request to the
 * checks made on it later, against a fake registry. A test installs FakeHooks, lists a TurnCell
 * for a key that should be known, calls the relay's functions and then reads the recorded calls,
 * the captured log and the failure reports. Installed hooks, the kept session report and the turn
 * evidence outlive a call, so the fixture clears them around its tests. Order matters for session
 * reports: one made before install is handed over at install.
 */
#include "src/core/server/model_relay/retained_sessions.h"

#include <gtest/gtest.h>

#include <map>

#include "common/base64/base64.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/relay_log_fields.h"
#include "tests/src/core/server/model_relay/log_capture.h"

namespace vellumo::core::server::model_relay {
namespace {

using testing::LogCapture;

// Carries the ~rp. prefix that retained_process_turn_id looks for. A test that wants it bound must
// list it in FakeHooks::cells, since a key without an entry is refused.
constexpr std::string_view kKey = "~rp.0123456789abcdef0123456789abcdef";

// The registry stand-in: a table of keys to turn cells, recording every call.
class FakeHooks final : public RetentionHooks {
 public:
  // An unlisted key gives null. A listed one shares its cell with the test, so a later set_binding
  // changes the same object the relay was given.
  std::shared_ptr<TurnCell> note_request(std::string_view key) override {
    auto found = cells.find(std::string(key));
    return found == cells.end() ? nullptr : found->second;
  }
  // The call is stored before the size is read, so the first refusal sees 1 and returns true, and
  // the second sees 2 and returns false. Unreported refusals still enter the list.
  bool refuse(std::string_view key, RetainedStage stage) override {
    refusals.emplace_back(std::string(key), stage);
    return refusals.size() == 1;  // only the first refusal is reported
  }
  // Keeps the kind and drops the event's other value, so "thread-1" in the latch test can't be
  // checked through this list.
  void latch(std::string_view key, const RetainedLatchEvent& event) override {
    latches.emplace_back(std::string(key), event.kind);
  }
  void trip_unrewritten_key() override { ++trips; }
  void session_report(const std::optional<AccountIdentity>& identity, std::uint64_t version) override {
    reports.emplace_back(identity, version);
  }

  std::map<std::string, std::shared_ptr<TurnCell>> cells;
  std::vector<std::pair<std::string, RetainedStage>> refusals;
  std::vector<std::pair<std::string, RetainedLatchEvent::Kind>> latches;
  int trips = 0;
  std::vector<std::pair<std::optional<AccountIdentity>, std::uint64_t>> reports;
};

// Joins three parts with dots; the middle one is the base64url JSON with the two claims, and the
// outer two are the same for every call. The arguments enter the JSON unescaped, so they must hold
// no quote or backslash.
std::string session_token(std::string_view sub, std::string_view session) {
  const std::string payload = "{\"sub\":\"" + std::string(sub) + "\",\"session_id\":\"" + std::string(session) + "\"}";
  return "eyJhbGciOiJIUzI1NiJ9." + common::base64url_encode(payload) + ".sig";
}

// Adds one header per id in the given order, so two ids make a repeated header and not one joined
// value. The x-request-id after them lets a test see a neighbouring header survive the rewrite.
Request request_with_turn_ids(std::string method, std::string target, std::vector<std::string> turn_ids) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers.add("authorization", "Bearer x");
  for (auto& id : turn_ids) request.headers.add("x-vellumo-turn-id", std::move(id));
  request.headers.add("x-request-id", "req-9");
  return request;
}

// The reset before a test clears whatever ran earlier in the process, and the one after it keeps
// this test's hooks from reaching the next.
class RetainedTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::reset_retained_state(); }
  void TearDown() override {
    detail::reset_retained_state();
    // An evidence callback may capture a test's locals by reference, as the one in
    // BoundKeyIsRewrittenToItsTurnAndStamped does, so it must not stay installed after the test.
    set_relay_turn_evidence({});
  }
};

// Values are tried in order, and one with a control or non-ASCII byte is passed over without
// ending the search: "~rp.bad" with byte 0x01 yields to "~rp.good". Trimming comes before the
// prefix test, and the result is the trimmed text.
TEST(RetainedProcessTurnId, TheFirstVisibleValueThatTrimmedStartsWithTheKeyPrefix) {
  struct Case {
    const char* name;
    std::vector<std::string_view> values;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"no values", {}, std::nullopt},
      {"an ordinary turn id", {"turn-1"}, std::nullopt},
      {"trimmed at both ends", {" \t~rp.abc  "}, "~rp.abc"},
      {"the first of two keys", {"~rp.first", "~rp.second"}, "~rp.first"},
      {"after an ordinary value", {"turn-1", "~rp.later"}, "~rp.later"},
      {"a control byte skips the value", {"~rp.bad\x01", "~rp.good"}, "~rp.good"},
      {"a non-ASCII byte skips the value", {"~rp.caf\xc3\xa9"}, std::nullopt},
      {"the prefix is case-sensitive", {"~RP.abc"}, std::nullopt},
      {"the prefix must open the value", {"x~rp.abc"}, std::nullopt},
      {"the prefix alone", {"~rp."}, "~rp."},
  };
  for (const auto& c : cases) EXPECT_EQ(retained_process_turn_id(c.values), c.key) << c.name;
}

// The fake lists no key, so looking up kKey would end in a refusal. The empty refusal list shows
// that the GET for the models list passes although it carries a key and a query string.
TEST_F(RetainedTest, OrdinaryTurnIdsAndTheModelsListPassUntouched) {
  auto hooks = std::make_shared<FakeHooks>();
  ASSERT_TRUE(install_retention_hooks(hooks));
  Request ordinary = request_with_turn_ids("POST", "/v1/responses", {"turn-1"});
  EXPECT_TRUE(std::holds_alternative<RetainedPass>(stamp_retained_request(ordinary, false)));
  Request models = request_with_turn_ids("GET", "/v1/models?x=1", {std::string(kKey)});
  EXPECT_TRUE(std::holds_alternative<RetainedPass>(stamp_retained_request(models, false)));
  EXPECT_EQ(models.headers.find("x-vellumo-turn-id"), kKey);
  EXPECT_TRUE(hooks->refusals.empty());
}

// Follows one stamp: taken while the cell is bound to turn-42 at generation 7, current until the
// cell moves to generation 8, then refused at the HTTP send.
TEST_F(RetainedTest, BoundKeyIsRewrittenToItsTurnAndStamped) {
  auto hooks = std::make_shared<FakeHooks>();
  auto cell = std::make_shared<TurnCell>();
  cell->set_binding("turn-42", 7);
  hooks->cells[std::string(kKey)] = cell;
  ASSERT_TRUE(install_retention_hooks(hooks));

  // The cell is listed under the bare key, so the lookup succeeds only if the spaces are trimmed
  // first.
  Request request = request_with_turn_ids("POST", "/v1/responses", {"  " + std::string(kKey) + " "});
  LogCapture log;
  auto result = stamp_retained_request(request, true);
  ASSERT_TRUE(std::holds_alternative<RetainedStamp>(result));
  const auto& stamp = std::get<RetainedStamp>(result);
  EXPECT_EQ(stamp.key, kKey);
  EXPECT_EQ(stamp.turn_id, "turn-42");
  EXPECT_EQ(stamp.generation, 7u);
  // Compares the whole list of values, so a key left beside the new turn id would fail too.
  EXPECT_EQ(request.headers.all("x-vellumo-turn-id"), std::vector<std::string_view>{"turn-42"});
  EXPECT_EQ(request.headers.find("x-request-id"), "req-9");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[agent-messages] retained_stamp transport=ws key_hash=" +
                                                  log_key_hash(kKey) + " turn_id_hash=" + log_key_hash("turn-42") +
                                                  " generation=7"});
  // The key itself must stay out of the log; its hash still lets lines about one process be
  // matched.
  EXPECT_FALSE(log.contains(std::string(kKey)));
  EXPECT_FALSE(retained_stamp_is_stale(stamp));

  // The binding moves on: the stamp is stale, the HTTP send is refused and a stop recorded.
  std::vector<std::pair<std::string, records::RecordedTurnStop>> stops;
  set_relay_turn_evidence(RelayTurnEvidence{nullptr, [&](std::string_view turn, const records::RecordedTurnStop& stop) {
                                              stops.emplace_back(std::string(turn), stop);
                                            }});
  // The stamp keeps generation 7 while the cell now says 8, and that difference makes it stale.
  cell->set_binding("turn-43", 8);
  logging::ScopedRecordingSink reports;
  auto refused = check_retained_generation(stamp, request.headers);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  ASSERT_EQ(stops.size(), 1u);
  // The stop is filed under the stamp's turn, not under turn-43, which the cell names by now.
  EXPECT_EQ(stops[0].first, "turn-42");
  EXPECT_EQ(stops[0].second.code, "retained_process_unbound");
  EXPECT_EQ(stops[0].second.reason, "http_send");
  EXPECT_EQ(stops[0].second.retryable, true);
  ASSERT_EQ(hooks->refusals.size(), 1u);
  EXPECT_EQ(hooks->refusals[0].second, RetainedStage::http_send);
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].failure, "retained_process_generation_mismatch");
  // Searches the log instead of comparing it whole, because this capture was opened before the
  // stamp and holds that line too.
  EXPECT_TRUE(log.contains("retained_generation_mismatch stage=http_send key_hash=" + log_key_hash(kKey) +
                           " turn_id_hash=" + log_key_hash("turn-42") + " generation=7 bound_generation=8"))
      << log.text();
}

// One FakeHooks serves the three cases, so the counts after the loop are totals: three refusals
// recorded, one reported. A WebSocket request gets a 503 with the bare code as text, an HTTP
// request a 400 with a JSON body marked retryable.
TEST_F(RetainedTest, UnboundRequestsAreRefusedInTheTransportsForm) {
  auto hooks = std::make_shared<FakeHooks>();
  // Listed but given no binding, so the lookup finds a cell and the refusal comes from the missing
  // turn.
  auto unbound = std::make_shared<TurnCell>();
  hooks->cells["~rp.unbound"] = unbound;
  ASSERT_TRUE(install_retention_hooks(hooks));
  logging::ScopedRecordingSink reports;

  struct Case {
    std::vector<std::string> turn_ids;
    bool websocket;
  };
  const std::vector<Case> cases = {
      {{std::string(kKey)}, false},             // unknown key
      {{"~rp.unbound"}, true},                  // known process without a turn
      {{std::string(kKey), "turn-1"}, false},   // two values
  };
  for (const Case& c : cases) {
    Request request = request_with_turn_ids("POST", "/v1/responses", c.turn_ids);
    auto result = stamp_retained_request(request, c.websocket);
    ASSERT_TRUE(std::holds_alternative<RetainedRefuse>(result));
    const Response& response = std::get<RetainedRefuse>(result).response;
    if (c.websocket) {
      EXPECT_EQ(response.status, 503u);
      EXPECT_EQ(response.body, "retained_process_unbound");
      EXPECT_EQ(response.headers.find("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(response.status, 400u);
      EXPECT_EQ(response.body,
                "{\"error_code\":\"retained_process_unbound\",\"message\":\"This agent process is not bound to a "
                "turn.\",\"request_id\":\"local-proxy\",\"retryable\":true}");
      EXPECT_EQ(response.headers.find("content-type"), "application/json");
    }
  }
  ASSERT_EQ(hooks->refusals.size(), 3u);
  // Only the refusals the registry asks for are reported.
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].failure, "retained_process_unbound_request");
}

// Installs no hooks, so the relay's own hook answers. The log is compared whole, which also shows
// that a refused request leaves no stamp line.
TEST_F(RetainedTest, BuiltInHookRefusesAndReportsEveryKey) {
  logging::ScopedRecordingSink reports;
  LogCapture log;
  Request request = request_with_turn_ids("POST", "/v1/responses", {std::string(kKey)});
  ASSERT_TRUE(std::holds_alternative<RetainedRefuse>(stamp_retained_request(request, false)));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[agent-messages] retained_unbound_request stage=unbound "
                                                  "transport=http key_hash=" +
                                                  log_key_hash(kKey)});
  ASSERT_EQ(reports.events().size(), 1u);
}

// x-request-id is added last and still replaces v-1 with r-1, so the choice goes by header name
// and not by position.
TEST_F(RetainedTest, UnboundReplyTakesTheRequestId) {
  Headers headers;
  headers.add("x-vellumo-request-id", "v-1");
  EXPECT_NE(retained_unbound_reply(false, &headers).body.find("\"request_id\":\"v-1\""), std::string::npos);
  headers.add("x-request-id", "r-1");
  EXPECT_NE(retained_unbound_reply(false, &headers).body.find("\"request_id\":\"r-1\""), std::string::npos);
}

// The single trip covers both calls, so it also shows that the clean headers left the registry
// alone. In the dirty ones the key is the second value and has a leading space: the check must
// look past turn-1, and the logged hash is that of the trimmed key.
TEST_F(RetainedTest, UnrewrittenKeyTripsTheRegistry) {
  auto hooks = std::make_shared<FakeHooks>();
  ASSERT_TRUE(install_retention_hooks(hooks));
  logging::ScopedRecordingSink reports;
  Headers clean;
  clean.add("x-vellumo-turn-id", "turn-1");
  EXPECT_FALSE(check_retained_unrewritten_key(clean, "http"));
  Headers dirty;
  dirty.add("x-vellumo-turn-id", "turn-1");
  dirty.add("x-vellumo-turn-id", " ~rp.abc");
  LogCapture log;
  EXPECT_TRUE(check_retained_unrewritten_key(dirty, "ws"));
  EXPECT_EQ(hooks->trips, 1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[agent-messages] retained_unrewritten_key transport=ws key_hash=" +
                                                  log_key_hash("~rp.abc")});
  ASSERT_EQ(reports.events().size(), 1u);
  EXPECT_EQ(reports.events()[0].failure, "retained_process_unrewritten_key");
}

TEST_F(RetainedTest, LatchReachesTheHookOnlyWithAStamp) {
  auto hooks = std::make_shared<FakeHooks>();
  auto cell = std::make_shared<TurnCell>();
  cell->set_binding("turn-5", 3);
  hooks->cells[std::string(kKey)] = cell;
  ASSERT_TRUE(install_retention_hooks(hooks));
  Request request = request_with_turn_ids("POST", "/v1/responses", {std::string(kKey)});
  // The variant is a temporary, so the stamp is taken out by value; a reference into it would
  // dangle after this statement.
  auto stamp = std::get<RetainedStamp>(stamp_retained_request(request, false));
  latch_if_stamped(std::nullopt, RetainedLatchEvent{RetainedLatchEvent::Kind::relay_426, std::nullopt});
  EXPECT_TRUE(hooks->latches.empty());
  LogCapture log;
  latch_if_stamped(stamp, RetainedLatchEvent{RetainedLatchEvent::Kind::http_post, "thread-1"});
  ASSERT_EQ(hooks->latches.size(), 1u);
  EXPECT_EQ(hooks->latches[0].second, RetainedLatchEvent::Kind::http_post);
  EXPECT_TRUE(log.contains("[agent-messages] retained_latch event=http_post key_hash=" + log_key_hash(kKey) +
                           " turn_id_hash=" + log_key_hash("turn-5") + " generation=3"));
}

// A report is passed on if its version is above the last one kept: 1 is taken, 1 and 0 are dropped
// with a log line each, and 2 is taken. A missing token is still a report and arrives as an empty
// identity.
TEST_F(RetainedTest, SessionReportsMoveOnlyToHigherVersions) {
  auto hooks = std::make_shared<FakeHooks>();
  ASSERT_TRUE(install_retention_hooks(hooks));
  LogCapture log;
  retain_session_report(session_token("u1", "s1"), 1);
  retain_session_report(std::nullopt, 1);  // equal: stale
  retain_session_report(session_token("u2", "s2"), 0);  // lower: stale
  retain_session_report(std::nullopt, 2);
  ASSERT_EQ(hooks->reports.size(), 2u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(hooks->reports[0].first, (AccountIdentity{"u1", "s1"}));
  EXPECT_EQ(hooks->reports[0].second, 1u);
  EXPECT_EQ(hooks->reports[1].first, std::nullopt);
  EXPECT_EQ(hooks->reports[1].second, 2u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[agent-messages] stale session report dropped version=1",
                                                   "[agent-messages] stale session report dropped version=0"}));
}

// With nothing kept before, version 0 counts as new, unlike the 0 that follows a 1 in the test
// above. The install call itself must deliver the kept report, since nothing else runs before the
// check.
TEST_F(RetainedTest, VersionZeroAtStartIsKeptAndHandedToHooksInstalledLater) {
  retain_session_report(session_token("u1", "s1"), 0);
  auto hooks = std::make_shared<FakeHooks>();
  ASSERT_TRUE(install_retention_hooks(hooks));
  ASSERT_EQ(hooks->reports.size(), 1u);
  EXPECT_EQ(hooks->reports[0].first, (AccountIdentity{"u1", "s1"}));
  EXPECT_EQ(hooks->reports[0].second, 0u);
  // The slot is set once for the run.
  auto second = std::make_shared<FakeHooks>();
  EXPECT_FALSE(install_retention_hooks(second));
  EXPECT_EQ(retained_hook(), hooks);
  EXPECT_TRUE(second->reports.empty());
}

// Keeps "nothing reported yet" apart from a report with an empty identity, which does reach the
// hook.
TEST_F(RetainedTest, NoReportBeforeInstallLeavesTheNewHooksUntold) {
  auto hooks = std::make_shared<FakeHooks>();
  ASSERT_TRUE(install_retention_hooks(hooks));
  EXPECT_TRUE(hooks->reports.empty());
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
