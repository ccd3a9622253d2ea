/*
 * Exercises the path an outside agent takes into the application: its token file, the saved record
 * of connected apps, the single slot where a prompt waits for the front end, and the HTTP route
 * joining them. Files live in temporary folders and time comes from a manual clock, so expiry and
 * timeouts run without real waiting. Coroutines are driven to their end on an io_context, on a
 * second thread where the test must move the clock meanwhile. Tests that inspect failure reports
 * swap in a recording sink for the whole process and put the previous one back.
 */
#include "src/core/server/external_agent/external_agent.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "src/core/logging/handled_report.h"

namespace vellumo::core::server::external_agent {
namespace {

namespace fs = std::filesystem;
using records::ExternalApp;

// Owns a fresh directory and deletes it with all its contents. The constructor throws when no
// directory could be made, so a test does not go on with an unusable path.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "external-agent-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders first and replaces earlier content. Binary mode keeps the bytes
// exactly as given.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A missing file reads as empty text, not as an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one coroutine to its end on the calling thread and returns its result; an exception from
// the coroutine is thrown again by `get`. The operation must not wait for something this same
// thread would do later.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // An io_context that ran out of work stays stopped. Without the restart, a second call with the
  // same `io` would return from `run` at once and then block in `get`.
  io.restart();
  io.run();
  return future.get();
}

// --- The token file ----------------------------------------------------------------------------

TEST(ExternalAgentToken, CommandReadsWithoutCreatingAndFillsABlankFile) {
  TempFolder folder;
  const fs::path token_path = external_agent_token_path(folder.path());
  // Missing: null, and still missing.
  auto missing = external_agent_token(folder.path());
  ASSERT_TRUE(missing);
  // Two layers: the outer one says whether the lookup worked, the inner one whether a token
  // exists. A missing file is a success without a token.
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(fs::exists(token_path));
  // Only white space: a new 64-digit token is written and returned.
  write_text(token_path, " \n\t ");
  auto filled = external_agent_token(folder.path());
  ASSERT_TRUE(filled && filled->has_value());
  EXPECT_EQ((*filled)->size(), 64u);
  EXPECT_EQ((*filled)->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read_text(token_path), **filled);
  struct stat info {};
  ASSERT_EQ(::stat(token_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A trailing line break is not part of the token.
  write_text(token_path, "abc\n");
  // Reading trims the line break, and a file that already holds a token is returned as it is, not
  // refilled.
  EXPECT_EQ(read_external_agent_token(token_path), "abc");
  auto again = external_agent_token(folder.path());
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, "abc");
  // Without an application data folder.
  auto unavailable = external_agent_token(std::unexpected(std::string("no home")));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "app data directory is unavailable: no home");
}

TEST(ExternalAgentToken, RotateWritesANewTokenAndResetsTheStoreClearDeletesIt) {
  TempFolder folder;
  // Rotating also edits the agent's configuration: keep it inside the test's folder.
  ::setenv("VUDOD_HOME", (folder.path() / "vudod").c_str(), 1);
  // The destructor also runs when an ASSERT leaves the test early. Declared after `folder`, it
  // clears the variable before the directory it points to is deleted.
  struct Unset {
    ~Unset() { ::unsetenv("VUDOD_HOME"); }
  } unset;
  ConnectionsStore store(external_agent_connections_path(folder.path()));
  // Seeds one record, so that the empty list after the rotations shows a reset and not a store
  // that was empty from the start.
  ASSERT_TRUE(store.mark_configured("cursor"));
  auto first = external_agent_rotate_token(folder.path(), store);
  ASSERT_TRUE(first);
  auto second = external_agent_rotate_token(folder.path(), store);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_external_agent_token(external_agent_token_path(folder.path())), *second);
  EXPECT_TRUE(store.list().empty());
  ASSERT_TRUE(store.mark_configured("grok"));
  ASSERT_TRUE(external_agent_clear_token(folder.path(), store));
  EXPECT_FALSE(fs::exists(external_agent_token_path(folder.path())));
  EXPECT_TRUE(store.list().empty());
  // Clearing again, with the file already gone, succeeds.
  EXPECT_TRUE(external_agent_clear_token(folder.path(), store));
  // Rotation reports a code and a status, where the plain token lookup reports just a message.
  auto no_folder = external_agent_rotate_token(std::unexpected(std::string("x")), store);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().code, "app_data_unavailable");
  EXPECT_EQ(no_folder.error().status, "failed");
}

