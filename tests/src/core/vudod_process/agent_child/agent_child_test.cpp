/*
 * Starts a real helper process through the child-process layer and checks which processes survive
 * each way of ending it: terminate_agent, terminate_agent_group and the release of the process
 * handle. Each process is watched through a pidfd, which stays tied to that one process even if
 * its number is reused. A descendant's pid reaches the test through a file in a fresh temporary
 * folder, so the test waits for that file before it ends anything. The last test checks the JSON
 * made from an exit status, first from literals and then from a real exit.
 */
#include "src/core/vudod_process/agent_child/agent_child.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vellumo::core::vudod_process {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;
using namespace std::chrono_literals;

constexpr int kPatienceMs = 10'000;

// A pidfd becomes readable when its process ends, so a poll result of 1 means ended and 0 means
// the time ran out. Unlike waitpid, this also works for a grandchild, which is not the test's own
// child.
bool ended_within(int pidfd, int ms) {
  pollfd ready{pidfd, POLLIN, 0};
  int result;
  // A signal can interrupt poll early. The wait then starts again with the full ms, so the total
  // may exceed ms.
  do {
    result = ::poll(&ready, 1, ms);
  } while (result < 0 && errno == EINTR);
  return result == 1;
}

// Until the file exists and holds a number the extraction fails, and the loop tries again after 10
// ms, up to 1000 times. The 0 returned on failure makes the caller's pidfd_open fail, so its check
// of the descriptor stops the test.
std::uint32_t wait_for_pid_file(const fs::path& file) {
  for (int waited = 0; waited < kPatienceMs; waited += 10) {
    std::ifstream in(file);
    std::uint32_t pid = 0;
    if (in >> pid && pid != 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no pid in " << file;
  return 0;
}

TEST(AgentChild, EndingTheAgentLeavesItsDescendants) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and folder
  // holds the real name afterwards.
  std::string folder = std::string(base != nullptr ? base : "/tmp") + "/agent-child-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr) << std::strerror(errno);
  const fs::path pid_file = fs::path(folder) / "grandchild";

  auto spec = agent_child_spec(FAKE_AGENT_PATH, {"grandchild", "60", pid_file.string(), "sleep", "60"},
                               {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(spec.containment, proc::Containment::breakaway);
  auto agent = proc::spawn_child(spec);
  ASSERT_TRUE(agent) << agent.error().text;
  EXPECT_TRUE(agent->stdin_pipe.valid() && agent->stdout_pipe.valid() && agent->stderr_pipe.valid());
  proc::UniqueFd grandchild(::pidfd_open(static_cast<pid_t>(wait_for_pid_file(pid_file)), 0));
  // This check must stop the test: poll ignores a negative descriptor and would just time out,
  // which the last check would take for a living descendant.
  ASSERT_TRUE(grandchild.valid());

  EXPECT_EQ(terminate_agent(agent->process), 0u);
  const auto status = agent->process.wait();
  // Signal 9 is SIGKILL. A process ended by a signal has no exit code, so code is null.
  EXPECT_EQ(core::records::to_compact(terminated_payload(status)), R"({"code":null,"signal":9})");
  agent->process.close_job();
  { auto released = std::move(agent->process); }
  // The check comes after both close_job and the handle's destruction, because either could end
  // the descendant as a side effect. A passing run waits out the 300 ms in full. The descendant is
  // then killed here, or its sleep would outlive the test.
  EXPECT_FALSE(ended_within(grandchild.get(), 300)) << "ending the agent ended a descendant";
  ::pidfd_send_signal(grandchild.get(), SIGKILL, nullptr, 0);
  fs::remove_all(folder);
}

// At the application's exit the agent's group ends: the descendants that stayed in it go too.
TEST(AgentChild, EndingTheGroupEndsTheDescendantsInIt) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base != nullptr ? base : "/tmp") + "/agent-group-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr) << std::strerror(errno);
  const fs::path pid_file = fs::path(folder) / "grandchild";
  auto agent = proc::spawn_child(agent_child_spec(FAKE_AGENT_PATH, {"grandchild", "60", pid_file.string(), "sleep", "60"},
                                                  {{"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(agent) << agent.error().text;
  proc::UniqueFd grandchild(::pidfd_open(static_cast<pid_t>(wait_for_pid_file(pid_file)), 0));
  ASSERT_TRUE(grandchild.valid());

  EXPECT_GE(terminate_agent_group(agent->process), 1u);
  const auto status = agent->process.wait();
  EXPECT_EQ(core::records::to_compact(terminated_payload(status)), R"({"code":null,"signal":9})");
  // The wait above covers only the agent, so the descendant's own end is polled for. The 5000 ms
  // is an upper limit; poll returns as soon as the process ends.
  EXPECT_TRUE(ended_within(grandchild.get(), 5000)) << "the descendant in the agent's group still runs";
  ::pidfd_send_signal(grandchild.get(), SIGKILL, nullptr, 0);
  fs::remove_all(folder);
}

TEST(AgentChild, ReleasingTheHandleEndsTheAgent) {
  auto agent = proc::spawn_child(agent_child_spec(FAKE_AGENT_PATH, {"sleep", "60"}, {}));
  ASSERT_TRUE(agent) << agent.error().text;
  // Opened while the handle still owns the child; after the release the pid might already be gone
  // or belong to another process.
  proc::UniqueFd watched(::pidfd_open(static_cast<pid_t>(agent->process.pid()), 0));
  ASSERT_TRUE(watched.valid());
  { auto released = std::move(agent->process); }
  EXPECT_TRUE(ended_within(watched.get(), kPatienceMs));
}

TEST(AgentChild, TerminatedPayloadOfAnExitOrASignal) {
  struct Case {
    proc::ExitStatus status;
    const char* json;
  };
  const Case cases[] = {
      {{3, std::nullopt}, R"({"code":3,"signal":null})"},
      {{0, std::nullopt}, R"({"code":0,"signal":null})"},
      {{std::nullopt, 15}, R"({"code":null,"signal":15})"},
      {{std::nullopt, std::nullopt}, R"({"code":null,"signal":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::records::to_compact(terminated_payload(c.status)), c.json);

  // The same payload from a real exit, which ties the result of wait() to the literal statuses
  // above.
  auto agent = proc::spawn_child(agent_child_spec(FAKE_AGENT_PATH, {"exit", "3"}, {}));
  ASSERT_TRUE(agent) << agent.error().text;
  EXPECT_EQ(core::records::to_compact(terminated_payload(agent->process.wait())), R"({"code":3,"signal":null})");
}

}  // namespace
}  // namespace vellumo::core::vudod_process
