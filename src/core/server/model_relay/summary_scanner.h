// The request summary's JSON scanner: one pass over a body fed in pieces split anywhere (inside
// a string, an escape, a UTF-8 sequence, a literal or a number), with no tree and no copy of the
// values it passes over. It checks the text as strictly as a JSON parser (RFC 8259 grammar,
// UTF-8, escapes and surrogate pairs; a leading UTF-8 byte-order mark is skipped), keeps its
// nesting on a bounded stack of its own (no recursion), and hands the summary each token: a
// string value as its decoded size, whether it reads as an image data URL, and its decoded text
// only when the summary asks for it. Numbers are checked for their form only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::core::server::model_relay {

// One string value as the summary sees it.
struct ScannedString {
  std::uint64_t size = 0;       // decoded bytes
  std::string_view text;        // the decoded text; empty unless the events asked for it
  bool data_url_image = false;  // the decoded text starts with "data:image/" or holds ";base64,"
};

// What the scanner reports; an event answering false ends the scan as a failure.
class SummaryEvents {
 public:
  virtual ~SummaryEvents() = default;
  virtual bool open(bool is_object) = 0;
  virtual bool close() = 0;
  virtual bool key(std::string_view key) = 0;
  // Whether the text of the string value that starts now is wanted.
  virtual bool wants_text() const = 0;
  virtual bool string(const ScannedString& value) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool null() = 0;
  virtual bool number() = 0;
  // Whether the text of the number that starts now is wanted: its end then calls `number_text`
  // with the number as written instead of `number`.
  virtual bool wants_number_text() const { return false; }
  virtual bool number_text(std::string_view) { return number(); }
};

class SummaryScanner {
 public:
  // At most `max_depth` containers are open at once; one more fails the scan. Without
  // `detect_images`, `ScannedString::data_url_image` is always false (and costs nothing).
  SummaryScanner(SummaryEvents& events, std::size_t max_depth, bool detect_images = true);

  // Scans the next piece of the text; false once the text is not JSON or an event refused (every
  // later call then answers false too).
  bool feed(std::string_view piece);
  // Whether everything fed was exactly one JSON value (surrounded by white space only).
  bool finish();

 private:
  enum class State : std::uint8_t {
    start,
    bom_bb,
    bom_bf,
    value,
    value_or_end,
    key_or_end,
    key,
    colon,
    after_value,
    string,
    escape,
    unicode,
    low_backslash,
    low_u,
    low_unicode,
    utf8,
    literal,
    number,
    failed,
  };
  enum class Number : std::uint8_t { minus, zero, integer, dot, fraction, exponent, exponent_sign, exponent_digits };

  bool fail();
  bool value_start(unsigned char c);
  bool open(bool is_object);
  bool close(bool is_object);
  void begin_string(bool is_key);
  bool end_string();
  bool value_done();
  void take(std::string_view decoded);
  void take_code_point(std::uint32_t code_point);
  bool number_done();
  // Scans string content from `at`; returns the offset after what it used.
  std::size_t scan_string(std::string_view piece, std::size_t at);
  // One byte of a number; false when it does not belong to the number (the number then ends).
  bool number_byte(unsigned char c, bool& ended);

  SummaryEvents& events_;
  const std::size_t max_depth_;
  const bool detect_images_;
  State state_ = State::start;
  std::vector<bool> stack_;  // true: object
  // The string being read.
  bool in_key_ = false;
  bool wanted_ = false;
  std::string text_;
  std::uint64_t size_ = 0;
  std::uint8_t prefix_at_ = 0;  // bytes of "data:image/" matched so far
  bool prefix_failed_ = false;
  std::uint8_t marker_at_ = 0;  // bytes of ";base64," matched at the end so far
  bool marker_found_ = false;
  std::uint32_t hex_ = 0;
  std::uint8_t hex_count_ = 0;
  std::uint32_t high_ = 0;
  std::uint8_t utf8_left_ = 0;
  unsigned char utf8_low_ = 0x80;
  unsigned char utf8_high_ = 0xBF;
  // The literal or number being read.
  std::string_view literal_;
  std::uint8_t literal_at_ = 0;
  Number number_ = Number::minus;
  bool number_wanted_ = false;  // the number's text collects in `text_`
};

}  // namespace vellumo::core::server::model_relay
