/*
 * Checks how a shell call is turned into the program and arguments that run, or into a refusal
 * with an exact text. Scope ids go to ShellScopeCache::entries, and the entries it returns go to
 * match_shell_scope with the name, arguments and sidecar flag of the call. Both cache tests draw
 * on one permissions table that is built once. The later tests take single stages apart: an
 * argument validator by itself, and the conversion of raw JSON entries without the cache.
 */
#include "src/gen/shell_scope.h"

#include <gtest/gtest.h>

#include <thread>

namespace vellumo::gen {
namespace {

using Json = nlohmann::json;

// The static local is built on the first call and lives until the program ends, so a cache may
// hold on to the table it is given.
const ResolvedPermissions& permissions() {
  static const ResolvedPermissions built = *build_resolved_permissions();
  return built;
}

// An empty refusal marks a call that must be admitted; only then are cmd and run_args compared. In
// a refused row they stay empty and are never read.
struct ShellCase {
  std::vector<std::uint64_t> scopes;  // the admitting grants' scope ids
  std::string_view name;
  // Kept as raw JSON rather than a list of strings, so that rows can pass null, a bare string, an
  // object or a number among the strings.
  Json args;
  bool sidecar = false;
  // The program and arguments run, or the refusal.
  std::string cmd;
  std::vector<std::string> run_args;
  std::string refusal;
};

TEST(ShellScope, CallsMatchedAgainstTheTableScopes) {
  // The expected program still starts with $RESOURCE: matching returns the entry's text and does
  // not expand the variable.
  const std::string agent = "$RESOURCE/resources/vudod-package/bin/vudod";
  const ShellCase cases[] = {
      {{1, 7}, "taskkill", {"/F", "/T", "/PID", "4242"}, false, "taskkill", {"/F", "/T", "/PID", "4242"}, ""},
      {{7}, "taskkill", {"/F", "/T", "/PID", "42a"}, false, "", {},
       R"(Scoped command argument at position 3 was found, but failed regex validation ^\d+$)"},
      {{7}, "taskkill", {"/F", "/T", "/PID"}, false, "", {},
       R"(Scoped command argument at position 3 must match regex validation ^\d+$ but it was not found)"},
      // Fixed positions take the entry's text whatever the caller passed there.
      {{7}, "taskkill", {"x", "y", "z", "17"}, false, "taskkill", {"/F", "/T", "/PID", "17"}, ""},
      {{7}, "sh", {"-c", "pkill -P 17 2>/dev/null"}, false, "sh", {"-c", "pkill -P 17 2>/dev/null"}, ""},
      {{7}, "sh", {"-c", "pkill -P 17"}, false, "sh", {"-c", "pkill -P 17"}, ""},
      {{7}, "sh", {"-c", "pkill -P 17; rm -rf ~"}, false, "", {},
       R"(Scoped command argument at position 1 was found, but failed regex validation ^pkill -P \d+( 2>/dev/null)?$)"},
      // Anchored at the very end: a trailing newline is not the end of the argument.
      {{7}, "sh", {"-c", "pkill -P 17\n"}, false, "", {},
       R"(Scoped command argument at position 1 was found, but failed regex validation ^pkill -P \d+( 2>/dev/null)?$)"},
      {{7}, "taskkill", {"/F", "/T", "/PID", "\xd9\xa1"}, false, "", {},  // a non-ASCII digit
       R"(Scoped command argument at position 3 was found, but failed regex validation ^\d+$)"},
      {{1, 7}, "vudod-package", {"app-server"}, false, agent, {"--version"}, ""},
      {{1, 7}, "vudod-package", {"--version", "--extra", "more"}, false, agent, {"--version"}, ""},
      {{1, 7}, "vudod-package", nullptr, false, agent, {"--version"}, ""},
      {{2}, "vudod-package", {"a", "b", "c"}, false, agent, {"app-server", "--listen", "stdio://"}, ""},
      {{7}, "vudod-package", {"--version"}, false, "", {}, "Scoped command vudod-package not found"},
      {{1, 7}, "bash", {}, false, "", {}, "Scoped command bash not found"},
      {{}, "sh", {}, false, "", {}, "Scoped command sh not found"},
      {{7}, "taskkill", nullptr, false, "", {}, "Scoped command taskkill received arguments in an unexpected format"},
      {{7}, "taskkill", "/F /T /PID 1", false, "", {},
       "Scoped command taskkill received arguments in an unexpected format"},
      {{1}, "vudod-package", {{"a", 1}}, false, "", {},
       "Scoped command vudod-package received arguments in an unexpected format"},
      {{7}, "taskkill", {"/F", "/T", "/PID", 42}, false, "", {},
       "Scoped command taskkill received arguments in an unexpected format"},
      {{1}, "vudod-package", {"--version"}, true, "", {},
       "The scoped command was called with the improper sidecar flag set"},
  };
  // One cache serves all rows, so scopes converted for one row must not show up in another:
  // vudod-package is still not found under scope 7 after scopes 1 and 2 were used.
  ShellScopeCache cache(permissions());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " " << c.args.dump());
    // An empty scope list is no error here; it gives no entries, and the refusal comes from the
    // matching step.
    auto entries = cache.entries(c.scopes);
    ASSERT_TRUE(entries) << entries.error();
    auto command = match_shell_scope(*entries, c.name, c.args, c.sidecar);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(command);
      EXPECT_EQ(command.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->cmd, c.cmd);
    EXPECT_EQ(command->args, c.run_args);
  }
}

