// The loopback side of the browser sign-in: the authorize URL, the small HTTP listener on
// 127.0.0.1 that the browser comes back to, the handling of "/callback" with the one-shot
// hand-back of its outcome, and the two result pages. The listener admits only peers that
// belong to our own uid; anyone else gets 403 with an empty body.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/one_shot.h"
#include "src/core/auth/signin/auth_error.h"

namespace vellumo::core::auth::signin {

inline constexpr std::chrono::seconds kCallbackHeadLimit{30};
inline constexpr std::size_t kCallbackHeadMaxBytes = 16 * 1024;

// "{base}/auth/v1/authorize?provider=…&redirect_to=…&code_challenge=…&code_challenge_method=S256".
std::string build_authorize_url(std::string_view base_url, std::string_view provider, std::string_view redirect_uri,
                                std::string_view code_challenge);

// The code, or the error the callback carried.
using CallbackOutcome = std::expected<std::string, AuthError>;

struct CallbackAnswer {
  int status = 200;
  std::string content_type;  // empty: none
  std::string body;
  std::optional<CallbackOutcome> outcome;  // only for "/callback"
};
// Answers one request (any method) for `target` (path and query).
CallbackAnswer handle_callback_request(std::string_view target);

std::string build_result_page(std::string_view title, std::string_view eyebrow, std::string_view heading,
                              std::string_view paragraph, std::string_view hint, bool badge);
const std::string& success_page();
const std::string& failure_page();

// The callback slot: the first "/callback" request takes the sending end.
class CallbackSlot {
 public:
  explicit CallbackSlot(common::async::OneShotSender<CallbackOutcome> sender) : sender_(std::move(sender)) {}
  void deliver(CallbackOutcome outcome);

 private:
  std::mutex mutex_;  // "oauth oneshot lock"
  std::optional<common::async::OneShotSender<CallbackOutcome>> sender_;
};

// A bound, listening, non-blocking loopback socket and its port.
struct BoundLoopback {
  int fd = -1;
  std::uint16_t port = 0;
};
std::expected<BoundLoopback, std::string> bind_loopback_listener();

// Binds 127.0.0.1 at the first of `ports` that is free, in order; the last bind error's text
// when none is.
std::expected<BoundLoopback, std::string> bind_loopback_listener_on(const std::vector<std::uint16_t>& ports);

// One query component of a redirect decoded as form data: "%XY" becomes that byte, "+" a space.
std::string decode_form_component(std::string_view text);

// The running listener task; `abort` stops accepting and closes the port.
class CallbackListener {
 public:
  virtual ~CallbackListener() = default;
  virtual void abort() = 0;
};
// Answers one request for its target (path and query); delivering an outcome is its own affair.
using LoopbackHandler = std::function<CallbackAnswer(std::string_view target)>;
// Takes over `listener.fd` and serves HTTP/1.1 with `handler` until aborted: peers of other uids
// get 403, request heads are bounded to 16 KiB and 30 seconds.
std::shared_ptr<CallbackListener> spawn_loopback_server(boost::asio::any_io_executor executor, BoundLoopback listener,
                                                        LoopbackHandler handler);
// Takes over `listener.fd` and serves HTTP/1.1 on it until aborted.
std::shared_ptr<CallbackListener> spawn_callback_listener(boost::asio::any_io_executor executor, BoundLoopback listener,
                                                          common::async::OneShotSender<CallbackOutcome> sender);

}  // namespace vellumo::core::auth::signin
