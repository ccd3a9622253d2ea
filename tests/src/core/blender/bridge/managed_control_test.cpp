// The managed control channel's checks by table, its line limits against the fake, and the
// managed requests' answers when the link is cut or the owner is gone.
#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "src/core/blender/bridge/managed_requests.h"
#include "src/core/logging/handled_report.h"
#include "tests/fakes/blender_extension/fake_blender_extension.h"

namespace vellumo::core::blender {
namespace {

using Fake = tests::fakes::FakeBlenderExtension;
using FakeJson = nlohmann::json;

Json health_answer() {
  return Json::parse(R"({"status":"success","result":{"managed":true,"op":"health","protocol":"1.0.0",
    "capabilities":["managed_ops_v1"],"instance":"0f8fad5b-d9cb-469f-a165-70867728950e","issued":3,
    "scene_epoch":1,"active_count":0,"process_id":42}})");
}

TEST(ManagedControlChecks, HealthAnswersByTable) {
  struct Case {
    const char* pointer;
    Json value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/result/managed", false, false},
      {"/result/op", "status", false},
      {"/result/protocol", "1.0.1", false},
      {"/result/capabilities", Json::array({"managed_plugin_ops_v1"}), false},
      {"/result/instance", "not-a-uuid", false},
      {"/result/active_count", -1, false},
      {"/result/process_id", 0, true},
      {"/result/process_id", 4294967296ull, true},
      {"/result/process_id", "42", true},
  };
  for (const auto& c : cases) {
    Json answer = health_answer();
    answer[Json::json_pointer(c.pointer)] = c.value;
    auto health = parse_bridge_health(answer, true);
    EXPECT_EQ(health.has_value(), c.accepted) << c.pointer;
    if (health) { EXPECT_FALSE(health->process_id.has_value()) << c.pointer; }
  }
  auto health = parse_bridge_health(health_answer(), true);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->process_id, 42u);
}

TEST(ManagedControlChecks, OperationRepliesAndRequests) {
  auto health = *parse_bridge_health(health_answer(), true);
  const ManagedTicket ticket{health.instance, 2};
  const std::string command = R"({"type":"execute_code","params":{}})";
  const ManagedControlRequest submit = ControlSubmit{ticket, command, sha256_hex(command)};
  Json error_reply = {{"status", "error"}, {"result", {{"managed", true}, {"op", "operation_submit"}}}};
  EXPECT_TRUE(check_operation_reply(error_reply, submit, health).has_value());
  Json success_reply = error_reply;
  success_reply["status"] = "success";
  EXPECT_FALSE(check_operation_reply(success_reply, submit, health).has_value());
  Json big = {{"status", "success"},
              {"result",
               {{"managed", true}, {"op", "submit"}, {"ticket", ticket.text()}, {"state", "terminal"},
                {"response", {{"status", "success"}, {"message", std::string(200000 * 1, 'x')}}}}}};
  EXPECT_TRUE(check_operation_reply(big, submit, health).has_value());
  std::string accents;
  for (int i = 0; i < 200000; ++i) accents += "\xc3\xa9";
  big["result"]["response"]["message"] = accents;
  EXPECT_EQ(check_operation_reply(big, submit, health).error(), ManagedControlErrorKind::ResponseTooLarge);

  std::string four_byte_key;
  for (int i = 0; i < 200; ++i) four_byte_key += "\xf0\x9f\x99\x82";
  EXPECT_TRUE(validate_managed_request(ControlReserve{four_byte_key, "execute_code", std::string(64, 'a')}));
  EXPECT_FALSE(validate_managed_request(ControlReserve{four_byte_key + "\xf0\x9f\x99\x82", "execute_code", std::string(64, 'a')}));
  EXPECT_FALSE(validate_managed_request(ControlReserve{"k", "execute_code", std::string(64, 'A')}));
  EXPECT_FALSE(validate_managed_request(ControlSubmit{ticket, command, std::string(64, 'a')}));
}

class ManagedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.start();
    settings.port = fake.port();
    connection = std::make_shared<SharedBlenderConnection>(true, settings);
  }
  void TearDown() override {
    runtime.shutdown();
    // The connection's kept socket belongs to the runtime's context: it goes while the context
    // still exists.
    connection.reset();
    fake.stop();
  }
  Json managed(records::ManagedAction action) {
    return runtime.block_on(handle_blender_managed_request(*connection, action));
  }
  ControlResult_ health_exchange() {
    ManagedTransportConfig config;
    config.settings = settings;
    DeliveryProgress progress;
    return runtime.block_on(managed_health_exchange(config, progress, nullptr, std::nullopt));
  }

  // Declared first, so that it ends last: everything below may hold its sockets and timers.
  common::async::Runtime runtime{2};
  Fake fake;
  BlenderConnection settings;
  SharedConnection connection;
  logging::ScopedRecordingSink reports;
};

TEST_F(ManagedLink, ReplyLineLimitsAndTheLineFeed) {
  const std::string reply = health_answer().dump();
  auto padded = [&](std::size_t total) { return reply + std::string(total - reply.size() - 1, ' ') + "\n"; };
  fake.set_handler("bridge_health", [&](const FakeJson&) { return Fake::Action::raw(padded(kMaxControlReplyLine)); });
  EXPECT_TRUE(health_exchange().has_value());
  fake.set_handler("bridge_health", [&](const FakeJson&) { return Fake::Action::raw(padded(kMaxControlReplyLine + 1)); });
  auto over = health_exchange();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ManagedControlErrorKind::ResponseTooLarge);
  fake.set_handler("bridge_health", [&](const FakeJson&) {
    auto action = Fake::Action::raw(reply);
    action.close_after = true;
    return action;
  });
  auto unterminated = health_exchange();
  ASSERT_FALSE(unterminated.has_value());
  EXPECT_EQ(unterminated.error().kind, ManagedControlErrorKind::InvalidResponse);
  EXPECT_EQ(unterminated.error().bridge_error.message, "managed_control_InvalidResponse");
  EXPECT_EQ(unterminated.error().bridge_error.delivery_phase, DeliveryPhase::handshake);
}

TEST_F(ManagedLink, ACutAfterTheSubmitLineIsUncertainAndTheOperationIsKept) {
  const std::string command = R"({"type":"execute_code","params":{"code":"x"}})";
  const std::string digest = sha256_hex(command);
  auto reserved = managed(records::ManagedReserve{"k", "execute_code", digest});
  ASSERT_EQ(reserved["status"], "success") << reserved.dump();
  const std::string ticket = reserved["result"]["ticket"];
  fake.set_handler("operation_submit", [](const FakeJson&) { return Fake::Action::close(); });
  auto cut = managed(records::ManagedSubmit{ticket, command, digest});
  EXPECT_EQ(cut["message"], "managed_operation_uncertain");
  EXPECT_EQ(cut["result"]["outcome"], "unknown");
  EXPECT_EQ(connection->managed.owned.state, OwnedOperation::State::Ticketed);
  EXPECT_EQ(connection->managed.owned.ticket->text(), ticket);
}

TEST_F(ManagedLink, ATicketOfAnExitedInstanceAnswersWithoutTraffic) {
  const std::string instance = "0f8fad5b-d9cb-469f-a165-70867728950e";
  connection->managed.exited_instances.push_back(instance);
  const int before = fake.connections();
  auto answer = managed(records::ManagedStatus{instance + ":1"});
  EXPECT_EQ(answer["message"], "managed_owner_exited");
  EXPECT_EQ(answer["result"]["owner_alive"], false);
  EXPECT_EQ(fake.connections(), before);
}

TEST_F(ManagedLink, AnOwnerProvenGoneIsForgottenAndTheNewInstancePinned) {
  const std::string old_instance = "0f8fad5b-d9cb-469f-a165-70867728950e";
  connection->managed.pinned_instance = old_instance;
  connection->managed.owner_pid = 4242;
  connection->pid_is_alive = [](std::uint32_t) { return OwnerLiveness::Exited; };
  auto reply = runtime.block_on(execute_blender_command(*connection, BlenderCommand{"get_scene_info", records::Value::object()}));
  EXPECT_EQ(reply.status, "success");
  EXPECT_EQ(connection->managed.pinned_instance, fake.instance());
  ASSERT_EQ(connection->managed.exited_instances.size(), 1u);
  EXPECT_EQ(connection->managed.exited_instances.front(), old_instance);
}

}  // namespace
}  // namespace vellumo::core::blender
