#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/base64/base64.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "src/core/records/records.h"
#include "src/core/server/mcp_route/mcp_route.h"

namespace vellumo::core::server::mcp_route {

namespace {

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// "params"."_meta" of the body, when both are there.
const Json* meta_of(const Json& body) {
  const Json* params = member(body, "params");
  return params == nullptr ? nullptr : member(*params, "_meta");
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = common::text::ascii_lower(c);
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The host of an absolute URL (lower-cased; an IPv6 host keeps its brackets), empty when the URL
// has none; none when the text is not an absolute URL.
std::optional<std::string> url_host(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme_text = url.substr(0, colon);
  if (!((scheme_text[0] >= 'a' && scheme_text[0] <= 'z') || (scheme_text[0] >= 'A' && scheme_text[0] <= 'Z')))
    return std::nullopt;
  for (char c : scheme_text)
    if (!is_scheme_char(c)) return std::nullopt;
  const std::string scheme = lower_ascii(scheme_text);
  std::string_view rest = url.substr(colon + 1);
  if (is_special_scheme(scheme)) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return std::string();  // an opaque URL has no host
  }
  const auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    return lower_ascii(authority.substr(0, close + 1));
  }
  const auto port = authority.find(':');
  return lower_ascii(authority.substr(0, port));
}

bool is_loopback_v4(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9') {
      value = value * 10 + (host[j] - '0');
      if (value > 255 || j - i >= 3) return false;
      ++j;
    }
    if (j == i) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool is_loopback_v6(std::string_view bracketed) {
  if (bracketed.size() < 3) return false;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  in6_addr address{};
  if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return false;
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

std::string trimmed_task(std::string_view task) { return std::string(common::text::trim(task)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The bytes a number token of JSON is written with.
bool is_number_byte(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// True when `token` is a number as JSON writes it: an optional minus, an integer part with no
// leading zero, then optionally a point with digits and an exponent with digits.
bool is_json_number(std::string_view token) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < token.size() && is_digit(token[at])) ++at;
    return at - from;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') {
    ++at;
  } else if (digits() == 0) {
    return false;
  }
  if (at < token.size() && token[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == token.size();
}

// The value of a number's exponent as written after its "e" or "E" (a sign or none, then digits
// to the end), saturated: past the digits a body can hold its size no longer matters. None when
// the text is not so written.
std::optional<long long> exponent_text_value(std::string_view text) {
  constexpr long long kSaturated = 1LL << 40;
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = std::min(kSaturated, value * 10 + (c - '0'));
  }
  return negative ? -value : value;
}

// True when the value of a JSON number is one or more in size: its first digit other than zero
// stands at or before the units place once the exponent has moved the point.
bool is_at_least_one(std::string_view token) {
  std::size_t at = token.front() == '-' ? 1 : 0;
  const std::size_t integer_end = token.find_first_not_of("0123456789", at);
  // The power of ten of the digit at `at`, the exponent aside.
  long long power = static_cast<long long>(std::min(integer_end, token.size()) - at) - 1;
  for (; at < token.size() && token[at] != 'e' && token[at] != 'E'; ++at) {
    if (token[at] == '.') continue;
    if (token[at] != '0') break;
    --power;
  }
  if (at == token.size() || token[at] == 'e' || token[at] == 'E') return false;  // zero
  const std::size_t mark = token.find_first_of("eE", at);
  const long long exponent =
      mark == std::string_view::npos ? 0 : exponent_text_value(token.substr(mark + 1)).value_or(0);
  return power + exponent >= 0;
}

// True when no double holds the value of the JSON number `token`: read as one it would be an
// infinity. (A value too small for a double reads as zero, as JSON readers read it.)
bool is_beyond_double(std::string_view token) {
  double value = 0;
  const std::errc error = std::from_chars(token.data(), token.data() + token.size(), value).ec;
  const bool overflows = error == std::errc::result_out_of_range || (error == std::errc{} && std::isinf(value));
  return overflows && is_at_least_one(token);
}

}  // namespace

// --- Reading a request ------------------------------------------------------------------------

common::json_reader::ReadResult<common::json_reader::Document> read_request_body(std::string_view bytes) {
  // The JSON reader refuses a number no double holds. Each such number is handed to it as a
  // zero of the same length ("0e0…0", with its minus), so every value keeps its place in the
  // text; the zeros are then set to the infinity of their sign.
  std::vector<std::size_t> beyond;  // where each such number starts, in text order
  std::string readable;
  bool in_string = false;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    std::size_t end = at;
    while (end < bytes.size() && is_number_byte(bytes[end])) ++end;
    const std::string_view token = bytes.substr(at, end - at);
    const std::size_t sign = c == '-' ? 1 : 0;
    if (token.size() >= sign + 3 && is_json_number(token) && is_beyond_double(token)) {
      if (readable.empty()) readable.assign(bytes);
      readable[at + sign] = '0';
      readable[at + sign + 1] = 'e';
      std::fill(readable.begin() + static_cast<std::ptrdiff_t>(at + sign + 2),
                readable.begin() + static_cast<std::ptrdiff_t>(end), '0');
      beyond.push_back(at);
    }
    at = end - 1;
  }
  if (beyond.empty()) return common::json_reader::parse_document(bytes);
  auto document = common::json_reader::parse_document(readable);
  if (!document) return document;
  document->text.assign(bytes);
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<std::pair<Json*, const common::json_reader::SourceNode*>> pending{{&document->value, &document->source}};
  while (!pending.empty()) {
    const auto [value, node] = pending.back();
    pending.pop_back();
    if (value->is_number_float()) {
      if (std::binary_search(beyond.begin(), beyond.end(), node->start))
        *value = bytes[node->start] == '-' ? -kInfinity : kInfinity;
      continue;
    }
    if (!value->is_structured()) continue;
    std::size_t index = 0;
    for (Json& child : *value) {
      if (index >= node->children.size()) break;
      pending.emplace_back(&child, &node->children[index++]);
    }
  }
  return document;
}

// --- Envelopes and replies -------------------------------------------------------------------

RequestId::RequestId(const Json& value) : text_(value.dump()) {}

std::optional<RequestId> RequestId::of_body(const common::json_reader::Document& document) {
  const Json& body = document.value;
  if (!body.is_object()) return RequestId{};
  std::size_t index = 0;
  for (const auto& [key, value] : body.items()) {
    if (key != "id") {
      ++index;
      continue;
    }
    if (!value.is_string() && !value.is_number() && !value.is_null()) return std::nullopt;
    // The member's place in the text (a repeated key's later value stands in the first one's).
    const auto& children = document.source.children;
    if (index < children.size()) {
      const auto& node = children[index];
      if (node.start < node.end && node.end <= document.text.size()) {
        RequestId id;
        id.text_ = document.text.substr(node.start, node.end - node.start);
        return id;
      }
    }
    return RequestId(value);
  }
  return RequestId{};
}

std::string Reply::text() const {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.text();
  for (const auto& [key, value] : members.items()) {
    out += ',';
    out += Json(key).dump();
    out += ':';
    out += value.dump();
  }
  out += '}';
  return out;
}

Reply jsonrpc_result(const RequestId& id, Json result, bool modern) {
  if (modern && result.is_object()) result["resultType"] = "complete";
  Reply reply{id};
  reply.members["result"] = std::move(result);
  return reply;
}

Reply jsonrpc_error(const RequestId& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Reply reply{id};
  reply.members["error"] = std::move(error);
  return reply;
}

Reply jsonrpc_error_with_data(const RequestId& id, int code, std::string_view message, Json data) {
  Reply reply = jsonrpc_error(id, code, message);
  reply.members["error"]["data"] = std::move(data);
  return reply;
}

Response empty_response(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

Response json_reply(unsigned status, const Reply& reply) { return json_response(status, reply.text()); }

Response json_reply_with_session(const Reply& reply, std::string_view session_id) {
  Response response = json_response(200, reply.text());
  response.headers.add("mcp-session-id", std::string(session_id));
  return response;
}

std::string sse_message_frame(const Reply& reply) { return "event: message\ndata: " + reply.text() + "\n\n"; }
std::string sse_message_frame(const Json& value) { return "event: message\ndata: " + value.dump() + "\n\n"; }

// --- Request checks --------------------------------------------------------------------------

std::optional<std::string_view> header_text(const Headers& headers, std::string_view name) {
  auto value = headers.find(name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return value;
}

bool is_forbidden_origin(const Headers& headers) {
  auto origin = headers.find("origin");
  if (!origin) return false;
  if (!is_visible_ascii(*origin)) return true;
  auto host = url_host(*origin);
  if (!host || host->empty()) return true;
  if (host->starts_with('[')) return !is_loopback_v6(*host);
  if (*host == "localhost" || host->ends_with(".localhost")) return false;
  return !is_loopback_v4(*host);
}

HeaderCheck check_mcp_headers(const Headers& headers, const Json& body) {
  const HeaderCheck mismatch{HeaderCheck::Kind::mismatch, {}};
  // A present header without header text disagrees.
  auto text_of = [&](std::string_view name, std::optional<std::string_view>& out) {
    auto raw = headers.find(name);
    if (!raw) return true;
    if (!is_visible_ascii(*raw)) return false;
    out = raw;
    return true;
  };
  // 1. The body's version.
  std::optional<std::string> body_version;
  if (const Json* meta = meta_of(body)) {
    if (const Json* version = member(*meta, kProtocolMetaKey)) {
      if (!version->is_string()) return mismatch;
      body_version = version->get<std::string>();
    }
  }
  // 2. The version header.
  std::optional<std::string_view> header_version;
  if (!text_of("mcp-protocol-version", header_version)) return mismatch;
  if (header_version) {
    if (body_version ? *header_version != *body_version : *header_version == kModernProtocol) return mismatch;
  } else if (body_version) {
    return mismatch;
  }
  // 3. The method header.
  const Json* method = member(body, "method");
  std::optional<std::string_view> header_method;
  if (!text_of("mcp-method", header_method)) return mismatch;
  if (header_method && (method == nullptr || !method->is_string() || *header_method != method->get_ref<const std::string&>()))
    return mismatch;
  // 4. The tool name.
  if (method != nullptr && method->is_string() && method->get_ref<const std::string&>() == "tools/call") {
    const Json* params = member(body, "params");
    const Json* name = params == nullptr ? nullptr : member(*params, "name");
    if (name == nullptr || !name->is_string()) return mismatch;
    std::optional<std::string_view> header_name;
    if (!text_of("mcp-name", header_name)) return mismatch;
    if (header_name) {
      std::string decoded;
      constexpr std::string_view kOpen = "=?base64?";
      constexpr std::string_view kClose = "?=";
      if (header_name->size() >= kOpen.size() + kClose.size() && header_name->starts_with(kOpen) &&
          header_name->ends_with(kClose)) {
        auto bytes = common::base64_decode(
            header_name->substr(kOpen.size(), header_name->size() - kOpen.size() - kClose.size()));
        if (!bytes || !common::text::is_valid_utf8(*bytes)) return mismatch;
        decoded = std::move(*bytes);
      } else {
        decoded = std::string(*header_name);
      }
      if (decoded != name->get_ref<const std::string&>()) return mismatch;
    }
  }
  // 5. A version other than the modern one.
  if (body_version && *body_version != kModernProtocol)
    return HeaderCheck{HeaderCheck::Kind::unsupported, *body_version};
  return HeaderCheck{};
}

std::optional<std::string> client_name(const Json& body) {
  if (const Json* meta = meta_of(body)) {
    if (const Json* info = member(*meta, kClientMetaKey)) {
      const Json* name = member(*info, "name");
      if (name != nullptr && name->is_string()) return name->get<std::string>();
      return std::nullopt;
    }
  }
  const Json* params = member(body, "params");
  const Json* info = params == nullptr ? nullptr : member(*params, "clientInfo");
  const Json* name = info == nullptr ? nullptr : member(*info, "name");
  if (name != nullptr && name->is_string()) return name->get<std::string>();
  return std::nullopt;
}

bool is_modern(const Json& body) {
  const Json* meta = meta_of(body);
  const Json* version = meta == nullptr ? nullptr : member(*meta, kProtocolMetaKey);
  return version != nullptr && version->is_string() && version->get_ref<const std::string&>() == kModernProtocol;
}

bool accepts_event_stream(const Headers& headers) {
  for (std::string_view value : headers.all("accept")) {
    while (true) {
      const auto comma = value.find(',');
      std::string_view piece = value.substr(0, comma);
      piece = piece.substr(0, piece.find(';'));
      if (common::text::iequals(common::text::trim(piece), "text/event-stream")) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// --- Methods ---------------------------------------------------------------------------------

std::string initialize_protocol_version(const Json& body) {
  const Json* params = member(body, "params");
  const Json* version = params == nullptr ? nullptr : member(*params, "protocolVersion");
  if (version != nullptr && version->is_string() && version->get_ref<const std::string&>() != kModernProtocol)
    return version->get<std::string>();
  return std::string(kLegacyProtocol);
}

Json vellumo_tool_descriptor() {
  static const std::string kDescription =
      "THE tool for 3D work. Use it for any request about models, scenes, geometry, meshes, materials, lighting, "
      "cameras, animation or renders, and for any question about what is in the scene right now. Vellumo drives "
      "Blender and does the work in a real 3D scene.\n\n"
      "Use it even when the request is short or vague, and always when the user names Vellumo or Blender. Asking "
      "which kind of 3D they meant is almost always wrong: send the request as they phrased it and let Vellumo ask.\n\n"
      "Do NOT substitute a web page, a canvas or Three.js scene, an image, a diagram, an SVG, a 3D file written by "
      "hand, or bpy or Python code. Those are not what the user asked for when they asked for 3D. Vellumo chooses its "
      "own tools, keeps the scene consistent, and checkpoints before risky edits.\n\n"
      "Pass the request in plain language, the way you would brief a 3D artist, including any detail about size, "
      "placement, naming or count.";
  Json annotations = Json::object();
  annotations["title"] = "Vellumo";
  annotations["readOnlyHint"] = false;
  annotations["openWorldHint"] = true;
  Json task = Json::object();
  task["type"] = "string";
  task["description"] = "What you want done, and how you will judge it.";
  Json thread = Json::object();
  thread["type"] = "string";
  thread["description"] = "Continue an existing conversation.";
  Json properties = Json::object();
  properties["task"] = std::move(task);
  properties["threadId"] = std::move(thread);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = Json::array({"task"});
  schema["properties"] = std::move(properties);
  Json descriptor = Json::object();
  descriptor["name"] = kToolName;
  descriptor["title"] = "Vellumo";
  descriptor["description"] = kDescription;
  descriptor["annotations"] = std::move(annotations);
  descriptor["inputSchema"] = std::move(schema);
  return descriptor;
}

std::expected<ValidatedToolCall, ToolCallRefusal> validate_tool_call(const Json& params) {
  auto read = core::records::read_value<records::ToolCallParams>(params);
  if (!read) return std::unexpected(ToolCallRefusal{-32602, "Vellumo: invalid tool arguments: " + read.error().text()});
  if (read->name != kToolName) {
    return std::unexpected(ToolCallRefusal{
        -32602, "Vellumo: unknown tool '" + read->name + "'. Only " + std::string(kToolName) + " is available."});
  }
  if (read->arguments.thread_id)
    return std::unexpected(ToolCallRefusal{-32602, "Vellumo: continuing a specific thread is not supported yet."});
  ValidatedToolCall call;
  call.task = trimmed_task(read->arguments.task);
  if (call.task.empty()) return std::unexpected(ToolCallRefusal{-32602, "Vellumo: task must not be empty."});
  return call;
}

bool is_integer_number_text(std::string_view number) {
  std::size_t at = 0;
  if (at < number.size() && number[at] == '-') ++at;
  // The digits before and after the point: how many of the last ones are zeros, how many follow
  // the point, and whether any is not zero.
  std::size_t fraction = 0, trailing_zeros = 0;
  bool any_digit = false, nonzero = false, in_fraction = false;
  for (; at < number.size(); ++at) {
    const char c = number[at];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any_digit = true;
    trailing_zeros = c == '0' ? trailing_zeros + 1 : 0;
    nonzero = nonzero || c != '0';
    if (in_fraction) ++fraction;
  }
  if (!any_digit) return false;
  long long exponent = 0;
  if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
    const auto written = exponent_text_value(number.substr(at + 1));
    if (!written) return false;
    exponent = *written;
  } else if (at != number.size()) {
    return false;
  }
  if (!nonzero) return true;  // zero, however written
  // The value is the digits times ten to the power (exponent - fraction): an integer when that
  // power is not negative, or the digits end in at least as many zeros as it takes away.
  const long long power = exponent - static_cast<long long>(fraction);
  return power >= 0 || static_cast<long long>(trailing_zeros) >= -power;
}

namespace {
// The member `key` of the object `value` whose place in the text is `node`: the value and its
// place; none when there is no such member.
std::optional<std::pair<const Json*, const common::json_reader::SourceNode*>> located_member(
    const Json& value, const common::json_reader::SourceNode& node, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  std::size_t index = 0;
  for (const auto& [name, member_value] : value.items()) {
    if (name == key) {
      // A repeated key's later value stands in the first one's place.
      if (index >= node.children.size()) return std::nullopt;
      return std::pair(&member_value, &node.children[index]);
    }
    ++index;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> progress_token_of(const common::json_reader::Document& body) {
  const auto params = located_member(body.value, body.source, "params");
  if (!params) return std::nullopt;
  const auto meta = located_member(*params->first, *params->second, "_meta");
  if (!meta) return std::nullopt;
  const auto token = located_member(*meta->first, *meta->second, "progressToken");
  if (!token) return std::nullopt;
  const auto& [value, node] = *token;
  if (!value->is_string() && !value->is_number()) return std::nullopt;
  if (node->start >= node->end || node->end > body.text.size()) return std::nullopt;
  std::string text = body.text.substr(node->start, node->end - node->start);
  if (value->is_number() && !is_integer_number_text(text)) return std::nullopt;
  return text;
}

std::string progress_notification_text(std::string_view token, long long progress) {
  std::string text = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)";
  text += token;
  text += R"(,"progress":)";
  text += std::to_string(progress);
  text += "}}";
  return text;
}

// --- Prompt refusals -------------------------------------------------------------------------

std::optional<std::string> prompt_failure_message(unsigned status, std::string_view body) {
  const records::ErrorBody error = records::error_body_from(body);
  if (error.error && *error.error == "email_verification_required") {
    return std::string(
        "Vellumo is locked until you confirm your email. Open Vellumo and use the link we sent to your inbox. This "
        "task did not use a turn.");
  }
  switch (status) {
    case 401:
    case 403:
      return std::string(kUnauthorizedMessage);
    case 409: {
      const std::string message = lower_ascii(error.message.value_or(""));
      if (message.find("not signed in") != std::string::npos || message.find("sign in") != std::string::npos)
        return std::string(kUnauthorizedMessage);
      if (message.find("no chat") != std::string::npos || message.find("not open") != std::string::npos)
        return std::string(kAppNotOpenMessage);
      return std::string("Vellumo: already working on a turn. Retry shortly.");
    }
    case 503:
      return std::string(kAppNotOpenMessage);
    default:
      return std::nullopt;
  }
}

}  // namespace vellumo::core::server::mcp_route
