// Secrets across every cut and split of the real program's outward texts, end to end: an MCP
// server writes a burst of about 190 KB of lines to its error stream with a planted password in
// each, in writes of varied sizes (so the reads split the lines everywhere), then lines whose
// planted password straddles the log's 16 KiB line cap (16 KiB ± 64) and the breadcrumb's cut;
// downloads are answered 401 with error pages and reason phrases that echo the task's own
// headers in every form servers write them (arrays, header lines, cookies, Bearer in a
// sentence, escaped JSON), and with a token across the page's and the reason phrase's cuts. No
// piece of 5 bytes or more of any planted secret is in the answers, the log file, the error
// reports or the log snapshot the next start sends; every line of the burst is in the log once,
// whole. The matrix of what was looked at is printed.
#include "tests/fakes/download_server/fake_download_server.h"
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "tests/src/app/e2e/e2e_harness.h"
#include "tests/src/core/logging/secret_spellings.h"

#include <mutex>
#include <set>

namespace {

using vellumo::tests::fakes::DownloadScript;
using vellumo::tests::fakes::FakeDownloadServer;
using vellumo::tests::fakes::FakeErrorReportSink;
using vellumo::tests::fakes::FakeServicesApi;
namespace table = vellumo::tests::secret_spellings;

constexpr std::size_t kBurstBytes = 190 * 1024;
// Planted secrets: no 5-byte piece of them is a word the program writes. Nor one it may write at
// random: the reports carry hexadecimal event ids and an install id, so every piece holds a letter
// past "f" (`spellable_at_random` checks it before the run).
const std::string kBurstSecret = "pz7Qk2Lm9Vx4Rt";
const std::string kLongSecret = "pj5Hn8Wd3Ys6Fb";
constexpr std::size_t kRecordPrefix = std::string_view("[mcp-stderr:fake] ").size();

// The burst as the fake writes it: its number of lines (the model of what the log must hold).
std::size_t burst_lines() {
  std::size_t size = 0, lines = 0;
  for (std::size_t line = 0; size < kBurstBytes; ++line) {
    size += ("[" + std::to_string(line) + "] ").size() + line % 211 + std::string(" connecting to postgres://app:").size() +
            kBurstSecret.size() + std::string("@db:5432/prod").size() + (line % 3 == 0 ? 2 : 1);
    ++lines;
  }
  return lines;
}

// The first piece of 5 bytes or more of one of `secrets` in `text`.
std::string leaked_piece(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      if (text.find(secret.substr(at, 5)) != std::string::npos) return secret.substr(at, 5);
    }
  }
  return {};
}

// Where a leaked piece stands in the reports: each string of each event holding it, by its JSON
// path, with about 300 bytes around it (the planted secrets are the test's own, so unmasked).
std::string where_leaked(const std::vector<json>& events, const std::string& piece) {
  std::string out;
  std::vector<std::pair<std::string, const json*>> stack;
  for (std::size_t i = 0; i < events.size(); ++i) stack.emplace_back("envelope " + std::to_string(i) + ": ", &events[i]);
  while (!stack.empty()) {
    auto [path, value] = stack.back();
    stack.pop_back();
    if (value->is_object()) {
      for (const auto& [key, item] : value->items()) stack.emplace_back(path + "/" + key, &item);
    } else if (value->is_array()) {
      for (std::size_t k = 0; k < value->size(); ++k) stack.emplace_back(path + "/" + std::to_string(k), &(*value)[k]);
    } else if (value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        const std::size_t from = at < 150 ? 0 : at - 150;
        out += path + " (" + std::to_string(text.size()) + " bytes, at " + std::to_string(at) + "): ..." +
               text.substr(from, 300 + piece.size()) + "...\n";
      }
    }
  }
  return out;
}

// The 5-byte pieces of `secrets` a random identifier could spell (hexadecimal digits, either
// case, and the dashes of a UUID), each with its secret.
std::vector<std::string> spellable_at_random(const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const auto& secret : secrets) {
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      const std::string piece = secret.substr(at, 5);
      if (piece.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos) found.push_back(piece + " of " + secret);
    }
  }
  return found;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One download's answer from the fake: the form's page and a reason phrase, the task's token in both.
struct Echo {
  std::string name;
  std::string page;
  std::string reason;
  std::string token;
};

