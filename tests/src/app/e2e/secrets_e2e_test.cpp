// No secret leaves the real program: a table of secret shapes goes into every outward text path
// there is (a download's signed URL, its proxy's password and its server's error page; the
// release endpoint's user-info, query value and error page; a handled report's detail) against
// loopback fakes, and none of them is found in the log file, the error-report sink, the answers
// or the log snapshot that the next start sends. Each URL comes also in the forms our reader
// takes without "//" (and a proxy without a scheme), JSON-escaped in an error page, and with a
// password holding "/", "#" or "?". Then the generated table of spellings (schemes, typos and
// none; plain and `DOMAIN\user` users; a password holding every reserved character raw and
// encoded; IPv4 and IPv6; quoted, JSON-escaped and nested) and of secret-named fields goes
// through every path: as a download's URL, as its proxy, in the download's error page and reason
// phrase, in the update check's error page and in a handled report's detail; the matrix of what
// stayed clean is printed. The texts sent to the services name the machine as it is: linux, x86_64.
#include "tests/fakes/download_server/fake_download_server.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"
#include "tests/fakes/http_server/fake_http_server.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "common/url/url.h"
#include "tests/src/app/e2e/e2e_harness.h"
#include "tests/src/core/logging/secret_spellings.h"

#include <mutex>

namespace {

using vellumo::tests::fakes::DownloadScript;
using vellumo::tests::fakes::FakeDownloadServer;
using vellumo::tests::fakes::FakeErrorReportSink;
using vellumo::tests::fakes::FakeHttpServer;
using vellumo::tests::fakes::FakeRequest;
using vellumo::tests::fakes::FakeResponse;
using vellumo::tests::fakes::FakeServicesApi;

constexpr const char* kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlLXNlY3JldA";

// The secret shapes: each value is unique, so finding it anywhere means it leaked.
const std::vector<std::string>& secrets() {
  static const std::vector<std::string> values = {
      "pw-user-3f9a",         // user-info of a download URL and of the release endpoint
      "tok-query-81c2",       // a query value
      "sig-amz-77d0",         // a signed URL's signature
      "frag-token-2c6b",      // a fragment value
      "pw-proxy-5be1",        // a proxy URL's password
      "acc-token-19e4",       // token fields of an error page
      "ref-token-c0a8",
      kJwt,                   // a JWT-shaped run
      "sk-ant-api03-deadbeef", // a provider key
      // each half of a password holding "/", "#" or "?", which ends a URL's authority early
      "pxa9", "pxb7", "pxc3", "pxd1", "pxe5", "pxf2", "pxg1", "pxh8"};
  return values;
}

// An error page holding every shape a server may echo back.
std::string error_page() {
  return std::string(R"({"error":"denied","access_token":"acc-token-19e4","refresh_token":"ref-token-c0a8","id":")") +
         kJwt + R"(","key":"sk-ant-api03-deadbeef","retry":"https://h.example/x?token=tok-query-81c2",)" +
         R"("cdn":"https:\/\/cdn.example\/m.bin?X-Amz-Signature=sig-amz-77d0","mirror":"http:u:pxg1?pxh8@m.example/"})" +
         std::string(4096, 'p');
}

std::string leaked_in(const std::string& text) {
  std::string found;
  for (const auto& secret : secrets()) {
    if (text.find(secret) != std::string::npos) found += secret + " ";
  }
  return found;
}

namespace table = vellumo::tests::secret_spellings;

// What the fakes answer while a spelling of the table is being tried: its page and reason phrase.
struct Planted {
  std::mutex mutex;
  std::string page;
  std::string reason = "Forbidden";
  std::string get_page() {
    std::lock_guard lock(mutex);
    return page;
  }
  std::string get_reason() {
    std::lock_guard lock(mutex);
    return reason;
  }
  void set(std::string new_page, std::string new_reason) {
    std::lock_guard lock(mutex);
    page = std::move(new_page);
    reason = std::move(new_reason);
  }
};

// Whether our reader takes the URL to a loopback host with no TLS: the request then goes where
// the fakes are (or to a port that refuses), and no name is looked up. The other rows are tried
// as texts and proxies only.
bool reaches_loopback(const std::string& url) {
  auto parsed = vellumo::common::url::parse_url(url);
  if (!parsed || parsed->scheme == "https" || parsed->scheme == "wss") return false;
  return parsed->host == "127.0.0.1" || parsed->host == "[::1]";
}

