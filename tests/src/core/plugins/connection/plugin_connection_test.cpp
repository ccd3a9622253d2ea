/*
 * Checks the connection rules that need neither network nor listener: provider lookup, error
 * texts, reading token and userinfo replies, the stored record's format, and the status shown for
 * each plugin. The tests feed literal inputs to plain functions and compare the results, so they
 * can run in any order. Storage appears only in the listing test, as a reader lambda over a local
 * map.
 */
#include "src/core/plugins/connection/plugin_connection.h"

#include <gtest/gtest.h>

#include <map>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::plugins {
namespace {

using enum ConnectionErrorKind;

TEST(ConnectionProvider, OnlyRobloxAndNeverAtThePlaceholders) {
  // The trailing slash on the base URL is deliberate: the endpoint must still come out with a
  // single slash before "oauth".
  auto provider = lookup_oauth_provider("roblox", "https://oauth.example/", "1234567890123456789");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->token_endpoint, "https://oauth.example/oauth/v1/token");
  EXPECT_EQ(provider->callback_ports, (std::vector<std::uint16_t>{8976, 8977, 8978, 8979}));
  EXPECT_EQ(provider->scopes, (std::vector<std::string>{"openid", "profile", "asset:read", "asset:write"}));
  // Provider names are matched case-sensitively.
  EXPECT_FALSE(lookup_oauth_provider("Roblox", "https://oauth.example", "1234567890123456789"));
  EXPECT_FALSE(lookup_oauth_provider("roblox", "https://oauth.placeholder.invalid", "1234567890123456789"));
  EXPECT_FALSE(lookup_oauth_provider("roblox", "https://oauth.example", "0000000000000000000"));
}

TEST(ConnectionErrors, CodesAndTexts) {
  EXPECT_EQ(connection_error_code(needs_setup), "connection_needs_setup");
  // The detail string is appended to a fixed text for this kind, so a caller may pass a system
  // error, as here, or the list of ports tried. The timeout text stands alone without a detail.
  EXPECT_EQ(connection_error_text({loopback_bind_failed, "Address already in use (os error 98)"}),
            "Plugin connection could not bind callback ports: Address already in use (os error 98)");
  EXPECT_EQ(connection_error_text({timeout, {}}), "Plugin connection flow timed out after 5 minutes");
}

TEST(TokenReplies, Table) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    TokenGrantKind grant;
    std::optional<ConnectionErrorKind> error;
  };
  // The same invalid_grant means different things: on a refresh the user has to set the connection
  // up again, on an exchange just that attempt failed. Status 503 wins over a body that holds a
  // usable token, and a 200 still fails when the token is empty or the expiry is missing.
  const std::vector<Case> cases = {
      {"invalid_grant on exchange", 200, R"({"error":"invalid_grant"})", TokenGrantKind::authorization_code, token_exchange_failed},
      {"invalid_grant on refresh", 400, R"({"error":"invalid_grant"})", TokenGrantKind::refresh, needs_setup},
      {"temporarily_unavailable", 400, R"({"error":"temporarily_unavailable"})", TokenGrantKind::refresh, temporarily_unavailable},
      {"400 not json", 400, "nope", TokenGrantKind::refresh, token_exchange_failed},
      {"503 any body", 503, R"({"access_token":"a","expires_in":5})", TokenGrantKind::refresh, temporarily_unavailable},
      {"429", 429, "", TokenGrantKind::refresh, temporarily_unavailable},
      {"empty token", 200, R"({"access_token":"","expires_in":5})", TokenGrantKind::refresh, token_exchange_failed},
      {"no expiry", 200, R"({"access_token":"a"})", TokenGrantKind::refresh, token_exchange_failed},
      {"good", 200, R"({"access_token":"a","refresh_token":"r","expires_in":5})", TokenGrantKind::refresh, std::nullopt},
  };
  for (const auto& c : cases) {
    auto grant = parse_token_response(c.status, c.body, c.grant);
    // A case without an error kind expects a parsed grant.
    if (!c.error) {
      ASSERT_TRUE(grant) << c.name;
      EXPECT_EQ(grant->refresh_token, "r");
    } else {
      ASSERT_FALSE(grant) << c.name;
      EXPECT_EQ(grant.error().kind, *c.error) << c.name;
    }
  }
  // When both forms are present, the "scopes" array wins over the "scope" string. This reply has
  // no refresh token and still parses; refusing such a grant is left to the connection flow.
  auto both = parse_token_response(200, R"({"access_token":"a","expires_in":1,"scopes":["x"],"scope":"y z"})",
                                   TokenGrantKind::authorization_code);
  EXPECT_EQ(both->scopes, std::vector<std::string>{"x"});
  // The double space must not produce an empty scope between the two names.
  auto split = parse_token_response(200, R"({"access_token":"a","expires_in":1,"scope":"openid  profile"})",
                                    TokenGrantKind::authorization_code);
  EXPECT_EQ(split->scopes, (std::vector<std::string>{"openid", "profile"}));
  auto none = parse_token_response(200, R"({"access_token":"a","expires_in":1})", TokenGrantKind::authorization_code);
  // Scopes that were not sent stay unset, which callers can tell apart from an empty list.
  EXPECT_FALSE(none->scopes);
}

// The parser has no error result: a bad status or an unusable value just leaves the fields empty,
// which fits a flow that can connect without an account.
TEST(UserInfoReplies, NumbersBecomeTextNegativesAreDropped) {
  auto info = parse_userinfo_response(200, R"({"sub":12345,"preferred_username":"ann"})");
  EXPECT_EQ(info.account_id, "12345");
  EXPECT_EQ(info.account_name, "ann");
  EXPECT_FALSE(parse_userinfo_response(200, R"({"sub":-1})").account_id);
  EXPECT_FALSE(parse_userinfo_response(401, R"({"sub":"x"})").account_id);
}

