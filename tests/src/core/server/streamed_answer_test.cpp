// Streamed answer bodies and connection take-over on both protocols of the local server: a
// test-driven producer sends chunks one at a time, and the wire shows each one as it is taken.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "tests/fakes/sanitizer_slowdown.h"
#include "tests/src/core/server/raw_clients.h"
#include "tests/src/core/server/server_test_support.h"

namespace vellumo::core::server {
namespace {

using namespace std::chrono_literals;
using testing::RawH2Client;
using testing::RawSocket;
using testing::RunningServer;
namespace websocket = boost::beast::websocket;

struct Chunk {
  std::string bytes;
};
struct Finish {};
struct Abort {};
using Step = std::variant<Chunk, Finish, Abort>;

// What the test tells the producer, and how the producer ended.
struct Script {
  common::async::Channel<Step> steps{4096};
  std::atomic<int> taken{0};  // sends that returned true
  std::promise<std::string> ended;
  std::future<std::string> ended_future = ended.get_future();

  void push(Step step) { ASSERT_TRUE(steps.try_send(std::move(step)).has_value()); }
  // How the producer ended: "gone", "send_failed", "finished", "aborted"; "" when it has not.
  std::string outcome(std::chrono::milliseconds limit = 10s) {
    return ended_future.wait_for(limit) == std::future_status::ready ? ended_future.get() : "";
  }
};

// The producer: waits for the test's next step like a relay waits for its upstream, racing the
// client's end.
asio::awaitable<void> produce(BodyWriter writer, std::shared_ptr<Script> script) {
  for (;;) {
    auto next = co_await common::async::race(writer.gone(), script->steps.receive());
    if (!next.second || !next.second->has_value()) {
      script->ended.set_value("gone");
      co_return;
    }
    Step step = std::move(**next.second);
    if (auto* chunk = std::get_if<Chunk>(&step)) {
      auto send_awaitable = writer.send(std::move(chunk->bytes));
      if (!co_await std::move(send_awaitable)) {
        script->ended.set_value("send_failed");
        co_return;
      }
      ++script->taken;
    } else if (std::holds_alternative<Finish>(step)) {
      writer.finish();
      script->ended.set_value("finished");
      co_return;
    } else {
      writer.abort();
      script->ended.set_value("aborted");
      co_return;
    }
  }
}

struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Where the producer runs: the connection's own executor unless set.
  std::optional<asio::any_io_executor> producer_executor;
  std::promise<void> taken_over;
  // When set, the route itself sends this chunk and then finishes (or aborts) the body before it
  // answers, so that the body has ended before the connection writes any of it.
  std::optional<std::pair<std::string, bool>> ended_before_answer;
  RunningServer server{context()};

  ServerContext context() {
    auto handlers = std::make_shared<RouteHandlers>();
    handlers->model_relay = [this](Request& request) -> asio::awaitable<Response> {
      Response response;
      if (request.method == "GET" && request.can_take_over) {
        response.take_over = [this](TakenConnection taken) {
          auto ws = std::make_shared<websocket::stream<ConnectionSocket>>(std::move(taken.socket));
          auto pending = std::make_shared<std::string>(std::move(taken.pending));
          auto executor = ws->get_executor();
          asio::co_spawn(
              executor,
              [ws, pending]() -> asio::awaitable<void> {
                co_await ws->async_accept(asio::buffer(*pending), asio::use_awaitable);
                boost::beast::flat_buffer message;
                co_await ws->async_read(message, asio::use_awaitable);
                ws->text(true);
                co_await ws->async_write(message.data(), asio::use_awaitable);
              },
              asio::detached);
          taken_over.set_value();
        };
        co_return response;
      }
      auto [writer, body] = make_streamed_body();
      response.headers.add("content-type", "text/event-stream");
      response.stream = body;
      if (ended_before_answer) {
        auto sending = writer.send(ended_before_answer->first);
        const bool sent = co_await std::move(sending);
        EXPECT_TRUE(sent);
        if (ended_before_answer->second) {
          writer.finish();
        } else {
          writer.abort();
        }
        co_return response;
      }
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      if (producer_executor) executor = *producer_executor;
      asio::co_spawn(executor, produce(std::move(writer), script), asio::detached);
      co_return response;
    };
    ServerContext context;
    context.handlers = handlers;
    return context;
  }
};

constexpr std::string_view kPost =
    "POST /v1/responses HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\n\r\n";

// Reads until `bytes` holds `wanted` (true) or the limit passes.
bool read_until(RawSocket& socket, std::string& bytes, std::string_view wanted,
                std::chrono::milliseconds limit = 10s * vellumo::tests::kSanitizerSlowdown) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (bytes.find(wanted) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || socket.ended()) return false;
    bytes += socket.receive(65536, left);
  }
  return true;
}

