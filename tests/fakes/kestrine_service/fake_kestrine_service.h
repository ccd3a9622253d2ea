// A fake Kestrine service for the client's tests: it listens on a local socket
// on a thread of its own, reads exactly one request frame per connection
// (strictly: version 0, type 1, a length that matches, a request that decodes),
// then plays the connection's script of reply bytes and ends as scripted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrine/api/envelope.h"

namespace vellumo::tests::fakes {

// How a connection ends once its replies are written.
enum class ServiceEnding {
  close,      // close the connection
  hold_open,  // keep it open, sending nothing, until the client closes it or the fake stops
  hold_unread,  // keep it open reading nothing more until the fake stops
};

struct ServiceScript {
  std::vector<std::string> replies;  // whole frames, written in order
  ServiceEnding ending = ServiceEnding::close;
  // Read the request before replying (off: reply at once and record what arrives).
  bool read_request = true;
};

// What one connection brought.
struct ReceivedConnection {
  std::string request_frame;       // the request's bytes as read (header included)
  std::string request_json;        // its payload
  std::string error;               // what was wrong with it, empty when it was sound
  std::size_t bytes_received = 0;  // every byte the client sent on the connection
};

class FakeKestrineService {
 public:
  // Listens on `socket_path` (mode 0600; an older file there is removed). With `scripts`, the
  // first connections' scripts are in place before it listens: no connection can come before
  // them and get the default answer.
  explicit FakeKestrineService(std::filesystem::path socket_path, std::vector<ServiceScript> scripts = {});
  ~FakeKestrineService();
  FakeKestrineService(const FakeKestrineService&) = delete;
  FakeKestrineService& operator=(const FakeKestrineService&) = delete;

  // The script of the next connection without one of its own: connections
  // take scripts in order; once they run out, a connection gets {ApiResult 0}.
  void add_script(ServiceScript script);

  // Blocks (at most 10 s) until `count` connections have ended; false on time-out.
  bool wait_for_connections(std::size_t count);
  std::vector<ReceivedConnection> connections();

  // Stops listening and ends every connection.
  void stop();

  // Frames the fake writes.
  static std::string frame(std::uint8_t version, std::uint32_t length, std::uint8_t type, std::string_view payload);
  static std::string json_frame(std::string_view payload);
  static std::string event_frame(const kestrine::api::KestrineEvent& event);
  static std::string result_frame(std::int32_t code);
  // A log event whose message is `text`.
  static kestrine::api::KestrineEvent log_event(std::string_view text);

  // Serves one connection on an accepted socket as `script` says; what it got
  // goes to `received`. Shared with the stand-in program.
  static void serve_connection(int fd, const ServiceScript& script, ReceivedConnection& received,
                               const std::atomic<bool>& stopping);

 private:
  void run();

  std::filesystem::path socket_path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServiceScript> scripts_;
  std::vector<ReceivedConnection> connections_;
  std::thread thread_;
};

}  // namespace vellumo::tests::fakes
