// A strict error-report sink on loopback: accepts POST "/api/<project>/envelope/" with the
// envelope content type and a "Sentry" auth header naming the expected key, parses each
// envelope (a header line, then items of a JSON header line with an exact `length` and that many
// bytes followed by a line feed) and keeps the events and attachments. Anything else is answered
// 400 and recorded as a violation. The sink can be stalled: requests then wait until released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_server/fake_http_server.h"

namespace vellumo::tests::fakes {

struct ReceivedAttachment {
  nlohmann::json header;
  std::string bytes;
};

struct ReceivedEnvelope {
  nlohmann::json header;
  nlohmann::json event;  // null when the envelope carried no event item
  std::vector<ReceivedAttachment> attachments;
};

// Parses one envelope; the error names what broke the format.
std::expected<ReceivedEnvelope, std::string> parse_envelope(std::string_view body);

class FakeErrorReportSink {
 public:
  static constexpr std::string_view kPublicKey = "0123456789abcdef0123456789abcdef";
  static constexpr std::string_view kProject = "42";

  FakeErrorReportSink();
  ~FakeErrorReportSink();

  // "http://<key>@127.0.0.1:<port>/42".
  std::string dsn() const;
  std::vector<ReceivedEnvelope> envelopes();
  std::vector<std::string> violations();
  // Blocks until `count` envelopes arrived or `real_limit` passed.
  bool wait_for(std::size_t count, std::chrono::milliseconds real_limit = std::chrono::seconds(10));

  // While stalled, each request waits (unanswered) until `release`.
  void stall();
  void release();

 private:
  FakeResponse handle(const FakeRequest& request);
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  std::vector<ReceivedEnvelope> envelopes_;
  std::vector<std::string> violations_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vellumo::tests::fakes