TEST(ExternalAgentToken, ConstantTimeComparisonAndBearerReading) {
  EXPECT_TRUE(constant_time_eq("abc", std::string("abc")));
  // The pairs differ in the last byte, then by being too short, then too long. An equal prefix is
  // not enough, and an absent token matches nothing.
  EXPECT_FALSE(constant_time_eq("abc", std::string("abd")));
  EXPECT_FALSE(constant_time_eq("abc", std::string("ab")));
  EXPECT_FALSE(constant_time_eq("abc", std::string("abcd")));
  EXPECT_FALSE(constant_time_eq("abc", std::nullopt));
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  // Exactly one space ends the scheme word and the rest is the token, so "Bearer  abc" yields "
  // abc" with its leading space. A tab is accepted inside the token but not as the separator; the
  // byte 0x7f and bytes outside ASCII make the header unusable.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"Bearer abc", "abc"},
      {"Bearer  abc", " abc"},       // untrimmed
      {"bearer abc", std::nullopt},  // the scheme word is case-sensitive
      {"Bearer\tabc", std::nullopt},
      {"Bearer ab\tc", "ab\tc"},
      {std::string("Bearer ab\x7f"), std::nullopt},
      {std::string("Bearer \xc3\xa9"), std::nullopt},
      {"Basic abc", std::nullopt},
  };
  for (const auto& c : cases) {
    Headers headers;
    // The row without a header adds none, which tests an absent header and not an empty one.
    if (c.header) headers.add("authorization", *c.header);
    EXPECT_EQ(bearer_token_of(headers), c.token) << c.header.value_or("(none)");
  }
}

// --- The connections store ---------------------------------------------------------------------

TEST(ExternalAgentConnections, ClientNamesMapToApplications) {
  // Matching ignores letter case and accepts the name inside a longer one, as in
  // "my-claude-code-client". Bare "claude" means claude_code, so the desktop names have to win
  // over that fallback. What matches nothing, the empty name included, is `other`.
  const std::vector<std::pair<std::string, ExternalApp>> cases = {
      {"Claude Code", ExternalApp::claude_code},     {"my-claude-code-client", ExternalApp::claude_code},
      {"CLAUDE-AI", ExternalApp::claude_desktop},    {"claude desktop", ExternalApp::claude_desktop},
      {"local-agent-mode", ExternalApp::claude_desktop}, {"Cursor", ExternalApp::cursor},
      {"vudod-cli", ExternalApp::vudod},             {"ComfyUI bridge", ExternalApp::comfyui},
      {"Grok", ExternalApp::grok},                   {"claude", ExternalApp::claude_code},
      {"mcp-inspector", ExternalApp::other},         {"", ExternalApp::other},
  };
  for (const auto& [name, app] : cases) EXPECT_EQ(app_for_client_name(name), app) << name;
}