std::vector<Echo> echoes() {
  std::vector<Echo> all;
  std::size_t id = 0;
  const auto token = [&] { return "tk" + std::to_string(10 + id++) + "x9q4w2z7"; };
  // The header forms servers echo, and a secret's value written on the lines below its key.
  std::vector<std::pair<std::string, std::string>> forms = table::header_forms();
  forms.insert(forms.end(), table::next_line_forms().begin(), table::next_line_forms().end());
  for (const auto& [name, form] : forms) {
    Echo echo{name, form, "", token()};
    for (auto at = echo.page.find("$S$"); at != std::string::npos; at = echo.page.find("$S$")) {
      echo.page.replace(at, 3, echo.token);
    }
    std::string line = echo.page;
    for (auto at = line.find_first_of("\r\n"); at != std::string::npos; at = line.find_first_of("\r\n")) line[at] = ' ';
    echo.reason = "Unauthorized " + line;
    all.push_back(std::move(echo));
  }
  // A token across the reason phrase's 600-byte cut, the page's 600-byte cut and its 4,096-byte bound.
  for (const std::size_t cut : {std::size_t{600}, std::size_t{4096}}) {
    for (const long shift : {-3L, 0L, 4L}) {
      Echo echo{"across " + std::to_string(cut) + " by " + std::to_string(shift), "", "", token()};
      const std::string head = "X-Auth-Token: ";
      const std::size_t pad = cut + static_cast<std::size_t>(shift + 8) - 8 - head.size() - 1;
      echo.page = std::string(pad, 'p') + " " + head + echo.token + "\n";
      echo.reason = cut == 600 ? "Unauthorized " + std::string(pad - 13, 'r') + " " + head + echo.token : "Unauthorized";
      all.push_back(std::move(echo));
    }
  }
  return all;
}

