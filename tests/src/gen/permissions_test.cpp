#include "src/gen/permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "common/base64/base64.h"

namespace vellumo::gen {
namespace {

constexpr std::string_view kLocalPage = "vellumo://localhost/index.html";
constexpr std::string_view kDevPage = "http://127.0.0.1:1420/x";

const ResolvedPermissions& permissions() {
  static const ResolvedPermissions built = [] {
    auto result = build_resolved_permissions();
    EXPECT_TRUE(result.has_value()) << result.error();
    return std::move(*result);
  }();
  return built;
}

// One grant written as the tables of the documentation write it.
struct Grant {
  bool remote;
  std::string window;
  std::optional<std::uint64_t> scope;
};

std::vector<Grant> grants_of(std::string_view key) {
  std::vector<Grant> out;
  auto entry = permissions().allowed.find(key);
  if (entry == permissions().allowed.end()) return out;
  for (const auto& grant : entry->second) {
    out.push_back(Grant{grant.origin == CommandGrant::Origin::kRemote, grant.windows.at(0), grant.scope_id});
  }
  return out;
}

bool same(const std::vector<Grant>& a, const std::vector<Grant>& b) {
  return std::ranges::equal(a, b, [](const Grant& x, const Grant& y) {
    return x.remote == y.remote && x.window == y.window && x.scope == y.scope;
  });
}

const std::vector<Grant> kFiveGrantSet = {{false, "main", {}},
                                          {true, "main", {}},
                                          {false, "logs-app-window", {}},
                                          {false, "logs-window-local-api-server", {}},
                                          {false, "system-monitor-window", {}}};
const std::vector<Grant> kTwoGrantSet = {{false, "main", {}}, {true, "main", {}}};
const std::vector<Grant> kMonitorSet = {{false, "main", {}}, {true, "main", {}}, {false, "system-monitor-window", {}}};

TEST(PermissionTable, CountsAndShapes) {
  const auto& table = permissions();
  EXPECT_EQ(table.allowed.size(), 143u);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.check_app_commands);

  std::size_t grants = 0, local = 0, remote = 0;
  std::set<std::uint64_t> scope_ids;
  const std::set<std::string> windows = {"main", "logs-app-window", "logs-window-local-api-server",
                                         "system-monitor-window"};
  for (const auto& [key, list] : table.allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_GE(key.size(), 14u) << key;
    EXPECT_LE(key.size(), 41u) << key;
    EXPECT_GE(list.size(), 1u) << key;
    EXPECT_LE(list.size(), 8u) << key;
    for (const auto& grant : list) {
      ++grants;
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_TRUE(windows.contains(grant.windows[0])) << key;
      EXPECT_TRUE(grant.webviews.empty());
      if (grant.origin == CommandGrant::Origin::kRemote) {
        ++remote;
        ASSERT_TRUE(grant.remote);
        EXPECT_EQ(grant.remote->text, "http://*");
      } else {
        ++local;
        EXPECT_FALSE(grant.remote);
      }
      if (grant.scope_id) scope_ids.insert(*grant.scope_id);
    }
  }
  EXPECT_EQ(grants, 599u);
  EXPECT_EQ(local, 454u);
  EXPECT_EQ(remote, 145u);
  EXPECT_EQ(scope_ids, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));

  // The grant sets: 94 keys with the five-grant set, 34 with the two-grant set, 3 with the
  // monitor set, 12 with grants of their own.
  std::size_t five = 0, two = 0, monitor = 0;
  for (const auto& [key, list] : table.allowed) {
    auto listed = grants_of(key);
    five += same(listed, kFiveGrantSet);
    two += same(listed, kTwoGrantSet);
    monitor += same(listed, kMonitorSet);
  }
  EXPECT_EQ(five, 94u);
  EXPECT_EQ(two, 34u);
  EXPECT_EQ(monitor, 3u);
}

TEST(PermissionTable, KeysStandInByteOrder) {
  const auto& table = permissions();
  std::vector<std::string> keys;
  for (const auto& [key, list] : table.allowed) keys.push_back(key);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  // The generated rows themselves, unsigned byte by byte, the shorter key first.
  auto rows = detail::permission_key_rows();
  ASSERT_EQ(rows.size(), 143u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(std::ranges::lexicographical_compare(rows[i - 1].key, rows[i].key, [](char a, char b) {
      return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    })) << rows[i - 1].key << " before " << rows[i].key;
  }
  EXPECT_EQ(keys.front(), "plugin:app|bundle_type");
  auto at = [&](std::string_view key) { return std::ranges::find(keys, key) - keys.begin(); };
  EXPECT_LT(at("plugin:deep-link|get_current"), at("plugin:event|emit"));
  EXPECT_LT(at("plugin:event|emit"), at("plugin:event|emit_to"));
  EXPECT_EQ(keys.back(), "plugin:window|toggle_maximize");
}