TEST(ShellScope, EachScopeIdIsConvertedOnce) {
  ShellScopeCache cache(permissions());
  EXPECT_EQ(cache.converted_count(), 0u);
  const std::vector<std::uint64_t> both = {1, 7};
  auto first = cache.entries(both);
  ASSERT_TRUE(first);
  // Scope 1 brings vudod-package, scope 7 brings taskkill and sh.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(cache.converted_count(), 2u);
  // Scope 7 is already converted and scope 2 is not, so the threads race for the first conversion
  // of 2. After 200 lookups the count may only have gone from 2 to 3.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        auto again = cache.entries(std::vector<std::uint64_t>{7, 2});
        EXPECT_TRUE(again && again->size() == 3u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(cache.converted_count(), 3u);
  auto missing = cache.entries(std::vector<std::uint64_t>{42});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing command scope for key 42");
  // Scopes of another plug-in do not convert into shell entries.
  auto http = cache.entries(std::vector<std::uint64_t>{3});
  EXPECT_FALSE(http);
}

TEST(ShellScope, ValidatorsMatchTheWholeArgument) {
  auto digits = ArgumentValidator::compile(R"(\d+)");
  ASSERT_TRUE(digits);
  EXPECT_TRUE(digits->matches("123"));
  EXPECT_FALSE(digits->matches("12a"));
  EXPECT_FALSE(digits->matches("a12"));
  EXPECT_FALSE(digits->matches(""));
  // The explicit length 3 keeps the zero byte and the 2 after it; a match that stopped at the zero
  // byte would see just "1" and accept. The literal is split because "\02" would be read as one
  // octal escape.
  EXPECT_FALSE(digits->matches(std::string("1\0" "2", 3)));
  // Whole-argument matching has to cover the alternation as a group: ^a|b$ would accept "ab",
  // ^(?:a|b)$ does not.
  auto either = ArgumentValidator::compile("a|b");
  ASSERT_TRUE(either);
  EXPECT_TRUE(either->matches("b"));
  EXPECT_FALSE(either->matches("ab"));
  EXPECT_FALSE(ArgumentValidator::compile("("));
}

TEST(ShellScope, EntriesOfAnotherFormDoNotConvert) {
  // Each entry breaks one rule, so a failure points at a single check. The last validator entry
  // has a valid pattern and is refused for its extra key.
  const Json bad[] = {
      Json("sh"),
      Json{{"cmd", "sh"}},
      Json{{"name", "sh"}, {"cmd", 1}},
      Json{{"name", "sh"}, {"cmd", "sh"}, {"args", "-c"}},
      Json{{"name", "sh"}, {"cmd", "sh"}, {"args", {1}}},
      Json{{"name", "sh"}, {"cmd", "sh"}, {"args", {{{"validator", "("}}}}},
      Json{{"name", "sh"}, {"cmd", "sh"}, {"args", {{{"validator", "x"}, {"other", 1}}}}},
      Json{{"name", "sh"}, {"cmd", "sh"}, {"sidecar", "yes"}},
  };
  for (const auto& entry : bad) {
    EXPECT_FALSE(convert_shell_scope(std::vector<ScopeValue>{entry})) << entry.dump();
  }
  auto good = convert_shell_scope(std::vector<ScopeValue>{Json{{"name", "x"}, {"cmd", "x"}, {"sidecar", true}}});
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->at(0).sidecar);
  // Null arguments are accepted because this entry declares none, and the call's sidecar flag
  // equals the entry's.
  EXPECT_TRUE(match_shell_scope(*good, "x", nullptr, true));
}

}  // namespace
}  // namespace vellumo::gen
