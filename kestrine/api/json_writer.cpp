#include "kestrine/api/json_writer.h"

#include <cstdio>

namespace kestrine::api {

namespace {

// Index of the first invalid byte and the length of the invalid sequence (0 when
// the input ends inside a sequence); none when the text is valid.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
    }
    if (width == 0) {
      return Utf8Fault{i, 1};
    }
    if (i + 1 >= n) {
      return Utf8Fault{i, 0};
    }
    std::uint8_t second = bytes[i + 1];
    bool second_ok;
    if (width == 2) {
      second_ok = cont(second);
    } else if (width == 3) {
      if (first == 0xE0) {
        second_ok = second >= 0xA0 && second <= 0xBF;
      } else if (first == 0xED) {
        second_ok = second >= 0x80 && second <= 0x9F;
      } else {
        second_ok = cont(second);
      }
    } else {
      if (first == 0xF0) {
        second_ok = second >= 0x90 && second <= 0xBF;
      } else if (first == 0xF4) {
        second_ok = second >= 0x80 && second <= 0x8F;
      } else {
        second_ok = cont(second);
      }
    }
    if (!second_ok) {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) {
        return Utf8Fault{i, 0};
      }
      if (!cont(bytes[i + k])) {
        return Utf8Fault{i, k};
      }
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return !find_utf8_fault(text).has_value(); }

std::optional<std::string> utf8_error(std::string_view text) {
  auto fault = find_utf8_fault(text);
  if (!fault) {
    return std::nullopt;
  }
  if (fault->error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault->error_len) + " bytes from index " +
         std::to_string(fault->valid_up_to);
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
