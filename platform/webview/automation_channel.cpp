/*
 * Serves a local socket on which a peer of the same user sends one JSON request per line and reads
 * answers, channel messages and mirrored events as lines. One thread polls the listening socket,
 * an eventfd and the connections; it cuts input into lines, parses them and passes each call to
 * the invoke function from the options. Answers may come from any thread: they are queued in the
 * hub under its mutex, and the eventfd wakes the serving thread to send them. Connections are
 * known by number, so a late answer to a closed one is simply dropped. Destruction drains the
 * queues for a bounded time before it stops and joins the thread.
 */
#include "platform/webview/automation_channel.h"

#include "common/os_error/os_error.h"

#include "common/base64/base64.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"

namespace vellumo::platform::webview {
namespace {


// Line breaks (as MIME-wrapped Base64 has them) are dropped; the rest must be strict Base64.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  return common::base64_decode(clean);
}

// Only A to Z change ('C' is 67, 67 - 65 + 97 = 99, 'c'); other bytes stay as they are, whatever
// the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uid_t> peer_uid_from_kernel(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // SO_PEERCRED gives the credentials the kernel noted when the peer connected, so the peer has no
  // part in stating them.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace

std::optional<std::string> take_automation_socket_path_from_environment() {
  std::string name(kAutomationSocketVariable);
  const char* value = std::getenv(name.c_str());
  std::optional<std::string> path;
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid. An empty
  // value counts as unset.
  if (value != nullptr && *value != '\0') path = std::string(value);
  // Removed so that child processes do not inherit it; a second call therefore returns nothing.
  unsetenv(name.c_str());
  return path;
}

std::expected<AutomationCall, std::string> parse_automation_line(std::string_view line) {
  auto parsed = common::json_reader::parse_strict<Json>(line);
  if (!parsed) return std::unexpected(parsed.error().text());
  Json& document = *parsed;
  if (!document.is_object()) return std::unexpected(std::string("expected a JSON object"));
  AutomationCall call;
  auto id = document.find("id");
  if (id == document.end()) return std::unexpected(std::string("missing \"id\""));
  // The id is echoed in the answer, so it must be present and simple: 7 and "a" pass, while 1.5,
  // true and null are refused.
  if (!(id->is_number_integer() || id->is_string())) {
    return std::unexpected(std::string("\"id\" must be an integer or a string"));
  }
  call.id = std::move(*id);
  auto command = document.find("cmd");
  if (command == document.end()) return std::unexpected(std::string("missing \"cmd\""));
  if (!command->is_string()) return std::unexpected(std::string("\"cmd\" must be a string"));
  call.command = std::move(command->get_ref<std::string&>());
  // A null "args" or "headers" counts as absent, whereas a null "body_base64" is refused as not
  // being a string.
  if (auto args = document.find("args"); args != document.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(std::string("\"args\" must be an object"));
    call.args = std::move(*args);
  }
  if (auto body = document.find("body_base64"); body != document.end()) {
    if (!body->is_string()) return std::unexpected(std::string("\"body_base64\" must be a string"));
    auto bytes = decode_base64(body->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(std::string("\"body_base64\" is not valid Base64"));
    call.raw_body = std::move(*bytes);
    // A raw body takes the place of the arguments: when a line carries both, "args" is still
    // checked for its type but then discarded.
    call.args = nullptr;
  }
  if (auto headers = document.find("headers"); headers != document.end() && !headers->is_null()) {
    if (!headers->is_object()) return std::unexpected(std::string("\"headers\" must be an object of strings"));
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) return std::unexpected(std::string("\"headers\" must be an object of strings"));
      // Names are stored in lower case, so "Content-Type" is found as "content-type". Two names
      // that differ only in case share one entry, and the one visited later stays.
      call.headers[ascii_lower(name)] = value.get<std::string>();
    }
  }
  return call;
}

// The connections and their outgoing bytes, shared with every responder and channel sender
// (which may outlive the channel itself).
struct AutomationHub {
  struct Connection {
    int fd = -1;
    std::string inbound;
    bool discarding = false;  // inside an over-long line
    std::string outbound;
    bool closing = false;       // drop after flushing what is queued
    bool read_closed = false;   // the peer sent all it will send; answers still go out
    // Calls handed to invoke and not yet answered. A peer that has closed its sending side is kept
    // until this reaches zero and its queue is empty.
    std::size_t pending_calls = 0;
  };

