// The token store across real processes: the key-file credential back end and one token store
// folder shared by every process, as on a user's machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base64/base64.h"
#include "kestrine/base/types.h"
#include "tests/kestrine/credential/harness.h"

// POSIX leaves it to the program to declare this variable. It is the test runner's own
// environment, and environment() copies a few entries from it.
extern char** environ;

namespace kestrine::credential {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The two literals join into one line without a newline at its end. A test that wants to know that
// nothing follows the text adds "\n" itself.
constexpr const char* FIRST_USE_LINE =
    "2 kestrine_credential::token_store Encryption key not found in secure store or fallback, generate new key and "
    "reset tokens";

// What one finished probe left behind. A status of -1 means that it did not exit normally, for
// instance because a signal ended it.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the probe program as real child processes against one folder. start() forks, finish() waits
// and collects, and probe() does both in turn. GoogleTest builds a new fixture for each test, so
// the folder, the key and the logs are not carried from one test to the next.
class ProbeProcesses : public ::testing::Test {
 protected:
  TempFolder temp;
  // Just names the folder. The fixture does not create it, so the mode checked in the tests is the
  // one the probe gave it.
  fs::path auth() const { return temp.path / "auth"; }
  std::vector<std::string> logs;

  // Builds the child's environment from nothing rather than extending the inherited one, so
  // settings of the person running the tests cannot change which folder or back end the probe
  // uses.
  std::vector<std::string> environment(bool forced_fallback) const {
    std::vector<std::string> env = {"HOME=" + temp.path.string(), "XDG_STATE_HOME=" + (temp.path / "state").string(),
                                    "VELLUMO_CREDENTIAL_BACKEND=file", "KESTRINE_AUTH_PATH=" + auth().string(),
                                    "PATH=/usr/bin:/bin"};
    if (forced_fallback) env.push_back("KESTRINE_AUTH_STORE=fallback");
    // The array ends with a null pointer. Sanitizer options are matched by prefix and passed on so
    // that an instrumented probe runs under the same options as the test, while "TMPDIR=" includes
    // the equals sign and so matches that one variable.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry = *e;
      if (entry.starts_with("ASAN_") || entry.starts_with("UBSAN_") || entry.starts_with("TSAN_") ||
          entry.starts_with("TMPDIR=")) {
        env.emplace_back(entry);
      }
    }
    return env;
  }

  // Starts the probe with its output in files; returns the pid.
  pid_t start(std::vector<std::string> args, bool forced_fallback, const std::string& name) {
    // The program path serves both as argv[0] and as the file that execve runs.
    args.insert(args.begin(), KCRED_PROBE_PATH);
    auto env = environment(forced_fallback);
    // execve wants null-terminated arrays of char pointers. These point into the strings of args
    // and env, so neither vector may change once its pointers are taken.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The paths are built before the fork, so that the child has nothing left to allocate and
    // makes just plain system calls until it is replaced.
    std::string out = (temp.path / (name + ".out")).string(), err = (temp.path / (name + ".err")).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      // O_CLOEXEC closes the original descriptors at execve. The copies that dup2 makes on 1 and 2
      // do not inherit the flag, so the probe's output still reaches the files.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // The parent returns without waiting, which lets several probes run at once. The caller must
    // pass this pid and the same name to finish().
    return pid;
  }

  // Waits first and reads afterwards, because the output files are complete only once the process
  // has ended.
  Outcome finish(pid_t pid, const std::string& name) {
    Outcome outcome;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A probe that could not be executed shows up here as 127, from the _exit in start().
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = read_file(temp.path / (name + ".out"));
    outcome.err = read_file(temp.path / (name + ".err"));
    // Standard error alone is kept for the secret search. Standard output prints the token on
    // purpose.
    logs.push_back(outcome.err);
    return outcome;
  }

  Outcome probe(std::vector<std::string> args, bool forced_fallback = false) {
    // Static, so the number goes on rising across tests. The "p" prefix keeps these names apart
    // from the "m" names that the parallel test picks.
    static int counter = 0;
    std::string name = "p" + std::to_string(counter++);
    return finish(start(std::move(args), forced_fallback, name), name);
  }

  // No captured log holds a token or the key, in any of its text forms.
  void expect_logs_free_of(const std::vector<std::string>& secrets) {
    // Covers the logs gathered so far, so call it after the last probe whose log matters.
    for (const auto& log : logs) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "a log holds a secret: " << log;
      }
    }
  }
  // Returns the raw bytes, the hex text and the base64 text of the key. The file is read at the
  // time of the call, so take the forms before anything replaces it.
  std::vector<std::string> key_forms(const fs::path& key_file) {
    std::string key = read_file(key_file);
    std::vector<std::uint8_t> bytes(key.begin(), key.end());
    return {key, base::fmt_hex(bytes), vellumo::common::base64_encode(key)};
  }
};

