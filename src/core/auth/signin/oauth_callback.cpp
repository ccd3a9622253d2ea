/*
 * Receives the browser's redirect at the end of an OAuth sign-in on a loopback socket and hands
 * its code or error to the waiting flow. A bind function yields a listening descriptor and its
 * port; spawn_callback_listener then takes over the descriptor and runs an accept loop on a
 * strand. Each connection is one coroutine that checks the peer, reads one request head, passes
 * the target to the handler and writes one answer. The first outcome goes through a one-shot
 * sender held by a CallbackSlot. The handler owns that slot, so when the listener and its
 * connections let go of the handler, the waiting side sees the channel close.
 */
#include "src/core/auth/signin/oauth_callback.h"

#include "common/os_error/os_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

#include "common/async/race.h"
#include "common/unique_fd/close_on_exec.h"
#include "platform/net/loopback_peer.h"
#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"
#include "src/core/auth/signin/signin_settings.h"

namespace vellumo::core::auth::signin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hexadecimal digits become that byte; with `plus_is_space`, "+" becomes a space.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape that is cut short or has other characters, such as "%4" or "%zz", is copied as it
    // stands rather than refused.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// A query value decoded as form data, then once more; none when the result is not UTF-8.
std::optional<std::string> callback_value(std::string_view raw) {
  // Undoes a value that was encoded twice: "a%2520b" becomes "a%20b", then "a b". The second pass
  // leaves "+" alone, since a plus that is still there came from "%2B" and is meant literally.
  auto twice = percent_decode(percent_decode(raw, true), false);
  if (!is_valid_utf8(twice)) return std::nullopt;
  return twice;
}

std::string status_line(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 431: return "431 Request Header Fields Too Large";
    default: return std::to_string(status) + " Status";
  }
}

// Content-Length counts the bytes of the body, and "Connection: close" matches serve_connection,
// which answers one request and then shuts the socket down.
std::string render(const CallbackAnswer& answer) {
  std::string out = "HTTP/1.1 " + status_line(answer.status) + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  return out;
}

// Serves one connection and owns its socket. The handler is this connection's own share, so it
// stays valid even if the listener is aborted meanwhile.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const LoopbackHandler> handler) {
  CallbackAnswer answer;
  const auto peer = platform::net::loopback_peer_uid_of_socket(socket.native_handle());
  // Only a process of the same user may deliver a callback. A peer whose user cannot be found is
  // refused too, and its request is not read.
  if (!peer || *peer != ::getuid()) {
    answer.status = 403;
  } else {
    std::string head;
    // The lambda is kept in a named variable because its coroutine reaches `socket` and `head`
    // through the captures, which must live until the read ends.
    auto read = [&]() -> asio::awaitable<std::size_t> {
      co_return co_await asio::async_read_until(socket, asio::dynamic_buffer(head, kCallbackHeadMaxBytes), "\r\n\r\n",
                                                asio::use_awaitable);
    };
    std::expected<std::size_t, common::async::AsyncError> got = std::unexpected(common::async::AsyncError::closed);
    try {
      got = co_await common::async::with_timeout(common::system_clock(), kCallbackHeadLimit, read());
    } catch (const boost::system::system_error&) {
      co_return;  // the browser went away or sent a head that does not fit
    }
    // No full head within the limit: the connection is dropped without an answer.
    if (!got) co_return;
    const auto line_end = head.find("\r\n");
    const auto first = head.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : head.find(' ', first + 1);
    // The target stands between the first two spaces, and both must be in the request line. "GET
    // /callback?code=abc HTTP/1.1" has them at 3 and 22, which gives 18 characters from position
    // 4. Without the line_end test, a space in a later header could pass as the second one.
    if (second == std::string::npos || second > line_end) {
      answer.status = 400;
    } else {
      answer = (*handler)(std::string_view(head).substr(first + 1, second - first - 1));
    }
  }
  // The rendered bytes must outlive the write, as asio::buffer only points to them.
  const std::string bytes = render(answer);
  boost::system::error_code ec;
  // A browser that has already gone is no failure here: the error is caught in `ec` instead of
  // being thrown, and the outcome was handed over before.
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// The accept loop and its stop switch. It ends on `abort` or on an accept error, and either way
// gives up its share of the handler.
class ListenerTask final : public CallbackListener, public std::enable_shared_from_this<ListenerTask> {
 public:
  // The acceptor and `handler_` live on one strand: `serve` and `abort` touch both, and the
  // executor may run handlers on several threads. Connections run on the executor itself.
  ListenerTask(asio::any_io_executor executor, std::shared_ptr<const LoopbackHandler> handler)
      : executor_(executor), acceptor_(asio::make_strand(executor)), handler_(std::move(handler)) {}

