// The line assembler against a model that works on the whole text at once: the lines are the text
// split at its line feeds (a carriage return before one removed, an unfinished last line kept);
// a line of at most the bound is handed on as written; a longer one is taken in windows of twice
// the bound: each window redacted whole (by a small redaction of its own here) and handed on in
// parts of at most the bound (cut at a blank in a part's second half where there is one); at a
// window's cut, the word either side is masked, or, when the redaction ran a value up to the cut,
// the rest of the line is. Whatever the reads, the assembler hands on what the model says: every
// split of the stream into two reads, every pair of splits of a short one, and reads of every
// size.
#include "common/text/line_assembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/text/utf8.h"

namespace vellumo::common::text {
namespace {

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END PRIVATE KEY-----";

// The redaction the tests hand the assembler: a private-key block (BEGIN to the nearest END, over
// lines) becomes "[REDACTED:private-key]"; every word holding "pw-" becomes "[REDACTED]"; and
// "key:" takes the rest of the text as its value ("key: [REDACTED]"), as a header's value runs to
// the line's end.
std::string toy_redact(std::string_view text) {
  std::string blocks;
  for (;;) {
    const std::size_t begin = text.find(kBegin);
    const std::size_t end = begin == std::string_view::npos ? begin : text.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    blocks.append(text.substr(0, begin));
    blocks += "[REDACTED:private-key]";
    text.remove_prefix(end + kEnd.size());
  }
  blocks.append(text);
  std::string out;
  std::size_t i = 0;
  while (i < blocks.size()) {
    if (is_blank(blocks[i])) {
      out += blocks[i++];
      continue;
    }
    std::size_t end = i;
    while (end < blocks.size() && !is_blank(blocks[end])) ++end;
    const std::string word = blocks.substr(i, end - i);
    if (word == "key:") {
      out += "key: [REDACTED]";
      return out;
    }
    out += word.find("pw-") != std::string::npos ? std::string(kCutMask) : word;
    i = end;
  }
  return out;
}

// The word next to a cut masked, as the header says.
std::string masked_at_cuts(const std::string& part, bool head, bool tail) {
  std::size_t head_end = 0;
  if (head) {
    while (head_end < part.size() && is_blank(part[head_end])) ++head_end;
    while (head_end < part.size() && !is_blank(part[head_end])) ++head_end;
  }
  std::size_t tail_begin = part.size();
  if (tail) {
    while (tail_begin > 0 && is_blank(part[tail_begin - 1])) --tail_begin;
    while (tail_begin > 0 && !is_blank(part[tail_begin - 1])) --tail_begin;
  }
  if (head_end == 0 && tail_begin == part.size()) return part;
  if (tail_begin <= head_end) return std::string(kCutMask);
  std::string out;
  if (head_end > 0) out += kCutMask;
  out += part.substr(head_end, tail_begin - head_end);
  if (tail_begin < part.size()) out += kCutMask;
  return out;
}

bool ends_with_label(const std::string& text) {
  const std::size_t open = text.rfind("[REDACTED");
  return open != std::string::npos && text.back() == ']' && text.find_first_of(" \t", open) == std::string::npos;
}

// A redacted text in parts of at most `bound` (ASCII here).
void add_parts(std::vector<std::string>& lines, std::string text, std::size_t bound) {
  while (text.size() > bound) {
    std::size_t cut = bound;
    std::size_t blank = cut;
    while (blank > 0 && !is_blank(text[blank - 1])) --blank;
    if (blank > bound / 2) cut = blank;
    lines.push_back(text.substr(0, cut));
    text.erase(0, cut);
  }
  lines.push_back(text);
}

// The model: the parts each line of `text` becomes (ASCII text without private-key markers).
// The last `bound` bytes of a text before a cut, from a word's start where they hold a blank.
std::string look_behind(const std::string& text, std::size_t bound) {
  if (text.size() <= bound) return text;
  std::size_t from = text.size() - bound;
  while (from < text.size() && !is_blank(text[from - 1])) ++from;
  return text.substr(from == text.size() ? text.size() - bound : from);
}

std::vector<std::string> model_lines(const std::string& text, std::size_t bound) {
  const std::size_t window = 2 * bound;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool finished = end != std::string::npos;
    if (!finished) end = text.size();
    // The carriage return a line feed takes away counts for the cuts, as it is read before it.
    const std::string line = text.substr(start, end - start);
    start = finished ? end + 1 : end;
    std::size_t from = 0;
    bool halved = false;
    std::string context;  // what a part after a cut is redacted behind
    // A part after a cut: redacted behind its context, its own share kept (false: none can be told).
    const auto after_cut = [&](const std::string& part, std::string& own) {
      const std::string before = toy_redact(context);
      const std::string both = toy_redact(context + part);
      if (!both.starts_with(before)) return false;
      own = both.substr(before.size());
      return true;
    };
    while (line.size() - from > window) {
      const std::string part = line.substr(from, window);
      std::string redacted = toy_redact(part);
      bool masks_on = ends_with_label(redacted);
      if (halved) {
        std::string own;
        if (!after_cut(part, own)) {
          lines.emplace_back(kCutMask);
          from = line.size() + 1;
          break;
        }
        masks_on = ends_with_label(toy_redact(context + part));
        redacted = masked_at_cuts(own, true, false);
      }
      if (masks_on) {
        add_parts(lines, redacted, bound);
        lines.emplace_back(kCutMask);
        from = line.size() + 1;
        break;
      }
      add_parts(lines, masked_at_cuts(redacted, false, true), bound);
      context = look_behind(halved ? context + part : part, bound);
      from += window;
      halved = true;
    }
    if (from > line.size()) continue;
    std::string last = line.substr(from);
    if (!last.empty() && last.back() == '\r') last.pop_back();
    if (!halved && last.size() <= bound) {
      lines.push_back(last);
    } else if (!halved) {
      add_parts(lines, toy_redact(last), bound);
    } else if (!last.empty()) {
      std::string own;
      if (after_cut(last, own)) {
        add_parts(lines, masked_at_cuts(own, true, false), bound);
      } else {
        lines.emplace_back(kCutMask);
      }
    }
  }
  return lines;
}

std::vector<std::string> assembled(const std::string& text, const std::vector<std::size_t>& splits, std::size_t bound) {
  LineAssembler assembler(&toy_redact, bound);
  std::vector<std::string> lines;
  const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
  std::size_t from = 0;
  for (std::size_t split : splits) {
    assembler.feed(std::string_view(text).substr(from, split - from), emit);
    from = split;
  }
  assembler.feed(std::string_view(text).substr(from), emit);
  assembler.finish(emit);
  return lines;
}

const std::vector<std::string>& streams() {
  static const std::vector<std::string> texts = {
      "first line\r\nsecond line\n\n   \nconnecting to postgres://app:pw-9f3a@db:5432/prod\nlast without feed",
      "a line of words well past the bound: alpha bravo charlie delta echo foxtrot golf hotel\nshort\n",
      "oneverylongwordwithoutanyblankthatisfarlongerthanthebound then words\r\n",
      "ends in a carriage return\r",
      "cut exactly at a blank: 0123456789abcde fghij\n",
      "a header key: whose value runs on past the window's cut, words and words and more words\n",
      "x pw-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ and words after the secret word go on\r\n",
      "two windows and more: 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789 end\n",
      "\n\n\n",
      "",
  };
  return texts;
}

TEST(LineAssembler, EverySplitIntoTwoReadsGivesTheModelsLines) {
  std::size_t cases = 0;
  for (const std::size_t bound : {std::size_t{16}, std::size_t{23}, kLineAssemblyBound}) {
    for (const auto& text : streams()) {
      const auto expected = model_lines(text, bound);
      for (std::size_t split = 0; split <= text.size(); ++split) {
        ASSERT_EQ(assembled(text, {split}, bound), expected) << "bound " << bound << " split " << split << " of " << text;
        ++cases;
      }
      // Reads of every size.
      for (std::size_t size = 1; size <= 7; ++size) {
        std::vector<std::size_t> splits;
        for (std::size_t at = size; at < text.size(); at += size) splits.push_back(at);
        ASSERT_EQ(assembled(text, splits, bound), expected) << "bound " << bound << " reads of " << size << ": " << text;
        ++cases;
      }
    }
  }
  std::printf("%zu streams x 3 bounds: %zu read patterns, each giving the model's lines\n", streams().size(), cases);
}

TEST(LineAssembler, EveryPairOfSplitsOfAShortStream) {
  const std::string text = "ab\r\ncd ef-gh ij kl mn-op qr st uv key: wx-yz 0123 4567 89 ab cd\nkl\r";
  const auto expected = model_lines(text, 16);
  std::size_t cases = 0;
  for (std::size_t first = 0; first <= text.size(); ++first) {
    for (std::size_t second = first; second <= text.size(); ++second) {
      ASSERT_EQ(assembled(text, {first, second}, 16), expected) << first << "," << second;
      ++cases;
    }
  }
  std::printf("%zu pairs of split positions\n", cases);
}

// A secret planted at every offset of a line far longer than the bound: wherever a forced cut
// falls, no piece of 5 bytes or more of it is handed on; the words no cut touches are.
TEST(LineAssembler, AForcedCutLeavesNoPieceOfTheWordItHalves) {
  const std::string secret = "pw-7f3a9c2e";
  const std::size_t bound = 32;
  std::size_t rows = 0, masked = 0;
  for (std::size_t offset = 0; offset < 3 * bound; ++offset) {
    const std::string line = std::string(offset, 'x') + " postgres://app:" + secret +
                             "@db:5432/prod keep" + std::to_string(offset) + " tail words here\n";
    const auto lines = assembled(line, {}, bound);
    std::string all;
    for (const auto& part : lines) {
      EXPECT_LE(part.size(), bound) << part;
      all += part + "\n";
    }
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      EXPECT_EQ(all.find(secret.substr(at, 5)), std::string::npos) << offset << ": " << all;
    }
    EXPECT_EQ(lines, model_lines(line, bound)) << offset;
    if (all.find(kCutMask) != std::string::npos) ++masked;
    ++rows;
  }
  std::printf("%zu offsets of the secret in a line cut every %zu bytes: none leaves a piece (%zu masked a cut)\n",
              rows, bound, masked);
}

