// Spellings of a request body's Transfer-Encoding, each with what RFC 9112 lets a server that
// undoes only "chunked" do with it, and the bytes that send one such request with a second one
// pipelined behind it. Shared by the local server's tests and the program's end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vellumo::tests::http1_framing {

// What one element of a coding list is, whatever its spelling.
enum class Kind {
  chunked,             // "chunked" in any letter case
  chunked_parameters,  // "chunked" with a parameter (none is defined for it)
  other,               // a well-formed coding other than chunked: known (gzip) or not (xchunked)
  malformed,           // not a coding's syntax
  empty,               // an empty list element
};

struct Element {
  std::string text;
  Kind kind;
};

struct FramingCase {
  std::string name;                          // printable
  std::vector<std::string> field_names;      // one per Transfer-Encoding field
  std::vector<std::string> field_values;     // as sent (obs-folds included)
  std::vector<std::vector<Kind>> field_kinds;  // the kinds of each field's elements
  enum class Length { none, before, after } content_length = Length::none;
  bool http10 = false;
};

// The model: 0 when the request is served (the body read as chunks), else the status of the
// refusal, after which the connection ends. The rules, in their order:
//  - Transfer-Encoding on HTTP/1.0, or beside a Content-Length: the length is not known: 400;
//  - a field that does not parse as a list of codings, or that names none: 400;
//  - "chunked" not exactly once, not last, or with a parameter: the length is not known: 400;
//  - any other coding under the final "chunked": the server cannot undo it: 501.
inline unsigned expected_refusal(const FramingCase& c) {
  if (c.field_kinds.empty()) return 0;
  if (c.http10 || c.content_length != FramingCase::Length::none) return 400;
  std::vector<Kind> list;
  for (const auto& kinds : c.field_kinds) {
    bool names_one = false;
    for (Kind kind : kinds) {
      if (kind == Kind::malformed) return 400;
      if (kind == Kind::empty) continue;
      names_one = true;
      list.push_back(kind);
    }
    if (!names_one) return 400;
  }
  int chunked = 0;
  bool other = false;
  for (Kind kind : list) {
    if (kind == Kind::chunked_parameters) return 400;
    if (kind == Kind::chunked) ++chunked;
    if (kind == Kind::other) other = true;
  }
  if (chunked != 1 || list.back() != Kind::chunked) return 400;
  return other ? 501 : 0;
}

inline std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

