/*
 * Runs the plugin registry against a TLS server inside the test process. Release serves a route
 * table from the server's thread while the test's thread drives the io_context, so both sides
 * reach the table under a mutex. RegistryInstall builds on it: serve_bundle signs, zips and lists
 * a plugin, and install takes it through catalogue, download and unpack into a temporary data
 * folder. Routes are published before a fetch starts, because catalogue and signature are set in
 * two separate steps and must agree. Entry filtering and merging are tested without a server.
 */
#include "src/core/plugins/registry/plugin_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock/clock.h"
#include "tests/common/async/async_test_support.h"
#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/src/core/plugins/support/tls_fake_server.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins {
namespace {

namespace fs = std::filesystem;
using common::async::testing::run_on;
using tests::archive::read_file;
using tests::archive::TempFolder;
using tests::archive::write_zip;
using tests::plugins::TestPublisher;
using tests::plugins::TlsFakeServer;
using tests::plugins::TlsResponse;
using tests::plugins::write_signed_plugin;

// One key pair for the whole program: catalogues and plugins are signed with it, and the contexts
// below carry its public half unless a test passes another key.
const TestPublisher& publisher() {
  static const TestPublisher instance;
  return instance;
}

// Values are pasted in unescaped, so they must hold no quotes or backslashes. extra is raw JSON
// members without a leading comma, which is added here.
std::string entry_json(const std::string& id, const std::string& url, const std::string& sha, std::uint64_t size,
                       const std::string& extra = "") {
  std::string text = R"({"id":")" + id + R"(","name":"N","version":"1.0.0","description":"D","publisher":"P",)"
                     R"("official":false,"sizeBytes":)" + std::to_string(size) + R"(,"bundleUrl":")" + url +
                     R"(","bundleSha256":")" + sha + R"(","requirements":[])";
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

std::string catalog_json(const std::vector<std::string>& entries) {
  std::string text = R"({"schemaVersion":1,"plugins":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]}";
}

// The release storage: routes by path, everything else 404.
class Release : public ::testing::Test {
 protected:
  Release()
      : server_([this](const std::string& path) {
          // Called before the lock is taken, so a slow answer does not keep the test's thread out
          // of the routes.
          if (server_handler_delay_) server_handler_delay_();
          std::lock_guard hold(routes_mutex_);
          auto it = routes_.find(path);
          return it == routes_.end() ? TlsResponse{404, "Not Found", {}, "missing"} : it->second;
        }) {}
  void publish_catalog(const std::string& text, bool send_length = true) {
    routes()[std::string(kCatalogPath)] = TlsResponse{200, "OK", {}, text, send_length};
    // The signature covers the exact text, padding included, and is served with a line break that
    // the reader has to tolerate.
    routes()[std::string(kCatalogSignaturePath)] = TlsResponse{200, "OK", {}, publisher().sign_hex(text) + "\n"};
  }
  RegistryContext context(std::string key = {}) {
    RegistryContext c;
    c.client = client_;
    c.release_url = server_.base_url();
    c.extra_trust_pem = server_.certificate_pem();
    c.publisher_key = key.empty() ? publisher().public_key_hex : key;
    return c;
  }
  std::expected<std::vector<CatalogEntry>, RegistryError> fetch(RegistryContext c) {
    return run_on(io_, fetch_verified_catalog(std::move(c)));
  }
  std::string url(const std::string& path) const { return server_.base_url() + path; }

  // The routes, held for one statement of the test's thread: the server's thread may still be
  // answering a request the client gave up (the other download of a pair that failed).
  struct HeldRoutes {
    // The lock travels with the object and is released when the temporary dies at the end of the
    // statement. Two calls of routes() in one statement would lock the same mutex twice on one
    // thread, which std::mutex does not allow.
    std::unique_lock<std::mutex> hold;
    std::map<std::string, TlsResponse>& map;
    std::map<std::string, TlsResponse>* operator->() { return &map; }
    TlsResponse& operator[](const std::string& path) { return map[path]; }
  };
  HeldRoutes routes() { return HeldRoutes{std::unique_lock(routes_mutex_), routes_}; }