TEST(PermissionTable, RowsAsDocumented) {
  EXPECT_TRUE(same(grants_of("plugin:http|fetch"),
                   {{false, "main", 3}, {true, "main", 3}, {false, "system-monitor-window", 10}}));
  EXPECT_TRUE(same(grants_of("plugin:http|fetch_send"),
                   {{false, "main", 6}, {true, "main", 6}, {false, "system-monitor-window", 13}}));
  EXPECT_TRUE(same(grants_of("plugin:shell|execute"), {{false, "main", 1}, {false, "main", 7}, {true, "main", 7}}));
  EXPECT_TRUE(same(grants_of("plugin:shell|spawn"), {{false, "main", 2}}));
  EXPECT_TRUE(same(grants_of("plugin:opener|open_path"), {{false, "main", 9}, {true, "main", 9}}));
  EXPECT_TRUE(same(grants_of("plugin:opener|open_url"), {{false, "main", {}},
                                                         {true, "main", {}},
                                                         {false, "main", {}},
                                                         {true, "main", {}},
                                                         {false, "main", 8},
                                                         {true, "main", 8}}));
  EXPECT_TRUE(same(grants_of("plugin:updater|check"),
                   {{false, "main", {}}, {true, "main", {}}, {false, "main", {}}, {true, "main", {}}}));
  const std::vector<Grant> eight = {{false, "main", {}},
                                    {true, "main", {}},
                                    {false, "logs-app-window", {}},
                                    {false, "logs-app-window", {}},
                                    {false, "logs-window-local-api-server", {}},
                                    {false, "logs-window-local-api-server", {}},
                                    {false, "system-monitor-window", {}},
                                    {false, "system-monitor-window", {}}};
  for (std::string_view key : {"plugin:event|listen", "plugin:webview|get_all_webviews", "plugin:window|get_all_windows"}) {
    EXPECT_TRUE(same(grants_of(key), eight)) << key;
  }
  EXPECT_TRUE(same(grants_of("plugin:window|set_as_windows_menu_for_nsapp"), {}));  // a menu command, not window
  EXPECT_TRUE(same(grants_of("plugin:menu|set_as_windows_menu_for_nsapp"), kFiveGrantSet));
  EXPECT_TRUE(same(grants_of("plugin:window|scene_identifier"), kFiveGrantSet));
  EXPECT_TRUE(same(grants_of("plugin:store|get_store"), kTwoGrantSet));
  EXPECT_TRUE(same(grants_of("plugin:shell|stdin_write"), kTwoGrantSet));
  EXPECT_TRUE(same(grants_of("plugin:window|toggle_maximize"), kTwoGrantSet));
  EXPECT_TRUE(same(grants_of("plugin:hardware|get_system_usage"), kMonitorSet));
}

