// A fake of the Blender extension's bridge, on 127.0.0.1 and a port the system picks. Strict: it
// records as a violation every line that is not one compact JSON command with "type" and
// "params", a handshake with other parameters, and a managed request whose digest does not match.
//
// Ordinary channel: one command per line, one reply per command. Control channel: the same port;
// a connection whose first line is "bridge_health" or an "operation_*" request is answered line by
// line as well. Replies can be scripted per command type: raw bytes in chunks, a close after part
// of a reply, a delay, no reply at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/loopback/loopback_socket.h"  // unused_loopback_port: where a bridge connect is refused

namespace vellumo::tests::fakes {

class FakeBlenderExtension {
 public:
  using Json = nlohmann::json;

  // What the fake does with one command.
  struct Action {
    // The reply's bytes, written chunk by chunk (a short pause between chunks); empty = no reply.
    std::vector<std::string> chunks;
    // Close the connection after the chunks (or at once when there are none).
    bool close_after = false;
    // Wait this long (real time) before answering.
    std::chrono::milliseconds delay{0};

    static Action reply(const Json& response);
    static Action raw(std::string bytes);
    static Action close();
    static Action silent() { return Action{}; }
  };
  using Handler = std::function<Action(const Json& command)>;

  FakeBlenderExtension();
  ~FakeBlenderExtension();
  FakeBlenderExtension(const FakeBlenderExtension&) = delete;
  FakeBlenderExtension& operator=(const FakeBlenderExtension&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port).
  void start(std::uint16_t port = 0);
  // Closes the listener and every open connection, and joins the threads.
  void stop();
  std::uint16_t port() const { return port_; }

  // Writes unsolicited bytes to every open connection.
  void push_to_all(const std::string& bytes);
  // Scripts the answer for one command type (replaces the default behaviour for it).
  void set_handler(const std::string& type, Handler handler);
  // The result object of "bridge_health" (merged over the defaults).
  void set_health(const Json& result);
  // Answers a handshake without "protocol" (an out-of-date extension), or refuses it as unknown.
  void set_handshake_protocol(std::optional<std::string> protocol);
  void set_handshake_unknown(bool unknown);

  // --- What was received --------------------------------------------------------------------
  int connections() const;
  // Connections accepted and not yet closed by either side.
  int open_connections() const;
  int handshakes() const;
  int count(const std::string& type) const;
  // Executions of submitted managed operations (each ticket runs at most once).
  int executions() const;
  int reservations() const;
  std::vector<Json> commands() const;
  std::vector<std::string> violations() const;
  // Waits (real time, at most `limit`) until `count(type)` reaches `at_least`.
  bool wait_for(const std::string& type, int at_least, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The instance UUID of this run of the fake.
  std::string instance() const { return instance_; }

 private:
  struct Ticket {
    std::string key;
    std::string command_type;
    std::string digest;
    std::string state = "reserved";  // reserved, running, terminal
    std::optional<Json> response;
    std::uint64_t issued = 0;
  };

  void accept_loop();
  void serve(int fd);
  std::optional<Action> answer(const Json& command);
  Json managed_reply(const Json& command);
  void record_violation(std::string text);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::set<int> open_fds_;
  std::map<std::string, Handler> handlers_;
  Json health_;
  std::optional<std::string> handshake_protocol_ = "1.0.0";
  bool handshake_unknown_ = false;
  int connections_ = 0;
  std::map<std::string, int> counts_;
  std::vector<Json> commands_;
  std::vector<std::string> violations_;
  std::string instance_;
  std::uint64_t issued_ = 0;
  std::map<std::string, Ticket> tickets_by_text_;
  std::map<std::string, std::string> ticket_by_key_;
  int executions_ = 0;
  int reservations_ = 0;
};

// SHA-256 of a text, 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& text);

}  // namespace vellumo::tests::fakes
