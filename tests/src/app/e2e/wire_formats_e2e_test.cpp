// The real program's local server, spoken to as an outside client would: every spelling of a
// body's framing is read exactly or refused with the connection's end, and the MCP endpoint
// gives every request id back as its client wrote it.
#include <cstdio>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/src/app/e2e/e2e_harness.h"
#include "tests/support/http1_framing_cases.h"
#include "tests/support/jsonrpc_id_cases.h"

namespace {

namespace framing = vellumo::tests::http1_framing;
namespace ids = vellumo::tests::jsonrpc_ids;

// The program with external agents turned on: its local server's port and the token.
struct ExternalAgentsOn {
  // Stays 0 when no port was found, which each test rules out before it sends a request.
  std::uint16_t port = 0;
  // Left empty when the rotation gave no usable answer, so an empty token means the call failed,
  // not that none is needed.
  std::string token;
};

// Adds no state to the end-to-end fixture. Each test starts its own Program, opens a channel,
// takes port and token from it, and ends with SIGTERM and an exit status of 0.
class WireFormats : public VellumoEndToEnd {
 protected:
  // Reports no failure itself: whatever could not be had keeps its default, so a caller has to
  // check both fields before using them.
  ExternalAgentsOn turn_external_agents_on(Connection& connection) {
    ExternalAgentsOn on;
    on.port = local_server_port_of(connection);
    auto rotated = connection.call(2, "external_agent_rotate_token", json::object());
    // The order matters: the reply is looked into only if there is one, and the result is
    // converted only if it is a string, since the JSON library throws on converting another type.
    if (rotated && (*rotated)["ok"] == true && (*rotated)["result"].is_string()) on.token = (*rotated)["result"];
    return on;
  }

