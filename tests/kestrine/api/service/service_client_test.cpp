// The service branch of a call against a fake service on a local socket: the
// request's bytes, the replies relayed in order before the call returns, each
// way the service can fail the call, the peer and folder checks, the idle
// limit, and the start of the service program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/async/cancel_scope.h"
#include "common/clock/clock.h"
#include "kestrine/api/service/frame.h"
#include "kestrine/api/service/remote_call.h"
#include "kestrine/api/service/service_process.h"
#include "kestrine/api/service/service_use.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/config/global_dirs.h"
#include "tests/fakes/kestrine_service/fake_kestrine_service.h"

namespace kestrine::api::service {
namespace {

namespace fs = std::filesystem;
using vellumo::tests::fakes::FakeKestrineService;
using vellumo::tests::fakes::ServiceEnding;
using vellumo::tests::fakes::ServiceScript;

// Each event the callback got, in a short form: "log:<message>",
// "error:<errorType>:<errorInner>", "end", or "other".
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  // The text is copied out of the event before the lock is taken, so the recorder keeps nothing
  // that points into the event after the callback returns.
  static void callback(const KestrineEvent* event, void* user_data) {
    auto* self = static_cast<Recorder*>(user_data);
    std::string entry = "other";
    if (auto* log = event_payload<KestrineLogEventData>(*event)) {
      entry = "log:" + std::string(log->message.view());
    } else if (auto* error = event_payload<KestrineErrorEventData>(*event)) {
      entry = "error:" + std::to_string(static_cast<std::int32_t>(error->errorType)) + ":" +
              std::string(error->errorInner.view());
    } else if (event_payload<KestrineEndEventData>(*event) != nullptr) {
      entry = "end";
    }
    std::lock_guard lock(self->mutex);
    self->events.push_back(entry);
    self->changed.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while the callback may still be
  // adding events.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Waits for at least this many events, for up to 10 seconds of real time even in tests with a
  // manual clock. False means they did not come.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
  }
};

MessageToServer flush_request() {
  MessageToServer message;
  message.globals.working_directory = KestrineString::make("/work");
  message.command = make_command(KestrineRepositoryFlushArgs{});
  return message;
}

// The frame holds the event's bytes by itself, so the event is released here and the caller owns
// only a string.
std::string log_frame(std::string_view text) {
  auto event = FakeKestrineService::log_event(text);
  std::string frame = FakeKestrineService::event_frame(event);
  release_event(event);
  return frame;
}

// A failed call gives the callback three entries in a row: a log with this prefix and the reason,
// an error with the code and the same reason, and then the end.
const std::string kFailedPrefix = "log:Failed to send command to Kestrine service because: ";

class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it must be writable. A folder directly
    // under /tmp also keeps the socket's path within the roughly 100 bytes a Unix socket address
    // can hold.
    char pattern[] = "/tmp/kss-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    socket_path_ = folder_ / config::service_socket_name();
    options_.socket_folder = folder_;
    // A call that tries to start a program when it should not fails visibly.
    options_.program = folder_ / "no-such-program";
    // A call the service leaves waiting fails the test instead of hanging it.
    options_.reply_idle_limit = std::chrono::seconds(20);
  }
  void TearDown() override {
    // The fake goes first, while its socket's folder still exists. The removal then takes an error
    // code, so a failure there does not throw out of the teardown.
    fake_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The reference is good until the next start_fake or the teardown, as either one destroys this
  // fake.
  FakeKestrineService& start_fake() {
    fake_ = std::make_unique<FakeKestrineService>(socket_path_);
    return *fake_;
  }

  // Runs one call to its end on the library's runtime; the events the
  // callback had when the call returned.
  std::int32_t call(MessageToServer message, Recorder& recorder) {
    auto task = call_remote_with(options_, std::move(message), &Recorder::callback, &recorder);
    std::int32_t code = base::worker_runtime_handle().block_on(std::move(task));
    // This snapshot is taken as soon as block_on returns. An event delivered later is missing from
    // it, which is how the tests check that the events came before the return.
    returned_with_ = recorder.seen();
    return code;
  }

  static fs::path standin_program() { return running_program_path().value().parent_path() / "kestrine_service_standin"; }

  fs::path folder_;
  fs::path socket_path_;
  // Tests change these options before they make the call. A clock put in here is a local of the
  // test, so the pointer must not be used once the test's body has ended.
  ServiceClientOptions options_;
  std::unique_ptr<FakeKestrineService> fake_;
  std::vector<std::string> returned_with_;
};

