/*
 * Exercises the path filter from rule text to decision, then the glob matcher beneath it. Most
 * tests parse an ignore list and a view list into a PathFilter and ask whether given paths are
 * filtered out; others look at the parsed patterns, the prefix tree or the reported exclusions.
 * The glob matcher is compared with a slow recursive reference on random input from fixed seeds,
 * and its running time is bounded. Sinks and log callbacks set by a test are removed before it
 * ends, because they refer to that test's data.
 */
#include "kestrine/filter/path_filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "kestrine/base/log.h"

namespace kestrine::filter {
namespace {

using paths::path_from_str;

// Built-in exclusions are appended after the parsed ignore rules. Parsed rules therefore keep
// their positions from index 0, which tests that look into the pattern list rely on.
PathFilter make(std::string_view ignore, std::string_view view = "") {
  auto i = parse_filter_text(ignore, true);
  auto v = parse_filter_text(view, true);
  EXPECT_TRUE(i && v);
  for (const char* builtin : {".quorvil", ".kestrine", "*~mine", "*~theirs", "*~base", "*.~kestrinetemp"}) {
    add_exclusion(*i, builtin);
  }
  return PathFilter(std::move(*i), std::move(*v));
}

struct Case {
  std::string path;
  bool is_dir;
  bool filtered;
};

// Consults both lists unless told otherwise. Expectations do not stop the loop, so one run reports
// every wrong row by its path.
void expect_table(PathFilter& f, const std::vector<Case>& cases, std::uint8_t flags = kConsultIgnore | kConsultView) {
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_filtered_out(f, path_from_str(c.path), c.is_dir, flags), c.filtered) << c.path;
  }
}

TEST(Filter, ExcludeFolderReincludeOneFile) {
  auto f = make("build/\n!build/keep.txt\n");
  expect_table(f, {{"build/keep.txt", false, false}, {"build/other.txt", false, true}, {"src/a.c", false, false}});
  // The folder matches an exclusion but a later inclusion reaches below it:
  // the walk must still visit it.
  auto r = match_path_rules_quiet(f, {}, path_from_str("build"), true, kConsultIgnore);
  EXPECT_EQ(r.decision, FilterDecision::Included);
  // Verdict and decision differ on purpose: the verdict says a rule excludes the folder, the
  // decision says whether to enter it. Code that pruned on the verdict alone would never reach
  // build/keep.txt.
  EXPECT_TRUE(r.verdict.ignore.excluded);
}

// "!*.txt" could match in any folder, so it does not count as a reason to enter build, and
// build/a.txt stays out. "!keep.log" does work in deep/x, because no rule excludes that folder
// itself.
TEST(Filter, BasenameInclusionDoesNotReopenExcludedFolder) {
  auto f = make("build/\n!*.txt\n*.log\n!keep.log\n");
  expect_table(f, {{"build/a.txt", false, true},
                   {"a.log", false, true},
                   {"deep/x/keep.log", false, false},
                   {"deep/x/other.log", false, true}});
  auto r = match_path_rules_quiet(f, {}, path_from_str("build"), true, kConsultIgnore);
  EXPECT_EQ(r.decision, FilterDecision::ExcludedByIgnore);
}

TEST(Filter, GlobstarAnchorsAndDepth) {
  // A leading slash ties a rule to the root, so x/docs is kept, while plain "logs" matches at any
  // depth. "**" between slashes may also stand for no folder at all, so a/b matches.
  auto f = make("/docs\nlogs\na/**/b\n");
  expect_table(f, {{"docs", true, true},
                   {"x/docs", true, false},
                   {"logs", true, true},
                   {"x/y/logs", true, true},
                   {"a/b", true, true},
                   {"a/x/y/b", true, true},
                   {"a", true, false}});
  ASSERT_EQ(f.ignore().patterns[2].text, "a/**/b");
  EXPECT_EQ(f.ignore().patterns[2].min_depth, 2u);
}