  // Guards the connections, their fields and the stopped flag. It is not recursive, so code that
  // holds it must not call send_line, answer_line, begin_call or broadcast_line.
  std::mutex mutex;
  bool stopped = false;
  int wake_fd = -1;
  // Counts up and is not reused, unlike descriptors: an answer meant for a closed connection
  // cannot reach a newer one that was given the same descriptor.
  std::uint64_t next_connection = 1;
  std::atomic<std::uint64_t> next_channel{1};
  std::unordered_map<std::uint64_t, Connection> connections;

  // Makes the poll in serve() return, so that it builds its list anew and asks for POLLOUT where
  // bytes are now queued. The callers hold the mutex, which keeps wake_fd open while they write.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  // Queues one line for one connection; dropped when the connection is gone.
  void send_line(std::uint64_t connection, std::string line) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    auto it = connections.find(connection);
    if (it == connections.end() || it->second.closing) return;
    queue_locked(it->second, std::move(line));
    wake();
  }

  void begin_call(std::uint64_t connection) {
    std::lock_guard lock(mutex);
    if (auto it = connections.find(connection); it != connections.end()) ++it->second.pending_calls;
  }

  // Queues the answer of a call and counts the call as done.
  void answer_line(std::uint64_t connection, std::string line) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    auto it = connections.find(connection);
    if (it == connections.end()) return;
    // Counted down even when the connection is closing and the line itself is not queued, as the
    // call is over either way.
    if (it->second.pending_calls > 0) --it->second.pending_calls;
    if (!it->second.closing) queue_locked(it->second, std::move(line));
    wake();
  }

  void broadcast_line(const std::string& line) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    for (auto& [id, connection] : connections) {
      if (!connection.closing) queue_locked(connection, line);
    }
    wake();
  }

  // The caller holds the mutex and wakes the thread afterwards. The extra 1 is the newline. A peer
  // over the limit loses its whole queue and is marked closing, so memory stays bounded and other
  // peers are not held up.
  void queue_locked(Connection& connection, std::string_view line) {
    if (connection.outbound.size() + line.size() + 1 > kMaxAutomationPendingBytes) {
      spdlog::warn("[automation] peer does not read its answers; connection closed");
      connection.closing = true;
      connection.outbound.clear();
      return;
    }
    connection.outbound.append(line);
    connection.outbound.push_back('\n');
  }
};

// Owned by the channel and used by its serving thread through a plain pointer, so it must stay at
// one address until that thread is joined. Fields outside the hub that change while serving are
// touched by that thread alone.
struct AutomationChannel::Impl {
  AutomationOptions options;
  uid_t own_uid = 0;
  int listen_fd = -1;
  std::shared_ptr<AutomationHub> hub = std::make_shared<AutomationHub>();
  std::thread thread;
  // Accepting is paused until then after running out of descriptors or memory.
  std::optional<std::chrono::steady_clock::time_point> accept_paused_until;
  bool accept_short_of_resources = false;  // inside a spell of EMFILE and the like
  bool refusing_over_cap = false;          // logged once until a connection ends