TEST_F(VellumoEndToEnd, NoSecretReachesTheLogFileTheReportsOrTheAnswers) {
  const std::string page = error_page();
  Planted planted;
  planted.set(page, "Forbidden");
  FakeDownloadServer files([&](const std::string&, const std::string&) {
    return DownloadScript{403, planted.get_reason(), {}, planted.get_page(), true};
  });
  FakeHttpServer releases(
      [&](const FakeRequest&) { return FakeResponse{500, "Internal Server Error", {}, planted.get_page()}; });
  FakeErrorReportSink sink;
  FakeServicesApi services;
  const std::string files_port = files.url("").substr(std::string("http://127.0.0.1:").size());
  auto env = automation_environment();
  env["VELLUMO_SENTRY_DSN"] = sink.dsn();
  env["VELLUMO_SERVICES_API_BASE_URL"] = services.base_url();
  env["VELLUMO_API_BASE_URL"] = services.base_url();
  env["VELLUMO_UPDATE_MANIFEST_HOST"] =
      "http://alice:pw-user-3f9a@127.0.0.1:" + std::to_string(releases.port()) + "/r?token=tok-query-81c2&p=";
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  std::vector<json> answers;

  // A download with a signed URL, directly and through a proxy with a password, each written in
  // every form; a proxy whose scheme is misspelt is refused, quoting it as logged.
  const std::string address = "127.0.0.1:" + files_port;
  const std::string query = "/m.bin?token=tok-query-81c2&X-Amz-Signature=sig-amz-77d0#frag-token-2c6b";
  const std::string signed_url = "http://alice:pw-user-3f9a@" + address + query;
  const std::string forbidden = "Failed to download: HTTP status 403 Forbidden, ";
  const std::string refused_proxy = "Invalid proxy URL '" + address + "': scheme not followed by \"://\"";
  struct Row {
    std::string name;
    std::string url;
    std::string proxy;  // none when empty
    std::string error;  // how the answer's error begins
  };
  const Row rows[] = {
      {"direct", signed_url, "", forbidden},
      {"proxied", signed_url, "http://proxy:pw-proxy-5be1@" + address, forbidden},
      {"url-without-slashes", "http:alice:pw-user-3f9a@" + address + query, "", forbidden},
      {"url-password-slash", "http://carol:pxa9/pxb7@" + address + query, "", "Error: "},
      {"proxy-without-scheme", signed_url, "proxy:pw-proxy-5be1@" + address, forbidden},
      {"proxy-without-slashes", signed_url, "http:proxy:pw-proxy-5be1@" + address, forbidden},
      // A proxy's user-info runs to its last "@"; a scheme typo is refused, quoting what is logged.
      {"proxy-password-slash", signed_url, "http://corp:pxc3/pxd1@" + address, forbidden},
      {"proxy-password-hash", signed_url, "corp:pxe5#pxf2@" + address, forbidden},
      {"proxy-domain-user", signed_url, "CORP\\alice:pw-proxy-5be1@" + address, forbidden},
      {"proxy-scheme-typo", signed_url, "http//corp:pw-proxy-5be1@" + address, refused_proxy},
  };
  int id = 1;
  for (const Row& row : rows) {
    json item = {{"url", row.url}, {"save_path", "models/" + row.name + "/m.bin"}};
    if (!row.proxy.empty()) item["proxy"] = {{"url", row.proxy}, {"ignore_ssl", true}};
    auto answer = connection->call(id, "download_files",
                                   {{"items", json::array({item})}, {"taskId", "t" + std::to_string(id)},
                                    {"headers", json::object()}});
    ASSERT_TRUE(answer) << row.name;
    ASSERT_EQ((*answer)["ok"], false) << row.name << ": " << answer->dump();
    EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with(row.error)) << row.name << ": " << answer->dump();
    answers.push_back(*answer);
    ++id;
  }

  // The update check against a release endpoint that fails with the same page.
  auto update = connection->call(id++, "check_for_app_updates", {{"nonceSeed", "seed"}, {"currentVersion", "2.1.25"}});
  ASSERT_TRUE(update);
  ASSERT_EQ((*update)["ok"], false) << update->dump();
  EXPECT_TRUE((*update)["error"].get<std::string>().starts_with("Invalid response from server: Status 500"))
      << update->dump();
  answers.push_back(*update);

  // A handled report whose detail carries a tokened address and a key.
  auto captured = connection->call(
      id++, "capture_handled_sentry_error",
      {{"input",
        {{"area", "Downloads"},
         {"failure", "Fetch Failed"},
         {"detail", "GET https://alice:pw-user-3f9a@h.example/f?X-Amz-Signature=sig-amz-77d0 key sk-ant-api03-deadbeef"
                    " then http:alice:pw-user-3f9a@h.example/f?token=tok-query-81c2 and http://carol:pxa9/pxb7@h.example/"}}}});
  ASSERT_TRUE(captured && (*captured)["ok"] == true) << (captured ? captured->dump() : "");
  answers.push_back(*captured);

  // The generated table through every path of the running program.
  const auto spellings = table::covering_spellings(address, "[::1]:" + files_port);
  // A proxy that would speak TLS or SOCKS goes to a port that refuses at once (the fake speaks
  // plain HTTP only, and a download has no time-out of its own).
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t bound_size = sizeof bound;
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const std::string refusing_address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  const auto proxy_of = [&](const table::Spelling& row) {
    const std::string& scheme = row.scheme_form;
    const bool plain_http = scheme == "http://" || scheme == "HTTP://" || scheme == "http:" || scheme == "http:/" ||
                            scheme == "http:\\\\" || scheme.empty();
    if (plain_http) return row.proxy;
    std::string proxy = row.proxy;
    if (const auto at = proxy.rfind(address); at != std::string::npos) proxy.replace(at, address.size(), refusing_address);
    return proxy;
  };
  const auto fields = table::secret_fields("e");
  struct Tried {
    const table::Spelling* row;
    std::vector<std::string> secrets;  // the row's markers and its fields' secrets
    std::map<std::string, bool> clean;  // path -> nothing of it found
  };
  std::vector<Tried> tried;
  std::size_t as_url = 0;
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const auto& row = spellings[i];
    Tried entry{&row, row.secrets, {}};
    std::string field_text;
    for (std::size_t f = 0; f < 3; ++f) {
      const auto& field = fields[(3 * i + f) % fields.size()];
      field_text += " " + field.written;
      entry.secrets.push_back(field.secret);
    }
    const std::string row_page = "<p>denied " + row.written + "</p>" + field_text + " {\"retry\":\"" +
                                 table::json_escaped(row.url) + "\"}";
    planted.set(row_page, "Forbidden " + row.written);
    const auto clean = [&](const std::string& text) {
      for (const auto& secret : entry.secrets) {
        if (text.find(secret) != std::string::npos) return false;
      }
      return true;
    };
    const auto call = [&](const std::string& path, const std::string& name, json args) {
      auto answer = connection->call(id++, name, std::move(args));
      ASSERT_TRUE(answer) << path << " " << row.name;
      entry.clean[path] = clean(answer->dump());
      EXPECT_TRUE(entry.clean[path]) << path << " " << row.name << ": " << answer->dump();
    };
    const json headers = json::object();
    if (reaches_loopback(row.url)) {
      ++as_url;
      call("download URL", "download_files",
           {{"items", json::array({{{"url", row.url}, {"save_path", "models/u" + std::to_string(i) + "/m.bin"}}})},
            {"taskId", "u" + std::to_string(i)}, {"headers", headers}});
    }
    call("download proxy", "download_files",
         {{"items", json::array({{{"url", signed_url},
                                  {"save_path", "models/p" + std::to_string(i) + "/m.bin"},
                                  {"proxy", {{"url", proxy_of(row)}, {"ignore_ssl", true}}}}})},
          {"taskId", "p" + std::to_string(i)}, {"headers", headers}});
    call("update check", "check_for_app_updates", {{"nonceSeed", "seed"}, {"currentVersion", "2.1.25"}});
    call("handled report", "capture_handled_sentry_error",
         {{"input", {{"area", "Downloads"}, {"failure", "Spelling " + std::to_string(i)},
                     {"detail", "GET " + row.written + " failed;" + field_text}}}});
    tried.push_back(std::move(entry));
  }
  planted.set(page, "Forbidden");
  ::close(refusing);

  // The reports: the handled one, and the download's error line that the log bridge reports.
  std::string reports;
  bool handled_seen = false;
  const std::string last_failure = "spelling_" + std::to_string(spellings.size() - 1);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!handled_seen && Clock::now() < until) {
    reports.clear();
    for (const auto& envelope : sink.envelopes()) reports += envelope.event.dump() + "\n";
    handled_seen = reports.find("fetch_failed") != std::string::npos && reports.find(last_failure) != std::string::npos;
    if (!handled_seen) sink.wait_for(sink.envelopes().size() + 1, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(handled_seen) << reports;
  EXPECT_TRUE(sink.violations().empty());

  // The log file, once the lines of the calls above are in it (errors flush it at once).
  std::string log;
  const auto log_until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < log_until) {
    log = read_file(log_file());
    if (log.find("All 1 endpoints failed") != std::string::npos && log.find("Using proxy") != std::string::npos) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_NE(log.find("Using proxy http://127.0.0.1:" + files_port + " for URL http://127.0.0.1:" + files_port +
                     "/m.bin?token=[hash:"),
            std::string::npos)
      << log;
  ASSERT_NE(log.find("All 1 endpoints failed"), std::string::npos) << log;

  EXPECT_EQ(leaked_in(log), "") << log;
  EXPECT_EQ(leaked_in(reports), "") << reports;
  const auto clean_in = [](const Tried& entry, const std::string& text) {
    for (const auto& secret : entry.secrets) {
      if (text.find(secret) != std::string::npos) return false;
    }
    return true;
  };
  for (auto& entry : tried) {
    entry.clean["log file"] = clean_in(entry, log);
    entry.clean["reports"] = clean_in(entry, reports);
    EXPECT_TRUE(entry.clean["log file"]) << entry.row->name;
    EXPECT_TRUE(entry.clean["reports"]) << entry.row->name;
  }
  for (const auto& answer : answers) EXPECT_EQ(leaked_in(answer.dump()), "") << answer.dump();

  // The log snapshot of the start names the machine as it is.
  ASSERT_TRUE(services.wait_for_requests_to(FakeServicesApi::kLogsInstallationPath, 1, std::chrono::seconds(30)));
  const auto installation = json::parse(services.requests_to(FakeServicesApi::kLogsInstallationPath).front().body,
                                        nullptr, false);
  ASSERT_TRUE(installation.is_object());
  EXPECT_EQ(installation.value("os", ""), "linux") << installation.dump();
  EXPECT_EQ(installation.value("arch", ""), "x86_64") << installation.dump();

  // The next start sends the tail of this run's log: the lines are there, their secrets are not.
  connection.reset();
  program.signal(SIGTERM);
  ASSERT_EQ(program.wait_exit(kExitDeadline), 0);
  // That start's release endpoint is written without "//".
  auto next_env = env;
  next_env["VELLUMO_UPDATE_MANIFEST_HOST"] =
      "http:alice:pw-user-3f9a@127.0.0.1:" + std::to_string(releases.port()) + "/r?token=tok-query-81c2&p=";
  Program next({}, next_env);
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(services.wait_for_requests_to(FakeServicesApi::kLogsInstallationPath, 2, std::chrono::seconds(60)));
  const std::string snapshot = services.requests_to(FakeServicesApi::kLogsInstallationPath).at(1).body;
  const auto sent = json::parse(snapshot, nullptr, false);
  ASSERT_TRUE(sent.is_object()) << snapshot;
  ASSERT_TRUE(sent["app_log"].is_string()) << snapshot;
  const std::string tail = sent["app_log"].get<std::string>();
  EXPECT_NE(tail.find("Invalid proxy URL '" + address + "'"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Using proxy http://" + address + " for URL"), std::string::npos) << tail;
  EXPECT_EQ(leaked_in(snapshot), "") << snapshot;
  for (auto& entry : tried) {
    entry.clean["next start's snapshot"] = clean_in(entry, snapshot);
    EXPECT_TRUE(entry.clean["next start's snapshot"]) << entry.row->name;
  }
  // The matrix: for each path, the rows found clean per scheme form.
  std::map<std::string, std::map<std::string, std::pair<int, int>>> matrix;
  for (const auto& entry : tried) {
    for (const auto& [path, ok] : entry.clean) {
      auto& cell = matrix[path][entry.row->scheme_form.empty() ? "(none)" : entry.row->scheme_form];
      cell.first += ok ? 1 : 0;
      ++cell.second;
    }
  }
  std::printf("%zu spellings with %zu secret-named fields through the program (%zu also as a download URL):\n",
              tried.size(), fields.size(), as_url);
  for (const auto& [path, schemes] : matrix) {
    int clean = 0, all = 0;
    std::printf("  %-22s", path.c_str());
    for (const auto& [scheme, cell] : schemes) {
      std::printf(" %s %d/%d", scheme.c_str(), cell.first, cell.second);
      clean += cell.first;
      all += cell.second;
    }
    std::printf("  = %d/%d\n", clean, all);
  }

  auto next_connection = open_channel(next);
  ASSERT_TRUE(next_connection) << "the channel did not open at the next start";
  auto next_update =
      next_connection->call(1, "check_for_app_updates", {{"nonceSeed", "seed"}, {"currentVersion", "2.1.25"}});
  ASSERT_TRUE(next_update);
  ASSERT_EQ((*next_update)["ok"], false) << next_update->dump();
  EXPECT_EQ(leaked_in(next_update->dump()), "") << next_update->dump();
  std::string next_log;
  const auto next_log_until = Clock::now() + std::chrono::seconds(20);
  const std::string endpoint_logged = "Endpoint http://127.0.0.1:" + std::to_string(releases.port()) + "/r?token=[hash:";
  const auto failed_checks = [](const std::string& text) {
    std::size_t count = 0;
    for (auto at = text.find("All 1 endpoints failed"); at != std::string::npos;
         at = text.find("All 1 endpoints failed", at + 1)) {
      ++count;
    }
    return count;
  };
  while (Clock::now() < next_log_until) {
    next_log = read_file(log_file());
    if (failed_checks(next_log) >= 2) break;  // this start's check is in the log too
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_GE(failed_checks(next_log), 2u) << next_log;
  EXPECT_NE(next_log.find(endpoint_logged), std::string::npos) << next_log;
  EXPECT_EQ(leaked_in(next_log), "") << next_log;
}

}  // namespace
