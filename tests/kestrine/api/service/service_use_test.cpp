// The service-use rule, the service program's path, the socket's path and
// folder, and the texts of a failed call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrine/api/service/call_error.h"
#include "kestrine/api/service/remote_call.h"
#include "kestrine/api/service/service_process.h"
#include "kestrine/api/service/service_socket.h"
#include "kestrine/api/service/service_use.h"
#include "kestrine/base/log.h"

namespace kestrine::api::service {
namespace {

namespace fs = std::filesystem;

// Registers itself as the host log callback for its own lifetime and stores one line per record.
// The callback gets `this` as its user data, so the object must not move, and the destructor
// removes the callback before the vector goes. Tests read `lines` without the mutex, so a test
// that logs from other threads must let them finish first.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;  // "target|message"
  // Target and message arrive as pointer and length, so each string is built from its length and
  // no terminator is relied on. The level is ignored.
  static void hook(std::uint32_t, const char* target, std::size_t target_len, const char* message,
                   std::size_t message_len, void* user_data) {
    auto* self = static_cast<LogCapture*>(user_data);
    std::lock_guard lock(self->mutex);
    self->lines.push_back(std::string(target, target_len) + "|" + std::string(message, message_len));
  }
  LogCapture() { base::set_host_log_callback(&LogCapture::hook, this); }
  ~LogCapture() { base::set_host_log_callback(nullptr, nullptr); }
};

// The target is part of the expected line, so moving the warning to another log target fails the
// test as surely as rewording it.
const std::string kNoExecutableWarning =
    "kestrine::remote::service_process|[service] use_automatically is on with no service executable named, so this "
    "call runs here rather than on the service";

// A nonblank environment value beats the configured flag. Off, no, false and 0 switch off, in the
// letter cases shown and with spaces around them; the other nonblank texts here switch on, so "00"
// turns a configured false into true. Being on still needs an executable named by the environment
// or the configuration, otherwise the answer is false with one warning.
TEST(ServiceUse, EnvironmentOverConfigurationWithOneWarningWhenNothingServes) {
  struct Case {
    const char* name;
    std::optional<bool> use_automatically;
    std::optional<std::string> configured;
    std::optional<std::string> use_env;
    std::optional<std::string> exe_env;
    bool expected;
    bool warns;
  };
  // In the last row "1" switches on over a configured false, but the executable is two spaces and
  // counts as unnamed: expected false, with the warning.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false},
      {"configured on, named", true, "/opt/kestrine", std::nullopt, std::nullopt, true, false},
      {"OFF with spaces over configured on", true, "/opt/kestrine", "  OFF  ", std::nullopt, false, false},
      {"No", true, "/k", "No", std::nullopt, false, false},
      {"FALSE", true, "/k", "FALSE", std::nullopt, false, false},
      {"0", true, "/k", "0", std::nullopt, false, false},
      {"00 switches on", false, "/k", "00", std::nullopt, true, false},
      {"yes switches on", false, std::nullopt, "yes", "/bin/k", true, false},
      {"enabled switches on", std::nullopt, "/k", "enabled", std::nullopt, true, false},
      {"blank leaves the configuration", true, "/k", "   ", std::nullopt, true, false},
      {"blank with unicode space", false, "/k", "\u00a0\u3000", std::nullopt, false, false},
      {"on, executable only spaces", true, "   ", std::nullopt, std::nullopt, false, true},
      {"on by environment, nothing named", false, std::nullopt, "1", "  ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier records out. Comparing the whole vector also
    // proves that the quiet cases log nothing and that the warning comes once.
    LogCapture logs;
    // ServiceConfig takes the executable first and the flag second, the reverse of their order in
    // Case.
    config::ServiceConfig section{c.configured, c.use_automatically};
    EXPECT_EQ(resolve_service_use_from(section, c.use_env, c.exe_env), c.expected);
    std::vector<std::string> expected_logs;
    if (c.warns) expected_logs.push_back(kNoExecutableWarning);
    EXPECT_EQ(logs.lines, expected_logs);
  }
}

// The space inside "a b" stays; only the ends are cut. A lone 0xff byte, which is not valid UTF-8,
// must pass through unchanged.
TEST(ServiceUse, ValuesAreTrimmedOfUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("\u2003 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim_unicode_space("\xff "), "\xff");
  // This helper trims only to decide whether the value is blank and returns the original with its
  // spaces, whereas nonblank_trimmed returns the trimmed text.
  EXPECT_EQ(nonblank_env_value(std::string("  x  ")), std::optional<std::string>("  x  "));
  EXPECT_EQ(nonblank_env_value(std::string(" \n")), std::nullopt);
  EXPECT_EQ(nonblank_trimmed(std::string("  x  ")), std::optional<std::string>("x"));
  // A blank executable becomes no executable at all, while the flag passes through untouched.
  auto effective = effective_service_config(config::ServiceConfig{std::string("  "), true});
  EXPECT_EQ(effective.executable, std::nullopt);
  EXPECT_EQ(effective.use_automatically, std::optional<bool>(true));
}

// Gives each test its own new folder, so a file or directory called "kestrine" made by one test
// can't be found by another.
class ServiceProgramPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and folder_
    // is taken from it only after the call.
    char pattern[] = "/tmp/kssprog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Three sources in order: the environment value, kept verbatim with its spaces; the configured
// value, trimmed; then a file called "kestrine" beside the running program. A blank value falls
// through to the next source.
TEST_F(ServiceProgramPath, EnvironmentThenConfigurationThenTheRunningProgram) {
  const fs::path app = folder_ / "vellumo";
  // An empty file without execute permission is enough here: the lookup checks for a file and not
  // whether it could run.
  std::ofstream(folder_ / "kestrine") << "";
  EXPECT_EQ(service_executable_path(std::string(" /env/k "), std::string(" /conf/k "), app).value(), " /env/k ");
  EXPECT_EQ(service_executable_path(std::string("  "), std::string(" /conf/k "), app).value(), "/conf/k");
  EXPECT_EQ(service_executable_path(std::nullopt, std::nullopt, app).value(), folder_ / "kestrine");
  // No file called KESTRINE is created, so this answer comes from the running program's own name,
  // matched without regard to case, and it wins over the "kestrine" file beside it.
  EXPECT_EQ(service_executable_path(std::nullopt, std::nullopt, folder_ / "KESTRINE").value(), folder_ / "KESTRINE");
  // The program path is passed as an expected value, so a failure to read it can be handed in.
  // Only the prefix is compared because the system's own wording follows it.
  auto unreadable = service_executable_path(std::nullopt, std::nullopt,
                                            std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(service_call_error_text(unreadable.error()).starts_with("reading the running program's path: "));
}

// A name match alone is not enough: a directory called "kestrine" is passed over, and the error
// names the running program and both settings that would help.
TEST_F(ServiceProgramPath, ADirectoryBesideIsNoProgram) {
  fs::create_directory(folder_ / "kestrine");
  const fs::path app = folder_ / "vellumo";
  auto missing = service_executable_path(std::nullopt, std::nullopt, app);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(service_call_error_text(missing.error()),
            "no kestrine to start one with beside " + app.string() +
                "; name one under [service] executable in the global config, or in KESTRINE_SERVICE_EXECUTABLE");
}

TEST(ServiceSocket, PathTakesAtMostOneHundredSevenBytes) {
  // "/" + folder + "/" + name: the folder's length decides the total.
  for (std::size_t total : {106u, 107u, 108u}) {
    std::string name = "kestrine_service";
    // The name has 16 bytes and the two slashes add 2, so a total of 107 leaves 89 letters for the
    // folder: 1 + 89 + 1 + 16 = 107.
    fs::path folder = "/" + std::string(total - name.size() - 2, 'd');
    auto path = service_socket_path(folder, name);
    if (total <= 107) {
      ASSERT_TRUE(path.has_value()) << total;
      EXPECT_EQ(path->size(), total);
    } else {
      // Only the total of 108 gets here, which is why the expected text can spell that number out.
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(service_call_error_text(path.error()),
                "the socket path takes 108 bytes, more than the 107 an address holds alongside its terminator: " +
                    (folder / name).string());
    }
  }
  // Letters beyond ASCII count by their UTF-8 bytes: 46 + 1 + 60 bytes fit,
  // 46 + 1 + 62 do not, though either is far fewer than 107 letters.
  fs::path folder = "/" + std::string(45, 'd');
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\u00e9";
  EXPECT_TRUE(service_socket_path(folder, wide).has_value());
  EXPECT_FALSE(service_socket_path(folder, wide + "\u00e9").has_value());
}

// Each refusal changes one condition of a folder that has just passed: its owner, its mode, then
// whether the path is a link.
TEST(ServiceSocket, FolderMustBeOursAndClosedToOthers) {
  char pattern[] = "/tmp/kssdir-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const uid_t me = ::getuid();
  // mkdtemp creates the folder with mode 0700, so it passes as made.
  EXPECT_TRUE(check_socket_folder(folder, me).has_value());

  // Asking for the next uid makes our own folder look foreign, so the test needs no second user
  // and no privileges.
  auto other = check_socket_folder(folder, me + 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is_unavailable());
  EXPECT_NE(service_call_error_text(other.error()).find("belongs to uid"), std::string::npos);

  ::chmod(folder.c_str(), 0750);
  auto loose = check_socket_folder(folder, me);
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(service_call_error_text(loose.error()),
            "Kestrine service unavailable: the service socket's folder " + folder.string() +
                " has mode 750; only its owner may enter it");

  ::chmod(folder.c_str(), 0700);
  // The mode is back at 0700 and the target is ours, so the link itself is the only reason left to
  // refuse.
  fs::create_directory_symlink(folder, folder.string() + "-link");
  auto link = check_socket_folder(folder.string() + "-link", me);
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().is_unavailable());
  // Removing the link's path deletes the link and not the folder it points to; the folder goes in
  // the next step.
  fs::remove(folder.string() + "-link");
  fs::remove_all(folder);
}

// An unavailable error has code 32 and a fixed prefix, and its text leaves added context out.
// Other failures have code -1 and show their context.
TEST(ServiceCallErrors, TextsAndCodesByKind) {
  auto unavailable = ServiceCallError::unavailable("R");
  unavailable.context("reaching a Kestrine service");
  EXPECT_EQ(service_call_error_text(unavailable), "Kestrine service unavailable: R");
  EXPECT_EQ(service_call_error_code(unavailable), 32);
  EXPECT_TRUE(unavailable.is_unavailable());
  EXPECT_EQ(unavailable.trace().locations.size(), 2u);

  auto bare = ServiceCallError::failure("Kestrine service closed connection without sending a result");
  EXPECT_EQ(service_call_error_text(bare), "Kestrine service closed connection without sending a result");
  EXPECT_EQ(service_call_error_code(bare), -1);

  auto traced = ServiceCallError::failure("Connection reset by peer (os error 104)");
  // Of the two contexts only the outermost, added last, is printed before the cause. The inner one
  // is still kept, as has_context shows.
  traced.context("reading message payload").context("receiving message");
  EXPECT_EQ(service_call_error_text(traced), "receiving message: Connection reset by peer (os error 104)");
  EXPECT_TRUE(traced.has_context("reading message payload"));
}

// Each relayed error must show up twice, as a log record and as an error event, with the same text
// in both and in the order of the calls.
TEST(ServiceCallErrors, RelayedErrorIsLoggedAndQueuedAsAnErrorEvent) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, std::string>> errors;
    static void callback(const KestrineEvent* event, void* user_data) {
      auto* self = static_cast<Seen*>(user_data);
      // The payload lookup gives null for an event of another type, so such events are skipped.
      if (auto* error = event_payload<KestrineErrorEventData>(*event)) {
        std::lock_guard lock(self->mutex);
        self->errors.emplace_back(static_cast<std::int32_t>(error->errorType), std::string(error->errorInner.view()));
      }
    }
  };
  // Declared before the relay, so the objects its callbacks write to are destroyed after it.
  Seen seen;
  LogCapture logs;
  auto relay = EventRelay::create(&Seen::callback, &seen);
  relay_call_event(*relay, ServiceCallError::unavailable("R"));
  auto io = ServiceCallError::failure("Broken pipe (os error 32)");
  io.context("sending message");
  relay_call_event(*relay, io);
  relay->close();
  // Events arrive asynchronously, so this polls for up to 500 × 10 ms, five seconds. Once delivery
  // is complete, `errors` can be read without its mutex.
  for (int i = 0; i < 500 && !relay->delivered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(relay->delivered());
  EXPECT_EQ(seen.errors, (std::vector<std::pair<std::int32_t, std::string>>{
                             {32, "Kestrine service unavailable: R"}, {-1, "sending message: Broken pipe (os error 32)"}}));
  EXPECT_EQ(logs.lines, (std::vector<std::string>{"kestrine_revision::relay|Kestrine service unavailable: R",
                                                  "kestrine_revision::relay|sending message: Broken pipe (os error 32)"}));
}

// Whole numbers from 1 to 31536000 seconds (365 days) are taken, with an optional plus sign.
// Unset, empty, zero, negative, non-numeric, larger and overflowing values all give the default of
// 600, so 31536001 falls back instead of being cut to the maximum.
TEST(ServiceSettings, ReplyIdleLimitFromTheSetting) {
  using std::chrono::seconds;
  const std::vector<std::pair<std::optional<std::string>, seconds>> cases = {
      {std::nullopt, seconds(600)}, {"30", seconds(30)},   {"+45", seconds(45)},   {"0", seconds(600)},
      {"-5", seconds(600)},         {"ten", seconds(600)}, {"", seconds(600)},     {"31536000", seconds(31536000)},
      {"31536001", seconds(600)},   {"99999999999999999999", seconds(600)},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(reply_idle_limit_from(value), expected) << value.value_or("(unset)");
  }
}

// The first field is the exit code and the second the signal; whichever one is set picks the
// wording.
TEST(ServiceProcess, ExitStatusTexts) {
  using vellumo::platform::process::ExitStatus;
  EXPECT_EQ(exit_status_text(ExitStatus{1, std::nullopt}), "exit status: 1");
  EXPECT_EQ(exit_status_text(ExitStatus{std::nullopt, 9}), "signal: 9");
}

}  // namespace
}  // namespace kestrine::api::service
