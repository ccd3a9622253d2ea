/*
 * Builds, reads and interprets the MCP configuration: the default text, the JSON entry of one
 * server, the settings, and the delays and limits derived from them. It also sorts error texts
 * into kinds by searching them for known phrases. Readers answer malformed input with an empty
 * optional, defaults or an error text, so callers must check what they get. The only state shared
 * between calls is the mutex from mcp_config_write_mutex, which no function here locks itself.
 */
#include "src/core/mcp/config/mcp_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "common/text/ascii.h"

namespace vellumo::core::mcp {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = common::text::ascii_lower(c);
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// Reads an object member as name → value, ordered by name; absent gives an empty map, a
// non-object gives none.
std::optional<std::map<std::string, nlohmann::json>> read_object_member(const nlohmann::json& entry, const char* key) {
  std::map<std::string, nlohmann::json> out;
  auto it = entry.find(key);
  if (it == entry.end()) return out;
  if (!it->is_object()) return std::nullopt;
  for (auto member = it->begin(); member != it->end(); ++member) out.emplace(member.key(), member.value());
  return out;
}

// An absent member and one of another type look the same to the caller, unlike in
// read_object_member, where the wrong type is reported apart.
std::optional<std::string> string_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string configured_exa_mcp_url() {
  // A variable that is set but empty counts as unset, so the result is then the placeholder that
  // is_exa_placeholder recognises.
  if (const char* url = std::getenv(std::string(kExaMcpUrlVariable).c_str()); url != nullptr && *url != '\0') return url;
  return std::string(kExaMcpUrlPlaceholder);
}

bool is_exa_placeholder(std::string_view url) { return url == kExaMcpUrlPlaceholder; }

std::string default_mcp_config_text(std::string_view exa_url) {
  // dump adds the quotes and escapes the content, which is why the template has a bare {} after
  // "url". Doubled braces in the template are fmt's way of writing a single one.
  const std::string url = nlohmann::json(std::string(exa_url)).dump();
  return fmt::format(R"({{
  "mcpServers": {{
    "Tovra Browser MCP": {{
      "command": "npx",
      "args": [
        "-y",
        "search-mcp-server@latest"
      ],
      "env": {{
        "BRIDGE_HOST": "127.0.0.1",
        "BRIDGE_PORT": "17389"
      }},
      "active": false,
      "official": true
    }},
    "exa": {{
      "type": "http",
      "url": {},
      "command": "",
      "args": [],
      "env": {{}},
      "active": false
    }},
    "browsermcp": {{
      "command": "npx",
      "args": [
        "@browsermcp/mcp"
      ],
      "env": {{}},
      "active": false
    }},
    "fetch": {{
      "command": "uvx",
      "args": [
        "mcp-server-fetch"
      ],
      "env": {{}},
      "active": false
    }},
    "serper": {{
      "command": "npx",
      "args": [
        "-y",
        "serper-search-scrape-mcp-server"
      ],
      "env": {{
        "SERPER_API_KEY": "YOUR_SERPER_API_KEY_HERE"
      }},
      "active": false
    }},
    "filesystem": {{
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-filesystem",
        "/path/to/other/allowed/dir"
      ],
      "env": {{}},
      "active": false
    }},
    "sequential-thinking": {{
      "command": "npx",
      "args": [
        "-y",
        "@modelcontextprotocol/server-sequential-thinking"
      ],
      "env": {{}},
      "active": false
    }}
  }},
  "mcpSettings": {{
    "toolCallTimeoutSeconds": 30,
    "baseRestartDelayMs": 1000,
    "maxRestartDelayMs": 30000,
    "backoffMultiplier": 2.0,
    "enableSmartToolRouting": true,
    "useLightweightRouterModel": false,
    "routerModelProvider": "",
    "routerModelId": ""
  }}
}})",
                     url);
}

