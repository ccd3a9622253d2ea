// The bridge's side of the Blender services and the set-up step that registers the shared
// connection with the scene-preview states.
#include "src/core/blender/bridge/bridge_services.h"

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "platform/webview/webview.h"
#include "src/core/blender/bridge/connection_state.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::core::blender {
namespace {

TEST(BridgeServices, SetUpRegistersTheConnectionAndTheScenePreviewStatesAndWiresTheProbe) {
  set_blender_services({});
  set_bridge_process_services({});
  platform::webview::Application app{platform::webview::ApplicationConfig{}};
  ASSERT_TRUE(register_blender_connection(app).has_value());
  auto connection = registered_blender_connection(app);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->managed.enabled);
  ASSERT_NE(app.try_state<ScenePreviewFlag>(), nullptr);
  EXPECT_FALSE(app.try_state<ScenePreviewFlag>()->flag->load());
  ASSERT_NE(app.try_state<ScenePreviewQueue>(), nullptr);
  EXPECT_TRUE(app.try_state<ScenePreviewQueue>()->entries->items.empty());
  // Each list is a new one: nothing is shared between two of them.
  auto first = new_shared_empty_list();
  auto second = new_shared_empty_list();
  first->items.emplace_back("x");
  EXPECT_TRUE(second->items.empty());

  // The owner liveness goes through the process side: NotRunning reads as Exited.
  EXPECT_EQ(connection->pid_is_alive(12), OwnerLiveness::Unknown);
  BridgeProcessServices process;
  process.pid_is_alive = [](std::uint32_t) { return PidLiveness::NotRunning; };
  set_bridge_process_services(process);
  EXPECT_EQ(connection->pid_is_alive(12), OwnerLiveness::Exited);
  set_bridge_process_services({});

  const auto endpoint = BlenderConnection::default_settings();
  EXPECT_EQ(default_bridge_settings().host, endpoint.host);
  EXPECT_EQ(default_bridge_settings().port, endpoint.port);

  tests::fakes::FakeBlenderExtension fake;
  fake.start();
  common::async::Runtime runtime{1};
  BridgeSettings settings;
  settings.port = fake.port();
  EXPECT_TRUE(runtime.block_on(probe_bridge(blender_services(), settings)).has_value());
  EXPECT_EQ(fake.handshakes(), 0);  // reachability only
  fake.stop();
  auto refused = runtime.block_on(probe_bridge(blender_services(), settings));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Cannot reach Blender at 127.0.0.1:")) << refused.error();
  runtime.shutdown();
  set_blender_services({});
}

TEST(BridgeServices, ConnectLimitRoundsUpToWholeSeconds) {
  BridgeSettings settings;
  settings.connect_timeout = std::chrono::milliseconds(1500);
  EXPECT_EQ(bridge_connection_for(settings).connect_timeout_secs, 2u);
  settings.connect_timeout = std::chrono::milliseconds(0);
  EXPECT_EQ(bridge_connection_for(settings).connect_timeout_secs, 1u);
}

}  // namespace
}  // namespace vellumo::core::blender
