// The relay-key checks of the relay, case by case: sorting a presented token, the re-check before
// an upstream send, and what an upstream refusal does to the registry's cached token.
#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "src/core/logging/handled_report.h"
#include "src/core/server/model_relay/relay_bearer.h"

namespace vellumo::core::server::model_relay {
namespace {

class RelayKeyChecks : public ::testing::Test {
 protected:
  // The authority is built from the runtime's executor and the clock, so both are declared before
  // it and are destroyed after it.
  common::ManualClock clock;
  common::async::Runtime runtime{1};
  std::shared_ptr<RelayAuth> authority = RelayAuth::create(runtime.executor(), clock);
  logging::ScopedRecordingSink reports;

  // Goes through the steps in their order: identity first, then a launch ticket, then the key
  // exchanged for the formatted ticket. The identity is the same on each call.
  std::shared_ptr<RelayKeyLease> issue() {
    authority->set_identity(AccountIdentity{"alice", "s1"});
    auto ticket = authority->launch_ticket();
    EXPECT_TRUE(ticket);
    auto lease = authority->issue_key(format_launch(*ticket));
    EXPECT_TRUE(lease);
    return *lease;
  }
  // Adds the comparison's result as 0 or 1, so other kinds of report do not disturb the count.
  int rejected_reports() const {
    int count = 0;
    for (const auto& event : reports.events()) count += event.failure == "relay_key_rejected";
    return count;
  }
};

TEST_F(RelayKeyChecks, ATokenWithoutThePrefixPassesUnchangedAndNothingIsReported) {
  auto credential = resolve_relay_bearer("scoped.token.text", authority, "/v1/responses", "http");
  ASSERT_TRUE(credential);
  EXPECT_EQ(std::get<PassThroughCredential>(*credential).token, "scoped.token.text");
  EXPECT_FALSE(check_identity_before_send(*credential, authority, "/v1/responses", "http_send"));
  EXPECT_TRUE(reports.events().empty());
}

TEST_F(RelayKeyChecks, WithoutARegistryARelayKeyIsUnknownAndReportedWithRouteAndTransport) {
  const std::string key = relay_key_header_segment() + ".e30.sig";
  auto credential = resolve_relay_bearer(key, nullptr, "/v1/models", "websocket");
  ASSERT_FALSE(credential);
  EXPECT_EQ(credential.error(), KeyRejection::unknown_key);
  // The count is asserted before events()[0] is read, which would be out of range on an empty
  // list.
  ASSERT_EQ(rejected_reports(), 1);
  EXPECT_EQ(reports.events()[0].extras.at("detail"), "reason=unknown_key route=/v1/models transport=websocket");
}

TEST_F(RelayKeyChecks, RevokedKeysAreRefusedAtOnceAndAtTheRecheck) {
  auto lease = issue();
  // This credential is kept across the revocation: it passes the re-check before and fails it
  // after, though the test does not touch the object itself. A fresh look-up then gives
  // revoked_key, not unknown_key, so the authority still remembers the withdrawn key.
  auto accepted = resolve_relay_bearer(lease->key(), authority, "/v1/responses", "http");
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(std::holds_alternative<ResolvedKey>(*accepted));
  EXPECT_FALSE(check_identity_before_send(*accepted, authority, "/v1/responses", "http_send"));
  ASSERT_TRUE(authority->revoke_by_owner(lease->key()));
  EXPECT_EQ(check_identity_before_send(*accepted, authority, "/v1/responses", "http_send"), KeyRejection::revoked_key);
  auto again = resolve_relay_bearer(lease->key(), authority, "/v1/responses", "http");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), KeyRejection::revoked_key);
}

TEST_F(RelayKeyChecks, RefusalsOfOtherTokensChangeNothing) {
  TokenWaitOutcome outcome;
  outcome.kind = TokenWaitOutcome::Kind::pass_through;
  drop_refused_token(PassThroughCredential{"scoped"}, outcome, authority);
  auto lease = issue();
  auto accepted = resolve_relay_bearer(lease->key(), authority, "/v1/responses", "http");
  ASSERT_TRUE(accepted);
  // The credential is a relay key here while the outcome still says pass_through, so the key must
  // stay usable, as the re-check below confirms.
  drop_refused_token(*accepted, outcome, authority);  // not a registry-supplied token
  EXPECT_FALSE(check_identity_before_send(*accepted, authority, "/v1/responses", "http_send"));
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
