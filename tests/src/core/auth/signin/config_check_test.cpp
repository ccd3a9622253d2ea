/*
 * Checks the verdict on a pair of project URL and API key with one table of cases, without any
 * network access. Token keys are derived from one valid JWT by changing a single part, so each
 * refusal points to that part.
 */
#include "src/core/auth/signin/config_check.h"

#include <gtest/gtest.h>

#include "tests/src/core/auth/signin/signin_fixture.h"

namespace vellumo::core::auth::signin {
namespace {

TEST(ConfigCheckTest, Verdicts) {
  const std::string project_a = "https://projecta.supabase.co";
  const std::string jwt_a = testing::make_jwt({{"ref", "projecta"}, {"role", "anon"}});
  const std::string jwt_no_ref = testing::make_jwt({{"role", "anon"}});
  auto dot = jwt_a.find('.');
  const std::string no_alg_header = "eyJ0eXAiOiJKV1QifQ";  // {"typ":"JWT"}
  const std::string jwt_without_alg = no_alg_header + jwt_a.substr(dot);
  // Keeps the final dot, which leaves three parts with the last one empty.
  const std::string jwt_without_signature = jwt_a.substr(0, jwt_a.rfind('.') + 1);
  // Rows are URL, key and verdict. Forty plain characters fail, so length alone does not make a
  // key valid. A mismatch is reported only when an https supabase.co host names a project other
  // than the token's ref: projectb against projecta fails, while a custom domain, plain http or a
  // token without ref passes. Padding inside the JWT header is refused.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {project_a, "", "missing_or_placeholder"},
      {project_a, std::string(19, 'k'), "missing_or_placeholder"},
      {project_a, "  " + std::string(18, 'k'), "missing_or_placeholder"},
      {project_a, "sb_publishable_" + std::string(20, 'k'), "ok"},
      {project_a, "sb_publishable_abcdefgh.ijklmnop", "ok"},
      {project_a, std::string(40, 'k'), "missing_or_placeholder"},
      {project_a, jwt_a, "ok"},
      {project_a, jwt_a + "PLACEHOLDER", "missing_or_placeholder"},
      {project_a, jwt_without_alg, "missing_or_placeholder"},
      {project_a, jwt_without_signature, "missing_or_placeholder"},
      {project_a, jwt_no_ref, "ok"},
      {"https://projectb.supabase.co", jwt_a, "project_mismatch"},
      {"https://auth.example.com", jwt_a, "ok"},
      {"http://projectb.supabase.co", jwt_a, "ok"},
      {project_a, jwt_a.substr(0, dot) + "=" + jwt_a.substr(dot), "missing_or_placeholder"},
  };
  for (const auto& [url, key, verdict] : cases) EXPECT_EQ(check_auth_config(url, key), verdict) << url << " " << key;
}

}  // namespace
}  // namespace vellumo::core::auth::signin