  ~Impl() {
    // Give the peers what is already queued for them (the last events of an exit), bounded.
    auto until = std::chrono::steady_clock::now() + kAutomationDrainLimit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(hub->mutex);
        bool queued = false;
        for (auto& [id, connection] : hub->connections) queued = queued || !connection.outbound.empty();
        // Without a running thread nobody would empty the queues, so there is no point in waiting.
        // Calls still unanswered are not waited for, only bytes already queued.
        if (!queued || !thread.joinable()) break;
        hub->wake();
      }
      // Slept outside the lock, since the serving thread needs the mutex to send.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard lock(hub->mutex);
      // Set under the mutex: a sender on another thread either finished before this or sees the
      // flag and returns without touching wake_fd, which is closed below.
      hub->stopped = true;
      hub->wake();
    }
    if (thread.joinable()) thread.join();
    // No lock is needed any more: the thread has ended, and late senders return at the stopped
    // flag before they look at the connections.
    for (auto& [id, connection] : hub->connections) ::close(connection.fd);
    hub->connections.clear();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      ::unlink(options.socket_path.c_str());
    }
    ::close(hub->wake_fd);
  }

  // Each round rebuilds the poll list from the hub: entry 0 is the listening socket, entry 1 the
  // eventfd, and the connections follow from 2, with their numbers in polled_ids at the index less
  // 2.
  void serve() {
    std::vector<pollfd> polled;
    std::vector<std::uint64_t> polled_ids;
    while (true) {
      polled.clear();
      polled_ids.clear();
      int timeout = -1;
      short listen_events = POLLIN;
      if (accept_paused_until) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *accept_paused_until) {
          accept_paused_until.reset();
        } else {
          // With no events asked for, a waiting peer does not end the poll during the pause; the
          // timeout does so when the pause is over.
          listen_events = 0;
          // Rounded up: with 0.4 ms left the timeout is 1, where truncation would give 0 and make
          // the loop spin until the pause ends.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*accept_paused_until - now);
          timeout = static_cast<int>(left.count());
        }
      }
      polled.push_back({listen_fd, listen_events, 0});
      polled.push_back({hub->wake_fd, POLLIN, 0});
      {
        std::lock_guard lock(hub->mutex);
        if (hub->stopped) return;
        for (auto it = hub->connections.begin(); it != hub->connections.end();) {
          auto& connection = it->second;
          bool finished = connection.read_closed && connection.pending_calls == 0;
          // Closed only once the queue is empty, so a peer that shut its sending side still gets
          // the answers to its calls.
          if ((connection.closing || finished) && connection.outbound.empty()) {
            ::close(connection.fd);
            it = hub->connections.erase(it);
            refusing_over_cap = false;
            continue;
          }
          // After the end of input the socket stays readable for good, and asking for POLLIN again
          // would make every poll return at once.
          short events = (connection.closing || connection.read_closed) ? 0 : POLLIN;
          if (!connection.outbound.empty()) events |= POLLOUT;
          polled.push_back({connection.fd, events, 0});
          polled_ids.push_back(it->first);
          ++it;
        }
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        spdlog::error("[automation] poll failed: {}", common::os_error_text(errno));
        return;
      }
      if (polled[1].revents & POLLIN) {
        // The read sets the eventfd's counter back to zero, so any number of wakes costs one
        // round. Left unread it would keep the poll from sleeping.
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(hub->wake_fd, &count, sizeof count);
      }
      if (polled[0].revents & POLLIN) accept_all();
      for (std::size_t i = 2; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        // Looked up by number in each step below, because flushing, reading or dropping may change
        // or remove the connection in between.
        std::uint64_t id = polled_ids[i - 2];
        if (polled[i].revents & POLLOUT) flush(id);
        if (polled[i].events & POLLIN) {
          // A hang-up also goes through reading while input is still wanted, because the peer may
          // have sent lines before it left; recv then reports the end or the error itself.
          if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(id);
        } else if (polled[i].revents & (POLLHUP | POLLERR)) {
          drop(id);  // the peer is gone entirely
        }
      }
    }
  }

  static bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
  }

  void accept_all() {
    while (true) {
      // Takes connections until the queue is empty. The accepted socket needs its own non-blocking
      // flag, as it does not inherit the listener's, and flush and read_from rely on it: they hold
      // the hub's mutex during their calls.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int error = errno;
        if (error == EINTR || error == ECONNABORTED) continue;
        if (is_resource_shortage(error)) {
          // The listen socket stays readable while a peer waits in its queue: polling it again
          // at once would spin. Pause, and say so once for the whole spell.
          accept_paused_until = std::chrono::steady_clock::now() + kAutomationAcceptBackoff;
          if (!accept_short_of_resources) {
            accept_short_of_resources = true;
            spdlog::warn("[automation] cannot accept connections: {}; trying again every {} ms", common::os_error_text(error),
                         kAutomationAcceptBackoff.count());
          }
        } else if (accept_short_of_resources && (error == EAGAIN || error == EWOULDBLOCK)) {
          // The queue is empty and a descriptor was free to take the next one: the spell is over.
          accept_short_of_resources = false;
          spdlog::info("[automation] accepting connections again");
        }
        return;
      }
      auto uid = options.peer_uid ? options.peer_uid(fd) : peer_uid_from_kernel(fd);
      // A peer whose user cannot be determined is refused like one of another user.
      if (!uid || *uid != own_uid) {
        spdlog::warn("[automation] refused a peer of another user");
        ::close(fd);
        continue;
      }
      std::lock_guard lock(hub->mutex);
      if (hub->connections.size() >= kMaxAutomationConnections) {
        if (!refusing_over_cap) {
          refusing_over_cap = true;
          spdlog::warn("[automation] refused a connection: {} connections are open already", kMaxAutomationConnections);
        }
        ::close(fd);
        continue;
      }
      hub->connections[hub->next_connection++].fd = fd;
    }
  }

  void drop(std::uint64_t id) {
    std::lock_guard lock(hub->mutex);
    auto it = hub->connections.find(id);
    if (it == hub->connections.end()) return;
    ::close(it->second.fd);
    hub->connections.erase(it);
  }

  void flush(std::uint64_t id) {
    std::lock_guard lock(hub->mutex);
    auto it = hub->connections.find(id);
    if (it == hub->connections.end()) return;
    auto& connection = it->second;
    while (!connection.outbound.empty()) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE, which
      // would end the process by default.
      ssize_t sent = ::send(connection.fd, connection.outbound.data(), connection.outbound.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // The socket's buffer is full. The rest stays queued, and serve() asks for POLLOUT as long
        // as it does.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Nothing more can be delivered. Emptying the queue and marking the connection closing
        // lets the next round of serve() remove it.
        connection.outbound.clear();
        connection.closing = true;
        return;
      }
      connection.outbound.erase(0, static_cast<std::size_t>(sent));
    }
  }

  // One line taken off a connection, or the place of a line that was too long to keep.
  struct ReceivedLine {
    std::string text;
    bool too_long = false;
  };

  void read_from(std::uint64_t id) {
    char buffer[65536];
    // Lines are collected under the lock and handled after it is released, because handle_line
    // takes the same mutex through the hub and may call invoke.
    std::vector<ReceivedLine> lines;
    {
      std::lock_guard lock(hub->mutex);
      auto it = hub->connections.find(id);
      if (it == hub->connections.end()) return;
      auto& connection = it->second;
      // One read per round, so a busy peer does not keep the others waiting; poll reports again
      // whatever is left.
      ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got == 0) {
        // The peer has sent everything: its calls still get their answers, then it is closed.
        connection.read_closed = true;
        // An unfinished last line is dropped. Swapping with an empty string also frees the memory,
        // which clear() need not do.
        std::string().swap(connection.inbound);
        hub->wake();
        return;
      }
      if (got < 0) {
        ::close(connection.fd);
        hub->connections.erase(it);
        return;
      }
      std::string_view data(buffer, static_cast<std::size_t>(got));
      // Cuts the chunk at newlines and keeps the tail for the next read: "a\nb" on an empty buffer
      // yields the line "a" and leaves "b" in inbound.
      while (!data.empty()) {
        auto newline = data.find('\n');
        std::string_view piece = data.substr(0, newline);
        bool ended = newline != std::string_view::npos;
        if (connection.discarding) {
          // The newline ends the over-long line, and what follows it is read normally again.
          if (ended) connection.discarding = false;
        } else if (connection.inbound.size() + piece.size() > kMaxAutomationLineBytes) {
          // Answered once, at once; the rest of the line is read and dropped.
          std::string().swap(connection.inbound);
          // When the newline is already in this chunk, nothing is left to discard and the next
          // line starts right away.
          connection.discarding = !ended;
          lines.push_back({{}, true});
        } else {
          connection.inbound.append(piece);
          if (ended) {
            lines.push_back({std::move(connection.inbound), false});
            // A moved-from string is valid but its content is unspecified, so it is emptied before
            // the next line is gathered.
            connection.inbound.clear();
          }
        }
        if (!ended) break;
        data.remove_prefix(newline + 1);
      }
    }
    for (auto& line : lines) handle_line(id, line);
  }

  // The id is null because these lines are refused before a usable call came out of them, so there
  // is none to echo.
  static std::string error_line(std::string_view reason) {
    Json answer = {{"id", nullptr}, {"ok", false}, {"error", std::string(kInvalidAutomationRequestPrefix) + std::string(reason)}};
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  void handle_line(std::uint64_t connection, ReceivedLine& received) {
    if (received.too_long) {
      hub->send_line(connection, error_line(fmt::format("line longer than {} bytes", kMaxAutomationLineBytes)));
      return;
    }
    std::string& line = received.text;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are skipped without an answer.
    if (line.find_first_not_of(" \t") == std::string::npos) return;
    auto call = parse_automation_line(line);
    if (!call) {
      hub->send_line(connection, error_line(call.error()));
      return;
    }
    std::string id_text = call->id.dump();
    // Answered here, without invoke. The number comes from one counter for all connections, so two
    // peers do not get the same channel.
    if (call->command == kOpenChannelCommand) {
      std::uint64_t channel = hub->next_channel++;
      Json result = std::string(kChannelPrefix) + std::to_string(channel);
      hub->send_line(connection, fmt::format("{{\"id\":{},\"ok\":true,\"result\":{}}}", id_text, result.dump()));
      return;
    }
    // The callbacks hold the hub weakly: a handler may keep a responder or channel long after the
    // automation channel is gone, and its sends then do nothing.
    std::weak_ptr<AutomationHub> weak_hub = hub;
    CommandRequest request;
    request.command = call->command;
    request.args = std::move(call->args);
    request.raw_body = std::move(call->raw_body);
    request.headers = std::move(call->headers);
    request.window_label = "main";
    request.origin = std::string(kAppOrigin);
    request.page_url = std::string(kAppOrigin) + "/";
    request.open_channel = [weak_hub, connection](std::uint64_t channel) {
      return Channel(channel, [weak_hub, connection](std::uint64_t id, const Json& message) {
        auto hub = weak_hub.lock();
        if (!hub) return;
        Json line = {{"channel", id}, {"message", message}};
        hub->send_line(connection, line.dump(-1, ' ', false, Json::error_handler_t::replace));
      });
    };
    // The result is already JSON text and is inserted as it stands: id 7 with the result true
    // gives {"id":7,"ok":true,"result":true}.
    Responder responder(call->command, [weak_hub, connection, id_text](bool ok, std::string json_text) {
      auto hub = weak_hub.lock();
      if (!hub) return;
      hub->answer_line(connection, ok ? fmt::format("{{\"id\":{},\"ok\":true,\"result\":{}}}", id_text, json_text)
                                    : fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", id_text, json_text));
    });
    // Counted before invoke, because the answer may come on another thread at once. Counted
    // afterwards, that answer would find 0 to take off, the count would then stay at 1, and a
    // half-closed connection would not be removed.
    hub->begin_call(connection);
    options.invoke(std::move(request), std::move(responder));
  }
};

AutomationChannel::AutomationChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AutomationChannel::~AutomationChannel() = default;

const std::string& AutomationChannel::socket_path() const { return impl_->options.socket_path; }

void AutomationChannel::mirror_event(std::string_view name, const Json& payload) {
  Json line = {{"event", name}, {"payload", payload}};
  impl_->hub->broadcast_line(line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::expected<std::unique_ptr<AutomationChannel>, std::string> AutomationChannel::start(AutomationOptions options) {
  auto impl = std::make_unique<Impl>();
  // Read before the options are moved away on the next line.
  impl->own_uid = options.own_uid.value_or(::getuid());
  impl->options = std::move(options);
  const std::string& path = impl->options.socket_path;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed address provides, so a
  // path as long as the array is already refused.
  if (path.empty() || path.front() != '/' || path.size() >= sizeof address.sun_path) {
    return std::unexpected(fmt::format("[automation] socket path {:?} must be absolute and shorter than {} bytes; channel off",
                                       path, sizeof address.sun_path));
  }
  std::string folder = path.substr(0, path.find_last_of('/'));
  // For "/a.sock" the part before the last slash is empty, and the folder is the root.
  if (folder.empty()) folder = "/";
  struct stat folder_facts {};
  if (::lstat(folder.c_str(), &folder_facts) != 0) {
    return std::unexpected(fmt::format("[automation] socket folder {} unusable: {}; channel off", folder, common::os_error_text(errno)));
  }
  // lstat does not follow a link in the last place, so a link to a folder is refused too. The mask
  // 077 picks the rights of group and others: 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(folder_facts.st_mode) || folder_facts.st_uid != impl->own_uid || (folder_facts.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("[automation] socket folder {} must be a folder of mode 0700 owned by uid {}; channel off",
                                       folder, impl->own_uid));
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // bind fails on a name that exists, even a socket left by an ended process, so an old socket
    // is removed first. Anything else at that path is left alone.
    if (!S_ISSOCK(existing.st_mode)) {
      return std::unexpected(fmt::format("[automation] {} exists and is not a socket; channel off", path));
    }
    ::unlink(path.c_str());
  }
  impl->hub->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->hub->wake_fd < 0) {
    return std::unexpected(fmt::format("[automation] eventfd failed: {}; channel off", common::os_error_text(errno)));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fmt::format("[automation] socket failed: {}; channel off", common::os_error_text(errno)));
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved because close may change errno before the message is built.
    int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("[automation] bind {} failed: {}; channel off", path, common::os_error_text(error)));
  }
  impl->listen_fd = fd;  // from here on the destructor removes the socket file
  // The mode is set before listen: until then connections are refused, so nobody can connect under
  // the mode bind gave the file.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    return std::unexpected(fmt::format("[automation] listen on {} failed: {}; channel off", path, common::os_error_text(errno)));
  }
  Impl* raw = impl.get();
  // Started last, when the fields the thread reads are set. Moving the unique pointer afterwards
  // leaves the Impl where it is, so the plain pointer stays valid until the destructor has joined
  // the thread.
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<AutomationChannel>(new AutomationChannel(std::move(impl)));
}

}  // namespace vellumo::platform::webview