  // Declared ahead of server_ because members are destroyed in reverse order: the server goes
  // before the mutex, the routes and the callback that its handler uses.
  std::mutex routes_mutex_;
  std::map<std::string, TlsResponse> routes_;
  // Runs on the server's thread before each request is answered.
  std::function<void()> server_handler_delay_;
  // A clock the server's thread may move (it outlives the server).
  common::ManualClock clock_;
  TlsFakeServer server_;
  boost::asio::io_context io_;
  // Built on the executor of io_, so it has to follow io_ here and be destroyed before it.
  std::shared_ptr<utils::http_client::HttpClient> client_ = utils::http_client::HttpClient::create(io_.get_executor());
};

TEST_F(Release, CatalogueSizeLimitWithAndWithoutAnnouncedLength) {
  std::string exact = catalog_json({});
  // JSON allows trailing spaces, so padding brings the text to the exact limit without changing
  // what it says.
  exact.append(kMaxCatalogBytes - exact.size(), ' ');
  // With an announced length the excess is visible in the head; without one it shows when the body
  // is counted. Both must give the same answer.
  for (bool send_length : {true, false}) {
    publish_catalog(exact, send_length);
    auto accepted = fetch(context());
    ASSERT_TRUE(accepted) << send_length << " " << registry_error_code(accepted.error());
    EXPECT_TRUE(accepted->empty());
    // The longer text gets its own valid signature, leaving the extra byte as the ground for
    // refusal.
    publish_catalog(exact + " ", send_length);
    auto refused = fetch(context());
    ASSERT_FALSE(refused) << send_length;
    EXPECT_EQ(refused.error(), RegistryError::catalog_too_large) << send_length;
  }
}

TEST_F(Release, SignatureCases) {
  const std::string text = catalog_json({});
  const std::string good = publisher().sign_hex(text);
  struct Case {
    const char* name;
    std::string signature;
    std::string served_catalog;
    std::optional<RegistryError> error;
  };
  // A good signature is 128 hex digits. Cutting one or adding two makes it malformed, while one
  // space after the catalogue leaves the signature well formed but no longer matching the bytes.
  // The last case consists of valid hex digits but is 1025 bytes long, and its size is what gets
  // reported.
  const std::vector<Case> cases = {
      {"trailing line break", good + "\r\n", text, std::nullopt},
      {"127 digits", good.substr(0, 127), text, RegistryError::catalog_signature_malformed},
      {"130 digits", good + "00", text, RegistryError::catalog_signature_malformed},
      {"not utf-8", std::string("\xff\xfe"), text, RegistryError::catalog_signature_malformed},
      {"changed catalogue", good, catalog_json({}) + " ", RegistryError::catalog_signature_invalid},
      {"too long", std::string(1025, 'a'), text, RegistryError::catalog_signature_too_large},
  };
  for (const auto& c : cases) {
    routes()[std::string(kCatalogPath)] = TlsResponse{200, "OK", {}, c.served_catalog};
    routes()[std::string(kCatalogSignaturePath)] = TlsResponse{200, "OK", {}, c.signature};
    auto result = fetch(context());
    if (!c.error) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << registry_error_code(result.error());
    }
  }
  // Both good documents are back in place, so the placeholder key alone causes the error.
  routes()[std::string(kCatalogSignaturePath)] = TlsResponse{200, "OK", {}, good};
  routes()[std::string(kCatalogPath)] = TlsResponse{200, "OK", {}, text};
  EXPECT_EQ(fetch(context(std::string(kPlaceholderPublisherKey))).error(), RegistryError::publisher_key_unusable);
}

