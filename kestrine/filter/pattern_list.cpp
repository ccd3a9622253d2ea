#include "kestrine/filter/pattern_list.h"

#include "common/text/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>

#include "kestrine/base/log.h"
#include "kestrine/base/memory/reused_list.h"
#include "kestrine/base/memory/sanitizer_heap.h"
#include "kestrine/paths/path_components.h"
#include "kestrine/paths/repo_path.h"

namespace kestrine::filter {

namespace {

constexpr const char* kFilterTarget = "kestrine_revision::filter";
constexpr std::size_t kReadBufferSize = 8192;

bool has_glob_char(std::string_view segment) { return segment.find_first_of("*?[") != std::string_view::npos; }

std::size_t utf8_length(unsigned char c) { return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }

// Matches one bracket class at p (p[0] == '['); returns the length of the class
// text, or 0 when it is not a closed class (then '[' is literal).
std::size_t class_length(std::string_view p) {
  std::size_t i = 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') ++i;
  return i < p.size() ? i + 1 : 0;
}

bool class_matches(std::string_view cls, std::string_view ch) {
  std::size_t i = 1;
  bool negate = false;
  if (cls[i] == '!' || cls[i] == '^') {
    negate = true;
    ++i;
  }
  bool hit = false;
  std::size_t end = cls.size() - 1;
  bool first = true;
  while (i < end) {
    if (cls[i] == ']' && !first) break;
    first = false;
    std::size_t n = utf8_length(static_cast<unsigned char>(cls[i]));
    std::string_view lo = cls.substr(i, n);
    i += n;
    if (i + 1 < end && cls[i] == '-') {
      std::size_t m = utf8_length(static_cast<unsigned char>(cls[i + 1]));
      std::string_view hi = cls.substr(i + 1, m);
      i += 1 + m;
      if (ch >= lo && ch <= hi && ch.size() == lo.size()) hit = true;
    } else if (ch == lo) {
      hit = true;
    }
  }
  return hit != negate;
}

// The glob matcher runs the pattern as a set of states over the subject, one
// byte at a time (no backtracking), so its time is at most the product of the
// two lengths whatever the pattern holds.
struct GlobToken {
  enum class Kind : std::uint8_t {
    Byte,          // one literal byte
    AnyChar,       // '?': one character, not '/'
    Class,         // '[...]': one character of the class, not '/'
    Star,          // '*': any run of bytes within a segment
    AnyRun,        // '**' not followed by '/': any run of bytes
    Segments,      // '**/': zero or more whole segments
    RestMatches,   // '**' at the end: whatever is left
  };
  Kind kind = Kind::Byte;
  char byte = 0;
  std::string_view cls = {};
};

void tokenize_glob(std::string_view p, base::ReusedList<GlobToken>& out) {
  out.clear();
  while (!p.empty()) {
    char c = p.front();
    if (c == '*') {
      std::size_t k = 0;
      while (k < p.size() && p[k] == '*') ++k;
      if (k == 1) {
        out.push_back({GlobToken::Kind::Star});
        p.remove_prefix(1);
      } else if (k == p.size()) {
        out.push_back({GlobToken::Kind::RestMatches});
        return;
      } else if (p[k] == '/') {
        out.push_back({GlobToken::Kind::Segments});
        p.remove_prefix(k + 1);
      } else {
        out.push_back({GlobToken::Kind::AnyRun});
        p.remove_prefix(k);
      }
      continue;
    }
    if (c == '?') {
      out.push_back({GlobToken::Kind::AnyChar});
      p.remove_prefix(1);
      continue;
    }
    if (c == '[') {
      if (std::size_t len = class_length(p); len != 0) {
        out.push_back({GlobToken::Kind::Class, 0, p.substr(0, len)});
        p.remove_prefix(len);
        continue;
      }
    }
    if (c == '\\' && p.size() >= 2) p.remove_prefix(1);
    out.push_back({GlobToken::Kind::Byte, p.front()});
    p.remove_prefix(1);
  }
}

// The states reached at one subject position: a list of token indices with a
// membership mark per index.
struct GlobRow {
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> mark;     // generation that last added the index
  std::vector<std::uint32_t> entered;  // generation that last entered a '**/' with its empty move
  std::uint32_t generation = 0;
};

class GlobMachine {
 public:
  bool run(std::string_view pattern, std::string_view subject) {
    tokenize_glob(pattern, tokens_);
    if (fits_in_bits(subject)) return run_bits(subject);
    const std::size_t states = tokens_.size() + 1;  // the last state: the whole pattern matched
    for (auto& row : rows_) {
      if (row.mark.size() < states) {
        row.mark.assign(states, 0);
        row.entered.assign(states, 0);
      }
      clear_row(row);
    }
    subject_ = subject;
    accepted_ = false;
    enter(0, 0);
    for (std::size_t i = 0; i < subject.size() && !accepted_; ++i) {
      GlobRow& row = rows_[i % kRows];
      if (row.members.empty()) continue;
      const auto byte = static_cast<unsigned char>(subject[i]);
      const std::size_t width = std::min(utf8_length(byte), subject.size() - i);
      for (std::size_t m = 0; m < row.members.size() && !accepted_; ++m) {
        step(row.members[m], i, byte, width);
      }
      clear_row(row);
    }
    if (accepted_) return true;
    const GlobRow& last = rows_[subject.size() % kRows];
    return std::find(last.members.begin(), last.members.end(), static_cast<std::uint32_t>(tokens_.size())) !=
           last.members.end();
  }