// A cut never splits a character: every part of a UTF-8 line is UTF-8.
TEST(LineAssembler, AForcedCutKeepsCharactersWhole) {
  std::string line;
  for (int i = 0; i < 40; ++i) line += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ";
  for (std::size_t bound = 8; bound < 30; ++bound) {
    for (std::size_t split = 0; split < line.size(); split += 5) {
      for (const auto& part : assembled(line + "\n", {split}, bound)) {
        EXPECT_TRUE(is_valid_utf8(part)) << bound << " " << split;
        EXPECT_LE(part.size(), bound + 2 * kCutMask.size());
      }
    }
  }
}

// A private key written over several lines is redacted as one text, wherever the reads split it;
// a block left open (by the stream's end, the bound, or a redaction that does not know it) is
// handed on with every line after its BEGIN line masked, and past the bound the lines of its body
// that follow too, up to the first line that cannot be of it. The expected lines are what the
// redaction makes of the whole block.
TEST(LineAssembler, APrivateKeyOverSeveralLinesIsRedactedAsOne) {
  const std::string block = std::string(kBegin) + "\nMIIEvQIBADANBgkqhkiG9w0B\r\nAQEFAASCBKcwggSjAgEAAo==\n" + std::string(kEnd);
  const std::string body = "MIIEvQIBADANBgkqhkiG9w0B";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> expected;
    LineAssembler::Redact redact = &toy_redact;
  };
  const std::string mask(kCutMask);
  const std::vector<Case> cases = {
      {"closed", "before\n" + block + "\nafter\n", {"before", toy_redact(block), "after"}},
      {"closed, text around the markers", "load: " + block + " failed\n",
       {toy_redact("load: " + block + " failed")}},
      {"two blocks", block + "\n" + block + "\n", {toy_redact(block), toy_redact(block)}},
      {"open at the end", "x\n" + std::string(kBegin) + "\n" + body + "\n" + body,
       {"x", std::string(kBegin), mask, mask}},
      {"open past the bound",
       std::string(kBegin) + "\n" + body + "\n" + body + "\n" + body + "\n" + body + "\nplain text\n",
       {std::string(kBegin), mask, mask, mask, mask, "plain text"}},
      {"past the bound up to its END line",
       std::string(kBegin) + "\n" + body + "\n" + body + "\n" + body + "\n" + body + "\n" + std::string(kEnd) + "\nplain\n",
       {std::string(kBegin), mask, mask, mask, mask, mask, "plain"}},
      {"BEGIN line longer than the bound",
       std::string(130, 'w') + " " + std::string(kBegin) + "\n" + body + "\n" + std::string(kEnd) + "\nplain\n",
       {std::string(120, 'w'), std::string(10, 'w') + " ",
        toy_redact(std::string(kBegin) + "\n" + body + "\n" + std::string(kEnd)), "plain"}},
      {"BEGIN marker before a cut of its line",
       std::string(200, 'w') + " " + std::string(kBegin) + std::string(100, 'x') + "\n" + body + "\n" + std::string(kEnd) +
           "\nplain\n",
       {std::string(120, 'w'), std::string(80, 'w') + " ",
        toy_redact(std::string(kBegin) + " " + mask + "\n" + body + "\n" + std::string(kEnd)), "plain"}},
      {"not known to the redaction", block + "\n", {std::string(kBegin), mask, mask, mask},
       [](std::string_view text) { return std::string(text); }},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    const std::size_t bound = 120;
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      for (const std::size_t size : {std::size_t{1}, std::size_t{3}, c.text.size() + 1}) {
        LineAssembler assembler(c.redact, bound);
        std::vector<std::string> lines;
        const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
        std::vector<std::string_view> reads = {std::string_view(c.text).substr(0, split)};
        for (std::size_t at = split; at < c.text.size(); at += size) reads.push_back(std::string_view(c.text).substr(at, size));
        for (const auto read : reads) assembler.feed(read, emit);
        assembler.finish(emit);
        ASSERT_EQ(lines, c.expected) << c.name << ", split " << split << ", reads of " << size;
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        EXPECT_EQ(all.find(body.substr(4, 8)), std::string::npos) << c.name;
        ++runs;
      }
    }
    std::printf("  %-36s %zu read patterns\n", c.name.c_str(), 3 * (c.text.size() + 1));
  }
  EXPECT_GT(runs, 0u);
}

