/*
 * Tests the OAuth sign-in from the callback request up to the stored session. The callback tests
 * call the parsing and URL functions directly; the flow tests run the whole flow against a fake
 * sign-in service, with a hook in place of the browser. That hook receives the authorize URL,
 * reads the loopback port from it and requests the callback from a second thread, after which the
 * flow exchanges the code and stores the tokens. Threads must be joined before their results are
 * read.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "src/core/auth/signin/oauth_callback.h"
#include "src/core/auth/signin/oauth_flow.h"
#include "tests/fakes/loopback/loopback_socket.h"
#include "tests/src/core/auth/signin/signin_fixture.h"

namespace vellumo::core::auth::signin {
namespace {

using tests::fakes::FakeSigninService;

std::string http_get(std::uint16_t port, const std::string& target) {
  return tests::fakes::http_get_on_loopback(port, target);
}

// Computes the PKCE challenge independently of the code under test. The 32 digest bytes encode to
// 44 characters, the last one padding, which leaves 43; the 64-byte buffer also has room for the
// NUL.
std::string base64url_of_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof(digest))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::uint16_t port_of(const std::string& authorize_url) {
  const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
  auto at = authorize_url.find(marker);
  // stoi stops at the first character that is not a digit, so "50123%2Fcallback" gives 50123.
  return static_cast<std::uint16_t>(std::stoi(authorize_url.substr(at + marker.size())));
}

std::string challenge_of(const std::string& authorize_url) {
  auto at = authorize_url.find("code_challenge=") + std::string("code_challenge=").size();
  // The challenge is followed by code_challenge_method, so there is an '&' to end at. The search
  // text includes the equals sign and cannot match that later parameter.
  return authorize_url.substr(at, authorize_url.find('&', at) - at);
}

TEST(OauthCallbackTest, CallbackQueries) {
  struct Case {
    std::string target;
    int status;
    std::optional<std::string> code;   // delivered code
    std::optional<std::string> error;  // delivered error text
  };
  const std::string no_code = "Supabase returned no auth code";
  // An error beats a code, and error_description beats error in either order. Values are decoded
  // twice: "%2541" becomes "%41" and then "A". "%25FF" ends as the lone byte FF, which is not
  // valid UTF-8, so it counts as no code and also spoils a good code before it. An empty code is
  // still delivered as a code.
  const std::vector<Case> cases = {
      {"/callback?code=abc", 200, "abc", std::nullopt},
      {"/callback?error=access_denied&error_description=User%20cancelled", 400, std::nullopt,
       "Token exchange failed: User cancelled"},
      {"/callback?error_description=x&error=y", 400, std::nullopt, "Token exchange failed: x"},
      {"/callback?error=a&error=b", 400, std::nullopt, "Token exchange failed: a"},
      {"/callback?error=a&error_description=b", 400, std::nullopt, "Token exchange failed: b"},
      {"/callback?code=abc&error=x", 400, std::nullopt, "Token exchange failed: x"},
      {"/callback", 400, std::nullopt, no_code},
      {"/callback?state=z", 400, std::nullopt, no_code},
      {"/callback?code=", 200, "", std::nullopt},
      {"/callback?code=%2541", 200, "A", std::nullopt},
      {"/callback?code=%25FF", 400, std::nullopt, no_code},
      {"/callback?code=abc&code=%25FF", 400, std::nullopt, no_code},
      {"/callback?code=a+b", 200, "a b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = handle_callback_request(c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(answer.body, c.status == 200 ? success_page() : failure_page());
    // The outcome has two layers: the outer one tells whether the request was a callback at all,
    // the inner one holds the code or the error.
    ASSERT_TRUE(answer.outcome);
    if (c.code) {
      ASSERT_TRUE(*answer.outcome);
      EXPECT_EQ(**answer.outcome, *c.code);
    } else {
      ASSERT_FALSE(*answer.outcome);
      EXPECT_EQ(auth_error_text(answer.outcome->error()), *c.error);
    }
  }
  // The path must match exactly, including case and the lack of a trailing slash. Other paths get
  // a 404 and deliver no outcome, so a stray request is not taken for the provider's answer.
  for (const char* other : {"/callback/?code=abc", "/Callback?code=abc", "/"}) {
    auto answer = handle_callback_request(other);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "Not found");
    EXPECT_TRUE(answer.content_type.empty());
    EXPECT_FALSE(answer.outcome);
  }
  // The page is fixed text and does not repeat the description that the provider sent.
  EXPECT_EQ(failure_page().find("User cancelled"), std::string::npos);
}

TEST(OauthCallbackTest, AuthorizeUrlAndPkcePair) {
  EXPECT_EQ(build_authorize_url("https://x.example", "google", "http://127.0.0.1:50123/callback", "C-_x"),
            "https://x.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A50123%2Fcallback"
            "&code_challenge=C-_x&code_challenge_method=S256");
  auto pair = generate_pkce_pair();
  // 43 characters is what 32 bytes give in base64url without padding.
  ASSERT_EQ(pair.verifier.size(), 43u);
  ASSERT_EQ(pair.challenge.size(), 43u);
  for (char c : pair.verifier + pair.challenge) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  EXPECT_EQ(pair.challenge, base64url_of_sha256(pair.verifier));
  EXPECT_NE(generate_pkce_pair().verifier, pair.verifier);
}

class OauthFlowTest : public testing::SigninFixture {
 protected:
  // Runs one flow to its end and returns its result. The focus hook is set here, so one supplied
  // by the caller is replaced.
  OauthFlowResult flow(const std::string& provider, OauthHooks hooks) {
    hooks.focus_main_window = [this] { ++focused_; };
    return run(start_oauth_flow(context_, state_, cancel_, provider, std::move(hooks)));
  }
  // A browser that visits the callback with `query` once the flow opens it.
  OauthHooks browser(std::string query) {
    OauthHooks hooks;
    hooks.open_browser = [this, query](const std::string& url) -> std::expected<void, std::string> {
      authorize_url_ = url;
      // The request runs on its own thread because the hook has to return before the flow starts
      // waiting for the callback.
      browser_ = std::thread([this, port = port_of(url), query] { page_ = http_get(port, "/callback" + query); });
      return {};
    };
    return hooks;
  }
  void TearDown() override {
    // Destroying a joinable std::thread ends the process, so a test that left early on a failed
    // assertion is cleaned up here.
    if (browser_.joinable()) browser_.join();
    testing::SigninFixture::TearDown();
  }
  std::shared_ptr<OauthCancel> cancel_ = std::make_shared<OauthCancel>();
  std::thread browser_;
  std::string authorize_url_;
  // Written by the browser thread, so it may be read only after browser_ has been joined.
  std::string page_;
  int focused_ = 0;
};

TEST_F(OauthFlowTest, CodeIsExchangedAndTheSessionStored) {
  service_->answer(FakeSigninService::kPkce, 200, R"({"access_token":"u1/s1.oauth-access-secret","refresh_token":"oauth-rt-secret"})");
  auto result = flow("google", browser("?code=abc"));
  browser_.join();
  EXPECT_EQ(to_json(result).dump(), R"({"ok":true,"error":null})");
  EXPECT_EQ(page_.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(page_.find("Return to Vellumo."), std::string::npos);
  EXPECT_EQ(focused_, 1);
  EXPECT_EQ(stored("session_token"), std::optional<std::string>("u1/s1.oauth-access-secret"));
  auto exchanges = service_->requests_to(FakeSigninService::kPkce);
  ASSERT_EQ(exchanges.size(), 1u);
  auto body = nlohmann::json::parse(exchanges[0].body);
  EXPECT_EQ(body["auth_code"], "abc");
  const std::string verifier = body["code_verifier"];
  // Ties the two halves of PKCE together: the challenge in the authorize URL must be the hash of
  // the verifier sent with the exchange.
  EXPECT_EQ(challenge_of(authorize_url_), base64url_of_sha256(verifier));
  EXPECT_EQ(authorize_url_.rfind(service_->base_url() + "/auth/v1/authorize?provider=google&", 0), 0u);
  EXPECT_TRUE(service_->violations().empty());
  // The port is closed once the flow has ended.
  EXPECT_EQ(http_get(port_of(authorize_url_), "/callback?code=x"), "connect failed");
  bool persisted = false;
  for (const auto& line : log_lines_) persisted |= line == "[oauth] persist_tokens ok; flow complete";
  EXPECT_TRUE(persisted);
  // The verifier is generated during the flow, so it is taken from the recorded exchange before
  // the logs are searched for it.
  expect_no_secret_in_logs({"oauth-access-secret", "oauth-rt-secret", verifier});
}

TEST_F(OauthFlowTest, ProviderErrorEndsTheFlowWithoutAnExchange) {
  auto result = flow("apple", browser("?error=access_denied"));
  browser_.join();
  EXPECT_EQ(result.error, std::optional<std::string>("Token exchange failed: access_denied"));
  EXPECT_EQ(page_.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  // The service saw no request at all, so an error in the callback ends the flow before the code
  // exchange.
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(focused_, 0);
  ASSERT_EQ(reports_->events().size(), 1u);
  EXPECT_EQ(reports_->events()[0].failure, "token_exchange");
}

TEST_F(OauthFlowTest, ExchangeRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The cases are a refused grant, a 200 without an access token whose quoted body is redacted,
  // and a 403 that names the API key and so becomes a configuration error.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant"})", "Token exchange failed: supabase returned 400 Bad Request: {\"error\":\"invalid_grant\"}"},
      {200, R"({"refresh_token":"rt-leak-secret"})",
       "Token exchange failed: parse response: missing field `access_token` \u2014 body={\"refresh_token\":\"[REDACTED]\"}"},
      {403, "Invalid API key", "auth_config_invalid: This build's account configuration is invalid. Your password was not checked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service_->answer(FakeSigninService::kPkce, c.status, c.body);
    auto result = flow("email", browser("?code=abc"));
    // Joining inside the loop is required: assigning a new thread to browser_ while the old one is
    // joinable would end the process.
    browser_.join();
    EXPECT_EQ(result.error, std::optional<std::string>(c.error));
    EXPECT_FALSE(stored("session_token"));
  }
  expect_no_secret_in_logs({"rt-leak-secret"});
}

TEST_F(OauthFlowTest, RefusedBeforeAnythingIsOpened) {
  OauthHooks hooks;
  bool opened = false;
  hooks.open_browser = [&](const std::string&) -> std::expected<void, std::string> {
    opened = true;
    return {};
  };
  // The capital letter makes the provider unknown, and the check has to come before the browser is
  // opened.
  auto result = flow("Google", hooks);
  EXPECT_EQ(result.error, std::optional<std::string>("Unsupported provider: Google"));
  EXPECT_FALSE(opened);
}

TEST_F(OauthFlowTest, BrowserFailureClosesThePort) {
  OauthHooks hooks;
  hooks.open_browser = [this](const std::string& url) -> std::expected<void, std::string> {
    // The URL is kept before the hook fails, because the test needs its port to prove that the
    // listener has gone.
    authorize_url_ = url;
    return std::unexpected(std::string("no browser"));
  };
  auto result = flow("google", hooks);
  EXPECT_EQ(result.error, std::optional<std::string>("Failed to open browser: no browser"));
  EXPECT_EQ(http_get(port_of(authorize_url_), "/callback?code=x"), "connect failed");
}

TEST_F(OauthFlowTest, CancelWhileTheBrowserOpensIsKept) {
  OauthHooks hooks;
  hooks.open_browser = [this](const std::string&) -> std::expected<void, std::string> {
    // The cancel arrives before the flow has begun to wait, so it has to be remembered until then;
    // if it were lost, the flow would wait for a callback that never comes.
    cancel_->cancel_oauth_flow();
    return {};
  };
  auto result = flow("google", hooks);
  EXPECT_EQ(to_json(result).dump(), R"({"ok":false,"error":"Sign-in cancelled"})");
  // A cancel by the user is returned as an error but not reported as a failure.
  EXPECT_TRUE(reports_->events().empty());
  // The slot is empty again: a later cancel does nothing.
  cancel_->cancel_oauth_flow();
}

TEST_F(OauthFlowTest, NoCallbackWithinTheLimitTimesOut) {
  common::ManualClock clock;
  OauthHooks hooks;
  hooks.clock = &clock;
  hooks.open_browser = [&](const std::string&) -> std::expected<void, std::string> {
    // The wait starts after this returns; a timer registered at 300 s fires once the clock gets there.
    browser_ = std::thread([&clock] {
      while (clock.waiting_count() == 0) std::this_thread::yield();
      // Advancing only after a waiter has registered matters: a timer set after the jump would
      // count from the new time and not fire. The manual clock lets the five-minute limit pass
      // without a real wait.
      clock.advance(kOauthCallbackLimit);
    });
    return {};
  };
  auto result = flow("google", hooks);
  // The thread may still be leaving the clock's advance: it ends before the clock goes.
  if (browser_.joinable()) browser_.join();
  EXPECT_EQ(result.error, std::optional<std::string>("OAuth flow timed out after 5 minutes"));
}

}  // namespace
}  // namespace vellumo::core::auth::signin
