// The pure pieces of the bridge exchange: reply decoding and accumulation under the cap, the
// handshake verdicts, the settings read from the environment and the duration text.
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <vector>

#include "common/json_reader/json_reader.h"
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

// Moves the stored phase forward only, comparing the enumerators' underlying numbers. A failed
// exchange reloads `current`, so the loop tests again and stops once another thread has stored an
// equal or later phase.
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

// The line feed at the end closes the frame. A command of type `ping` with an empty object as
// params becomes {"type":"ping","params":{}} and a line feed.
std::string bridge_request_line(const BlenderCommand& command) {
  // The record's own form: its two fields in their order, nothing left out.
  std::string line = "{\"type\":";
  layer::append_quoted(line, command.type);
  line += ",\"params\":";
  layer::append_compact(line, command.params);
  line += "}\n";
  return line;
}

namespace detail {

// One byte at a time through the JSON grammar, with an explicit stack of open brackets: enough
// to tell a text cut short from one that no continuation can mend. Once a byte is refused the
// state means nothing more: the caller keeps the text broken.
class JsonPrefixScanner {
 public:
  // False once the text can no longer become valid JSON.
  bool feed(unsigned char byte) {
    // A byte order mark is accepted only before any other byte. Once its first byte has matched,
    // the other two must follow; after the first ordinary byte seen_ is no longer zero, and a
    // later 0xEF outside a string is refused as structure.
    if (bom_at_ < 3 && seen_ == 0) {
      static constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
      if (bom_at_ > 0 || byte == kBom[0]) {
        if (byte != kBom[bom_at_]) return false;
        ++bom_at_;
        return true;
      }
    }
    ++seen_;
    switch (token_) {
      case Token::string: return string_byte(byte);
      case Token::literal:
        if (byte != literal_[literal_at_]) return false;
        // The terminating null of the literal marks its end: for `true`, the index starts at 1 and
        // reaches the null at 4, after the `e`.
        if (literal_[++literal_at_] == '\0') end_value();
        return true;
      case Token::number:
        // A number has no closing byte of its own, so the byte that ends it must also be judged as
        // structure. In `12,` the comma ends the number and is then taken as a separator; in `1.,`
        // it is refused, since a number may not end at its dot.
        if (number_byte(byte)) return true;
        if (!number_may_end()) return false;
        end_value();
        return structural(byte);
      case Token::none: return structural(byte);
    }
    return false;
  }

  JsonPrefix verdict() const {
    // An empty text, or one of white space alone, falls through to the last return and counts as
    // open, because a value is still expected.
    if (bom_at_ > 0 && bom_at_ < 3) return JsonPrefix::open;
    if (token_ == Token::none && expect_ == Expect::end) return JsonPrefix::whole;
    // A number standing alone may grow, but no reply is a bare number: let the decoder say so.
    if (token_ == Token::number && stack_.empty() && number_may_end()) return JsonPrefix::whole;
    return JsonPrefix::open;
  }

 private:
  // What structural may accept next. It is consulted only between tokens; inside a string, number
  // or literal, token_ decides where the byte goes.
  enum class Expect { value, value_or_close, key_or_close, key, colon, comma_or_close, end };
  enum class Token { none, string, number, literal };
  enum class Number { minus, zero, integer, dot, fraction, exponent, exponent_sign, exponent_digits };

  static bool is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }
  static int hex_value(unsigned char byte) {
    if (is_digit(byte)) return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
  }

  // Called after every finished value, including a closed object or array. An empty stack means
  // the outermost value is done, and then only white space may follow.
  void end_value() {
    token_ = Token::none;
    expect_ = stack_.empty() ? Expect::end : Expect::comma_or_close;
  }