  asio::any_io_executor strand() { return acceptor_.get_executor(); }

  // Takes over the descriptor in both cases: on success the acceptor will close it, on failure it
  // is closed here. The caller must not use or close it afterwards.
  bool take(int fd) {
    boost::system::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) {
      spdlog::error("[oauth] loopback bind failed at serve(): {}", ec.message());
      ::close(fd);
      return false;
    }
    return true;
  }

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    while (acceptor_.is_open()) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Closing the acceptor in `abort` makes the pending accept fail with one of these two
        // codes, so a normal stop is not logged.
        if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
          spdlog::warn("[oauth] loopback server exited: {}", ec.message());
        }
        break;
      }
      // An accept that completed just before `abort` ran still arrives here: the handler is gone.
      if (!handler_) break;
      // Asio accepts without close-on-exec: set it before anything else can start a program.
      common::set_close_on_exec(socket.native_handle());
      // Spawned on the plain executor rather than the strand, so a slow browser does not hold up
      // the next accept or an abort.
      asio::co_spawn(executor_, serve_connection(std::move(socket), handler_), asio::detached);
    }
    handler_.reset();
  }

  void abort() override {
    // May be called from any thread, as the work is posted to the strand; the listener can
    // therefore still be open when this returns. The captured pointer keeps the task alive until
    // the work has run.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      self->handler_.reset();
    });
  }

 private:
  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  // Dropping it (and each connection's copy) drops the outcome slot, closing the channel.
  std::shared_ptr<const LoopbackHandler> handler_;
};

}  // namespace

// Expects a base URL without a trailing slash and a challenge that is already in S256 form;
// nothing is hashed here. The three parameters are percent-encoded, so a redirect URI with its own
// "?" or "&" stays one value.
std::string build_authorize_url(std::string_view base_url, std::string_view provider, std::string_view redirect_uri,
                                std::string_view code_challenge) {
  return std::string(base_url) + "/auth/v1/authorize?provider=" + percent_encode(provider) +
         "&redirect_to=" + percent_encode(redirect_uri) + "&code_challenge=" + percent_encode(code_challenge) +
         "&code_challenge_method=S256";
}

CallbackAnswer handle_callback_request(std::string_view target) {
  const auto question = target.find('?');
  const auto path = target.substr(0, question);
  // Other paths, such as a browser's request for an icon, get a 404 with no outcome, so they do
  // not end the wait for the real callback.
  if (path != "/callback") return CallbackAnswer{404, {}, "Not found", std::nullopt};
  const std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  std::optional<std::string> code;
  std::optional<std::string> error_text;
  std::size_t start = 0;
  // For "code=a&x=1" the pairs begin at 0 and 7; then start becomes 11, past the size of 10, and
  // the loop ends. Empty pairs, as in "a=1&&b=2", are skipped.
  while (start <= query.size() && !query.empty()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      const auto name = percent_decode(pair.substr(0, equals), true);
      const auto raw = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
      if (name == "code") {
        code = callback_value(raw);
      } else if (name == "error_description") {
        error_text = callback_value(raw);
      } else if (name == "error" && !error_text) {
        error_text = callback_value(raw);
      }
    }
    start = end + 1;
  }
  CallbackAnswer answer;
  answer.content_type = "text/html; charset=utf-8";
  // An error outranks a code when the query carries both.
  if (error_text) {
    answer.outcome = std::unexpected(AuthError::of(AuthErrorKind::token_exchange, *error_text));
  } else if (code) {
    answer.outcome = *code;
  } else {
    answer.outcome = std::unexpected(AuthError::of(AuthErrorKind::no_auth_code));
  }
  // The page shows a fixed text in both cases; the service's error text travels only in the
  // outcome.
  answer.status = answer.outcome->has_value() ? 200 : 400;
  answer.body = answer.outcome->has_value() ? success_page() : failure_page();
  return answer;
}