TEST_F(ServiceClient, RequestCarriesTheGlobalsInOrderAndTheCommand) {
  auto& fake = start_fake();
  MessageToServer message;
  KestrineGlobalArgs& g = message.globals;
  // The quotes in the path must come out escaped in the JSON.
  g.repository_path = KestrineString::make("/repo \"q\"");
  g.working_directory = KestrineString::make("/work");
  g.correlation_id = KestrineString::make("c-1");
  g.force = 1;
  g.local = 1;
  g.dry_run = 0;
  g.max_connections = 8;
  g.search_limit = 3;
  g.in_memory = 1;
  // This is 2^64 - 1, which a double cannot hold exactly, so the expected digits only come out if
  // the number is written as an integer.
  g.file_count_limit = 18446744073709551615ULL;
  g.store_keep_alive_seconds = 10;
  g.cache = 1;
  g.identity_token = KestrineString::make("id-token");
  g.stats = 2;
  g.event_interval_ms = 250;
  message.command = make_command(KestrineRepositoryFlushArgs{});
  Recorder recorder;
  // No script was added, so the fake gives its own default answer, a result of 0 without events.
  // The end is then the only entry.
  EXPECT_EQ(call(std::move(message), recorder), 0);
  EXPECT_EQ(returned_with_, std::vector<std::string>{"end"});

  ASSERT_TRUE(fake.wait_for_connections(1));
  auto received = fake.connections().at(0);
  EXPECT_EQ(received.error, "");
  // The whole text is compared, which fixes the order of the members and shows that those left
  // unset still travel, as 0 or an empty text.
  const std::string expected_json =
      "{\"globals\":{\"repository_path\":\"/repo \\\"q\\\"\",\"working_directory\":\"/work\","
      "\"correlation_id\":\"c-1\",\"identity\":\"\",\"force\":1,\"offline\":0,\"local\":1,\"remote\":0,"
      "\"dry_run\":0,\"max_connections\":8,\"search_limit\":3,\"search_nearest\":0,\"no_gc\":0,\"in_memory\":1,"
      "\"file_count_limit\":18446744073709551615,\"file_size_limit\":0,\"compress_task_limit\":0,"
      "\"store_keep_alive\":0,\"store_keep_alive_seconds\":10,\"sync_data\":0,\"cache\":1,"
      "\"identity_token\":\"id-token\",\"access_token\":\"\",\"stats\":2,\"event_interval_ms\":250},"
      "\"command\":{\"RepositoryFlush\":{}}}";
  EXPECT_EQ(received.request_json, expected_json);
  // Six bytes come before the JSON: the version 0, the payload's length in four bytes with the
  // lowest first, and the serialization type 1.
  ASSERT_EQ(received.request_frame.size(), expected_json.size() + 6);
  const auto& frame = received.request_frame;
  EXPECT_EQ(frame[0], 0);
  // char may be signed, so without the casts a length byte of 0x80 or more would count as
  // negative. A length of 700, for example, is sent as 0xBC, 0x02, 0, 0. This JSON is shorter than
  // 65536 bytes, so the upper two bytes are zero.
  EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) | (static_cast<std::uint8_t>(frame[2]) << 8),
            static_cast<int>(expected_json.size()));
  EXPECT_EQ(frame[3], 0);
  EXPECT_EQ(frame[4], 0);
  EXPECT_EQ(frame[5], 1);
}

