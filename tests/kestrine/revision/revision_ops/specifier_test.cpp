// The specifier grammar, taken apart without a repository.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "kestrine/revision/revision_ops/revision_ops.h"

namespace kestrine::revision::revision_ops {
namespace {

using Kind = RevisionSelector::Kind;

// Picks the branch of the switch in TakesTheSpecifierApart. The two refusals stay apart because
// each must hold its own error type.
enum class Outcome { Parsed, RevisionNotFound, NotSupported };

// The defaults describe a plain latest revision, so a row with only a specifier and Parsed expects
// no offset, no branch, number 0 and direct false. Rows that expect a refusal leave these fields
// unread.
struct GrammarCase {
  std::string specifier;
  Outcome outcome;
  // No offset and an offset of 0 are different answers: "Head" expects nullopt, while "HEAD~0"
  // expects 0.
  std::optional<std::uint64_t> offset = std::nullopt;
  std::string branch = "";
  Kind kind = Kind::Latest;
  std::uint64_t number = 0;
  // True only in rows where a whole signature stands without a branch; "main@" followed by the
  // same signature expects false.
  bool direct = false;
};

// 63 zeros and one letter make the full 64 characters, and the value is not the zero signature.
const std::string kSignature = std::string(63, '0') + "a";
// The parentheses matter: braces would select the initializer-list constructor and give a string
// of two characters.
const std::string kZeros(64, '0');

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GrammarCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const GrammarCase& c, std::ostream* out) { *out << '"' << c.specifier << '"'; }

class SpecifierGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(SpecifierGrammar, TakesTheSpecifierApart) {
  const GrammarCase& c = GetParam();
  auto parsed = parse_revision_specifier(c.specifier);
  switch (c.outcome) {
    case Outcome::Parsed:
      // The ASSERT leaves the test on a refusal, so the lines below never dereference a missing
      // result.
      ASSERT_TRUE(parsed) << parsed.error().debug();
      EXPECT_EQ(parsed->offset, c.offset);
      EXPECT_EQ(parsed->branch_text, c.branch);
      EXPECT_EQ(parsed->selector.kind, c.kind);
      // Compared for every kind, so a latest or signature selector must leave the number at 0.
      EXPECT_EQ(parsed->selector.number, c.number);
      EXPECT_EQ(parsed->direct, c.direct);
      break;
    case Outcome::RevisionNotFound:
      ASSERT_FALSE(parsed);
      ASSERT_TRUE(parsed.error().holds<error_set::RevisionNotFound>()) << parsed.error().debug();
      // The message is the whole specifier as the caller gave it.
      EXPECT_EQ(parsed.error().display(), "revision not found: " + c.specifier);
      break;
    case Outcome::NotSupported:
      ASSERT_FALSE(parsed);
      ASSERT_TRUE(parsed.error().holds<error_set::NotSupported>()) << parsed.error().debug();
      break;
  }
}

// Neighbouring rows mark the borders of the grammar. A bare "~" counts as 1, and one plus sign is
// accepted but two are not. 18446744073709551615 is the largest 64-bit value, and one more is
// refused rather than wrapped. "12ab" has only hex digits, so it is refused as a partial
// signature, while the x in "main@x1" makes it not found.
INSTANTIATE_TEST_SUITE_P(
    Specifiers, SpecifierGrammar,
    ::testing::Values(
        GrammarCase{"LATEST", Outcome::Parsed},
        GrammarCase{"latest", Outcome::Parsed},
        GrammarCase{"Head", Outcome::Parsed},
        GrammarCase{"HEAD~0", Outcome::Parsed, 0},
        GrammarCase{"HEAD~", Outcome::Parsed, 1},
        GrammarCase{"HEAD~+2", Outcome::Parsed, 2},
        GrammarCase{"HEAD~5", Outcome::Parsed, 5},
        GrammarCase{"12", Outcome::Parsed, std::nullopt, "", Kind::Number, 12},
        GrammarCase{"0", Outcome::Parsed, std::nullopt, "", Kind::Number, 0},
        GrammarCase{"main@2", Outcome::Parsed, std::nullopt, "main", Kind::Number, 2},
        GrammarCase{"@12", Outcome::Parsed, std::nullopt, "", Kind::Number, 12},
        GrammarCase{"feature@HEAD~2", Outcome::Parsed, 2, "feature"},
        GrammarCase{"main@latest", Outcome::Parsed, std::nullopt, "main"},
        GrammarCase{kSignature, Outcome::Parsed, std::nullopt, "", Kind::Signature, 0, true},
        GrammarCase{kSignature + "~3", Outcome::Parsed, 3, "", Kind::Signature, 0, true},
        GrammarCase{"main@" + kSignature, Outcome::Parsed, std::nullopt, "main", Kind::Signature},
        // 64 decimal digits are a signature, never a number.
        GrammarCase{std::string(64, '1'), Outcome::Parsed, std::nullopt, "", Kind::Signature, 0, true},
        // 64 zeros parse; resolution refuses the zero signature.
        GrammarCase{kZeros, Outcome::Parsed, std::nullopt, "", Kind::Signature, 0, true},
        GrammarCase{"18446744073709551615", Outcome::Parsed, std::nullopt, "", Kind::Number, 18446744073709551615ull},
        GrammarCase{"abc123", Outcome::NotSupported},
        GrammarCase{"12ab", Outcome::NotSupported},
        GrammarCase{"main@abc1", Outcome::NotSupported},
        GrammarCase{"+3", Outcome::RevisionNotFound},
        GrammarCase{"", Outcome::RevisionNotFound},
        GrammarCase{"@", Outcome::RevisionNotFound},
        GrammarCase{"main@", Outcome::RevisionNotFound},
        GrammarCase{"main@x1", Outcome::RevisionNotFound},
        GrammarCase{"HEAD~-1", Outcome::RevisionNotFound},
        GrammarCase{"HEAD~x", Outcome::RevisionNotFound},
        GrammarCase{"HEAD~++1", Outcome::RevisionNotFound},
        GrammarCase{"HEAD~99999999999999999999", Outcome::RevisionNotFound},
        GrammarCase{"18446744073709551616", Outcome::RevisionNotFound},
        GrammarCase{"a~b~1", Outcome::RevisionNotFound}));

// The table's rows run under the suite name "Specifiers/SpecifierGrammar", so a filter for
// "SpecifierGrammar.*" selects only the plain tests such as this one.
TEST(SpecifierGrammar, APartialSignatureNamesItselfAndTheWholeLength) {
  auto parsed = parse_revision_specifier("abc123");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(),
            "Operation not supported: partial revision hash signature abc123 - give the whole 64 character "
            "signature, a revision number, or <branch>@<revision number>");
}