  bool start_value(unsigned char byte) {
    switch (byte) {
      case '{': stack_.push_back('{'); expect_ = Expect::key_or_close; return true;
      case '[': stack_.push_back('['); expect_ = Expect::value_or_close; return true;
      case '"': token_ = Token::string; string_is_key_ = false; return true;
      case 't': return start_literal("true");
      case 'f': return start_literal("false");
      case 'n': return start_literal("null");
      case '-': token_ = Token::number; number_ = Number::minus; return true;
      case '0': token_ = Token::number; number_ = Number::zero; return true;
      default:
        if (!is_digit(byte)) return false;
        token_ = Token::number;
        number_ = Number::integer;
        return true;
    }
  }

  // The caller has already matched the first letter, so comparison resumes at index 1.
  bool start_literal(const char* text) {
    token_ = Token::literal;
    literal_ = text;
    literal_at_ = 1;
    return true;
  }

  // The closing byte must pair with the innermost open bracket, so `[}` is refused. After the pop,
  // the closed container itself counts as a finished value of the one around it.
  bool close(unsigned char byte) {
    if (stack_.empty() || stack_.back() != (byte == '}' ? '{' : '[')) return false;
    stack_.pop_back();
    end_value();
    return true;
  }

  bool structural(unsigned char byte) {
    // White space is accepted between any two tokens and also after the outermost value, so the
    // line feed behind a reply does not break it.
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') return true;
    switch (expect_) {
      case Expect::value_or_close:
        if (byte == ']') return close(byte);
        return start_value(byte);
      case Expect::value: return start_value(byte);
      case Expect::key_or_close:
        if (byte == '}') return close(byte);
        // Right after an opening brace either a closing brace or a key may come. After a comma the
        // state is `key` alone, which is why `{"a":1,}` is refused.
        [[fallthrough]];
      case Expect::key:
        if (byte != '"') return false;
        token_ = Token::string;
        string_is_key_ = true;
        return true;
      case Expect::colon:
        if (byte != ':') return false;
        expect_ = Expect::value;
        return true;
      case Expect::comma_or_close:
        if (byte == ',') {
          // The stack is not empty here, since end_value chooses this state only while a bracket
          // is open. The innermost bracket tells whether a key or a value must follow the comma.
          expect_ = stack_.back() == '{' ? Expect::key : Expect::value;
          return true;
        }
        if (byte == '}' || byte == ']') return close(byte);
        return false;
      case Expect::end: return false;
    }
    return false;
  }

  // Unfinished sequences are dealt with first: the rest of a UTF-8 character, then hex digits,
  // then the byte after a backslash. Only when none is pending can a quote end the string or a
  // backslash start an escape.
  bool string_byte(unsigned char byte) {
    if (utf8_left_ > 0) {
      if (byte < utf8_low_ || byte > utf8_high_) return false;
      --utf8_left_;
      // The narrowed range applies to the second byte only; the remaining ones use the general
      // continuation range.
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      return true;
    }
    if (hex_left_ > 0) {
      const int digit = hex_value(byte);
      if (digit < 0) return false;
      code_unit_ = code_unit_ * 16 + static_cast<unsigned>(digit);
      if (--hex_left_ > 0) return true;
      const bool high = code_unit_ >= 0xD800 && code_unit_ <= 0xDBFF;
      const bool low = code_unit_ >= 0xDC00 && code_unit_ <= 0xDFFF;
      if (awaiting_low_surrogate_) {
        awaiting_low_surrogate_ = false;
        return low;
      }
      if (low) return false;
      awaiting_low_surrogate_ = high;
      return true;
    }
    if (escape_) {
      escape_ = false;
      if (awaiting_low_surrogate_ && byte != 'u') return false;
      if (byte == 'u') {
        hex_left_ = 4;
        code_unit_ = 0;
        return true;
      }
      return byte == '"' || byte == '\\' || byte == '/' || byte == 'b' || byte == 'f' || byte == 'n' || byte == 'r' ||
             byte == 't';
    }
    // This comes before the test for the closing quote, so a string cannot end on a lone high
    // surrogate.
    if (awaiting_low_surrogate_ && byte != '\\') return false;
    if (byte == '\\') {
      escape_ = true;
      return true;
    }
    if (byte == '"') {
      // A key is not a value: it leads to a colon, while a value string goes through end_value to
      // find what may follow it.
      if (string_is_key_) {
        token_ = Token::none;
        expect_ = Expect::colon;
      } else {
        end_value();
      }
      return true;
    }
    // JSON allows control characters in a string only as escapes, so a raw line feed inside one
    // breaks the text.
    if (byte < 0x20) return false;
    if (byte < 0x80) return true;
    // The first byte of a multi-byte sequence fixes its length and the range of its second byte.
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms. For the euro sign,
    // E2 82 AC, the first byte sets two bytes to come, and each of the others counts down by one.
    if (byte >= 0xC2 && byte <= 0xDF) {
      utf8_left_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      utf8_left_ = 2;
      // These limits on the second byte shut out what the length alone would let through: overlong
      // forms after 0xE0 and 0xF0, encoded surrogates after 0xED, and code points above U+10FFFF
      // after 0xF4.
      if (byte == 0xE0) utf8_low_ = 0xA0;
      if (byte == 0xED) utf8_high_ = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      utf8_left_ = 3;
      if (byte == 0xF0) utf8_low_ = 0x90;
      if (byte == 0xF4) utf8_high_ = 0x8F;
    } else {
      return false;
    }
    return true;
  }

