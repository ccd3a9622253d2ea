// The body framing of an HTTP/1.1 request head, checked before anything reads the body: the
// server reads a body exactly only when its length is known, and a Transfer-Encoding it cannot
// undo would leave the connection out of step with the client (the rest of the body would be
// read as the next request).
#include <cstddef>
#include <string_view>

#include "common/text/ascii.h"
#include "src/core/server/http1_request_reader.h"

namespace vellumo::core::server::detail {
namespace {

constexpr bool is_token_char(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Reads the value's list of transfer codings one element at a time.
class CodingList {
 public:
  explicit CodingList(std::string_view value) : value_(value) {}

  struct Element {
    std::string_view name;  // empty: an empty list element
    bool has_parameters = false;
  };
  enum class Step { element, end, malformed };

  Step next(Element& out) {
    out = {};
    skip_blanks();
    if (at_ >= value_.size()) {
      if (!started_) return Step::end;
      started_ = false;  // the element after a final comma is empty
      return Step::element;
    }
    if (value_[at_] == ',') {
      ++at_;
      started_ = true;
      return Step::element;
    }
    out.name = token();
    if (out.name.empty()) return Step::malformed;
    for (;;) {
      skip_blanks();
      if (at_ >= value_.size()) {
        started_ = false;
        return Step::element;
      }
      if (value_[at_] == ',') {
        ++at_;
        started_ = true;
        return Step::element;
      }
      if (value_[at_] != ';') return Step::malformed;
      ++at_;
      skip_blanks();
      if (token().empty()) return Step::malformed;
      skip_blanks();
      if (at_ >= value_.size() || value_[at_] != '=') return Step::malformed;
      ++at_;
      skip_blanks();
      if (!parameter_value()) return Step::malformed;
      out.has_parameters = true;
    }
  }

 private:
  void skip_blanks() {
    while (at_ < value_.size() && is_blank(value_[at_])) ++at_;
  }
  std::string_view token() {
    const std::size_t from = at_;
    while (at_ < value_.size() && is_token_char(value_[at_])) ++at_;
    return value_.substr(from, at_ - from);
  }
  // A token or a quoted string.
  bool parameter_value() {
    if (at_ < value_.size() && value_[at_] != '"') return !token().empty();
    if (at_ >= value_.size()) return false;
    ++at_;
    while (at_ < value_.size()) {
      const auto c = static_cast<unsigned char>(value_[at_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (at_ >= value_.size()) return false;
        const auto quoted = static_cast<unsigned char>(value_[at_++]);
        if (quoted < 0x20 && quoted != '\t') return false;
        if (quoted == 0x7f) return false;
        continue;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return false;
  }

  std::string_view value_;
  std::size_t at_ = 0;
  bool started_ = false;  // a comma was read: one more element follows it
};

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_hex_digit(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 `host [":" port]`, where host is an IP literal in brackets or a registered name
// (unreserved, percent-encoded and sub-delimiter characters, which takes in IPv4 addresses).
bool is_authority_without_user_info(std::string_view value) noexcept {
  std::size_t at = 0;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (const char c : value.substr(1, close - 1)) {
      if (!is_hex_digit(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    }
    at = close + 1;
  } else {
    static constexpr std::string_view kNameMarks = "-._~!$&'()*+,;=";
    while (at < value.size() && value[at] != ':') {
      const char c = value[at];
      if (c == '%') {
        if (at + 2 >= value.size() || !is_hex_digit(value[at + 1]) || !is_hex_digit(value[at + 2])) return false;
        at += 3;
        continue;
      }
      const bool alphanumeric = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alphanumeric && kNameMarks.find(c) == std::string_view::npos) return false;
      ++at;
    }
    if (at == 0) return false;  // a port with no host
  }
  if (at == value.size()) return true;
  if (value[at] != ':') return false;
  for (const char c : value.substr(at + 1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace

unsigned host_refusal(const RequestHead& head) {
  std::size_t hosts = 0;
  std::string_view value;
  for (const auto& field : head.fields) {
    if (!common::text::iequals(head.name(field), "host")) continue;
    ++hosts;
    value = head.value(field);
  }
  if (hosts == 0) return head.version >= 11 ? 400 : 0;
  if (hosts > 1) return 400;
  return value.empty() || is_authority_without_user_info(value) ? 0 : 400;
}

unsigned framing_refusal(const RequestHead& head) {
  bool has_transfer_encoding = false;
  bool has_content_length = false;
  for (const auto& field : head.fields) {
    const std::string_view name = head.name(field);
    if (common::text::iequals(name, "transfer-encoding")) has_transfer_encoding = true;
    if (common::text::iequals(name, "content-length")) has_content_length = true;
  }
  if (!has_transfer_encoding) return 0;
  // Transfer codings came with HTTP/1.1: an HTTP/1.0 message that names one has faulty framing,
  // and one that also gives a length may be read one way here and another way by a peer.
  if (head.version < 11 || has_content_length) return 400;
  std::size_t codings = 0, chunked = 0;
  bool last_is_chunked = false, chunked_has_parameters = false, other_coding = false;
  for (const auto& field : head.fields) {
    if (!common::text::iequals(head.name(field), "transfer-encoding")) continue;
    CodingList list(head.value(field));
    std::size_t in_field = 0;
    CodingList::Element element;
    for (;;) {
      const auto step = list.next(element);
      if (step == CodingList::Step::malformed) return 400;
      if (step == CodingList::Step::end) break;
      if (element.name.empty()) continue;
      ++in_field;
      ++codings;
      last_is_chunked = common::text::iequals(element.name, "chunked");
      if (last_is_chunked) {
        ++chunked;
        chunked_has_parameters = chunked_has_parameters || element.has_parameters;
      } else {
        other_coding = true;
      }
    }
    if (in_field == 0) return 400;  // a field that names no coding
  }
  // The length of the body is known only when "chunked" is applied once, last, as defined.
  if (codings == 0 || chunked != 1 || !last_is_chunked || chunked_has_parameters) return 400;
  // A coding under the chunks that this server cannot undo.
  if (other_coding) return 501;
  return 0;
}

}  // namespace vellumo::core::server::detail