// A stream cut at a read bound: its unfinished line ends at a cut, so its last word is masked,
// or nothing more where the redaction ran a value up to the cut; an open block is masked.
TEST(LineAssembler, AStreamCutAtABoundEndsItsLastLineAtACut) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"done\nconnecting to db as app:pw-9f", {"done", "connecting to db as [REDACTED]"}},
      {"done\nconnecting to postgres://app:hunt", {"done", "connecting to [REDACTED]"}},
      {"done\nsent key: abc def", {"done", "sent key: [REDACTED]"}},
      {"done\n" + std::string(kBegin) + "\nMIIEvQIBADANBgkqhkiG9w0B", {"done", std::string(kBegin), "[REDACTED]"}},
      {"done\n", {"done"}},
  };
  for (const auto& [text, expected] : cases) {
    LineAssembler assembler(&toy_redact, 64);
    std::vector<std::string> lines;
    const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
    assembler.feed(text, emit);
    assembler.finish(emit, true);
    EXPECT_EQ(lines, expected) << text;
  }
}

}  // namespace
}  // namespace vellumo::common::text

namespace vellumo::common::text {
namespace {

// A redaction that reads a login file's entry and a bearer header over line breaks as the outward
// one does (its model here): the word after "password" in an entry begun by "machine" or
// "default", and the word after "Bearer", become "[R]", whatever white space stands between them.
// Every text it is given is kept, so that a test sees what was read as one.
struct FormRedaction {
  std::vector<std::string> texts;
  std::string operator()(std::string_view text) {
    texts.emplace_back(text);
    std::string out;
    bool in_entry = false;
    std::string_view previous;
    for (std::size_t i = 0; i < text.size();) {
      if (is_blank(text[i])) {
        out += text[i++];
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && !is_blank(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      const bool secret = (in_entry && previous == "password") || previous == "Bearer";
      out += secret ? std::string("[R]") : std::string(word);
      if (word == "machine" || word == "default") in_entry = true;
      if (secret) in_entry = false;
      previous = word;
      i = end;
    }
    return out;
  }
};

// A form whose secret stands lines below its opening line is held with the lines after it and
// redacted as one, at every split of the reads; past `kOpenFormLineBound` lines (or when let go
// while quiet) the held lines are handed on and the lines after them are read behind the form's
// context, so the secret is still masked; the lines around the form are handed on as written.
TEST(LineAssembler, AFormOverLinesIsHeldUpToItsSecretAndReadAsOne) {
  const std::string many_logins = [] {
    std::string lines;
    for (std::size_t i = 0; i < kOpenFormLineBound + 4; ++i) lines += "  login a" + std::to_string(i) + "\n";
    return lines;
  }();
  struct Case {
    std::string name;
    std::string text;
    std::string read_as_one;  // a text the redaction is given whole ("" when none must be)
  };
  const std::vector<Case> cases = {
      {"entry over three lines", "start\nmachine h\n  login a\n  password S3cr3t\nafter\n",
       "machine h\n  login a\n  password S3cr3t"},
      {"blank lines between", "start\ndefault\n\n  login a\n\n  password S3cr3t\nafter\n",
       "default\n\n  login a\n\n  password S3cr3t"},
      {"token below its header", "start\nAuthorization: Bearer\nS3cr3t\nafter\n", "Authorization: Bearer\nS3cr3t"},
      {"past the line bound", "start\nmachine h\n" + many_logins + "  password S3cr3t\nafter\n", ""},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.text.size(); ++split) {
      auto redaction = std::make_shared<FormRedaction>();
      LineAssembler assembler([redaction](std::string_view text) { return (*redaction)(text); });
      std::vector<std::string> lines;
      const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
      assembler.feed(std::string_view(c.text).substr(0, split), emit);
      assembler.feed(std::string_view(c.text).substr(split), emit);
      assembler.finish(emit);
      std::string all;
      for (const auto& line : lines) all += line + "\n";
      ASSERT_EQ(all.find("S3cr3t"), std::string::npos) << c.name << ", split " << split << ": " << all;
      ASSERT_TRUE(all.starts_with("start\n") && all.ends_with("\nafter\n")) << c.name << ": " << all;
      ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), std::count(c.text.begin(), c.text.end(), '\n')) << c.name;
      if (!c.read_as_one.empty()) {
        EXPECT_NE(std::find(redaction->texts.begin(), redaction->texts.end(), c.read_as_one), redaction->texts.end())
            << c.name << ", split " << split;
      }
      ++runs;
    }
  }
  EXPECT_GT(runs, 0u);