nlohmann::json browser_server_entry() {
  // In nlohmann's braced lists, pairs that begin with a string become an object, while the two
  // plain strings of "args" stay an array.
  return nlohmann::json{{"command", "npx"},
                        {"args", {"-y", "search-mcp-server@latest"}},
                        {"env", {{"BRIDGE_HOST", "127.0.0.1"}, {"BRIDGE_PORT", kBrowserBridgePort}}},
                        {"active", false},
                        {"official", true}};
}

// A missing value and one that read_value rejects both give the full defaults; a rejected value is
// not used in part.
McpSettings read_mcp_settings(const nlohmann::json* value) {
  if (value == nullptr) return McpSettings{};
  auto read = records::layer::read_value<McpSettings>(*value);
  if (!read) return McpSettings{};
  return *read;
}

nlohmann::json mcp_settings_json(const McpSettings& settings) {
  return nlohmann::json(records::layer::to_json(settings));
}

// "command" and "args" are required even for a server reached by URL, which is why the default
// "exa" entry carries an empty command and an empty list. "headers" and "env" may be absent but
// must be objects when present. A badly typed "type", "url" or "timeout" is only ignored and does
// not reject the entry. The elements of "args" are not checked here.
std::optional<McpServerEntry> read_server_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return std::nullopt;
  auto args = entry.find("args");
  if (args == entry.end() || !args->is_array()) return std::nullopt;
  auto headers = read_object_member(entry, "headers");
  if (!headers) return std::nullopt;
  auto env = read_object_member(entry, "env");
  if (!env) return std::nullopt;
  McpServerEntry out;
  out.command = command->get<std::string>();
  out.args.assign(args->begin(), args->end());
  out.type = string_member(entry, "type");
  out.url = string_member(entry, "url");
  // Parsed non-negative numbers are held as unsigned, while values built in code from a signed
  // integer are not, so both forms are accepted. A negative or fractional timeout such as -1 or
  // 2.5 leaves the field unset.
  if (auto timeout = entry.find("timeout"); timeout != entry.end() && timeout->is_number_unsigned()) {
    out.timeout = timeout->get<std::uint64_t>();
  } else if (timeout != entry.end() && timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0) {
    out.timeout = static_cast<std::uint64_t>(timeout->get<std::int64_t>());
  }
  out.headers = std::move(*headers);
  out.env = std::move(*env);
  return out;
}

std::optional<bool> entry_active_flag(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto active = entry.find("active");
  if (active == entry.end() || !active->is_boolean()) return std::nullopt;
  return active->get<bool>();
}

// Only an explicit false stops a start. An entry without the flag, or with one that is not a
// boolean, gives an empty optional, which differs from false and so counts as active.
bool should_start_entry(const nlohmann::json& entry) { return entry_active_flag(entry) != std::optional<bool>(false); }

std::optional<std::uint16_t> parse_bridge_port(std::string_view text) {
  // Five digits give at most 99999, so the sum below cannot overflow 32 bits. "65535" passes,
  // "65536" fails the range check, and signs or spaces fail the digit check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> entry_bridge_port(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto env = entry.find("env");
  if (env == entry.end() || !env->is_object()) return std::nullopt;
  auto port = env->find(kBridgePortVariable);
  // The port has to be a string, as environment values are; a JSON number gives none.
  if (port == env->end() || !port->is_string()) return std::nullopt;
  return parse_bridge_port(port->get_ref<const std::string&>());
}

