// Starts the real program in a private home and drives it through the automation channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <cstring>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/blender_extension/fake_blender_extension.h"
#include "tests/src/app/e2e/e2e_harness.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "src/core/plugins/install/plugin_signature.h"
#include "tests/src/core/plugins/support/plugin_fixtures.h"
#include "tests/src/core/plugins/support/tls_fake_server.h"
#include "tests/utils/archive/archive_fixtures.h"

// Runs the real program as a child process and checks it from outside. A typical test builds an
// environment, starts a Program, opens the automation channel, sends commands as JSON with ids of
// its own choosing, compares the answers, and then ends the program with SIGTERM and looks at what
// it left in files and logs. Successive starts within a test share the folder root_, so a later
// start finds what an earlier one stored. The helpers add tokens, a shell that plays the agent,
// HTTP and stream clients, and readers of /proc for descriptors, limits and ended children. Order
// matters: the channel must be open before a call, events are read before the exit closes it, and
// the closing log lines are looked for after wait_exit.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;


// The harness signals the program's process group until the end of a test: the program that
// ended stays an unreaped child until then, so its number cannot come to another process (or
// another test's process group) meanwhile; the harness lets go of it last.
TEST_F(VellumoEndToEnd, AnEndedProgramKeepsItsNumberUntilTheHarnessLetsGo) {
  // Takes the state letter out of /proc/<pid>/stat. The program name stands there in parentheses
  // and may itself hold spaces or a ')', so the search starts from the last ')': in "42 (a) b) Z
  // 1" the letter two places after it is 'Z'. When the process is gone the open fails, the text is
  // cut to nothing and the answer is '-', which no real state uses.
  auto state_of = [](pid_t pid) {
    std::string text(512, '\0');
    const int fd = ::open((fs::path("/proc") / std::to_string(pid) / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, text.data(), text.size()) : -1;
    if (fd >= 0) ::close(fd);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '-' : text[close + 2];
  };
  // Declared outside the block, because the number is looked up once more after the Program object
  // has been destroyed.
  pid_t pid = 0;
  {
    Program program({"--install-lineage-stage-msi"}, environment(), {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(program.started());
    pid = program.pid();
    // wait_exit has to learn the status without collecting the child. The 'Z' check below depends
    // on it: a collected child would already have lost its /proc entry and would read as '-'.
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
    EXPECT_FALSE(program.running());
    EXPECT_EQ(state_of(pid), 'Z') << "the ended program was reaped before its harness let go";
    program.signal(SIGTERM);  // an ended program is not signalled
    // Waiting again after the end gives the same status, so a caller may ask more than once.
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  }
  EXPECT_EQ(state_of(pid), '-') << "the harness left the program unreaped";
}

// The display variables are taken out of the program's environment, so a start that tried to open
// a window would have no desktop to open it on. Exit status 0 within the deadline therefore shows
// that the flag was handled before any window was needed.
TEST_F(VellumoEndToEnd, InstallerFlagsEndAtOnceWithoutAWindow) {
  for (const char* flag : {"--install-lineage-stage-msi", "--install-lineage-commit-msi", "--install-lineage-commit-nsis"}) {
    Program program({flag}, environment(), {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0) << flag;
  }
  // An ordinary start makes this folder, as the other tests rely on. Its absence after three runs
  // shows that none of the flags got as far as the normal start-up.
  EXPECT_FALSE(fs::exists(root_ / "data" / "Tovra")) << "nothing started";
}

// One running copy per user: the first copy's guard belongs to the configuration folder, so a
// later start still hands over after the data folder moved, and nothing stays behind at the end.
TEST_F(VellumoEndToEnd, AfterTheDataFolderMovesASecondStartStillHandsOver) {
  auto env = automation_environment();
  Program first({}, env);
  ASSERT_TRUE(first.started());
  auto connection = open_channel(first);
  ASSERT_TRUE(connection) << "the channel did not open";
  // The move happens while the first copy runs, so its guard has to go on working with a data
  // folder other than the one it started with.
  auto moved = connection->call(1, "change_app_data_folder", {{"newDataFolder", (root_ / "moved").string()}});
  ASSERT_TRUE(moved);
  ASSERT_TRUE((*moved)["ok"].get<bool>()) << moved->dump();

  // The second copy gets the same folders but no socket variable. It therefore meets the first
  // copy through the single-instance guard alone and is not told to open a channel on a path
  // already in use.
  auto second_env = env;
  second_env.erase("VELLUMO_AUTOMATION_SOCKET");
  Program second({"vellumo://open"}, second_env);
  ASSERT_TRUE(second.started());
  // Ending by itself with status 0 is only half of a hand-over. The checks after it show the other
  // half: the first copy is still running and still answers commands on the connection opened
  // before.
  EXPECT_EQ(second.wait_exit(kExitDeadline), 0) << "the second start handed over and ended";
  ASSERT_TRUE(first.running());
  auto version = connection->call(2, "get_app_version", json::object());
  ASSERT_TRUE(version);
  EXPECT_TRUE((*version)["ok"].get<bool>());
  // The lock stays in the original folder although the data now lives under "moved"; this fixed
  // place is what lets the second start find the first.
  EXPECT_TRUE(fs::exists(root_ / "data" / "Tovra" / "single-instance.lock"));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(kExitDeadline), 0);
  const fs::path runtime = runtime_folder() / "vellumo";
  // This is an ASSERT because fs::is_empty throws on a path that does not exist; the folder has to
  // be known to exist before it is asked whether it is empty.
  ASSERT_TRUE(fs::is_directory(runtime)) << "XDG_RUNTIME_DIR is the session's runtime folder";
  EXPECT_TRUE(fs::is_empty(runtime)) << "no socket or lock file stays behind";
}

// A FIFO given to the file commands is refused at once; the window's loop stays free, and
// SIGTERM still ends the program through its exit sequence.
TEST_F(VellumoEndToEnd, AFifoHoldsNoCommandAndSigtermStillEndsTheProgram) {
  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  // Opening a FIFO for reading normally blocks until a writer comes, and for writing until a
  // reader comes. Nobody opens the other end in this test, so a command that simply opened the
  // path would hang. Both directions are tried, since each has its own way to block.
  const fs::path fifo = root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto asked = Clock::now();
  auto read = connection->call(1, "read_file_sync", {{"args", {fifo.string()}}});
  auto written = connection->call(2, "write_file_sync", {{"args", {fifo.string(), "text"}}});
  ASSERT_TRUE(read && written) << "no answer";
  // One limit covers both calls: five seconds, multiplied by the sanitizer factor for slower
  // builds. The time is taken after both answers have come, so a long wait in either of them
  // counts.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5 * kSanitizerSlowdown));
  EXPECT_EQ(*read, json({{"id", 1}, {"ok", false}, {"error", "not a regular file"}}));
  EXPECT_EQ(*written, json({{"id", 2}, {"ok", false}, {"error", "not a regular file"}}));
  // A third, unrelated command shows that the two refusals left the program able to answer, before
  // SIGTERM is tried.
  auto version = connection->call(3, "get_app_version", json::object());
  ASSERT_TRUE(version);
  EXPECT_TRUE((*version)["ok"].get<bool>());
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  // The exit status alone would not tell an orderly end from a short cut, so the log line written
  // by the exit sequence is looked for too.
  EXPECT_NE(read_file(log_file()).find("App cleanup completed"), std::string::npos) << "the exit sequence ran";
}

TEST_F(VellumoEndToEnd, CommandsThroughTheAutomationChannel) {
  const fs::path socket_path = automation_socket();
  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());

  // The channel takes connections once the set-up hook has returned.
  std::unique_ptr<Connection> connected;
  // The socket file can exist before a connection succeeds, so a failed attempt is dropped and
  // made again after a short sleep. The loop also stops when the program is no longer running,
  // which lets an early crash fail the test at once instead of using up the whole start deadline.
  const auto until = Clock::now() + kStartDeadline;
  while (program.running() && Clock::now() < until) {
    if (fs::exists(socket_path)) {
      connected = std::make_unique<Connection>(socket_path);
      if (connected->connected()) break;
      connected.reset();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  struct stat socket_status {};
  ASSERT_EQ(::stat(socket_path.c_str(), &socket_status), 0);
  // The mask 0777 removes the file-type bits that st_mode also carries, leaving the permissions.
  // Owner read and write on the socket, and an owner-only folder around it, keep other users of
  // the machine off the channel.
  EXPECT_EQ(socket_status.st_mode & 0777, 0600u);
  struct stat folder_status {};
  ASSERT_EQ(::stat((sockets_folder()).c_str(), &folder_status), 0);
  EXPECT_EQ(folder_status.st_mode & 0777, 0700u);

  const std::string data_folder = (root_ / "data" / "Tovra" / "data").string();

  auto configuration = connection.call(1, "get_app_configurations", json::object());
  ASSERT_TRUE(configuration);
  // The whole answer object is compared, not single fields, so a missing or an additional member
  // fails the test as well. The same style is used for most fixed answers below.
  EXPECT_EQ(*configuration, json({{"id", 1}, {"ok", true}, {"result", {{"data_folder", data_folder}}}}));

  auto token = connection.call(2, "app_token", json::object());
  ASSERT_TRUE(token);
  ASSERT_TRUE((*token)["result"].is_string());
  EXPECT_EQ((*token)["result"].get<std::string>().size(), 32u);

  // The local server listens on the port the command answers (1337, or a fall-back port).
  auto port = connection.call(3, "local_server_port", json::object());
  // The port is asked for and not assumed, because the server moves to another one when its first
  // choice is taken. The unsigned check comes before the conversion to a 16-bit number, so an
  // error answer is printed instead of throwing.
  ASSERT_TRUE(port);
  ASSERT_TRUE((*port)["result"].is_number_unsigned()) << port->dump();
  std::string health = local_server_health((*port)["result"].get<std::uint16_t>());
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test:
  // "HTTP/1.1 200 OK" gives 0, while a body that merely mentions that text gives npos.
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
  EXPECT_TRUE(health.ends_with(R"({"status":"ok","service":"vellumo-local"})")) << health;
  // Command names are matched with their case: "app_token" was answered a moment ago, and the same
  // name with a capital letter is unknown.
  EXPECT_EQ(connection.call(4, "App_token", json::object()),
            json({{"id", 4}, {"ok", false}, {"error", "Command App_token not found"}}));
  // An argument of the wrong type is refused with a text that names the argument, the command, the
  // value received and the type wanted. The text is compared in full, so any change of wording
  // shows up here.
  EXPECT_EQ(connection.call(5, "change_app_data_folder", {{"newDataFolder", 7}}),
            json({{"id", 5},
                  {"ok", false},
                  {"error",
                   "invalid args `newDataFolder` for command `change_app_data_folder`: invalid type: integer `7`, "
                   "expected a string"}}));
  // Plug-in commands pass the permission table as calls of "main" on the application's own
  // origin: a listed key reaches its plug-in (none handles this one), an unlisted one is refused.
  EXPECT_EQ(connection.call(40, "plugin:tray|set_title", json::object()),
            json({{"id", 40}, {"ok", false}, {"error", "Command plugin:tray|set_title not found"}}));
  EXPECT_EQ(connection.call(41, "plugin:tray|set_titles", json::object()),
            json({{"id", 41}, {"ok", false}, {"error", "Command plugin:tray|set_titles not allowed by ACL"}}));
  // The store, opener and HTTP plug-ins answer their commands in the running program.
  auto store = connection.call(42, "plugin:store|load", {{"path", "e2e.json"}, {"options", {{"autoSave", false}}}});
  ASSERT_TRUE(store && (*store)["ok"] == true) << (store ? store->dump() : "no answer");
  // The load answers with a handle that the following set and save send back as "rid". It stays a
  // json value, so the test does not depend on the handle's type.
  const json rid = (*store)["result"];
  EXPECT_EQ(connection.call(43, "plugin:store|set", {{"rid", rid}, {"key", "k"}, {"value", "v"}}),
            json({{"id", 43}, {"ok", true}, {"result", nullptr}}));
  // Automatic saving was turned off in the load, so the test writes the file by an explicit save
  // and then reads it back from the data folder.
  EXPECT_EQ(connection.call(44, "plugin:store|save", {{"rid", rid}}), json({{"id", 44}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(json::parse(read_file(fs::path(data_folder) / "e2e.json")), json({{"k", "v"}}));
  // Three refusals follow, one for each way out of the program: an address scheme the opener does
  // not take, a file address given to the HTTP client, and a plain path given to the shell's open.
  // The error repeats the refused text in all three.
  EXPECT_EQ(connection.call(45, "plugin:opener|open_url", {{"url", "ftp://example.com/x"}}),
            json({{"id", 45}, {"ok", false}, {"error", "Not allowed to open url ftp://example.com/x"}}));
  EXPECT_EQ(connection.call(46, "plugin:http|fetch", {{"clientConfig", {{"url", "file:///etc/passwd"}}}}),
            json({{"id", 46}, {"ok", false}, {"error", "url not allowed on the configured scope: file:///etc/passwd"}}));
  EXPECT_EQ(connection.call(47, "plugin:shell|open", {{"path", "/etc/passwd"}}),
            json({{"id", 47}, {"ok", false}, {"error", "Not allowed to open path /etc/passwd"}}));

  // Move the data folder, then read it back.
  const fs::path moved = root_ / "moved-data";
  // The answer of the move and the path read back must agree, and the log file must be present
  // below the new folder; only then is the settings file checked.
  EXPECT_EQ(connection.call(6, "change_app_data_folder", {{"newDataFolder", moved.string()}}),
            json({{"id", 6}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(connection.call(7, "get_tovra_data_folder_path", json::object()),
            json({{"id", 7}, {"ok", true}, {"result", moved.string()}}));
  EXPECT_TRUE(fs::exists(moved / "logs" / "app-2.1.25.log"));
  // This compares text and not parsed JSON, so the settings file has to be in the compact form
  // that dump() gives without an indent.
  EXPECT_EQ(read_file(root_ / "data" / "Tovra" / "settings.json"), json({{"data_folder", moved.string()}}).dump());

  // SIGTERM runs the exit sequence: the window hears "app-shutting-down" and the log says so.
  program.signal(SIGTERM);
  // call() can meet events while it waits for its answer and keeps them in events(). Those are
  // searched first, because a shutdown event already taken from the socket would not come a second
  // time through next().
  bool shutting_down = false;
  for (const auto& event : connection.events()) shutting_down |= event["event"] == "app-shutting-down";
  while (!shutting_down) {
    auto line = connection.next();
    if (!line) break;
    connection.events().push_back(*line);
    shutting_down = line->value("event", "") == "app-shutting-down" && (*line)["payload"].is_null();
  }
  EXPECT_TRUE(shutting_down);
  // Log records reach the window (and so the channel) as "log://log" events. They travel through
  // their own pump thread, so they may arrive after "app-shutting-down"; the exit hands over all
  // of them, its own "App cleanup completed" included, before the channel closes: read to its end.
  while (auto line = connection.next(std::chrono::seconds(10))) {
    // Lines that are not events are passed over; the rest are kept, because the searches below run
    // over the full list of events.
    if (line->contains("event")) connection.events().push_back(*line);
  }
  // Looks for one log record with the given text at level 3. value() with a default is used so
  // that an event lacking a field counts as no match instead of throwing out of the search.
  const auto logged = [&](std::string_view text) {
    return std::ranges::any_of(connection.events(), [&](const json& event) {
      return event.value("event", "") == "log://log" &&
             event["payload"].value("message", "").find(text) != std::string::npos &&
             event["payload"].value("level", 0) == 3;
    });
  };
  // Gathered only for the failure message: when a record is missing, the log events that did
  // arrive are printed next to the total number of events.
  std::string log_events;
  for (const auto& event : connection.events()) {
    if (event.value("event", "") == "log://log") log_events += event.dump() + "\n";
  }
  EXPECT_TRUE(logged("Copying data from")) << connection.events().size() << " events; log events:\n" << log_events;
  EXPECT_TRUE(logged("App cleanup completed")) << connection.events().size() << " events; log events:\n" << log_events;
  // The wait comes after the channel was read to its end, so the records sent during the exit are
  // taken in before the test turns to the status, the log file and the removed socket.
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  EXPECT_NE(read_file(log_file()).find("App cleanup completed"), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_path)) << "the socket is removed at exit";
}

// base64url without padding.
std::string base64url(const std::string& bytes) {
  // The last two digits are '-' and '_' where ordinary base64 has '+' and '/', so the result can
  // stand in a URL or a token unchanged. The position in the string is the value of the digit.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size so that the subtraction, which would wrap round for an empty or
  // one-byte input, is avoided. Three bytes make one 24-bit number, and the shifts 18, 12, 6 and 0
  // cut it into four digits of six bits. The casts to unsigned char stop bytes above 127 from
  // being sign-extended into the higher bits.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // After the loop nothing, one byte or two bytes remain. One byte gives two digits: "M" is 77,
  // its upper six bits are 19 ('T') and its lower two, moved up, are 16 ('Q'), so the result is
  // "TQ". Two bytes give three digits. No '=' follows, which is the form tokens use.
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Two starts share one environment and one root_. The first stores a session, the second must read
// the same text back, and afterwards the files of the private folder are searched for traces of
// it. The session is a three-part token put together here, so the test knows exactly which strings
// to look for.
TEST_F(VellumoEndToEnd, StoredSessionSurvivesARestartEncrypted) {
  auto env = automation_environment();
  const std::string payload = base64url(R"({"sub":"user-e2e","session_id":"session-e2e","email":"e2e@example.test"})");
  const std::string signature = "c2lnbmF0dXJlLW9mLXRoZS1lMmUtc2Vzc2lvbg";
  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + payload + "." + signature;

  {
    Program program({}, env);
    ASSERT_TRUE(program.started());
    auto connection = open_channel(program);
    ASSERT_TRUE(connection) << "the channel did not open";
    EXPECT_EQ(connection->call(1, "get_session_token", json::object()),
              json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
    // No session: no launch ticket.
    auto refused = connection->call(2, "begin_vudod_launch", json::object());
    // The answer itself is asserted first, because the lines after it take fields out of the
    // optional.
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["result"]["ok"], false) << refused->dump();
    EXPECT_EQ(connection->call(3, "set_session_token", {{"token", session}}),
              json({{"id", 3}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(connection->call(4, "get_session_token", json::object()),
              json({{"id", 4}, {"ok", true}, {"result", session}}));
    // A signed-in session gives a launch ticket "<epoch>.<64 hex digits>".
    auto launch = connection->call(5, "begin_vudod_launch", json::object());
    ASSERT_TRUE(launch);
    EXPECT_EQ((*launch)["result"]["ok"], true) << launch->dump();
    // value() with an empty default turns a missing ticket into an empty string; the search for
    // the dot then fails with a readable message instead of an exception.
    const std::string ticket = (*launch)["result"].value("launch", "");
    const auto dot = ticket.find('.');
    // This must hold before the subtraction below, which has no meaning for npos. With a ticket
    // "7." and 64 digits the size is 66 and the dot is at 1, so 66 - 1 - 1 gives 64.
    ASSERT_NE(dot, std::string::npos) << ticket;
    EXPECT_EQ(ticket.size() - dot - 1, 64u) << ticket;
    // Revoking a key that is not known is no error: the command succeeds and answers false. The
    // helper test uses the same answer to show that a key has already been revoked.
    EXPECT_EQ(connection->call(6, "revoke_relay_key", {{"key", "not-a-key"}}),
              json({{"id", 6}, {"ok", true}, {"result", false}}));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  }
  {
    Program program({}, env);
    ASSERT_TRUE(program.started());
    auto connection = open_channel(program);
    ASSERT_TRUE(connection) << "the channel did not open after the restart";
    EXPECT_EQ(connection->call(1, "get_session_token", json::object()),
              json({{"id", 1}, {"ok", true}, {"result", session}}));
    // Clearing has to take effect at once, which the next read shows. The session is then stored
    // again, so that the files searched after the exit really hold a session in some form; after a
    // clear alone the search would prove nothing.
    EXPECT_EQ(connection->call(2, "clear_session_token", json::object()),
              json({{"id", 2}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(connection->call(3, "get_session_token", json::object()),
              json({{"id", 3}, {"ok", true}, {"result", nullptr}}));
    EXPECT_EQ(connection->call(4, "set_session_token", {{"token", session}}),
              json({{"id", 4}, {"ok", true}, {"result", nullptr}}));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  }
  // The store keeps the session encrypted: neither the token nor its claims appear in any file.
  bool store_written = false;
  // The search covers everything under root_, logs and settings included, and not just the secret
  // store. It looks for the encoded claims, the signature, and a claim in plain text, since a file
  // might hold either the token or its decoded content.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    // Noted so that the search cannot pass merely because no store was written.
    store_written |= entry.path().filename() == "secrets.vezivuzare";
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find(payload), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(signature), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("session-e2e"), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(store_written);
}

// The helper program run from a shell: its standard output and exit status ("#<status>").
std::string run_helper(const std::string& endpoint) {
  // The single quotes hand the backslashes of the endpoint to the helper unchanged; neither string
  // may contain a single quote itself. The echo after the command prints the helper's exit status
  // on a line of its own, so one text carries both: a key and "#0" on success.
  const std::string command = std::string("'") + KERROWIN_PROGRAM + "' '" + endpoint + "'; echo \"#$?\"";
  // The 'e' in the mode makes the pipe close-on-exec. The unique_ptr calls pclose only for a
  // stream that was opened, and a failed popen gives an empty text.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "re"), ::pclose);
  std::string text;
  char chunk[512];
  while (pipe && std::fgets(chunk, sizeof chunk, pipe.get()) != nullptr) text += chunk;
  return text;
}

// A stand-in agent process: a shell that runs the helper each time it reads a line, so the
// helper's parent is the agent.
class FakeAgent {
 public:
  // Starts the shell with one pipe to its input and one from its output. If a pipe or the fork
  // fails, pid() stays at or below zero, which is why the tests assert that it is positive before
  // they use the agent.
  explicit FakeAgent(const std::string& endpoint) {
    // The four ends are close-on-exec, but copies made with dup2 are not. The shell therefore
    // keeps just its standard input and output, and later children of the test do not hold the
    // pipes open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child puts itself into a group of its own, so that the destructor can reach the shell
    // and a running helper with one signal. It ends with _exit when the shell cannot be executed,
    // so that nothing of the test program runs twice.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // One line read means one run of the helper. The shell does not exec the helper but starts
      // it as a child, so the helper's parent is the process whose number pid() gives, and that
      // number is what the listener is told to accept.
      const std::string script =
          std::string("while read line; do '") + KERROWIN_PROGRAM + "' '" + endpoint + "'; echo \"#$?\"; done";
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also here: no window where the group does not exist yet
    ::close(in[0]);
    ::close(out[1]);
    // From here the object owns these two ends. The child's ends were closed just above; if the
    // test kept the write end of the output pipe, a read would not see the end when the shell
    // dies.
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the input first lets the shell's read fail, which ends its loop; the signals then deal
  // with a helper that still runs. The shell is waited for by number, and the rest of the group is
  // collected without blocking.
  ~FakeAgent() {
    if (to_ >= 0) ::close(to_);
    // The guard matters for the negative numbers below: with pid_ still -1, kill(-pid_) would
    // address process 1.
    if (pid_ > 0) {
      // The shell and a helper it may be running.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // A helper that lost its parent may have been handed to this process. The loop collects
      // members of the group that have already ended and stops as soon as there is none ready.
      while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  pid_t pid() const { return pid_; }
  // Runs the helper once: what it printed, then "#<exit status>".
  std::string run_helper() {
    // One line is one request. If it cannot be written in full the result is empty, which the
    // callers treat like a failed run.
    if (::write(to_, "go\n", 3) != 3) return {};
    std::string text;
    char c;
    // Reading byte by byte takes nothing beyond the status line, so the next run starts with an
    // empty pipe. The newline after a printed key does not stop the loop, because no '#' has been
    // seen yet: for "key\n#0\n" the read ends at the second newline. If the shell ends early, what
    // came so far is returned.
    while (::read(from_, &c, 1) == 1) {
      text.push_back(c);
      if (c == '\n' && text.find('#') != std::string::npos) break;
    }
    return text;
  }

 private:
  // The value -1 marks a process or pipe end that was not made; the destructor tests for it before
  // it signals or closes.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// Puts the pieces in the order they depend on each other: a session, then a launch ticket, then an
// agent process whose number is known, then the listener for that number, and last the helper. The
// counter-check runs the same helper with the same endpoint from outside the agent.
TEST_F(VellumoEndToEnd, HelperInTheAgentReceivesTheRelayKey) {
  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"user-helper","session_id":"session-helper"})") + ".c2ln";
  EXPECT_EQ(connection->call(1, "set_session_token", {{"token", session}}),
            json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
  auto port = connection->call(2, "local_server_port", json::object());
  ASSERT_TRUE(port && (*port)["result"].is_number_unsigned()) << (port ? port->dump() : "");
  const auto bound_port = (*port)["result"].get<std::uint16_t>();
  // The ticket needs a signed-in session, so this call has to come after set_session_token. The
  // ticket is handed to the listener further down.
  auto launch = connection->call(3, "begin_vudod_launch", json::object());
  ASSERT_TRUE(launch && (*launch)["result"]["ok"] == true) << (launch ? launch->dump() : "");

  // The agent's home sends its model requests to this program's local server.
  const fs::path home = root_ / "vudod-home";
  fs::create_directories(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(bound_port);
  // The file has to exist before the listener is started with this folder. The port in both
  // addresses is the one the running program answered, so the requests the configuration describes
  // lead back to this program.
  std::ofstream(home / "config.toml") << "model_provider = \"vellumo\"\n"
                                      << "chatgpt_base_url = \"" << base << "/chatgpt-unsupported\"\n"
                                      << "[model_providers.vellumo]\nbase_url = \"" << base << "/v1\"\n";
  // The test's own process number is part of the name, so test processes running side by side do
  // not meet on one endpoint. In the string itself each pair of backslashes is a single one.
  const std::string endpoint = "\\\\.\\pipe\\vellumo-kerrowin-e2e-" + std::to_string(::getpid());
  FakeAgent agent(endpoint);
  ASSERT_GT(agent.pid(), 0);

  auto started = connection->call(4, "start_kerrowin_listener",
                                  {{"vudodHome", home.string()},
                                   {"vudodPid", agent.pid()},
                                   {"scopedTokenCommand", {{"command", KERROWIN_PROGRAM}, {"args", {endpoint}}}},
                                   {"launch", (*launch)["result"]["launch"]}});
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"]["ok"], true) << started->dump();
  // The listener id is needed again to stop this listener at the end.
  const std::string listener_id = (*started)["result"]["listenerId"].get<std::string>();

  // The helper started by the agent prints the relay key; the listener may still be coming up.
  std::string answer;
  const auto until = Clock::now() + std::chrono::seconds(10);
  // The helper is run at least once and then again until it reports status 0 or ten seconds have
  // passed, because a successful answer of the start command does not yet mean that the endpoint
  // takes connections.
  do {
    answer = agent.run_helper();
  } while (answer.find("#0") == std::string::npos && Clock::now() < until);
  ASSERT_NE(answer.find("#0"), std::string::npos) << answer;
  // On success the helper prints the key on the first line and the status after it, so the key is
  // everything before the first newline.
  const std::string key = answer.substr(0, answer.find('\n'));
  EXPECT_EQ(std::count(key.begin(), key.end(), '.'), 2) << "a relay key has three segments";

  // A helper outside the agent's ancestry gets nothing.
  const std::string outsider = run_helper(endpoint);
  EXPECT_EQ(outsider.find(key), std::string::npos);
  EXPECT_EQ(outsider.find("#0"), std::string::npos) << outsider;

  EXPECT_EQ(connection->call(5, "stop_kerrowin_listener", {{"listenerId", listener_id}}),
            json({{"id", 5}, {"ok", true}, {"result", {{"error", nullptr}, {"ok", true}}}}));
  // The stopped listener's key is revoked.
  EXPECT_EQ(connection->call(6, "revoke_relay_key", {{"key", key}}),
            json({{"id", 6}, {"ok", true}, {"result", false}}));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  EXPECT_EQ(read_file(log_file()).find(key), std::string::npos) << "the key is never logged";
}

// The start sweeps the previous run's retained-processes file and registers the agent process
// registry; without VELLUMO_VUDOD_RETAIN_PROCESS retention waits for the services' flag.
TEST_F(VellumoEndToEnd, AgentProcessRegistryAtStart) {
  // Prepares what a crashed earlier run would leave: a process that is still alive and a file that
  // records it. The sleep lasts far longer than the test, so an early end can only come from the
  // program's sweep.
  pid_t leftover = -1;
  // The argument list of posix_spawn is made of pointers to writable characters, so the words are
  // arrays and not string literals.
  char sleep_program[] = "/bin/sleep";
  char seconds[] = "600";
  char* sleep_argv[] = {sleep_program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&leftover, sleep_program, nullptr, nullptr, sleep_argv, environ), 0);
  // Its identity as the previous run recorded it.
  std::string stat_text = read_file("/proc/" + std::to_string(leftover) + "/stat");
  // Parsing starts after the last ')' because the name before it may contain spaces. What follows
  // begins with the third field of the file.
  std::istringstream fields(stat_text.substr(stat_text.rfind(')') + 2));
  std::string field;
  // The loop overwrites the same string, so after counting from 3 to 22 it holds field 22, the
  // start time in clock ticks since boot.
  for (int i = 3; i <= 22; ++i) fields >> field;
  std::uint64_t boot_time = 0;
  std::istringstream proc_stat(read_file("/proc/stat"));
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.rfind("btime ", 0) == 0) boot_time = std::stoull(line.substr(6));
  }
  // Turns ticks since boot into seconds since the epoch: boot time plus ticks divided by ticks per
  // second. With a boot time of 1000, 12345 ticks and 100 ticks per second the result is 1000 +
  // 123 = 1123. The division drops the fraction, so this is a value in whole seconds.
  const std::uint64_t start_time = boot_time + std::stoull(field) / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const fs::path app_data = root_ / "data" / "com.vellumo.app";
  fs::create_directories(app_data);
  {
    // The inner block closes the file, and so writes it out, before the program starts and reads
    // it.
    std::ofstream out(app_data / "vudod-retained-processes.json");
    // A record names the process by number, start time and executable together. A number alone
    // would not be enough, since it can be given to another process between two runs.
    out << json({{"version", 1},
                 {"processes", {{{"pid", leftover}, {"startTime", start_time}, {"exe", fs::read_symlink("/proc/" + std::to_string(leftover) + "/exe").string()}}}}})
               .dump();
  }

  auto env = automation_environment();
  // The variable is removed here, not set to a value, so an exported one in the tester's shell
  // cannot turn retention on and change the answers below.
  Program program({}, env, {"VELLUMO_VUDOD_RETAIN_PROCESS"});
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;

  auto heartbeat = connection.call(1, "vudod_process_heartbeat", {{"epoch", "e1"}});
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ((*heartbeat)["result"], json({{"enabled", false}, {"reason", "flag_off"}})) << heartbeat->dump();
  auto bind = connection.call(2, "vudod_process_bind_turn", {{"processKey", "~rp.0"}, {"turnId", "t1"}});
  ASSERT_TRUE(bind);
  EXPECT_EQ((*bind)["result"], json({{"ok", false}, {"generation", nullptr}, {"reason", "flag_off"}}));
  // The data is a number and not a string. Only the failure is checked, not its text.
  auto write = connection.call(3, "vudod_process_write", {{"processKey", "~rp.0"}, {"data", 5}});
  ASSERT_TRUE(write);
  EXPECT_FALSE((*write)["ok"].get<bool>());

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  const std::string log = read_file(log_file());
  // The counts in one log line tell the whole story of the sweep: one record read, one process
  // matched to it, one ended.
  const auto sweep = log.find("[vudod-process] event=orphan_sweep recorded=1 orphans=1 killed=1");
  EXPECT_NE(sweep, std::string::npos) << log;
  const auto flag = log.find(
      "[vudod-process] event=retain_flag value=off source=server relay_installed=true server_flag_installed=true "
      "reaper=true");
  EXPECT_NE(flag, std::string::npos) << log;
  // Compares positions in the log: the sweep of old processes has to come before the line about
  // the flag, so leftovers are dealt with even though retention is off.
  EXPECT_LT(sweep, flag);
  EXPECT_FALSE(fs::exists(app_data / "vudod-retained-processes.json"));
  // The previous run's agent was ended at the start.
  int status = 0;
  // The sleeping process is a child of this test, so after being killed it waits here to be
  // collected and its status tells how it ended. With WNOHANG a process that still runs gives 0,
  // and the test then ends it itself instead of leaving it behind for ten minutes.
  const pid_t reaped = ::waitpid(leftover, &status, WNOHANG);
  EXPECT_EQ(reaped, leftover) << "the recorded process still runs";
  if (reaped == leftover) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    ::kill(leftover, SIGKILL);
    ::waitpid(leftover, nullptr, 0);
  }
}

// The bytes of the channel's Stdout records, in order.
std::string channel_stdout(const std::vector<json>& messages, std::uint64_t channel) {
  // The records of one channel are joined to a single text before anything is searched. Output can
  // be cut at any byte, so a word may begin in one record and end in the next. The payload is a
  // list of numbers, one for each byte, and records of other channels or with another event name
  // are passed over.
  std::string text;
  for (const auto& message : messages) {
    if (message["channel"] != channel || message["message"].value("event", "") != "Stdout") continue;
    for (const auto& byte : message["message"]["payload"]) text.push_back(static_cast<char>(byte.get<int>()));
  }
  return text;
}

// With VELLUMO_VUDOD_RETAIN_PROCESS=1 the registry starts the agent itself and records it in the
// retained-processes file; the program's end takes the agent with it.
TEST_F(VellumoEndToEnd, TheRegistryStartsTheAgentAndEndsItAtExit) {
  // Builds the folder layout in which the program looks for its agent and puts the test's agent
  // program there under the expected name. VELLUMO_RESOURCE_DIR then points the program at it.
  const fs::path resources = root_ / "resources-root";
  const fs::path agent = resources / "resources" / "vudod-package" / "bin" / "vudod";
  fs::create_directories(agent.parent_path());
  fs::copy_file(FAKE_AGENT_PROGRAM, agent);
  // The owner needs the execute permission on the copy, or the program could not start it.
  fs::permissions(agent, fs::perms::owner_all);

  auto env = automation_environment();
  env["VELLUMO_RESOURCE_DIR"] = resources.string();
  env["VELLUMO_VUDOD_RETAIN_PROCESS"] = "1";
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;

  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"user-retain","session_id":"session-retain"})") + ".c2ln";
  // The session is stored before the first spawn, as in the other agent tests. The answer's
  // content is not looked at, because a missing session would show in the spawn below.
  ASSERT_TRUE(connection.call(1, "set_session_token", {{"token", session}}));
  auto opened = connection.call(2, "__open_channel__", json::object());
  ASSERT_TRUE(opened && (*opened)["result"].is_string());
  // The name answered here is passed on as "stdio", which tells the program where to send the
  // agent's output.
  const std::string channel_name = (*opened)["result"].get<std::string>();
  const fs::path home = root_ / "vudod-home";
  fs::create_directories(home);
  auto spawn = connection.call(3, "vudod_process_spawn",
                               {{"env", {{"VUDOD_HOME", home.string()}}}, {"stdio", channel_name}});
  ASSERT_TRUE(spawn && (*spawn)["result"]["ok"] == true) << (spawn ? spawn->dump() : "");
  const auto pid = (*spawn)["result"]["pid"].get<pid_t>();
  const std::string key = (*spawn)["result"]["processKey"].get<std::string>();
  EXPECT_EQ(key.rfind("~rp.", 0), 0u);

  const fs::path pid_file = root_ / "data" / "com.vellumo.app" / "vudod-retained-processes.json";
  ASSERT_TRUE(fs::exists(pid_file));
  const json recorded = json::parse(read_file(pid_file));
  // There has been one spawn, so there must be exactly one record, and its number must be the one
  // the spawn answered. A crash from now on would leave a file that the next start can act on.
  ASSERT_EQ(recorded["processes"].size(), 1u) << recorded.dump();
  EXPECT_EQ(recorded["processes"][0]["pid"], pid);

  // The process is tied to a turn and released again before it is checked in, so it is idle when
  // it is offered for keeping.
  auto bind = connection.call(4, "vudod_process_bind_turn", {{"processKey", key}, {"turnId", "turn-1"}});
  ASSERT_TRUE(bind);
  EXPECT_EQ((*bind)["result"]["ok"], true) << bind->dump();
  auto unbind = connection.call(5, "vudod_process_unbind_turn", {{"processKey", key}});
  ASSERT_TRUE(unbind);
  EXPECT_EQ((*unbind)["result"]["ok"], true) << unbind->dump();
  // The file stands for the conversation at the moment of the check-in. Its path goes along with
  // both the check-in and the check-out, so the program can compare the two states.
  const fs::path rollout = root_ / "rollout.jsonl";
  std::ofstream(rollout) << "{\"turn\":1}\n";
  auto checkin = connection.call(6, "vudod_process_checkin",
                                 {{"processKey", key},
                                  {"threadKey", "thread-1"},
                                  {"clientVerdict", {{"retain", true}, {"reason", nullptr}}},
                                  {"rollout", rollout.string()}});
  ASSERT_TRUE(checkin);
  EXPECT_EQ((*checkin)["result"]["retain"], true) << checkin->dump();
  // The conversation moved on without this process: it is not taken back.
  std::ofstream(rollout, std::ios::app) << "{\"turn\":2}\n";
  // The line added just before makes the file differ from the one seen at the check-in. The
  // process would continue from an outdated state, so the check-out answers "rollout_changed" and
  // does not hand it back.
  auto checkout = connection.call(7, "vudod_process_checkout", {{"processKey", key}, {"rollout", rollout.string()}});
  ASSERT_TRUE(checkout);
  EXPECT_EQ((*checkout)["result"]["ok"], false) << checkout->dump();
  EXPECT_EQ((*checkout)["result"]["reason"], "rollout_changed") << checkout->dump();
  // With its only process given up, the record file is gone as well; a later start then has
  // nothing to sweep.
  EXPECT_FALSE(fs::exists(pid_file));

  // A new agent, alive when the program is told to end.
  auto respawn = connection.call(8, "vudod_process_spawn",
                                 {{"env", {{"VUDOD_HOME", home.string()}}}, {"stdio", channel_name}});
  ASSERT_TRUE(respawn && (*respawn)["result"]["ok"] == true) << (respawn ? respawn->dump() : "");
  const auto live_pid = (*respawn)["result"]["pid"].get<pid_t>();

  // A pidfd refers to this very process and not to its number, so the number being used again
  // cannot mislead the check. It also works for a process that is not a child of the test, for
  // which waitpid would fail. It has to be opened while the agent is alive, hence before the
  // signal.
  const int agent_fd = static_cast<int>(::syscall(SYS_pidfd_open, live_pid, 0));
  ASSERT_GE(agent_fd, 0);
  program.signal(SIGTERM);
  // A pidfd becomes readable when its process ends. poll returns 1 in that case and 0 after three
  // seconds without it, which counts as an agent that outlived the program.
  pollfd ended{agent_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 3000), 1) << "the agent outlived the program by 3 s";
  ::close(agent_fd);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  EXPECT_FALSE(fs::exists(pid_file));
  const std::string log = read_file(log_file());
  // The reason for giving up the first agent is checked in the log too, after the exit.
  EXPECT_NE(log.find("recycle_reason=rollout_changed"), std::string::npos) << log;
}

// Without VELLUMO_VUDOD_RETAIN_PROCESS the registry refuses to start the agent, and the front end
// starts it through the shell plug-in; its output and end arrive on the channel it passed.
TEST_F(VellumoEndToEnd, TheFrontEndStartsTheAgentThroughTheShellPlugIn) {
  const fs::path resources = root_ / "resources-root";
  const fs::path agent = resources / "resources" / "vudod-package" / "bin" / "vudod";
  fs::create_directories(agent.parent_path());
  fs::copy_file(FAKE_AGENT_PROGRAM, agent);
  fs::permissions(agent, fs::perms::owner_all);

  auto env = automation_environment();
  env["VELLUMO_RESOURCE_DIR"] = resources.string();
  // A secret of the program's own environment: the agent's cleared environment leaves it out.
  env["VELLUMO_TEST_SECRET"] = "must-not-leak";
  // The variable is removed and not set to zero, so the refusal with "flag_off" below is the
  // answer of a program that was told nothing about retention.
  Program program({}, env, {"VELLUMO_VUDOD_RETAIN_PROCESS"});
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;

  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"user-shell","session_id":"session-shell"})") + ".c2ln";
  ASSERT_TRUE(connection.call(1, "set_session_token", {{"token", session}}));
  auto opened = connection.call(2, "__open_channel__", json::object());
  ASSERT_TRUE(opened && (*opened)["result"].is_string()) << (opened ? opened->dump() : "");
  const std::string channel_name = (*opened)["result"].get<std::string>();
  // The channel's name ends in a colon and a number, and the records carry only the number: a name
  // ending in ":7" gives 7. channel_stdout needs this number to pick out its records.
  const std::uint64_t channel = std::stoull(channel_name.substr(channel_name.find(':') + 1));

  const fs::path home = root_ / "vudod-home";
  fs::create_directories(home);
  auto spawn = connection.call(3, "vudod_process_spawn",
                               {{"env", {{"VUDOD_HOME", home.string()}}}, {"stdio", channel_name}});
  ASSERT_TRUE(spawn);
  // A refusal still has the full set of fields, with null in place of the process data. The front
  // end can read the same fields in both cases and find the reason there.
  EXPECT_EQ((*spawn)["result"],
            json({{"ok", false}, {"processKey", nullptr}, {"pid", nullptr}, {"launch", nullptr}, {"reason", "flag_off"}}))
      << spawn->dump();

  auto launch = connection.call(4, "begin_vudod_launch", json::object());
  ASSERT_TRUE(launch && (*launch)["result"]["ok"] == true) << (launch ? launch->dump() : "");
  // The program is named by its entry in the allowed list and not by a path. The working folder is
  // left null, VUDOD_HOME is the one variable the call adds, and output and end are reported on
  // the channel opened above.
  auto started = connection.call(5, "plugin:shell|spawn",
                                 {{"program", "vudod-package"},
                                  {"args", {"app-server", "--listen", "stdio://"}},
                                  {"options", {{"cwd", nullptr}, {"env", {{"VUDOD_HOME", home.string()}}}}},
                                  {"sidecar", false},
                                  {"onEvent", channel_name}});
  ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "");
  const auto pid = (*started)["result"].get<std::uint32_t>();

  // Its input reaches it; its output comes back as Stdout records.
  auto written = connection.call(6, "plugin:shell|stdin_write", {{"pid", pid}, {"buffer", "say hello agent\n"}});
  ASSERT_TRUE(written && (*written)["ok"] == true) << (written ? written->dump() : "");
  // read_until keeps reading messages until the condition holds or ten seconds are over. The
  // condition looks at the joined output from the beginning, because the expected text may arrive
  // in pieces.
  EXPECT_TRUE(connection.read_until(
      [&](const std::vector<json>& messages) {
        return channel_stdout(messages, channel).find("hello agent\n") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << channel_stdout(connection.messages(), channel);

  // It has the cleared environment: the allow-listed PATH and the call's own variables only.
  auto asked_env = connection.call(14, "plugin:shell|stdin_write",
                                   {{"pid", pid}, {"buffer", "env VELLUMO_TEST_SECRET\nenv VUDOD_HOME\nenv PATH\n"}});
  ASSERT_TRUE(asked_env && (*asked_env)["ok"] == true) << (asked_env ? asked_env->dump() : "");
  // PATH is asked for last. The agent works through its input in order, so once "PATH=" is there
  // the two earlier answers are in the output as well and can be checked without waiting again.
  EXPECT_TRUE(connection.read_until(
      [&](const std::vector<json>& messages) {
        return channel_stdout(messages, channel).find("PATH=") != std::string::npos;
      },
      std::chrono::seconds(10)));
  EXPECT_NE(channel_stdout(connection.messages(), channel).find("VELLUMO_TEST_SECRET unset\n"), std::string::npos)
      << channel_stdout(connection.messages(), channel);
  EXPECT_NE(channel_stdout(connection.messages(), channel).find("VUDOD_HOME=" + home.string() + "\n"), std::string::npos);

  // A buffer may also be a list of bytes.
  auto bytes = connection.call(12, "plugin:shell|stdin_write",
                               {{"pid", pid}, {"buffer", {115, 97, 121, 32, 98, 121, 116, 101, 115, 10}}});
  // The same input command accepts numbers in place of a string, one for each byte; the agent's
  // output shows that they reached it as ordinary input.
  ASSERT_TRUE(bytes && (*bytes)["ok"] == true) << (bytes ? bytes->dump() : "");
  EXPECT_TRUE(connection.read_until(
      [&](const std::vector<json>& messages) {
        return channel_stdout(messages, channel).find("bytes\n") != std::string::npos;
      },
      std::chrono::seconds(10)));

  // The helper the agent runs receives the relay key once the listener for its pid is up.
  auto port = connection.call(20, "local_server_port", json::object());
  ASSERT_TRUE(port && (*port)["result"].is_number_unsigned()) << (port ? port->dump() : "");
  const std::string base = "http://127.0.0.1:" + std::to_string((*port)["result"].get<std::uint16_t>());
  std::ofstream(home / "config.toml") << "model_provider = \"vellumo\"\n"
                                      << "chatgpt_base_url = \"" << base << "/chatgpt-unsupported\"\n"
                                      << "[model_providers.vellumo]\nbase_url = \"" << base << "/v1\"\n";
  const std::string endpoint = "\\\\.\\pipe\\vellumo-kerrowin-shell-" + std::to_string(::getpid());
  // The listener is started for the number that the shell plug-in answered. The ticket was taken
  // before the spawn, and it is used up only here.
  auto listener = connection.call(21, "start_kerrowin_listener",
                                  {{"vudodHome", home.string()},
                                   {"vudodPid", pid},
                                   {"scopedTokenCommand", {{"command", KERROWIN_PROGRAM}, {"args", {endpoint}}}},
                                   {"launch", (*launch)["result"]["launch"]}});
  ASSERT_TRUE(listener && (*listener)["result"]["ok"] == true) << (listener ? listener->dump() : "");
  std::string helper_output;
  const auto helper_until = Clock::now() + std::chrono::seconds(10);
  // A first run can come before the listener is ready, so the step is repeated for up to ten
  // seconds. The id grows with the attempt, so that an answer can be matched to its own request.
  for (int attempt = 0; Clock::now() < helper_until; ++attempt) {
    // The length before the step marks where this run's output starts. Without it the search for
    // "exit=" would find the line of an earlier, failed attempt and stop waiting too soon.
    const std::size_t before = channel_stdout(connection.messages(), channel).size();
    const std::string line = std::string("run ") + KERROWIN_PROGRAM + " " + endpoint + "\n";
    auto ran = connection.call(30 + attempt, "plugin:shell|stdin_write", {{"pid", pid}, {"buffer", line}});
    ASSERT_TRUE(ran && (*ran)["ok"] == true);
    connection.read_until(
        [&](const std::vector<json>& messages) {
          return channel_stdout(messages, channel).find("exit=", before) != std::string::npos;
        },
        std::chrono::seconds(10));
    // Cut at the same mark, the text begins with what this run of the helper printed; on success
    // its first line is the relay key.
    helper_output = channel_stdout(connection.messages(), channel).substr(before);
    if (helper_output.find("exit=0") != std::string::npos) break;
  }
  ASSERT_NE(helper_output.find("exit=0"), std::string::npos) << helper_output;
  const std::string relay_key = helper_output.substr(0, helper_output.find('\n'));
  EXPECT_EQ(std::count(relay_key.begin(), relay_key.end(), '.'), 2) << "a relay key has three segments";

  // Only this plug-in's own children are reachable.
  auto stranger = connection.call(7, "plugin:shell|kill", {{"pid", static_cast<std::uint32_t>(::getpid())}});
  ASSERT_TRUE(stranger);
  EXPECT_EQ((*stranger)["ok"], false) << stranger->dump();

  auto killed = connection.call(8, "plugin:shell|kill", {{"pid", pid}});
  ASSERT_TRUE(killed && (*killed)["ok"] == true) << (killed ? killed->dump() : "");
  EXPECT_TRUE(connection.read_until(
      [&](const std::vector<json>& messages) {
        // The end has to be the last message on the channel, so the condition looks at the final
        // entry instead of searching the list.
        return !messages.empty() && messages.back()["message"].value("event", "") == "Terminated";
      },
      std::chrono::seconds(10)));
  ASSERT_FALSE(connection.messages().empty());
  // A process ended by a signal has no exit code: the code is null and the signal is 9, which is
  // SIGKILL.
  EXPECT_EQ(connection.messages().back()["message"],
            json({{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", 9}}}}));
  auto again = connection.call(9, "plugin:shell|kill", {{"pid", pid}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], false) << "an ended child is no longer in the table";

  // execute runs the agent with its scope's fixed argument, whatever the caller passed.
  auto executed = connection.call(10, "plugin:shell|execute", {{"program", "vudod-package"}, {"args", {"app-server"}}});
  ASSERT_TRUE(executed && (*executed)["ok"] == true) << (executed ? executed->dump() : "");
  // The agent reports "--version" as the step it does not know, although the caller passed
  // "app-server". That is how the test sees which arguments really reached the program.
  EXPECT_EQ((*executed)["result"], json({{"code", 64},
                                         {"signal", nullptr},
                                         {"stdout", ""},
                                         {"stderr", "fake_agent: unknown step --version\n"}}));
  // A program that is not in the allowed list is refused by name, and nothing is started, whatever
  // its arguments say.
  auto refused = connection.call(11, "plugin:shell|execute", {{"program", "rm"}, {"args", {"-rf", "/"}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "Scoped command rm not found") << refused->dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

// The counterpart of the tests above: with the variable removed the program starts normally but
// makes no socket. It is ended with SIGINT, which has to lead to status 0 just as SIGTERM does.
TEST_F(VellumoEndToEnd, NoChannelWithoutTheVariable) {
  Program program({}, environment(), {"VELLUMO_AUTOMATION_SOCKET"});
  ASSERT_TRUE(program.started());
  // The log file is opened by the set-up hook.
  const auto until = Clock::now() + kStartDeadline;
  // Without a channel there is nothing to ask, so the appearance of the log file serves as the
  // sign that the start has got far enough for the check to mean something.
  while (!fs::exists(log_file()) && program.running() && Clock::now() < until) {
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_TRUE(program.running());
  EXPECT_TRUE(fs::is_empty(sockets_folder()));
  program.signal(SIGINT);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  // Looked at once more after the exit, so a socket made late or during the end would be noticed
  // too.
  EXPECT_TRUE(fs::is_empty(sockets_folder()));
}

// The agent's model request through the local server to a fake services API: the relay key is
// exchanged for a minted token, a stream that ends early leaves its turn stop for the front end.
TEST_F(VellumoEndToEnd, AnAgentsModelRequestIsRelayedWithTheMintedToken) {
  using vellumo::tests::fakes::FakeServicesApi;
  using vellumo::tests::fakes::ServicesAnswer;
  FakeServicesApi fake;
  // The queued answer sends one "created" event and then ends, with no event that completes the
  // response. That early end is what the turn-stop check further down relies on.
  fake.enqueue(FakeServicesApi::kResponsesPath,
               ServicesAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"}));
  auto env = automation_environment();
  // Both addresses lead to the same fake server, so the token exchange and the model request stay
  // on this machine. The log line checked at the end says that the two agree.
  env["VELLUMO_API_BASE_URL"] = fake.base_url();
  env["VELLUMO_SERVICES_API_BASE_URL"] = fake.base_url();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  const std::string session = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base64url(R"({"sub":"user-relay","session_id":"session-relay"})") + ".c2ln";
  EXPECT_EQ(connection->call(1, "set_session_token", {{"token", session}}),
            json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
  auto port = connection->call(2, "local_server_port", json::object());
  ASSERT_TRUE(port && (*port)["result"].is_number_unsigned()) << (port ? port->dump() : "");
  const auto bound_port = (*port)["result"].get<std::uint16_t>();
  auto launch = connection->call(3, "begin_vudod_launch", json::object());
  ASSERT_TRUE(launch && (*launch)["result"]["ok"] == true) << (launch ? launch->dump() : "");

  const fs::path home = root_ / "vudod-home";
  fs::create_directories(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(bound_port);
  std::ofstream(home / "config.toml") << "model_provider = \"vellumo\"\n"
                                      << "chatgpt_base_url = \"" << base << "/chatgpt-unsupported\"\n"
                                      << "[model_providers.vellumo]\nbase_url = \"" << base << "/v1\"\n";
  const std::string endpoint = "\\\\.\\pipe\\vellumo-kerrowin-relay-" + std::to_string(::getpid());
  FakeAgent agent(endpoint);
  ASSERT_GT(agent.pid(), 0);
  auto started = connection->call(4, "start_kerrowin_listener",
                                  {{"vudodHome", home.string()},
                                   {"vudodPid", agent.pid()},
                                   {"scopedTokenCommand", {{"command", KERROWIN_PROGRAM}, {"args", {endpoint}}}},
                                   {"launch", (*launch)["result"]["launch"]}});
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["result"]["ok"], true) << started->dump();
  std::string answer;
  const auto until = Clock::now() + std::chrono::seconds(10);
  do {
    answer = agent.run_helper();
  } while (answer.find("#0") == std::string::npos && Clock::now() < until);
  // The key is needed for the request that follows, so the test stops here if no helper run
  // succeeded within the time allowed.
  ASSERT_NE(answer.find("#0"), std::string::npos) << answer;
  const std::string key = answer.substr(0, answer.find('\n'));

  const std::string body = R"({"model":"m","input":[],"stream":true})";
  // The request is written out by hand to control its headers exactly. Content-length is computed
  // from the body, and "Connection: close" lets the reader take the end of the connection as the
  // end of the streamed answer.
  const std::string relayed = local_server_request(
      bound_port, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                      "\r\nx-vellumo-turn-id: turn-e2e\r\ncontent-type: application/json\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(relayed.find("HTTP/1.1 200"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("response.created"), std::string::npos) << relayed;
  auto seen = fake.requests_to(FakeServicesApi::kResponsesPath);
  ASSERT_EQ(seen.size(), 1u);
  // The agent sent its relay key, but the services must see the first minted token in its place.
  // The turn id, in contrast, has to pass through unchanged.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + fake.minted_token(1));
  EXPECT_EQ(seen[0].header("x-vellumo-turn-id"), "turn-e2e");

  // Taking the record also removes it. The first call answers the code of the broken stream, the
  // second one for the same turn answers null, so the front end does not report one stop twice.
  EXPECT_EQ(connection->call(5, "take_recorded_agent_turn_stop", {{"turnId", "turn-e2e"}}),
            json({{"id", 5}, {"ok", true}, {"result", {{"code", "gateway_stream_failed"}}}}));
  EXPECT_EQ(connection->call(6, "take_recorded_agent_turn_stop", {{"turnId", "turn-e2e"}}),
            json({{"id", 6}, {"ok", true}, {"result", nullptr}}));
  // Registers a provider with a secret of its own, so that the search of the log below has a
  // fourth kind of secret to look for. The listing shows that the registration took effect.
  auto registered = connection->call(
      7, "register_provider_config",
      {{"request",
        {{"provider", "e2e-provider"}, {"api_key", "sk-provider-secret"}, {"base_url", nullptr},
         {"custom_headers", json::array()}, {"models", {"m-1"}}}}});
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)["ok"], true) << registered->dump();
  auto listed = connection->call(8, "list_provider_configs", json::object());
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->dump().find("e2e-provider"), std::string::npos) << listed->dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  const std::string log = read_file(log_file());
  EXPECT_NE(log.find("[api-base] broker (compile-time) and chat proxy (runtime) agree: " + fake.base_url()),
            std::string::npos);
  // Covers the relay key, the minted token, the session and the provider's key. They are checked
  // after the exit, so lines written while the program ends are included.
  for (const std::string& secret : {key, fake.minted_token(1), session, std::string("sk-provider-secret")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
  }
}

// The first start records the version and a new install identifier in store.json and registers
// the deep-link schemes with the desktop; the exit sequence runs on SIGTERM; a second start
// keeps the identifier.
TEST_F(VellumoEndToEnd, FirstStartWritesTheStoreAndTheSchemeHandlers) {
  const fs::path store_path = root_ / "data" / "Tovra" / "data" / "store.json";
  auto env = automation_environment();
  std::string first_id;
  // Both rounds use the same root_, so the second start finds the store the first one wrote. The
  // checks are the same in both except for the migration version and the comparison of the
  // identifier.
  for (int start = 0; start < 2; ++start) {
    Program program({}, env);
    ASSERT_TRUE(program.started());
    // The connection itself is not needed: that it could be opened shows that the start-up work is
    // done, and the store can then be read without waiting for it.
    ASSERT_TRUE(open_channel(program)) << "the channel did not open";  // the hook has returned
    const json store = json::parse(read_file(store_path));
    EXPECT_EQ(store.value("version", ""), "2.1.25");
    ASSERT_TRUE(store.contains("install_id") && store["install_id"].is_string()) << store.dump();
    EXPECT_EQ(store["install_id"].get<std::string>().size(), 36u);
    // The MCP migration records its schema version here. On the first start there is no
    // mcp_config.json for its last step yet (the MCP start-up run writes the default file later);
    // on the second start that step finds the file and the version reaches 4.
    EXPECT_EQ(store.value("mcp_version", json()), json(start == 0 ? 3 : 4));
    // The first round remembers the identifier and the second compares with it. A newly made one
    // would have the same length and pass the other checks.
    if (start == 0) first_id = store["install_id"];
    else EXPECT_EQ(store["install_id"], first_id);

    const std::string handler = read_file(root_ / "data" / "applications" / "vellumo-url-handler.desktop");
    EXPECT_NE(handler.find("MimeType=x-scheme-handler/vellumo;x-scheme-handler/vellumoapp;"), std::string::npos);
    const std::string defaults = read_file(root_ / "config" / "mimeapps.list");
    EXPECT_NE(defaults.find("x-scheme-handler/vellumoapp=vellumo-url-handler.desktop"), std::string::npos);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
    EXPECT_NE(read_file(log_file()).find("App cleanup completed"), std::string::npos);
  }
}

// Each request below closes its HTTP connection, so the client side connects twice. The fake
// bridge nevertheless may count only one handshake with two commands, which shows that the program
// keeps its own link between requests.
TEST_F(VellumoEndToEnd, BlenderRouteKeepsOneLinkToTheBridgeFromTheEnvironment) {
  vellumo::tests::fakes::FakeBlenderExtension bridge;
  bridge.start();
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(bridge.port());
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  auto port = connection->call(1, "local_server_port", json::object());
  ASSERT_TRUE(port && (*port)["result"].is_number_unsigned()) << (port ? port->dump() : "");
  const auto bound_port = (*port)["result"].get<std::uint16_t>();
  const std::string body = R"({"type":"get_scene_info","params":{}})";
  for (int i = 0; i < 2; ++i) {
    std::string answer = local_server_request(
        bound_port, "POST /v1/blender HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("name":"Scene")"), std::string::npos) << answer;
  }
  EXPECT_EQ(bridge.handshakes(), 1);
  EXPECT_EQ(bridge.count("get_scene_info"), 2);
  // The fake records breaches of the protocol by the program; the list is read while it is still
  // running, and the fake is stopped after the program has ended.
  EXPECT_TRUE(bridge.violations().empty());
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  bridge.stop();
}

// The status commands through the channel: connected with the extension's health, the scene's
// objects through the bridge; once the bridge stops, both report it as not connected.
TEST_F(VellumoEndToEnd, BlenderStatusAndSceneObjectsFollowTheBridge) {
  vellumo::tests::fakes::FakeBlenderExtension bridge;
  bridge.start();
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(bridge.port());
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";

  auto connected = connection->call(1, "is_blender_connected", json::object());
  ASSERT_TRUE(connected) << "no answer";
  EXPECT_EQ((*connected)["result"], true) << connected->dump();
  auto status = connection->call(2, "get_blender_status", json::object());
  ASSERT_TRUE(status) << "no answer";
  // A reference into the answer held by `status`, valid as long as that optional is neither
  // changed nor destroyed.
  const json& fields = (*status)["result"];
  EXPECT_EQ(fields["connected"], true) << status->dump();
  EXPECT_EQ(fields["diagnosis"], "connected");
  EXPECT_EQ(fields["restartRequired"], false);
  EXPECT_EQ(fields["health"]["listenerResponding"], true) << status->dump();
  EXPECT_EQ(fields["health"]["mainThreadState"], "responsive");
  auto objects = connection->call(3, "get_blender_scene_objects", json::object());
  ASSERT_TRUE(objects) << "no answer";
  EXPECT_EQ((*objects)["result"]["connected"], true) << objects->dump();
  EXPECT_EQ((*objects)["result"]["response"]["status"], "success") << objects->dump();
  // One call for the scene's objects must lead to one scene-graph command; the two status calls
  // before it may not have asked for the graph.
  EXPECT_EQ(bridge.count("get_scene_graph"), 1);

  // The fake goes away while the program keeps running, so the next three answers show whether the
  // state is looked up afresh or repeated from before.
  bridge.stop();
  auto gone = connection->call(4, "is_blender_connected", json::object());
  ASSERT_TRUE(gone) << "no answer";
  EXPECT_EQ((*gone)["result"], false) << gone->dump();
  auto no_objects = connection->call(5, "get_blender_scene_objects", json::object());
  ASSERT_TRUE(no_objects) << "no answer";
  EXPECT_EQ((*no_objects)["result"], json::parse(R"({"connected":false,"response":null})")) << no_objects->dump();
  auto not_connected = connection->call(6, "get_blender_status", json::object());
  ASSERT_TRUE(not_connected) << "no answer";
  EXPECT_EQ((*not_connected)["result"]["connected"], false) << not_connected->dump();
  // Without a connection there is no health report at all: the field is null and not an object
  // with old values.
  EXPECT_TRUE((*not_connected)["result"]["health"].is_null());
  EXPECT_TRUE(bridge.violations().empty());
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  EXPECT_NE(read_file(log_file()).find("blender_status transition: initial -> connected"), std::string::npos);
}

// Whether a process runs the executable at `path`.
bool runs_executable(const fs::path& path) {
  // Looks through all of /proc. Entries that are not processes, processes that may not be read and
  // those that end during the loop give an error and are passed over. A process that has ended but
  // was not yet collected has no readable link either, so it does not count as running.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == path) return true;
  }
  return false;
}

// Waits until the start-up's own Blender set-up run has ended (its status "installed" or
// "failed"): until then it runs Blender commands of its own (the version probe, the extension
// install and its recovery), which a test counting Blender's runs or processes would meet.
bool startup_blender_run_ended(Connection& connection) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  // The ids start at 900 to stay clear of the small ids the calling tests use afterwards on the
  // same connection.
  for (int id = 900; Clock::now() < until; ++id) {
    auto answer = connection.call(id, "get_last_blender_install_status", json::object());
    if (!answer) return false;
    const json& status = (*answer)["result"];
    // The status may be something other than an object, such as null before there is one, and
    // value() would throw on that; the type is therefore tested first. A failed run counts as
    // ended too, since the caller only needs the run to be over.
    if (status.is_object() && (status.value("status", "") == "installed" || status.value("status", "") == "failed")) {
      return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// The Blender commands over a fake Blender in the home folder, with the bridge port closed: the
// diagnostics rows and inventory, starting Blender, and a restart that finds nothing running.
TEST_F(VellumoEndToEnd, BlenderDiagnosticsOpenAndRestartOverAFakeBlender) {
  // The folder lies in the private home, where the program's own search can find it, and its name
  // carries the version that the inventory reports as "4.2".
  const fs::path folder = root_ / "home" / "blender-4.2.3-linux-x64";
  fs::create_directories(folder);
  fs::copy_file(FAKE_BLENDER_PATH, folder / "blender");
  // The start-up's set-up run installs and lists the repositories slowly, so that it still runs
  // when the channel opens: the commands below come after its end.
  std::ofstream(folder / "fake_blender.json") << R"({"version_output": "Blender 4.2.3\n", "slow_on": {"install-file": 1500, "repo-list": 1500}})";
  const fs::path run_log = folder / "fake_blender.log";
  // The windowed starts of Blender: runs without an option (the start-up setup run also probes
  // the version and runs extension commands, which are not counted).
  const auto runs_logged = [&run_log] {
    std::istringstream lines(read_file(run_log));
    std::size_t windowed = 0;
    for (std::string line; std::getline(lines, line);) {
      const json run = json::parse(line, nullptr, false);
      if (run.is_discarded()) continue;
      const json& argv = run["argv"];
      windowed += std::none_of(argv.begin(), argv.end(),
                               [](const json& arg) { return arg.get<std::string>().starts_with("-"); });
    }
    return windowed;
  };
  // Checks the condition one last time after the loop, so something that came true during the
  // final sleep still counts as success.
  const auto wait_for = [](auto done) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(kPollInterval);
    return done();
  };

  // A loopback port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is left at zero, so the system picks a free one and getsockname reads
  // it back. The socket is closed again without ever listening, which leaves a port where a
  // connection is refused.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t closed_port = ntohs(address.sin_port);
  ::close(probe);

  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(closed_port);
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  // Without this wait the start-up's own Blender commands would still be running, and the counts
  // and process checks below would see them.
  ASSERT_TRUE(startup_blender_run_ended(*connection)) << "the start-up's Blender set-up run did not end";

  auto report = connection->call(1, "run_blender_diagnostics", json::object());
  ASSERT_TRUE(report) << "no answer";
  // A reference into `report`. The number of rows is asserted first, because the checks after it
  // use fixed positions.
  const json& rows = (*report)["result"]["rows"];
  ASSERT_EQ(rows.size(), 3u) << report->dump();
  EXPECT_EQ(rows[0]["id"], "blender_version");
  EXPECT_EQ(rows[0]["status"], "pass") << report->dump();
  EXPECT_EQ(rows[1]["id"], "bridge_running");
  EXPECT_EQ(rows[1]["status"], "fail");
  // The detail names the port from the environment, which shows that the check went to the closed
  // port and not to a default one.
  EXPECT_EQ(rows[1]["detail"], "Nothing listening on 127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(rows[2]["id"], "firewall");
  EXPECT_EQ(rows[2]["status"], "pass");
  EXPECT_EQ((*report)["result"]["all_pass"], false);

  auto inventory = connection->call(2, "get_blender_diagnostics", json::object());
  ASSERT_TRUE(inventory) << "no answer";
  EXPECT_EQ((*inventory)["result"], json::parse(R"({"installed":["4.2"],"running":[],"connected":false})"))
      << inventory->dump();

  auto opened = connection->call(3, "open_blender", json::object());
  ASSERT_TRUE(opened) << "no answer";
  EXPECT_EQ((*opened)["ok"], true) << opened->dump();
  EXPECT_TRUE((*opened)["result"].is_null());
  ASSERT_TRUE(wait_for([&] { return runs_logged() >= 1; })) << "the fake Blender did not start";
  // The fake ends by itself after a windowed start. The restart below is meant to find nothing
  // running, so the process has to be gone first.
  ASSERT_TRUE(wait_for([&] { return !runs_executable(folder / "blender"); }));

  // The argument "confirmed" is required. Leaving it out is an error, and the unchanged count of
  // one shows that nothing was started on the way.
  auto refused = connection->call(4, "restart_blender", json::object());
  ASSERT_TRUE(refused) << "no answer";
  EXPECT_EQ((*refused)["ok"], false) << refused->dump();
  EXPECT_EQ(runs_logged(), 1u);

  // With no Blender running there is nothing that could be lost, so the restart starts one
  // straight away even without a confirmation, and the outcome is "launched".
  auto restarted = connection->call(5, "restart_blender", json{{"confirmed", false}});
  ASSERT_TRUE(restarted) << "no answer";
  EXPECT_EQ((*restarted)["result"], json::parse(R"({"outcome":"launched"})")) << restarted->dump();
  EXPECT_TRUE(wait_for([&] { return runs_logged() >= 2; })) << "the restart did not start Blender";
  EXPECT_NE(read_file(run_log).find(R"("argv":[])"), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return !runs_executable(folder / "blender"); }));

  // A Blender that stays open: without a bridge its scene cannot be saved, so the restart asks
  // first; confirmed, it is ended and started again.
  std::ofstream(folder / "fake_blender.json", std::ios::trunc) << R"({"hang": true})";
  auto kept_open = connection->call(6, "open_blender", json::object());
  ASSERT_TRUE(kept_open) << "no answer";
  // The test needs a live process here and not just a logged run, since the program decides by
  // looking at the running processes.
  ASSERT_TRUE(wait_for([&] { return runs_executable(folder / "blender"); }));
  // The process scan reuses its last answer for five seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  auto asked = connection->call(7, "restart_blender", json{{"confirmed", false}});
  ASSERT_TRUE(asked) << "no answer";
  EXPECT_EQ((*asked)["result"], json::parse(R"({"outcome":"needs_confirmation","scene_path":null})")) << asked->dump();
  // The count is taken after the refused restart and before the confirmed one, so a higher number
  // afterwards can only come from the confirmed one.
  const std::size_t runs_before = runs_logged();
  auto confirmed = connection->call(8, "restart_blender", json{{"confirmed", true}});
  ASSERT_TRUE(confirmed) << "no answer";
  EXPECT_EQ((*confirmed)["result"], json::parse(R"({"outcome":"restarted","scene_path":null,"saved":false})"))
      << confirmed->dump();
  EXPECT_TRUE(wait_for([&] { return runs_logged() > runs_before; })) << "the restart did not start Blender again";
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  // The Blender started last outlives the program, as the user's Blender does: end it here.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    // The link is read first and the error looked at afterwards, in that order, because the call
    // fills `error`. Only processes running this test's own copy are ended; another Blender on the
    // machine has a different path.
    if (fs::read_symlink(entry.path() / "exe", error) != folder / "blender" || error) continue;
    ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
  }
  EXPECT_TRUE(wait_for([&] { return !runs_executable(folder / "blender"); }));
}

// The extension install through the channel: choosing a Blender path starts a setup run whose
// statuses arrive as "blender-install-status" events and stay readable; a Blender too old for
// the extension is refused before its install command runs.
TEST_F(VellumoEndToEnd, ChoosingABlenderInstallsTheExtension) {
  // The folder where the fake unpacks the extension. The fake names it as its user repository, and
  // the installed files are looked for in it later.
  const fs::path user_default = root_ / "config/blender/4.2/extensions/user_default";
  // Makes a copy of the fake in a folder of its own with its own steering file, so two versions
  // can exist side by side and keep separate logs. The folders lie outside the private home, which
  // is why the start-up run does not find them. The path of the program is returned.
  auto fake_blender = [&](const std::string& folder, const std::string& version) {
    fs::create_directories(root_ / folder);
    fs::copy_file(FAKE_BLENDER_PATH, root_ / folder / "blender");
    const json steering = {{"version_output", "Blender " + version + "\n"},
                           {"repos", json::array({{{"module", "user_default"},
                                                   {"directory", user_default.string()},
                                                   {"source", "USER"}}})},
                           {"install_file", {{"unpack", true}}}};
    std::ofstream(root_ / folder / "fake_blender.json") << steering.dump();
    return root_ / folder / "blender";
  };
  const fs::path blender = fake_blender("blender42", "4.2.3");
  const fs::path too_old = fake_blender("blender41", "4.1.0");
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = "1";  // closed
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  // Reads until an install status of `status` arrives; the statuses seen on the way.
  auto statuses_until = [&](const std::string& status) {
    std::vector<json> seen;
    for (const json& event : connection->events()) {
      if (event.value("event", "") == "blender-install-status") seen.push_back(event["payload"]);
    }
    connection->events().clear();
    const auto until = Clock::now() + std::chrono::seconds(60);
    while ((seen.empty() || seen.back().value("status", "") != status) && Clock::now() < until) {
      auto line = connection->next(std::chrono::seconds(5));
      if (line && line->value("event", "") == "blender-install-status") seen.push_back((*line)["payload"]);
    }
    return seen;
  };
  // The start-up run (whose events may precede the channel) finds no Blender in the private home.
  auto failed = [](const json& status) { return status.is_object() && status.value("status", "") == "failed"; };
  json startup;
  // The result of the start-up run is asked for and not awaited as an event, since the event may
  // have been sent before the channel was open. The ids run from 100 and leave the small ones to
  // the test's own calls.
  for (int id = 100; id < 400 && !failed(startup); ++id) {
    auto answer = connection->call(id, "get_last_blender_install_status", json::object());
    ASSERT_TRUE(answer) << "no answer";
    startup = (*answer)["result"];
    if (!failed(startup)) std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_TRUE(failed(startup)) << startup.dump();
  EXPECT_EQ(startup["code"], "blender_not_found") << startup.dump();

  auto set = connection->call(1, "set_blender_path", {{"path", blender.string()}});
  ASSERT_TRUE(set) << "no answer";
  EXPECT_EQ((*set)["ok"], true) << set->dump();
  auto installed = statuses_until("installed");
  // The start-up run's own "failed" event can reach the channel after its status was read.
  while (!installed.empty() && installed.front() == startup) installed.erase(installed.begin());
  // At least a first and a last status are needed for the two comparisons that follow; steps in
  // between are allowed and not checked.
  ASSERT_GE(installed.size(), 2u);
  EXPECT_EQ(installed.front(), json::parse(R"({"status":"pending"})"));
  EXPECT_EQ(installed.back(), json::parse(R"({"status":"installed","version":"0.2.7"})"));
  // The installed files are compared with their sources byte for byte, one in the start-up scripts
  // folder and one inside the extension, so both places have to be served by the install.
  EXPECT_EQ(read_file(root_ / "config/blender/4.2/scripts/startup/vellumo_startup.py"),
            read_file(fs::path(BLENDER_EXTENSION_SOURCE) / "vellumo_startup.py"));
  EXPECT_EQ(read_file(user_default / "vellumo/blender_manifest.toml"),
            read_file(fs::path(BLENDER_EXTENSION_SOURCE) / "vellumo/blender_manifest.toml"));
  // The event is gone once it has been read, but the status can still be asked for; both have to
  // say the same.
  auto last = connection->call(2, "get_last_blender_install_status", json::object());
  ASSERT_TRUE(last) << "no answer";
  EXPECT_EQ((*last)["result"], json::parse(R"({"status":"installed","version":"0.2.7"})"));

  auto older = connection->call(3, "set_blender_path", {{"path", too_old.string()}});
  ASSERT_TRUE(older) << "no answer";
  // The path is accepted although the version is too old. The refusal comes later, as the status
  // of the setup run that the choice starts.
  auto refused = statuses_until("failed");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back()["code"], "blender_too_old") << refused.back().dump();
  EXPECT_EQ(refused.back()["reason"],
            "Blender 4.1 found but 4.2+ is required to install the extension; please update Blender.");
  // The log belongs to the older copy alone. It shows that the version was judged before the
  // install command, and not after a failed attempt.
  EXPECT_EQ(read_file(root_ / "blender41/fake_blender.log").find("install-file"), std::string::npos);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

// One active MCP server (the fake) starts with the program, answers a tool call, has a call
// cancelled, and is gone with its whole group when the program is told to end.
TEST_F(VellumoEndToEnd, AnActiveMcpServerStartsAnswersAndEndsWithTheProgram) {
  // The configuration is written before the start, because the server in it is launched as part of
  // the start-up. The scenario is passed as a single argument in JSON; "grandchild" makes the fake
  // server start a process of its own, so that the end has a group to clean up and not just one
  // process.
  const fs::path data_folder = root_ / "data" / "Tovra" / "data";
  fs::create_directories(data_folder);
  const json scenario = {{"grandchild", true}};
  const json config = {{"mcpServers", {{"fake", {{"command", FAKE_MCP_SERVER}, {"args", {scenario.dump()}}}}}}};
  std::ofstream(data_folder / "mcp_config.json") << config.dump(2);

  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;

  const auto until = Clock::now() + kStartDeadline;
  std::string log;
  // Waits for the line without its result, and then checks the result separately. A failed start
  // of the server is thus reported with the log at once and does not wait for the deadline.
  while (Clock::now() < until) {
    log = read_file(log_file());
    if (log.find("MCP server initialization complete") != std::string::npos) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  ASSERT_NE(log.find("MCP server initialization complete: 1 successful, 0 failed"), std::string::npos) << log;
  const auto spawned_at = log.find("MCP server fake spawned with PID ");
  ASSERT_NE(spawned_at, std::string::npos);
  // stoi stops at the first character that is not a digit, so the rest of the log after the number
  // does no harm. The number is also that of the server's process group, which the end of the test
  // uses.
  const pid_t server_pid = std::stoi(log.substr(spawned_at + std::strlen("MCP server fake spawned with PID ")));

  auto servers = connection.call(1, "get_connected_servers", json::object());
  ASSERT_TRUE(servers);
  EXPECT_EQ((*servers)["result"], json::array({"fake"})) << servers->dump();
  auto echoed = connection.call(2, "call_tool", {{"toolName", "echo"}, {"arguments", {{"text", "through the app"}}}});
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["result"]["content"][0]["text"], "through the app") << echoed->dump();

  // Sent without waiting, because the answer comes only when the tool ends or is cancelled. The
  // token is what the cancelling call uses to find this one.
  connection.send({{"id", 3},
                   {"cmd", "call_tool"},
                   {"args", {{"toolName", "slow"}, {"arguments", {{"ms", 20000}}}, {"cancellationToken", "tok"}}}});
  std::optional<json> cancelled;
  // The cancel can overtake the call and then finds no such token, so it is repeated: up to 100
  // times with 50 ms in between, about five seconds, well below the 20 seconds the tool would
  // take. The ids start at 100 and stay apart from id 3.
  for (int attempt = 0; attempt < 100; ++attempt) {
    cancelled = connection.call(100 + attempt, "cancel_tool_call", {{"cancellationToken", "tok"}});
    ASSERT_TRUE(cancelled);
    if ((*cancelled)["ok"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ((*cancelled)["ok"], true) << cancelled->dump();
  // The answer to id 3 may come before or after the answer to the cancel, so it is fetched by its
  // id.
  auto call = connection.answer(3);
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["error"], "Tool call 'slow' was cancelled") << call->dump();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  log = read_file(log_file());
  EXPECT_NE(log.find("MCP cleanup completed successfully"), std::string::npos) << log;
  // Nothing of the server's group is left (its grandchild included).
  bool left = true;
  for (int i = 0; i < 100 && left; ++i) {
    // Orphans come to this process (the subreaper): reap them before looking (only the
    // server's: the program is reaped by its harness, which signals its group until then).
    while (::waitpid(-server_pid, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 sends nothing and only tells whether the group still has a member. An ended process
    // that has not been collected still counts as one, which is why the loop collects before it
    // asks.
    left = ::kill(-server_pid, 0) == 0;
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(left);
}

}  // namespace

// Workspace media through raw-body calls, then a factory reset that keeps the conversations:
// models go, threads stay, the data-folder setting returns to the default, and the program
// starts again (the new instance writes its log anew after the reset removed the old one).
TEST_F(VellumoEndToEnd, WorkspaceMediaAndAFactoryResetThatRestarts) {
  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  const fs::path default_data = root_ / "data" / "Tovra" / "data";

  // The same chat and the same file name are used three times. The first body is read back below,
  // so a later write must neither replace it nor fail: it gets a name with the next number before
  // the extension.
  for (int i = 0; i < 3; ++i) {
    const int id = 100 + i;
    connection.send({{"id", id},
                     {"cmd", "write_workspace_media"},
                     {"body_base64", i == 0 ? "AAEC" : "AwQF"},
                     {"headers", {{"X-Chat-Id", "chat-1"}, {"X-File-Name", "photo.png"}}}});
    auto answer = connection.answer(id);
    ASSERT_TRUE(answer);
    const char* expected[] = {"photo.png", "photo-2.png", "photo-3.png"};
    EXPECT_EQ(*answer, json({{"id", id}, {"ok", true}, {"result", expected[i]}}));
  }
  // The length is given explicitly because the first byte is zero; a string made from the literal
  // alone would end there and be empty.
  EXPECT_EQ(read_file(default_data / "sdk-workspaces" / "chat-1" / "photo.png"), std::string("\x00\x01\x02", 3));
  // The same command with ordinary arguments and no body is refused, so a caller cannot write an
  // empty file by mistake.
  EXPECT_EQ(connection.call(103, "write_workspace_media", {{"x", 1}}),
            json({{"id", 103}, {"ok", false}, {"error", "write_workspace_media error: expected a raw body"}}));

  // Move the data folder so that the reset has a setting to return, and give it content.
  const fs::path moved = root_ / "moved-data";
  ASSERT_EQ(connection.call(104, "change_app_data_folder", {{"newDataFolder", moved.string()}}),
            json({{"id", 104}, {"ok", true}, {"result", nullptr}}));
  // One item that has to survive and one that has to go. Both are in the moved folder, because
  // that is the data folder in force when the reset comes.
  fs::create_directories(moved / "threads" / "t1");
  std::ofstream(moved / "threads" / "t1" / "thread.json") << "{}";
  fs::create_directories(moved / "models" / "m");
  std::ofstream(moved / "models" / "m" / "model.gguf") << "weights";
  // The running logger keeps writing into its (now unlinked) file; a new instance makes a new one.
  fs::remove_all(default_data / "logs");

  // The answer is read under id 105 before the restart cuts the channel; the reset is therefore
  // finished, or at least accepted, when the waiting below begins.
  connection.send({{"id", 105}, {"cmd", "factory_reset"}, {"args", {{"keepAppData", true}}}});
  auto reset = connection.answer(105);
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, json({{"id", 105}, {"ok", true}, {"result", nullptr}}));

  // The new log is expected in the default folder and not in the moved one, since the reset also
  // returns the setting. The old file there was removed before, so its reappearance can only be
  // the work of the new instance.
  const fs::path new_log = default_data / "logs" / "app-2.1.25.log";
  const auto until = Clock::now() + kStartDeadline;
  while (!fs::exists(new_log) && program.running() && Clock::now() < until) std::this_thread::sleep_for(kPollInterval);
  EXPECT_TRUE(fs::exists(new_log)) << "a new instance started";
  // The restarted program keeps the process the harness started, so running() stays true across
  // the restart.
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(fs::exists(moved / "threads" / "t1" / "thread.json")) << "conversations are kept";
  EXPECT_FALSE(fs::exists(moved / "models"));
  EXPECT_FALSE(fs::exists(moved / "logs"));
  // The setting is compared as parsed JSON, so its layout in the file does not matter in this
  // check.
  EXPECT_EQ(json::parse(read_file(root_ / "data" / "Tovra" / "settings.json")),
            json({{"data_folder", default_data.string()}}));
}

// Chat threads: a thread with an image message and a burst of changes, its deletion removing
// the attachment only it referred to, and a change still pending at SIGTERM reaching the disk.
TEST_F(VellumoEndToEnd, ChatThreadsMessagesAndAttachments) {
  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  const fs::path data = root_ / "data" / "Tovra" / "data";

  auto created = connection.call(1, "create_thread", {{"thread", {{"id", "chat-a"}, {"title", "A"}}}});
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, json({{"id", 1}, {"ok", true}, {"result", {{"id", "chat-a"}, {"title", "A"}}}}));

  // An image goes as a raw body with its extension in a header, not as an argument. The answer is
  // the path of the stored file.
  connection.send({{"id", 2}, {"cmd", "save_image_attachment"}, {"body_base64", "iVBORw=="},
                   {"headers", {{"x-image-extension", "png"}}}});
  auto saved = connection.answer(2);
  ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? saved->dump() : "");
  const std::string image = (*saved)["result"];
  ASSERT_TRUE(fs::exists(image));
  auto resolved = connection.call(3, "resolve_image_attachment", {{"path", image}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ((*resolved)["ok"], true) << resolved->dump();

  // The message refers to the image by its path. This reference is what ties the attachment to the
  // thread, and deleting the thread is expected to remove the file with it.
  const json content = json::array({{{"image_url", {{"path", image}}}}});
  auto message = connection.call(4, "create_message", {{"message", {{"id", "m1"}, {"thread_id", "chat-a"}, {"content", content}}}});
  ASSERT_TRUE(message && (*message)["ok"] == true) << (message ? message->dump() : "");
  // Ten changes to one message in quick succession. The listing afterwards must show one message,
  // not eleven, and the value 9 of the last change, whether or not the changes have reached the
  // disk yet.
  for (int i = 0; i < 10; ++i) {
    auto modified = connection.call(10 + i, "modify_message",
                                    {{"message", {{"id", "m1"}, {"thread_id", "chat-a"}, {"content", content}, {"v", i}}}});
    ASSERT_TRUE(modified && (*modified)["ok"] == true) << (modified ? modified->dump() : "");
  }
  auto listed = connection.call(30, "list_messages", {{"threadId", "chat-a"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["result"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["result"][0]["v"], 9);
  auto threads = connection.call(31, "list_threads", json::object());
  ASSERT_TRUE(threads);
  EXPECT_EQ((*threads)["result"], json::array({{{"id", "chat-a"}, {"title", "A"}}}));

  EXPECT_EQ(connection.call(32, "delete_thread", {{"threadId", "chat-a"}}),
            json({{"id", 32}, {"ok", true}, {"result", nullptr}}));
  // The thread's folder and the image lie in different places, so both are checked: one goes with
  // the thread itself, the other because no reference to it is left.
  EXPECT_FALSE(fs::exists(data / "threads" / "chat-a"));
  EXPECT_FALSE(fs::exists(image)) << "the attachment only the deleted thread referred to";

  // The first change is written at once; the second waits for its window, then the exit drain.
  ASSERT_TRUE(connection.call(40, "create_message", {{"message", {{"id", "m2"}, {"thread_id", "chat-b"}}}}));
  ASSERT_TRUE(connection.call(41, "modify_message", {{"message", {{"id", "m2"}, {"thread_id", "chat-b"}, {"v", 1}}}}));
  ASSERT_TRUE(connection.call(42, "modify_message", {{"message", {{"id", "m2"}, {"thread_id", "chat-b"}, {"v", 2}}}}));
  // The signal follows directly on the last change, so that change is most likely still waiting to
  // be written when the program begins to end.
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  // Exactly one line with v = 2 is expected, so the pending change replaced the message and was
  // not added to it. The fields are in alphabetical order, the order in which the JSON library
  // keeps the members of an object.
  EXPECT_EQ(read_file(data / "threads" / "chat-b" / "messages.jsonl"), R"({"id":"m2","thread_id":"chat-b","v":2})" "\n");
}

// A loopback connection that reads until a text has arrived (a streamed answer).
class StreamReader {
 public:
  // A failed connection leaves fd_ at -1. send() then returns false, so the caller notices without
  // a separate check.
  explicit StreamReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StreamReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error result; otherwise SIGPIPE
    // would end the whole test program. A partly sent request counts as a failure.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True once `text` is among the bytes received (from `from` on), false at the deadline or the end.
  bool wait_for(std::string_view text, std::chrono::seconds deadline, std::size_t from = 0) {
    const auto until = Clock::now() + deadline;
    // What has arrived is kept for the life of the object and searched first, so a text that came
    // during an earlier wait is found at once. The search runs over the joined bytes and therefore
    // also finds a text split between two reads.
    while (received_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd descriptor{fd_, POLLIN, 0};
      // A timeout or an interrupted wait goes back to the top, where the time left is computed
      // again; the deadline is for the whole wait and not for one poll.
      if (::poll(&descriptor, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      // At the end of the stream no more bytes can come, so the answer is final, whatever time is
      // left.
      if (got <= 0) return received_.find(text, from) != std::string::npos;
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

std::string mcp_post(const std::string& body, const std::optional<std::string>& token, bool stream) {
  // Builds the request as text. Without a token the header is left out altogether, which is the
  // case of an unknown caller. With `stream` the Accept header also names the event stream, and
  // that lets the server answer with progress instead of one JSON body.
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (token) request += "Authorization: Bearer " + *token + "\r\n";
  if (stream) request += "Accept: application/json, text/event-stream\r\n";
  request += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return request;
}

// Follows one outside task through both sides at once: the agent's HTTP stream on one connection
// and the front end's part on the automation channel. The steps depend on each other: the token,
// the streamed call, the prompt event, its acceptance into a thread, and the reply written to that
// thread, which ends the stream.
TEST_F(VellumoEndToEnd, AnExternalAgentsStreamedTaskBecomesATurnAndGetsItsReply) {
  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  auto port_answer = connection.call(1, "local_server_port", json::object());
  ASSERT_TRUE(port_answer && (*port_answer)["result"].is_number_unsigned());
  const auto port = (*port_answer)["result"].get<std::uint16_t>();
  const std::string list_tools = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

  // External agents are off until a token exists: "/mcp" refuses the caller, "/v1/prompt" the feature.
  EXPECT_EQ(local_server_request(port, mcp_post(list_tools, std::nullopt, false)).rfind("HTTP/1.1 401", 0), 0u);
  const std::string prompt_body = R"({"prompt":"hello"})";
  // The token is a parameter because the same request is sent once before any token exists and
  // once with a wrong one, and the two refusals differ.
  const auto prompt_request = [&](const std::string& token) {
    return "POST /v1/prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
           token + "\r\nConnection: close\r\nContent-Length: " + std::to_string(prompt_body.size()) + "\r\n\r\n" +
           prompt_body;
  };
  const std::string disabled = local_server_request(port, prompt_request("anything"));
  // With the feature off the answer is 403 and names the feature, whatever token was sent. Once it
  // is on, a wrong token gives 401.
  EXPECT_EQ(disabled.rfind("HTTP/1.1 403", 0), 0u) << disabled;
  EXPECT_NE(disabled.find(R"({"error":"external_agents_disabled",)"), std::string::npos) << disabled;
  auto rotated = connection.call(2, "external_agent_rotate_token", json::object());
  ASSERT_TRUE(rotated && (*rotated)["ok"] == true) << (rotated ? rotated->dump() : "");
  const std::string token = (*rotated)["result"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(local_server_request(port, mcp_post(list_tools, token, false)).rfind("HTTP/1.1 200", 0), 0u);
  // The wrong token has the right length of 64 characters, so it is refused for its content and
  // not for its form.
  const std::string wrong = local_server_request(port, prompt_request(std::string(64, '0')));
  EXPECT_EQ(wrong.rfind("HTTP/1.1 401", 0), 0u) << wrong;
  EXPECT_NE(wrong.find(R"({"error":"invalid_token",)"), std::string::npos) << wrong;

  // A streamed call: the front end hears the prompt and accepts it into thread "chat-h".
  StreamReader stream(port);
  ASSERT_TRUE(stream.send(mcp_post(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"vellumo","arguments":{"task":"Build a tower"},)"
      R"("_meta":{"progressToken":7,"io.modelcontextprotocol/clientInfo":{"name":"claude-code"}}}})",
      token, true)));
  ASSERT_TRUE(stream.wait_for("text/event-stream", std::chrono::seconds(20))) << stream.received();
  std::optional<json> prompt;
  const auto until = Clock::now() + std::chrono::seconds(20);
  // The event may already have been stored by an earlier call on the channel, so each round
  // searches the stored events before it reads one more line. Lines that are events are stored as
  // well, and the next round then finds them.
  while (!prompt && Clock::now() < until) {
    for (const auto& event : connection.events()) {
      if (event.value("event", "") == "external-agent-prompt") prompt = event["payload"];
    }
    if (prompt) break;
    auto line = connection.next(std::chrono::seconds(1));
    if (line && line->contains("event")) connection.events().push_back(*line);
  }
  ASSERT_TRUE(prompt) << "no external-agent-prompt event";
  EXPECT_EQ((*prompt)["prompt"], "Build a tower");
  // The application is recognised from the client name sent in the call's metadata and reported in
  // the program's own spelling.
  EXPECT_EQ((*prompt)["app"], "claudeCode");
  // The request id from the event links the waiting HTTP call to a thread and a turn. After this
  // the program can tell which thread's reply belongs to the open stream.
  EXPECT_EQ(connection.call(3, "external_agent_accept",
                            {{"requestId", (*prompt)["requestId"]}, {"threadId", "chat-h"}, {"turnId", "turn-1"}}),
            json({{"id", 3}, {"ok", true}, {"result", nullptr}}));
  // The first progress notification comes about five seconds after the stream opened.
  ASSERT_TRUE(stream.wait_for(R"("method":"notifications/progress","params":{"progressToken":7,"progress":)",
                              std::chrono::seconds(20)))
      << stream.received();
  // The agent's reply lands in the thread; the stream's last frame carries it.
  auto created = connection.call(
      4, "create_message",
      {{"message", {{"id", "m1"}, {"thread_id", "chat-h"}, {"role", "assistant"}, {"content", "The tower stands."}}}});
  ASSERT_TRUE(created && (*created)["ok"] == true) << (created ? created->dump() : "");
  // The frame carries the id 5 of the streamed call, so the agent can match the result to its
  // request.
  ASSERT_TRUE(stream.wait_for(
      R"(data: {"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"The tower stands."}]}})",
      std::chrono::seconds(20)))
      << stream.received();
  auto connections = connection.call(6, "external_agent_connections", json::object());
  ASSERT_TRUE(connections);
  ASSERT_EQ((*connections)["result"].size(), 1u) << connections->dump();
  EXPECT_EQ((*connections)["result"][0]["app"], "claudeCode");
  // Only the streamed task counts: the tool listings made with the same token are not tasks.
  EXPECT_EQ((*connections)["result"][0]["tasksToday"], 1);

  // Clearing the token turns external agents off again.
  EXPECT_EQ(connection.call(7, "external_agent_clear_token", json::object()),
            json({{"id", 7}, {"ok", true}, {"result", nullptr}}));
  // The token that worked before is sent again, so the refusal shows that clearing took effect at
  // once and without a restart.
  EXPECT_EQ(local_server_request(port, mcp_post(list_tools, token, false)).rfind("HTTP/1.1 401", 0), 0u);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

TEST_F(VellumoEndToEnd, AHostileZipChangesNothingOutsideItsFolder) {
  auto env = automation_environment();
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  Connection& connection = *connected;
  const fs::path data = root_ / "data" / "Tovra" / "data";

  fs::create_directories(data / "in");
  // The first entry is harmless and the second climbs one level up. Unpacked into data/out it
  // would become data/escaped.txt, which is the path checked below.
  vellumo::tests::archive::write_zip(data / "in" / "evil.zip", {{"good.txt", "fine"}, {"../escaped.txt", "outside"}});
  auto refused = connection.call(200, "decompress", {{"path", "in/evil.zip"}, {"outputDir", "out"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false) << refused->dump();
  EXPECT_FALSE(fs::exists(data / "escaped.txt")) << "nothing is written outside the output folder";

  // An output folder outside the data folder is refused before anything is made.
  const fs::path outside = root_ / "outside";
  // The same archive is used with an absolute output folder. The error speaks about the folder and
  // not about the archive, so this check comes before the entries are looked at.
  auto confined = connection.call(201, "decompress", {{"path", "in/evil.zip"}, {"outputDir", outside.string()}});
  ASSERT_TRUE(confined);
  EXPECT_EQ((*confined)["ok"], false);
  EXPECT_NE((*confined)["error"].get<std::string>().find("is outside of Tovra data folder"), std::string::npos)
      << confined->dump();
  EXPECT_FALSE(fs::exists(outside));

  vellumo::tests::archive::write_zip(data / "in" / "good.zip", {{"docs/readme.txt", "hello"}});
  // The counter-example: a proper archive with a subfolder unpacks, so the refusals above are not
  // caused by a command that refuses everything.
  EXPECT_EQ(connection.call(202, "decompress", {{"path", "in/good.zip"}, {"outputDir", "unpacked"}}),
            json({{"id", 202}, {"ok", true}, {"result", nullptr}}));
  EXPECT_EQ(read_file(data / "unpacked" / "docs" / "readme.txt"), "hello");
}

// Plugins with a test publisher key: the signed catalogue and a bundle from a TLS fake of the
// release storage, the declared secret set through the channel and attached to the plugin call
// that the fake extension receives. With the placeholder key nothing installs.
TEST_F(VellumoEndToEnd, PluginsInstallFromTheCatalogueAndCallTheirHandlerWithTheSecret) {
  namespace plugin_fixtures = vellumo::tests::plugins;
  // The publisher makes a key pair for the test. It signs the bundle and the catalogue, and the
  // program is given the public half through its environment.
  const plugin_fixtures::TestPublisher publisher;
  const fs::path bundle_folder = root_ / "bundle";
  plugin_fixtures::write_signed_plugin(bundle_folder, publisher, "demo", "1.0.0", R"("secret":{"name":"API_KEY"})");
  std::vector<vellumo::tests::archive::ZipFixtureEntry> entries;
  // These three files are read back from the signed folder and packed unchanged, because a
  // signature is valid only for the exact bytes it was made from.
  for (const char* name : {"plugin.json", "handler.py", "plugin.sig.json"})
    entries.emplace_back(name, read_file(bundle_folder / name), 8);
  vellumo::tests::archive::write_zip(root_ / "demo.zip", entries);
  const std::string bundle = read_file(root_ / "demo.zip");
  // Declared before the server that refers to it, and filled after the server has started: the
  // catalogue contains the server's address, which is known only then. It is complete before the
  // program starts and asks for anything.
  std::map<std::string, std::string> documents;
  plugin_fixtures::TlsFakeServer release([&](const std::string& path) {
    auto it = documents.find(path);
    if (it == documents.end()) return plugin_fixtures::TlsResponse{404, "Not Found", {}, ""};
    return plugin_fixtures::TlsResponse{200, "OK", {}, it->second};
  });
  // The catalogue states the size and the SHA-256 of the bundle, so both are computed from the
  // same string that the server sends out.
  const std::string catalog = json({{"schemaVersion", 1},
                                    {"plugins", json::array({{{"id", "demo"}, {"name", "Demo"}, {"version", "1.0.0"},
                                                              {"description", "d"}, {"publisher", "p"}, {"official", false},
                                                              {"sizeBytes", bundle.size()},
                                                              {"bundleUrl", release.base_url() + "/bundles/demo.zip"},
                                                              {"bundleSha256", vellumo::core::plugins::sha256_hex(bundle)},
                                                              {"requirements", json::array()}}})}})
                                  .dump();
  documents["/version/plugins/catalog.json"] = catalog;
  // The signature is made over the text of the catalogue as served. Writing the same JSON with
  // another layout would make it invalid.
  documents["/version/plugins/catalog.json.sig"] = publisher.sign_hex(catalog);
  documents["/bundles/demo.zip"] = bundle;
  vellumo::tests::archive::write_file(root_ / "release-ca.pem", release.certificate_pem());

  vellumo::tests::fakes::FakeBlenderExtension bridge;
  // The handler runs while the bridge serves the program, outside the test's own flow, so the list
  // is written and read under the mutex.
  std::vector<json> calls;
  std::mutex calls_mutex;
  bridge.set_handler("plugin_call", [&](const json& command) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(command);
    return vellumo::tests::fakes::FakeBlenderExtension::Action::reply({{"status", "success"}, {"result", {{"ok", true}}}});
  });
  bridge.start();

  const fs::path socket_path = automation_socket();
  auto env = automation_environment();
  // Four settings turn the program towards the test: the fake bridge, the release server, the
  // certificate to accept for that server, and the publisher's key.
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(bridge.port());
  env["VELLUMO_PLUGIN_RELEASE_URL"] = release.base_url();
  env["VELLUMO_PLUGIN_RELEASE_CA_FILE"] = (root_ / "release-ca.pem").string();
  env["VELLUMO_PLUGIN_PUBLISHER_KEY"] = publisher.public_key_hex;
  {
    Program program({}, env);
    ASSERT_TRUE(program.started());
    auto connected = open_channel(program);
    ASSERT_TRUE(connected) << "the channel did not open";
    Connection& connection = *connected;
    auto listed = connection.call(1, "fetch_plugin_catalog", json::object());
    ASSERT_TRUE(listed && (*listed)["ok"] == true) << (listed ? listed->dump() : "");
    ASSERT_EQ((*listed)["result"]["plugins"].size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)["result"]["plugins"][0]["id"], "demo");
    auto installed = connection.call(2, "install_plugin_from_registry", {{"id", "demo"}});
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, json({{"id", 2}, {"ok", true}, {"result", "demo"}}));
    auto before = connection.call(30, "plugin_capability_report", json::object());
    ASSERT_TRUE(before);
    // The plug-in is installed but not usable yet. The report says what is missing in two forms: a
    // code with parameters for programs and a sentence for people.
    EXPECT_EQ((*before)["result"],
              json::parse(R"([{"id":"demo","health":"needs-setup","remedy":"secret","reason_code":"secret_missing",)"
                          R"("reason_params":{"secret":"API_KEY"},"reason":"Required secret API_KEY is not configured"}])"))
        << before->dump();
    auto secret = connection.call(3, "set_plugin_secret", {{"id", "demo"}, {"name", "API_KEY"}, {"value", "k-123"}});
    ASSERT_TRUE(secret);
    EXPECT_EQ((*secret)["ok"], true) << secret->dump();
    auto port = connection.call(4, "local_server_port", json::object());
    ASSERT_TRUE(port && (*port)["result"].is_number_unsigned()) << (port ? port->dump() : "");
    const std::string body = R"({"tool":"run","params":{"n":1}})";
    const std::string answer = local_server_request(
        (*port)["result"].get<std::uint16_t>(),
        "POST /v1/plugins/demo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    {
      // The inner block holds the lock only for these checks, so the bridge is not kept waiting by
      // the calls that follow.
      std::lock_guard lock(calls_mutex);
      ASSERT_EQ(calls.size(), 1u) << answer;
      // The caller sent only the tool and its parameter n. The program added the secret on the way
      // to the bridge, and the parameters arrive under "args".
      EXPECT_EQ(calls[0]["params"]["secrets"]["API_KEY"], "k-123");
      EXPECT_EQ(calls[0]["params"]["args"]["n"], 1);
    }
    auto after = connection.call(31, "plugin_capability_report", json::object());
    ASSERT_TRUE(after);
    // Once the secret is set the report has no reason fields left, and the full comparison would
    // notice them if they were still there.
    EXPECT_EQ((*after)["result"], json::parse(R"([{"id":"demo","health":"ready","remedy":"none"}])")) << after->dump();
    auto plugins = connection.call(5, "list_installed_plugins", json::object());
    ASSERT_TRUE(plugins);
    EXPECT_EQ((*plugins)["result"].size(), 1u) << plugins->dump();

    // Roblox Studio's MCP switch (its settings under the local application data folder) is
    // turned on by the MCP server listing and by the restart; Studio itself never runs here.
    const fs::path studio_settings = root_ / "state" / "Roblox" / "AssistantSettings" / "7.json";
    const std::string switched_off = R"({"mcp-server":{"enabled":false}})";
    // The expected text has an indent of four spaces and no newline at the end; the file is
    // compared as text, so the layout counts.
    const std::string switched_on = "{\n    \"mcp-server\": {\n        \"enabled\": true\n    }\n}";
    fs::create_directories(studio_settings.parent_path());
    vellumo::tests::archive::write_file(studio_settings, switched_off);
    EXPECT_EQ(connection.call(6, "list_plugin_mcp_servers", json::object()),
              json({{"id", 6}, {"ok", true}, {"result", json::array()}}));
    EXPECT_EQ(read_file(studio_settings), switched_on);
    // Switched off again, so that the second command has to turn the setting on by itself.
    vellumo::tests::archive::write_file(studio_settings, switched_off);
    // The command succeeds as a call although the launch fails; the failure is part of the result.
    // The setting is changed all the same, so it is written before or independently of the launch.
    EXPECT_EQ(connection.call(7, "restart_roblox_studio", json::object()),
              json({{"id", 7}, {"ok", true}, {"result", {{"kind", "launch_failed"}}}}));
    EXPECT_EQ(read_file(studio_settings), switched_on);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  }

  // The placeholder key: neither a folder nor the catalogue installs anything.
  env.erase("VELLUMO_PLUGIN_PUBLISHER_KEY");
  fs::remove_all(socket_path);
  // The plug-in installed by the first run is removed, so the last check can tell whether this run
  // installed anything.
  fs::remove_all(root_ / "data" / "Tovra" / "data" / "plugins");
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connected = open_channel(program);
  ASSERT_TRUE(connected) << "the channel did not open";
  auto from_path = connected->call(1, "install_plugin_from_path", {{"source", bundle_folder.string()}});
  ASSERT_TRUE(from_path);
  EXPECT_EQ(*from_path, json({{"id", 1}, {"ok", false}, {"error", "This build cannot verify plugin signatures."}}));
  auto from_registry = connected->call(2, "install_plugin_from_registry", {{"id", "demo"}});
  ASSERT_TRUE(from_registry);
  EXPECT_EQ(*from_registry, json({{"id", 2}, {"ok", false}, {"error", "This build cannot verify the plugin catalog."}}));
  // Two refused answers could still leave files behind; the missing folder shows that neither
  // attempt got that far.
  EXPECT_FALSE(fs::exists(root_ / "data" / "Tovra" / "data" / "plugins" / "demo"));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  bridge.stop();
}

namespace {

// The descriptors a process holds now.
std::size_t descriptors_of(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  // The forms with an error code are used because the process can end during the count; the loop
  // then stops, and a process that is already gone gives 0.
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// What the descriptors of a process refer to, sorted, numbers of sockets, pipes and the like
// left out ("socket", "pipe", "/dev/urandom", ...).
std::vector<std::string> descriptor_kinds_of(pid_t pid) {
  std::vector<std::string> kinds;
  const fs::path folder = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    std::string target = fs::read_symlink(it->path(), link_error).string();
    // Links to sockets and pipes read like "socket:[12345]". Cutting at ":[" leaves "socket", so
    // two lists taken at different times can be compared although the numbers differ. Plain paths
    // have no such mark and stay whole.
    if (const auto bracket = target.find(":["); bracket != std::string::npos) target.resize(bracket);
    kinds.push_back(std::move(target));
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// The soft and hard descriptor limits of a process, as /proc shows them ("unlimited" as 0).
std::pair<std::uint64_t, std::uint64_t> descriptor_limits_of(pid_t pid) {
  std::ifstream limits(fs::path("/proc") / std::to_string(pid) / "limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    // The name of the limit consists of several words, so it is cut off first; the next two words
    // are then the soft and the hard value. strtoull gives 0 for a word that is not a number,
    // which is how "unlimited" becomes 0.
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {std::strtoull(soft.c_str(), nullptr, 10), std::strtoull(hard.c_str(), nullptr, 10)};
  }
  return {0, 0};
}

// The sockets of a process that a program it executes would inherit (no close-on-exec), each
// with what it refers to. Only sockets: the web view's engine keeps a few files of its own (a
// random source, memory statistics) without the flag, which the restart closes before it
// executes and a started program never gets.
std::vector<std::string> inheritable_sockets_of(pid_t pid) {
  std::vector<std::string> found;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code error;
  for (fs::directory_iterator it(proc / "fdinfo", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Descriptors 0, 1 and 2 are left out: they are meant to be inherited.
    if (std::atoi(name.c_str()) <= 2) continue;
    std::ifstream info(it->path());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) != 0) continue;
      // The flags are written in octal in this file, hence base 8, and the six characters skipped
      // are "flags:". strtoul itself passes over the space that follows.
      const unsigned long flags = std::strtoul(line.c_str() + 6, nullptr, 8);
      std::error_code link_error;
      const std::string target = fs::read_symlink(proc / "fd" / name, link_error).string();
      // A socket without the close-on-exec flag is reported with its number and target, so a
      // failure message tells which one it is.
      if ((flags & O_CLOEXEC) == 0 && target.rfind("socket:", 0) == 0) found.push_back(name + " -> " + target);
      break;
    }
  }
  return found;
}

// A client of the local server that keeps its connection open after one answered GET /health.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When the connection fails the object stays usable and answered() is false, which the test
    // asserts for every client it makes.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // There is no "Connection: close" here. HTTP/1.1 keeps the connection open by default, and
    // that open, idle connection is what the restart test needs.
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    // The head, then as many body bytes as it names.
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = got.substr(0, head_end);
        // Header names may be written in any case, so a lower-case copy of the head is searched.
        // The 16 skipped below is the length of "content-length: ".
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        // The answer is read to its last byte: head, the four bytes of the blank line, and the
        // stated length. For a head of 80 bytes and a body of 40 that is 124. Nothing of it
        // remains for ended_within to mistake for new data.
        if (got.size() >= head_end + 4 + length) {
          answered_ = got.rfind("HTTP/1.1 200", 0) == 0;
          return;
        }
      }
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ~KeepAliveClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool answered() const { return answered_; }
  // Whether the server ends the connection (an end or a reset) within `limit`.
  bool ended_within(std::chrono::milliseconds limit) {
    // Bytes that still arrive are read and dropped; only an end (0) or an error such as a reset
    // (-1) counts as closed. A timeout of poll goes round again until the limit has passed.
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  bool answered_ = false;
};

// The agent's POST /v1/blender with one command; whether Blender's answer came back.
bool blender_route_succeeds(std::uint16_t port, const std::string& type) {
  const std::string body = json{{"type", type}, {"params", json::object()}}.dump();
  const std::string raw = local_server_request(
      port, "POST /v1/blender HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The body starts four bytes after the first blank line. Without that line, or with another
  // status than 200, the route counts as failed and the body is not looked at.
  const auto split = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos) return false;
  return json::parse(raw.substr(split + 4), nullptr, false).value("status", "") == "success";
}

// Polls `done` every 50 ms within `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  // The condition is checked before the time, so it is evaluated at least once even with a very
  // short limit, and a success is reported without a sleep.
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

// The program's own restart starts clean: the old instance's keep-alive clients and its bridge
// connection are closed, nothing of it stays open in the new one (its descriptor count comes
// back to the first start's), and the new instance serves them again.
TEST_F(VellumoEndToEnd, ARelaunchClosesEveryOldConnectionAndStartsWithTheFirstDescriptorCount) {
  vellumo::tests::fakes::FakeBlenderExtension bridge;
  bridge.start(0);
  auto env = automation_environment();
  env["VELLUMO_BLENDER_BRIDGE_PORT"] = std::to_string(bridge.port());
  Program program({}, env);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const std::uint16_t port = local_server_port_of(*connection);
  ASSERT_NE(port, 0);
  // This request makes the program open its link to the bridge. The link has to exist before the
  // descriptors are counted, or the first count would be too low for a fair comparison with the
  // restarted program.
  ASSERT_TRUE(blender_route_succeeds(port, "get_scene_info"));
  ASSERT_TRUE(eventually([&] { return bridge.open_connections() == 1; }, std::chrono::seconds(5)));
  const pid_t pid = program.pid();
  // The first start's count once it has settled: the same twice, a second apart.
  std::size_t first = descriptors_of(pid);
  // Waits until two counts a second apart agree, at most ten times, because the start-up still
  // opens and closes files for a while. The last value is used if they do not settle.
  for (int settle = 0; settle < 10; ++settle) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t now = descriptors_of(pid);
    if (now == first) break;
    first = now;
  }
  // Kept for the printed report alone: if the counts differ, the two lists show what kind of
  // descriptor was added.
  const std::vector<std::string> first_kinds = descriptor_kinds_of(pid);

  std::vector<std::unique_ptr<KeepAliveClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<KeepAliveClient>(port));
    ASSERT_TRUE(clients.back()->answered()) << "keep-alive client " << i;
  }
  // Every descriptor the program holds now (the clients' connections and the bridge's among
  // them) is close-on-exec.
  const std::vector<std::string> inheritable = inheritable_sockets_of(pid);
  EXPECT_TRUE(inheritable.empty()) << ::testing::PrintToString(inheritable);
  // Sent without waiting for an answer; the sign that the restart is under way is the end of the
  // channel, which the loop below reads up to.
  connection->send({{"id", 50}, {"cmd", "relaunch"}, {"args", json::object()}});
  // The old instance's channel ends with it.
  while (connection->next(std::chrono::seconds(30))) {
  }
  // The old connection is dropped before a new one is opened in the same variable.
  connection.reset();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->ended_within(std::chrono::seconds(10 * kSanitizerSlowdown)))
        << "keep-alive client " << i << " of the old instance was neither answered nor closed";
  }
  // Zero has to be seen before the route is used again. Later a single open connection could be
  // either the old one or the new one.
  EXPECT_TRUE(eventually([&] { return bridge.open_connections() == 0; }, std::chrono::seconds(10)))
      << "the old instance's bridge connection stayed open";

  ASSERT_TRUE(program.running()) << "the restart ended the program";
  connection = open_channel_after_restart(program);
  ASSERT_TRUE(connection) << "the channel did not open after the restart";
  const std::uint16_t new_port = local_server_port_of(*connection);
  ASSERT_NE(new_port, 0);
  EXPECT_TRUE(blender_route_succeeds(new_port, "get_scene_info"));
  EXPECT_TRUE(eventually([&] { return bridge.open_connections() == 1; }, std::chrono::seconds(5)))
      << bridge.open_connections() << " bridge connections";
  std::size_t after = 0;
  EXPECT_TRUE(eventually(
      [&] {
        after = descriptors_of(pid);
        // Fewer descriptors than at the first start are fine; more would mean that something was
        // carried over. The value is kept outside the lambda, so the message shows the last count.
        return after <= first;
      },
      std::chrono::seconds(15)))
      << "descriptors: " << first << " at the first start, " << after << " after the restart";
  std::printf("descriptors: %zu at the first start, %zu after the restart\n", first, after);
  std::printf("first start: %s\nafter the restart: %s\n", ::testing::PrintToString(first_kinds).c_str(),
              ::testing::PrintToString(descriptor_kinds_of(pid)).c_str());
  clients.clear();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  bridge.stop();
}

// A SIGTERM that comes while a restart is under way (the user logs out, the session ends) ends
// the program: the restart is not carried out, whichever of the two came first, and no new
// image opens the channel again.
TEST_F(VellumoEndToEnd, ASigtermDuringARestartEndsTheProgramInsteadOfStartingItAgain) {
  // The two events are sent right after one another in both orders. The flag decides which goes
  // first, and the name marks the output of each case.
  struct Order {
    const char* name;
    bool signal_first;
  };
  for (const Order order : {Order{"restart, then SIGTERM", false}, Order{"SIGTERM, then restart", true}}) {
    SCOPED_TRACE(order.name);
    Program program({}, automation_environment());
    ASSERT_TRUE(program.started());
    auto connection = open_channel(program);
    ASSERT_TRUE(connection) << "the channel did not open";
    if (order.signal_first) program.signal(SIGTERM);
    connection->send({{"id", 60}, {"cmd", "relaunch"}, {"args", json::object()}});
    if (!order.signal_first) program.signal(SIGTERM);
    // Reads until the channel closes, which happens both when the program ends and when it is
    // replaced; only the exit status below tells the two apart.
    while (connection->next(std::chrono::seconds(30))) {
    }
    connection.reset();
    // An empty optional means that the deadline passed with the program still running. It is not
    // equal to 0, so the comparison fails in that case too.
    const std::optional<int> status = program.wait_exit(kExitDeadline);
    std::printf("%s: %s\n", order.name, status ? ("ended, status " + std::to_string(*status)).c_str() : "still running");
    EXPECT_EQ(status, 0) << "the program started again after the SIGTERM";
    // Reached only after a failure. It finds out whether a new image has opened the channel,
    // prints that, and then ends the program, so the next order does not start beside it.
    if (!status) {
      const bool reopened = static_cast<bool>(open_channel_after_restart(program));
      std::printf("%s: a new image opened the channel again: %s\n", order.name, reopened ? "yes" : "no");
      program.signal(SIGTERM);
      program.wait_exit(kExitDeadline);
    }
  }
}

namespace {

// The children of a process that have ended and wait to be reaped, each as "pid (name)".
std::vector<std::string> zombies_of(pid_t parent) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Process folders have names made of digits only; the other entries of /proc are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text(512, '\0');
    const int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? ::read(fd, text.data(), text.size()) : -1;
    if (fd >= 0) ::close(fd);
    if (got <= 0) continue;
    text.resize(static_cast<std::size_t>(got));
    // The name runs from the first '(' to the last ')', since it may contain parentheses itself.
    // The state and the parent's number follow directly after it.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    // An ended child keeps its parent's number until it is collected, so the pair of parent and
    // 'Z' selects exactly the children that this process has yet to reap.
    if (fields >> state >> ppid && ppid == parent && state == 'Z') {
      found.push_back(name + " (" + text.substr(open + 1, close - open - 1) + ")");
    }
  }
  return found;
}

}  // namespace

// Five restarts in a row, each while the start-up's Blender set-up run still runs a Blender
// command: none of them leaves a process unreaped (the old image's web processes, the command
// killed with the thread that started it), and every child of every image gets the descriptor
// soft limit the program first started with, not the raised one.
TEST_F(VellumoEndToEnd, FiveRelaunchesLeaveNoZombieAndEveryChildTheFirstStartsDescriptorLimit) {
  const fs::path folder = root_ / "home" / "blender-4.2.3-linux-x64";
  fs::create_directories(folder);
  fs::copy_file(FAKE_BLENDER_PATH, folder / "blender");
  std::ofstream(folder / "fake_blender.json") << R"({"version_output": "Blender 4.2.3\n", "slow_on": {"install-file": 3000}})";
  const fs::path run_log = folder / "fake_blender.log";
  // Every run of the fake Blender, and those of the set-up run's extension install.
  const auto blender_runs = [&run_log] {
    // Reads the log anew at each call, because the program's runs add to it all the time. Lines
    // that are incomplete or lack the arguments are left out.
    std::vector<json> runs;
    std::istringstream lines(read_file(run_log));
    for (std::string line; std::getline(lines, line);) {
      const json run = json::parse(line, nullptr, false);
      if (run.is_object() && run.contains("argv")) runs.push_back(run);
    }
    return runs;
  };
  // One install of the extension is one run with this word, so the count tells how many set-up
  // runs have reached their install step.
  const auto install_runs = [&blender_runs] {
    std::size_t count = 0;
    for (const json& run : blender_runs()) {
      for (const json& word : run["argv"]) count += word == "install-file" ? 1 : 0;
    }
    return count;
  };
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max < 128) GTEST_SKIP() << "the hard descriptor limit leaves no room below it";
  rlimit session = ours;
  // The limit must lie below the hard one, or raising it would change nothing and the test would
  // see no difference. With a hard limit of 4096 the result is 1024, with 1000 it is 500.
  session.rlim_cur = std::min<rlim_t>(ours.rlim_max / 2, 1024);
  // A child inherits the limits in force when it is started. The test therefore lowers its own
  // limit just around the start of the program and puts it back directly afterwards, which also
  // keeps it from staying low when a later check fails.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
  Program program({}, automation_environment());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const pid_t pid = program.pid();
  std::size_t installs_before = 0;
  for (int restart = 1; restart <= 5; ++restart) {
    // This image's extension install runs (it takes three seconds) when the restart comes.
    ASSERT_TRUE(eventually([&] { return install_runs() > installs_before; }, std::chrono::seconds(60 * kSanitizerSlowdown)))
        << "the set-up run before restart " << restart << " did not install the extension";
    // The count is taken again right before the restart. The next round waits until it has grown,
    // so it waits for the install of the new image and not for one that was already logged.
    installs_before = install_runs();
    connection->send({{"id", 50 + restart}, {"cmd", "relaunch"}, {"args", json::object()}});
    while (connection->next(std::chrono::seconds(30))) {
    }
    connection.reset();
    // If the restart had ended the program, there would be nothing to open a channel to; this
    // gives the clearer message.
    ASSERT_TRUE(program.running()) << "restart " << restart << " ended the program";
    connection = open_channel_after_restart(program);
    ASSERT_TRUE(connection) << "the channel did not open after restart " << restart;
    std::vector<std::string> zombies;
    EXPECT_TRUE(eventually(
        [&] {
          // Ended children may exist for a moment in normal work, so the check waits for a state
          // without any. The list is kept outside for the failure message and the printout.
          zombies = zombies_of(pid);
          return zombies.empty();
        },
        std::chrono::seconds(20 * kSanitizerSlowdown)))
        << "after restart " << restart << ": " << ::testing::PrintToString(zombies);
    const auto [soft, hard] = descriptor_limits_of(pid);
    std::printf("restart %d: %zu unreaped children %s; the program's own limit %llu of %llu\n", restart,
                zombies.size(), ::testing::PrintToString(zombies).c_str(), static_cast<unsigned long long>(soft),
                static_cast<unsigned long long>(hard));
    // The program raises its own soft limit to the hard one. Together with the check on the
    // Blender runs below, this shows that the raised value stays with the program and is not
    // passed on to what it starts.
    EXPECT_EQ(soft, hard) << "the program's own limit is the raised one after restart " << restart;
  }
  // The image started last has not been covered by the loop, so its install is awaited too before
  // the runs are read.
  ASSERT_TRUE(eventually([&] { return install_runs() > installs_before; }, std::chrono::seconds(60 * kSanitizerSlowdown)));
  const auto runs = blender_runs();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::printf("Blender run %zu %s: descriptor soft limit %s\n", i + 1, runs[i]["argv"].dump().c_str(),
                runs[i].value("descriptor_soft_limit", json()).dump().c_str());
    // The fake writes down the soft limit it was started with. It must equal the lowered value in
    // every run, including those of the images that came after a restart, which could easily have
    // taken the raised limit for the original one.
    EXPECT_EQ(runs[i].value("descriptor_soft_limit", json()), json(session.rlim_cur)) << "run " << i + 1;
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

// Another local user cannot take the server away: 1,100 silent connections of uid 65534 (the
// program's descriptor limit set below what they would hold) and the user's own /health and a
// relayed model request are still answered within a second. The program runs with its soft
// descriptor limit raised to its hard one.
TEST_F(VellumoEndToEnd, AStrangersSilentConnectionsLeaveOurOwnHealthAndRelayAnswered) {
  // Changing to another user id is possible only for root, so the test is skipped elsewhere
  // instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another uid needs root";
  using vellumo::tests::fakes::FakeServicesApi;
  using vellumo::tests::fakes::ServicesAnswer;
  constexpr int kStrangerConnections = 1100;
  FakeServicesApi fake;
  fake.enqueue(FakeServicesApi::kResponsesPath,
               ServicesAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"}));
  auto env = automation_environment();
  env["VELLUMO_API_BASE_URL"] = fake.base_url();
  env["VELLUMO_SERVICES_API_BASE_URL"] = fake.base_url();
  // Started with a desktop session's soft limit below the hard one.
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  rlimit session = ours;
  session.rlim_cur = std::min<rlim_t>(ours.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
  Program program({}, env);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  // The program was started with the lower soft limit, so equal values here show that it raised
  // the limit itself.
  const auto [soft, hard] = descriptor_limits_of(program.pid());
  EXPECT_EQ(soft, hard) << "the program kept its soft descriptor limit";

  // The relay's set-up: a session, the agent's helper and its relay key.
  const std::string session_token = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                    base64url(R"({"sub":"user-relay","session_id":"session-relay"})") + ".c2ln";
  ASSERT_EQ(connection->call(1, "set_session_token", {{"token", session_token}}),
            json({{"id", 1}, {"ok", true}, {"result", nullptr}}));
  auto port_answer = connection->call(2, "local_server_port", json::object());
  ASSERT_TRUE(port_answer && (*port_answer)["result"].is_number_unsigned());
  const auto port = (*port_answer)["result"].get<std::uint16_t>();
  auto launch = connection->call(3, "begin_vudod_launch", json::object());
  ASSERT_TRUE(launch && (*launch)["result"]["ok"] == true) << (launch ? launch->dump() : "");
  const fs::path home = root_ / "vudod-home";
  fs::create_directories(home);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::ofstream(home / "config.toml") << "model_provider = \"vellumo\"\n"
                                      << "chatgpt_base_url = \"" << base << "/chatgpt-unsupported\"\n"
                                      << "[model_providers.vellumo]\nbase_url = \"" << base << "/v1\"\n";
  const std::string endpoint = "\\\\.\\pipe\\vellumo-kerrowin-stranger-" + std::to_string(::getpid());
  FakeAgent agent(endpoint);
  ASSERT_GT(agent.pid(), 0);
  auto started = connection->call(4, "start_kerrowin_listener",
                                  {{"vudodHome", home.string()},
                                   {"vudodPid", agent.pid()},
                                   {"scopedTokenCommand", {{"command", KERROWIN_PROGRAM}, {"args", {endpoint}}}},
                                   {"launch", (*launch)["result"]["launch"]}});
  ASSERT_TRUE(started && (*started)["result"]["ok"] == true) << (started ? started->dump() : "");
  std::string helper;
  const auto helper_until = Clock::now() + std::chrono::seconds(10);
  do {
    helper = agent.run_helper();
  } while (helper.find("#0") == std::string::npos && Clock::now() < helper_until);
  ASSERT_NE(helper.find("#0"), std::string::npos) << helper;
  const std::string key = helper.substr(0, helper.find('\n'));

  // The program's limit well below what the stranger's connections would hold.
  const std::size_t held = descriptors_of(program.pid());
  // Leaves 256 descriptors above the present use, far fewer than the 1,100 connections to come.
  // Soft and hard are set alike, so the program cannot raise the limit again by the means it used
  // at its start.
  const rlimit tight{held + 256, held + 256};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // Two pipes keep the steps in order: the child reports how many connections it opened through
  // the first, and the parent tells it through the second when it may end.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  // Room for the child's descriptors, made before the fork: the child allocates nothing.
  std::vector<int> silent;
  silent.reserve(kStrangerConnections);
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    int opened = 0;
    // The group has to be changed first: after the user id is given up, the process no longer has
    // the right to change its group. If either fails, no connection is made and the count stays 0,
    // which the parent notices.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      for (int i = 0; i < kStrangerConnections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Stops at the first failure and reports the number reached so far. The sockets are not
        // closed; they stay open until the child ends.
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        silent.push_back(fd);
        ++opened;
      }
    }
    (void)!::write(to_parent[1], &opened, sizeof opened);
    char byte = 0;
    (void)!::read(to_child[0], &byte, 1);  // held, silent, until the parent is done
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  int opened = 0;
  // Blocks until the child has made its attempt, so the measurements below begin with the
  // connections in place. A child that died early gives an end of file and a failed assertion,
  // because the parent has closed its own copy of the write end.
  ASSERT_EQ(::read(to_parent[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  EXPECT_EQ(opened, kStrangerConnections);
  // What the program still holds while the stranger's connections stay open.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t during = descriptors_of(program.pid());

  // The time is taken around each request separately, so a slow health answer cannot hide behind a
  // quick relay or the other way round. The results are judged only after the child has been
  // released and collected, so a failure does not leave it waiting.
  const auto health_started = Clock::now();
  const std::string health = local_server_health(port);
  const auto health_took = Clock::now() - health_started;
  const std::string body = R"({"model":"m","input":[],"stream":true})";
  const auto relay_started = Clock::now();
  const std::string relayed = local_server_request(
      port, "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                "\r\nx-vellumo-turn-id: turn-stranger\r\ncontent-type: application/json\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  const auto relay_took = Clock::now() - relay_started;
  (void)!::write(to_child[1], "x", 1);
  ::waitpid(stranger, nullptr, 0);
  ::close(to_parent[0]);
  ::close(to_child[1]);

  // A second, multiplied by the sanitizer factor for slower builds. The same limit holds for both
  // requests.
  constexpr auto kWithinASecond = std::chrono::milliseconds(1000 * kSanitizerSlowdown);
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos) << health;
  EXPECT_LT(health_took, kWithinASecond);
  EXPECT_NE(relayed.find("HTTP/1.1 200"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("response.created"), std::string::npos) << relayed;
  EXPECT_LT(relay_took, kWithinASecond);
  // Allows a small rise over the count before the strangers came. With 200 held before, the
  // tightened limit is 456, but fewer than 264 may be in use now; connections that are merely
  // tolerated up to the limit would fail this check.
  EXPECT_LT(during, held + 64) << "the stranger's connections are held: " << during << " descriptors, " << held
                               << " before";
  std::printf("descriptors: %zu before, %zu with %d silent connections of uid 65534; health %lld ms, relay %lld ms\n",
              held, during, opened,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(health_took).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(relay_took).count()));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
  // Answering in time is not enough: the program must not have run into its descriptor limit at
  // any moment, and that would have left this text in the log.
  EXPECT_EQ(read_file(log_file()).find("Too many open files"), std::string::npos);
}
