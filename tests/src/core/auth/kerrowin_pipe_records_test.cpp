#include "src/core/auth/kerrowin_pipe_records.h"

#include <gtest/gtest.h>

#include "src/core/auth/kerrowin_caller_facts.h"
#include "src/core/auth/kerrowin_listener.h"

namespace vellumo::core::auth {
namespace {

TEST(PipeRecordsTest, EndpointSuffixAndNormalisation) {
  const std::string prefix = "\\\\.\\pipe\\vellumo-kerrowin-";
  struct Case {
    std::string suffix;
    bool valid;
  };
  for (const Case& c : {Case{std::string(96, 'a'), true}, Case{"A-z_0", true}, Case{std::string(97, 'a'), false},
                        Case{"", false}, Case{"a.b", false}}) {
    auto checked = validate_listener_endpoint(prefix + c.suffix);
    EXPECT_EQ(checked.has_value(), c.valid) << c.suffix;
    if (checked) {
      EXPECT_EQ(*checked, prefix + c.suffix);
    } else {
      EXPECT_EQ(checked.error().kind, PipeErrorKind::InvalidEndpoint);
    }
  }
  auto bare = normalize_pipe_path("vellumo-kerrowin-abc");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, "\\\\.\\pipe\\vellumo-kerrowin-abc");
  auto other = normalize_pipe_path("\\\\.\\pipe\\other-abc");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, PipeErrorKind::InvalidEndpoint);
}

TEST(PipeRecordsTest, FactTextsKeepTheKindTheyWereCheckedUnder) {
  for (auto text : {std::string(" lead"), std::string(129, 'x'), std::string("a\tb"), std::string("")}) {
    auto checked = validate_fact_text(text, PipeErrorKind::InvalidVudodProcessBinding);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error().kind, PipeErrorKind::InvalidVudodProcessBinding);
  }
  EXPECT_TRUE(validate_fact_text(std::string(128, 'x'), PipeErrorKind::InvalidPeer));
  EXPECT_FALSE(make_process_facts(0, "t", "s"));
}

TEST(PipeRecordsTest, DetailIsCutAtACharacterBoundary) {
  EXPECT_EQ(pipe_error_with_detail(PipeErrorKind::InvalidPeer, std::string(700, 'a')).detail->size(), 600u);
  std::string straddling = std::string(599, 'a') + "\xc3\xa9" + std::string(50, 'b');
  EXPECT_EQ(*pipe_error_with_detail(PipeErrorKind::InvalidPeer, straddling).detail, std::string(599, 'a') + "\xc3\xa9");
}

TEST(PipeRecordsTest, HelperCommandPath) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/opt/vellumo/kerrowin", true},
      {"/opt/vellumo/KERROWIN.EXE", true},
      {"C:\\Program Files\\Vellumo\\kerrowin.exe", true},
      {"/opt/vellumo/kerrowin-old.exe", false},
      {"kerrowin.exe", false},
      {"/opt/../kerrowin", false},
      {"   ", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(check_helper_command_path(path), ok) << path;
}

TEST(VerifyHelperTest, EachCheckRefusesWithItsReason) {
  const ListenerFacts listener{"linux-uid-1000", "linux-session-3"};
  const ProcessFacts supervised{"linux-start-100", "linux-session-3", 42};
  const HelperObservation good{"/opt/v/kerrowin", "linux-uid-1000", "linux-session-3", supervised};
  struct Case {
    std::function<void(HelperObservation&)> change;
    PipeErrorKind kind;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.user = "linux-uid-1001"; }, PipeErrorKind::InvalidPeer, "user_mismatch"},
      {[](auto& o) { o.session = "linux-session-4"; }, PipeErrorKind::InvalidPeer, "session_mismatch"},
      {[](auto& o) { o.image_path = "/tmp/copy/kerrowin"; }, PipeErrorKind::InvalidBrokerCaller, "helper_path_mismatch"},
      {[](auto& o) { o.ancestor.reset(); }, PipeErrorKind::InvalidVudodProcessBinding, "ancestor_missing_from_observation"},
      {[](auto& o) { o.ancestor->pid = 43; }, PipeErrorKind::InvalidVudodProcessBinding,
       "ancestor_pid_mismatch observed=43 supervised=42"},
      {[](auto& o) { o.ancestor->start_time = "linux-start-101"; }, PipeErrorKind::InvalidVudodProcessBinding,
       "ancestor_start_time_mismatch"},
      {[](auto& o) { o.ancestor->session = "linux-session-9"; }, PipeErrorKind::InvalidVudodProcessBinding,
       "ancestor_session_mismatch"},
  };
  EXPECT_TRUE(verify_helper_connection("/opt/./v//kerrowin", listener, supervised, good));
  for (const auto& c : cases) {
    auto observation = good;
    c.change(observation);
    auto result = verify_helper_connection("/opt/v/kerrowin", listener, supervised, observation);
    ASSERT_FALSE(result) << c.detail;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().detail, std::optional<std::string>(c.detail));
  }
}

TEST(AnswerMintRequestTest, RequestsAndCredentials) {
  const CredentialProvider key = [] { return std::expected<std::string, MintError>("vrk.abc"); };
  struct Case {
    std::string line;
    std::expected<std::string, PipeErrorKind> expected;
  };
  const std::vector<Case> cases = {
      {"{\"method\":\"mint\"}", std::string("vrk.abc\n")},
      {" { \"method\" : \"mint\" } \r", std::string("vrk.abc\n")},
      {"{\"method\":\"mint\",\"extra\":1}", std::unexpected(PipeErrorKind::InvalidRequest)},
      {"{\"method\":\"refresh\"}", std::unexpected(PipeErrorKind::InvalidRequest)},
      {"{}", std::unexpected(PipeErrorKind::InvalidRequest)},
      {"{\"method\":\"mint\"} x", std::unexpected(PipeErrorKind::InvalidRequest)},
      {"{\"method\":\"mint\"}" + std::string(1024 - 17, ' '), std::string("vrk.abc\n")},
      {"{\"method\":\"mint\"}" + std::string(1025 - 17, ' '), std::unexpected(PipeErrorKind::InvalidRequest)},
  };
  for (const auto& c : cases) {
    auto answer = answer_mint_request("/opt/v/kerrowin", "/opt/v/kerrowin", c.line, key);
    ASSERT_EQ(answer.has_value(), c.expected.has_value()) << c.line;
    if (answer) {
      EXPECT_EQ(*answer, *c.expected);
    } else {
      EXPECT_EQ(answer.error().kind, c.expected.error()) << c.line;
    }
  }
  for (std::string bad : {"a b", "abc\n", "", " abc", "a\x7f"}) {
    const CredentialProvider provider = [bad] { return std::expected<std::string, MintError>(bad); };
    auto answer = answer_mint_request("/opt/v/kerrowin", "/opt/v/kerrowin", "{\"method\":\"mint\"}", provider);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, PipeErrorKind::InvalidBrokerCaller);
  }
  auto wrong_caller = answer_mint_request("/opt/v/kerrowin", "/opt/w/kerrowin", "{\"method\":\"mint\"}", key);
  ASSERT_FALSE(wrong_caller);
  EXPECT_EQ(wrong_caller.error().kind, PipeErrorKind::InvalidBrokerCaller);
  EXPECT_EQ(refusal_report_text(pipe_error_with_detail(PipeErrorKind::InvalidPeer, "token Token")),
            "InvalidPeer: tkn Tkn");
}

}  // namespace
}  // namespace vellumo::core::auth
