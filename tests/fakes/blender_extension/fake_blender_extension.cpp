/*
 * Answers newline-delimited JSON commands over loopback TCP and records what arrived, so that
 * tests can query it. One acceptor thread polls the listener and starts a worker per connection;
 * the worker cuts lines from its stream, checks their form, passes them to answer() and writes the
 * resulting chunks back. answer() prefers a scripted handler and otherwise gives a built-in reply,
 * with managed operations served from a ticket table that the connections share. One mutex guards
 * records, tickets and scripted settings, and a condition variable wakes waiters when a command or
 * connection is counted. stop() shuts sockets down before it joins, so that blocked threads can
 * leave.
 */
#include "tests/fakes/blender_extension/fake_blender_extension.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>

#include "common/text/uuid.h"

namespace vellumo::tests::fakes {

namespace {

// A request line longer than this is a violation (the client's control limit plus a margin).
constexpr std::size_t kMaxLine = 16u << 20;

// Loops because send() may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// connection into a false return; without it SIGPIPE could end the whole test process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

std::string sha256_hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    // High half first: byte 0xa7 gives 'a' (10) and then '7'.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

FakeBlenderExtension::Action FakeBlenderExtension::Action::reply(const Json& response) {
  Action action;
  // The newline ends the reply. dump() without an indent escapes line breaks inside strings, so
  // the reply stays one line.
  action.chunks.push_back(response.dump() + "\n");
  return action;
}

FakeBlenderExtension::Action FakeBlenderExtension::Action::raw(std::string bytes) {
  Action action;
  // No newline is added, so a partial or malformed reply goes out exactly as given.
  action.chunks.push_back(std::move(bytes));
  return action;
}

FakeBlenderExtension::Action FakeBlenderExtension::Action::close() {
  Action action;
  action.close_after = true;
  return action;
}

FakeBlenderExtension::FakeBlenderExtension() : instance_(common::text::random_uuid_v4()) {
  health_ = Json::object();
}

// A thread that is still joinable when destroyed terminates the process, and the workers use this
// object, so they must be joined here. After an earlier stop(), or with no start(), this returns
// at once.
FakeBlenderExtension::~FakeBlenderExtension() { stop(); }

void FakeBlenderExtension::start(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake blender: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    // Marks the fake as not started, so a later stop() does not touch a descriptor number that may
    // by then belong to something else.
    listen_fd_ = -1;
    throw std::runtime_error("fake blender: bind");
  }
  // With port 0 the system chooses, so the real port has to be read back from the bound socket.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Cleared before the thread exists, because accept_loop() leaves as soon as it sees the flag
  // set. This also lets the fake start again after stop().
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeBlenderExtension::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the listener is closed, so the acceptor cannot poll a reused descriptor, and
  // before the workers are collected, so no new one can appear afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Only wakes workers blocked in recv(); each worker closes its own descriptor at the end of
    // serve().
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the mutex, since every worker needs it to remove its descriptor and would
  // otherwise deadlock with this thread.
  for (auto& worker : workers) worker.join();
}

void FakeBlenderExtension::accept_loop() {
  while (!stopping_) {
    pollfd entry{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a set stop flag can go unnoticed while no client connects.
    if (::poll(&entry, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sends small writes without waiting to merge them, so separate chunks are less likely to
    // reach the client as one.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // The flag may have been set since the loop condition was tested; such a connection gets no
    // worker.
    if (stopping_) {
      ::close(fd);
      break;
    }
    ++connections_;
    // The descriptor and its worker are registered under one lock, so stop() finds both or
    // neither.
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
    changed_.notify_all();
  }
}

void FakeBlenderExtension::serve(int fd) {
  std::string pending;
  char buffer[65536];
  bool open = true;
  while (open && !stopping_) {
    // Buffered lines are served before more is read: with "A\nB\nC" pending, A and B are answered
    // in turn and C waits for its newline.
    auto newline = pending.find('\n');
    if (newline == std::string::npos) {
      if (pending.size() > kMaxLine) {
        record_violation("request line over the limit");
        break;
      }
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        // A close between lines is a normal end; leftover bytes mean a command was cut short.
        if (!pending.empty()) record_violation("connection closed inside a request line");
        break;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    std::string line = pending.substr(0, newline);
    pending.erase(0, newline + 1);
    // The false argument disables exceptions: bad text gives a discarded value, where an exception
    // escaping this thread would end the process.
    Json command = Json::parse(line, nullptr, false);
    // Exactly two keys, both of them required, so an additional key fails too. This ends the
    // connection, while the layout check below only records and still answers.
    if (command.is_discarded() || !command.is_object() || command.size() != 2 || !command.contains("type") ||
        !command["type"].is_string() || !command.contains("params")) {
      record_violation("not one command line: " + line.substr(0, 200));
      break;
    }
    // Compact form, keys in the order type, params.
    if (line.rfind("{\"type\":", 0) != 0 || line.find('\n') != std::string::npos) {
      record_violation("command not compact or keys out of order: " + line.substr(0, 200));
    }
    auto action = answer(command);
    if (!action) break;
    if (action->delay.count() > 0) std::this_thread::sleep_for(action->delay);
    for (std::size_t i = 0; i < action->chunks.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!write_all(fd, action->chunks[i])) {
        open = false;
        break;
      }
    }
    if (action->close_after) break;
  }
  // Removal and close share one lock, so stop() and push_to_all() cannot use a descriptor that is
  // already closed.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

std::optional<FakeBlenderExtension::Action> FakeBlenderExtension::answer(const Json& command) {
  const std::string type = command["type"].get<std::string>();
  Handler handler;
  {
    // Counting happens before the reply is built, so wait_for() may return before the client has
    // its answer. The handler is copied so that it runs without the mutex and may call this
    // object's locking methods.
    std::lock_guard lock(mutex_);
    ++counts_[type];
    commands_.push_back(command);
    changed_.notify_all();
    if (auto found = handlers_.find(type); found != handlers_.end()) handler = found->second;
  }
  if (handler) return handler(command);
  if (type == "handshake") {
    const Json expected = {{"bridge_protocol", "1.0.0"}, {"client_version", "0.1.0"}};
    // Must come before the lock below, since record_violation() takes the same non-recursive
    // mutex.
    if (command["params"] != expected) record_violation("handshake params: " + command["params"].dump());
    std::lock_guard lock(mutex_);
    if (handshake_unknown_)
      return Action::reply({{"status", "error"}, {"message", "Unknown command type: handshake"}});
    Json result = {{"capabilities", {"managed_ops_v1", "managed_plugin_ops_v1"}}};
    if (handshake_protocol_) result["protocol"] = *handshake_protocol_;
    return Action::reply({{"status", "success"}, {"result", result}});
  }
  if (type == "get_blender_info") {
    return Action::reply({{"status", "success"}, {"result", {{"protocol_version", "1.0.0"}, {"version", "4.2.0"}}}});
  }
  if (type == "bridge_health" || type.rfind("operation_", 0) == 0) return Action::reply(managed_reply(command));
  if (type == "get_scene_info") {
    return Action::reply({{"status", "success"},
                          {"result", {{"name", "Scene"}, {"object_count", 3}, {"objects", {"Cube", "Camera", "Light"}}}}});
  }
  // Other types succeed and echo their name: "foo" gives {"executed":"foo"}.
  return Action::reply({{"status", "success"}, {"result", {{"executed", type}}}});
}

FakeBlenderExtension::Json FakeBlenderExtension::managed_reply(const Json& command) {
  const std::string type = command["type"].get<std::string>();
  const Json& params = command["params"];
  // Held to the end, so each request sees and changes the ticket table as one step. Violations are
  // therefore pushed directly; record_violation() would lock again.
  std::lock_guard lock(mutex_);
  if (type == "bridge_health") {
    int active = 0;
    for (const auto& [text, ticket] : tickets_by_text_) {
      if (ticket.state == "running") ++active;
    }
    Json result = {{"managed", true},
                   {"op", "health"},
                   {"protocol", "1.0.0"},
                   {"capabilities", {"managed_ops_v1", "managed_plugin_ops_v1"}},
                   {"instance", instance_},
                   {"issued", issued_},
                   {"scene_epoch", 1},
                   {"active_count", active},
                   {"process_id", static_cast<std::uint32_t>(::getpid())},
                   {"blender_version", "4.2.0"},
                   {"heartbeat_seen", true},
                   {"heartbeat_age_ms", 5},
                   {"counts", {{"queued", 0}, {"running", active}}}};
    // Applied last so that scripted keys win. The merge is one level deep: a scripted "counts"
    // replaces the whole nested object.
    for (const auto& [key, value] : health_.items()) result[key] = value;
    return {{"status", "success"}, {"result", result}};
  }
  const std::string action = type.substr(std::string("operation_").size());
  auto error = [&](const std::string& code) {
    return Json{{"status", "error"}, {"message", code}, {"result", {{"managed", true}, {"op", action}}}};
  };
  if (!params.is_object()) {
    violations_.push_back("managed params not an object");
    return error("bad_request");
  }
  if (action == "reserve") {
    ++reservations_;
    const std::string key = params.value("key", "");
    const std::string digest = params.value("digest", "");
    // Reserving a known key returns the same ticket in its current state, or a conflict if the
    // digest differs. Two equal requests leave reservations_ at 2 but issued_ at 1.
    if (auto known = ticket_by_key_.find(key); known != ticket_by_key_.end()) {
      Ticket& ticket = tickets_by_text_[known->second];
      if (ticket.digest != digest) return error("key_conflict");
      return {{"status", "success"},
              {"result", {{"managed", true}, {"op", "reserve"}, {"ticket", known->second}, {"state", ticket.state}}}};
    }
    Ticket ticket;
    ticket.key = key;
    ticket.command_type = params.value("command_type", "");
    ticket.digest = digest;
    ticket.issued = ++issued_;
    // The first ticket is the instance UUID followed by ":1", so tickets of different instances
    // stay distinct.
    const std::string text = instance_ + ":" + std::to_string(ticket.issued);
    tickets_by_text_[text] = ticket;
    ticket_by_key_[key] = text;
    return {{"status", "success"},
            {"result", {{"managed", true}, {"op", "reserve"}, {"ticket", text}, {"state", "reserved"}}}};
  }
  const std::string text = params.value("ticket", "");
  auto found = tickets_by_text_.find(text);
  // An absent ticket ends here too, because every stored ticket text contains a colon and so
  // cannot be empty.
  if (found == tickets_by_text_.end()) return error("managed_reservation_missing");
  Ticket& ticket = found->second;
  if (action == "submit") {
    const std::string command_json = params.value("command_json", "");
    const std::string digest = params.value("digest", "");
    // A wrong hash is only recorded, while a digest that differs from the reserved one is refused.
    if (sha256_hex(command_json) != digest) violations_.push_back("submit digest does not match its command");
    if (digest != ticket.digest) return error("managed_reservation_mismatch");
    // Only the first submit executes. A repeat finds "terminal", leaves executions_ alone and gets
    // the stored response again.
    if (ticket.state == "reserved") {
      Json inner = Json::parse(command_json, nullptr, false);
      ticket.state = "terminal";
      ++executions_;
      ticket.response = Json{{"status", "success"},
                             {"result", {{"executed", inner.is_object() ? inner.value("type", "") : ""}}}};
    }
  }
  Json result = {{"managed", true}, {"op", action}, {"ticket", text}, {"state", ticket.state}};
  if ((action == "submit" || action == "result") && ticket.response) result["response"] = *ticket.response;
  return {{"status", "success"}, {"result", result}};
}

void FakeBlenderExtension::push_to_all(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  // The lock keeps these descriptors open during the writes. Workers send replies without it, so
  // pushed bytes may land between two chunks of a reply.
  for (int fd : open_fds_) write_all(fd, bytes);
}

void FakeBlenderExtension::record_violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

void FakeBlenderExtension::set_handler(const std::string& type, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[type] = std::move(handler);
}

void FakeBlenderExtension::set_health(const Json& result) {
  std::lock_guard lock(mutex_);
  health_ = result;
}

void FakeBlenderExtension::set_handshake_protocol(std::optional<std::string> protocol) {
  std::lock_guard lock(mutex_);
  handshake_protocol_ = std::move(protocol);
}

void FakeBlenderExtension::set_handshake_unknown(bool unknown) {
  std::lock_guard lock(mutex_);
  handshake_unknown_ = unknown;
}

int FakeBlenderExtension::open_connections() const {
  std::lock_guard lock(mutex_);
  // A descriptor is removed when its worker leaves serve(), so this number can lag slightly behind
  // a client's close.
  return static_cast<int>(open_fds_.size());
}

int FakeBlenderExtension::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int FakeBlenderExtension::handshakes() const { return count("handshake"); }

int FakeBlenderExtension::count(const std::string& type) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(type);
  return found == counts_.end() ? 0 : found->second;
}

int FakeBlenderExtension::executions() const {
  std::lock_guard lock(mutex_);
  return executions_;
}

int FakeBlenderExtension::reservations() const {
  std::lock_guard lock(mutex_);
  return reservations_;
}

std::vector<FakeBlenderExtension::Json> FakeBlenderExtension::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> FakeBlenderExtension::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

bool FakeBlenderExtension::wait_for(const std::string& type, int at_least, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a count already reached returns at once; false
  // means the limit passed first. It reads counts_ directly because count() would lock the held
  // mutex.
  return changed_.wait_for(lock, limit, [&] {
    auto found = counts_.find(type);
    return found != counts_.end() && found->second >= at_least;
  });
}

}  // namespace vellumo::tests::fakes
