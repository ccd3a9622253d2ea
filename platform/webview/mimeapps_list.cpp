// The desktop files of the deep-link registration: the .desktop entry and the mimeapps.list
// rewrite (plain text in, text out; no file access).
#include <fmt/format.h>

#include "common/text/ascii.h"
#include "platform/webview/deep_link.h"

namespace vellumo::platform::webview {

namespace {

// The trimmed line must equal this whole text, so entries under any other section header, such as
// [Added Associations], are copied through untouched.
constexpr std::string_view kDefaultSection = "[Default Applications]";

using common::text::trim;

// The scheme a "x-scheme-handler/<scheme>=..." line sets, when it is one of ours.
std::optional<std::string_view> our_scheme_key(std::string_view line) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim(line.substr(0, equals));
  constexpr std::string_view kPrefix = "x-scheme-handler/";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  const std::string_view scheme = key.substr(kPrefix.size());
  for (std::string_view ours : kDeepLinkSchemes) {
    // The rest of the key must match in full: a scheme that merely begins with one of ours is not
    // ours, and its line stays in the file.
    if (scheme == ours) return ours;
  }
  return std::nullopt;
}

// Text values of a .desktop entry: the characters its "Exec" key treats as special are quoted.
std::string quoted_exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // The file format takes one level of backslashes away before "Exec" is split into arguments,
    // so a `$` needs two: `a$b` is written as `"a\\$b"`.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    // A single percent sign would start a field code like the `%u` of the entry, so `/opt/50%/app`
    // is written as `"/opt/50%%/app"`.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted.push_back(c);
  }
  quoted += "\"";
  return quoted;
}

}  // namespace

std::string deep_link_desktop_entry(const std::filesystem::path& executable) {
  std::string mime_types;
  for (std::string_view scheme : kDeepLinkSchemes) mime_types += fmt::format("x-scheme-handler/{};", scheme);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vellumo\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={}\n",
      quoted_exec_argument(executable.string()), mime_types);
}

// Copies the text line by line, leaves out the default-section lines that name a handler for our
// schemes, and puts one fresh block in their place. Running it on its own output therefore
// replaces the block and does not add another.
std::string update_mimeapps_list(std::string_view text, std::string_view desktop_id) {
  std::string handlers;
  for (std::string_view scheme : kDeepLinkSchemes) {
    handlers += fmt::format("x-scheme-handler/{}={}\n", scheme, desktop_id);
  }
  std::string out;
  out.reserve(text.size() + handlers.size() + kDefaultSection.size() + 2);
  bool in_default = false;
  bool written = false;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\n', position);
    const bool has_newline = end != std::string_view::npos;
    if (!has_newline) end = text.size();
    const std::string_view line = text.substr(position, end - position);
    // Moved on before the line is looked at, since the `continue` below would otherwise read the
    // same line for ever.
    position = has_newline ? end + 1 : end;
    const std::string_view bare = trim(line);
    if (bare.starts_with('[')) {
      if (in_default && !written) {
        out += handlers;
        written = true;
      }
      in_default = bare == kDefaultSection;
    } else if (in_default && our_scheme_key(line)) {
      continue;  // replaced by ours
    }
    // A last line without a newline gets one here, so text added after it starts on its own line.
    out.append(line);
    out.push_back('\n');
    // The block goes directly below the first matching header. A second section of the same name
    // still loses its lines for our schemes, but `written` keeps it from getting another block.
    if (in_default && bare == kDefaultSection && !written) {
      out += handlers;
      written = true;
    }
  }
  if (!written) {
    // One blank line sets the new section apart: text ending in "a\n" gets one more newline, while
    // empty input starts with the header itself.
    if (!out.empty() && !out.ends_with("\n\n")) out.push_back('\n');
    out += kDefaultSection;
    out.push_back('\n');
    out += handlers;
  }
  return out;
}

}  // namespace vellumo::platform::webview