TEST(StoredConnections, RoundTripStatusAndRefreshRule) {
  StoredConnection stored{"roblox", "access", "refresh", 1000, {"openid"}, "42", std::nullopt};
  const std::string text = serialize_stored_connection(stored);
  // Pins the stored text exactly, key order included. An absent account name is written as null
  // rather than left out.
  EXPECT_EQ(text,
            R"({"provider":"roblox","access_token":"access","refresh_token":"refresh","expires_at":1000,"scopes":["openid"],"account_id":"42","account_name":null})");
  EXPECT_EQ(parse_stored_connection(text), stored);
  // A record lacking its tokens is rejected as a whole instead of being filled with defaults.
  EXPECT_FALSE(parse_stored_connection(R"({"provider":"roblox"})"));
  EXPECT_EQ(plugin_connection_key("demo"), "plugin:demo:__connection");
  EXPECT_EQ(plugin_connection_key("Demo").error(), "invalid plugin id");

  // A refresh is due from 60 seconds before expiry: with expiry at 1000 the boundary is 940, so
  // 939 is still early.
  EXPECT_FALSE(connection_refresh_due(stored, 939));
  EXPECT_TRUE(connection_refresh_due(stored, 940));
  // Ten seconds remain, so a refresh is due. Computing now + 60 in 64 bits would wrap round to 49
  // and wrongly look early.
  EXPECT_TRUE(connection_refresh_due(StoredConnection{.expires_at = UINT64_MAX}, UINT64_MAX - 10));

  const ConnectionDeclaration declaration{"ROBLOX", "Roblox", "roblox", std::nullopt};
  auto status = build_connection_status(declaration, stored);
  EXPECT_TRUE(status.connected);
  ASSERT_TRUE(status.account);
  EXPECT_EQ(status.account->id, "42");
  // Without a refresh token the connection counts as not connected, and the account is withheld
  // although the record still holds id 42.
  stored.refresh_token.clear();
  status = build_connection_status(declaration, stored);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(status.account);
  stored.refresh_token = "r";
  // The record must also belong to the provider the manifest declares; a usable token from another
  // one does not count.
  stored.provider = "other";
  EXPECT_FALSE(build_connection_status(declaration, stored).connected);
}

TEST(ConnectionListing, DeclaredConnectionsWithTheirState) {
  const std::string connection = R"("connection":{"name":"ROBLOX","label":"Roblox","provider":"roblox"})";
  // Only alpha and delta can be listed: beta declares no connection, Gamma's upper-case letter
  // makes its id invalid, and the last entry does not parse. The bad entries are skipped without
  // stopping the listing, and the order is kept.
  const std::vector<std::string> manifests = {
      R"({"id":"alpha",)" + connection + "}",
      R"({"id":"beta"})",
      R"({"id":"Gamma",)" + connection + "}",
      R"({"id":"delta",)" + connection + "}",
      "not json",
  };
  // Alpha's access token expired at second 1, yet it is listed as connected: the status takes no
  // clock, and the refresh token is what matters.
  std::map<std::string, std::string> stored = {
      {"plugin:alpha:__connection", serialize_stored_connection({"roblox", "a", "r", 1, {}, std::nullopt, "ann"})}};
  ConnectionReader reader = [&](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    // A read failure, unlike a missing key, has to be reported, while delta still appears in the
    // list as not connected.
    if (key == "plugin:delta:__connection") return std::unexpected(std::string("read failed"));
    auto it = stored.find(std::string(key));
    if (it == stored.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  };
  // Has to exist before the listing call, so that the report made during it is recorded.
  logging::ScopedRecordingSink reports;
  auto listed = list_plugin_connections(manifests, &reader);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "alpha");
  EXPECT_TRUE(listed[0].connection.connected);
  EXPECT_EQ(listed[0].connection.account->name, "ann");
  EXPECT_EQ(listed[1].id, "delta");
  EXPECT_FALSE(listed[1].connection.connected);
  ASSERT_FALSE(reports.events().empty());
  EXPECT_EQ(reports.events().back().failure, "connection_storage_failed");

  // A null reader means there is no store: the declared connections are still listed, but none as
  // connected.
  auto without_store = list_plugin_connections(manifests, nullptr);
  ASSERT_EQ(without_store.size(), 2u);
  EXPECT_FALSE(without_store[0].connection.connected);
}

TEST(ClaimText, StringsAndNonNegativeIntegers) {
  // An empty string is a valid claim and stays "", while booleans, fractions, negatives, objects
  // and JSON null give nothing. The literal 12345 is held as a signed integer, whereas the library
  // parses the same digits from text as unsigned, so both number types have to be accepted.
  const std::vector<std::pair<nlohmann::json, std::optional<std::string>>> cases = {
      {nlohmann::json(12345), "12345"},
      {nlohmann::json("12345"), "12345"},
      {nlohmann::json(""), ""},
      {nlohmann::json(true), std::nullopt},
      {nlohmann::json::object(), std::nullopt},
      {nlohmann::json(-3), std::nullopt},
      {nlohmann::json(1.5), std::nullopt},
      {nlohmann::json(nullptr), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(claim_text(&value), expected) << value.dump();
  }
  // A null pointer stands for a claim that is absent, as opposed to the JSON null in the table.
  EXPECT_EQ(claim_text(nullptr), std::nullopt);
}

}  // namespace
}  // namespace vellumo::core::plugins