  // False means that the byte does not belong to the number, not yet that the text is wrong; feed
  // then asks number_may_end. For `-1.5e+3` the states run minus, integer, dot, fraction,
  // exponent, exponent_sign, exponent_digits.
  bool number_byte(unsigned char byte) {
    switch (number_) {
      case Number::minus:
        if (byte == '0') number_ = Number::zero;
        else if (is_digit(byte)) number_ = Number::integer;
        else return false;
        return true;
      case Number::zero:
      case Number::integer:
        // A leading zero takes no further digit. In `01` the zero ends as a value and the `1` is
        // then refused as structure.
        if (number_ == Number::integer && is_digit(byte)) return true;
        if (byte == '.') number_ = Number::dot;
        else if (byte == 'e' || byte == 'E') number_ = Number::exponent;
        else return false;
        return true;
      case Number::dot:
        if (!is_digit(byte)) return false;
        number_ = Number::fraction;
        return true;
      case Number::fraction:
        if (is_digit(byte)) return true;
        if (byte != 'e' && byte != 'E') return false;
        number_ = Number::exponent;
        return true;
      case Number::exponent:
        if (byte == '+' || byte == '-') number_ = Number::exponent_sign;
        else if (is_digit(byte)) number_ = Number::exponent_digits;
        else return false;
        return true;
      case Number::exponent_sign:
        if (!is_digit(byte)) return false;
        number_ = Number::exponent_digits;
        return true;
      case Number::exponent_digits: return is_digit(byte);
    }
    return false;
  }

  // The other states still need a digit: a lone minus, a dot, and an exponent with or without its
  // sign.
  bool number_may_end() const {
    return number_ == Number::zero || number_ == Number::integer || number_ == Number::fraction ||
           number_ == Number::exponent_digits;
  }

  // The open brackets, innermost last. Empty while the scanner is outside any object or array.
  std::vector<char> stack_;
  Expect expect_ = Expect::value;
  Token token_ = Token::none;
  Number number_ = Number::integer;
  // Points into one of the string literals passed to start_literal, so it needs no owner.
  const char* literal_ = "";
  std::size_t literal_at_ = 0;
  bool string_is_key_ = false;
  bool escape_ = false;
  bool awaiting_low_surrogate_ = false;
  int hex_left_ = 0;
  unsigned code_unit_ = 0;
  int utf8_left_ = 0;
  // The range allowed for the next byte of a multi-byte character, meaningful only while
  // utf8_left_ is above zero.
  unsigned char utf8_low_ = 0x80;
  unsigned char utf8_high_ = 0xBF;
  int bom_at_ = 0;
  // Counts the bytes after a byte order mark; it is only compared with zero, to tell whether a
  // mark may still begin.
  std::size_t seen_ = 0;
};

}  // namespace detail

