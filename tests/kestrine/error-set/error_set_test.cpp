/*
 * Checks the error sets from construction to the flat detail struct handed to callers. A set's
 * make stores a kind and records the first trace location; pushes and wrappers then append further
 * ones, and the tests read back kind, text, code and trace size. When an error moves to another
 * set, a kind the target also has keeps its fields, while one it lacks becomes internal with the
 * old error as its source. Trace sizes are asserted exactly, so a step that starts or stops adding
 * a location shows up here.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "kestrine/error-set/error_detail.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/error-set/wrappers.h"

namespace kestrine::error_set {
namespace {

using base::Address;
using base::Hash;

// Each of the 48 bytes has its own value, 0x00 to 0x1f in the hash and 0xf0 to 0xff in the
// context, so a shifted, swapped or truncated copy compares unequal.
Address sample_address() {
  Address a;
  for (int i = 0; i < 32; ++i) a.hash.bytes[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 16; ++i) a.context.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  return a;
}

// The error already holds one location, recorded by make. A test that wraps it once therefore
// expects two. Wrappers take the result by value or move, so each test calls this again for a
// fresh one.
std::expected<int, BranchError> fail_branch_not_found() {
  return std::unexpected(BranchError::make(BranchNotFound{"main"}));
}

TEST(ErrorKinds, DisplayTextsAndCodes) {
  struct Case {
    std::string display;
    std::int32_t code;
    std::string expected;
    std::int32_t expected_code;
  };
  // Kinds are built directly here, without a set, so no trace is involved. The fields of
  // InvalidNodeHierarchy do not follow the order of the text: {7, 3, 5} is the node, the parent it
  // was reached from, then the parent it records.
  const Case cases[] = {
      {NodeNotFound{}.display(), NodeNotFound::code, "Node not found", 83},
      {RevisionNotFound{"r1"}.display(), RevisionNotFound::code, "revision not found: r1", 88},
      {InvalidNodeHierarchy{7, 3, 5}.display(), InvalidNodeHierarchy::code,
       "Node 7 has parent 5 but was reached as a child of 3", 8},
      {RepositoryAlreadyExists{"/x"}.display(), RepositoryAlreadyExists::code,
       "Repository already exist in path /x", 58},
      {BranchAlreadyExists{"b"}.display(), BranchAlreadyExists::code,
       "Branch b already exists, use switch instead", 57},
      {InvalidAddress{"zz"}.display(), InvalidAddress::code, "invalid address: zz", 5},
      {ServiceUnavailable{"down"}.display(), ServiceUnavailable::code,
       "Kestrine service unavailable: down", -1},
      {MissingIdentity{}.display(), MissingIdentity::code,
       "No commit identity configured; pass --identity or set identity in .kestrine/config.toml",
       110},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.expected);
    // Streaming the expected text names the row that failed, since the two codes alone would not
    // identify it.
    EXPECT_EQ(c.code, c.expected_code) << c.expected;
  }
}

TEST(ErrorKinds, AddressNotFoundTextAndDebug) {
  AddressNotFound kind{sample_address()};
  std::string text = base::fmt_address(sample_address());
  // 32 hash bytes and 16 context bytes take 64 + 32 = 96 hex digits, and one more character makes
  // 97.
  EXPECT_EQ(text.size(), 97u);
  EXPECT_EQ(kind.display(), "Address not found: " + text);
  EXPECT_EQ(kind.debug(), "AddressNotFound(" + text + ")");
}

// The code belongs to the kind and not to the set, so callers can compare codes without knowing
// which set produced them. An error built from a traced source is internal and reports -1.
TEST(ErrorSets, SameKindSameCodeInEverySet) {
  EXPECT_EQ(TransportError::make(NotFound{}).error_code(), 79);
  EXPECT_EQ(BranchError::make(NotFound{}).error_code(), 79);
  EXPECT_EQ(ObliterateError::make(InvalidAddress{"x"}).error_code(), 5);
  EXPECT_EQ(BranchError(traced_error("boom")).error_code(), -1);
}

TEST(TracedErrors, TraceKeepsSixteenNewestLocations) {
  auto error = BranchError::make(Divergent{});
  // Saved now because the location recorded by make carries no step text; its line number is what
  // identifies it at index 0 later.
  const std::uint32_t origin_line = error.trace().locations[0].line;
  // The location from make counts towards the limit, so 15 pushes fill the trace to exactly 16
  // with nothing dropped yet.
  for (int i = 1; i <= 15; ++i) {
    push_error_location(error, Location::with_context(std::source_location::current(),
                                                      "step " + std::to_string(i)));
  }
  EXPECT_EQ(error.trace().locations.size(), 16u);
  EXPECT_FALSE(error.trace().overflow);
  EXPECT_EQ(error.trace().locations[0].line, origin_line);

  // The 17th location pushes out the oldest, the one from make. "step 1" slides to index 0, the
  // size stays 16, and the overflow flag is now the only sign that something was lost.
  push_error_location(error, Location::with_context(std::source_location::current(), "step 16"));
  ASSERT_EQ(error.trace().locations.size(), 16u);
  EXPECT_TRUE(error.trace().overflow);
  EXPECT_EQ(*error.trace().locations[0].context, "step 1");
  EXPECT_EQ(*error.trace().locations[15].context, "step 16");

  push_error_location(error, Location::with_context(std::source_location::current(), "step 17"));
  EXPECT_EQ(*error.trace().locations[0].context, "step 2");
  EXPECT_TRUE(error.trace().overflow);
  // The kind's own message ignores the contexts.
  EXPECT_EQ(error.display(), "Branch history is divergent");
}

// An internal error shows only its newest context in front of the source text, neither the oldest
// one nor all of them joined: "third: disk on fire", without "first".
TEST(TracedErrors, InternalDisplaysNewestContextThenSource) {
  auto lone = traced_error("disk on fire");
  EXPECT_EQ(display(lone), "disk on fire");
  LibraryErrorKind error(std::move(lone));
  push_error_location(error, Location::with_context(std::source_location::current(), "first"));
  push_error_location(error, Location::here());
  push_error_location(error, Location::with_context(std::source_location::current(), "third"));
  EXPECT_EQ(error.display(), "third: disk on fire");
  EXPECT_NE(error.source(), nullptr);
  // Kinds other than internal carry no source, so callers must allow for null.
  EXPECT_EQ(LibraryErrorKind::make(NotFound{}).source(), nullptr);
}

TEST(TracedErrors, DroppedContextLeavesTheDisplay) {
  LibraryErrorKind error(traced_error("src"));
  push_error_location(error, Location::with_context(std::source_location::current(), "old"));
  // Sixteen pushes equal the whole capacity, so "old" is certainly gone. The display reads
  // contexts from the trace and keeps no copy, which leaves the bare source text.
  for (int i = 0; i < 16; ++i) push_error_location(error, Location::here());
  EXPECT_EQ(error.display(), "src");
}

TEST(ContextWrappers, SuccessPassesUntouched) {
  std::expected<int, BranchError> ok = 5;
  auto out = with_context<LibraryErrorKind>(std::move(ok), "unused");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 5);
}

// Both sets know BranchNotFound, so the branch name survives the move. Location 0 comes from make
// and location 1 from the wrapper, which holds the message.
TEST(ContextWrappers, SharedKindKeepsKindAndFields) {
  auto out = with_context<LibraryErrorKind>(fail_branch_not_found(), "loading branch metadata");
  ASSERT_FALSE(out.has_value());
  ASSERT_TRUE(out.error().holds<BranchNotFound>());
  EXPECT_EQ(out.error().get_if<BranchNotFound>()->inner.branch, "main");
  EXPECT_EQ(out.error().trace().locations.size(), 2u);
  EXPECT_EQ(*out.error().trace().locations[1].context, "loading branch metadata");
}

// ImmutableError has no BranchNotFound, so the code changes from 87 to -1 and the kind can no
// longer be queried. The old message stays readable behind the context.
TEST(ContextWrappers, MissingKindBecomesInternalWithContextPrefix) {
  auto out = with_context<ImmutableError>(fail_branch_not_found(), "reading immutable data");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is_internal());
  EXPECT_EQ(out.error().display(), "reading immutable data: branch not found: main");
  EXPECT_EQ(out.error().error_code(), -1);
  // Further wrappers keep the same shared source: one level of wrapping.
  auto source = out.error().source();
  std::expected<int, ImmutableError> again = std::unexpected(std::move(out.error()));
  auto out2 = with_context<LibraryErrorKind>(std::move(again), "writing metadata");
  ASSERT_TRUE(out2.error().is_internal());
  EXPECT_EQ(out2.error().source(), source);
  // The earlier "reading immutable data" is gone from the text, since the newer context takes its
  // place.
  EXPECT_EQ(out2.error().display(), "writing metadata: branch not found: main");
  EXPECT_EQ(out2.error().debug().find("Internal { source: Internal"), std::string::npos);
}

TEST(ContextWrappers, EmptyMessageIsPresentContext) {
  auto out = with_context<BranchError>(fail_branch_not_found(), "");
  // This tests whether the optional is set, not what it holds: an empty message must stay distinct
  // from a location pushed without context.
  ASSERT_TRUE(out.error().trace().locations.back().context);
  EXPECT_EQ(*out.error().trace().locations.back().context, "");
}

TEST(ContextWrappers, FormattedMessageFillsDisplayTexts) {
  Hash h;
  h.bytes[0] = 0xab;
  auto out = with_context_fmt<BranchError>(fail_branch_not_found(), "merging link {}", h);
  // A hash argument must be formatted exactly as fmt_hash writes it, so messages and logs show the
  // same digits.
  EXPECT_EQ(*out.error().trace().locations.back().context, "merging link " + base::fmt_hash(h));
  auto two = with_context_fmt<BranchError>(fail_branch_not_found(),
                                           "migrating legacy shared store {} to {}",
                                           std::string("a"), std::string("b"));
  EXPECT_EQ(*two.error().trace().locations.back().context, "migrating legacy shared store a to b");
}

TEST(ContextWrappers, IoFormHasOneLocationAndComposedText) {
  // A plain std::error_code has no trace, so the wrapper starts one itself. That gives one
  // location here, where wrapping a set's error gives two.
  std::expected<void, std::error_code> failed =
      std::unexpected(std::error_code(ENOENT, std::generic_category()));
  auto out = io_context_fmt(std::move(failed), "creating shared store directory {}",
                            std::string("/s/x"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().trace.locations.size(), 1u);
  EXPECT_EQ(display(out.error()),
            "creating shared store directory /s/x: No such file or directory (os error 2)");
}

// Converting drops the static set type, and classifying returns the requested set if it has the
// kind. Neither step adds a location, so the trace still has the single one from make.
TEST(ContextWrappers, RoundTripBetweenSetsKeepsKindAndLocations) {
  auto error = TransportError::make(AddressNotFound{sample_address()});
  auto dynamic = convert_error_variant(std::move(error));
  auto back = classify_error<LocalStoreError>(std::move(dynamic));
  ASSERT_TRUE(std::holds_alternative<LocalStoreError>(back));
  auto& local = std::get<LocalStoreError>(back);
  ASSERT_TRUE(local.holds<AddressNotFound>());
  EXPECT_EQ(local.get_if<AddressNotFound>()->inner.address, sample_address());
  EXPECT_EQ(local.trace().locations.size(), 1u);
  // A kind the set lacks stays dynamic.
  auto not_connected = StorageError::make(NotConnected{"x"});
  auto left = classify_error<LocalStoreError>(convert_error_variant(std::move(not_connected)));
  EXPECT_TRUE(std::holds_alternative<DynTraced>(left));
}

TEST(NotFoundMapping, TransportNotFoundBecomesBranchNotFound) {
  std::expected<int, TransportError> failed = std::unexpected(TransportError::make(NotFound{}));
  // This second location makes the check below meaningful: the result has only one, without
  // context, so the transport trace was replaced and not carried over.
  push_error_location(failed.error(), Location::here());
  auto out = branch_not_found_from_transport(std::move(failed), "feature");
  ASSERT_TRUE(out.error().holds<BranchNotFound>());
  EXPECT_EQ(out.error().display(), "branch not found: feature");
  EXPECT_EQ(out.error().trace().locations.size(), 1u);
  EXPECT_FALSE(out.error().trace().locations[0].context);
}

// A kind other than NotFound passes through with its trace: one location from make plus two that
// carry the same text, three in all.
TEST(NotFoundMapping, OtherKindGainsTwoLocations) {
  std::expected<int, TransportError> failed = std::unexpected(TransportError::make(Disconnected{}));
  auto out = branch_not_found_from_transport(std::move(failed), "feature");
  ASSERT_TRUE(out.error().holds<Disconnected>());
  const auto& locs = out.error().trace().locations;
  ASSERT_EQ(locs.size(), 3u);
  EXPECT_EQ(*locs[1].context, "Failed to get information from remote");
  EXPECT_EQ(*locs[2].context, "Failed to get information from remote");
}

TEST(ErrorDetail, SuccessAndFailure) {
  auto ok = error_detail_success();
  EXPECT_EQ(ok.errorCode, 0);
  EXPECT_TRUE(ok.message.is_null());
  EXPECT_TRUE(ok.traceLocations.as_slice().empty());

  auto out = with_context<BranchError>(fail_branch_not_found(), "ctx");
  auto detail = error_detail_from(out.error());
  EXPECT_EQ(detail.errorCode, 87);
  // The message is the kind's own text, so "ctx" appears only in the second location. The first
  // has a null context, not an empty one.
  EXPECT_EQ(detail.message.view(), "branch not found: main");
  ASSERT_EQ(detail.traceLocations.length, 2u);
  EXPECT_TRUE(detail.traceLocations.pointer[0].context.is_null());
  EXPECT_EQ(detail.traceLocations.pointer[1].context.view(), "ctx");
  // The length leaves out the terminator, yet one is written, so the message can be read by length
  // or as a C string.
  EXPECT_EQ(detail.message.pointer[detail.message.length], '\0');
  // Release clears the pointers inside the struct as well, so only the struct's own fields may be
  // read afterwards, not what they pointed to.
  kestrine_release(detail);
  EXPECT_EQ(detail.traceLocations.pointer, nullptr);
  EXPECT_TRUE(detail.message.is_null());
}

TEST(ErrorDetail, DebugFormShowsNoneAndSome) {
  auto error = BranchError::make(WriteRequired{});
  push_error_location(error, Location::with_context(std::source_location::current(), "a\"b"));
  std::string debug = error.debug();
  // rfind with position 0 can only match at the start, which makes this a prefix test. Line
  // numbers and paths follow later in the text and are left unchecked.
  EXPECT_EQ(debug.rfind("WriteRequired(Traced { inner: WriteRequired, trace: Trace { locations: [", 0), 0u);
  EXPECT_NE(debug.find("context: None"), std::string::npos);
  EXPECT_NE(debug.find("context: Some(\"a\\\"b\")"), std::string::npos);
  EXPECT_NE(debug.find("overflow: false"), std::string::npos);
}

TEST(StringErrors, EmptyTextHasEmptyDisplayAndNoSource) {
  StringError e("");
  EXPECT_EQ(e.display(), "");
  EXPECT_EQ(e.source(), nullptr);
  EXPECT_EQ(e.debug(), "StringError(\"\")");
}

}  // namespace
}  // namespace kestrine::error_set
