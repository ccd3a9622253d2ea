// Small text and file rules shared by the logging components and their neighbours.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::logging {

/// Every carriage return and line feed replaced by a space; nothing else changes.
std::string single_line_text(std::string_view text);

/// ASCII upper-case letters lower-cased, lower-case letters, digits and "-" kept, every other
/// character (a whole UTF-8 character counts once) replaced by "_".
std::string tag_key_text(std::string_view text);

/// The bytes under `path`: links count 0 and are not followed, folders the sum of their entries.
/// Nothing when any part of the walk fails or the sum would overflow. Walks without recursion.
std::optional<std::uint64_t> folder_tree_size(const std::filesystem::path& path);

/// Removes every entry whose age (now minus its time) is `window` or more.
template <class Key, class Time, class Duration>
void expire_before_window(std::map<Key, Time>& entries, Time now, Duration window) {
  std::erase_if(entries, [&](const auto& entry) { return now - entry.second >= window; });
}

}  // namespace vellumo::core::logging