// Stops at the first refused byte, as the scanner may not be fed or asked for a verdict after
// that.
JsonPrefix classify_json_prefix(std::string_view text) {
  detail::JsonPrefixScanner scanner;
  for (char c : text) {
    if (!scanner.feed(static_cast<unsigned char>(c))) return JsonPrefix::broken;
  }
  return scanner.verdict();
}

// An empty result means only that this quick form does not apply; it carries no reason. Callers go
// on to the prefix scan or the record reader, which give the verdict.
std::optional<BlenderResponse> read_plain_reply(std::string_view text) {
  // Refusing a repeated key anywhere keeps this answer the record reader's: it takes the later
  // of two values inside the result, which a map built once already holds.
  auto parsed = common::json_reader::parse_strict<records::Value>(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // A reference into the parsed value, which is local, so the strings and the result can be moved
  // out instead of copied.
  auto& members = parsed->get_ref<records::Value::object_t&>();
  BlenderResponse response;
  auto status = members.find("status");
  if (status == members.end() || !status->second.is_string()) return std::nullopt;
  response.status = std::move(status->second.get_ref<std::string&>());
  // Returns false only for a member of the wrong type. One that is absent or null is fine and
  // leaves the optional empty.
  auto text_member = [&](const char* key, std::optional<std::string>& into) {
    auto found = members.find(key);
    if (found == members.end() || found->second.is_null()) return true;
    if (!found->second.is_string()) return false;
    into = std::move(found->second.get_ref<std::string&>());
    return true;
  };
  if (!text_member("message", response.message) || !text_member("error", response.error)) return std::nullopt;
  // A JSON null result counts as absent.
  if (auto result = members.find("result"); result != members.end() && !result->second.is_null())
    response.result = std::move(result->second);
  return response;
}

namespace {

// A text the prefix scan found whole or broken: the reply, or the record reader's verdict.
ReplyDecode decode_ended(std::string_view text) {
  ReplyDecode decode;
  if (auto plain = read_plain_reply(text)) {
    decode.state = ReplyDecode::State::complete;
    decode.response = std::move(*plain);
    return decode;
  }
  auto reply = layer::read_text<BlenderResponse>(text);
  if (reply) {
    decode.state = ReplyDecode::State::complete;
    decode.response = std::move(*reply);
    // A JSON null result counts as absent.
    if (decode.response.result && decode.response.result->is_null()) decode.response.result.reset();
    return decode;
  }
  decode.state = ReplyDecode::State::invalid;
  decode.error = reply.error().text();
  return decode;
}

// A reply line nearly always arrives whole and as the extension writes it: then it is read at
// once. A reply object that decodes is never the start of a longer one.
std::optional<BlenderResponse> read_whole_line(std::string_view text) {
  // The line feed is the cue that the reply may be whole. Without it the parse is skipped, so a
  // reply arriving in pieces is not parsed in full at each read.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return read_plain_reply(text);
}

}  // namespace

ReplyDecode decode_reply(std::string_view accumulated) {
  if (auto plain = read_whole_line(accumulated)) {
    ReplyDecode decode;
    decode.state = ReplyDecode::State::complete;
    decode.response = std::move(*plain);
    return decode;
  }
  // A reply cut anywhere (inside a UTF-8 sequence, an escape, `true`, a number) waits for its
  // remaining bytes; only a text that cannot become valid goes to the decoder's verdict.
  if (classify_json_prefix(accumulated) == JsonPrefix::open) return ReplyDecode{};
  return decode_ended(accumulated);
}

// The destructor and moves are defined here, after JsonPrefixScanner, because std::unique_ptr
// needs the complete type to destroy the scanner.
ReplyAccumulator::ReplyAccumulator() = default;
ReplyAccumulator::~ReplyAccumulator() = default;
ReplyAccumulator::ReplyAccumulator(ReplyAccumulator&&) noexcept = default;
ReplyAccumulator& ReplyAccumulator::operator=(ReplyAccumulator&&) noexcept = default;

// Takes one read and returns a response, a failure, or neither, which means that more bytes are
// needed. An empty chunk stands for the end of the stream, and the message tells whether anything
// had been kept before it.
ReplyAccumulator::Step ReplyAccumulator::add(std::string_view chunk) {
  Step step;
  if (chunk.empty()) {
    std::string message = buffer_.empty()
                              ? std::string("Connection closed by Blender before response")
                              : fmt::format("Connection closed by Blender mid-response after {} bytes", buffer_.size());
    step.failure.emplace(std::move(message), BridgeIoErrorKind::unexpected_eof);
    return step;
  }
  auto exceeded = [&step] {
    step.failure.emplace(fmt::format("Blender response exceeded {} bytes", kMaxReplyBytes),
                         BridgeIoErrorKind::frame_decode);
    return step;
  };
  // The line feed that ends a reply frames it and does not count: a reply of exactly the cap is
  // taken whether its line feed comes in its last read or after it.
  bool must_end = false;
  // Suppose the buffer is 10 bytes short of the cap. A chunk of 11 bytes ending in a line feed
  // passes, since 10 of them count; 11 bytes without one, or 12 with one, fail. The chunk is not
  // empty here, so subtracting 1 cannot wrap.
  if (buffer_.size() + chunk.size() > kMaxReplyBytes) {
    if (chunk.back() != '\n' || buffer_.size() + chunk.size() - 1 > kMaxReplyBytes) return exceeded();
    chunk.remove_suffix(1);
    must_end = true;
  }
  // The first read nearly always holds the whole reply: read where it lies.
  if (buffer_.empty()) {
    if (auto plain = read_whole_line(chunk)) {
      step.response = std::move(*plain);
      return step;
    }
  }
  // Only the new bytes are scanned: what came before was scanned when it came.
  if (!scanner_) scanner_ = std::make_unique<detail::JsonPrefixScanner>();
  // Scanning stops at the first refused byte and broken_ stays set, so later chunks are not
  // scanned either. The whole chunk is still appended below, so the decoder judges the full text.
  for (std::size_t at = 0; at < chunk.size() && !broken_; ++at) {
    broken_ = !scanner_->feed(static_cast<unsigned char>(chunk[at]));
  }
  // broken_ is tested first because the scanner's verdict has no meaning after a refusal.
  if (!broken_ && scanner_->verdict() == JsonPrefix::open) {
    // The cap is used up and the line feed that should close the reply has come, yet the text is
    // still open: no further byte could be taken.
    if (must_end) return exceeded();
    buffer_.append(chunk);
    return step;
  }
  buffer_.append(chunk);
  auto decode = decode_ended(buffer_);
  switch (decode.state) {
    case ReplyDecode::State::complete: step.response = std::move(decode.response); break;
    // decode_ended does not return this state; the case keeps the switch complete.
    case ReplyDecode::State::incomplete: break;
    case ReplyDecode::State::invalid:
      step.failure.emplace(fmt::format("Failed to parse Blender response: {}", decode.error),
                           BridgeIoErrorKind::frame_decode);
      break;
  }
  return step;
}

// The message wins over the error when a reply has both. An empty string still counts as present
// and is returned as it is.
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

// The pointer leads into `result` and is valid only as long as that lives unchanged. A result that
// is absent, not an object, or holds another type under the key gives null.
const records::Value* text_member(const std::optional<records::Value>& result, std::string_view key) {
  if (!result || !result->is_object()) return nullptr;
  auto found = result->find(key);
  if (found == result->end() || !found->is_string()) return nullptr;
  return &*found;
}

}  // namespace

