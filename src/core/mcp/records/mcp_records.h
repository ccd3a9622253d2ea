// MCP records: the lock file of one MCP server port and the MCP settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/core/records/records.h"

namespace vellumo::core::mcp::records {

namespace layer = ::vellumo::core::records;
using layer::Json;
using layer::Tag;

// The lock file of one MCP server port, "mcp_lock_<port>.json" in the application's data
// directory, written indented.
struct McpLockFile {
  // The process that wrote the file, which is the application and not the MCP server. Whether it
  // still runs decides if the lock is stale.
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string server_name;
  // UTC text with a trailing Z, as create_mcp_lock_file writes it.
  std::string created_at;
  std::string hostname;
  friend bool operator==(const McpLockFile&, const McpLockFile&) = default;
};
// Ties each member to its JSON key. Unlike the settings below, no field is marked as defaulted.
constexpr auto describe(Tag<McpLockFile>) {
  using R = McpLockFile;
  return layer::record<R>("McpLockFile", layer::field("pid", &R::pid),
                          layer::field("port", &R::port),
                          layer::field("server_name", &R::server_name),
                          layer::field("created_at", &R::created_at),
                          layer::field("hostname", &R::hostname));
}
// "mcp_lock_<port>.json"
std::string mcp_lock_file_name(std::uint16_t port);

// These constants feed both the member initialisers and describe, so a fresh McpSettings and one
// read from an empty object agree.
inline constexpr std::uint64_t kDefaultToolCallTimeoutSeconds = 30;
inline constexpr std::uint64_t kDefaultBaseRestartDelayMs = 1000;
inline constexpr std::uint64_t kDefaultMaxRestartDelayMs = 30000;
inline constexpr double kDefaultBackoffMultiplier = 2.0;

// The mcpSettings member of mcp_config.json: every key has a default.
struct McpSettings {
  // Zero can be stored here; effective_tool_call_timeout raises it to 1 second when it is used.
  std::uint64_t tool_call_timeout_seconds = kDefaultToolCallTimeoutSeconds;
  std::uint64_t base_restart_delay_ms = kDefaultBaseRestartDelayMs;
  std::uint64_t max_restart_delay_ms = kDefaultMaxRestartDelayMs;
  double backoff_multiplier = kDefaultBackoffMultiplier;
  bool enable_smart_tool_routing = true;
  bool use_lightweight_router_model = false;
  std::string router_model_provider;
  std::string router_model_id;
  friend bool operator==(const McpSettings&, const McpSettings&) = default;
};
// The order of the fields is part of the format, because a settings array is read by position and
// the object is written in table order. A new setting therefore belongs at the end.
constexpr auto describe(Tag<McpSettings>) {
  using R = McpSettings;
  // Fields whose initial value is false or empty use the plain defaulted(); the others name their
  // value, as smart routing must to start as true.
  return layer::record<R>(
      "McpSettings",
      layer::field("toolCallTimeoutSeconds", &R::tool_call_timeout_seconds)
          .defaulted([] { return kDefaultToolCallTimeoutSeconds; }),
      layer::field("baseRestartDelayMs", &R::base_restart_delay_ms)
          .defaulted([] { return kDefaultBaseRestartDelayMs; }),
      layer::field("maxRestartDelayMs", &R::max_restart_delay_ms)
          .defaulted([] { return kDefaultMaxRestartDelayMs; }),
      layer::field("backoffMultiplier", &R::backoff_multiplier)
          .defaulted([] { return kDefaultBackoffMultiplier; }),
      layer::field("enableSmartToolRouting", &R::enable_smart_tool_routing)
          .defaulted([] { return true; }),
      layer::field("useLightweightRouterModel", &R::use_lightweight_router_model).defaulted(),
      layer::field("routerModelProvider", &R::router_model_provider).defaulted(),
      layer::field("routerModelId", &R::router_model_id).defaulted());
}

}  // namespace vellumo::core::mcp::records
