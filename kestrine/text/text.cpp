#include "kestrine/text/text.h"

#include "common/text/utf8.h"
#include "kestrine/text/line_numbers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kestrine::text {

namespace {

// ---------------------------------------------------------------------------
// Three-way merge.

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Room for lines of 32 bytes on average up front: pages the lines do not
  // reach are never touched, and a text of shorter lines grows as usual.
  out.reserve(text.size() / 32 + 16);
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

// A run of equal lines: base lines [a, a + length) equal side lines [b, b + length).
struct EqualRun {
  std::size_t a, b, length;
};

// How many numbers from the start of a and b are equal, at most `limit`;
// eight at a time while they agree.
std::size_t common_prefix(const std::uint32_t* a, const std::uint32_t* b, std::size_t limit) {
  std::size_t p = 0;
  if (limit == 0 || a[0] != b[0]) return 0;
  while (p + 8 <= limit && std::memcmp(a + p, b + p, 8 * sizeof(std::uint32_t)) == 0) p += 8;
  while (p < limit && a[p] == b[p]) ++p;
  return p;
}

// How many numbers before a_end and b_end are equal, at most `limit`.
std::size_t common_suffix(const std::uint32_t* a_end, const std::uint32_t* b_end, std::size_t limit) {
  std::size_t q = 0;
  if (limit == 0 || a_end[-1] != b_end[-1]) return 0;
  while (q + 8 <= limit && std::memcmp(a_end - q - 8, b_end - q - 8, 8 * sizeof(std::uint32_t)) == 0) q += 8;
  while (q < limit && a_end[-1 - static_cast<std::ptrdiff_t>(q)] == b_end[-1 - static_cast<std::ptrdiff_t>(q)]) ++q;
  return q;
}

// Myers' difference of two sequences of line numbers in linear space: the
// middle snake of each range splits it in two, until a range is empty on one
// side. Ranges wait on an explicit stack (no recursion). The search is bounded:
// past kMaxDiffWork steps, or an edit distance of kMaxEditDistance within one
// range, the ranges still open count as changed whole (a coarser but valid
// difference, never a wrong one).
class LineDiff {
 public:
  LineDiff(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) : a_(a), b_(b) {}

  std::vector<LineDiffHunk> run() {
    std::vector<Range> stack;
    stack.push_back({0, a_.size(), 0, b_.size()});
    while (!stack.empty()) {
      Range r = stack.back();
      stack.pop_back();
      trim(r);
      if (r.a0 == r.a1 || r.b0 == r.b1 || work_ > kMaxDiffWork) continue;
      auto split = middle_split(r);
      if (!split) continue;
      stack.push_back({r.a0 + split->first, r.a1, r.b0 + split->second, r.b1});
      stack.push_back({r.a0, r.a0 + split->first, r.b0, r.b0 + split->second});
    }
    std::sort(runs_.begin(), runs_.end(), [](const EqualRun& x, const EqualRun& y) { return x.a < y.a; });
    std::vector<LineDiffHunk> hunks;
    std::size_t i = 0, j = 0;
    for (const auto& run : runs_) {
      if (run.a > i || run.b > j) hunks.push_back({i, run.a - i, j, run.b - j});
      i = run.a + run.length;
      j = run.b + run.length;
    }
    if (i < a_.size() || j < b_.size()) hunks.push_back({i, a_.size() - i, j, b_.size() - j});
    return hunks;
  }

 private:
  struct Range {
    std::size_t a0, a1, b0, b1;
  };

  // Moves the range's common first and last lines into equal runs.
  void trim(Range& r) {
    const std::size_t p = common_prefix(a_.data() + r.a0, b_.data() + r.b0, std::min(r.a1 - r.a0, r.b1 - r.b0));
    if (p != 0) runs_.push_back({r.a0, r.b0, p});
    r.a0 += p;
    r.b0 += p;
    const std::size_t q = common_suffix(a_.data() + r.a1, b_.data() + r.b1, std::min(r.a1 - r.a0, r.b1 - r.b0));
    if (q != 0) runs_.push_back({r.a1 - q, r.b1 - q, q});
    r.a1 -= q;
    r.b1 -= q;
    work_ += p + q + 1;
  }