// The command travels as a one-key object named by its variant, its payload's
// members in declaration order; empty texts and lists are sent as such.
TEST_F(ServiceClient, CommandsTravelByTheirVariantNameAndMembersInOrder) {
  // Each text becomes an owned KestrineString, and the vector that holds them is moved into the
  // array.
  auto texts = [](std::vector<std::string> items) {
    std::vector<KestrineString> owned;
    for (auto& item : items) owned.push_back(KestrineString::make(item));
    return KestrineArray<KestrineString>::from_vec(std::move(owned));
  };
  KestrineRevisionCommitArgs commit;
  commit.message = KestrineString::make("turn 3");
  commit.link_paths = texts({"a", "b"});
  KestrineRevisionInfoArgs info;
  info.metadata = 1;
  KestrineFileStageArgs stage;
  stage.paths = texts({"/repo"});
  stage.scan = 1;
  struct Case {
    KestrineCommand command;
    std::string json;
  };
  const std::vector<Case> cases = {
      {make_command(commit),
       "{\"RevisionCommit\":{\"message\":\"turn 3\",\"link\":\"\",\"link_paths\":[\"a\",\"b\"],\"link_messages\":[],"
       "\"layer\":\"\",\"layer_paths\":[],\"layer_messages\":[]}}"},
      {make_command(info), "{\"RevisionInfo\":{\"revision\":\"\",\"delta\":0,\"metadata\":1}}"},
      {make_command(stage), "{\"FileStage\":{\"paths\":[\"/repo\"],\"case_change\":0,\"scan\":1}}"},
  };
  auto& fake = start_fake();
  for (const auto& c : cases) {
    MessageToServer message = flush_request();
    // The flush command made by the helper is released before the case's command takes its place.
    // That command then goes into the call with its request, so after this loop only the json of
    // the cases is read.
    release_command(message.command);
    message.command = c.command;
    Recorder recorder;
    EXPECT_EQ(call(std::move(message), recorder), 0);
  }
  ASSERT_TRUE(fake.wait_for_connections(cases.size()));
  auto received = fake.connections();
  // The calls ran one after another, so connection i belongs to case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(received[i].error, "");
    const std::string& json = received[i].request_json;
    auto at = json.find(",\"command\":");
    // Stops the test if the member is missing, as the position is used in the next step.
    ASSERT_NE(at, std::string::npos);
    // The searched text is 11 characters long, so the rest begins at the command's opening brace.
    // The added brace is the one that closes the whole message.
    EXPECT_EQ(json.substr(at + 11), cases[i].json + "}");
  }
}

TEST_F(ServiceClient, EmptyWorkingDirectoryTravelsAsTheCurrentOne) {
  auto& fake = start_fake();
  MessageToServer message = flush_request();
  // Undoes the "/work" the helper set, so the request leaves here with an empty directory and the
  // client has to fill it in.
  message.globals.working_directory.drop();
  Recorder recorder;
  EXPECT_EQ(call(std::move(message), recorder), 0);
  ASSERT_TRUE(fake.wait_for_connections(1));
  const std::string cwd = fs::current_path().string();
  EXPECT_NE(fake.connections().at(0).request_json.find("\"working_directory\":\"" + cwd + "\""), std::string::npos);
}

TEST_F(ServiceClient, EventsReachTheCallbackInOrderBeforeTheCallReturns) {
  struct Case {
    std::vector<std::string> events;
    std::int32_t result;
  };
  // The cases cover a call without events, one with several whose order matters, and one whose
  // result is not zero. The result 40 must come back unchanged as the call's code.
  const std::vector<Case> cases = {{{}, 0}, {{"one", "two", "three"}, 0}, {{"only"}, 40}};
  auto& fake = start_fake();
  for (const auto& c : cases) {
    // All scripts are queued before the first call. The calls below run in the same order, one
    // connection each, so each meets its own script.
    ServiceScript script;
    for (const auto& text : c.events) script.replies.push_back(log_frame(text));
    script.replies.push_back(FakeKestrineService::result_frame(c.result));
    // Whatever follows the result is never read.
    script.replies.push_back(log_frame("after the result"));
    fake.add_script(std::move(script));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events.size());
    Recorder recorder;
    EXPECT_EQ(call(flush_request(), recorder), c.result);
    std::vector<std::string> expected;
    for (const auto& text : c.events) expected.push_back("log:" + text);
    // No script contains an end event, yet each call must deliver one after the last relayed
    // event.
    expected.push_back("end");
    // An exact comparison also catches the log sent after the result, which would show up as an
    // extra entry.
    EXPECT_EQ(returned_with_, expected);
  }
  ASSERT_TRUE(fake.wait_for_connections(cases.size()));
  for (const auto& received : fake.connections()) EXPECT_EQ(received.error, "");
}

