// Feeds arbitrary bytes, split at a point the input chooses, to the local server's HTTP/1.1
// request reader with a small body buffer, as a connection does: the head it reports must lie
// within its storage, the body it delivers must never pass the buffer it was given, and the
// check of the head's body framing answers one of its statuses.
// Beast's parser trips a false uninitialised-value warning of g++ under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "src/core/server/http1_request_reader.h"

using namespace vellumo::core::server::detail;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestHead head;
  std::string pending;
  char body[7];
  std::size_t offered = 0;
  for (int request = 0; request < 4; ++request) {
    RequestParser parser(head, 1024);
    for (int step = 0; step < 10000 && !parser.is_done(); ++step) {
      if (pending.empty() || step % 3 == 2) {
        if (offered >= input.size()) return 0;
        std::size_t n = std::min<std::size_t>(split == 0 ? input.size() : split, input.size() - offered);
        pending.append(input.substr(offered, n));
        offered += n;
      }
      boost::beast::error_code ec;
      parser.set_body_target(body, sizeof body);
      std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      if (used > pending.size() || parser.body_used() > sizeof body) std::abort();
      pending.erase(0, used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) continue;
      if (ec) return 0;
      if (parser.is_header_done()) {
        if (head.method_length + head.target_length > head.text.size()) std::abort();
        for (const auto& field : head.fields)
          if (field.value_at + field.value_length > head.text.size()) std::abort();
        (void)head.path();
        const unsigned refused = framing_refusal(head);
        if (refused != 0 && refused != 400 && refused != 501) std::abort();
      }
    }
  }
  return 0;
}