TEST(ExternalAgentConnections, LoadDropsUnknownAppsAndYesterdaysCount) {
  TempFolder folder;
  const fs::path path = external_agent_connections_path(folder.path());
  common::ManualClock clock;  // 2026-01-01T00:00:00Z
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1767268800)));  // 2026-01-01 12:00 UTC
  // Has no file behind it and serves to ask which date the store itself derives from the clock, so
  // the test does not repeat that conversion.
  ConnectionsStore probe(std::nullopt, clock);
  const auto today = probe.today();
  auto yesterday = today;
  // With the clock on 1 January this gives day 2, a later date. The count is dropped because the
  // dates differ, not because the saved one is older.
  yesterday.day = today.day == 1 ? 2 : today.day - 1;  // any other date will do
  // Three records: cursor with 5 tasks on another date, robot, which is no known app, and grok
  // with 3 tasks today. Two remain after loading.
  write_text(path, R"({"apps":{"cursor":{"tasks_today":5,"tasks_day":")" + core::records::format_calendar_date(yesterday) +
                       R"("},"robot":{"tasks_today":1},"grok":{"tasks_today":3,"tasks_day":")" +
                       core::records::format_calendar_date(today) + R"("}}})");
  ConnectionsStore store(path, clock);
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].app, ExternalApp::cursor);
  // The outdated record itself is kept; its count alone falls from 5 to 0.
  EXPECT_EQ(listed[0].tasks_today, 0u);
  EXPECT_EQ(listed[1].app, ExternalApp::grok);
  EXPECT_EQ(listed[1].tasks_today, 3u);
  // The next task counts from 1 and stamps today.
  auto counted = store.record_task("cursor");
  ASSERT_TRUE(counted);
  // The count restarts at 1 and does not go on from the saved 5 to 6.
  EXPECT_EQ(counted->tasks_today, 1u);
  EXPECT_EQ(counted->last_task_at_ms, store.now_ms());
  EXPECT_NE(read_text(path).find(core::records::format_calendar_date(today)), std::string::npos);
  // No record, no count, nothing written.
  const std::string before = read_text(path);
  // vudod is a known app without a record and robot is unknown. Both give an empty result, and
  // recording a task does not create a record.
  EXPECT_FALSE(store.record_task("vudod"));
  EXPECT_FALSE(store.record_task("robot"));
  EXPECT_EQ(read_text(path), before);
}

TEST(ExternalAgentConnections, ClientConnectionsAndForgettingAreSaved) {
  TempFolder folder;
  const fs::path path = external_agent_connections_path(folder.path());
  // Content that does not parse gives an empty store, which can still be written to afterwards.
  write_text(path, "not json");
  common::ManualClock clock;
  {
    // The block ends this store before the next one opens the file, so whatever `reloaded` knows
    // came from disk.
    ConnectionsStore store(path, clock);
    EXPECT_TRUE(store.list().empty());
    // The app is recognised by part of the name, while the announced text is kept with its version
    // suffix.
    auto seen = store.record_client_connection("claude-code/2.1");
    EXPECT_EQ(seen.app, ExternalApp::claude_code);
    EXPECT_EQ(seen.client_name, "claude-code/2.1");
    EXPECT_EQ(store.last_connected(), ExternalApp::claude_code);
    ASSERT_TRUE(store.mark_configured_with_install_path("comfyui", "/opt/comfy"));
    EXPECT_FALSE(store.mark_configured("robot"));
  }
  ConnectionsStore reloaded(path, clock);
  auto listed = reloaded.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].client_name, "claude-code/2.1");
  EXPECT_EQ(reloaded.install_path("comfyui"), "/opt/comfy");
  ASSERT_TRUE(reloaded.forget("claudeCode"));
  // A further store reads the file again, which shows that forgetting reached the disk: two
  // records less one.
  EXPECT_EQ(ConnectionsStore(path, clock).list().size(), 1u);
  // `listed` was taken before the forget, so index 1 is still the comfyui record.
  const auto json = connection_json(listed[1]);
  EXPECT_EQ(json["app"], "comfyui");
  EXPECT_EQ(json["installPath"], "/opt/comfy");
  // Configuring an app records no announced name, so the field is null until a client connects.
  EXPECT_TRUE(json["clientName"].is_null());
}