TEST(Filter, DerivedInclusionAndRefusedGlobstarInclusion) {
  PatternList list;
  // One call stores two patterns, the path itself and a derived one for everything below it, so
  // including a folder also includes its contents.
  ASSERT_TRUE(add_inclusion(list, "assets/textures"));
  ASSERT_EQ(list.patterns.size(), 2u);
  EXPECT_EQ(list.patterns[1].text, "assets/textures/**");
  EXPECT_TRUE(list.patterns[1].derived);
  ASSERT_TRUE(add_inclusion(list, "**/name"));
  EXPECT_TRUE(list.patterns.back().basename);
  for (const char* bad : {"**/a/b", "**"}) {
    auto r = add_inclusion(list, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), kInclusionStartsWithGlobstar);
  }
  // One refused line fails the parse of the whole text; no partial list comes back.
  EXPECT_FALSE(parse_filter_text("*\n!**/a/b\n"));
}

TEST(Filter, LineSyntax) {
  // Blank lines and lines starting with # add no rule. Two exclamation marks cancel out, so
  // "!!twice" excludes "twice", and a backslash makes the mark part of the name, so "!bang" is
  // excluded and "bang" is not.
  auto f = make("# comment\n\n!!twice\n\\!bang\n");
  expect_table(f, {{"twice", false, true}, {"!bang", false, true}, {"bang", false, false}, {"# comment", false, false}});
}

TEST(Filter, OnlyInclusionsWarns) {
  // The callback is a plain function pointer, so the lambda may not capture; a static can be used
  // without capturing. It is cleared first because it would keep its lines if the test ran again
  // in the same process.
  static std::vector<std::string> lines;
  lines.clear();
  base::set_host_log_callback(
      [](std::uint32_t, const char*, std::size_t, const char* m, std::size_t n, void*) { lines.emplace_back(m, n); },
      nullptr);
  auto list = parse_filter_text("!a\n!b\n");
  base::set_host_log_callback(nullptr, nullptr);
  ASSERT_TRUE(list);
  // Two inclusions give a single warning, so it is issued per list and not per line.
  EXPECT_EQ(lines, std::vector<std::string>{kOnlyInclusionsWarning});
}

TEST(Filter, LetterCaseIgnoredAndBuiltins) {
  auto f = make("build\n");
  // Case is ignored in both directions: a lower-case rule meets "Build" here, and the capitalised
  // rule below meets "build". The root, written as "" or ".", must never be filtered, or a walk
  // would end before it began.
  expect_table(f, {{"Build/out.o", false, true},
                   {".kestrine/config.toml", false, true},
                   {"x/File.txt~mine", false, true},
                   {"notes-AbC.~kestrinetemp", false, true},
                   {"", true, false},
                   {".", true, false}});
  auto upper = make("Build\n");
  expect_table(upper, {{"build/x", false, true}});
}

TEST(Filter, EmptyFilterShortCuts) {
  // With no rules at all, matching returns a default verdict and no path is filtered, even when
  // both lists are consulted.
  PathFilter f;
  EXPECT_EQ(filter_matches(f, path_from_str("a/b")), FilterVerdict{});
  EXPECT_FALSE(path_is_filtered_out(f, path_from_str("a"), false, kConsultIgnore | kConsultView));
}

TEST(Filter, ViewRulesAndEvents) {
  auto f = make("*.tmp\n", "*\n!keep\n");
  std::vector<std::pair<int, std::string>> events;
  set_filter_exclude_sink([&](std::uint8_t reason, std::string_view p) { events.emplace_back(reason, p); });
  // A.tmp is excluded by both lists. The ignore list takes precedence, so there is one event with
  // reason 0 and none with reason 1.
  auto both = match_path_rules(f, {}, path_from_str("A.tmp"), false, kConsultIgnore | kConsultView);
  EXPECT_EQ(both.decision, FilterDecision::ExcludedByIgnore);
  auto view = match_path_rules(f, {}, path_from_str("Other"), false, kConsultIgnore | kConsultView);
  EXPECT_EQ(view.decision, FilterDecision::ExcludedByView);
  auto kept = match_path_rules(f, {}, path_from_str("keep"), false, kConsultIgnore | kConsultView);
  EXPECT_EQ(kept.decision, FilterDecision::Included);
  // The first argument skips matching altogether: x.tmp would be excluded by *.tmp, yet it comes
  // back included and sends no event.
  auto skipped = match_path_rules_unless(true, false, f, {}, path_from_str("x.tmp"), false, kConsultIgnore);
  EXPECT_EQ(skipped.decision, FilterDecision::Included);
  // The sink holds a reference to the local events, so it must be gone before they are destroyed.
  set_filter_exclude_sink({});
  EXPECT_EQ(events, (std::vector<std::pair<int, std::string>>{{0, "A.tmp"}, {1, "Other"}}));
}

