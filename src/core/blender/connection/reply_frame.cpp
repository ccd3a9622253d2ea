// The pure pieces of the bridge exchange: reply decoding and accumulation under the cap, the
// handshake verdicts, the settings read from the environment and the duration text.
#include <fmt/format.h>

#include <charconv>

#include "src/core/blender/connection/connection.h"

namespace vellumo::core::blender {

namespace layer = ::vellumo::core::records;

std::string_view delivery_phase_label(DeliveryPhase phase) noexcept {
  switch (phase) {
    case DeliveryPhase::serialize: return "serialize";
    case DeliveryPhase::connect: return "connect";
    case DeliveryPhase::handshake: return "handshake";
    case DeliveryPhase::write: return "write";
    case DeliveryPhase::read: return "read";
  }
  return "serialize";
}

void DeliveryProgress::raise(DeliveryPhase phase) noexcept {
  const auto wanted = static_cast<std::uint8_t>(phase);
  std::uint8_t current = value_.load(std::memory_order_acquire);
  while (current < wanted && !value_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
  }
}

std::string_view bridge_io_error_kind_label(BridgeIoErrorKind kind) noexcept {
  switch (kind) {
    case BridgeIoErrorKind::timed_out: return "timed_out";
    case BridgeIoErrorKind::connection_reset: return "connection_reset";
    case BridgeIoErrorKind::connection_aborted: return "connection_aborted";
    case BridgeIoErrorKind::broken_pipe: return "broken_pipe";
    case BridgeIoErrorKind::unexpected_eof: return "unexpected_eof";
    case BridgeIoErrorKind::frame_decode: return "frame_decode";
    case BridgeIoErrorKind::other: return "other";
  }
  return "other";
}

BlenderBridgeError BlenderBridgeError::other(std::string message, DeliveryPhase phase) {
  BlenderBridgeError error;
  error.message = std::move(message);
  error.delivery_phase = phase;
  error.io_error_kind = BridgeIoErrorKind::other;
  return error;
}

ReplyDecode decode_reply(std::string_view accumulated) {
  ReplyDecode decode;
  auto reply = layer::read_text<BlenderResponse>(accumulated);
  if (reply) {
    decode.state = ReplyDecode::State::complete;
    decode.response = std::move(*reply);
    // A JSON null result counts as absent.
    if (decode.response.result && decode.response.result->is_null()) decode.response.result.reset();
    return decode;
  }
  // The decoder's end-of-input class: the reply has not fully arrived yet.
  if (reply.error().message().starts_with("EOF while parsing")) {
    decode.state = ReplyDecode::State::incomplete;
    return decode;
  }
  decode.state = ReplyDecode::State::invalid;
  decode.error = reply.error().text();
  return decode;
}

ReplyAccumulator::Step ReplyAccumulator::add(std::string_view chunk) {
  Step step;
  if (chunk.empty()) {
    std::string message = buffer_.empty()
                              ? std::string("Connection closed by Blender before response")
                              : fmt::format("Connection closed by Blender mid-response after {} bytes", buffer_.size());
    step.failure.emplace(std::move(message), BridgeIoErrorKind::unexpected_eof);
    return step;
  }
  if (buffer_.size() + chunk.size() > kMaxReplyBytes) {
    step.failure.emplace(fmt::format("Blender response exceeded {} bytes", kMaxReplyBytes),
                         BridgeIoErrorKind::frame_decode);
    return step;
  }
  buffer_.append(chunk);
  auto decode = decode_reply(buffer_);
  switch (decode.state) {
    case ReplyDecode::State::complete: step.response = std::move(decode.response); break;
    case ReplyDecode::State::incomplete: break;
    case ReplyDecode::State::invalid:
      step.failure.emplace(fmt::format("Failed to parse Blender response: {}", decode.error),
                           BridgeIoErrorKind::frame_decode);
      break;
  }
  return step;
}

std::string failed_reply_detail(const BlenderResponse& reply) {
  if (reply.message) return *reply.message;
  if (reply.error) return *reply.error;
  return "no detail provided";
}

namespace {

std::string protocol_mismatch_message(std::string_view reported) {
  return fmt::format(
      "Blender extension protocol mismatch: bridge expects {}, extension reports {}. Close and reopen Blender to load "
      "the installed extension; if it still does not match, update the Vellumo app.",
      kBridgeProtocol, reported);
}

const records::Value* text_member(const std::optional<records::Value>& result, std::string_view key) {
  if (!result || !result->is_object()) return nullptr;
  auto found = result->find(key);
  if (found == result->end() || !found->is_string()) return nullptr;
  return &*found;
}

}  // namespace

HandshakeVerdict judge_handshake_reply(const BlenderResponse& reply) {
  HandshakeVerdict verdict;
  if (reply.status == "success") {
    if (const auto* protocol = text_member(reply.result, "protocol")) {
      const auto& text = protocol->get_ref<const std::string&>();
      if (text == kBridgeProtocol) {
        verdict.kind = HandshakeVerdict::Kind::passed;
      } else {
        verdict.message = protocol_mismatch_message(text);
      }
      return verdict;
    }
    verdict.message =
        "Blender's Vellumo extension did not report its protocol version \u2014 Blender is running an out-of-date "
        "copy of the extension in memory. Close and reopen Blender to load the installed extension.";
    return verdict;
  }
  const std::string detail = failed_reply_detail(reply);
  if (detail.find("Unknown command type: handshake") != std::string::npos) {
    verdict.kind = HandshakeVerdict::Kind::legacy_probe;
    return verdict;
  }
  verdict.message = fmt::format(
      "Blender extension handshake failed: {}. Close and reopen Blender \u2014 the extension only reloads after "
      "Blender restarts. If it still fails after restarting, ensure Vellumo and the extension are compatible versions.",
      detail);
  return verdict;
}

HandshakeVerdict judge_legacy_probe_reply(const BlenderResponse& reply) {
  HandshakeVerdict verdict;
  if (reply.status != "success") {
    verdict.message = fmt::format(
        "Blender legacy compatibility probe failed: {}. Close and reopen Blender \u2014 it is running an out-of-date "
        "Vellumo extension in memory. If it still fails after a full restart, reinstall the Vellumo extension from "
        "settings.",
        failed_reply_detail(reply));
    return verdict;
  }
  if (!reply.result) {
    verdict.message =
        "Blender legacy compatibility probe returned no version information \u2014 Blender is running an out-of-date "
        "extension in memory. Close and reopen Blender.";
    return verdict;
  }
  const auto* version = text_member(reply.result, "protocol_version");
  if (version == nullptr) {
    verdict.message =
        "Blender legacy compatibility probe returned no protocol_version \u2014 Blender is running an out-of-date "
        "extension in memory. Close and reopen Blender.";
    return verdict;
  }
  const auto& text = version->get_ref<const std::string&>();
  if (text != kBridgeProtocol) {
    verdict.message = protocol_mismatch_message(text);
    return verdict;
  }
  verdict.kind = HandshakeVerdict::Kind::passed;
  return verdict;
}

BridgeProbeFailureKind classify_probe_failure(std::string_view message) noexcept {
  auto has = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("did not report its protocol version") || has("no protocol_version") || has("no version information"))
    return BridgeProbeFailureKind::extension_stale;
  if (has("protocol mismatch")) return BridgeProbeFailureKind::protocol_mismatch;
  if (has("Failed to parse Blender response") || has("Connection closed by Blender"))
    return BridgeProbeFailureKind::transport_broken;
  return BridgeProbeFailureKind::handshake_failed;
}

