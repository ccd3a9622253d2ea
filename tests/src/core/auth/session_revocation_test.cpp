/*
 * Checks which credentials are presented to the revocation endpoint, and in what order, by running
 * the revoker against a fake HTTP server. A test scripts the answer statuses, records a credential
 * or triggers a revocation, then calls presented(), which runs the queued work and returns the
 * Authorization headers received. Nothing can be read from the server before that run.
 */
#include "src/core/auth/session_revocation.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <ctime>
#include <deque>

#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::core::auth {
namespace {

using tests::fakes::FakeHttpServer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeResponse;

std::string base64url(std::string_view text) {
  // Room for the padded base64 text plus the NUL that EVP_EncodeBlock appends; the resize below
  // cuts the string to the length really written.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The expiry is relative to the current time, so a test can ask for a token with only a few
// seconds left.
std::string jwt(std::string_view sub, std::string_view session, long exp_offset = 3600) {
  return base64url("{}") + "." +
         base64url("{\"sub\":\"" + std::string(sub) + "\",\"session_id\":\"" + std::string(session) +
                   "\",\"exp\":" + std::to_string(std::time(nullptr) + exp_offset) + "}") +
         ".sig";
}

// Member order matters. The server's handler uses statuses_, which must outlive the server, and
// revocation works on io's executor, so it is declared last and destroyed first.
struct Fixture {
  explicit Fixture(std::deque<int> statuses)
      : statuses_(std::move(statuses)),
        server([this](const FakeRequest&) {
          // Answers are used up in order; once none are left, further requests get a 500.
          int status = statuses_.empty() ? 500 : statuses_.front();
          if (!statuses_.empty()) statuses_.pop_front();
          return FakeResponse{status, "S", {}, ""};
        }) {
    revocation = SessionRevocation::create(io.get_executor(), utils::http_client::HttpClient::create(io.get_executor()),
                                           server.base_url() + "/");
  }
  std::vector<std::string> presented() {
    // A finished run leaves the context stopped, and run() would then return at once without this
    // restart.
    io.restart();
    io.run();
    std::vector<std::string> out;
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.target, "/v1/auth/scoped-token/revoke-session");
      out.push_back(request.headers.at("authorization"));
    }
    return out;
  }
  std::deque<int> statuses_;
  FakeHttpServer server;
  boost::asio::io_context io;
  std::shared_ptr<SessionRevocation> revocation;
};

TEST(SessionRevocationTest, ScopedTokenFirstThenTheSessionToken) {
  // The 401 refuses the scoped token, which makes the revoker go on to the session token; the 200
  // ends it there.
  Fixture f({401, 200});
  const auto session = jwt("u1", "s1");
  f.revocation->record_live_credential("scoped-1", 900, server::AccountIdentity{"u1", "s1"});
  f.revocation->revoke_session(RevocationTrigger::sign_out, session);
  EXPECT_EQ(f.presented(), (std::vector<std::string>{"Bearer scoped-1", "Bearer " + session}));
}

TEST(SessionRevocationTest, AnotherSessionsCredentialIsLeftAlone) {
  Fixture f({200});
  // The credential belongs to u2 and s9 while the session is u1 and s1, so only the session token
  // may be sent.
  f.revocation->record_live_credential("scoped-other", 900, server::AccountIdentity{"u2", "s9"});
  const auto session = jwt("u1", "s1");
  f.revocation->revoke_session(RevocationTrigger::sign_out, session);
  EXPECT_EQ(f.presented(), (std::vector<std::string>{"Bearer " + session}));
}

TEST(SessionRevocationTest, ShortLivedOrAbsentCredentialsSendNothing) {
  Fixture f({});
  // A credential lifetime of 5 and a session token with 3 seconds left are both too short to use.
  f.revocation->record_live_credential("scoped-1", 5, server::AccountIdentity{"u1", "s1"});
  f.revocation->revoke_session(RevocationTrigger::sign_out, jwt("u1", "s1", 3));
  EXPECT_TRUE(f.presented().empty());
}

TEST(SessionRevocationTest, SessionChanges) {
  struct Case {
    std::string previous, next;
    bool revokes;
  };
  const std::vector<Case> cases = {
      {jwt("u1", "s1"), jwt("u1", "s1"), false},
      {jwt("u1", "s1"), jwt("u1", "s2"), true},
      {jwt("u1", "s1"), jwt("u2", "s1"), true},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request counts separate.
    Fixture f({200});
    f.revocation->check_session_change(c.previous, c.next);
    EXPECT_EQ(f.presented().size(), c.revokes ? 1u : 0u);
  }
  EXPECT_TRUE(token_is_live(jwt("u", "s", 6), static_cast<std::uint64_t>(std::time(nullptr))));
  // The edge of the margin: 6 seconds left counts as live, 5 does not.
  EXPECT_FALSE(token_is_live(jwt("u", "s", 5), static_cast<std::uint64_t>(std::time(nullptr))));
  EXPECT_FALSE(token_is_live("not-a-jwt", 0));
}

}  // namespace
}  // namespace vellumo::core::auth
