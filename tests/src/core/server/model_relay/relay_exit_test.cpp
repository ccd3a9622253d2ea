// The WebSocket relay at application exit: the services' leg of a session the agent left is
// closed with 1001 "app_exit". The exiting flag is process-wide and never cleared, so this test
// has its own binary.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async/runtime.h"
#include "common/clock/clock.h"
#include "src/core/server/model_relay/relay_route.h"
#include "src/core/state/exit_flag.h"
#include "tests/fakes/services_api/fake_services_api.h"
#include "tests/src/core/server/server_test_support.h"

namespace vellumo::core::server::model_relay {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using tests::fakes::FakeServicesApi;

TEST(RelayExit, AnAgentGoneDuringExitClosesTheServicesLegWith1001) {
  FakeServicesApi fake;
  RelaySettings settings;
  settings.base_url = fake.base_url() + "/";
  ServerContext context;
  context.handlers = route_handlers_with_relay(RouteHandlers{}, settings);
  server::testing::RunningServer server(std::move(context));

  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  boost::system::error_code error;
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port}, error);
  ASSERT_FALSE(error) << error.message();
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set("x-api-key", "sk-agent-own");
    request.set("x-vellumo-turn-id", "turn-exit");
  }));
  ws.handshake("127.0.0.1", "/v1/responses", error);
  ASSERT_FALSE(error) << error.message();
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(R"({"type":"response.create"})")), error);
  boost::beast::flat_buffer buffer;
  ws.read(buffer, error);
  ASSERT_FALSE(error) << error.message();

  state::mark_application_exiting();
  ws.next_layer().close();  // gone without a closing handshake

  for (int i = 0; i < 200 && fake.ws_closes().empty(); ++i) std::this_thread::sleep_for(25ms);
  const auto closes = fake.ws_closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0], (std::pair<unsigned, std::string>{1001, "app_exit"}));
}

}  // namespace
}  // namespace vellumo::core::server::model_relay
