#include "src/app/exit_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/clock.h"

namespace vellumo::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the actions of a signalled exit did.
struct Recorded {
  std::atomic<int> sequences{0};
  std::atomic<int> ended_with{-1};
};

SignalledExitActions recording_actions(Recorded& recorded, std::function<void()> request_exit) {
  SignalledExitActions actions;
  actions.request_exit = std::move(request_exit);
  actions.run_exit_sequence = [&recorded] { ++recorded.sequences; };
  actions.end_process = [&recorded](int status) { recorded.ended_with = status; };
  return actions;
}

// The main thread takes the exit up: the signal's thread leaves the sequence and the process to it.
TEST(SignalledExit, AFreeMainThreadRunsTheExitItself) {
  ExitSequenceOnce once;
  Recorded recorded;
  std::thread main_thread;
  common::ManualClock clock;
  auto actions = recording_actions(recorded, [&] {
    main_thread = std::thread([&] { once.run_or_wait([&] { ++recorded.sequences; }); });
  });
  exit_on_first_signal(once, actions, clock, kMainThreadExitPickupLimit);
  main_thread.join();
  EXPECT_EQ(recorded.sequences, 1);
  EXPECT_EQ(recorded.ended_with, -1) << "the program ends through its loop";
}

// The main thread is held up (a call that hangs): once the pick-up limit has passed, the
// signal's thread runs the sequence and ends the process; a main thread that gets free later
// waits for that run instead of running the sequence a second time.
TEST(SignalledExit, AHeldMainThreadDoesNotHoldTheExit) {
  ExitSequenceOnce once;
  Recorded recorded;
  common::ManualClock clock;
  auto actions = recording_actions(recorded, [] {});
  std::thread signal_thread([&] { exit_on_first_signal(once, actions, clock, kMainThreadExitPickupLimit); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorded.sequences, 0) << "nothing before the limit";
  clock.advance(kMainThreadExitPickupLimit);
  signal_thread.join();
  EXPECT_EQ(recorded.sequences, 1);
  EXPECT_EQ(recorded.ended_with, 0);
  EXPECT_FALSE(once.run_or_wait([&] { ++recorded.sequences; }));
  EXPECT_EQ(recorded.sequences, 1);
}

// Waits for a child's end within `limit`; kills it when the limit passes.
std::optional<int> wait_status(pid_t child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

// The real signals, in a child whose main thread never gets free: the first SIGTERM still runs
// the exit sequence and ends the process with status 0; when the sequence itself hangs, a
// second signal ends the process at once with 128 + the signal.
TEST(SignalledExit, SignalsEndAProcessWhoseMainThreadHangs) {
  const fs::path marker = fs::temp_directory_path() / ("exit-signals-" + std::to_string(::getpid()));
  struct Case {
    bool sequence_hangs;
    int signals;
    int expected_status;
  } cases[] = {
      {false, 1, 0},
      {true, 2, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    fs::remove(marker);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool hangs = c.sequence_hangs;
      install_exit_signal_handlers(
          [&marker, hangs] {
            SignalledExitActions actions;
            actions.request_exit = [] {};  // posted to a main thread that never runs it
            actions.run_exit_sequence = [&marker, hangs] {
              std::ofstream(marker) << "ran";
              while (hangs) ::pause();
            };
            actions.end_process = [](int status) { ::_exit(status); };
            exit_on_first_signal(process_exit_sequence(), actions, common::system_clock(), 200ms);
          },
          [](int signal_number) { ::_exit(forced_exit_status(signal_number)); });
      for (;;) ::pause();  // the held main thread
    }
    std::this_thread::sleep_for(100ms);  // the handlers are in place
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    if (c.signals == 2) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(fs::exists(marker)) << "the sequence started";
      ASSERT_EQ(::kill(child, SIGTERM), 0);
    }
    const auto status = wait_status(child, 10s);
    ASSERT_TRUE(status) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.expected_status);
    EXPECT_TRUE(fs::exists(marker)) << "the exit sequence ran";
  }
  fs::remove(marker);
}

}  // namespace
}  // namespace vellumo::app
