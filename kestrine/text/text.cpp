#include "kestrine/text/text.h"

#include "common/text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrine::text {

namespace {

// ---------------------------------------------------------------------------
// Three-way merge.

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

struct Hunk {
  std::size_t base_start, base_length, side_start, side_length;
  int side;
};

constexpr std::size_t kMaxDiffCells = 16u * 1024 * 1024;

// Changed ranges of base -> side from a longest common subsequence of lines.
void diff_hunks(const std::vector<std::string_view>& o, const std::vector<std::string_view>& s, int side,
                std::vector<Hunk>& out) {
  std::size_t prefix = 0;
  while (prefix < o.size() && prefix < s.size() && o[prefix] == s[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < o.size() - prefix && suffix < s.size() - prefix &&
         o[o.size() - 1 - suffix] == s[s.size() - 1 - suffix]) {
    ++suffix;
  }
  std::size_t n = o.size() - prefix - suffix;
  std::size_t m = s.size() - prefix - suffix;
  if (n == 0 && m == 0) return;
  if (n == 0 || m == 0 || n * m > kMaxDiffCells) {
    out.push_back({prefix, n, prefix, m, side});
    return;
  }
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = o[prefix + i] == s[prefix + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0, j = 0;
  std::size_t hunk_i = 0, hunk_j = 0;
  bool open = false;
  auto close = [&]() {
    if (open) out.push_back({prefix + hunk_i, i - hunk_i, prefix + hunk_j, j - hunk_j, side});
    open = false;
  };
  while (i < n || j < m) {
    if (i < n && j < m && o[prefix + i] == s[prefix + j]) {
      close();
      ++i;
      ++j;
      continue;
    }
    if (!open) {
      open = true;
      hunk_i = i;
      hunk_j = j;
    }
    if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
      ++j;
    } else {
      ++i;
    }
  }
  close();
}

void append_lines(std::string& out, const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k) out.append(lines[k]);
}

void marker(std::string& out, std::string_view mark, std::string_view label) {
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(mark);
  out.push_back(' ');
  out.append(label);
  out.push_back('\n');
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  return vellumo::common::text::to_valid_utf8(bytes);
}

std::string decode_utf16_lossy(std::string_view bytes, ByteOrder order) {
  using vellumo::common::text::Utf16Order;
  return vellumo::common::text::utf16_to_utf8_lossy(
      bytes, order == ByteOrder::LittleEndian ? Utf16Order::LittleEndian : Utf16Order::BigEndian);
}

std::string decode_text_bytes(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
    return decode_utf16_lossy(bytes.substr(2), ByteOrder::BigEndian);
  }
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    return decode_utf16_lossy(bytes.substr(2), ByteOrder::LittleEndian);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return decode_utf8_lossy(bytes);
}

MergeResult merge_with_labels(std::string_view base, std::string_view ours, std::string_view theirs,
                              std::optional<std::string_view> base_label, std::optional<std::string_view> our_label,
                              std::optional<std::string_view> their_label) {
  auto o = split_lines(base);
  std::vector<std::string_view> sides[2] = {split_lines(ours), split_lines(theirs)};
  std::vector<Hunk> hunks;
  diff_hunks(o, sides[0], 0, hunks);
  diff_hunks(o, sides[1], 1, hunks);
  std::stable_sort(hunks.begin(), hunks.end(), [](const Hunk& a, const Hunk& b) { return a.base_start < b.base_start; });

  MergeResult result;
  std::string& out = result.text;
  std::size_t offset = 0;  // next base line not yet emitted
  std::size_t h = 0;
  while (h < hunks.size()) {
    std::size_t region_start = hunks[h].base_start;
    std::size_t region_end = region_start + hunks[h].base_length;
    std::size_t g = h + 1;
    // Hunks that touch or overlap the region join it.
    while (g < hunks.size() && hunks[g].base_start <= region_end) {
      region_end = std::max(region_end, hunks[g].base_start + hunks[g].base_length);
      ++g;
    }
    append_lines(out, o, offset, region_start);
    // Each side's range over the region.
    std::size_t lo[2], hi[2];
    bool touched[2] = {false, false};
    for (int s = 0; s < 2; ++s) {
      std::size_t min_side = SIZE_MAX, max_side = 0, min_base = SIZE_MAX, max_base = 0;
      for (std::size_t k = h; k < g; ++k) {
        if (hunks[k].side != s) continue;
        touched[s] = true;
        min_side = std::min(min_side, hunks[k].side_start);
        max_side = std::max(max_side, hunks[k].side_start + hunks[k].side_length);
        min_base = std::min(min_base, hunks[k].base_start);
        max_base = std::max(max_base, hunks[k].base_start + hunks[k].base_length);
      }
      if (touched[s]) {
        lo[s] = min_side - (min_base - region_start);
        hi[s] = max_side + (region_end - max_base);
      }
    }
    if (!touched[1]) {
      append_lines(out, sides[0], lo[0], hi[0]);
    } else if (!touched[0]) {
      append_lines(out, sides[1], lo[1], hi[1]);
    } else {
      bool same = hi[0] - lo[0] == hi[1] - lo[1] &&
                  std::equal(sides[0].begin() + static_cast<std::ptrdiff_t>(lo[0]),
                             sides[0].begin() + static_cast<std::ptrdiff_t>(hi[0]),
                             sides[1].begin() + static_cast<std::ptrdiff_t>(lo[1]));
      if (same) {
        append_lines(out, sides[0], lo[0], hi[0]);
      } else {
        result.conflicts = true;
        marker(out, "<<<<<<<", our_label.value_or("ours"));
        append_lines(out, sides[0], lo[0], hi[0]);
        marker(out, "|||||||", base_label.value_or("original"));
        append_lines(out, o, region_start, region_end);
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        out.append("=======\n");
        append_lines(out, sides[1], lo[1], hi[1]);
        marker(out, ">>>>>>>", their_label.value_or("theirs"));
      }
    }
    offset = region_end;
    h = g;
  }
  append_lines(out, o, offset, o.size());
  return result;
}

}  // namespace kestrine::text