 private:
  // A '?' or a class takes at most 4 bytes, so five rows cover every pending position.
  static constexpr std::size_t kRows = 5;

  // The common case: at most 63 tokens, and every token that consumes takes
  // one byte ('?' and classes do so on ASCII subjects). The state set is then
  // one word, and a step is a few word operations.
  bool fits_in_bits(std::string_view subject) const {
    if (tokens_.size() >= 64) return false;
    bool per_character = false;
    for (const auto& token : tokens_) {
      per_character |= token.kind == GlobToken::Kind::AnyChar || token.kind == GlobToken::Kind::Class;
    }
    if (!per_character) return true;
    for (char c : subject) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }

  bool run_bits(std::string_view subject) {
    using Bits = std::uint64_t;
    Bits star = 0, any_run = 0, segments = 0, rest = 0, any_char = 0, classes = 0;
    for (std::size_t t = 0; t < tokens_.size(); ++t) {
      const Bits bit = Bits{1} << t;
      switch (tokens_[t].kind) {
        case GlobToken::Kind::Byte: literal_[static_cast<unsigned char>(tokens_[t].byte)] |= bit; break;
        case GlobToken::Kind::AnyChar: any_char |= bit; break;
        case GlobToken::Kind::Class: classes |= bit; break;
        case GlobToken::Kind::Star: star |= bit; break;
        case GlobToken::Kind::AnyRun: any_run |= bit; break;
        case GlobToken::Kind::Segments: segments |= bit; break;
        case GlobToken::Kind::RestMatches: rest |= bit; break;
      }
    }
    const Bits end = Bits{1} << tokens_.size();
    const Bits skippable = star | any_run | segments;  // may match nothing: on to the next token
    // Adds the tokens after each of `frontier` (and after those, while they may
    // match nothing). A '**/' is passed over only when entered, never while it
    // loops inside the skipped segments.
    auto close = [&](Bits set, Bits frontier) {
      Bits followed = frontier;
      while (frontier != 0) {
        const Bits added = frontier << 1;
        set |= added;
        frontier = added & skippable & ~followed;
        followed |= frontier;
      }
      return set;
    };
    Bits states = close(1, 1 & skippable);
    bool matched = false;
    std::size_t i = 0;
    for (; i < subject.size(); ++i) {
      if ((states & rest) != 0 || states == 0) break;
      const auto c = static_cast<unsigned char>(subject[i]);
      const bool slash = c == '/';
      Bits moved = (states & literal_[c]) << 1;
      if (!slash) {
        moved |= (states & any_char) << 1;
        for (Bits pending = states & classes; pending != 0; pending &= pending - 1) {
          const auto t = static_cast<std::size_t>(__builtin_ctzll(pending));
          if (class_matches(tokens_[t].cls, subject.substr(i, 1))) moved |= Bits{1} << (t + 1);
        }
      } else {
        moved |= (states & segments) << 1;
      }
      const Bits stay = states & (any_run | segments | (slash ? 0 : star));
      states = close(stay | moved, (stay & (star | any_run)) | (moved & skippable));
    }
    matched = (states & rest) != 0 || (i == subject.size() && (states & end) != 0);
    for (const auto& token : tokens_) {
      if (token.kind == GlobToken::Kind::Byte) literal_[static_cast<unsigned char>(token.byte)] = 0;
    }
    return matched;
  }