TEST_F(ServiceClient, ConnectionClosedWithoutResultEndsTheCallMinusOne) {
  auto& fake = start_fake();
  ServiceScript script;
  // Neither reply is a result, and the script sets no ending, so the connection closes after the
  // second log.
  script.replies = {log_frame("one"), log_frame("two")};
  fake.add_script(std::move(script));
  Recorder recorder;
  EXPECT_EQ(call(flush_request(), recorder), -1);
  const std::string text = "Kestrine service closed connection without sending a result";
  // The two events that did arrive stay in front of the failure's own three entries, and the log
  // and the error carry the same text.
  EXPECT_EQ(returned_with_,
            (std::vector<std::string>{"log:one", "log:two", kFailedPrefix + text, "error:-1:" + text, "end"}));
}

TEST_F(ServiceClient, MalformedRepliesEndTheCallMinusOne) {
  struct Case {
    const char* name;
    std::string frame;
    std::string text;  // the beginning of the error's text
  };
  // Each frame breaks one rule. The arguments are the version, the announced length, the type and
  // the payload. In the last case 2147483648 is one more than the largest signed 32-bit number, so
  // the JSON is valid but the result does not fit.
  const std::vector<Case> cases = {
      {"version 1", FakeKestrineService::frame(1, 2, 1, "{}"), "receiving message: Message received with wrong version"},
      {"type 2", FakeKestrineService::frame(0, 2, 2, "{}"),
       "receiving message: Message received with invalid serialization type: 2"},
      {"length 0", FakeKestrineService::frame(0, 0, 1, ""), "receiving message: "},
      {"4 GiB announced", FakeKestrineService::frame(0, 0xFFFFFFFFu, 1, ""), "receiving message: the message announces 4294967295 bytes"},
      {"result beyond 32 bits", FakeKestrineService::json_frame("{\"ApiResult\":2147483648}"), "receiving message: "},
  };
  auto& fake = start_fake();
  for (const auto& c : cases) {
    ServiceScript script;
    // A good frame goes first, which shows that events relayed before the bad one are kept.
    script.replies = {log_frame("before"), c.frame};
    // The service keeps the connection: the failure is the frame's, not the end's.
    script.ending = ServiceEnding::hold_open;
    fake.add_script(std::move(script));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    EXPECT_EQ(call(flush_request(), recorder), -1);
    // The four entries are the relayed log and the failure's log, error and end. The size is
    // asserted first because the lines below index into the list.
    ASSERT_EQ(returned_with_.size(), 4u);
    EXPECT_EQ(returned_with_[0], "log:before");
    // Only the beginning is compared, since some of the cases name no more than the shared start
    // of the text.
    EXPECT_TRUE(returned_with_[1].starts_with(kFailedPrefix + c.text)) << returned_with_[1];
    EXPECT_TRUE(returned_with_[2].starts_with("error:-1:" + c.text)) << returned_with_[2];
    EXPECT_EQ(returned_with_[3], "end");
  }
}

TEST_F(ServiceClient, PeerOfAnotherUserGetsNoByte) {
  auto& fake = start_fake();
  ServiceScript script;
  script.read_request = false;
  script.replies = {};
  script.ending = ServiceEnding::hold_open;
  fake.add_script(std::move(script));
  const uid_t stranger = ::getuid() + 1;
  // Replaces the lookup of the peer's user with a fixed answer, one above our own uid, so the test
  // needs no second account.
  options_.peer_uid = [stranger](int) { return std::optional<uid_t>(stranger); };
  Recorder recorder;
  EXPECT_EQ(call(flush_request(), recorder), 32);
  ASSERT_TRUE(fake.wait_for_connections(1));
  // The connection itself was made, as the wait above shows. The refusal comes after connecting
  // but before the first byte of the request.
  EXPECT_EQ(fake.connections().at(0).bytes_received, 0u);
  const std::string text = "Kestrine service unavailable: the service socket " + socket_path_.string() +
                           " is served by uid " + std::to_string(stranger) + ", not by this user (uid " +
                           std::to_string(::getuid()) + "); nothing was sent";
  EXPECT_EQ(returned_with_, (std::vector<std::string>{kFailedPrefix + text, "error:32:" + text, "end"}));
}