TEST_F(Release, RedirectsMissingDocumentsAndPlaceholdersAreDownloadFailures) {
  publish_catalog(catalog_json({}));
  // The target serves the right catalogue and the signature would match it, so following the
  // redirect would succeed. The failure, and the count of zero below, show that it is not
  // followed.
  routes()[std::string(kCatalogPath)] = TlsResponse{302, "Found", {{"Location", url("/elsewhere")}}, ""};
  routes()["/elsewhere"] = TlsResponse{200, "OK", {}, catalog_json({})};
  EXPECT_EQ(fetch(context()).error(), RegistryError::catalog_download_failed);
  // Erasing the route turns the signature into a 404 while the catalogue is fine again, which
  // separates the two download errors.
  routes()->erase(std::string(kCatalogSignaturePath));
  routes()[std::string(kCatalogPath)] = TlsResponse{200, "OK", {}, catalog_json({})};
  EXPECT_EQ(fetch(context()).error(), RegistryError::catalog_signature_download_failed);
  const auto paths = server_.paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/elsewhere"), 0);

  // A placeholder release URL is refused without a request: the number of paths the server has
  // seen stays the same.
  const auto before = server_.paths().size();
  auto placeholder = context();
  placeholder.release_url = std::string(kReleaseUrlPlaceholder);
  EXPECT_EQ(fetch(placeholder).error(), RegistryError::catalog_download_failed);
  EXPECT_EQ(server_.paths().size(), before);
  auto no_client = context();
  no_client.client = nullptr;
  EXPECT_EQ(fetch(no_client).error(), RegistryError::registry_client_unavailable);
  // Without the extra trust root the self-signed release storage is not trusted.
  auto untrusted = context();
  untrusted.extra_trust_pem.clear();
  EXPECT_EQ(fetch(untrusted).error(), RegistryError::catalog_download_failed);
}

// The registry's time-out bounds one download as a whole, head and body, on the injected clock: a
// release storage that answers late and then trickles its body is cut when the total is spent,
// even though no single wait comes near the limit. The server's thread moves the clock: the head
// after `head_delay`, then one byte a second (pausing a little so that the client keeps up). Once
// the total has passed it holds the connection open until the client has given up on its own.
TEST_F(Release, TimeOutBoundsTheWholeDownload) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::seconds head_delay;
    std::size_t body_bytes;
    bool completes;
  };
  // On the manual clock the cases need 15 + 10 = 25, 20 + 20 = 40 and 0 + 40 = 40 seconds. The
  // second splits its time between head and body, so a limit applied to each part separately would
  // miss it.
  const std::vector<Case> cases = {
      {"within the total", 15s, 10, true},
      {"head and body past the total", 20s, 20, false},
      {"body alone past the total", 0s, 40, false},
  };
  auto& clock = clock_;
  for (const auto& c : cases) {
    // The cases share one clock that is not reset between them, so times are measured from here.
    const auto start = clock.monotonic_now();
    const std::string body(c.body_bytes, 'b');
    std::promise<void> gave_up;
    // Shared, because the pace callback that captures it is copied along with the response, and a
    // plain future cannot be copied.
    auto client_gave_up = gave_up.get_future().share();
    routes()["/slow"] = TlsResponse{200, "OK", {}, body};
    routes()["/slow"].pace = [&clock, start, client_gave_up](std::size_t) {
      if (clock.monotonic_now() - start >= kRegistryTimeout) {
        // Bounded in real time so that a client that does not give up cannot block the server's
        // thread forever.
        client_gave_up.wait_for(10s);
        return false;
      }
      std::this_thread::sleep_for(10ms);
      clock.advance(1s);
      return true;
    };
    // Holds a reference to c, so it is cleared after the answer, before the loop moves on.
    server_handler_delay_ = [&clock, &c] { clock.advance(c.head_delay); };
    auto timed = context();
    timed.clock = &clock;
    auto answer = common::async::testing::start_on(
        io_, download_limited(timed, url("/slow"), 1024, RegistryError::catalog_download_failed,
                              RegistryError::catalog_too_large));
    // An io_context that ran out of work in the previous case is stopped and would return at once;
    // restart lets it run handlers again.
    io_.restart();
    // A guard in real time, since the manual clock stands still if the transfer hangs. The 5 ms
    // slices let the loop recheck both the answer and the guard.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!common::async::testing::is_ready(answer) && std::chrono::steady_clock::now() < limit) {
      io_.run_one_for(5ms);
    }
    // Set before the ASSERT, so that a failing case still releases the server's thread from its
    // wait.
    gave_up.set_value();
    ASSERT_TRUE(common::async::testing::is_ready(answer)) << c.name;
    auto result = answer.get();
    server_handler_delay_ = nullptr;
    if (c.completes) {
      ASSERT_TRUE(result) << c.name << ": " << registry_error_code(result.error());
      EXPECT_EQ(*result, body) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), RegistryError::catalog_download_failed) << c.name;
      // The server stops moving the clock once the total is reached, so the time at the cut is
      // exactly the limit. This needs the head delay and the steps of one second to add up to it
      // without overshooting.
      EXPECT_EQ(clock.monotonic_now() - start, kRegistryTimeout) << c.name;
    }
  }
}

