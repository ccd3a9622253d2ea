#include "src/core/auth/agent_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumo::core::auth {
namespace {

std::string config(std::string base_url, std::string provider = "vellumo",
                   std::string chatgpt = "http://127.0.0.1:1337/chatgpt-unsupported") {
  std::string text;
  if (!provider.empty()) text += "model_provider = \"" + provider + "\"\n";
  if (!chatgpt.empty()) text += "chatgpt_base_url = \"" + chatgpt + "\"\n";
  text += "[model_providers.vellumo]\nbase_url = \"" + base_url + "\"\n";
  return text;
}

TEST(AgentConfigTest, Classification) {
  struct Case {
    std::string text;
    std::uint16_t port;
    int expected;
  };
  const std::string good = config("http://127.0.0.1:1337/v1");
  const std::vector<Case> cases = {
      {good, 1337, 255},
      {good, 1338, 1},
      {config("http://localhost:1337/v1"), 1337, 2},
      {config("http://127.0.0.1:70000/v1"), 1337, 2},
      {config("http://127.0.0.1:1337/v1/"), 1337, 2},
      {config("https://127.0.0.1:1337/v1"), 1337, 2},
      {config("http://127.0.0.1:01337/v1"), 1337, 1},
      {good + "[model_providers.other]\nbase_url = \"http://127.0.0.1:1337/v1\"\n", 1337, 5},
      {"model_provider = \"x\"\n", 1337, 4},
      {"model_providers = \"x\"\n", 1337, 4},
      {config("http://127.0.0.1:1337/v1", "other"), 1337, 2},
      {config("http://127.0.0.1:1337/v1", ""), 1337, 4},
      {config("http://127.0.0.1:1337/v1", "vellumo", "http://127.0.0.1:9999/chatgpt-unsupported"), 1337, 1},
      {config("http://127.0.0.1:1337/v1", "vellumo", "https://chat.example.com/"), 1337, 2},
      {config("http://127.0.0.1:1337/v1", "vellumo", "http://127.0.0.1:01337/chatgpt-unsupported"), 1337, 2},
      {"[[[ not toml", 1337, 3},
      {"[model_providers]\nvellumo = 3\n", 1337, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_agent_config(c.text, c.port), c.expected) << c.text;
}

}  // namespace
}  // namespace vellumo::core::auth
