/*
 * Runs the plugin connection flow end to end with its outside world replaced by lambdas over
 * fixture fields: the secret store, the token and userinfo calls, and the browser. The callback
 * listener stays real, on loopback ports 8976 to 8979, so two runs at once on one host would
 * compete for them. A fixture test sets the canned replies, usually calls browse(), then blocks in
 * start() until the flow answers. The browser runs on its own thread, which has to be joined
 * before its pages are read. URL building, callback parsing and base64url are checked as plain
 * functions without the fixture.
 */
#include "src/core/plugins/connect/connection_flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "tests/fakes/loopback/loopback_socket.h"
#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

using Json = nlohmann::json;
using tests::archive::TempFolder;
using tests::plugins::write_files;

// The context's clock always returns this value, so expiry times compare exactly: an expires_in of
// 3600 is stored as 1003600.
constexpr std::uint64_t kNow = 1'000'000;

std::string http_get(std::uint16_t port, const std::string& target) {
  return tests::fakes::http_get_on_loopback(port, target, "localhost");
}

// A socket listening on 127.0.0.1:`port`, holding it taken; -1 when it could not.
int take_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const int reuse = 1;  // earlier flows' closed connections may linger on the port
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  // listen() runs after a successful bind() only. A failed socket() also ends here, because bind()
  // on -1 fails. On success the caller owns the descriptor and has to close it to free the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the value still percent-encoded, or an empty string when the parameter is absent.
// Matching the separator and the '=' along with the name keeps "code_challenge" from matching
// "code_challenge_method".
std::string query_value(const std::string& url, const std::string& name) {
  auto at = url.find("&" + name + "=");
  if (at == std::string::npos) at = url.find("?" + name + "=");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  // For the last parameter find() gives npos; npos - at is still a huge count, which substr cuts
  // at the end of the string.
  return url.substr(at, url.find('&', at) - at);
}

// Computes the expected PKCE challenge with OpenSSL, independently of base64url_32, so the two can
// be checked against each other.
std::string base64url_of_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock also writes a terminating NUL,
  // so the buffer needs at least 45 bytes. The returned length leaves out the NUL; dropping the
  // single '=' then gives 43 characters.
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof(digest))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

OAuthProvider test_provider() { return *lookup_oauth_provider("roblox", "https://oauth.example", "1234567890123456789"); }

// Scopes are joined by %20 rather than '+', and the colons and slashes inside values are escaped
// too.
TEST(PluginAuthorizeUrl, CarriesEncodedScopesRedirectAndState) {
  const auto provider = test_provider();
  const auto redirect = build_redirect_uri(provider, 8976);
  EXPECT_EQ(redirect, "http://localhost:8976/callback");
  EXPECT_EQ(build_plugin_authorize_url(provider, redirect, "CH", "ST"),
            "https://oauth.example/oauth/v1/authorize?response_type=code&client_id=1234567890123456789"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8976%2Fcallback&scope=openid%20profile%20asset%3Aread%20asset%3Awrite"
            "&code_challenge=CH&code_challenge_method=S256&state=ST");
}

TEST(PluginCallbackRequest, AnswersAndOutcomes) {
  struct Case {
    std::string target;
    int status;
    std::optional<PluginCallbackOutcome> outcome;
  };
  const PluginConnectionError mismatch{ConnectionErrorKind::state_mismatch, {}};
  const PluginConnectionError invalid{ConnectionErrorKind::callback_invalid, {}};
  // State is judged before the code: a missing or different state is a mismatch even with a code
  // present, while a right state without a code is invalid. An error_description alone rejects the
  // request even beside a code. For repeated parameters the last one wins, so state=X&state=S
  // passes and code=1&code=2 gives "2". An empty code is still a success here, and the path is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"/callback?code=abc&state=S", 200, PluginCallbackOutcome("abc")},
      {"/callback?code=&state=S", 200, PluginCallbackOutcome("")},
      {"/callback?error=access_denied&state=S", 400, std::unexpected(invalid)},
      {"/callback?error_description=x&state=S&code=a", 400, std::unexpected(invalid)},
      {"/callback?code=abc", 400, std::unexpected(mismatch)},
      {"/callback?code=abc&state=T", 400, std::unexpected(mismatch)},
      {"/callback?state=S", 400, std::unexpected(invalid)},
      {"/callback?code=a%2Bb+c&state=S", 200, PluginCallbackOutcome("a+b c")},
      {"/callback?state=X&state=S&code=1&code=2", 200, PluginCallbackOutcome("2")},
      {"/Callback?code=abc&state=S", 404, std::nullopt},
      {"/other", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    auto handled = handle_oauth_callback_request(c.target, "/callback", "S");
    EXPECT_EQ(handled.answer.status, c.status) << c.target;
    // An empty optional means the request was not a callback at all, which differs from a callback
    // that ended in an error.
    EXPECT_EQ(handled.outcome, c.outcome) << c.target;
    if (c.status == 404) { EXPECT_EQ(handled.answer.body, "Not found"); }
    if (c.status == 200) { EXPECT_NE(handled.answer.body.find("Account connected"), std::string::npos); }
    if (c.status == 400) { EXPECT_NE(handled.answer.body.find("Connection failed"), std::string::npos); }
  }
}