TEST(ExternalAgentConnections, AnnouncedNamesOfAnyLengthAlwaysReadBack) {
  const std::string long_ascii = "cursor" + std::string(2 * 1024 * 1024, 'x');
  // A multi-byte character straddling the cut is dropped whole, never split.
  const std::string straddling = "grok" + std::string(kMaxStoredClientNameBytes - 5, 'a') + "\xE2\x82\xAC" + "tail";
  // Control characters grow when written as JSON escapes.
  const std::string escapes = "comfy" + std::string(1024 * 1024, '\x01');
  struct Case {
    std::string name;
    ExternalApp app;
    std::string stored;
  };
  // The app must be recognised from the full name, and the recognised prefix counts towards the
  // limit: "claude-desktop" takes 14 bytes and leaves limit - 14 for the filler. Each row maps to
  // a different app, because the store keeps one record per app and a shared app would overwrite
  // an earlier row.
  const std::vector<Case> cases = {
      {"claude-code/2.1", ExternalApp::claude_code, "claude-code/2.1"},
      {long_ascii, ExternalApp::cursor, long_ascii.substr(0, kMaxStoredClientNameBytes)},
      {straddling, ExternalApp::grok, straddling.substr(0, kMaxStoredClientNameBytes - 1)},
      {escapes, ExternalApp::comfyui, escapes.substr(0, kMaxStoredClientNameBytes)},
      {"vudod" + std::string(600, 'v'), ExternalApp::vudod, "vudod" + std::string(kMaxStoredClientNameBytes - 5, 'v')},
      {"claude-desktop" + std::string(900000, 'd'), ExternalApp::claude_desktop,
       "claude-desktop" + std::string(kMaxStoredClientNameBytes - 14, 'd')},
      {"someone-else" + std::string(900000, 'o'), ExternalApp::other,
       "someone-else" + std::string(kMaxStoredClientNameBytes - 12, 'o')},
  };
  TempFolder folder;
  const fs::path path = external_agent_connections_path(folder.path());
  common::ManualClock clock;
  {
    ConnectionsStore store(path, clock);
    for (const auto& c : cases) {
      const auto seen = store.record_client_connection(c.name);
      EXPECT_EQ(seen.app, c.app);
      EXPECT_EQ(seen.client_name, c.stored);
    }
    // Many more announcements only ever replace the names already filed.
    for (int i = 0; i < 200; ++i) (void)store.record_client_connection("claude-code" + std::string(4000 + i, 'c'));
    (void)store.record_client_connection("claude-code/2.1");
  }
  const ConnectionsStore reloaded(path, clock);
  const auto listed = reloaded.list();
  // The 200 extra announcements all map to claude_code and add no records. The last announcement
  // puts the short name back, so the comparison with the table still holds.
  ASSERT_EQ(listed.size(), cases.size());
  for (const auto& connection : listed) {
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& x) { return x.app == connection.app; });
    // Stops the test before the iterator is dereferenced below if a listed app is not in the
    // table.
    ASSERT_NE(c, cases.end());
    EXPECT_EQ(connection.client_name, c->stored);
  }
}

// --- The prompt coordinator --------------------------------------------------------------------

TEST(PromptCoordinator, TurnFailuresAreTakenOnceAfterTheirStartAndExpire) {
  common::ManualClock clock;
  // These coordinator tests submit and resolve directly and expect no event, so no callback is
  // given.
  PromptCoordinator coordinator(nullptr, clock);
  const auto before = clock.monotonic_now();
  // Puts the failure one second after `before`, so a turn started at `before` may claim it.
  clock.advance(std::chrono::seconds(1));
  coordinator.record_turn_failure("t1", "first");
  coordinator.record_turn_failure("t1", "second");
  // A turn that started after the failure does not get it, and asking does not use it up: the next
  // call still receives it.
  EXPECT_FALSE(coordinator.take_turn_failure("t1", clock.monotonic_now() + std::chrono::seconds(1)));
  // A second failure for the same thread replaces the first, and taking it empties the entry.
  EXPECT_EQ(coordinator.take_turn_failure("t1", before), "second");
  EXPECT_FALSE(coordinator.take_turn_failure("t1", before));
  coordinator.record_turn_failure("t2", "old");
  // The failure is now exactly as old as the retention time, which already counts as expired.
  clock.advance(kTurnFailureRetention);
  EXPECT_FALSE(coordinator.take_turn_failure("t2", before));
}

TEST(PromptCoordinator, ResolveDeliversOnlyToThePendingIdentifier) {
  PromptCoordinator coordinator(nullptr);
  auto [sender, receiver] = common::async::make_one_shot<PromptOutcome>();
  ASSERT_TRUE(coordinator.try_submit("r1", std::move(sender)));
  auto [other_sender, other_receiver] = common::async::make_one_shot<PromptOutcome>();
  // There is one slot for all prompts, so a different identifier is refused while r1 waits.
  EXPECT_FALSE(coordinator.try_submit("r2", std::move(other_sender)));
  coordinator.resolve("r2", reject_reason_outcome("nope"));
  // The answer for r2 reached nobody; it neither woke r1's receiver nor freed the slot.
  EXPECT_FALSE(receiver.try_take().has_value());
  coordinator.resolve("r1", PromptOutcome{PromptOutcome::Kind::accepted, "thread", "turn", ""});
  auto taken = receiver.try_take();
  // Two layers again: the outer one is empty while nothing has arrived, and the inner one must
  // hold the outcome.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->thread_id, "thread");
  // The slot is empty again; a repeated answer changes nothing.
  coordinator.resolve("r1", reject_reason_outcome("late"));
  auto [third_sender, third_receiver] = common::async::make_one_shot<PromptOutcome>();
  EXPECT_TRUE(coordinator.try_submit("r3", std::move(third_sender)));
  // The reason text chooses the kind: this one word has a kind of its own, while an empty reason
  // is an ordinary rejection.
  EXPECT_EQ(reject_reason_outcome("email_verification_required").kind, PromptOutcome::Kind::email_verification_required);
  EXPECT_EQ(reject_reason_outcome("").kind, PromptOutcome::Kind::rejected);
}

