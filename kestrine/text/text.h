// Text decoding by byte-order mark, and the three-way line merge whose
// conflict markers carry the caller's names for the three sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::text {

enum class ByteOrder { LittleEndian, BigEndian };

// FE FF: UTF-16 big-endian; FF FE: UTF-16 little-endian; EF BB BF is dropped;
// everything else UTF-8. Undecodable input becomes U+FFFD.
std::string decode_text_bytes(std::string_view bytes);
// An odd trailing byte is ignored; unpaired surrogates become U+FFFD.
std::string decode_utf16_lossy(std::string_view bytes, ByteOrder order);
std::string decode_utf8_lossy(std::string_view bytes);

// The lines of a text, each with its line feed (a carriage return stays in its
// line); a last line without a line feed is a line too.
std::vector<std::string_view> split_text_lines(std::string_view text);

// One changed range of a line difference: `base_length` lines of the base from
// `base_start` replaced by `side_length` lines of the other text from `side_start`.
struct LineDiffHunk {
  std::size_t base_start = 0, base_length = 0, side_start = 0, side_length = 0;
  friend bool operator==(const LineDiffHunk&, const LineDiffHunk&) = default;
};

// Bounds of the difference search: past this many steps, or an edit distance
// this large within one range, what is still open counts as changed whole.
inline constexpr std::uint64_t kMaxDiffWork = std::uint64_t{1} << 28;
inline constexpr std::ptrdiff_t kMaxEditDistance = std::ptrdiff_t{1} << 15;

// Myers' difference of two line sequences (linear space), as changed ranges in
// order; equal lines between them.
std::vector<LineDiffHunk> diff_lines(const std::vector<std::string_view>& base,
                                     const std::vector<std::string_view>& side);

struct MergeResult {
  bool conflicts = false;
  std::string text;
};

// Three-way line merge in diff3 form (markers of 7 characters, the base
// section shown), over Myers' differences of the base with each side: changes
// of the two sides that overlap or touch form one region, a conflict unless
// both sides made it the same. The labels name the marker lines the merge writes; default
// "ours", "original" and "theirs". The files' own lines are never relabelled.
MergeResult merge_with_labels(std::string_view base, std::string_view ours, std::string_view theirs,
                              std::optional<std::string_view> base_label = std::nullopt,
                              std::optional<std::string_view> our_label = std::nullopt,
                              std::optional<std::string_view> their_label = std::nullopt);

}  // namespace kestrine::text
