// The answer an HTTP/1.1 connection writes, rendered into storage the connection keeps from
// request to request. Internal to the server component.
#pragma once

#include <string>

#include "kestrine/base/memory/reused_room.h"
#include "src/core/server/http_message.h"

namespace vellumo::core::server::detail {

// The answer being written, in storage that keeps its capacity between answers, so that a run of
// answers on a keep-alive connection costs the allocations of the longest one. What that storage
// holds past the answer (an earlier, longer answer's bytes) is poisoned between renderings where
// AddressSanitizer is compiled in, and where the sanitizer watches the heap each answer's storage
// is its own (reused_room.h, sanitizer_heap.h): a read past the answer's end is reported, and so
// is a read of an earlier answer through a view kept past the next rendering. `text` is changed
// only by `render`.
struct AnswerText {
  std::string text;

  AnswerText() = default;
  AnswerText(const AnswerText&) = delete;
  AnswerText& operator=(const AnswerText&) = delete;
  ~AnswerText() { kestrine::base::open_room(text); }

  // Replaces the answer with `response` on the wire: status line, the route's fields, the length
  // (except for a status that has no body; none for a streamed body, announced as chunked unless
  // `chunked` is false), `connection: close` unless `keep_alive`, and the body unless the request
  // was HEAD or the body is streamed.
  void render(const Response& response, bool keep_alive, bool head_request, bool chunked = true);
};

}  // namespace vellumo::core::server::detail