class ConnectionFlow : public ::testing::Test {
 protected:
  // "conn" declares a connection and "plain" does not, so the precondition test can tell an
  // installed plugin without a connection from a missing one.
  void SetUp() override {
    write_files(root(), {});
    write_files(root() / "conn", {{"plugin.json", R"({"id":"conn","handler":"handler.py",)"
                                                  R"("connection":{"name":"ROBLOX","label":"Roblox","provider":"roblox"}})"},
                                 {"handler.py", "x"}});
    write_files(root() / "plain", {{"plugin.json", R"({"id":"plain","handler":"handler.py"})"}, {"handler.py", "x"}});
  }
  // A failed ASSERT returns from the test early, and destroying a std::thread that is still
  // joinable terminates the process. Tests that joined already make this a no-op.
  void TearDown() override { join_browser(); }
  void join_browser() {
    if (browser.joinable()) browser.join();
  }
  std::filesystem::path root() const { return temp.path() / "plugins"; }

  // The lambdas capture the fixture and read its fields when called, so a test may change the
  // replies or fail_removal after building a context. The returned context must not outlive the
  // fixture.
  ConnectionFlowContext context() {
    ConnectionFlowContext c;
    c.plugins_root = root();
    c.store = ConnectionStore{
        [this](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
          // The flow runs on the runtime's threads, not on the test thread, hence the lock around
          // the shared map.
          std::lock_guard lock(mutex);
          auto it = secrets.find(std::string(key));
          // An absent key is a success holding nullopt; the error side is kept for a store that
          // could not be read.
          if (it == secrets.end()) return std::optional<std::string>{};
          return std::optional<std::string>(it->second);
        },
        [this](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          secrets[std::string(key)] = std::string(value);
          return {};
        },
        [this](std::string_view key) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          // Checked before the erase, so a refused removal leaves the record in place.
          if (fail_removal) return std::unexpected(std::string("denied"));
          secrets.erase(std::string(key));
          return {};
        }};
    c.post_form = [this](std::string url, std::vector<std::pair<std::string, std::string>> form)
        -> asio::awaitable<std::expected<FormReply, std::string>> {
      // Holding the lock in a coroutine is fine here because there is no co_await between taking
      // it and co_return, so it is never held across a suspension.
      std::lock_guard lock(mutex);
      posted_url = url;
      posted = form;
      co_return token_reply;
    };
    c.get_with_bearer = [this](std::string, std::string token) -> asio::awaitable<std::expected<FormReply, std::string>> {
      bearer = token;
      co_return userinfo_reply;
    };
    c.open_browser = [this](const std::string& url) -> std::expected<void, std::string> {
      authorize_url = url;
      ++opened;
      // The hook runs inside open_browser, before the flow gets its result back; the cancel test
      // relies on this.
      if (on_open) on_open(url);
      return {};
    };
    c.oauth_url = "https://oauth.example";
    c.oauth_client_id = "1234567890123456789";
    c.cancel = cancel;
    c.now_seconds = [] { return kNow; };
    return c;
  }

  // A browser that follows the redirect with each of `queries` in turn ("{state}" is replaced by
  // the flow's state).
  void browse(std::vector<std::string> queries) {
    // The queries are copied into the hook because it runs after browse() has returned.
    on_open = [this, queries](const std::string& url) {
      const std::string state = query_value(url, "state");
      const auto redirect = query_value(url, "redirect_uri");
      // The redirect is still encoded, as in http%3A%2F%2Flocalhost%3A8976%2Fcallback, so the last
      // "%3A" stands before the port, and stoi stops at the '%' after 8976.
      const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind("%3A") + 3)));
      // The requests wait for the flow's replies, so they get a thread of their own and the hook
      // can return to the flow. Join the earlier thread before starting another flow: assigning
      // over a joinable std::thread terminates the process. The pages vector has no lock and may
      // be read after the join only.
      browser = std::thread([this, port, state, queries] {
        for (auto query : queries) {
          if (auto at = query.find("{state}"); at != std::string::npos) query.replace(at, 7, state);
          pages.push_back(http_get(port, "/callback" + query));
        }
      });
    };
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine finishes on the runtime; get() rethrows an
    // exception that escaped it.
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }
  std::expected<records::Json, records::Json> start(const std::string& id) {
    // The temporary context lives until the end of this full expression, and run() blocks, so it
    // outlasts the flow.
    return run(start_plugin_connection(context(), id));
  }
  std::expected<void, std::string> disconnect(const std::string& id) {
    return run(disconnect_plugin_connection(context(), id));
  }

  TempFolder temp;
  common::async::Runtime runtime{2, "connect-test"};
  std::mutex mutex;
  std::map<std::string, std::string> secrets;
  bool fail_removal = false;
  // Complete replies by default, so a test overrides just the one whose failure it examines.
  std::expected<FormReply, std::string> token_reply =
      FormReply{200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"scope":"openid profile"})"};
  std::expected<FormReply, std::string> userinfo_reply = FormReply{200, R"({"sub":12345,"preferred_username":"builder"})"};
  std::string posted_url;
  std::vector<std::pair<std::string, std::string>> posted;
  std::string bearer;
  std::string authorize_url;
  int opened = 0;
  std::function<void(const std::string&)> on_open;
  std::thread browser;
  std::vector<std::string> pages;
  // Shared with the contexts built by context(), so a test can cancel a flow that is already
  // running.
  std::shared_ptr<ConnectionCancel> cancel = std::make_shared<ConnectionCancel>();
};