  std::array<std::uint64_t, 256> literal_{};  // per byte: the literal tokens it matches (bits path)

  void clear_row(GlobRow& row) {
    row.members.clear();
    ++row.generation;
    if (row.generation == 0) {  // the marks wrapped: start them afresh
      std::fill(row.mark.begin(), row.mark.end(), 0);
      std::fill(row.entered.begin(), row.entered.end(), 0);
      row.generation = 1;
    }
  }

  // Adds one state without following its empty moves; false when it was there.
  bool add(std::size_t t, std::size_t pos) {
    GlobRow& row = rows_[pos % kRows];
    if (row.mark[t] == row.generation) return false;
    row.mark[t] = row.generation;
    row.members.push_back(static_cast<std::uint32_t>(t));
    return true;
  }

  // Adds a state and every state its empty moves reach (the stars that may
  // match nothing), without recursion.
  void enter(std::size_t t, std::size_t pos) {
    for (;;) {
      if (t == tokens_.size()) {
        add(t, pos);
        return;
      }
      const auto kind = tokens_[t].kind;
      if (kind == GlobToken::Kind::RestMatches) {
        accepted_ = true;
        return;
      }
      if (kind == GlobToken::Kind::Segments) {
        // Entering it may skip no segment at all, even where it was already
        // reached from inside the skipped segments (without that move).
        GlobRow& row = rows_[pos % kRows];
        if (row.entered[t] == row.generation) return;
        row.entered[t] = row.generation;
        add(t, pos);
        ++t;
        continue;
      }
      if (!add(t, pos)) return;
      if (kind != GlobToken::Kind::Star && kind != GlobToken::Kind::AnyRun) return;
      ++t;
    }
  }

  void step(std::size_t t, std::size_t i, unsigned char byte, std::size_t width) {
    if (t == tokens_.size()) return;  // the whole pattern matched before the subject's end
    const GlobToken& token = tokens_[t];
    switch (token.kind) {
      case GlobToken::Kind::Byte:
        if (static_cast<unsigned char>(token.byte) == byte) enter(t + 1, i + 1);
        return;
      case GlobToken::Kind::AnyChar:
        if (byte != '/') enter(t + 1, i + width);
        return;
      case GlobToken::Kind::Class:
        if (byte != '/' && class_matches(token.cls, subject_.substr(i, width))) enter(t + 1, i + width);
        return;
      case GlobToken::Kind::Star:
        if (byte != '/') enter(t, i + 1);
        return;
      case GlobToken::Kind::AnyRun:
        enter(t, i + 1);
        return;
      case GlobToken::Kind::Segments:
        // Inside the skipped segments; just past a '/' the rest may begin.
        add(t, i + 1);
        if (byte == '/') enter(t + 1, i + 1);
        return;
      case GlobToken::Kind::RestMatches:
        accepted_ = true;
        return;
    }
  }