TEST_F(ServiceClient, FolderThatIsNotOursIsRefusedBeforeConnecting) {
  auto& fake = start_fake();
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<uid_t> uid;
  };
  // Each case breaks one condition only. The first keeps the real owner but gives the group access
  // with 0750; the second has the private mode 0700 but compares the folder's owner with a uid
  // that is not ours.
  const std::vector<Case> cases = {{"open to the group", 0750, std::nullopt}, {"another owner", 0700, ::getuid() + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(folder_.c_str(), c.mode);
    // An empty value leaves the real uid in use. Setting it in each round also keeps one case's
    // uid out of the next.
    options_.own_uid = c.uid;
    Recorder recorder;
    EXPECT_EQ(call(flush_request(), recorder), 32);
    ASSERT_EQ(returned_with_.size(), 3u);
    EXPECT_TRUE(returned_with_[1].starts_with("error:32:Kestrine service unavailable: the service socket's folder "))
        << returned_with_[1];
  }
  ::chmod(folder_.c_str(), 0700);
  // A fake was listening the whole time, so an empty list means that the folder was refused before
  // any connection was made.
  EXPECT_TRUE(fake.connections().empty());
}

TEST_F(ServiceClient, SilentServiceEndsTheCallAtTheIdleLimit) {
  vellumo::common::ManualClock clock;
  // Time for this call moves only when the test advances the clock, so 600 seconds pass without a
  // real wait.
  options_.clock = &clock;
  options_.reply_idle_limit.reset();  // the process's setting: 600 s
  auto& fake = start_fake();
  ServiceScript script;
  script.replies = {log_frame("working")};
  script.ending = ServiceEnding::hold_open;
  fake.add_script(std::move(script));
  Recorder recorder;
  auto task = call_remote_with(options_, flush_request(), &Recorder::callback, &recorder);
  // block_on holds its thread until the call ends, so it runs on another one while this thread
  // moves the clock. The clock and the recorder are declared earlier and therefore outlive the
  // future, whose destructor waits for that thread.
  auto pending = std::async(std::launch::async, [&] {
    return base::worker_runtime_handle().block_on(std::move(task));
  });
  // The first reply has been relayed; the wait for the second is on the clock.
  ASSERT_TRUE(recorder.wait_for(1));
  // The clock may move only once the call waits on it. An advance made earlier would not count
  // towards the limit, and the steps of 599 and 1 seconds would no longer meet it exactly.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(599));
  // At 599 of 600 seconds the call must still be waiting. The next step reaches the limit exactly,
  // which must be enough to end it.
  EXPECT_GE(clock.waiting_count(), 1u);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  // This limit is real time, for the other thread to wake and finish.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), -1);
  const std::string text = "Kestrine service sent nothing for 600 seconds";
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"log:working", kFailedPrefix + text, "error:-1:" + text, "end"}));
  // The connection was shut: the fake saw the client go.
  EXPECT_TRUE(fake.wait_for_connections(1));
}

// A service that takes none of a request too large for the socket's buffer
// holds the write only until the idle limit.
TEST_F(ServiceClient, ServiceThatTakesNoRequestEndsTheCallAtTheIdleLimit) {
  vellumo::common::ManualClock clock;
  options_.clock = &clock;
  options_.reply_idle_limit = std::chrono::seconds(600);
  auto& fake = start_fake();
  ServiceScript script;
  script.read_request = false;
  script.ending = ServiceEnding::hold_unread;
  fake.add_script(std::move(script));
  MessageToServer message = flush_request();
  // At 16 MiB the request does not fit into the socket's buffer, so the write stalls when the fake
  // reads nothing.
  message.globals.repository_path = KestrineString::make(std::string(16 * 1024 * 1024, 'r'));
  Recorder recorder;
  auto task = call_remote_with(options_, std::move(message), &Recorder::callback, &recorder);
  auto pending = std::async(std::launch::async, [&] {
    return base::worker_runtime_handle().block_on(std::move(task));
  });
  // No reply can be due yet, so the waiter seen here is the stalled write, and the clock moves
  // only after it has begun to wait.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(600));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(pending.get(), -1);
  const std::string text = "Kestrine service did not take the request within 600 seconds";
  // The text speaks of taking the request, not of silence, which tells this limit apart from the
  // one on replies.
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{kFailedPrefix + text, "error:-1:" + text, "end"}));
}