TEST_F(ConnectionFlow, CodeIsExchangedAndTheRecordStored) {
  browse({"?code=abc&state={state}"});
  auto answer = start("conn");
  join_browser();
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(answer->dump(),
            R"({"name":"ROBLOX","label":"Roblox","provider":"roblox","connected":true,"account":{"id":"12345","name":"builder"}})");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(pages[0].find("Account connected"), std::string::npos);
  EXPECT_EQ(posted_url, "https://oauth.example/oauth/v1/token");
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(posted[1], (std::pair<std::string, std::string>{"client_id", "1234567890123456789"}));
  EXPECT_EQ(posted[2], (std::pair<std::string, std::string>{"code", "abc"}));
  EXPECT_EQ(posted[3].first, "code_verifier");
  // Ties the two halves of PKCE together: the hash of the verifier posted to the token endpoint
  // must equal the challenge sent earlier in the authorize URL.
  EXPECT_EQ(query_value(authorize_url, "code_challenge"), base64url_of_sha256(posted[3].second));
  EXPECT_EQ(posted[4], (std::pair<std::string, std::string>{"redirect_uri", "http://localhost:8976/callback"}));
  EXPECT_EQ(bearer, "at");
  auto stored = parse_stored_connection(secrets.at("plugin:conn:__connection"));
  ASSERT_TRUE(stored);
  // The scope text is split into a list, and the numeric sub 12345 is stored as text.
  EXPECT_EQ(*stored, (StoredConnection{"roblox", "at", "rt", kNow + 3600, {"openid", "profile"}, "12345", "builder"}));
  // The callback port is closed once the flow has ended.
  EXPECT_EQ(http_get(8976, "/callback?code=x"), "connect failed");
}

// The first callback decides the flow. Nothing is asserted about the second request's page, as the
// listener may be gone by then. The empty posted list shows that the code was never exchanged.
TEST_F(ConnectionFlow, WrongStateFirstEndsTheFlowEvenWhenTheRightOneFollows) {
  browse({"?code=abc&state=forged", "?code=abc&state={state}"});
  auto answer = start("conn");
  join_browser();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["code"], "connection_state_mismatch");
  EXPECT_EQ(answer.error()["message"], "Plugin connection callback state mismatch");
  EXPECT_EQ(pages.at(0).rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(secrets.empty());
}

