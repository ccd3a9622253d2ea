// The HTTP/1.1 request reader of the local server: Beast's request grammar delivering the head
// into storage a connection reuses from request to request, and the body into whatever buffer
// the reader names. Internal to the server component.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestrine/base/memory/reused_list.h"
#include "kestrine/base/memory/reused_room.h"
#include "kestrine/base/memory/sanitizer_heap.h"

namespace vellumo::core::server::detail {

namespace beast = boost::beast;

// The head of the request being read, in storage that keeps its capacity between requests. What
// that storage holds past the head (an earlier, longer head's bytes) is poisoned between changes
// where AddressSanitizer is compiled in, and where the sanitizer watches the heap each head's
// storage is its own (reused_list.h): a read past the head's end is reported.
struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string text;  // method, target, then each field's name and value, back to back
  std::size_t method_length = 0, target_length = 0;
  int version = 11;  // 10 for HTTP/1.0
  struct Field {
    std::size_t name_at, name_length, value_at, value_length;
  };
  kestrine::base::ReusedList<Field> fields;

  RequestHead() = default;
  RequestHead(const RequestHead&) = delete;
  RequestHead& operator=(const RequestHead&) = delete;
  ~RequestHead() { kestrine::base::open_room(text); }

  // Starts the next head in this storage: its method and target.
  void start(boost::beast::http::verb verb, std::string_view verb_text, std::string_view request_target,
             int http_version) {
    kestrine::base::open_room(text);
    if (kestrine::base::address_sanitizer_watches_heap()) {
      std::string().swap(text);
    } else {
      text.clear();
    }
    fields.clear();
    method = verb;
    version = http_version;
    text.append(verb_text);
    text.append(request_target);
    method_length = verb_text.size();
    target_length = request_target.size();
    kestrine::base::close_room(text);
  }
  // One field of the head (or of a chunked body's trailer, which follows it).
  void add_field(std::string_view name, std::string_view value) {
    kestrine::base::open_room(text);
    fields.push_back(Field{text.size(), name.size(), text.size() + name.size(), value.size()});
    text.append(name);
    text.append(value);
    kestrine::base::close_room(text);
  }
  std::string_view method_text() const { return std::string_view(text).substr(0, method_length); }
  std::string_view target() const { return std::string_view(text).substr(method_length, target_length); }
  std::string_view path() const {
    std::string_view t = target();
    return t.substr(0, t.find('?'));
  }
  std::string_view name(const Field& f) const { return std::string_view(text).substr(f.name_at, f.name_length); }
  std::string_view value(const Field& f) const { return std::string_view(text).substr(f.value_at, f.value_length); }
};

// The refusal a head's body framing calls for, checked once the head is read and before any
// of the body: 0 when the body can be read exactly (no Transfer-Encoding, whose length Beast
// reads; or "chunked" applied once, last, with no other coding). Otherwise the status to answer
// before the connection closes: 501 for a coding the server cannot undo under a final "chunked",
// 400 for a list that does not parse, names no coding, leaves "chunked" out, puts it anywhere
// but last, applies it twice or with a parameter, for a Transfer-Encoding on an HTTP/1.0
// request, and for one beside a Content-Length.
unsigned framing_refusal(const RequestHead& head);

// The refusal a head's Host field calls for (RFC 9112, 3.2): 400 for an HTTP/1.1 request with
// no Host, for any request with more than one, and for a value that is not `host [":" port]`
// (a registered name, an IPv4 address or a bracketed IP literal; no user-info, no blank);
// otherwise 0. An empty value stands for a target with no authority and is taken.
unsigned host_refusal(const RequestHead& head);

// Beast's request grammar delivering the head into a `RequestHead` and the body into the buffer
// the reader names (none: the parser stops with `need_buffer`).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `header_limit` bounds the head (the server's 64 KiB); the body is unbounded here, each route
  // reads it with its own limit.
  RequestParser(RequestHead& head, std::size_t header_limit_bytes) : head_(head) {
    header_limit(static_cast<std::uint32_t>(header_limit_bytes));
    body_limit(boost::none);
  }

  void set_body_target(char* data, std::size_t size) {
    body_data_ = data;
    body_size_ = size;
    body_used_ = 0;
  }
  std::size_t body_used() const { return body_used_; }

 private:
  void on_request_impl(boost::beast::http::verb method, beast::string_view method_text, beast::string_view target,
                       int version, beast::error_code&) override {
    head_.start(method, std::string_view(method_text.data(), method_text.size()),
                std::string_view(target.data(), target.size()), version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = boost::beast::http::error::bad_version; }
  void on_field_impl(boost::beast::http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    head_.add_field(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override {
    std::size_t n = std::min(bytes.size(), body_size_ - body_used_);
    if (n > 0) std::memcpy(body_data_ + body_used_, bytes.data(), n);
    body_used_ += n;
    if (n < bytes.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code& ec) override {
    return on_body_impl(bytes, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  RequestHead& head_;
  char* body_data_ = nullptr;
  std::size_t body_size_ = 0;
  std::size_t body_used_ = 0;
};

}  // namespace vellumo::core::server::detail