// A caller that stops waiting takes the connection down with it: the service
// sees the client go at once, and the callback still gets its `end`.
TEST_F(ServiceClient, CancelledCallerShutsTheConnection) {
  auto& fake = start_fake();
  ServiceScript script;
  script.replies = {log_frame("working")};
  script.ending = ServiceEnding::hold_open;
  fake.add_script(std::move(script));
  // No manual clock is set, so this hour is real time. The idle limit cannot end the call during
  // the test, and only the cancellation can.
  options_.reply_idle_limit = std::chrono::seconds(3600);
  Recorder recorder;
  vellumo::common::async::CancelScope scope;
  auto task = call_remote_with(options_, flush_request(), &Recorder::callback, &recorder);
  auto pending = std::async(std::launch::async, [&] {
    // The scope wraps the task, so block_on returns either the call's code or an AsyncError. The
    // scope is declared before the future and outlives the thread that uses it.
    auto guarded = scope.run(std::move(task));
    return base::worker_runtime_handle().block_on(std::move(guarded));
  });
  // Once the first event is in, the call is known to be under way with its request sent, so the
  // cancellation meets it between replies.
  ASSERT_TRUE(recorder.wait_for(1));
  scope.cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), vellumo::common::async::AsyncError::cancelled);
  EXPECT_TRUE(fake.wait_for_connections(1));
  // The end may reach the callback after the cancelled wait has returned, so it is waited for
  // before the comparison.
  ASSERT_TRUE(recorder.wait_for(2));
  // A cancelled call reports no failure: there is no log or error entry, only the end.
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"log:working", "end"}));
}

TEST_F(ServiceClient, NoServiceAndNoProgramFailsToStart) {
  Recorder recorder;
  EXPECT_EQ(call(flush_request(), recorder), -1);
  ASSERT_EQ(returned_with_.size(), 3u);
  // Nothing listens in the fresh folder, so the client turns to starting the program, whose path
  // does not exist.
  const std::string text = "reaching a Kestrine service: starting " + options_.program->string() + " failed: ";
  EXPECT_TRUE(returned_with_[1].starts_with("error:-1:" + text)) << returned_with_[1];
  // Error 2 is ENOENT, no such file or directory.
  EXPECT_NE(returned_with_[1].find("(os error 2)"), std::string::npos) << returned_with_[1];
}

TEST_F(ServiceClient, StartedProgramThatExitsIsReportedWithItsStatus) {
  options_.program = standin_program();
  options_.exit_grace = std::chrono::milliseconds(200);
  ::setenv("KESTRINE_FAKE_SERVICE_MODE", "exit1", 1);
  Recorder recorder;
  // The count covers the whole process and may include programs of earlier tests, so the checks
  // compare with this value and not with zero.
  const std::size_t kept_before = started_service_count();
  std::int32_t code = call(flush_request(), recorder);
  ::unsetenv("KESTRINE_FAKE_SERVICE_MODE");
  EXPECT_EQ(code, -1);
  ASSERT_EQ(returned_with_.size(), 3u);
  // The time in the message depends on the run, so the pattern accepts any number of seconds with
  // one decimal. regex_match has to cover the entire entry, so nothing may follow the exit status.
  const std::regex expected(
      "error:-1:reaching a Kestrine service: none accepted a connection in [0-9]+\\.[0-9] seconds; the service "
      "started here exited with exit status: 1");
  EXPECT_TRUE(std::regex_match(returned_with_[1], expected)) << returned_with_[1];
  // A program that has already exited is still counted until the services are pruned, and then its
  // entry goes.
  EXPECT_EQ(started_service_count(), kept_before + 1);
  prune_started_services();
  EXPECT_EQ(started_service_count(), kept_before);
}

// With no program given, the one KESTRINE_SERVICE_EXECUTABLE names is started
// (the global configuration, read from a folder of the test's, names none).
TEST_F(ServiceClient, ProgramNamedByTheEnvironmentIsStarted) {
  // Clears the path set by the fixture, which would otherwise be taken as the given program.
  options_.program.reset();
  options_.exit_grace = std::chrono::milliseconds(200);
  fs::create_directory(folder_ / "global");
  ::setenv("KESTRINE_GLOBAL_PATH", (folder_ / "global").c_str(), 1);
  ::setenv("KESTRINE_SERVICE_EXECUTABLE", standin_program().c_str(), 1);
  ::setenv("KESTRINE_FAKE_SERVICE_MODE", "exit1", 1);
  Recorder recorder;
  std::int32_t code = call(flush_request(), recorder);
  ::unsetenv("KESTRINE_FAKE_SERVICE_MODE");
  ::unsetenv("KESTRINE_SERVICE_EXECUTABLE");
  ::unsetenv("KESTRINE_GLOBAL_PATH");
  // The environment is restored and the ended program pruned before the assertion below, which can
  // leave the test early.
  prune_started_services();
  EXPECT_EQ(code, -1);
  ASSERT_EQ(returned_with_.size(), 3u);
  EXPECT_TRUE(returned_with_[1].ends_with("the service started here exited with exit status: 1")) << returned_with_[1];
}