// The token reply has status 200 but no refresh token. The flow has to notice this before it
// writes, or the working record from an earlier connection would be lost.
TEST_F(ConnectionFlow, NoRefreshTokenStoresNothingAndKeepsTheEarlierRecord) {
  secrets["plugin:conn:__connection"] = "earlier";
  token_reply = FormReply{200, R"({"access_token":"at","expires_in":3600})"};
  browse({"?code=abc&state={state}"});
  auto answer = start("conn");
  join_browser();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["code"], "connection_token_exchange_failed");
  EXPECT_EQ(secrets.at("plugin:conn:__connection"), "earlier");
}

TEST_F(ConnectionFlow, TokenEndpointFailuresMapToTheirCodes) {
  struct Case {
    std::expected<FormReply, std::string> reply;
    std::string code;
  };
  // No reply and a 503 count as temporary, so trying again makes sense. A 200 whose body carries
  // an error is a final refusal of this code.
  const std::vector<Case> cases = {
      {std::unexpected(std::string("connection refused")), "connection_temporarily_unavailable"},
      {FormReply{503, "{}"}, "connection_temporarily_unavailable"},
      {FormReply{200, R"({"error":"invalid_grant"})"}, "connection_token_exchange_failed"},
  };
  for (const auto& c : cases) {
    token_reply = c.reply;
    browse({"?code=abc&state={state}"});
    auto answer = start("conn");
    join_browser();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error()["code"], c.code);
  }
  EXPECT_TRUE(secrets.empty());
}

// The account is an optional extra: when userinfo fails, the answer leaves the key out instead of
// failing the connection.
TEST_F(ConnectionFlow, UserinfoFailureStillConnectsWithoutAccount) {
  userinfo_reply = std::unexpected(std::string("reset"));
  browse({"?code=abc&state={state}"});
  auto answer = start("conn");
  join_browser();
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["connected"].get<bool>());
  EXPECT_FALSE(answer->contains("account"));
}

TEST_F(ConnectionFlow, TakenPortsMoveTheRedirectToTheNextFree) {
  const int first = take_port(8976);
  const int second = take_port(8977);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  browse({"?code=abc&state={state}"});
  auto answer = start("conn");
  join_browser();
  EXPECT_TRUE(answer);
  EXPECT_EQ(query_value(authorize_url, "redirect_uri"), "http%3A%2F%2Flocalhost%3A8978%2Fcallback");

  // The finished flow's own listener on 8978 is let go on its runtime a moment after the answer.
  int third = take_port(8978);
  // Retries for at most 200 times 10 ms, about two seconds, and stops as soon as the bind
  // succeeds.
  for (int i = 0; i < 200 && third < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    third = take_port(8978);
  }
  const int fourth = take_port(8979);
  ASSERT_GE(third, 0);
  ASSERT_GE(fourth, 0);
  // The first flow opened the browser once; resetting the count lets the check below show that the
  // refused flow opened none.
  opened = 0;
  auto refused = start("conn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()["code"], "connection_loopback_bind_failed");
  EXPECT_EQ(refused.error()["message"], "Plugin connection could not bind callback ports: 8976, 8977, 8978, 8979");
  EXPECT_EQ(opened, 0);
  for (int fd : {first, second, third, fourth}) ::close(fd);
}

TEST_F(ConnectionFlow, CancelEndsTheWaitingFlow) {
  cancel->cancel_plugin_connection();  // nothing runs: no effect
  // The cancel arrives while the flow is running and has already handed out its URL. No browser
  // thread is started, so nothing needs joining.
  on_open = [this](const std::string&) { cancel->cancel_plugin_connection(); };
  auto answer = start("conn");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["code"], "connection_cancelled");
  EXPECT_EQ(answer.error()["message"], "Plugin connection flow was cancelled");
  EXPECT_EQ(http_get(8976, "/callback?code=x"), "connect failed");
}