TEST(SpecifierGrammar, AnOverlongSpecifierIsRefusedBeforeAnyParse) {
  // One character past the limit, and all digits, so no character in it is foreign to a number.
  const std::string huge(MAX_SPECIFIER_LENGTH + 1, '1');
  auto parsed = parse_revision_specifier(huge);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().holds<error_set::RevisionNotFound>());
  // The table's not-found rows expect the whole specifier in the message; here only its size is
  // bounded.
  EXPECT_LT(parsed.error().display().size(), 200u);
}

TEST(OptionalText, EmptyIsNoneAndEveryStringIsReleased) {
  struct Row {
    std::string bytes;
    std::optional<std::string> want;
  };
  // The invalid byte 0xff becomes U+FFFD, the three bytes ef bf bd, so three bytes go in and five
  // come out. The literals are split because a "b" straight after the escape would be read as
  // another hex digit.
  for (const Row& row : {Row{"", std::nullopt}, Row{"main@2", "main@2"}, Row{"a\xff" "b", "a\xef\xbf\xbd" "b"}}) {
    // Not const, because taking the text also resets this variable to null with length 0, even
    // when the result is nullopt.
    base::KestrineString text = base::KestrineString::make(row.bytes);
    EXPECT_EQ(take_kestrine_string(text), row.want);
    EXPECT_TRUE(text.is_null());
    EXPECT_EQ(text.length, 0u);
  }
  base::KestrineString null_text{};
  EXPECT_EQ(take_kestrine_string(null_text), std::nullopt);
  EXPECT_TRUE(null_text.is_null());
}

TEST(ResolveModeOf, OfflineOrLocalWinOverRemote) {
  struct Row {
    bool offline, local, remote;
    ResolveMode mode;
  };
  // The second and third rows set remote together with offline or local, and LocalOnly must win in
  // both.
  for (const Row& row : {Row{false, false, false, ResolveMode::Both}, Row{true, false, true, ResolveMode::LocalOnly},
                         Row{false, true, true, ResolveMode::LocalOnly}, Row{false, false, true, ResolveMode::RemoteOnly}}) {
    // The braces zero the fields this test does not set, so only the three flags differ between
    // rows.
    api::KestrineGlobalArgs globals{};
    globals.offline = row.offline;
    globals.local = row.local;
    globals.remote = row.remote;
    EXPECT_EQ(resolve_mode_of(globals), row.mode) << row.offline << row.local << row.remote;
  }
  EXPECT_TRUE(mode_remote(ResolveMode::RemoteOnly));
  EXPECT_FALSE(mode_local(ResolveMode::RemoteOnly));
  EXPECT_FALSE(mode_remote(ResolveMode::LocalOnly));
}

}  // namespace
}  // namespace kestrine::revision::revision_ops
