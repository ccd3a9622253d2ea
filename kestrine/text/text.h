// Text decoding by byte-order mark, and the three-way line merge whose
// conflict markers carry the caller's names for the three sides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrine::text {

enum class ByteOrder { LittleEndian, BigEndian };

// FE FF: UTF-16 big-endian; FF FE: UTF-16 little-endian; EF BB BF is dropped;
// everything else UTF-8. Undecodable input becomes U+FFFD.
std::string decode_text_bytes(std::string_view bytes);
// An odd trailing byte is ignored; unpaired surrogates become U+FFFD.
std::string decode_utf16_lossy(std::string_view bytes, ByteOrder order);
std::string decode_utf8_lossy(std::string_view bytes);

struct MergeResult {
  bool conflicts = false;
  std::string text;
};

// Three-way line merge in diff3 form (markers of 7 characters, the base
// section shown). The labels name the marker lines the merge writes; default
// "ours", "original" and "theirs". The files' own lines are never relabelled.
MergeResult merge_with_labels(std::string_view base, std::string_view ours, std::string_view theirs,
                              std::optional<std::string_view> base_label = std::nullopt,
                              std::optional<std::string_view> our_label = std::nullopt,
                              std::optional<std::string_view> their_label = std::nullopt);

}  // namespace kestrine::text
