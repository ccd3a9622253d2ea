/*
 * Text clean-up and folder measuring for the logging code, as plain functions that keep no state
 * between calls. The text functions cannot fail; the folder walk gives up whole at the first
 * error.
 */
#include "src/core/logging/small_rules.h"

#include <limits>
#include <system_error>
#include <vector>

namespace vellumo::core::logging {

std::string single_line_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string tag_key_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 'A' && byte <= 'Z') {
      out.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-') {
      // Only the first byte of a UTF-8 character reaches the "_" branch, so "É1" becomes "_1" and
      // not "__1".
      out.push_back(static_cast<char>(byte));
    } else if ((byte & 0xC0) == 0x80) {
      continue;  // the rest of a character already replaced
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::optional<std::uint64_t> folder_tree_size(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  std::vector<fs::path> pending{path};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    // Asks about the entry itself, not a link's target, so a link cycle cannot keep the walk
    // going.
    const auto status = fs::symlink_status(current, error);
    if (error) return std::nullopt;
    if (status.type() == fs::file_type::symlink) continue;
    if (status.type() == fs::file_type::directory) {
      fs::directory_iterator it(current, error);
      if (error) return std::nullopt;
      for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        pending.push_back(it->path());
      }
      // A failed increment turns the iterator into the end one, so the loop stops before its own
      // check and the error is seen here.
      if (error) return std::nullopt;
      continue;
    }
    if (status.type() != fs::file_type::regular) continue;
    const auto size = fs::file_size(current, error);
    if (error) return std::nullopt;
    // Compared before adding, as the unsigned sum would wrap silently.
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += size;
  }
  return total;
}

}  // namespace vellumo::core::logging