// Every case: single elements in each spelling, lists of two and three, their separators
// (comma, blanks, tabs, a line fold after a comma or before the first element), the list split
// over two fields, the field name's letter case, a Content-Length before or after, HTTP/1.0;
// and two controls without Transfer-Encoding.
inline std::vector<FramingCase> framing_cases() {
  const std::vector<Element> singles = {
      {"chunked", Kind::chunked},
      {"Chunked", Kind::chunked},
      {"CHUNKED", Kind::chunked},
      {"cHuNkEd", Kind::chunked},
      {"chunked;q=1", Kind::chunked_parameters},
      {"chunked ; a=\"b\"", Kind::chunked_parameters},
      {"gzip", Kind::other},
      {"GZip", Kind::other},
      {"deflate", Kind::other},
      {"compress", Kind::other},
      {"identity", Kind::other},
      {"x-gzip", Kind::other},
      {"xchunked", Kind::other},
      {"chunkedx", Kind::other},
      {"gzip;level=9", Kind::other},
      {"foo;a=\"b,c\"", Kind::other},
      {"chu nked", Kind::malformed},
      {"chun\r\n ked", Kind::malformed},
      {"\"chunked\"", Kind::malformed},
      {"chunked;", Kind::malformed},
      {"chunked/1.1", Kind::malformed},
      {"gzip;=1", Kind::malformed},
      {"chunked=1", Kind::malformed},
      {"gzip;a=\"b", Kind::malformed},
      {"", Kind::empty},
  };
  const std::vector<Element> pairs_of = {
      {"chunked", Kind::chunked},        {"CHUNKED", Kind::chunked}, {"gzip", Kind::other},
      {"xchunked", Kind::other},         {"identity", Kind::other},  {"chunked;q=1", Kind::chunked_parameters},
      {"chu nked", Kind::malformed},     {"", Kind::empty},
  };
  const std::vector<Element> triples_of = {{"chunked", Kind::chunked}, {"gzip", Kind::other}, {"", Kind::empty}};
  const std::vector<std::string> separators = {",", ", ", " ,\t", ",\r\n ", ", ,"};
  const std::vector<std::string> names = {"Transfer-Encoding", "transfer-encoding", "TRANSFER-ENCODING"};

  std::vector<std::vector<Element>> lists;
  for (const auto& a : singles) lists.push_back({a});
  for (const auto& a : pairs_of)
    for (const auto& b : pairs_of) lists.push_back({a, b});
  for (const auto& a : triples_of)
    for (const auto& b : triples_of)
      for (const auto& c : triples_of) lists.push_back({a, b, c});

  std::vector<FramingCase> cases;
  std::size_t counter = 0;
  auto field_of = [](const std::vector<Element>& part, const std::string& separator, bool leading_fold) {
    std::string value = leading_fold ? "\r\n " : "";
    std::vector<Kind> kinds;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (i > 0) {
        value += separator;
        // ", ," holds an empty element of its own.
        if (separator == ", ,") kinds.push_back(Kind::empty);
      }
      value += part[i].text;
      kinds.push_back(part[i].kind);
    }
    return std::make_pair(value, kinds);
  };
  auto add = [&](const std::vector<std::vector<Element>>& parts, const std::string& separator, bool leading_fold,
                 FramingCase::Length length, bool http10) {
    FramingCase c;
    c.content_length = length;
    c.http10 = http10;
    for (const auto& part : parts) {
      auto [value, kinds] = field_of(part, separator, leading_fold);
      c.field_names.push_back(names[counter++ % names.size()]);
      c.field_values.push_back(value);
      c.field_kinds.push_back(kinds);
    }
    for (std::size_t i = 0; i < c.field_values.size(); ++i) {
      c.name += (i == 0 ? "" : " + ") + c.field_names[i] + ": [" + printable(c.field_values[i]) + "]";
    }
    if (length == FramingCase::Length::before) c.name = "content-length, " + c.name;
    if (length == FramingCase::Length::after) c.name += ", content-length";
    if (http10) c.name = "HTTP/1.0 " + c.name;
    cases.push_back(std::move(c));
  };
  for (const auto& list : lists) {
    for (const auto& separator : separators) {
      if (list.size() == 1 && separator != ",") continue;  // a single element has no separator
      add({list}, separator, false, FramingCase::Length::none, false);
      if (list.size() > 2 || (list.size() == 2 && separator == separators.front())) {
        // The same list over two fields: the first element, then the rest.
        add({{list.front()}, {list.begin() + 1, list.end()}}, separator, false, FramingCase::Length::none, false);
      }
    }
    if (list.size() <= 2) {
      add({list}, ", ", true, FramingCase::Length::none, false);
      add({list}, ", ", false, FramingCase::Length::before, false);
      add({list}, ", ", false, FramingCase::Length::after, false);
      add({list}, ", ", false, FramingCase::Length::none, true);
    }
  }
  FramingCase length_only;
  length_only.name = "content-length alone";
  length_only.content_length = FramingCase::Length::before;
  cases.push_back(length_only);
  FramingCase old_keep_alive = length_only;
  old_keep_alive.name = "HTTP/1.0 keep-alive, content-length alone";
  old_keep_alive.http10 = true;
  cases.push_back(old_keep_alive);
  return cases;
}

// The case's request to `target` with `headers` (whole lines, each ending in CRLF) and `body`:
// sent in chunks when it has a Transfer-Encoding (a Content-Length beside it counts those
// bytes), else with its length; then a pipelined GET /health that asks for the close.
inline std::string request_bytes(const FramingCase& c, const std::string& target, const std::string& headers,
                                 const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const std::string framed =
      c.field_names.empty() ? body : std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  std::string out = "POST " + target + (c.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") + "Host: 127.0.0.1\r\n" + headers;
  if (c.http10) out += "Connection: keep-alive\r\n";
  const std::string length = "Content-Length: " + std::to_string(framed.size()) + "\r\n";
  if (c.content_length == FramingCase::Length::before) out += length;
  for (std::size_t i = 0; i < c.field_names.size(); ++i) out += c.field_names[i] + ":" + (c.field_values[i].starts_with("\r\n") ? "" : " ") + c.field_values[i] + "\r\n";
  if (c.content_length == FramingCase::Length::after) out += length;
  out += "\r\n" + framed;
  out += "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return out;
}

// The answers found in what a connection received up to its end: each one's status, its body
// read by its Content-Length.
inline std::vector<std::pair<unsigned, std::string>> answers_in(std::string bytes) {
  std::vector<std::pair<unsigned, std::string>> answers;
  while (bytes.rfind("HTTP/1.", 0) == 0) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || bytes.size() < 12) break;
    const unsigned status = static_cast<unsigned>(std::stoul(bytes.substr(9, 3)));
    std::string head = bytes.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 18));
    }
    answers.emplace_back(status, bytes.substr(end + 4, length));
    bytes.erase(0, std::min(bytes.size(), end + 4 + length));
  }
  if (!bytes.empty()) answers.emplace_back(0, bytes);  // something that is no answer
  return answers;
}

// Sends `bytes` on a new loopback connection to `port` and reads until the server ends it (or
// `limit` passes: then the text ends with "[still open]").
inline std::string exchange_until_closed(std::uint16_t port, const std::string& bytes,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "[no connection]";
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      received += "[still open]";
      break;
    }
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

}  // namespace vellumo::tests::http1_framing