TEST_F(ConnectionFlow, NoRedirectWithinTheLimitTimesOut) {
  common::ManualClock clock;
  // start() builds its own context, so this test makes one by hand to set the clock. The clock is
  // a local that the context points to, which works because run() blocks until the flow ends.
  auto timed = context();
  timed.clock = &clock;
  // The flow ending some other way (a stray request to the fixed port) ends the wait too.
  std::atomic<bool> ended{false};
  on_open = [this, &clock, &ended](const std::string&) {
    // Waits until something sleeps on the manual clock before moving it; advancing earlier could
    // let the wait begin from the later time and never expire. The five minutes pass without real
    // waiting.
    browser = std::thread([&clock, &ended] {
      while (clock.waiting_count() == 0 && !ended.load()) std::this_thread::yield();
      if (!ended.load()) clock.advance(kConnectionCallbackLimit);
    });
  };
  auto answer = run(start_plugin_connection(timed, "conn"));
  // Must come before the join: if the flow ended without sleeping on the clock, the thread would
  // spin forever without this flag.
  ended.store(true);
  join_browser();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["code"], "connection_timeout");
  EXPECT_EQ(answer.error()["message"], "Plugin connection flow timed out after 5 minutes");
}

// Start and disconnect apply the same checks and texts, but start wraps the message in JSON with a
// code while disconnect returns the bare string. An upper-case letter or a hyphen makes an id
// invalid.
TEST_F(ConnectionFlow, PreconditionsAnswerTheirMessages) {
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Conn", "invalid plugin id"},
      {"co-nn", "invalid plugin id"},
      {"missing", "Plugin is not installed or its manifest is invalid"},
      {"plain", "Plugin does not declare a connection"},
  };
  for (const auto& c : cases) {
    auto answer = start(c.id);
    ASSERT_FALSE(answer) << c.id;
    EXPECT_EQ(answer.error()["code"], "connection_precondition_failed");
    EXPECT_EQ(answer.error()["message"], c.message) << c.id;
    auto gone = disconnect(c.id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), c.message);
  }
  auto no_store = context();
  no_store.store.reset();
  auto answer = run(start_plugin_connection(no_store, "conn"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["message"], "Secure storage failed to initialize. Restart Vellumo.");
  // Covers the table above as well: none of the refused starts got as far as the browser.
  EXPECT_EQ(opened, 0);
}

TEST_F(ConnectionFlow, PlaceholderProviderIsNeverContacted) {
  auto placeholder = context();
  placeholder.oauth_url = "https://oauth.placeholder.invalid";
  auto answer = run(start_plugin_connection(placeholder, "conn"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["code"], "connection_provider_unsupported");
  EXPECT_EQ(opened, 0);
}

// Removing an absent record counts as success, so disconnecting twice is harmless. When the store
// refuses, its own text "denied" is replaced by a general message and the record survives.
TEST_F(ConnectionFlow, DisconnectRemovesTheRecord) {
  EXPECT_TRUE(disconnect("conn"));  // nothing stored
  secrets["plugin:conn:__connection"] = serialize_stored_connection({"roblox", "at", "rt", kNow, {}, {}, {}});
  EXPECT_TRUE(disconnect("conn"));
  EXPECT_TRUE(secrets.empty());
  EXPECT_TRUE(posted.empty());  // the provider has no revocation endpoint

  secrets["plugin:conn:__connection"] = "kept";
  fail_removal = true;
  auto failed = disconnect("conn");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Plugin connection storage is unavailable");
  EXPECT_EQ(secrets.at("plugin:conn:__connection"), "kept");
}

TEST(Base64Url32, KnownValuesAndAlphabet) {
  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(base64url_32(zeros), std::string(43, 'A'));

  std::array<std::uint8_t, 32> ones{};
  ones.fill(0xFF);
  // 32 bytes are 256 bits: 42 characters carry 252 of them and the last carries the other 4,
  // padded with two zero bits. For all ones that is 111100, or 60, which is '8'.
  EXPECT_EQ(base64url_32(ones), std::string(42, '_') + "8");

  std::array<std::uint8_t, 32> counting{};
  // The cast wraps modulo 256, giving 250, 31, 68 and so on. As 37 is odd, all 32 bytes differ.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 37 + 250);
  const std::string text = base64url_32(counting);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);

  // Bytes 0xfb 0xff 0xbf encode as "-_-_" in the URL-safe alphabet.
  std::array<std::uint8_t, 32> mixed{};
  mixed[0] = 0xFB;
  mixed[1] = 0xFF;
  mixed[2] = 0xBF;
  EXPECT_EQ(base64url_32(mixed).substr(0, 4), "-_-_");
}

}  // namespace
}  // namespace vellumo::core::plugins