TEST_F(VellumoEndToEnd, NoSecretSurvivesACutOrASplitOfTheProgramsOutwardTexts) {
  const fs::path data_folder = root_ / "data" / "Tovra" / "data";
  fs::create_directories(data_folder);
  // 16 KiB ± 64, and every position of the cut over the secret.
  std::set<long> shift_set;
  for (long shift = -64; shift <= 64; shift += 32) shift_set.insert(shift);
  for (long shift = -static_cast<long>(kLongSecret.size()) - 1; shift <= 1; ++shift) shift_set.insert(shift);
  const json shifts(shift_set);
  const json scenario = {
      {"stderr_burst", {{"bytes", kBurstBytes}, {"secret", kBurstSecret}}},
      {"long_lines",
       {{"secret", kLongSecret},
        {"cuts", {16384 - kRecordPrefix, 1000 - kRecordPrefix}},
        {"shifts", shifts}}}};
  const json config = {{"mcpServers", {{"fake", {{"command", FAKE_MCP_SERVER}, {"args", {scenario.dump()}}}}}}};
  std::ofstream(data_folder / "mcp_config.json") << config.dump(2);

  const auto planted = echoes();
  std::vector<std::string> secrets = {kBurstSecret, kLongSecret};
  for (const auto& echo : planted) secrets.push_back(echo.token);
  // A piece an event id may hold by chance would fail a sound run now and then.
  const auto spellable = spellable_at_random(secrets);
  ASSERT_TRUE(spellable.empty()) << "planted secrets with pieces a random id may spell: "
                                 << json(spellable).dump();
  std::mutex mutex;
  FakeDownloadServer files([&](const std::string&, const std::string& target) {
    std::lock_guard lock(mutex);
    const std::size_t index = std::stoul(target.substr(target.rfind('f') + 1));
    return DownloadScript{401, planted.at(index).reason, {}, planted.at(index).page, true};
  });
  FakeErrorReportSink sink;
  FakeServicesApi services;
  auto env = automation_environment();
  env["VELLUMO_SENTRY_DSN"] = sink.dsn();
  env["VELLUMO_SERVICES_API_BASE_URL"] = services.base_url();
  env["VELLUMO_API_BASE_URL"] = services.base_url();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  // The server's error stream, read to its end.
  std::string log;
  const auto until = Clock::now() + kStartDeadline;
  while (Clock::now() < until) {
    log = read_file(log_file());
    if (log.find("[mcp-stderr:fake] long lines done") != std::string::npos) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_NE(log.find("[mcp-stderr:fake] long lines done"), std::string::npos) << log.substr(0, 2000);

  // Downloads echoing the task's headers.
  std::map<std::string, std::pair<int, int>> answers;  // kind -> (clean, all)
  int id = 10;
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const auto& echo = planted[i];
    const json headers = {{"Authorization", "Bearer " + echo.token},
                          {"X-Api-Key", echo.token},
                          {"X-Auth-Token", echo.token},
                          {"Cookie", "sessionid=" + echo.token + "; theme=dark"}};
    auto answer = connection->call(id, "download_files",
                                   {{"items", json::array({{{"url", files.url("/m.bin?f" + std::to_string(i))},
                                                            {"save_path", "models/e" + std::to_string(i) + "/m.bin"}}})},
                                    {"taskId", "e" + std::to_string(id)},
                                    {"headers", headers}});
    ++id;
    ASSERT_TRUE(answer) << echo.name;
    ASSERT_EQ((*answer)["ok"], false) << echo.name << ": " << answer->dump();
    const std::string error = (*answer)["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Failed to download: HTTP status 401 Unauthorized")) << echo.name << ": " << error;
    const std::string piece = leaked_piece(answer->dump(), {echo.token});
    EXPECT_EQ(piece, "") << echo.name << ": " << error;
    auto& cell = answers[echo.name.starts_with("across") ? "token across a cut" : "header form"];
    cell.first += piece.empty() ? 1 : 0;
    ++cell.second;
  }
  // The task's headers did reach the server: what its pages echo is what the task sent.
  std::size_t echoed = 0;
  for (const auto& head : files.heads()) {
    for (const auto& echo : planted) echoed += head.find("x-auth-token: " + echo.token) != std::string::npos ||
                                                       head.find("X-Auth-Token: " + echo.token) != std::string::npos;
  }
  EXPECT_GE(echoed, planted.size());

  // The reports: the download errors' events, carrying the error stream's lines as breadcrumbs.
  ASSERT_TRUE(sink.wait_for(1, std::chrono::seconds(30)));
  std::string reports;
  std::vector<json> events;
  for (const auto& envelope : sink.envelopes()) {
    reports += envelope.event.dump() + "\n";
    events.push_back(envelope.event);
  }
  EXPECT_NE(reports.find("mcp-stderr:fake"), std::string::npos) << "no breadcrumb of the error stream";

  // The log file: every line of the burst once, whole (its URL written without its user-info).
  log = read_file(log_file());
  const std::size_t lines = burst_lines();
  std::size_t whole = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    const std::string start = "[mcp-stderr:fake] [" + std::to_string(line) + "] ";
    const auto at = log.find(start);
    if (at == std::string::npos || count_of(log, start) != 1) continue;
    const auto end = log.find('\n', at);
    whole += log.substr(at, end - at).ends_with("connecting to postgres://db:5432/prod");
  }
  EXPECT_EQ(whole, lines) << "lines of the burst not logged once and whole";
  for (const auto& shift : shifts) {
    for (const std::size_t cut : {16384 - kRecordPrefix, 1000 - kRecordPrefix}) {
      const std::string start = "[mcp-stderr:fake] long " + std::to_string(cut) + "/" + std::to_string(shift.get<long>());
      EXPECT_EQ(count_of(log, start + "w"), 1u) << start;
    }
  }
  EXPECT_NE(log.find("more bytes cut]"), std::string::npos) << "no line reached the line cap";
  EXPECT_EQ(leaked_piece(log, secrets), "");
  const std::string report_piece = leaked_piece(reports, secrets);
  EXPECT_EQ(report_piece, "") << where_leaked(events, report_piece);

  // The next start sends the tail of this run's log.
  connection.reset();
  program.signal(SIGTERM);
  ASSERT_EQ(program.wait_exit(kExitDeadline), 0);
  fs::remove(data_folder / "mcp_config.json");
  Program next({}, env);
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(services.wait_for_requests_to(FakeServicesApi::kLogsInstallationPath, 2, std::chrono::seconds(60)));
  const std::string snapshot = services.requests_to(FakeServicesApi::kLogsInstallationPath).at(1).body;
  EXPECT_NE(snapshot.find("Failed to download"), std::string::npos) << snapshot.substr(0, 2000);
  EXPECT_EQ(leaked_piece(snapshot, secrets), "");

  std::printf("%zu burst lines (%zu KB) logged whole, %zu long lines over the line cap and the breadcrumb cut, "
              "%zu downloads echoing the task's headers:\n",
              whole, kBurstBytes / 1024, 2 * shifts.size(), planted.size());
  for (const auto& [kind, cell] : answers) std::printf("  answers, %-20s %d/%d clean\n", kind.c_str(), cell.first, cell.second);
  std::printf("  log file, reports (%zu events), next start's snapshot: %s\n", sink.envelopes().size(),
              leaked_piece(log + reports + snapshot, secrets).empty() ? "clean" : "LEAKED");
}

}  // namespace