  // The pattern's tokens; the room past the last one is poisoned where AddressSanitizer is
  // compiled in (reused_list.h), so a step that reads the token of the matched state is reported.
  base::ReusedList<GlobToken> tokens_;
  GlobRow rows_[kRows];
  std::string_view subject_;
  bool accepted_ = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Handles one line of a filter file; counts inclusions and exclusions.
std::expected<void, std::string> add_line(PatternList& list, std::string_view raw, bool& any_inclusion,
                                          bool& any_exclusion) {
  std::string_view line = trim(raw);
  if (line.empty() || line.front() == '#') return {};
  bool inclusion = false;
  while (!line.empty() && line.front() == '!') {
    inclusion = !inclusion;
    line.remove_prefix(1);
  }
  if (line.starts_with("\\!")) line.remove_prefix(1);
  if (inclusion) {
    any_inclusion = true;
    return add_inclusion(list, line);
  }
  any_exclusion = true;
  add_exclusion(list, line);
  return {};
}

}  // namespace

PrefixNode* PrefixNode::child(std::string_view name) const {
  for (const auto& [n, node] : children) {
    if (n == name) return node.get();
  }
  return nullptr;
}

ParsedPattern parse_pattern(std::string_view line) {
  bool anchored = line.starts_with('/');
  bool dir_only = line.ends_with('/');
  std::string_view text = line;
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (!anchored && text.starts_with("**/")) {
    std::string_view rest = text.substr(3);
    if (!rest.empty() && rest.find('/') == std::string_view::npos) text = rest;
  }
  bool basename = !anchored && text.find('/') == std::string_view::npos && text != "**";
  return ParsedPattern{std::string(text), basename, dir_only};
}

std::uint32_t pattern_min_depth(std::string_view text, bool basename) {
  if (basename) return 1;
  // Every segment counts, but for each one after a "**" (which may stand
  // for no folder at all).
  std::uint32_t n = 0;
  std::uint32_t s = 0;
  std::string_view previous;
  auto walk = paths::path_components(text, paths::ComponentKind::Directory);
  while (auto item = walk.next()) {
    if (n > 0 && previous == "**") ++s;
    previous = item->component;
    ++n;
  }
  return n - s + (n == s ? 1 : 0);
}

bool is_literal_pattern(std::string_view text) { return text.find_first_of("*?[]\\") == std::string_view::npos; }

std::size_t path_segment_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

bool glob_match(std::string_view pattern, std::string_view subject) {
  // The machine's rows only grow, and stay with the thread for the next pattern. Where
  // AddressSanitizer watches the heap, each match runs on a machine of its own, whose rows are
  // exactly the pattern's size, so a step past them is reported instead of reading an earlier
  // pattern's marks.
  if (base::address_sanitizer_watches_heap()) {
    GlobMachine own;
    return own.run(pattern, subject);
  }
  thread_local GlobMachine machine;
  return machine.run(pattern, subject);
}

void add_exclusion(PatternList& list, std::string_view line) {
  auto parsed = parse_pattern(line);
  FilterPattern p;
  p.min_depth = pattern_min_depth(parsed.text, parsed.basename);
  p.inclusion = false;
  p.dir_only = parsed.dir_only;
  p.basename = parsed.basename;
  p.literal = is_literal_pattern(parsed.text);
  p.text = std::move(parsed.text);
  list.patterns.push_back(std::move(p));
}

void add_literal_prefix(PatternList& list, std::string_view text, std::int64_t index) {
  PrefixNode* node = &list.root;
  auto walk = paths::path_components(text, paths::ComponentKind::Directory);
  while (auto item = walk.next()) {
    std::string_view segment = item->component;
    if (has_glob_char(segment)) {
      if (item->depth == 1) list.max_root_glob = std::max(list.max_root_glob, index);
      node->max_glob_below = std::max(node->max_glob_below, index);
      return;
    }
    node->max_literal = std::max(node->max_literal, index);
    PrefixNode* next = node->child(segment);
    if (next == nullptr) {
      node->children.emplace_back(std::string(segment), std::make_unique<PrefixNode>());
      next = node->children.back().second.get();
    }
    node = next;
  }
}

std::expected<void, std::string> add_inclusion(PatternList& list, std::string_view line) {
  auto parsed = parse_pattern(line);
  bool derived_follows = false;
  if (line.starts_with("**")) {
    if (!parsed.basename) return std::unexpected(std::string(kInclusionStartsWithGlobstar));
  } else if (!parsed.basename) {
    add_literal_prefix(list, parsed.text, static_cast<std::int64_t>(list.patterns.size()));
    derived_follows = !parsed.text.ends_with('*');
  }
  FilterPattern p;
  p.min_depth = pattern_min_depth(parsed.text, parsed.basename);
  p.inclusion = true;
  p.dir_only = parsed.dir_only;
  p.basename = parsed.basename;
  p.literal = is_literal_pattern(parsed.text);
  p.text = parsed.text;
  list.patterns.push_back(std::move(p));
  if (derived_follows) {
    std::string text = parsed.text + "/**";
    add_literal_prefix(list, text, static_cast<std::int64_t>(list.patterns.size()));
    FilterPattern d;
    d.min_depth = pattern_min_depth(text, false);
    d.inclusion = true;
    d.derived = true;
    d.text = std::move(text);
    list.patterns.push_back(std::move(d));
  }
  return {};
}

std::expected<PatternList, std::string> parse_filter_text(std::string_view text, bool lower_case) {
  PatternList list;
  bool any_inclusion = false, any_exclusion = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!vellumo::common::text::is_valid_utf8(line)) break;
    std::string folded;
    if (lower_case) {
      folded = paths::lowercase(line);
      line = folded;
    }
    if (auto r = add_line(list, line, any_inclusion, any_exclusion); !r) return std::unexpected(r.error());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (any_inclusion && !any_exclusion) {
    base::kestrine_log(base::LogLevel::Warn, kFilterTarget, "{}", kOnlyInclusionsWarning);
  }
  return list;
}

std::expected<PatternList, std::string> parse_filter_file(const std::filesystem::path& path, bool lower_case) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PatternList{};
  std::string text;
  char buffer[kReadBufferSize];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error ends the reading; what was read stands
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_filter_text(text, lower_case);
}