TEST_F(ProbeProcesses, FirstUseMakesTheKeyAndTheNextProcessResolves) {
  auto first = probe({"merge", "https://auth.example", "alice", "secret-token-alice"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "token secret-token-alice\n");
  EXPECT_THAT(first.err, HasSubstr(std::string(FIRST_USE_LINE) + "\n"));
  const fs::path key_file = auth() / "identity.org.kestrine.tokenstore_encryption_key.key";
  ASSERT_TRUE(fs::exists(key_file));
  // The key is stored as 32 raw bytes, not as hex or base64 text, which would be longer.
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_FALSE(fs::exists(auth() / "sec-tokenstore_encryption_key"));
  EXPECT_EQ(mode_of(auth()), 0700u);
  EXPECT_EQ(mode_of(auth() / "tokenstore.toml"), 0600u);

  // The token was stored without the trailing slash and must still be found with it, by a process
  // that has to read the key back from disk.
  auto second = probe({"resolve", "https://auth.example/", "alice"});
  EXPECT_EQ(second.out, "token secret-token-alice\n");
  EXPECT_THAT(second.err, Not(HasSubstr("Encryption key not found")));
  expect_logs_free_of(key_forms(key_file));
  expect_logs_free_of({"secret-token-alice"});
}

TEST_F(ProbeProcesses, ForcedFallbackKeepsAPrivateKeyFileAndABadOneResets) {
  auto first = probe({"merge", "https://auth.example", "bob", "secret-token-bob"}, true);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "token secret-token-bob\n");
  const fs::path key_file = auth() / "sec-tokenstore_encryption_key";
  ASSERT_TRUE(fs::exists(key_file));
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  // With the fallback forced, the key must not also appear in the file of the credential back end.
  EXPECT_FALSE(fs::exists(auth() / "identity.org.kestrine.tokenstore_encryption_key.key"));
  // Taken now because the key file is overwritten below, and the first key must stay out of the
  // later logs too.
  auto forms = key_forms(key_file);

  EXPECT_EQ(probe({"resolve", "https://auth.example", "bob"}, true).out, "token secret-token-bob\n");

  // A key file of 33 bytes is no key: the next process makes a new one and empties the store;
  // the token it had already found no longer opens, and from then on there is none.
  write_file(key_file, std::string(33, 'x'));
  auto reset = probe({"resolve", "https://auth.example", "bob"}, true);
  EXPECT_EQ(reset.out, "error Internal Failed to decrypt user token: Unspecified\n");
  EXPECT_THAT(reset.err, HasSubstr(FIRST_USE_LINE));
  EXPECT_EQ(fs::file_size(key_file), 32u);
  // The reset writes a valid empty document instead of deleting the file, so the next process
  // loads it and answers NotFound.
  EXPECT_EQ(read_file(auth() / "tokenstore.toml"), "remotes = []\n");
  auto after = probe({"resolve", "https://auth.example", "bob"}, true);
  EXPECT_EQ(after.out, "error NotFound No token stored\n");
  expect_logs_free_of(forms);
  expect_logs_free_of(key_forms(key_file));
  expect_logs_free_of({"secret-token-bob"});
}

// Starts all the processes before waiting for any, so that they compete for creating the key and
// for rewriting the same token file.
TEST_F(ProbeProcesses, EightProcessesStartedTogetherAllKeepTheirUsers) {
  constexpr int COUNT = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < COUNT; ++i) {
    pids.push_back(start({"merge", "https://auth.example", "user" + std::to_string(i), "secret-token-" +
                                                                                          std::to_string(i)},
                         false, "m" + std::to_string(i)));
  }
  int first_uses = 0;
  for (int i = 0; i < COUNT; ++i) {
    auto outcome = finish(pids[i], "m" + std::to_string(i));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "token secret-token-" + std::to_string(i) + "\n");
    if (outcome.err.find(FIRST_USE_LINE) != std::string::npos) ++first_uses;
  }
  // Exactly one process may create the key. A second new key would reset the store and lose tokens
  // already merged.
  EXPECT_EQ(first_uses, 1);
  auto users = probe({"users", "https://auth.example"});
  std::vector<std::string> listed;
  std::istringstream lines(users.out);
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  // The stored order depends on which process won each turn, so it is sorted away. The expected
  // list is in text order only while COUNT is at most 10, since "user10" sorts before "user2".
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (int i = 0; i < COUNT; ++i) expected.push_back("user" + std::to_string(i));
  EXPECT_EQ(listed, expected);
  // A listed name shows just that the entry survived. Resolving it in a new process also shows
  // that it was sealed under the key that is now on disk.
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(probe({"resolve", "https://auth.example", "user" + std::to_string(i)}).out,
              "token secret-token-" + std::to_string(i) + "\n");
  }
  std::vector<std::string> secrets = key_forms(auth() / "identity.org.kestrine.tokenstore_encryption_key.key");
  for (int i = 0; i < COUNT; ++i) secrets.push_back("secret-token-" + std::to_string(i));
  expect_logs_free_of(secrets);
}

}  // namespace
}  // namespace kestrine::credential
