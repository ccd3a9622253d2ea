/*
 * Checks how a presented token is sorted: one without the relay key's header segment passes
 * through unchanged, and one with it must be known to the authority or is rejected. It then checks
 * that an accepted credential is looked at again before sending. Credentials are built by hand
 * where no issued key is needed, and the io_context is not run.
 */
#include "src/core/server/model_relay/relay_bearer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::server::model_relay {
namespace {

TEST(RelayBearer, PassThroughAndUnknownKeys) {
  boost::asio::io_context io;
  auto authority = RelayAuth::create(io.get_executor());
  logging::ScopedRecordingSink reports;

  auto passed = resolve_relay_bearer("sk-agent-own", authority, "/v1/responses", "http");
  ASSERT_TRUE(passed);
  ASSERT_TRUE(std::holds_alternative<PassThroughCredential>(*passed));
  EXPECT_EQ(std::get<PassThroughCredential>(*passed).token, "sk-agent-own");
  EXPECT_FALSE(check_identity_before_send(*passed, authority, "/v1/responses", "http_send"));

  // The first segment matches a relay key, but no such key was issued. Having no authority at all
  // gives the same unknown_key, so the text does not pass as an ordinary token.
  const std::string forged = relay_key_header_segment() + ".e30.sig";
  auto unknown = resolve_relay_bearer(forged, authority, "/v1/responses", "websocket");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), KeyRejection::unknown_key);
  auto without_authority = resolve_relay_bearer(forged, nullptr, "/v1/responses", "http");
  ASSERT_FALSE(without_authority);
  EXPECT_EQ(without_authority.error(), KeyRejection::unknown_key);
}

TEST(RelayBearer, ARevokedKeyIsRefusedBeforeSendAndPassThroughNeverDropsTheToken) {
  boost::asio::io_context io;
  auto authority = RelayAuth::create(io.get_executor());
  ResolvedKey key;
  key.signal.fire();  // revoked while the request was under way
  const AgentCredential credential = key;
  EXPECT_EQ(check_identity_before_send(credential, authority, "/v1/responses", "http_send"),
            KeyRejection::revoked_key);
  TokenWaitOutcome outcome;
  outcome.kind = TokenWaitOutcome::Kind::pass_through;
  drop_refused_token(PassThroughCredential{"x"}, outcome, authority);  // nothing to drop, nothing fails
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