// A program that runs but never listens: the start gives up at its deadline,
// measured on the injected clock, and keeps the program.
TEST_F(ServiceClient, StartedProgramThatNeverListensTimesOutAtTheDeadline) {
  vellumo::common::ManualClock clock;
  options_.clock = &clock;
  options_.program = standin_program();
  ::setenv("KESTRINE_FAKE_SERVICE_MODE", "silent", 1);
  // Taken before the call, so that the program started here can be told from those already
  // counted.
  const std::size_t kept_before = started_service_count();
  Recorder recorder;
  auto task = call_remote_with(options_, flush_request(), &Recorder::callback, &recorder);
  auto pending = std::async(std::launch::async, [&] {
    return base::worker_runtime_handle().block_on(std::move(task));
  });
  // Each poll waits 20 ms on the clock: move it on once the poll waits.
  for (int polls = 0; polls < 1000 && pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
       ++polls) {
    // With no waiter the clock stands still and the loop only checks again. Ten seconds in steps
    // of 20 ms take about 500 polls, so the 1000 rounds leave room for some that find nobody
    // waiting.
    if (clock.wait_for_waiters(1, std::chrono::milliseconds(200))) clock.advance(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::unsetenv("KESTRINE_FAKE_SERVICE_MODE");
  EXPECT_EQ(pending.get(), -1);
  // The time is exactly 10.0 because it is measured on the manual clock, so the text can be
  // compared whole, unlike that of a program that exits.
  const std::string text =
      "reaching a Kestrine service: none accepted a connection in 10.0 seconds; the service started here is still "
      "running";
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{kFailedPrefix + text, "error:-1:" + text, "end"}));
  EXPECT_EQ(started_service_count(), kept_before + 1);
  // It is let go once it has ended by itself, so later tests count only theirs.
  for (int i = 0; i < 500 && started_service_count() > kept_before; ++i) {
    // This wait is real time, up to 500 times 20 ms or 10 seconds, because the program does not
    // follow the test's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    prune_started_services();
  }
  EXPECT_EQ(started_service_count(), kept_before);
}

// The program is started with null standard streams, default signal handling,
// an empty mask, a group of its own and none of our descriptors; our own
// descriptors keep their flags.
TEST_F(ServiceClient, StartedProgramGetsNullStreamsItsOwnGroupAndNothingOfOurs) {
  options_.program = standin_program();
  ::setenv("KESTRINE_FAKE_SERVICE_SOCKET_PATH", socket_path_.c_str(), 1);
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec. With SIGPIPE ignored here, the program can report
  // default handling only if the start resets it.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  // A descriptor someone else opened without close-on-exec.
  int inheritable = ::open("/dev/null", O_RDONLY);
  // This descriptor would pass through exec by itself, so its absence from the program's list
  // shows that the start closes more than the client's own descriptors.
  ASSERT_GE(inheritable, 0);
  int flags_before[3];
  // Notes the close-on-exec flags of our standard streams, to compare them after the call.
  for (int fd = 0; fd < 3; ++fd) flags_before[fd] = ::fcntl(fd, F_GETFD);

  Recorder recorder;
  const std::size_t kept_before = started_service_count();
  std::int32_t code = call(flush_request(), recorder);
  ::unsetenv("KESTRINE_FAKE_SERVICE_SOCKET_PATH");
  // The stand-in serves one call and ends; it is let go once it has.
  for (int i = 0; i < 500 && started_service_count() > kept_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    prune_started_services();
  }
  EXPECT_EQ(started_service_count(), kept_before);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(inheritable);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(returned_with_, (std::vector<std::string>{
                                "log:streams=null,null,null group=own mask=empty signals=default descriptors=0,1,2",
                                "end"}));
  // Giving the program its streams must not have changed ours, so each flag has to equal the value
  // noted before the call.
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(::fcntl(fd, F_GETFD), flags_before[fd]) << fd;
}

}  // namespace
}  // namespace kestrine::api::service