// The texts are inserted as HTML without escaping, so they must be literals or already escaped. An
// empty paragraph or hint leaves its element out.
std::string build_result_page(std::string_view title, std::string_view eyebrow, std::string_view heading,
                              std::string_view paragraph, std::string_view hint, bool badge) {
  std::string page;
  page += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  page += title;
  page += "</title><style>"
          ":root{--shadow-cta:inset 0 1px 0 rgba(255, 235, 202, 0.34), inset 0 -1px 0 rgba(90, 24, 8, 0.26), 0 8px 24px "
          "rgba(219, 88, 44, 0.25);--shadow-cta-strong:inset 0 1px 0 rgba(255, 238, 206, 0.45), inset 0 -1px 0 rgba(90, "
          "24, 8, 0.22), 0 10px 30px rgba(219, 88, 44, 0.34);--shadow-cta-loading:inset 0 1px 0 rgba(255, 235, 202, "
          "0.34), inset 0 -1px 0 rgba(90, 24, 8, 0.26), 0 6px 18px rgba(219, 88, 44, 0.22)}"
          "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:rgb(9 9 "
          "11);background-image:radial-gradient(circle at 50% 0%,rgba(219,88,44,.12),transparent 60%);color:rgb(161 161 "
          "170);font-family:system-ui,sans-serif}"
          "section{max-width:28rem;padding:2rem;text-align:center}"
          ".mark{position:relative;display:inline-block;width:60px;height:60px;border-radius:14px;background:rgb(24 24 27)}"
          ".badge{position:absolute;right:-6px;bottom:-6px;width:22px;height:22px;border-radius:50%;background:linear-"
          "gradient(135deg,#F46F2D,#DB582C,#933013);color:#fff;font-size:13px;line-height:22px}"
          ".eyebrow{font-size:11px;text-transform:uppercase;letter-spacing:0.15em;color:rgb(219 88 44);font-weight:600}"
          "h1{font-family:Georgia,serif;font-weight:300;font-size:clamp(2rem, 5vw, 3rem);color:rgb(250 250 250)}"
          "a.cta{display:inline-flex;align-items:center;gap:.5rem;height:44px;padding:0 1.25rem;border-radius:10px;"
          "color:#fff;text-decoration:none;background:linear-gradient(180deg,#F46F2D,#DB582C);box-shadow:var(--shadow-"
          "cta);transition:box-shadow .2s}"
          "a.cta:hover,a.cta:focus{box-shadow:var(--shadow-cta-strong)}"
          ".hint{font-size:.85rem;color:rgb(113 113 122)}"
          "@media (prefers-reduced-motion: reduce){*{transition:none!important}}"
          "</style></head><body><section><div class=\"mark\">";
  if (badge) page += "<span class=\"badge\">&#10003;</span>";
  page += "</div><p class=\"eyebrow\">";
  page += eyebrow;
  page += "</p><h1>";
  page += heading;
  page += "</h1>";
  if (!paragraph.empty()) {
    page += "<p>";
    page += paragraph;
    page += "</p>";
  }
  page += "<a class=\"cta\" href=\"vellumo://auth/return\">Open Vellumo <span aria-hidden=\"true\">&rarr;</span></a>";
  if (!hint.empty()) {
    page += "<p class=\"hint\">";
    page += hint;
    page += "</p>";
  }
  page += "</section></body></html>\n";
  return page;
}