// The match of a folder's entry by its name is the match of the path the two
// join into, verdict and decision alike, and an excluded entry is reported
// under its path: for files and folders, at the root and deeper, in both
// letter cases and beyond ASCII, from an included and from an excluded parent.
TEST(Filter, AnEntryMatchedByNameIsMatchedAsItsPath) {
  // The rules mix a basename, an anchored folder, a globstar, inclusions and a name that starts
  // with a two-byte letter. One folder below spells that letter in upper case, which needs case
  // folding beyond ASCII.
  auto f = make("*.tmp\n/build/\nassets/**/cache\n!assets/keep.tmp\n\xC3\xA4rger/\n", "*\n!assets/\n!keep\n");
  std::vector<std::pair<int, std::string>> by_path;
  std::vector<std::pair<int, std::string>> by_name;
  const std::vector<std::string> folders = {"", "assets", "Assets/Deep/er", "build", "src/Build", "\xC3\x84rger"};
  const std::vector<std::string> names = {"a.TMP", "keep.tmp", "cache", "Build", "x.bin", "keep", "\xC3\xA4rger",
                                          "file~mine", ".kestrine"};
  // The | operator yields an int, so the result is turned back into uint8_t; otherwise the braced
  // list would hold two types and not compile.
  for (const std::uint8_t flags : {kConsultIgnore, std::uint8_t{kConsultIgnore | kConsultView}}) {
    for (const std::string& folder_text : folders) {
      const paths::RepoPath folder = path_from_str(folder_text);
      for (const bool parent_excluded : {false, true}) {
        FilterVerdict parent = filter_matches(f, folder);
        // Forces an inherited exclusion, even for folders that no rule excludes, so that both
        // calls are also compared under an excluded parent.
        if (parent_excluded) parent.ignore.excluded = true;
        for (const std::string& name : names) {
          for (const bool is_dir : {false, true}) {
            const paths::RepoPath joined = paths::path_join_frozen(folder, name);
            set_filter_exclude_sink([&](std::uint8_t reason, std::string_view p) { by_path.emplace_back(reason, p); });
            const MatchResult expected = match_path_rules(f, parent, joined, is_dir, flags);
            // The two calls write to separate lists, so the comparison after the loops also covers
            // the number, order and reasons of the reported exclusions.
            set_filter_exclude_sink([&](std::uint8_t reason, std::string_view p) { by_name.emplace_back(reason, p); });
            const MatchResult got = match_entry_rules(f, parent, folder, name, is_dir, flags);
            set_filter_exclude_sink({});
            EXPECT_EQ(got.verdict, expected.verdict) << joined.text() << (is_dir ? "/" : "");
            EXPECT_EQ(got.decision, expected.decision) << joined.text() << (is_dir ? "/" : "");
          }
        }
      }
    }
  }
  EXPECT_EQ(by_name, by_path);
  // Two empty lists would be equal as well; this makes sure that exclusions were reported at all.
  EXPECT_FALSE(by_path.empty());
}

// The first call may leave a cached verdict for x. Adding a rule afterwards must make it stale, or
// the second call would still answer "not excluded".
TEST(Filter, VerdictCacheFollowsRuleCount) {
  auto f = make("");
  EXPECT_FALSE(f.evaluate_path("x").ignore.excluded);
  add_exclusion(f.ignore(), "x");
  EXPECT_TRUE(f.evaluate_path("x").ignore.excluded);
}

// The walk judges the path from the top down. "out" is excluded and no inclusion reaches below it,
// so the walk can stop there without looking at a or b.
TEST(Filter, WalkStopsAtPrunedPrefix) {
  auto f = make("out/\n");
  auto w = walk_list_to_path(f.ignore(), path_from_str("out/a/b"), false);
  EXPECT_TRUE(w.stopped_early);
  EXPECT_TRUE(w.verdict.excluded);
  EXPECT_TRUE(path_pruned(f.ignore(), "out/a"));
  EXPECT_FALSE(path_pruned(f.ignore(), "src/a"));
}