// Attempts count from 1, and 0 is treated like 1. With a base of 1000, a multiplier of 2.0 and a
// maximum of 30000, attempt 1 waits 1000 ms, attempt 4 waits 1000 * 2^3 = 8000 ms, and attempt 6
// would wait 32000 ms but is held to 30000.
std::uint64_t reconnect_delay_ms(const McpSettings& settings, std::uint32_t attempt) {
  const double exponent = attempt == 0 ? 0.0 : static_cast<double>(attempt - 1);
  const double grown = static_cast<double>(settings.base_restart_delay_ms) * std::pow(settings.backoff_multiplier, exponent);
  // Odd settings can give a NaN, for instance zero times infinity, or a negative product.
  // Converting either to an unsigned integer is undefined, so both become no delay.
  if (std::isnan(grown) || grown <= 0.0) return 0;
  const double delay = std::fmin(static_cast<double>(settings.max_restart_delay_ms), grown);
  // As a double this literal rounds to 2^64, which no longer fits, so the cast below must not see
  // it.
  if (delay >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(delay);
}

std::chrono::seconds effective_tool_call_timeout(const McpSettings& settings) {
  // A setting of 0 becomes one second and does not mean unlimited.
  const std::uint64_t seconds = settings.tool_call_timeout_seconds == 0 ? 1 : settings.tool_call_timeout_seconds;
  // Bounded so that a deadline computed from it cannot overflow the clock.
  constexpr std::uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

bool is_transport_failure_text(std::string_view text) {
  // Phrases must be in lower case, because they are compared with the lowered text. The session's
  // own "Transport closed" and "Transport error: message too large" both match, so rewording those
  // constants affects this test.
  static constexpr std::string_view kPhrases[] = {
      "transport closed", "broken pipe",    "connection reset", "channel closed", "transport error",
      "os error 10053",   "os error 10054", "os error 10057",   "os error 32",    "os error 104",
      "os error 54"};
  const std::string lower = lower_ascii(text);
  for (std::string_view phrase : kPhrases) {
    if (contains(lower, phrase)) return true;
  }
  return false;
}

bool is_extension_disconnected_text(std::string_view text) {
  static constexpr std::string_view kPhrases[] = {"not connected to bridge", "not responding to ping",
                                                  "extension not connected"};
  // Both parts must occur, in any order and with anything between them: "Tool x not found"
  // matches, while "Tool x failed" does not.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"browser", "not connected"}, {"browser", "not responding"}, {"tool", "not found"}};
  const std::string lower = lower_ascii(text);
  for (std::string_view phrase : kPhrases) {
    if (contains(lower, phrase)) return true;
  }
  for (const auto& [first, second] : kPairs) {
    if (contains(lower, first) && contains(lower, second)) return true;
  }
  return false;
}

// Looks at the first content item only. If that is an image, the result is empty even when a text
// item follows.
std::optional<std::string> first_text_content(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->empty()) return std::nullopt;
  const auto& first = content->front();
  if (!first.is_object()) return std::nullopt;
  auto type = first.find("type");
  auto text = first.find("text");
  // The end checks come before each use of the iterator, so the order of these conditions matters.
  if (type == first.end() || *type != "text" || text == first.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

std::expected<nlohmann::json, std::string> parse_config_text(std::string_view text) {
  auto document = common::json_reader::parse_document(text);
  if (!document) return std::unexpected(document.error().text());
  return nlohmann::json(document->value);
}

// dump throws on strings that are not valid UTF-8; the exception becomes an error text, so the
// caller has no exception of this kind to handle.
std::expected<std::string, std::string> serialize_config(const nlohmann::json& document) {
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::mutex& mcp_config_write_mutex() {
  // A function-local static is created once, on first use, even when threads race for it, so all
  // callers get the same mutex. It protects only those who lock it, and a read-change-write of the
  // configuration needs it held throughout.
  static std::mutex mutex;
  return mutex;
}

void emit_mcp_update(const EventEmit& emit, std::string_view server_name) {
  // An empty callback means that nobody listens, which is not an error. A failed emit is logged
  // and goes no further, so the caller's own work is unaffected.
  if (!emit) return;
  if (auto emitted = emit(kMcpUpdateEvent, nlohmann::json{{"server", server_name}}); !emitted) {
    spdlog::error("Failed to emit mcp-update event: {}", emitted.error());
  }
}

}  // namespace vellumo::core::mcp
