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

}  // namespace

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
