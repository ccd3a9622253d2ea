// SIGTERM and SIGINT end the application the way a window close does: the first one asks the
// framework to exit, which runs the exit sequence on the main thread. The exit does not depend
// on the main thread being free: when the main thread has not taken the exit up within
// `kMainThreadExitPickupLimit`, the signal's own thread runs the exit sequence and ends the
// process. A second signal ends the process at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "common/clock/clock.h"

namespace vellumo::app {

// How long a signalled exit waits for the main thread to start the exit sequence itself.
inline constexpr std::chrono::seconds kMainThreadExitPickupLimit{2};

// The exit sequence runs once per process, on whichever thread claims it first; a later caller
// waits until the claimant's run has finished.
class ExitSequenceOnce {
 public:
  ExitSequenceOnce() : claimed_future_(claimed_.get_future()) {}

  // Claims the sequence; false when another thread already has it.
  bool try_claim();
  // Runs `sequence` when the claim succeeds, else waits for the claimant's run to end.
  // Returns true when this call ran it.
  bool run_or_wait(const std::function<void()>& sequence);
  // Marks the claimant's run as finished.
  void finish();
  // Becomes ready once the sequence is claimed (taken once, by the signalled exit).
  std::future<void>& claimed() { return claimed_future_; }

 private:
  std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool claimed_flag_ = false;
  bool finished_ = false;
  std::promise<void> claimed_;
  std::future<void> claimed_future_;
};

// The process's own instance, shared by the run-event handler and the signal thread.
ExitSequenceOnce& process_exit_sequence();

// What a signalled exit does to the application and the process.
struct SignalledExitActions {
  std::function<void()> request_exit;        // asks the framework's loop to exit (any thread)
  std::function<void()> run_exit_sequence;   // the exit sequence itself
  std::function<void(int status)> end_process;  // ends the process without waiting on anything
};

// The first signal's work: asks the loop to exit, and when the main thread has not claimed the
// sequence within `pickup_limit` on `clock`, runs it here and ends the process with status 0.
void exit_on_first_signal(ExitSequenceOnce& once, const SignalledExitActions& actions, const common::Clock& clock,
                          std::chrono::nanoseconds pickup_limit);

// The status of a process ended by a second signal: 128 plus the signal's number.
int forced_exit_status(int signal_number);

// Called once the application has ended for a requested restart, just before the next image
// is started: false when an exit signal (SIGTERM, SIGINT) arrived before, and the restart is
// not to be carried out. From this call on an exit signal ends the process at once with status
// 0, so that a signal that comes during the restart is never lost to it.
bool commit_to_restart();

// Installs the handlers and starts the thread that calls `on_exit_signal` for the first of the
// signals and `on_second_signal` (with the signal's number) for the next one. The first call
// may block; the second one still comes, from a thread of its own. Returns false when the
// handlers could not be installed.
bool install_exit_signal_handlers(std::function<void()> on_exit_signal, std::function<void(int)> on_second_signal);

}  // namespace vellumo::app