TEST(StreamedAnswerHttp1, EachChunkGoesOutChunkedBeforeTheNextIsProduced) {
  Fixture f;
  RawSocket client(f.server.port);
  ASSERT_TRUE(client.send(kPost));
  std::string bytes;
  f.script->push(Chunk{"data: one\n\n"});
  ASSERT_TRUE(read_until(client, bytes, "b\r\ndata: one\n\n\r\n")) << bytes;
  EXPECT_NE(bytes.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("transfer-encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(bytes.find("content-length"), std::string::npos);
  EXPECT_EQ(bytes.find("0\r\n\r\n"), std::string::npos);  // the producer holds the rest
  f.script->push(Chunk{std::string(70000, 'x')});
  f.script->push(Finish{});
  ASSERT_TRUE(read_until(client, bytes, "\r\n0\r\n\r\n")) << bytes.size();
  EXPECT_NE(bytes.find("11170\r\n" + std::string(70000, 'x') + "\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(f.script->outcome(), "finished");
  // The connection stays open for the next request.
  bytes.clear();
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_TRUE(read_until(client, bytes, "vellumo-local")) << bytes << client.ended();
}

// A request the client sends while a streamed answer is still being written waits in the
// connection's buffer and is answered once the stream has ended.
TEST(StreamedAnswerHttp1, ARequestSentDuringTheStreamIsAnsweredAfterIt) {
  Fixture f;
  RawSocket client(f.server.port);
  ASSERT_TRUE(client.send(kPost));
  std::string bytes;
  f.script->push(Chunk{"data: one\n\n"});
  ASSERT_TRUE(read_until(client, bytes, "b\r\ndata: one\n\n\r\n")) << bytes;
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);  // the watch of the streaming connection has read it
  f.script->push(Chunk{"data: two\n\n"});
  f.script->push(Finish{});
  ASSERT_TRUE(read_until(client, bytes, "vellumo-local")) << bytes << client.ended();
  const auto last_chunk = bytes.find("b\r\ndata: two\n\n\r\n0\r\n\r\n");
  ASSERT_NE(last_chunk, std::string::npos) << bytes;
  EXPECT_NE(bytes.find("HTTP/1.1 200", last_chunk), std::string::npos) << bytes;
  EXPECT_EQ(f.script->outcome(), "finished");
}

TEST(StreamedAnswerHttp1, AnAbortedBodyClosesWithoutTheLastChunk) {
  Fixture f;
  RawSocket client(f.server.port);
  ASSERT_TRUE(client.send(kPost));
  f.script->push(Chunk{"partial"});
  f.script->push(Abort{});
  std::string bytes;
  ASSERT_TRUE(read_until(client, bytes, "7\r\npartial\r\n"));
  std::string rest;
  ASSERT_TRUE(client.wait_closed(10s, &rest));
  bytes += rest;
  EXPECT_EQ(bytes.find("0\r\n\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(f.script->outcome(), "aborted");
}

// A body that has ended before the connection writes any of it goes out with its head: whole
// (last chunk, the connection serving the next request) when finished; when aborted, the head
// alone and the close.
TEST(StreamedAnswerHttp1, ABodyEndedBeforeTheAnswerIsWrittenWholeOrClosedWhenAborted) {
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "aborted");
    Fixture f;
    f.ended_before_answer.emplace("data: one\n\n", finished);
    RawSocket client(f.server.port);
    ASSERT_TRUE(client.send(kPost));
    std::string bytes;
    ASSERT_TRUE(read_until(client, bytes, "\r\n\r\n")) << bytes;
    EXPECT_EQ(bytes.find("HTTP/1.1 200 OK\r\n"), 0u) << bytes;
    EXPECT_NE(bytes.find("transfer-encoding: chunked\r\n"), std::string::npos) << bytes;
    if (finished) {
      ASSERT_TRUE(read_until(client, bytes, "b\r\ndata: one\n\n\r\n0\r\n\r\n")) << bytes;
      bytes.clear();
      ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
      EXPECT_TRUE(read_until(client, bytes, "vellumo-local")) << bytes << client.ended();
    } else {
      // The chunk not yet taken when the body failed is dropped with it.
      std::string rest;
      ASSERT_TRUE(client.wait_closed(10s, &rest));
      bytes += rest;
      EXPECT_EQ(bytes.find("data: one"), std::string::npos) << bytes;
      EXPECT_EQ(bytes.find("0\r\n\r\n"), std::string::npos) << bytes;
    }
  }
}

TEST(StreamedAnswerHttp1, AClientThatLeavesEndsAProducerWaitingOnASilentSource) {
  Fixture f;
  {
    RawSocket client(f.server.port);
    ASSERT_TRUE(client.send(kPost));
    f.script->push(Chunk{"first"});
    std::string bytes;
    ASSERT_TRUE(read_until(client, bytes, "5\r\nfirst\r\n"));
  }  // closed while the producer waits for its next step
  EXPECT_EQ(f.script->outcome(), "gone");
}

TEST(StreamedAnswerHttp1, AnHttp10ClientGetsTheBytesAndTheCloseEndsThem) {
  Fixture f;
  RawSocket client(f.server.port);
  ASSERT_TRUE(client.send("POST /v1/responses HTTP/1.0\r\ncontent-length: 0\r\n\r\n"));
  f.script->push(Chunk{"raw bytes"});
  f.script->push(Finish{});
  std::string rest;
  ASSERT_TRUE(client.wait_closed(10s, &rest));
  EXPECT_NE(rest.find("connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(rest.ends_with("\r\n\r\nraw bytes")) << rest;
}

// A producer with its whole body ready before the answer's head goes out (a short upstream answer
// that came in one read): what is ready is written with the head, in order, framed as usual, and
// an aborted body still gets no last chunk.
struct ReadyBodyCase {
  const char* name;
  std::vector<Step> steps;
  std::string body_on_wire;  // after the head
  bool closes;               // the connection ends (aborted) instead of serving the next request
};

class StreamedAnswerHttp1ReadyBody : public ::testing::TestWithParam<ReadyBodyCase> {};

TEST_P(StreamedAnswerHttp1ReadyBody, GoesOutWholeAndInOrder) {
  const ReadyBodyCase& c = GetParam();
  Fixture f;
  for (const Step& step : c.steps) f.script->push(step);
  RawSocket client(f.server.port);
  ASSERT_TRUE(client.send(kPost));
  std::string bytes;
  if (c.closes) {
    ASSERT_TRUE(client.wait_closed(10s, &bytes));
    const std::size_t body = bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << bytes;
    EXPECT_EQ(bytes.substr(body + 4), c.body_on_wire);
    EXPECT_EQ(f.script->outcome(), "aborted");
    return;
  }
  ASSERT_TRUE(read_until(client, bytes, "\r\n\r\n" + c.body_on_wire)) << bytes;
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK\r\n")) << bytes;
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n" + c.body_on_wire)) << bytes;
  EXPECT_EQ(f.script->outcome(), "finished");
  bytes.clear();
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_TRUE(read_until(client, bytes, "vellumo-local")) << bytes << client.ended();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedAnswerHttp1ReadyBody,
    ::testing::Values(
        ReadyBodyCase{"OneChunk", {Chunk{"data: a\n\n"}, Finish{}}, "9\r\ndata: a\n\n\r\n0\r\n\r\n", false},
        ReadyBodyCase{"ThreeChunks",
                      {Chunk{"one"}, Chunk{"two2"}, Chunk{std::string(20000, 'z')}, Finish{}},
                      "3\r\none\r\n4\r\ntwo2\r\n4e20\r\n" + std::string(20000, 'z') + "\r\n0\r\n\r\n", false},
        ReadyBodyCase{"EmptyChunksSkipped", {Chunk{""}, Chunk{"x"}, Chunk{""}, Finish{}}, "1\r\nx\r\n0\r\n\r\n",
                      false},
        ReadyBodyCase{"NoBody", {Finish{}}, "0\r\n\r\n", false},
        // More than the socket takes at once: the rest of that one write goes out as room comes.
        ReadyBodyCase{"LargerThanOneWriteTakes",
                      {Chunk{std::string(8 << 20, 'q')}, Finish{}},
                      "800000\r\n" + std::string(8 << 20, 'q') + "\r\n0\r\n\r\n", false},
        ReadyBodyCase{"ChunkThenAbort", {Chunk{"partial"}, Abort{}}, "7\r\npartial\r\n", true},
        ReadyBodyCase{"AbortAtOnce", {Abort{}}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A producer on a thread of its own races the connection for every chunk: whatever it has ready
// when the connection looks for the end goes out next, nothing is lost or reordered.
TEST(StreamedAnswerHttp1, AProducerOnAnotherThreadLosesNoChunk) {
  common::async::Runtime producer_runtime{1};
  Fixture f;
  f.producer_executor = producer_runtime.executor();
  constexpr int kChunks = 2000;
  std::string expected;
  for (int i = 0; i < kChunks; ++i) {
    std::string chunk = "c" + std::to_string(i) + ";";
    char size_line[16];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    expected += size_line + chunk + "\r\n";
    f.script->push(Chunk{std::move(chunk)});
  }
  expected += "0\r\n\r\n";
  f.script->push(Finish{});
  RawSocket client(f.server.port);
  ASSERT_TRUE(client.send(kPost));
  std::string bytes;
  ASSERT_TRUE(read_until(client, bytes, "\r\n0\r\n\r\n")) << bytes.size();
  const std::size_t body = bytes.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(bytes.substr(body + 4), expected);
  EXPECT_EQ(f.script->outcome(), "finished");
}

TEST(StreamedAnswerHttp2, ChunksGoOutAsDataFramesWithinTheWindows) {
  Fixture f;
  RawH2Client client(f.server.port);
  client.send_request(1, "POST", "/v1/responses", true);
  // The client never opens its windows: 65,535 bytes can go out, then the producer is held.
  for (int i = 0; i < 4; ++i) f.script->push(Chunk{std::string(40000, static_cast<char>('a' + i))});
  std::size_t received = 0;
  while (received < 65535) {
    auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value()) << received;
    if (frame->type == RawH2Client::kData) received += frame->payload.size();
  }
  EXPECT_EQ(received, 65535u);
  EXPECT_FALSE(client.read_frame(300ms).has_value());
  // The first chunk went out, the second is under way, the third waits in the slot: the fourth
  // send has not returned.
  EXPECT_EQ(f.script->taken.load(), 3);
  f.script->push(Finish{});
  std::string window(4, '\0');
  window[1] = '\x10';  // 1 MiB
  client.send_frame(RawH2Client::kWindowUpdate, 0, 0, window);
  client.send_frame(RawH2Client::kWindowUpdate, 0, 1, window);
  auto answer = client.read_answer(1);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.ended);
  EXPECT_FALSE(answer.headers.count("content-length"));
  EXPECT_EQ(answer.headers["content-type"], "text/event-stream");
  ASSERT_EQ(answer.body.size(), 160000u);
  EXPECT_EQ(answer.body.substr(120000), std::string(40000, 'd'));
  EXPECT_EQ(f.script->outcome(), "finished");
}

TEST(StreamedAnswerHttp2, AnAbortedBodyResetsTheStream) {
  Fixture f;
  RawH2Client client(f.server.port);
  client.send_request(1, "POST", "/v1/responses", true);
  f.script->push(Chunk{"partial"});
  f.script->push(Abort{});
  auto answer = client.read_answer(1);
  EXPECT_EQ(answer.body, "partial");
  EXPECT_FALSE(answer.ended);
  ASSERT_TRUE(answer.reset.has_value());
  EXPECT_EQ(*answer.reset, 2u);  // INTERNAL_ERROR
  EXPECT_EQ(f.script->outcome(), "aborted");
}

TEST(StreamedAnswerHttp2, AResetByTheClientEndsAProducerWaitingOnASilentSource) {
  Fixture f;
  RawH2Client client(f.server.port);
  client.send_request(1, "POST", "/v1/responses", true);
  f.script->push(Chunk{"first"});
  for (;;) {
    auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value());
    if (frame->type == RawH2Client::kData) break;
  }
  client.send_frame(RawH2Client::kRstStream, 0, 1, std::string("\0\0\0\x08", 4));  // CANCEL
  EXPECT_EQ(f.script->outcome(), "gone");
}

TEST(StreamedAnswerHttp2, AClosedConnectionEndsTheProducer) {
  Fixture f;
  {
    RawH2Client client(f.server.port);
    client.send_request(1, "POST", "/v1/responses", true);
    auto frame = client.read_frame();  // settings or headers: the stream is answered
    ASSERT_TRUE(frame.has_value());
  }
  EXPECT_EQ(f.script->outcome(), "gone");
}

TEST(TakeOver, TheRouteGetsAWorkingSocketForAWebSocket) {
  Fixture f;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), f.server.port});
  ws.handshake("127.0.0.1", "/v1/responses");
  ws.write(asio::buffer(std::string("hello")));
  boost::beast::flat_buffer echoed;
  ws.read(echoed);
  EXPECT_EQ(boost::beast::buffers_to_string(echoed.data()), "hello");
  EXPECT_EQ(f.taken_over.get_future().wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace vellumo::core::server