  // An MCP request that closes its connection, authorised with the program's token.
  static std::string mcp_post(const ExternalAgentsOn& on, const std::string& body) {
    // The length is counted in bytes, not characters, so an id outside ASCII is still framed
    // correctly. The 40-byte body {"jsonrpc":"2.0","id":1,"method":"ping"} gets Content-Length:
    // 40.
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + on.token +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

// A served case must yield two answers on one connection, the ping's and then one that reports
// status ok. The second shows that the body's end was found exactly, as bytes left over or taken
// too many would spoil what follows. A refused case must yield one answer and no more.
TEST_F(WireFormats, EveryBodyFramingIsReadExactlyOrRefusedAndTheConnectionEnds) {
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const ExternalAgentsOn on = turn_external_agents_on(*connection);
  ASSERT_NE(on.port, 0);
  ASSERT_FALSE(on.token.empty());
  // No Content-Length here, unlike in mcp_post: the framing is what the cases vary.
  const std::string headers = "Authorization: Bearer " + on.token + "\r\nContent-Type: application/json\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Keyed by the expected refusal status, with 0 for the cases that must be served.
  std::map<unsigned, int> tally;
  for (const auto& c : framing::framing_cases()) {
    const unsigned refusal = framing::expected_refusal(c);
    const std::string received =
        framing::exchange_until_closed(on.port, framing::request_bytes(c, "/mcp", headers, ping));
    const auto answers = framing::answers_in(received);
    std::string got;
    // Joins the statuses with spaces, so two served answers read "200 200", the form the expected
    // column uses.
    for (const auto& [status, text] : answers) got += (got.empty() ? "" : " ") + std::to_string(status);
    std::printf("%-90s expected %-8s got %s\n", c.name.c_str(),
                refusal == 0 ? "200 200" : std::to_string(refusal).c_str(), got.c_str());
    ++tally[refusal];
    const std::size_t expected_answers = refusal == 0 ? 2 : 1;
    EXPECT_EQ(answers.size(), expected_answers) << c.name << ": " << framing::printable(received);
    // The checks below index into the answers, so a wrong count skips them but lets the remaining
    // cases run.
    if (answers.size() != expected_answers) continue;
    if (refusal == 0) {
      EXPECT_EQ(answers[0].first, 200u) << c.name;
      // Compared as text, so key order and spacing count as well as the values.
      EXPECT_EQ(answers[0].second, R"({"jsonrpc":"2.0","id":1,"result":{}})") << c.name;
      EXPECT_EQ(answers[1].first, 200u) << c.name;
      EXPECT_NE(answers[1].second.find(R"("status":"ok")"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(answers[0].first, refusal) << c.name;
    }
  }
  std::printf("served %d, refused 400: %d, refused 501: %d\n", tally[0], tally[400], tally[501]);
  // The server goes on serving.
  EXPECT_EQ(local_server_health(on.port).rfind("HTTP/1.1 200", 0), 0u);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

TEST_F(WireFormats, EveryMcpRequestIdComesBackAsWrittenOrIsRefused) {
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const ExternalAgentsOn on = turn_external_agents_on(*connection);
  ASSERT_NE(on.port, 0);
  ASSERT_FALSE(on.token.empty());
  for (const auto& c : ids::id_cases()) {
    const std::string body = ids::ping_body(c);
    const std::string request = mcp_post(on, body);
    const auto answers = framing::answers_in(framing::exchange_until_closed(on.port, request));
    // refusal_code only tells whether the id is refused; the HTTP status is 400 for any nonzero
    // code.
    const unsigned status = c.refusal_code == 0 ? 200 : 400;
    const std::string got = answers.empty() ? "(no answer)" : answers[0].second;
    std::printf("id %-34s expected %u %-40s got %u %s\n", ids::shown(c.text).c_str(), status,
                ids::shown(c.echoed).c_str(), answers.empty() ? 0 : answers[0].first, ids::shown(got).c_str());
    ASSERT_EQ(answers.size(), 1u) << c.text;
    EXPECT_EQ(answers[0].first, status) << c.text;
    // Holds for refused ids too: the expected reply comes from the case, whether it is a result or
    // an error.
    EXPECT_EQ(answers[0].second, ids::expected_ping_reply(c)) << c.text;
  }
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

// The window takes no prompt (the front end that would is outside this build): a tool call of
// an external agent waits the ten seconds the front end has to take it, then answers so.
TEST_F(WireFormats, AToolCallWhileTheWindowIsOpenAnswersThatTheAppIsNotOpen) {
  Program program({}, automation_environment());
  ASSERT_TRUE(program.started());
  auto connection = open_channel(program);
  ASSERT_TRUE(connection) << "the channel did not open";
  const ExternalAgentsOn on = turn_external_agents_on(*connection);
  ASSERT_NE(on.port, 0);
  ASSERT_FALSE(on.token.empty());
  const std::string body =
      R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"name":"vellumo","arguments":{"task":"Build a tower"}}})";
  const std::string request = mcp_post(on, body);
  const auto started = Clock::now();
  // The limit has to stay well above the ten seconds the answer takes, or the exchange could end
  // before it.
  const auto answers = framing::answers_in(framing::exchange_until_closed(on.port, request, std::chrono::seconds(60)));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::printf("answered after %lld ms: %s\n", static_cast<long long>(waited.count()),
              answers.empty() ? "(nothing)" : answers[0].second.c_str());
  ASSERT_EQ(answers.size(), 1u);
  // The failure travels in the JSON-RPC error, not in the HTTP status, unlike a refused id, which
  // gets 400.
  EXPECT_EQ(answers[0].first, 200u);
  EXPECT_EQ(answers[0].second,
            R"({"jsonrpc":"2.0","id":"call-1","error":{"code":-32000,"message":"Vellumo: the app is not open."}})");
  // Only the lower bound is checked. The cast drops fractions, so 9999.9 ms counts as 9999 and
  // fails.
  EXPECT_GE(waited, std::chrono::seconds(10));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(kExitDeadline), 0);
}

}  // namespace