TEST(Filter, LiteralPrefixTree) {
  PatternList list;
  // Literal segments become nodes until the first glob: src, then app, while "*.rs" is only noted
  // on app. Nodes on the way keep the highest rule index, 3 here, which tells whether a later rule
  // can still apply below them.
  add_literal_prefix(list, "src/app/*.rs", 3);
  EXPECT_EQ(list.root.max_literal, 3);
  auto* src = list.root.child("src");
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->max_literal, 3);
  EXPECT_EQ(src->child("app")->max_glob_below, 3);
  // -1 means that no rule starts with a glob at the root. "*.md/x" does, so its index 4 then shows
  // up both here and on the root node.
  EXPECT_EQ(list.max_root_glob, -1);
  add_literal_prefix(list, "*.md/x", 4);
  EXPECT_EQ(list.max_root_glob, 4);
  EXPECT_EQ(list.root.max_glob_below, 4);
  add_literal_prefix(list, "a/c", 5);
  add_literal_prefix(list, "a/b", 6);
  auto* a = list.root.child("a");
  ASSERT_EQ(a->children.size(), 2u);
  // Children keep the order of insertion, c before b, and are not sorted. Adding "a/b" again
  // reuses the existing node.
  EXPECT_EQ(a->children[0].first, "c");
  add_literal_prefix(list, "a/b", 6);
  EXPECT_EQ(a->children.size(), 2u);
  PatternList p;
  add_exclusion(p, "/logs/");
  EXPECT_EQ(p.patterns[0], (FilterPattern{"logs", 1, false, true, false, false, true}));
  add_exclusion(p, "**/*.tmp");
  EXPECT_EQ(p.patterns[1], (FilterPattern{"*.tmp", 1, false, false, true, false, false}));
}

TEST(Filter, GlobMatcher) {
  struct G {
    std::string p, s;
    bool m;
  };
  for (auto g : {G{"*.c", "a.c", true}, G{"*.c", "d/a.c", false}, G{"a/**", "a/b/c", true}, G{"**/x", "x", true},
                 G{"a?c", "abc", true}, G{"a?c", "a/c", false}, G{"[a-c]x", "bx", true}, G{"[!a-c]x", "bx", false},
                 G{"\\*", "*", true}, G{"\\*", "a", false}}) {
    EXPECT_EQ(glob_match(g.p, g.s), g.m) << g.p << " ~ " << g.s;
  }
}

// The matcher as it was first written (recursive, exponential on many stars):
// the reference the state-set matcher must agree with on small inputs.
std::size_t ref_utf8_length(unsigned char c) { return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }

// Returns the length of a class with both brackets, or 0 if it is never closed, in which case the
// caller takes "[" literally. A "]" directly after the opening or the negation is a member: "[]a]"
// has length 4, while "[!]" gives 0.
std::size_t ref_class_length(std::string_view p) {
  std::size_t i = 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;
  while (i < p.size() && p[i] != ']') ++i;
  return i < p.size() ? i + 1 : 0;
}

bool ref_class_matches(std::string_view cls, std::string_view ch) {
  std::size_t i = 1;
  bool negate = false;
  if (cls[i] == '!' || cls[i] == '^') {
    negate = true;
    ++i;
  }
  bool hit = false;
  // Leaves out the closing bracket. The first flag below lets a "]" in first place count as a
  // member and not as the end.
  std::size_t end = cls.size() - 1;
  bool first = true;
  while (i < end) {
    if (cls[i] == ']' && !first) break;
    first = false;
    std::size_t n = ref_utf8_length(static_cast<unsigned char>(cls[i]));
    std::string_view lo = cls.substr(i, n);
    i += n;
    // A dash forms a range only if a character follows it inside the class; in "[a-]" it is an
    // ordinary member.
    if (i + 1 < end && cls[i] == '-') {
      std::size_t m = ref_utf8_length(static_cast<unsigned char>(cls[i + 1]));
      std::string_view hi = cls.substr(i + 1, m);
      i += 1 + m;
      // The bounds are compared as bytes, which for UTF-8 follows code point order. Demanding
      // equal length keeps a one-byte lower bound from matching longer characters.
      if (ch >= lo && ch <= hi && ch.size() == lo.size()) hit = true;
    } else if (ch == lo) {
      hit = true;
    }
  }
  return hit != negate;
}