TEST(CatalogueEntries, FilterTable) {
  const UrlParts release{"https", "release.example", 443, false, false};
  const std::string sha(64, 'a');
  const std::string ok_url = "https://release.example/bundles/demo.zip";
  struct Case {
    const char* name;
    std::string entry;
    bool kept;
  };
  // The release is https on port 443, so writing :443 out names the same origin; another host,
  // port or scheme, or a user name in the URL, drops the entry. The digest must be in lower case.
  const std::vector<Case> cases = {
      {"good", entry_json("demo", ok_url, sha, 10), true},
      {"explicit 443", entry_json("demo", "https://release.example:443/b.zip", sha, 10), true},
      {"homepage", entry_json("demo", ok_url, sha, 10, R"("homepage":"https://demo.example")"), true},
      {"upper-case digest", entry_json("demo", ok_url, std::string(64, 'A'), 10), false},
      {"other host", entry_json("demo", "https://other.example/b.zip", sha, 10), false},
      {"port 8443", entry_json("demo", "https://release.example:8443/b.zip", sha, 10), false},
      {"user name", entry_json("demo", "https://user@release.example/b.zip", sha, 10), false},
      {"plain http", entry_json("demo", "http://release.example/b.zip", sha, 10), false},
      {"http homepage", entry_json("demo", ok_url, sha, 10, R"("homepage":"http://demo.example")"), false},
      {"bad id", entry_json("Demo", ok_url, sha, 10), false},
      {"no size", R"({"id":"demo","name":"N","version":"1","description":"D","publisher":"P","official":true,)"
                  R"("bundleUrl":"https://release.example/b.zip","bundleSha256":")" + sha + R"(","requirements":[]})", false},
  };
  for (const auto& c : cases) {
    // The good second entry shows that a bad one is dropped alone: 2 entries remain when the
    // tested one is kept, otherwise 1, and other is last both times.
    auto parsed = parse_catalog(catalog_json({c.entry, entry_json("other", ok_url, sha, 1)}), release);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->size(), c.kept ? 2u : 1u) << c.name;
    EXPECT_EQ(parsed->back().id, "other") << c.name;
  }
  EXPECT_EQ(parse_catalog(R"({"schemaVersion":2,"plugins":[]})", release).error(), RegistryError::catalog_schema_unsupported);
  EXPECT_EQ(parse_catalog(R"({"schemaVersion":1})", release).error(), RegistryError::catalog_malformed);
  EXPECT_EQ(parse_catalog("[]", release).error(), RegistryError::catalog_malformed);
}

TEST(CatalogueEntries, OnlyRealFoldersOfTheShippedPluginsAreKept) {
  TempFolder root;
  fs::create_directory(root.path() / "folder");
  std::ofstream(root.path() / "file") << "x";
  fs::create_directory_symlink(root.path() / "folder", root.path() / "folder-link");
  fs::create_directory_symlink(root.path() / "gone", root.path() / "dangling-link");
  struct Case {
    const char* name;
    bool kept;
  };
  for (const Case& c : {Case{"folder", true}, Case{"file", false}, Case{"folder-link", false},
                        Case{"dangling-link", false}}) {
    // A plain directory test follows links and would accept folder-link, so the link itself has to
    // be looked at.
    auto kept = keep_real_directory(fs::directory_entry(root.path() / c.name));
    EXPECT_EQ(kept.has_value(), c.kept) << c.name;
    if (kept) { EXPECT_EQ(kept->path(), root.path() / c.name); }
  }
  EXPECT_FALSE(keep_real_directory(fs::directory_entry(root.path() / "missing")));

  // A shipped plugin reached through a link is not listed, even with a good manifest.
  TempFolder app;
  const fs::path shipped = app.path() / "resources" / "plugins";
  write_signed_plugin(shipped / "polyhaven", publisher(), "polyhaven");
  // Signed just like the other plugin, so the link is what keeps it out of the list.
  write_signed_plugin(app.path() / "elsewhere" / "linked", publisher(), "linked");
  fs::create_directory_symlink(app.path() / "elsewhere" / "linked", shipped / "linked");
  const auto entries = list_shipped_catalog_entries(app.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "polyhaven");
}

TEST(CatalogueEntries, MergeKeepsTheFirstOfEachId) {
  auto entry = [](std::string id, bool bundled) {
    CatalogEntry e;
    e.id = std::move(id);
    e.bundled = bundled;
    return e;
  };
  // b is in both lists; the copy from the first stays, and the new id of the second follows: a, b,
  // c.
  auto merged = merge_catalog_entries({entry("a", true), entry("b", true)}, {entry("b", false), entry("c", false)});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[1].id, "b");
  EXPECT_TRUE(merged[1].bundled);
  EXPECT_EQ(merged[2].id, "c");
}

TEST_F(Release, CatalogueCommandMergesShippedPluginsAndKeepsThemOnFailure) {
  TempFolder app;
  const fs::path shipped = app.path() / "resources" / "plugins";
  write_signed_plugin(shipped / "polyhaven", publisher(), "polyhaven");
  write_signed_plugin(shipped / "zzlocal", publisher(), "zzlocal");
  // polyhaven is listed remotely too, with publisher P and a bundle URL. The checks below find
  // neither, so the shipped entry is used whole instead of being mixed with the remote one.
  publish_catalog(catalog_json({entry_json("polyhaven", url("/b.zip"), std::string(64, 'a'), 5),
                                entry_json("remote", url("/r.zip"), std::string(64, 'b'), 5)}));
  auto merged = run_on(io_, fetch_plugin_catalog(context(), app.path()));
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->plugins.size(), 3u);
  EXPECT_EQ(merged->plugins[0].id, "polyhaven");
  EXPECT_TRUE(merged->plugins[0].bundled);
  EXPECT_EQ(merged->plugins[0].publisher, "Vellumo");
  EXPECT_TRUE(merged->plugins[0].bundle_url.empty());
  EXPECT_GT(merged->plugins[0].size_bytes, 0u);
  EXPECT_EQ(merged->plugins[1].id, "zzlocal");
  EXPECT_EQ(merged->plugins[1].publisher, "Unknown");
  EXPECT_EQ(merged->plugins[2].id, "remote");
  EXPECT_FALSE(merged->remote_error);

  // With no routes both downloads fail. Shipped plugins are still returned along with the error
  // text; with nothing shipped, the same text becomes the failure of the command itself.
  routes()->clear();
  auto offline = run_on(io_, fetch_plugin_catalog(context(), app.path()));
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->plugins.size(), 2u);
  EXPECT_EQ(offline->remote_error, "The plugin catalog could not be downloaded.");
  TempFolder empty;
  auto failed = run_on(io_, fetch_plugin_catalog(context(), empty.path()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The plugin catalog could not be downloaded.");
}

class RegistryInstall : public Release {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  PluginInstallContext install_context(std::string key = {}) {
    PluginInstallContext c;
    c.data_folder = [folder = data()]() -> std::expected<fs::path, std::string> { return folder; };
    if (key.empty()) key = publisher().public_key_hex;
    c.publisher_key = [key] { return key; };
    return c;
  }
  // A signed plugin zipped as a bundle, served at /bundles/<id>.zip and listed in the catalogue.
  std::string serve_bundle(const std::string& id, std::optional<std::uint64_t> announced_size = std::nullopt) {
    const fs::path folder = temp_.path() / ("bundle-" + id);
    write_signed_plugin(folder, publisher(), id);
    std::vector<tests::archive::ZipFixtureEntry> entries;
    for (const char* name : {"plugin.json", "handler.py", "plugin.sig.json"})
      entries.emplace_back(name, read_file(folder / name), 8);
    write_zip(temp_.path() / (id + ".zip"), entries);
    const std::string bytes = read_file(temp_.path() / (id + ".zip"));
    routes()["/bundles/" + id + ".zip"] = TlsResponse{200, "OK", {}, bytes};
    // The digest is taken from the real bytes, while the size can be misstated through
    // announced_size. Entries accumulate, so plugins served earlier stay in the catalogue, which
    // is signed again on each call.
    catalog_entries_.push_back(
        entry_json(id, url("/bundles/" + id + ".zip"), sha256_hex(bytes), announced_size.value_or(bytes.size())));
    publish_catalog(catalog_json(catalog_entries_));
    return bytes;
  }
  // The one key goes to both the registry and the install context, so catalogue and plugin are
  // checked with the same key. Without a resources folder, a path that is not created stands in,
  // which rules out a shipped copy.
  std::expected<std::string, std::string> install(const std::string& id, std::string key = {}, fs::path resources = {}) {
    if (resources.empty()) resources = temp_.path() / "no-resources";
    auto registry = context(key);
    return run_on(io_, install_plugin_from_registry(registry, install_context(key), resources, id));
  }
  TempFolder temp_;
  std::vector<std::string> catalog_entries_;
};

TEST_F(RegistryInstall, InstallsTheCataloguesBundle) {
  serve_bundle("demo");
  ASSERT_EQ(install("demo"), "demo");
  EXPECT_TRUE(fs::exists(data() / "plugins" / "demo" / "handler.py"));
  EXPECT_EQ(install("absent").error(), "That plugin is not available in the catalog.");
  EXPECT_EQ(install("Bad").error(), "That plugin is not available in the catalog.");
}

TEST_F(RegistryInstall, AnnouncedOversizeIsRefusedBeforeAnyDownload) {
  // The zip that is served is small, so the refusal can come from the listed size alone.
  serve_bundle("huge", kMaxBundleBytes + 1);
  EXPECT_EQ(install("huge").error(), "The plugin bundle is too large.");
  for (const auto& path : server_.paths()) EXPECT_NE(path, "/bundles/huge.zip");
}

TEST_F(RegistryInstall, ServedOversizeAndDigestMismatch) {
  serve_bundle("big");
  routes()["/bundles/big.zip"].announced_length = kMaxBundleBytes + 1;
  EXPECT_EQ(install("big").error(), "The plugin bundle is too large.");
  serve_bundle("changed");
  // Changed after the catalogue was signed, so the listed digest no longer fits the bytes.
  routes()["/bundles/changed.zip"].body += "x";
  EXPECT_EQ(install("changed").error(), "The plugin bundle does not match the signed catalog.");
  EXPECT_FALSE(fs::exists(data() / "plugins" / "changed"));
}

TEST_F(RegistryInstall, PlaceholderKeyInstallsNothing) {
  serve_bundle("demo");
  // The remote install fails at the catalogue, and the shipped one below, which needs no
  // catalogue, at the plugin's own signature; hence the two messages.
  EXPECT_EQ(install("demo", std::string(kPlaceholderPublisherKey)).error(), "This build cannot verify the plugin catalog.");
  TempFolder app;
  write_signed_plugin(app.path() / "resources" / "plugins" / "shipped", publisher(), "shipped");
  EXPECT_EQ(install("shipped", std::string(kPlaceholderPublisherKey), app.path()).error(),
            "This build cannot verify plugin signatures.");
  EXPECT_FALSE(fs::exists(data() / "plugins" / "demo"));
  EXPECT_FALSE(fs::exists(data() / "plugins" / "shipped"));
}

TEST_F(RegistryInstall, ShippedCopyNeedsNoCatalogue) {
  TempFolder app;
  write_signed_plugin(app.path() / "resources" / "plugins" / "shipped", publisher(), "shipped");
  routes()->clear();
  EXPECT_EQ(install("shipped", {}, app.path()), "shipped");
  // The shipped copy is enough by itself: no request reached the server, not even for the
  // catalogue.
  EXPECT_TRUE(server_.paths().empty());
}

TEST(PluginSettings, PlaceholdersAreReported) {
  PluginSettings settings;
  // Default settings count as unset in four places, and the four assignments below clear them all.
  EXPECT_EQ(unset_plugin_settings(settings).size(), 4u);
  settings.release_url = "https://release.example";
  settings.oauth_url = "https://oauth.example";
  settings.oauth_client_id = "1234567890123456789";
  settings.publisher_key = std::string(64, '1');
  EXPECT_TRUE(unset_plugin_settings(settings).empty());
}

}  // namespace
}  // namespace vellumo::core::plugins