  // Let go while quiet: the held lines go on at once, and the line after them is read behind the
  // form's context.
  auto redaction = std::make_shared<FormRedaction>();
  LineAssembler assembler([redaction](std::string_view text) { return (*redaction)(text); });
  std::vector<std::string> lines;
  const auto emit = [&](std::string_view line) { lines.emplace_back(line); };
  assembler.feed("machine h\n  login a\n", emit);
  EXPECT_TRUE(assembler.holding_open_form());
  EXPECT_TRUE(lines.empty());
  assembler.lapse_open_form(emit);
  EXPECT_FALSE(assembler.holding_open_form());
  EXPECT_EQ(lines, (std::vector<std::string>{"machine h", "  login a"}));
  EXPECT_EQ(assembler.open_form(), open_form_context("machine h\n  login a"));
  assembler.feed("  password S3cr3t\nafter\n", emit);
  assembler.finish(emit);
  EXPECT_EQ(lines, (std::vector<std::string>{"machine h", "  login a", "  password [R]", "after"}));
  EXPECT_EQ(assembler.open_form(), "");
}

// What a text leaves open, read word by word: each of a form's beginnings (and the words after
// them) leaves it open up to its secret, and its context leaves open the same; a text that ends
// the form, or never opened one, leaves none.
TEST(LineAssembler, TheContextOfAFormLeftOpenLeavesTheSameOpen) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {"machine", true},
      {"machine api.example.com", true},
      {"machine h login", true},
      {"machine h\n  login alice\n  account x\n", true},
      {"machine h password", true},
      {"machine h password S", false},
      {"machine h login alice password S", false},
      {"default", true},
      {"x default", true},
      {"default password", true},
      {"the default password policy", false},
      {"machine machine", true},
      {"Authorization:", true},
      {"Authorization: Bearer", true},
      {"Proxy-Authorization:\nBearer", true},
      {"Authorization: Bearer t0k", false},
      {"Authorization: Basic", true},
      {"Incorrect API key provided:", true},
      {"Incorrect API key provided: sk-1", false},
      {"API  key provided:", false},
      {"starting the server", false},
      {"machine\\nh\\nlogin u", true},
  };
  for (const auto& [text, open] : texts) {
    EXPECT_EQ(leaves_form_open(text), open) << text;
    const std::string context = open_form_context(text);
    EXPECT_EQ(context.empty(), !open) << text;
    if (!open) continue;
    EXPECT_EQ(context.find('\n'), std::string::npos) << text;
    EXPECT_TRUE(leaves_form_open(context)) << text;
    // The context leaves open what the text does: the same words after it end it or not.
    for (const std::string next : {"S", "password S", "login u", "Bearer S", "h password S", "note"}) {
      EXPECT_EQ(leaves_form_open(context + "\n" + next), leaves_form_open(text + "\n" + next))
          << testing::PrintToString(text) << " then " << next << " (context " << context << ")";
    }
  }
}

}  // namespace
}  // namespace vellumo::common::text