std::optional<std::string> extension_reload_failure_text(const std::optional<records::Value>& result) {
  if (!result || !result->is_object()) return std::nullopt;
  auto failed = result->find("reload_failed");
  if (failed == result->end() || !failed->is_boolean() || !failed->get<bool>()) return std::nullopt;
  auto error = result->find("reload_error");
  if (error != result->end() && error->is_string()) return error->get<std::string>();
  return std::string("unknown");
}

namespace {

// A host is a name or a literal address: printable ASCII without blanks, at most 253 bytes.
bool is_usable_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '@') return false;
  }
  return true;
}

}  // namespace

BridgeEndpoint bridge_endpoint_from(std::optional<std::string_view> host, std::optional<std::string_view> port) {
  BridgeEndpoint endpoint;
  endpoint.host = std::string(kDefaultBridgeHost);
  if (host) {
    if (is_usable_host(*host)) {
      endpoint.host = std::string(*host);
    } else {
      endpoint.warnings.push_back(fmt::format("[blender] ignoring {}: not a host name or address; using {}",
                                              kBridgeHostVariable, kDefaultBridgeHost));
    }
  }
  if (port) {
    unsigned value = 0;
    const char* first = port->data();
    const char* last = first + port->size();
    auto [end, error] = std::from_chars(first, last, value);
    if (!port->empty() && error == std::errc() && end == last && value >= 1 && value <= 65535) {
      endpoint.port = static_cast<std::uint16_t>(value);
    } else {
      std::string shown(port->substr(0, 32));
      for (char& c : shown) {
        if (c < ' ' || c >= 0x7f) c = '?';
      }
      endpoint.warnings.push_back(fmt::format("[blender] ignoring {}=\"{}\": not a port from 1 to 65535; using {}",
                                              kBridgePortVariable, shown, kDefaultBridgePort));
    }
  }
  return endpoint;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
      std::string part = std::to_string(fraction);
      part.insert(0, static_cast<std::size_t>(digits) - part.size(), '0');
      while (!part.empty() && part.back() == '0') part.pop_back();
      text += "." + part;
    }
    text += unit;
    return text;
  };
  if (total >= 1'000'000'000) return with_fraction(total / 1'000'000'000, total % 1'000'000'000, 9, "s");
  if (total >= 1'000'000) return with_fraction(total / 1'000'000, total % 1'000'000, 6, "ms");
  if (total >= 1'000) return with_fraction(total / 1'000, total % 1'000, 3, "\u00b5s");
  return std::to_string(total) + "ns";
}

}  // namespace vellumo::core::blender
