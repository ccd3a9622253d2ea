/*
 * Runs the trace route as a coroutine on a local io_context and compares its answers with a table
 * of expected statuses. The route is built from two callbacks: one accepts or refuses a token's
 * digest, the other receives the parsed JSON along with that digest. Every table row becomes a
 * request that runs to completion before the next, and body and content type must be the same
 * whatever the status. A counter and a digest captured by reference then show which requests got
 * as far as the ingest callback.
 */
#include "src/core/server/vudod_otel_route.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vellumo::core::server {
namespace {

// The 401 rows each break one property of this value: its case, its length (63 or 65) or its
// letter.
const std::string kToken(64, 'a');

struct Call {
  std::map<std::string, std::string> headers;
  std::string body;
  unsigned status;
};

TEST(VudodOtelRoute, AnswersEmptyJsonWithTheRightStatus) {
  int ingested = 0;
  Digest seen{};
  // The check sees a digest, so the route has to hash the header value before it asks.
  auto route = make_vudod_otel_traces_route([](const Digest& d) { return d == sha256_digest(kToken); },
                                            [&](const nlohmann::json&, const Digest& d) {
                                              ++ingested;
                                              seen = d;
                                            });
  const std::string ok_body = R"({"resourceSpans":[]})";
  std::string upper(64, 'A');
  std::vector<Call> calls = {
      {{{"content-type", "application/json"}}, ok_body, 401},
      {{{"x-vellumo-vudod-otel", upper}, {"content-type", "application/json"}}, ok_body, 401},
      {{{"x-vellumo-vudod-otel", std::string(63, 'a')}, {"content-type", "application/json"}}, ok_body, 401},
      {{{"x-vellumo-vudod-otel", std::string(65, 'a')}, {"content-type", "application/json"}}, ok_body, 401},
      {{{"x-vellumo-vudod-otel", std::string(64, 'b')}, {"content-type", "application/json"}}, ok_body, 401},
      {{{"x-vellumo-vudod-otel", kToken}}, ok_body, 415},
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "Application/JSON"}}, ok_body, 415},
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "text/plain"}}, ok_body, 415},
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "application/json"}}, "", 400},
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "application/json"}}, "{", 400},
      // Nesting past the reader's limit and a repeated key are refused before the ingest sees them.
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "application/json"}}, std::string(129, '[') + std::string(129, ']'), 400},
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "application/json"}}, R"({"a":1,"a":2})", 400},
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "application/json"}}, std::string(kTraceBodyLimit + 1, ' '), 413},
      {{{"x-vellumo-vudod-otel", kToken}, {"content-type", "application/json; charset=utf-8"}}, ok_body, 200},
  };
  boost::asio::io_context io;
  for (const auto& c : calls) {
    Request request;
    request.method = "POST";
    request.target = "/v1/vudod-otel-traces";
    for (const auto& [n, v] : c.headers) request.headers.add(n, v);
    request.body = std::make_shared<StringBodySource>(c.body);
    auto future = boost::asio::co_spawn(io, route(request), boost::asio::use_future);
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once and future.get() would wait forever.
    io.restart();
    io.run();
    Response response = future.get();
    EXPECT_EQ(response.status, c.status) << c.body.substr(0, 20);
    EXPECT_EQ(response.body, "{}");
    EXPECT_EQ(*response.headers.find("content-type"), "application/json");
  }
  // Of the fourteen rows only the last, with a charset parameter, gets through.
  EXPECT_EQ(ingested, 1);
  EXPECT_EQ(seen, sha256_digest(kToken));

  // A body of exactly the limit is accepted.
  Request request;
  request.method = "POST";
  request.headers.add("x-vellumo-vudod-otel", kToken);
  request.headers.add("content-type", "application/json");
  // Leading spaces are valid JSON whitespace, so limit - 2 of them plus the two bytes of "{}" hit
  // the limit exactly and leave size as the only thing tested.
  request.body = std::make_shared<StringBodySource>(std::string(kTraceBodyLimit - 2, ' ') + "{}");
  auto future = boost::asio::co_spawn(io, route(request), boost::asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(future.get().status, 200u);
}

}  // namespace
}  // namespace vellumo::core::server
