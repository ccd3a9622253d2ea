#include "src/core/auth/agent_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

TEST(AgentConfigReadTest, ReadsOnlyABoundedRegularFile) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "agent-config-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  const fs::path root = pattern;
  std::ofstream(root / "plain.toml") << "model_provider = \"vellumo\"\n";
  // Sizes at and past the limit (sparse files: nothing is written).
  fs::resize_file((std::ofstream(root / "at_limit.toml"), root / "at_limit.toml"), kAgentConfigReadLimit);
  fs::resize_file((std::ofstream(root / "past_limit.toml"), root / "past_limit.toml"), kAgentConfigReadLimit + 1);
  fs::create_directory(root / "folder.toml");
  ASSERT_EQ(::mkfifo((root / "fifo.toml").c_str(), 0600), 0);
  fs::create_symlink(root / "plain.toml", root / "link.toml");

  struct Case {
    std::string name;
    std::optional<AgentConfigReadFailure> failure;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"plain.toml", std::nullopt, 27},
      {"link.toml", std::nullopt, 27},
      {"at_limit.toml", std::nullopt, kAgentConfigReadLimit},
      {"past_limit.toml", AgentConfigReadFailure::too_large, 0},
      {"missing.toml", AgentConfigReadFailure::missing, 0},
      {"plain.toml/config.toml", AgentConfigReadFailure::missing, 0},
      {"folder.toml", AgentConfigReadFailure::unreadable, 0},
      // A pipe would block a plain open until a writer comes.
      {"fifo.toml", AgentConfigReadFailure::unreadable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_agent_config(root / c.name);
    if (c.failure) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.failure);
    } else {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->text.size(), c.size);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vellumo::core::auth