// Consumes both strings from the front. Each star tries every possible length by calling itself on
// the rest, which is easy to check by eye but grows exponentially with the number of stars.
bool ref_glob(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    char c = p.front();
    if (c == '*') {
      if (p.size() >= 2 && p[1] == '*') {
        std::size_t k = 0;
        while (k < p.size() && p[k] == '*') ++k;
        std::string_view rest = p.substr(k);
        // A trailing run of two or more stars takes everything left, slashes and the empty rest
        // included.
        if (rest.empty()) return true;
        if (rest.front() == '/') {
          std::string_view after = rest.substr(1);
          for (std::size_t i = 0; i <= s.size(); ++i) {
            if ((i == 0 || s[i - 1] == '/') && ref_glob(after, s.substr(i))) return true;
          }
          return false;
        }
        for (std::size_t i = 0; i <= s.size(); ++i) {
          if (ref_glob(rest, s.substr(i))) return true;
        }
        return false;
      }
      std::string_view rest = p.substr(1);
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (ref_glob(rest, s.substr(i))) return true;
        if (i < s.size() && s[i] == '/') break;
      }
      return false;
    }
    // Has to come after the star cases, since a star can still match an empty subject and no other
    // pattern piece can.
    if (s.empty()) return false;
    std::size_t n = ref_utf8_length(static_cast<unsigned char>(s.front()));
    if (c == '?') {
      if (s.front() == '/') return false;
      p.remove_prefix(1);
      // The cut to the remaining size matters for broken text: a lone lead byte at the end claims
      // more bytes than are left.
      s.remove_prefix(std::min(n, s.size()));
      continue;
    }
    if (c == '[') {
      if (std::size_t len = ref_class_length(p); len != 0) {
        // A slash is refused before the class is consulted, so even a negated class such as "[!a]"
        // cannot match a separator.
        if (s.front() == '/' || !ref_class_matches(p.substr(0, len), s.substr(0, std::min(n, s.size())))) return false;
        p.remove_prefix(len);
        s.remove_prefix(std::min(n, s.size()));
        continue;
      }
    }
    // A backslash at the very end has nothing to escape and is compared as itself.
    if (c == '\\' && p.size() >= 2) p.remove_prefix(1);
    if (p.front() != s.front()) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

TEST(Filter, GlobMatcherAgreesWithTheRecursiveForm) {
  // The seed is fixed, so a failing pair turns up again on the next run.
  std::mt19937 rng(2024);
  // Pattern pieces and subject pieces over a small alphabet, so that stars,
  // segments, classes and multi-byte characters meet often.
  const std::vector<std::string> pattern_pieces = {"*", "**", "**/", "/", "a", "b", "?", "[ab]", "[!a]", "\\*",
                                                   "\xC3\xA4", "[\xC3\xA4-\xC3\xB6]", "\\", "[", "]"};
  // "\xC3" and "\xB6" are halves of a character. Alone they are invalid UTF-8; side by side they
  // form a letter inside the range used in the pattern pieces.
  const std::vector<std::string> subject_pieces = {"a", "b", "/", "*", "\xC3\xA4", "\xC3", "\xB6", "[", "]"};
  for (int n = 0; n < 200000; ++n) {
    std::string pattern, subject;
    // At most five pattern and seven subject pieces, which keeps the exponential reference cheap
    // enough for 200000 rounds.
    for (std::size_t i = rng() % 6; i > 0; --i) pattern += pattern_pieces[rng() % pattern_pieces.size()];
    for (std::size_t i = rng() % 8; i > 0; --i) subject += subject_pieces[rng() % subject_pieces.size()];
    ASSERT_EQ(glob_match(pattern, subject), ref_glob(pattern, subject)) << "pattern " << pattern << " subject " << subject;
  }
}