TEST(TurnResults, AssistantTextOfMessageRecords) {
  // Text parts are joined with a line break and other parts skipped, so the image row gives
  // "a\nb"; a part's text may be a string or an object with a `value`. A record without any text
  // yields no value instead of an empty string, so callers can tell the two apart.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"role":"assistant","content":"done"})", "done"},
      {R"({"role":"assistant","content":""})", std::nullopt},
      {R"({"role":"user","content":"hi"})", std::nullopt},
      {R"({"content":"hi"})", std::nullopt},
      {R"({"role":"assistant","content":[{"type":"image","url":"x"},{"type":"text","text":"a"},{"type":"text","text":{"value":"b"}}]})",
       "a\nb"},
      {R"({"role":"assistant","content":[{"type":"text","text":""}]})", std::nullopt},
      {R"({"role":"assistant","content":[{"type":"text"}]})", std::nullopt},
      {R"({"role":"assistant","content":5})", std::nullopt},
  };
  for (const auto& [record, text] : cases) EXPECT_EQ(assistant_text(nlohmann::json::parse(record)), text) << record;
}

TEST(TurnResults, ReadThreadMessagesIsLenient) {
  TempFolder folder;
  boost::asio::io_context io;
  auto missing = run(io, read_thread_messages(folder.path(), "t1"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // The third of four lines is cut short. Reading stops there and keeps the first two; the fourth
  // line, though valid, is not returned.
  write_text(thread_messages_path(folder.path(), "t1"), "{\"a\":1}\n{\"a\":2}\n{\"a\":\n{\"a\":4}\n");
  auto cut = run(io, read_thread_messages(folder.path(), "t1"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);
  // Used as a folder name, ".." would lead out of the threads' folder, so it is an error and not
  // an empty thread.
  auto unsafe = run(io, read_thread_messages(folder.path(), ".."));
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().starts_with("Vellumo: could not read thread ..: "));
  fs::create_directories(folder.path() / "t2" / "messages.jsonl");  // a folder where the file should be
  auto failed = run(io, read_thread_messages(folder.path(), "t2"));
  // Leniency covers a missing file and broken lines; a path that exists but cannot be read as a
  // file is a failure.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Vellumo: could not read thread t2: "));
}

// --- The prompt route --------------------------------------------------------------------------

class RecordingSink final : public logging::HandledReportSink {
 public:
  void capture(const logging::HandledReportEvent& event) override {
    // Reports can arrive from the thread running the io_context while the test thread owns the
    // sink, so access to `events` goes through the mutex.
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  std::mutex mutex;
  std::vector<logging::HandledReportEvent> events;
};

Request prompt_request(std::optional<std::string> authorization, std::string body) {
  Request request;
  request.method = "POST";
  request.target = "/v1/prompt";
  // Without a value no header is added, so the route sees a request that lacks authorization
  // altogether.
  if (authorization) request.headers.add("authorization", *authorization);
  request.body = std::make_shared<StringBodySource>(std::move(body));
  return request;
}

TEST(PromptRoute, RepliesInTheOrderOfItsChecks) {
  auto sink = std::make_shared<RecordingSink>();
  // The sink is shared by the whole process. The previous one is kept and put back, so later tests
  // do not report into this one.
  auto previous = logging::set_handled_report_sink(sink);
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> authorization;
    std::string body;
    std::optional<PromptOutcome> answer;  // none: the front end stays silent
    unsigned status;
    std::string code;
    std::string message_start;
  };
  const std::string token = "secret";
  const std::string bearer = "Bearer secret";
  // A row passes the checks before its own and may also break later ones, which fixes the order.
  // With no stored token the reply is 403 even though the header is missing too; a wrong token
  // gives 401 although "{}" has no prompt; and 65537 spaces give 413, not the 400 that parsing
  // them would.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "{}", std::nullopt, 403, "external_agents_disabled", "Turn on external agents"},
      {token, std::nullopt, "{}", std::nullopt, 401, "invalid_token", "The connection token"},
      {token, "bearer secret", "{}", std::nullopt, 401, "invalid_token", "The connection token"},
      {token, "Bearer secre", "{}", std::nullopt, 401, "invalid_token", "The connection token"},
      {token, bearer, std::string(65537, ' '), std::nullopt, 413, "prompt_too_large", "The prompt is larger"},
      {token, bearer, R"({"prompt":5})", std::nullopt, 400, "invalid_json", "Could not read the request body: "},
      {token, bearer, "", std::nullopt, 400, "invalid_json", "Could not read the request body: "},
      {token, bearer, "{}", std::nullopt, 400, "empty_prompt", "Describe what you want done."},
      {token, bearer, R"({"prompt":"  \n"})", std::nullopt, 400, "empty_prompt", "Describe"},
      {token, bearer, R"({"prompt":"make a cube","app":null,"extra":1})",
       PromptOutcome{PromptOutcome::Kind::accepted, "th", "turn-9", ""}, 202, "", ""},
      {token, bearer, R"({"prompt":"x"})", reject_reason_outcome("email_verification_required"), 403,
       "email_verification_required", "Vellumo is locked"},
      {token, bearer, R"({"prompt":"x"})", reject_reason_outcome("Busy elsewhere"), 409, "rejected", "Busy elsewhere"},
      {token, bearer, R"({"prompt":"x"})", std::nullopt, 503, "app_not_ready", "Vellumo is not open"},
  };
  for (const auto& c : cases) {
    common::ManualClock clock;
    std::shared_ptr<PromptCoordinator> coordinator;
    std::vector<ExternalAgentPromptEvent> events;
    // The callback answers from inside the submission, so the request must already hold the slot
    // when the event goes out. It captures `coordinator` by reference because the pointer is not
    // assigned until construction is done.
    coordinator = std::make_shared<PromptCoordinator>(
        [&](const ExternalAgentPromptEvent& event) {
          events.push_back(event);
          if (c.answer) coordinator->resolve(event.request_id, *c.answer);
        },
        clock);
    boost::asio::io_context io;
    auto request = prompt_request(c.authorization, c.body);
    auto future = boost::asio::co_spawn(io, handle_prompt_request(request, c.stored, coordinator), boost::asio::use_future);
    // The route runs on a second thread because this one has to move the clock while the request
    // waits.
    std::thread runner([&] { io.run(); });
    // Other rows without an answer fail an earlier check and never wait. Here the request must be
    // waiting before the clock moves; a deadline set after the advance would not be reached and
    // `join` would hang.
    if (!c.answer && c.status == 503) {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      clock.advance(kPromptAnswerLimit);
    }
    runner.join();
    Response response = future.get();
    EXPECT_EQ(response.status, c.status) << c.body.substr(0, 30);
    // The ordered variant keeps the keys as written, which lets the test check that "error" comes
    // first.
    auto body = nlohmann::ordered_json::parse(response.body);
    if (c.status == 202) {
      // `requestId` in the reply carries the outcome's turn identifier, "turn-9", and not the
      // `request_id` of the event that was sent to the front end.
      EXPECT_EQ(response.body, R"({"threadId":"th","requestId":"turn-9","status":"accepted"})");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].prompt, "make a cube");
      // An explicit null counts as absent, and the unknown field "extra" is ignored.
      EXPECT_FALSE(events[0].app);
      EXPECT_FALSE(events[0].thread_id);
      continue;
    }
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "error");
    EXPECT_EQ(body["error"], c.code);
    // Compares just the start, since the invalid_json messages go on with details after the colon.
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message_start)) << body.dump();
    if (c.status == 503) {
      // The slot was cleared: a new prompt may wait again.
      auto [sender, receiver] = common::async::make_one_shot<PromptOutcome>();
      EXPECT_TRUE(coordinator->try_submit("next", std::move(sender)));
    }
  }
  // The outcome codes reported: "feature_disabled" and "rejected_by_app" differ from the reply's.
  std::vector<std::string> failures;
  {
    std::lock_guard lock(sink->mutex);
    // `at` throws if the tag is missing, so a report without a "failure" tag fails the test.
    for (const auto& event : sink->events) failures.push_back(event.tags.at("failure"));
  }
  logging::set_handled_report_sink(previous);
  // The first row's reply says external_agents_disabled, while its report uses a different word.
  EXPECT_EQ(failures.front(), "feature_disabled");
  EXPECT_NE(std::find(failures.begin(), failures.end(), "rejected_by_app"), failures.end());
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "prompt_too_large"), 1);
}

