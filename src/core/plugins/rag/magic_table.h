// Our magic-number table: the MIME type of a file from its first bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::plugins::rag {

// The most bytes of a file that sniffing looks at.
inline constexpr std::size_t kSniffBytes = 8192;

// The lower-case MIME type that the first entry of the table matching `head` names, or none.
// Only the first `kSniffBytes` bytes of `head` are looked at. Plain text (UTF-8, UTF-16 with a
// byte-order mark) yields none.
std::optional<std::string> mime_type_of_head(std::string_view head);

// Reads at most the first `kSniffBytes` bytes of the file and matches them; none when nothing
// matched or the file could not be opened or read.
std::optional<std::string> sniff_mime_type(const std::filesystem::path& path);

}  // namespace vellumo::core::plugins::rag