TEST(Filter, StarSuffixRulesJudgeAsTheGlobMatcherDoes) {
  // A rule of one leading star and a literal rest is judged without the glob
  // matcher; every rule and subject here must judge as the matcher does.
  std::mt19937 rng(38);
  // Some pieces contain wildcards, so the rest after the star is not always literal and the
  // shortcut has to notice when it does not apply.
  const std::vector<std::string> rest_pieces = {"a", "b", "~", ".", "/", "*", "?", "\\", "[a]", "]"};
  const std::vector<std::string> subject_pieces = {"a", "b", "~", ".", "/", "*"};
  for (int n = 0; n < 50000; ++n) {
    std::string pattern = "*", subject;
    for (std::size_t i = rng() % 4; i > 0; --i) pattern += rest_pieces[rng() % rest_pieces.size()];
    for (std::size_t i = rng() % 7; i > 0; --i) subject += subject_pieces[rng() % subject_pieces.size()];
    PatternList list;
    // Built by hand with all flags off, so the random text reaches the matcher as written, without
    // the changes that adding a rule would make.
    list.patterns.push_back(FilterPattern{pattern, 1, false, false, false, false, false});
    const StepResult step = match_step(list, 0, false, subject, subject, false, 1);
    ASSERT_EQ(step.excluded, glob_match(pattern, subject)) << "pattern " << pattern << " subject " << subject;
  }
  PathFilter f = make("");
  // "~base" shows that the star may be empty, and "b~bases" that the suffix must end the name. The
  // path a/b~base/c is out because its folder is.
  expect_table(f, {{"a/b~base", false, true},
                   {"a/b~base/c", false, true},
                   {"a/b~bases", false, false},
                   {"~base", false, true},
                   {"x.~kestrinetemp", false, true},
                   {"x.~kestrinetempo", false, false}});
}

TEST(Filter, GlobSegmentsKeepTheirMeaning) {
  struct G {
    std::string p, s;
    bool m;
  };
  for (auto g : {G{"a/**/b", "a/b", true}, G{"a/**/b", "a/x/y/b", true}, G{"a/**/b", "a/xb", false},
                 G{"**/b", "x/y/b", true}, G{"**/b", "xb", false}, G{"a**b", "a/x/b", true}, G{"a*b", "a/b", false},
                 G{"a/**", "a/", true}, G{"a/**/", "a/", true}, G{"a/**/", "a/x", false}, G{"a/**/", "a/x/", true},
                 G{"**a**/b", "xa/b", true}, G{"**a**/b", "a1ab", true}, G{"*", "", true}, G{"", "", true},
                 G{"?", "\xC3\xA4", true}, G{"??", "\xC3\xA4", false}}) {
    EXPECT_EQ(glob_match(g.p, g.s), g.m) << g.p << " ~ " << g.s;
  }
}

TEST(Filter, LongPatternsTakeTheGeneralPath) {
  // Past 63 tokens the state set no longer fits one word; the answers stay the same.
  const std::string long_run(80, 'a');
  struct G {
    std::string p, s;
  };
  // Each pattern contains the 80-letter run and so exceeds 63 tokens, with at most one run of
  // stars to keep the reference fast.
  for (const auto& g : {G{long_run, long_run}, G{"*" + long_run, "xy" + long_run}, G{"*" + long_run, "x/" + long_run},
                        G{"**" + long_run, "x/" + long_run}, G{long_run + "?", long_run + "\xC3\xA4"},
                        G{"[a]" + long_run, "a" + long_run}, G{long_run + "/**/b", long_run + "/c/d/b"},
                        G{long_run + "/**/b", long_run + "/cb"}}) {
    EXPECT_EQ(glob_match(g.p, g.s), ref_glob(g.p, g.s)) << g.p << " ~ " << g.s;
  }
  // Fixed answers in addition to the comparison, so that a mistake shared with the reference would
  // still be noticed.
  EXPECT_TRUE(glob_match("*" + long_run, "xy" + long_run));
  EXPECT_FALSE(glob_match("*" + long_run, "x/" + long_run));
}

TEST(Filter, ManyStarsDoNotBacktrack) {
  // Exponential for a backtracking matcher (about 20 s with 10 stars); the
  // state-set matcher touches each (star, byte) pair once. The bound is loose
  // on purpose: only the exponential form can miss it.
  const std::string stars = "*a*a*a*a*a*a*a*a*a*a*b";
  const std::string segments = "**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/b";
  // Forty letters without a "b" make the worst case: a backtracking matcher must try every split
  // among the stars before it can say no.
  std::string subject(40, 'a');
  std::string path;
  for (int i = 0; i < 40; ++i) path += "a/";
  // A steady clock is not moved by changes to the system time. The limit below covers all five
  // matches together.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(glob_match(stars, subject));
  EXPECT_TRUE(glob_match(stars, subject + "b"));
  EXPECT_FALSE(glob_match(segments, path));
  EXPECT_TRUE(glob_match(segments, path + "b"));
  // Even at one step per star and byte this is 2000 × 4000 = 8 million steps, which fits well
  // within the bound.
  EXPECT_FALSE(glob_match(std::string(2000, '*') + "b", std::string(4000, 'a')));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace kestrine::filter