TEST(PromptRoute, ASecondPromptWhileOneWaitsIsRefused) {
  common::ManualClock clock;
  auto coordinator = std::make_shared<PromptCoordinator>(nullptr, clock);
  boost::asio::io_context io;
  auto first = prompt_request("Bearer t", R"({"prompt":"one"})");
  auto second = prompt_request("Bearer t", R"({"prompt":"two"})");
  auto waiting = boost::asio::co_spawn(io, handle_prompt_request(first, std::string("t"), coordinator),
                                       boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  // Makes sure the first prompt occupies the slot before the second is sent; otherwise either
  // could win.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // `run` restarts the context it is given, which is not allowed while another thread is inside
  // `io.run()`, so the second request gets its own.
  boost::asio::io_context other;
  Response refused = run(other, handle_prompt_request(second, std::string("t"), coordinator));
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("turn_in_flight"), std::string::npos);
  // Lets the first prompt time out, which ends the runner thread. It gets its own 503, so the
  // refused prompt did not disturb it.
  clock.advance(kPromptAnswerLimit);
  runner.join();
  EXPECT_EQ(waiting.get().status, 503);
}

TEST(SetupFailures, StatusByCodeAndReport) {
  auto sink = std::make_shared<RecordingSink>();
  auto previous = logging::set_handled_report_sink(sink);
  // The codes for something not found, and the invalid folder, map to "missing". "not_found_x"
  // maps to "failed", so containing "not_found" is not enough.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"comfyui_not_found", "missing"}, {"comfyui_invalid_folder", "missing"}, {"claude_not_found", "missing"},
      {"comfyui_write_failed", "failed"}, {"token_unavailable", "failed"},    {"not_found_x", "failed"},
  };
  for (const auto& [code, status] : cases) {
    auto failure = setup_failure_reply("all", code);
    EXPECT_EQ(failure.status, status) << code;
    // The JSON form passes the status on under the key "kind".
    EXPECT_EQ(setup_failure_json(failure), (nlohmann::json{{"code", code}, {"kind", status}}));
  }
  EXPECT_EQ(setup_failure_for_all("token_unavailable").status, "failed");
  EXPECT_EQ(setup_failure_for_app("grok", "grok_not_found").status, "missing");
  EXPECT_EQ(setup_failure_for_claude_desktop("extension_open_failed").status, "failed");
  logging::set_handled_report_sink(previous);
  // A call makes exactly one report. The six loop calls fill indexes 0 to 5 and the three calls
  // after them 6 to 8, so size() + 1 is the grok report and size() + 2 the one for Claude Desktop.
  ASSERT_EQ(sink->events.size(), cases.size() + 3);
  EXPECT_EQ(sink->events[cases.size() + 1].tags.at("setup_app"), "grok");
  EXPECT_EQ(sink->events[cases.size() + 2].tags.at("setup_app"), "claudeDesktop");
  const auto& first = sink->events.front();
  EXPECT_EQ(first.tags.at("error_code"), "comfyui_not_found");
  EXPECT_EQ(first.tags.at("error_kind"), "missing");
  EXPECT_EQ(first.tags.at("setup_app"), "all");
  EXPECT_EQ(first.tags.at("area"), "external_agents");
}

}  // namespace
}  // namespace vellumo::core::server::external_agent
