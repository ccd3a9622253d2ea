#include "src/core/updater/probe_text.h"

#include <algorithm>

#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/updater/diagnostics.h"

namespace vellumo::core::updater {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    f(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(parts[i]);
  }
  return out;
}

const std::string* value_of(const std::map<std::string, std::string>& values, const char* name) {
  const auto found = values.find(name);
  return found == values.end() ? nullptr : &found->second;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::vector<std::string> reg_found_keys(std::string_view text) {
  std::vector<std::string> keys;
  for_each_line(text, [&keys](std::string_view line) {
    line = trim(line);
    if (line.starts_with("HKEY_")) keys.emplace_back(line);
  });
  return keys;
}

std::map<std::string, std::string> reg_values(std::string_view text) {
  std::map<std::string, std::string> values;
  for_each_line(text, [&values](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.starts_with("HKEY_")) return;
    const auto parts = tokens(line);
    const auto type = std::ranges::find_if(parts, [](std::string_view t) { return t.starts_with("REG_"); });
    if (type == parts.end()) return;
    const std::size_t at = static_cast<std::size_t>(type - parts.begin());
    std::string name = at == 0 ? std::string("(Default)") : join(parts, 0, at);
    values[std::move(name)] = join(parts, at + 1, parts.size());
  });
  return values;
}

std::optional<records::UpdaterRegistryCandidate> registry_candidate(std::string_view source, std::string_view key,
                                                                    const std::map<std::string, std::string>& values) {
  const std::string* fallback = value_of(values, "(Default)");
  if (fallback == nullptr) fallback = value_of(values, "");
  const std::string* display_name = value_of(values, "DisplayName");
  if (display_name == nullptr) display_name = fallback;
  const std::string* display_version = value_of(values, "DisplayVersion");
  const std::string* publisher = value_of(values, "Publisher");
  const std::string* location = value_of(values, "InstallLocation");
  if (location == nullptr) location = value_of(values, "InstallDir");
  if (location == nullptr && key.find("Morvath\\Vellumo") != std::string_view::npos) location = fallback;
  const std::string* command = fallback != nullptr ? fallback : value_of(values, "UninstallString");
  std::optional<std::string> exe;
  if (command != nullptr) {
    const std::string_view trimmed = trim(*command);
    if (trimmed.starts_with('"')) {
      const auto close = trimmed.find('"', 1);
      const std::string_view inner = trimmed.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (!inner.empty()) exe = std::string(inner);
    } else {
      for (const std::string_view token : tokens(trimmed)) {
        if (ascii_lower(token).ends_with(".exe")) {
          exe = std::string(token);
          break;
        }
      }
    }
  }
  if (!exe && location != nullptr) {
    std::string joined = *location;
    if (!joined.ends_with('\\') && !joined.ends_with('/')) joined.push_back('\\');
    exe = joined + "Vellumo.exe";
  }
  const bool product = ascii_lower(display_name != nullptr ? *display_name : std::string(key)).find("vellumo") !=
                       std::string::npos;
  const bool maker = ascii_lower(publisher != nullptr ? *publisher : std::string(key)).find("morvath") !=
                     std::string::npos;
  if (location == nullptr && !exe && !product && !maker) return std::nullopt;
  records::UpdaterRegistryCandidate candidate;
  candidate.source = std::string(source);
  candidate.key_hash12 = hash12(key);
  const auto slash = key.rfind('\\');
  candidate.key_tail = std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
  if (display_name != nullptr) candidate.display_name = *display_name;
  if (display_version != nullptr) candidate.display_version = *display_version;
  candidate.publisher_match = maker;
  candidate.product_match = product;
  if (location != nullptr) candidate.install_location = path_snapshot(*location);
  if (exe) candidate.exe_path = path_snapshot(*exe);
  if (const std::string* uninstall = value_of(values, "UninstallString")) {
    candidate.uninstall_kind = ascii_lower(*uninstall).find("msiexec") != std::string::npos ? "msi" : "exe";
  }
  return candidate;
}

std::string replace_drive_paths(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool boundary = i == 0 || !is_word_char(text[i - 1]);
    if (letter && boundary && i + 3 < text.size() && text[i + 1] == ':' && text[i + 2] == '\\' &&
        !is_space(text[i + 3]) && text[i + 3] != '"' && text[i + 3] != '\'') {
      std::size_t end = i + 3;
      while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'') ++end;
      out.append("<path:").append(hash12(text.substr(i, end - i))).append(">");
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::vector<records::UpdaterInstallerEvent> installer_events(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto next = text.find("\nEvent[", start);
    if (next == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, next - start));
    start = next + 1;
  }
  std::vector<records::UpdaterInstallerEvent> events;
  for (const std::string_view raw : pieces) {
    if (events.size() >= kMaxInstallerEvents) break;
    const std::string piece = logging::redact_for_report(raw);
    if (ascii_lower(piece).find("vellumo") == std::string::npos) continue;
    records::UpdaterInstallerEvent event;
    std::vector<std::string_view> lines;
    for_each_line(piece, [&lines](std::string_view line) { lines.push_back(line); });
    const auto label = [&lines](std::string_view name) -> std::optional<std::string> {
      for (const std::string_view line : lines) {
        const std::string_view trimmed = trim(line);
        if (!trimmed.starts_with(name)) continue;
        const std::string_view rest = trim(trimmed.substr(name.size()));
        if (!rest.empty()) return std::string(rest);
      }
      return std::nullopt;
    };
    event.event_id = label("Event ID:");
    event.level = label("Level:");
    event.date = label("Date:");
    std::vector<std::string_view> message_lines;
    bool in_description = false;
    for (const std::string_view line : lines) {
      if (trim(line).empty()) continue;
      if (!in_description) {
        std::string_view left = line;
        while (!left.empty() && is_space(left.front())) left.remove_prefix(1);
        if (left.starts_with("Description:")) in_description = true;
        continue;
      }
      if (message_lines.size() < 4) message_lines.push_back(trim(line));
    }
    std::string message;
    for (const std::string_view line : message_lines) {
      if (!message.empty()) message.push_back(' ');
      message.append(line);
    }
    // Redacted whole before the preview's cut.
    message = logging::redact_secrets(replace_drive_paths(trim(message)));
    // Characters, not bytes: a preview never cuts a UTF-8 sequence.
    std::size_t chars = 0;
    std::size_t cut = message.size();
    for (std::size_t i = 0; i < message.size(); ++i) {
      if ((static_cast<unsigned char>(message[i]) & 0xc0) != 0x80) {
        if (chars == kEventPreviewChars) {
          cut = i;
          break;
        }
        ++chars;
      }
    }
    event.message_preview = cut < message.size() ? message.substr(0, cut) + "...[truncated]" : message;
    event.message_hash12 = hash12(piece);
    event.product_match = true;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace vellumo::core::updater
