/*
 * Judges whether an agent's TOML text points at the local server on a given port, and separately
 * reads such a file under a size limit. The two halves share no state: a caller passes the text
 * from read_agent_config to classify_agent_config. Classification is a chain of checks in which
 * the first failure decides the class, so a file with several problems reports just the earliest.
 */
#include "src/core/auth/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <toml++/toml.h>

namespace vellumo::core::auth {

namespace {

// Compared literally, so another spelling of the local host, such as "localhost", counts as
// non_loopback.
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

// The port between the loopback prefix and `suffix`, when that part reads as a u16 (decimal
// digits with an optional leading "+").
std::optional<std::uint32_t> loopback_port(std::string_view url, std::string_view suffix) {
  if (url.substr(0, kLoopbackPrefix.size()) != kLoopbackPrefix) return std::nullopt;
  auto rest = url.substr(kLoopbackPrefix.size());
  // The length test comes first so that the subtraction cannot wrap. For "8080/v1" and suffix
  // "/v1" the digits left are "8080".
  if (rest.size() < suffix.size() || rest.substr(rest.size() - suffix.size()) != suffix) return std::nullopt;
  auto digits = rest.substr(0, rest.size() - suffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit also rules out overflow: the largest value reached is 65535 * 10 +
    // 9 = 655359.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace

std::string_view agent_config_class_text(AgentConfigClass value) {
  switch (value) {
    case AgentConfigClass::loopback_expected: return "loopback_expected";
    case AgentConfigClass::loopback_wrong_port: return "loopback_wrong_port";
    case AgentConfigClass::non_loopback: return "non_loopback";
    case AgentConfigClass::unparseable: return "unparseable";
    case AgentConfigClass::missing_config: return "missing_config";
    case AgentConfigClass::multiple_providers: return "multiple_providers";
  }
  // Reached for values outside the enum. kAgentConfigMatch cast to the enum would land here, so
  // callers must handle a match before asking for a text.
  return "unparseable";
}

std::uint8_t classify_agent_config(std::string_view text, std::uint16_t port) {
  auto cls = [](AgentConfigClass c) { return static_cast<std::uint8_t>(c); };
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return cls(AgentConfigClass::unparseable);
  }
  const auto* providers = document["model_providers"].as_table();
  // as_table gives null both for an absent key and for one of another type, so either reads as
  // missing_config.
  if (providers == nullptr || providers->empty()) return cls(AgentConfigClass::missing_config);
  if (providers->size() > 1) return cls(AgentConfigClass::multiple_providers);
  auto first = providers->begin();
  const std::string name(first->first.str());
  const auto* provider = first->second.as_table();
  if (provider == nullptr) return cls(AgentConfigClass::unparseable);
  const auto* base_url = (*provider)["base_url"].as_string();
  if (base_url == nullptr) return cls(AgentConfigClass::missing_config);
  const std::string port_text = std::to_string(port);
  // The whole string must be equal. With port 8080, ".../v1" on port 9090 is loopback_wrong_port,
  // while "8080/v1/" with its extra slash yields no port and is non_loopback.
  if (base_url->get() != std::string(kLoopbackPrefix) + port_text + "/v1") {
    return loopback_port(base_url->get(), "/v1") ? cls(AgentConfigClass::loopback_wrong_port)
                                                 : cls(AgentConfigClass::non_loopback);
  }
  const auto* model_provider = document["model_provider"].as_string();
  if (model_provider == nullptr) return cls(AgentConfigClass::missing_config);
  // Defining the provider is not enough: the top-level model_provider must also select it by its
  // table name.
  if (model_provider->get() != name) return cls(AgentConfigClass::non_loopback);
  const auto* chatgpt = document["chatgpt_base_url"].as_string();
  if (chatgpt == nullptr) return cls(AgentConfigClass::missing_config);
  if (chatgpt->get() == std::string(kLoopbackPrefix) + port_text + "/chatgpt-unsupported") return kAgentConfigMatch;
  auto other = loopback_port(chatgpt->get(), "/chatgpt-unsupported");
  // The port is compared as a number here, so "+8080" against port 8080 is not a wrong port and
  // falls to non_loopback.
  return other && *other != port ? cls(AgentConfigClass::loopback_wrong_port) : cls(AgentConfigClass::non_loopback);
}

std::expected<AgentConfigFile, AgentConfigReadFailure> read_agent_config(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging before fstat can reject it;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? AgentConfigReadFailure::missing
                                                               : AgentConfigReadFailure::unreadable);
  }
  // Declared after the failure check, so it closes a valid descriptor on every later return.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Checks the open descriptor rather than the path, so the file examined is the one read below
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(AgentConfigReadFailure::unreadable);
  if (static_cast<std::uint64_t>(info.st_size) > kAgentConfigReadLimit) {
    return std::unexpected(AgentConfigReadFailure::too_large);
  }
  AgentConfigFile config;
  config.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  // The size can grow after fstat: the read itself stops one byte past the limit.
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(AgentConfigReadFailure::unreadable);
    if (n == 0) break;
    config.text.append(buffer, static_cast<std::size_t>(n));
    // Runs after the append, so the text may pass the limit by up to one buffer before it is
    // dropped; exactly 1 MiB is still accepted.
    if (config.text.size() > kAgentConfigReadLimit) return std::unexpected(AgentConfigReadFailure::too_large);
  }
  return config;
}

}  // namespace vellumo::core::auth
