/*
 * Checks error-report requests strictly and keeps what passed. The HTTP server calls `handle` on
 * its own thread; there a request first waits out a stall, then has its method, target, content
 * type and auth header checked, and its body goes through `parse_envelope`. The outcome lands in
 * one of two lists, envelopes or violations, which the test reads under the same mutex. One
 * condition variable serves both the stall and `wait_for`.
 */
#include "tests/fakes/error_report_sink/fake_error_report_sink.h"

#include <charconv>

namespace vellumo::tests::fakes {
namespace {

using nlohmann::json;

// Takes the text up to the next line feed and moves `rest` past that feed. The result is a view
// into the caller's bytes, without the feed.
std::expected<std::string_view, std::string> take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::unexpected(std::string("header line without line feed"));
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

}  // namespace

std::expected<ReceivedEnvelope, std::string> parse_envelope(std::string_view body) {
  ReceivedEnvelope envelope;
  std::string_view rest = body;
  auto header_line = take_line(rest);
  if (!header_line) return std::unexpected(header_line.error());
  // With exceptions turned off, broken JSON comes back as a discarded value, which the object
  // check below refuses.
  envelope.header = json::parse(*header_line, nullptr, false);
  if (!envelope.header.is_object()) return std::unexpected(std::string("envelope header is not a JSON object"));
  if (!envelope.header.contains("event_id") || !envelope.header["event_id"].is_string()) {
    return std::unexpected(std::string("envelope header without event_id"));
  }
  while (!rest.empty()) {
    auto item_line = take_line(rest);
    if (!item_line) return std::unexpected(item_line.error());
    const json item = json::parse(*item_line, nullptr, false);
    if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) {
      return std::unexpected(std::string("item header without type"));
    }
    // Asking for an unsigned number refuses negative and fractional lengths before the value is
    // converted to a size.
    if (!item.contains("length") || !item["length"].is_number_unsigned()) {
      return std::unexpected(std::string("item header without length"));
    }
    const auto length = item["length"].get<std::size_t>();
    // This must come before the cut: `remove_prefix` past the end of a view is undefined.
    if (length > rest.size()) return std::unexpected(std::string("item length beyond the body"));
    const std::string_view payload = rest.substr(0, length);
    rest.remove_prefix(length);
    // The feed after the last payload may be missing. Between items it is required, since the next
    // header line starts right behind it.
    if (!rest.empty()) {
      if (rest.front() != '\n') return std::unexpected(std::string("item payload not followed by a line feed"));
      rest.remove_prefix(1);
    }
    const std::string type = item["type"].get<std::string>();
    if (type == "event") {
      // The event stays null until an event item is read, so a value here means a second one.
      if (!envelope.event.is_null()) return std::unexpected(std::string("two event items"));
      envelope.event = json::parse(payload, nullptr, false);
      if (!envelope.event.is_object()) return std::unexpected(std::string("event payload is not a JSON object"));
      // An event without the key compares as an empty string.
      if (envelope.event.value("event_id", std::string()) != envelope.header["event_id"].get<std::string>()) {
        return std::unexpected(std::string("event id differs from the envelope's"));
      }
    } else if (type == "attachment") {
      if (!item.contains("filename") || !item["filename"].is_string()) {
        return std::unexpected(std::string("attachment without filename"));
      }
      // The payload is copied because the view ends with the request body.
      envelope.attachments.push_back(ReceivedAttachment{item, std::string(payload)});
    } else {
      return std::unexpected("unexpected item type " + type);
    }
  }
  return envelope;
}

FakeErrorReportSink::FakeErrorReportSink()
    : server_(std::make_unique<FakeHttpServer>([this](const FakeRequest& request) { return handle(request); })) {}

FakeErrorReportSink::~FakeErrorReportSink() {
  // A stalled request blocks the server's thread, and the server's destructor joins that thread,
  // so the stall has to end first.
  release();
  server_.reset();
}

std::string FakeErrorReportSink::dsn() const {
  return "http://" + std::string(kPublicKey) + "@127.0.0.1:" + std::to_string(server_->port()) + "/" +
         std::string(kProject);
}

FakeResponse FakeErrorReportSink::handle(const FakeRequest& request) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !stalled_; });
  }
  // Takes the mutex itself, so it must be called with the mutex free; that is why the stall wait
  // above has its own scope.
  auto refuse = [&](std::string why) {
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(why));
    changed_.notify_all();
    FakeResponse response;
    response.status = 400;
    response.reason = "Bad Request";
    return response;
  };
  if (request.method != "POST") return refuse("method " + request.method);
  if (request.target != "/api/" + std::string(kProject) + "/envelope/") return refuse("target " + request.target);
  const auto type = request.headers.find("content-type");
  // The match is exact: a content type with a parameter such as a charset is refused.
  if (type == request.headers.end() || type->second != "application/x-sentry-envelope") {
    return refuse("content type");
  }
  const auto auth = request.headers.find("x-sentry-auth");
  if (auth == request.headers.end() || !auth->second.starts_with("Sentry ") ||
      auth->second.find("sentry_key=" + std::string(kPublicKey)) == std::string::npos ||
      auth->second.find("sentry_version=7") == std::string::npos) {
    return refuse("auth header");
  }
  auto envelope = parse_envelope(request.body);
  if (!envelope) return refuse(envelope.error());
  std::lock_guard lock(mutex_);
  envelopes_.push_back(std::move(*envelope));
  changed_.notify_all();
  // The id is read from the stored copy, since `envelope` has been moved from; the mutex is still
  // held.
  return FakeResponse{.status = 200, .reason = "OK", .headers = {{"content-type", "application/json"}},
                      .body = "{\"id\":\"" + envelopes_.back().header["event_id"].get<std::string>() + "\"}"};
}

std::vector<ReceivedEnvelope> FakeErrorReportSink::envelopes() {
  std::lock_guard lock(mutex_);
  return envelopes_;
}

std::vector<std::string> FakeErrorReportSink::violations() {
  std::lock_guard lock(mutex_);
  return violations_;
}

// Refused requests do not count towards `count`. False means the limit passed first.
bool FakeErrorReportSink::wait_for(std::size_t count, std::chrono::milliseconds real_limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] { return envelopes_.size() >= count; });
}

void FakeErrorReportSink::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FakeErrorReportSink::release() {
  {
    std::lock_guard lock(mutex_);
    stalled_ = false;
  }
  changed_.notify_all();
}

}  // namespace vellumo::tests::fakes
