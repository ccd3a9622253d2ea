#include "src/core/auth/records/account_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/src/core/records/record_test_support.h"

namespace vellumo::core::auth::records {
namespace {

using layer::read_text;
using layer::to_compact;
using namespace layer::testing;

TEST(AccountRecords, ReadWriteRoundTrips) {
  expect_round_trip<ScopedTokenResponse>(
      R"({"access_token":"t","token_type":"Bearer","expires_in":900,"scope":"agent:messages","desktop_features":{"other":[1],"vudod_keep_alive":true}})");
  expect_round_trip<StoredConnection>(
      R"({"provider":"github","access_token":"a","refresh_token":"r","expires_at":18446744073709551615,"scopes":["repo","user"],"account_id":null,"account_name":"Ann"})");
  expect_round_trip<ProviderConfig>(
      R"({"provider":"p","api_key":null,"api_keys":[],"base_url":"https://x","custom_headers":[{"header":"X-A","value":"1"}],"models":["m1","m2"]})");
  expect_round_trip<ProxyConfig>(
      R"({"url":"http://proxy:8080","username":"u","password":"p","no_proxy":["localhost"],"ignore_ssl":false})");
  expect_round_trip<ScopedTokenCommandIpc>(
      R"({"args":["\\\\.\\pipe\\vellumo-kerrowin-1"],"command":"/opt/kerrowin","refreshIntervalMs":60000,"timeoutMs":null})");
}

TEST(AccountRecords, ReadErrors) {
  EXPECT_EQ(error_text<ScopedTokenResponse>(R"(["a","Bearer",900,"agent:messages"])"),
            "invalid length 4, expected struct ScopedTokenResponse with 5 elements at line 1 column 35");
  EXPECT_EQ(error_text<ScopedTokenResponse>(
                R"({"access_token":"a","token_type":"Bearer","expires_in":-1,"scope":"s"})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 57");
  EXPECT_EQ(error_text<ScopedTokenResponse>(
                R"({"access_token":"a","token_type":"Bearer","expires_in":1.5,"scope":"s"})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 58");
  EXPECT_EQ(error_text<ScopedTokenResponse>(R"({"access_token":"a","access_token":"b"})"),
            "duplicate field `access_token` at line 1 column 34");
  EXPECT_EQ(error_text<ScopedTokenResponse>(R"(null)"),
            "invalid type: null, expected struct ScopedTokenResponse at line 1 column 4");
  EXPECT_EQ(error_text<SupabaseTokenResponse>("[]"),
            "invalid length 0, expected struct SupabaseTokenResponse with 3 elements at line 1 column 2");
  EXPECT_EQ(error_text<StoredConnection>(R"(["p","a","r",5,[]])"),
            "invalid length 5, expected struct StoredConnection with 7 elements at line 1 column 18");
  EXPECT_EQ(value_error_text<RegisterProviderRequest>(R"({"provider":"p","custom_headers":[]})"),
            "missing field `models`");
  EXPECT_EQ(value_error_text<RegisterProviderRequest>(R"({"provider":"p","models":[]})"),
            "missing field `custom_headers`");
  EXPECT_EQ(value_error_text<RegisterProviderRequest>(
                R"({"provider":"p","models":[],"custom_headers":[{"header":"h"}]})"),
            "missing field `value`");
  EXPECT_EQ(value_error_text<ScopedTokenCommandIpc>(R"({"args":"x","command":"c"})"),
            "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(value_error_text<ProxyConfig>(R"({"url":"u","ignore_ssl":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
}

TEST(AccountRecords, ScopedTokenKeepAlive) {
  const std::string base = R"("access_token":"a","token_type":"Bearer","expires_in":900,"scope":"agent:messages")";
  struct Case {
    std::string extra;
    bool keep_alive;
  };
  for (const Case& c : {Case{"", false}, Case{R"(,"desktop_features":null)", false},
                        Case{R"(,"desktop_features":[true])", false},
                        Case{R"(,"desktop_features":{"vudod_keep_alive":"true"})", false},
                        Case{R"(,"desktop_features":{"vudod_keep_alive":false})", false},
                        Case{R"(,"desktop_features":{"vudod_keep_alive":true})", true}}) {
    auto token = read_text<ScopedTokenResponse>("{" + base + c.extra + "}");
    ASSERT_TRUE(token) << c.extra << ": " << token.error().text();
    EXPECT_EQ(token->keep_alive(), c.keep_alive) << c.extra;
  }
  auto zero = read_text<ScopedTokenResponse>(
      R"({"access_token":"a","token_type":"Bearer","expires_in":0,"scope":"s"})");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->desktop_features);
  auto array = read_text<ScopedTokenResponse>(R"(["a","Bearer",900,"agent:messages",null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->scope, "agent:messages");
}

TEST(AccountRecords, OptionalTrailingValues) {
  auto one = read_text<SupabaseTokenResponse>(R"(["tok"])");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->access_token, "tok");
  EXPECT_FALSE(one->refresh_token);
  EXPECT_FALSE(one->expires_in);
  auto object = read_text<SupabaseTokenResponse>(R"({"access_token":"tok","user":{"id":1}})");
  ASSERT_TRUE(object);
  EXPECT_FALSE(object->refresh_token);
  auto request = layer::read_value<RegisterProviderRequest>(
      layer::Json::parse(R"({"provider":"p","custom_headers":[],"models":["m"]})"));
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->api_keys.empty());
  EXPECT_FALSE(request->api_key);
}

TEST(AccountRecords, HelperRequestWire) {
  auto mint = read_text<HelperRequestWire>(R"({"method":"mint"})");
  ASSERT_TRUE(mint);
  EXPECT_EQ(mint->method.value, "mint");
  EXPECT_EQ(error_text<HelperRequestWire>(R"({"method":"mint","extra":1})"),
            "unknown field `extra`, expected `method` at line 1 column 24");
  EXPECT_EQ(error_text<HelperRequestWire>("{}"), "missing field `method` at line 1 column 2");
  EXPECT_EQ(error_text<HelperRequestWire>(R"({"method":"m\u0069nt"})"),
            "invalid type: string \"mint\", expected a borrowed string at line 1 column 21");
}

TEST(AccountRecords, Writers) {
  EXPECT_EQ(to_compact(PasswordFlowResult{true, std::nullopt, std::nullopt, std::nullopt}),
            R"({"ok":true,"error":null})");
  EXPECT_EQ(to_compact(PasswordFlowResult{false, "offline", "network", NetErrorKind::connect_timeout}),
            R"({"ok":false,"error":"offline","errorCode":"network","netErrorKind":"connect_timeout"})");
  EXPECT_EQ(to_compact(PasswordResetResult{true, std::nullopt, std::nullopt}),
            R"({"ok":true,"error":null,"retry_after_secs":null})");
  EXPECT_EQ(to_compact(PasswordResetResult{false, "slow down", 42}),
            R"({"ok":false,"error":"slow down","retry_after_secs":42})");
  EXPECT_EQ(to_compact(RefreshResult{false, "denied", true, std::nullopt}),
            R"({"ok":false,"error":"denied","denied":true})");
  EXPECT_EQ(to_compact(OauthFlowResult{true, std::nullopt}), R"({"ok":true,"error":null})");
  EXPECT_EQ(to_compact(SupabaseConfigStatus::ok), R"("ok")");
  EXPECT_EQ(to_compact(SupabaseConfigStatus::project_mismatch), R"("project_mismatch")");
  EXPECT_EQ(supabase_config_log_line(SupabaseConfigStatus::missing_or_placeholder),
            "[auth-config] Supabase anon key is missing_or_placeholder: sign-in, sign-up and "
            "session refresh will fail in this build");
  EXPECT_EQ(supabase_config_log_line(SupabaseConfigStatus::ok), "");
  EXPECT_EQ(to_compact(RelayKeyIpcResult{true, "k", std::nullopt, std::nullopt}),
            R"({"ok":true,"key":"k","error":null})");
  EXPECT_EQ(to_compact(RelayKeyIpcResult{false, std::nullopt, "no session", "no_session"}),
            R"({"ok":false,"key":null,"error":"no session","error_code":"no_session"})");
  EXPECT_EQ(to_compact(VudodLaunchIpcResult{true, "1.ab", std::nullopt}),
            R"({"ok":true,"launch":"1.ab"})");
  EXPECT_EQ(to_compact(Registration{"linux", "0.1.0", "x86_64"}),
            R"({"os":"linux","app_version":"0.1.0","arch":"x86_64"})");
}

TEST(AccountRecords, StoredConnectionRules) {
  StoredConnection connection{"p", "a", "r", 100, {"s"}, std::nullopt, std::nullopt};
  const std::string text = to_compact(connection);
  EXPECT_NE(text.find(R"("account_id":null)"), std::string::npos);
  auto back = read_text<StoredConnection>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, connection);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(connection_expires_at(1000, 3600), 4600u);
  EXPECT_EQ(connection_expires_at(1000, kMax - 10), kMax);
  EXPECT_FALSE(connection_needs_renewal(connection, 39));
  EXPECT_TRUE(connection_needs_renewal(connection, 40));
}

TEST(AccountRecords, GrantedScopes) {
  RawTokenResponse both;
  both.scope = "a b";
  both.scopes = std::vector<std::string>{"x"};
  EXPECT_EQ(both.granted_scopes(), std::vector<std::string>{"x"});
  RawTokenResponse spaced;
  spaced.scope = "read write";
  EXPECT_EQ(spaced.granted_scopes(), (std::vector<std::string>{"read", "write"}));
  auto refusal = read_text<RawTokenResponse>(R"({"error":"invalid_grant"})");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->error, "invalid_grant");
  EXPECT_FALSE(refusal->access_token);
}

}  // namespace
}  // namespace vellumo::core::auth::records
