#include "src/core/auth/kerrowin_pipe_records.h"

#include "common/text/ascii.h"

#include <vector>

#include "common/text/utf8.h"
#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

namespace vellumo::core::auth {

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      auto part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

bool is_control_code_point(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view pipe_error_kind_name(PipeErrorKind kind) {
  switch (kind) {
    case PipeErrorKind::InvalidRequest: return "InvalidRequest";
    case PipeErrorKind::InvalidEndpoint: return "InvalidEndpoint";
    case PipeErrorKind::InvalidRuntimeDir: return "InvalidRuntimeDir";
    case PipeErrorKind::InvalidPeer: return "InvalidPeer";
    case PipeErrorKind::InvalidVudodProcessBinding: return "InvalidVudodProcessBinding";
    case PipeErrorKind::InvalidBrokerCaller: return "InvalidBrokerCaller";
    case PipeErrorKind::TransportIo: return "TransportIo";
  }
  return "TransportIo";
}

std::string PipeError::text() const {
  std::string out(pipe_error_kind_name(kind));
  if (detail) out += ": " + *detail;
  return out;
}

PipeError pipe_error(PipeErrorKind kind) { return PipeError{kind, std::nullopt}; }

PipeError pipe_error_with_detail(PipeErrorKind kind, std::string_view detail) {
  if (detail.size() > kPipeErrorDetailLimit) {
    std::size_t end = kPipeErrorDetailLimit;
    while (end < detail.size() && (static_cast<unsigned char>(detail[end]) & 0xC0) == 0x80) ++end;
    detail = detail.substr(0, end);
  }
  return PipeError{kind, std::string(detail)};
}

std::expected<std::string, PipeError> validate_fact_text(std::string_view text, PipeErrorKind kind) {
  if (text.empty() || text.size() > kFactTextMaxBytes || common::text::trim(text) != text) return std::unexpected(pipe_error(kind));
  if (!common::text::for_each_code_point(text, [](char32_t cp) { return !is_control_code_point(cp); })) {
    return std::unexpected(pipe_error(kind));
  }
  return std::string(text);
}

std::expected<ListenerFacts, PipeError> make_listener_facts(std::string_view user, std::string_view session) {
  auto u = validate_fact_text(user, PipeErrorKind::InvalidPeer);
  if (!u) return std::unexpected(u.error());
  auto s = validate_fact_text(session, PipeErrorKind::InvalidPeer);
  if (!s) return std::unexpected(s.error());
  return ListenerFacts{std::move(*u), std::move(*s)};
}

std::expected<ProcessFacts, PipeError> make_process_facts(std::uint32_t pid, std::string_view start_time,
                                                          std::string_view session) {
  if (pid == 0) return std::unexpected(pipe_error(PipeErrorKind::InvalidVudodProcessBinding));
  auto t = validate_fact_text(start_time, PipeErrorKind::InvalidVudodProcessBinding);
  if (!t) return std::unexpected(t.error());
  auto s = validate_fact_text(session, PipeErrorKind::InvalidVudodProcessBinding);
  if (!s) return std::unexpected(s.error());
  return ProcessFacts{std::move(*t), std::move(*s), pid};
}

std::expected<HelperObservation, PipeError> make_helper_observation(std::string image_path, std::string_view user,
                                                                    std::string_view session,
                                                                    std::optional<ProcessFacts> ancestor) {
  auto u = validate_fact_text(user, PipeErrorKind::InvalidPeer);
  if (!u) return std::unexpected(u.error());
  auto s = validate_fact_text(session, PipeErrorKind::InvalidPeer);
  if (!s) return std::unexpected(s.error());
  return HelperObservation{std::move(image_path), std::move(*u), std::move(*s), std::move(ancestor)};
}

std::expected<std::string, PipeError> validate_listener_endpoint(std::string_view path) {
  // One rule on both sides: the helper's own check.
  if (!validate_pipe_endpoint(path)) return std::unexpected(pipe_error(PipeErrorKind::InvalidEndpoint));
  return std::string(path);
}

std::expected<std::string, PipeError> normalize_pipe_path(std::string_view name) {
  std::string full = name.substr(0, kPipeNamespacePrefix.size()) == kPipeNamespacePrefix
                         ? std::string(name)
                         : std::string(kPipeNamespacePrefix) + std::string(name);
  return validate_listener_endpoint(full);
}

bool check_helper_command_path(std::string_view path) {
  if (common::text::trim(path).empty()) return false;
  if (!common::text::for_each_code_point(path, [](char32_t cp) { return !is_control_code_point(cp); })) return false;
  const bool absolute = !path.empty() && (path.front() == '/' || path.front() == '\\' ||
                                          (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')));
  if (!absolute) return false;
  auto parts = components(path);
  for (auto part : parts) {
    if (part == "..") return false;
  }
  if (parts.empty()) return false;
  std::string name(parts.back());
  for (auto& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name == "kerrowin";
}

bool same_path_components(std::string_view a, std::string_view b) {
  const bool a_rooted = !a.empty() && (a.front() == '/' || a.front() == '\\');
  const bool b_rooted = !b.empty() && (b.front() == '/' || b.front() == '\\');
  return a_rooted == b_rooted && components(a) == components(b);
}

}  // namespace vellumo::core::auth