  // A point (x, y), relative to the range's start, on a shortest edit path,
  // strictly inside the range; none when the search went over its bounds.
  std::optional<std::pair<std::size_t, std::size_t>> middle_split(const Range& r) {
    using Index = std::ptrdiff_t;
    const Index n = static_cast<Index>(r.a1 - r.a0), m = static_cast<Index>(r.b1 - r.b0);
    const Index max_d = (n + m + 1) / 2;
    const Index d_limit = std::min<Index>(max_d, kMaxEditDistance);
    const Index offset = d_limit + 1;
    const Index length = 2 * d_limit + 3;
    forward_.assign(static_cast<std::size_t>(length), -1);
    backward_.assign(static_cast<std::size_t>(length), -1);
    forward_[static_cast<std::size_t>(offset + 1)] = 0;
    backward_[static_cast<std::size_t>(offset + 1)] = 0;
    const Index delta = n - m;
    const bool check_forward = (delta & 1) != 0;  // an odd delta meets on a forward step
    Index k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    auto f = [&](Index k) -> Index& { return forward_[static_cast<std::size_t>(offset + k)]; };
    auto g = [&](Index k) -> Index& { return backward_[static_cast<std::size_t>(offset + k)]; };
    auto a = [&](Index x) -> const std::uint32_t& { return a_[r.a0 + static_cast<std::size_t>(x)]; };
    auto b = [&](Index y) -> const std::uint32_t& { return b_[r.b0 + static_cast<std::size_t>(y)]; };
    auto inside = [&](Index k) { return k >= -d_limit - 1 && k <= d_limit + 1; };
    auto proper = [&](Index x, Index y) -> std::optional<std::pair<std::size_t, std::size_t>> {
      if ((x == 0 && y == 0) || (x == n && y == m)) return std::nullopt;  // no progress: give up the range
      return std::pair(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
    };
    for (Index d = 0; d < d_limit; ++d) {
      for (Index k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        Index x1 = (k1 == -d || (k1 != d && f(k1 - 1) < f(k1 + 1))) ? f(k1 + 1) : f(k1 - 1) + 1;
        Index y1 = x1 - k1;
        Index run = 0;
        if (x1 < n && y1 < m) {
          const auto limit = static_cast<std::size_t>(std::min(n - x1, m - y1));
          run = static_cast<Index>(common_prefix(&a(x1), &b(y1), limit));
        }
        x1 += run;
        y1 += run;
        work_ += static_cast<std::uint64_t>(run) + 1;
        f(k1) = x1;
        if (x1 > n) {
          k1_end += 2;  // off the right edge
        } else if (y1 > m) {
          k1_start += 2;  // off the bottom edge
        } else if (check_forward) {
          const Index k2 = delta - k1;
          if (inside(k2) && g(k2) != -1 && x1 >= n - g(k2)) return proper(x1, y1);
        }
      }
      for (Index k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        Index x2 = (k2 == -d || (k2 != d && g(k2 - 1) < g(k2 + 1))) ? g(k2 + 1) : g(k2 - 1) + 1;
        Index y2 = x2 - k2;
        Index run = 0;
        if (x2 < n && y2 < m) {
          const auto limit = static_cast<std::size_t>(std::min(n - x2, m - y2));
          run = static_cast<Index>(common_suffix(&a(n - x2 - 1) + 1, &b(m - y2 - 1) + 1, limit));
        }
        x2 += run;
        y2 += run;
        work_ += static_cast<std::uint64_t>(run) + 1;
        g(k2) = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!check_forward) {
          const Index k1 = delta - k2;
          if (inside(k1) && f(k1) != -1) {
            const Index x1 = f(k1);
            if (x1 >= n - x2) return proper(x1, x1 - k1);
          }
        }
      }
      if (work_ > kMaxDiffWork) return std::nullopt;
    }
    return std::nullopt;
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::vector<EqualRun> runs_;
  std::vector<std::ptrdiff_t> forward_, backward_;
  std::uint64_t work_ = 0;
};

// The lines of one text lie one after the other in it: a range of them is
// one span of its bytes.
void append_lines(std::string& out, const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  if (from >= to) return;
  const char* start = lines[from].data();
  out.append(start, static_cast<std::size_t>(lines[to - 1].data() + lines[to - 1].size() - start));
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

std::vector<LineDiffHunk> diff_lines(const std::vector<std::string_view>& base,
                                     const std::vector<std::string_view>& side) {
  LineNumbers numbers(base.size());
  const auto a = numbers.number(base);
  const auto b = numbers.number(side);
  return LineDiff(a, b).run();
}

std::vector<std::string_view> split_text_lines(std::string_view text) { return split_lines(text); }

MergeResult merge_with_labels(std::string_view base, std::string_view ours, std::string_view theirs,
                              std::optional<std::string_view> base_label, std::optional<std::string_view> our_label,
                              std::optional<std::string_view> their_label) {
  auto o = split_lines(base);
  std::vector<std::string_view> sides[2] = {split_lines(ours), split_lines(theirs)};
  // The sides share most of their lines with the base.
  LineNumbers numbers(o.size());
  const auto base_numbers = numbers.number(o);
  std::vector<Hunk> hunks;
  for (int side = 0; side < 2; ++side) {
    const auto side_numbers = numbers.number_like(sides[side], o, base_numbers);
    for (const auto& h : LineDiff(base_numbers, side_numbers).run()) {
      hunks.push_back({h.base_start, h.base_length, h.side_start, h.side_length, side});
    }
  }
  std::stable_sort(hunks.begin(), hunks.end(), [](const Hunk& a, const Hunk& b) { return a.base_start < b.base_start; });

  MergeResult result;
  std::string& out = result.text;
  out.reserve(std::max({base.size(), ours.size(), theirs.size()}) + base.size() / 8);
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
