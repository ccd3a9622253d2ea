// The sign-in cancel slot shared by the password sign-in, the sign-up and the browser sign-in:
// the sign-in that starts last owns it; the front end's cancel command fires whatever signal it
// holds. A signal fired before anyone waits on it is kept, so an early cancel is not lost.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/async/notify.h"

namespace vellumo::core::auth::signin {

class CancelSignal {
 public:
  void fire() {
    fired_.store(true);
    notify_.notify_one();
  }
  bool fired() const { return fired_.load(); }
  boost::asio::awaitable<void> wait() { return notify_.wait(); }

 private:
  std::atomic<bool> fired_{false};
  common::async::Notify notify_;
};

class OauthCancel {
 public:
  // Replaces whatever signal the slot held (without firing it) with a fresh one.
  std::shared_ptr<CancelSignal> install_sign_in_cancel();
  // Empties the slot.
  void clear_sign_in_cancel();
  // The front-end command `cancel_oauth_flow`: takes the signal out and fires it.
  void cancel_oauth_flow();

 private:
  std::mutex mutex_;  // "oauth cancel lock"
  std::shared_ptr<CancelSignal> signal_;
};

}  // namespace vellumo::core::auth::signin