// Sets a kind only for a pass or a legacy probe; the other paths keep the verdict's initial kind
// and fill in the message.
HandshakeVerdict judge_handshake_reply(const BlenderResponse& reply) {
  HandshakeVerdict verdict;
  if (reply.status == "success") {
    if (const auto* protocol = text_member(reply.result, "protocol")) {
      const auto& text = protocol->get_ref<const std::string&>();
      // Versions are compared as whole strings for equality, so neither a newer nor an older one
      // is accepted.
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
  // An extension that does not know the handshake command answers with this text. That is no
  // failure yet: the verdict asks for the legacy probe, whose reply judge_legacy_probe_reply
  // decides.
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
  // Only an absent result ends here. One that is present but not an object, or has no text under
  // the key, gets the protocol_version message below.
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

// Recognises failures by phrases from the messages built in this file, so rewording one of those
// means changing the matching phrase here. The first match wins, and a text with none of them
// counts as a failed handshake.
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
  // A flag that is missing, false or not a boolean means no failure to report. Once it is true a
  // text is always returned, `unknown` if the error is not a string.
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

// Host and port are judged separately, so a bad one does not discard the other. An absent value
// keeps the default silently; an unusable one keeps it and adds a warning.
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
    // The number must fill the whole text: `8080x` stops early, `+80` and `-1` do not parse,
    // `70000` parses but is out of range, and a value too large for the type gives an error.
    if (!port->empty() && error == std::errc() && end == last && value >= 1 && value <= 65535) {
      endpoint.port = static_cast<std::uint16_t>(value);
    } else {
      // The rejected text is cut to 32 bytes and its unprintable bytes replaced, so the warning
      // stays short and on one line.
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

std::expected<std::uint64_t, std::string> launch_window_from(std::string_view value) {
  std::uint64_t seconds = 0;
  const char* first = value.data();
  const char* last = first + value.size();
  auto [end, error] = std::from_chars(first, last, seconds);
  // Zero is a valid window, unlike for the port. An empty text is refused, as is one with a sign,
  // a blank or a fraction.
  if (!value.empty() && error == std::errc() && end == last && seconds <= kMaxLaunchWindowSecs) return seconds;
  std::string shown(value.substr(0, 32));
  for (char& c : shown) {
    if (c < ' ' || c >= 0x7f) c = '?';
  }
  return std::unexpected(fmt::format("[blender] ignoring {}=\"{}\": not whole seconds from 0 to {}",
                                     kLaunchWindowVariable, shown, kMaxLaunchWindowSecs));
}

std::string format_duration(std::chrono::nanoseconds duration) {
  // A negative duration is shown as `0ns`.
  const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
      std::string part = std::to_string(fraction);
      // Leading zeros of the fraction must be restored before trailing ones are cut. For
      // 1'050'000'000 ns the fraction 50000000 is padded to 050000000 and trimmed to 05, giving
      // `1.05s`; without the padding it would read `1.5s`.
      part.insert(0, static_cast<std::size_t>(digits) - part.size(), '0');
      while (!part.empty() && part.back() == '0') part.pop_back();
      text += "." + part;
    }
    text += unit;
    return text;
  };
  // The largest unit that gives a whole part of at least 1 is used, and the digit count matches
  // its divisor. So 1'500 ns is shown in microseconds as 1.5, and 999 ns stays in nanoseconds.
  if (total >= 1'000'000'000) return with_fraction(total / 1'000'000'000, total % 1'000'000'000, 9, "s");
  if (total >= 1'000'000) return with_fraction(total / 1'000'000, total % 1'000'000, 6, "ms");
  if (total >= 1'000) return with_fraction(total / 1'000, total % 1'000, 3, "\u00b5s");
  return std::to_string(total) + "ns";
}

}  // namespace vellumo::core::blender