TEST(CommandScopes, EntriesAsDocumented) {
  const auto& table = permissions();
  ASSERT_EQ(table.command_scopes.size(), 13u);
  EXPECT_EQ(table.command_scopes.begin()->first, 1u);
  EXPECT_EQ(table.command_scopes.rbegin()->first, 13u);
  for (const auto& [id, scope] : table.command_scopes) EXPECT_TRUE(scope.deny.empty()) << id;

  const std::string agent = "$RESOURCE/" + std::string(kAgentProgramRelativePath);
  EXPECT_EQ(kAgentProgramRelativePath, "resources/vudod-package/bin/vudod");
  EXPECT_EQ(table.command_scopes.at(1).allow,
            (std::vector<ScopeValue>{{{"name", "vudod-package"}, {"cmd", agent}, {"args", {"--version"}}}}));
  EXPECT_EQ(table.command_scopes.at(2).allow,
            (std::vector<ScopeValue>{
                {{"name", "vudod-package"}, {"cmd", agent}, {"args", {"app-server", "--listen", "stdio://"}}}}));
  const std::vector<ScopeValue> any_http = {{{"url", "https://*:*"}}, {{"url", "http://*:*"}}};
  for (std::uint64_t id : {3, 4, 5, 6, 10, 11, 12, 13}) EXPECT_EQ(table.command_scopes.at(id).allow, any_http) << id;

  const auto& seven = table.command_scopes.at(7).allow;
  ASSERT_EQ(seven.size(), 2u);
  EXPECT_EQ(seven[0].dump(), R"({"args":["-c",{"validator":"^pkill -P \\d+( 2>/dev/null)?$"}],"cmd":"sh","name":"sh"})");
  EXPECT_EQ(seven[1].dump(), R"({"args":["/F","/T","/PID",{"validator":"^\\d+$"}],"cmd":"taskkill","name":"taskkill"})");

  const auto& eight = table.command_scopes.at(8).allow;
  ASSERT_EQ(eight.size(), 4u);
  EXPECT_EQ(eight[0]["url"], "https://*");
  EXPECT_EQ(eight[1]["url"], "http://127.0.0.1:*");
  EXPECT_EQ(eight[2]["url"], "http://0.0.0.0:*");
  const std::string cursor = eight[3]["url"];
  EXPECT_TRUE(cursor.find("/mcp/install[?]name=vellumo&config=") != std::string::npos) << cursor;
  EXPECT_TRUE(cursor.ends_with("config=*"));
  EXPECT_EQ(table.command_scopes.at(9).allow,
            (std::vector<ScopeValue>{{{"path", "$APPDATA/claude-desktop/vellumo.mcpb"}}}));

  ASSERT_EQ(table.global_scopes.size(), 1u);
  const auto& opener = table.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<ScopeValue>{
                              {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
}

TEST(CommandScopes, JoinedInGrantOrder) {
  auto joined = command_scope(permissions(), std::vector<std::uint64_t>{1, 7});
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->allow.size(), 3u);
  EXPECT_EQ(joined->allow[0]["args"], ScopeValue({"--version"}));
  EXPECT_EQ(joined->allow[1]["name"], "sh");
  EXPECT_EQ(joined->allow[2]["name"], "taskkill");
  auto none = command_scope(permissions(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->allow.empty() && none->deny.empty());
  auto missing = command_scope(permissions(), std::vector<std::uint64_t>{3, 99});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing command scope for key 99");
}

// ---------------------------------------------------------------------------------------------
// The check of one call.

struct CallCase {
  std::string_view command;
  std::string_view window;
  std::string_view page;
  // The attached grants' scope ids (grants without one skipped) and how many grants matched,
  // or nothing for a refusal.
  std::optional<std::vector<std::uint64_t>> scope_ids;
  std::size_t grants = 0;
};

TEST(CheckCommand, AdmitsOrRefusesByWindowAndPage) {
  using Ids = std::vector<std::uint64_t>;
  const std::optional<Ids> refused;
  const CallCase cases[] = {
      {"plugin:http|fetch", "main", kLocalPage, Ids{3}, 1},
      {"plugin:http|fetch", "main", kDevPage, Ids{3}, 1},
      {"plugin:http|fetch", "system-monitor-window", kLocalPage, Ids{10}, 1},
      {"plugin:http|fetch", "logs-app-window", kLocalPage, refused},
      {"plugin:http|fetch", "main", "http://example.com/", refused},
      {"plugin:http|fetch", "system-monitor-window", kDevPage, refused},
      {"plugin:shell|spawn", "main", kLocalPage, Ids{2}, 1},
      {"plugin:shell|spawn", "main", kDevPage, refused},
      {"plugin:shell|spawn", "logs-app-window", kLocalPage, refused},
      {"plugin:shell|execute", "main", kLocalPage, Ids{1, 7}, 2},
      {"plugin:shell|execute", "main", kDevPage, Ids{7}, 1},
      {"plugin:store|get", "main", kLocalPage, Ids{}, 1},
      {"plugin:store|get", "logs-app-window", kLocalPage, refused},
      {"plugin:window|close", "system-monitor-window", kLocalPage, refused},
      {"plugin:window|minimize", "system-monitor-window", kLocalPage, refused},
      {"plugin:window|set_focus", "system-monitor-window", kLocalPage, Ids{}, 1},
      {"plugin:event|listen", "logs-app-window", kLocalPage, Ids{}, 2},
      {"plugin:opener|open_url", "main", kLocalPage, Ids{8}, 3},
      {"plugin:opener|open_url", "main", kDevPage, Ids{8}, 3},
      {"plugin:updater|check", "main", kDevPage, Ids{}, 2},
      {"plugin:deep-link|get_current", "system-monitor-window", kLocalPage, Ids{}, 1},
      // A window under another label gets no plug-in command.
      {"plugin:app|version", "other-window", kLocalPage, refused},
      // Names are compared byte for byte.
      {"plugin:HTTP|fetch", "main", kLocalPage, refused},
      {"plugin:http|fetchx", "main", kLocalPage, refused},
      {"plugin:shell|open_terminal", "main", kLocalPage, refused},
      // The program's own commands: from a local page in any window, without the table; from a
      // remote page never.
      {"get_settings", "main", kLocalPage, Ids{}, 0},
      {"get_settings", "whatever-window", kLocalPage, Ids{}, 0},
      {"get_settings", "main", kDevPage, refused},
      {"get_settings", "main", "http://example.com/", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.command << " from " << c.window << " at " << c.page);
    auto admission = check_command(permissions(), c.command, c.window, c.page);
    if (!c.scope_ids) {
      ASSERT_FALSE(admission);
      EXPECT_EQ(admission.error(), "Command " + std::string(c.command) + " not allowed by ACL");
      continue;
    }
    ASSERT_TRUE(admission) << admission.error();
    EXPECT_EQ(admission->scope_ids(), *c.scope_ids);
    EXPECT_EQ(admission->grants.size(), c.grants);
    EXPECT_EQ(admission->consulted, c.command.starts_with("plugin:"));
  }
}

TEST(CheckCommand, RemotePagesAreNarrowedToTheLoopbackDevelopmentServers) {
  struct Case {
    std::string_view page;
    bool admitted;
  } cases[] = {
      {"http://127.0.0.1:1420/x", true},
      {"http://127.0.0.1:1421/", true},
      {"http://localhost:1420/index.html?a=1#b", true},
      {"http://LOCALHOST:1421", true},
      {"http://example.com/", false},
      {"http://example.com:1420/", false},
      {"https://127.0.0.1:1420/", false},  // "http://*" never admits https
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:1422/", false},
      {"http://127.0.0.1:14200/", false},
      {"http://127.0.0.1:1420@example.com/", false},
      {"http://[::1]:1420/", false},
      {"http://0.0.0.0:1420/", false},
      {"vellumo://localhost.example/", false},
      {"data:text/html,<p>", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto admission = check_command(permissions(), "plugin:os|arch", "main", c.page);
    EXPECT_EQ(admission.has_value(), c.admitted);
    // The remote grant alone, never the local one.
    if (admission) {
      EXPECT_EQ(admission->grants.at(0)->origin, CommandGrant::Origin::kRemote);
    }
  }
}

TEST(CheckCommand, OnlyTheApplicationsOwnOriginIsLocal) {
  EXPECT_TRUE(is_local_page("vellumo://localhost/index.html"));
  EXPECT_TRUE(is_local_page("vellumo://localhost"));
  EXPECT_TRUE(is_local_page("VELLUMO://LocalHost/a?b#c"));
  EXPECT_FALSE(is_local_page("vellumo://localhost:8080/"));
  EXPECT_FALSE(is_local_page("vellumo://other/"));
  EXPECT_FALSE(is_local_page("http://localhost/"));
  EXPECT_FALSE(is_local_page("vellumo://user@localhost/"));
  EXPECT_FALSE(is_local_page("http://127.0.0.1:1420/"));
}

TEST(UrlPattern, ConstructorStringForms) {
  auto any = parse_url_pattern("http://*");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->scheme, "http");
  EXPECT_EQ(any->host, "*");
  EXPECT_FALSE(any->port);
  EXPECT_EQ(any->path, "*");
  auto port = parse_url_pattern("http://*:1420/");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->port, 1420);
  for (std::string_view bad : {"*", "://x", "http://", "http://h:99999", "http://h/?q", "http://u@h"}) {
    EXPECT_FALSE(parse_url_pattern(bad)) << bad;
  }
}

TEST(Glob, WholeTextMatching) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  } cases[] = {
      {"main", "main", true},         {"main", "main2", false},     {"main", "Main", false},
      {"*", "", true},                {"*", "a/b/.c", true},        {"a*c", "abbbc", true},
      {"a*c", "abbb", false},         {"?", "x", true},             {"?", "", false},
      {"[?]x", "?x", true},           {"[?]x", "ax", false},        {"[a-c]z", "bz", true},
      {"[!a-c]z", "bz", false},       {"[!a-c]z", "dz", true},      {"a[", "a[", true},
      {"https://*", "https://x/y", true},
      {"cursor://h/mcp/install[?]name=vellumo&config=*", "cursor://h/mcp/install?name=vellumo&config=e30=", true},
      {"cursor://h/mcp/install[?]name=vellumo&config=*", "cursor://h/mcp/install?name=other&config=e30=", false},
      {"*a*a*a*a*b", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// ---------------------------------------------------------------------------------------------
// Plug-in settings.

TEST(PluginSettings, SchemesAndUpdater) {
  unsetenv("VELLUMO_UPDATE_MANIFEST_HOST");
  unsetenv("VELLUMO_UPDATE_PUBLIC_KEY");
  PluginSettings settings = build_plugin_settings();
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings.at("deep-link"), (ScopeValue{{"desktop", {{"schemes", {"vellumo", "vellumoapp"}}}}}));
  const auto& updater = settings.at("updater");
  EXPECT_EQ(updater.size(), 3u);  // endpoints, pubkey, windows: nothing else
  EXPECT_EQ(updater["windows"], (ScopeValue{{"installMode", "passive"}}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/version/latestV2.json")) << endpoint;
  const std::string key = updater["pubkey"];
  EXPECT_EQ(key.size(), 152u);
  auto decoded = common::base64_decode(key);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->starts_with("untrusted comment: minisign public key ")) << *decoded;
  EXPECT_EQ(std::ranges::count(*decoded, '\n'), 2);
  EXPECT_EQ(update_endpoints(settings), std::vector<std::string>{endpoint});
}

TEST(PluginSettings, ManifestHostAndKeyAreSettings) {
  setenv("VELLUMO_UPDATE_MANIFEST_HOST", "http://127.0.0.1:5555/", 1);
  setenv("VELLUMO_UPDATE_PUBLIC_KEY", "a2V5", 1);
  PluginSettings settings = build_plugin_settings();
  unsetenv("VELLUMO_UPDATE_MANIFEST_HOST");
  unsetenv("VELLUMO_UPDATE_PUBLIC_KEY");
  EXPECT_EQ(update_endpoints(settings), std::vector<std::string>{"http://127.0.0.1:5555/version/latestV2.json"});
  EXPECT_EQ(settings.at("updater")["pubkey"], "a2V5");
}

TEST(PluginSettings, UpdateEndpointsTakeTextMembersOnly) {
  PluginSettings settings;
  EXPECT_TRUE(update_endpoints(settings).empty());
  settings["updater"] = {{"endpoints", "https://x/version/latestV2.json"}};
  EXPECT_TRUE(update_endpoints(settings).empty());
  settings["updater"] = {{"endpoints", {1}}};
  EXPECT_TRUE(update_endpoints(settings).empty());
  settings["updater"] = {{"endpoints", {1, nullptr, "https://a/", {{"x", 1}}, "https://b/"}}};
  EXPECT_EQ(update_endpoints(settings), (std::vector<std::string>{"https://a/", "https://b/"}));
}

// ---------------------------------------------------------------------------------------------
// The framework's check over the tables.

TEST(PermissionCheck, AdmittedCallsCarryTheirScopeIds) {
  using platform::webview::Application;
  using platform::webview::CommandRequest;
  using platform::webview::Json;
  using platform::webview::Responder;
  Application app({});
  app.set_permission_check(permission_check(permissions()));
  std::vector<std::uint64_t> seen;
  bool reached = false;
  ASSERT_TRUE(app.register_plugin({"shell", {}, {}, [&](Application&, const CommandRequest& request, Responder responder) {
                                     reached = true;
                                     seen = request.scope_ids;
                                     responder.resolve(nullptr);
                                     return true;
                                   }}));
  auto call = [&](std::string page, std::string origin) {
    CommandRequest request;
    request.command = "plugin:shell|execute";
    request.window_label = "main";
    request.page_url = std::move(page);
    request.origin = std::move(origin);
    auto answer = std::make_shared<std::pair<bool, std::string>>();
    app.invoke(std::move(request), Responder("plugin:shell|execute", [answer](bool ok, std::string json) {
                 *answer = {ok, std::move(json)};
               }));
    return *answer;
  };
  EXPECT_EQ(call("vellumo://localhost/index.html", "vellumo://localhost"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 7}));
  reached = false;
  EXPECT_EQ(call("http://example.com/", "http://example.com"),
            std::make_pair(false, Json("Command plugin:shell|execute not allowed by ACL").dump()));
  EXPECT_FALSE(reached);
  // Only the origin known (the page address left empty): judged by the origin.
  EXPECT_EQ(call("", "http://127.0.0.1:1420"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{7}));
}

}  // namespace
}  // namespace vellumo::gen