namespace {

// A pattern of one leading '*' and a literal rest ("*~base", "*.tmp") holds
// when the subject ends with the rest and no '/' stands before it: the glob
// matcher's answer, without running it.
std::optional<bool> match_star_suffix(std::string_view pattern, std::string_view subject) {
  if (pattern.size() < 2 || pattern[0] != '*') return std::nullopt;
  const std::string_view rest = pattern.substr(1);
  if (rest.find_first_of("*?[]\\/") != std::string_view::npos) return std::nullopt;
  if (subject.size() < rest.size() || subject.substr(subject.size() - rest.size()) != rest) return false;
  return subject.substr(0, subject.size() - rest.size()).find('/') == std::string_view::npos;
}

bool pattern_hits(const FilterPattern& p, std::string_view subject) {
  if (p.literal) return subject == p.text;
  if (auto suffix = match_star_suffix(p.text, subject)) return *suffix;
  return glob_match(p.text, subject);
}

}  // namespace

StepResult match_step(const PatternList& list, std::uint32_t last_index, bool excluded, std::string_view prefix,
                      std::string_view segment, bool is_dir, std::uint32_t depth) {
  std::uint32_t a = last_index;
  bool l = excluded;
  std::size_t start = excluded ? last_index : 0;
  for (std::size_t i = start; i < list.patterns.size(); ++i) {
    const FilterPattern& p = list.patterns[i];
    if (p.inclusion != l) continue;
    if (p.dir_only && !is_dir) continue;
    if (excluded && p.inclusion && p.basename) continue;
    if (depth < p.min_depth) continue;
    std::string_view subject = p.basename ? segment : prefix;
    const bool hit = pattern_hits(p, subject);
    if (hit) {
      l = !l;
      a = static_cast<std::uint32_t>(i);
    }
  }
  return StepResult{a, l};
}

bool must_prune(const PatternList& list, std::uint32_t last_index, bool excluded, std::string_view path) {
  if (!excluded) return false;
  auto a = static_cast<std::int64_t>(last_index);
  if (list.max_root_glob >= a) return false;
  if (list.root.max_literal < a) return true;
  const PrefixNode* node = &list.root;
  auto walk = paths::path_components(path, paths::ComponentKind::Directory);
  while (auto item = walk.next()) {
    if (node->max_glob_below >= a) return false;
    node = node->child(item->component);
    if (node == nullptr) return true;
  }
  if (node->max_literal >= a) return false;
  return node->max_glob_below < a;
}

bool path_pruned(const PatternList& list, std::string_view path) {
  if (path.empty() || path == ".") return false;
  StepResult r;
  auto walk = paths::path_components(path, paths::ComponentKind::Directory);
  while (auto item = walk.next()) {
    r = match_step(list, r.index, r.excluded, item->subpath, item->component, true,
                   static_cast<std::uint32_t>(item->depth));
    if (must_prune(list, r.index, r.excluded, item->subpath)) return true;
  }
  return false;
}

}  // namespace kestrine::filter