const std::string& success_page() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string page = build_result_page("Signed in \u00b7 Vellumo", "Signed in", "Return to Vellumo.", "",
                                                    "Or just close this tab.", true);
  return page;
}

const std::string& failure_page() {
  static const std::string page =
      build_result_page("Sign-in failed \u00b7 Vellumo", "Sign-in failed", "Something went wrong.",
                        "Return to Vellumo and try again.", "You can close this tab.", false);
  return page;
}

void CallbackSlot::deliver(CallbackOutcome outcome) {
  std::optional<common::async::OneShotSender<CallbackOutcome>> sender;
  {
    std::lock_guard lock(mutex_);
    // The swap leaves the slot empty, so the first outcome wins and later ones are dropped, even
    // when two connections deliver at once.
    sender.swap(sender_);
  }
  // Sent after the lock is released, so nothing that the send sets off runs under the mutex.
  if (sender) sender->send(std::move(outcome));
}

// On success the caller owns the descriptor until it passes it on; on failure it has been closed.
std::expected<BoundLoopback, std::string> bind_loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The error number comes in as an argument, read before close() can overwrite errno.
  auto failure = [fd](int error) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(common::os_error_text(error));
  };
  if (fd < 0) return failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below finds out which one it was.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return failure(errno);
  if (::listen(fd, 16) != 0) return failure(errno);
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return failure(errno);
  return BoundLoopback{fd, ntohs(address.sin_port)};
}

// Tries the ports in the given order and returns the first that can be bound and listened on; the
// others are not touched. If none works, the error is that of the last port tried, and an empty
// list gives the initial text.
std::expected<BoundLoopback, std::string> bind_loopback_listener_on(const std::vector<std::uint16_t>& ports) {
  std::string last_error = "no port to bind";
  for (const std::uint16_t port : ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A failure to create a socket does not depend on the port, so it ends the search at once.
    if (fd < 0) return std::unexpected(common::os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A previous flow's closed connections may linger on the port; a live listener still refuses.
    const int reuse = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 16) == 0) {
      return BoundLoopback{fd, port};
    }
    // The text is made before close(), which may change errno.
    last_error = common::os_error_text(errno);
    ::close(fd);
  }
  return std::unexpected(std::move(last_error));
}

// Decodes one layer only, unlike callback_value: "a+b%21" becomes "a b!".
std::string decode_form_component(std::string_view text) { return percent_decode(text, true); }

std::shared_ptr<CallbackListener> spawn_loopback_server(asio::any_io_executor executor, BoundLoopback listener,
                                                        LoopbackHandler handler) {
  auto task = std::make_shared<ListenerTask>(executor, std::make_shared<const LoopbackHandler>(std::move(handler)));
  // The loop starts on the strand that `abort` also uses. If the descriptor cannot be taken over,
  // the caller still gets a listener object, but one that accepts nothing.
  if (task->take(listener.fd)) asio::co_spawn(task->strand(), task->serve(), asio::detached);
  return task;
}

std::shared_ptr<CallbackListener> spawn_callback_listener(asio::any_io_executor executor, BoundLoopback listener,
                                                          common::async::OneShotSender<CallbackOutcome> sender) {
  // The lambda is the only holder of the slot, so the sender lives just as long as the handler.
  auto slot = std::make_shared<CallbackSlot>(std::move(sender));
  return spawn_loopback_server(executor, listener, [slot](std::string_view target) {
    auto answer = handle_callback_request(target);
    // Moving the outcome out does no harm to the reply: render uses only the status, content type
    // and body. A repeated callback still gets its page, though its outcome is dropped.
    if (answer.outcome) slot->deliver(std::move(*answer.outcome));
    return answer;
  });
}

}  // namespace vellumo::core::auth::signin
