// The HTTP plug-in ("plugin:http|..."): requests the front end makes to addresses its command
// scopes allow (the table allows http and https on any host and port).
//   fetch {"clientConfig": {"method","url","headers":[[name,value]...],"data","connectTimeout",
//     "maxRedirections"}} → a request id; nothing is sent yet.
//   fetch_send {"rid"} → {"status","statusText","url","headers","rid"} once the answer's head and
//     its whole (bounded) body have arrived; redirects are followed only to allowed addresses.
//   fetch_read_body {"rid"} → the body as a list of byte values; the request is then forgotten.
//   fetch_cancel {"rid"} → null; ends a request at any stage.
// Outside input all of it: the address, method and headers are checked before anything is
// sent, a loopback server must be our own user's, every size and count is bounded, a request and its redirects finish within one time
// limit on the injectable clock, and a body nobody reads is dropped after a while.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "platform/webview/webview.h"
#include "src/app/http_scope.h"
#include "src/core/mcp/client/http_transport.h"
#include "src/gen/permissions.h"
#include "utils/http_client/http_client.h"

namespace vellumo::app {

struct HttpFetchLimits {
  std::size_t url_bytes = 8 * 1024;
  std::size_t method_bytes = 16;
  std::size_t header_count = 100;
  std::size_t header_bytes = 64 * 1024;  // names and values together
  std::size_t request_body_bytes = 16 * 1024 * 1024;
  std::size_t response_body_bytes = 16 * 1024 * 1024;
  std::size_t open_requests = 16;
  std::uint32_t redirections = 10;  // the most followed, whatever the call asks
  std::chrono::milliseconds total_time{120'000};
  std::chrono::milliseconds connect_time{30'000};
  // An answered request whose body is not read within this is forgotten.
  std::chrono::milliseconds unread_body_time{120'000};
};

struct HttpPluginEnvironment {
  // Made on the plug-in's executor when none is given.
  std::shared_ptr<utils::http_client::HttpClient> client;
  // Who owns a loopback server's end (the kernel's socket tables when none): a request goes out
  // to a loopback address only when the server there belongs to our own user.
  core::mcp::client::LoopbackPeerUid peer_uid;
  const common::Clock* clock = &common::system_clock();
  HttpFetchLimits limits;
};

// The plug-in named "http"; its requests run on `executor`.
platform::webview::Plugin http_plugin(const gen::ResolvedPermissions& permissions,
                                      boost::asio::any_io_executor executor, HttpPluginEnvironment environment);

}  // namespace vellumo::app
