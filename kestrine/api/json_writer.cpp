#include "kestrine/api/json_writer.h"

#include <cstdio>
#include <string>

#include "common/text/utf8.h"

namespace kestrine::api {

namespace {

namespace utf8 = vellumo::common::text;

// Whether `prefix` (one to three bytes) is the start of some well-formed
// sequence: one of the smallest continuation bytes that each lead byte accepts
// second (0x80, 0x90 or 0xA0), then 0x80s, completes it.
bool begins_a_sequence(std::string_view prefix) {
  for (char second : {'\x80', '\x90', '\xA0'}) {
    for (std::size_t total = prefix.size(); total <= 4; ++total) {
      std::string candidate(prefix);
      while (candidate.size() < total) candidate.push_back(candidate.size() == 1 ? second : '\x80');
      if (utf8::is_valid_utf8(candidate)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  if (utf8::is_valid_utf8(text)) {
    return std::nullopt;
  }
  // The well-formed prefix, then the longest start of a sequence after it.
  std::size_t valid_up_to = 0;
  std::string encoded;
  utf8::for_each_code_point(text, [&](char32_t code_point) {
    encoded.clear();
    utf8::append_utf8(encoded, code_point);
    valid_up_to += encoded.size();
    return true;
  });
  const std::string_view rest = text.substr(valid_up_to);
  std::size_t begun = 0;
  while (begun < 3 && begun < rest.size() && begins_a_sequence(rest.substr(0, begun + 1))) {
    ++begun;
  }
  if (begun == rest.size()) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(begun == 0 ? 1 : begun) + " bytes from index " +
         std::to_string(valid_up_to);
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<std::uint8_t>(c);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
          out += buffer;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

ApiResult<void> write_json_string(std::string& out, std::string_view text) {
  if (auto message = utf8_error(text)) {
    return api_failure(std::move(*message));
  }
  append_json_string(out, text);
  return {};
}

}  // namespace kestrine::api
