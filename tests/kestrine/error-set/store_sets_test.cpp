/*
 * Runs the store-facing error sets through conversion, classification and context pushing, and
 * checks the host log hook. Errors are built with make or the small factory functions, get
 * locations appended, and are compared by kind, display text and trace size. Internal errors get
 * separate checks because they come back in dynamic form or show their source. The log test
 * changes settings that outlive it, so it puts them back at its end.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "kestrine/base/log.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/error-set/wrappers.h"

namespace kestrine::error_set {
namespace {

base::Address some_address() {
  base::Address a;
  a.hash.bytes[3] = 9;
  a.context.bytes[1] = 4;
  return a;
}

// Every kind of a set but Internal survives convert + classify with its value
// and its trace.
template <class Set, class... Kinds>
void expect_round_trip(Kinds... kinds) {
  (
      [&] {
        auto value = Set::make(kinds);
        // With a context on the second location, the trace holds one entry without context and one
        // with, and both forms must survive.
        push_error_location(value, Location::with_context(std::source_location::current(), "c"));
        // Taken before the value is moved. The debug text covers kind, fields and trace, so one
        // string comparison checks them all.
        const std::string debug_before = value.debug();
        auto back = classify_error<Set>(convert_error_variant(std::move(value)));
        // A fatal assertion returns only from this lambda, so the remaining kinds of the pack are
        // still tested; the streamed text names the one that failed.
        ASSERT_TRUE(std::holds_alternative<Set>(back)) << debug_before;
        EXPECT_EQ(std::get<Set>(back).debug(), debug_before);
      }(),
      ...);
}

TEST(StoreErrorSets, EveryKindRoundTrips) {
  expect_round_trip<LocalStoreError>(AddressNotFound{some_address()}, PayloadNotFound{some_address().hash},
                                     SlowDown{}, Oversized{"big"}, NotFound{}, Disconnected{},
                                     NotAuthorized{}, NotAuthenticated{}, Maintenance{}, NoRemote{},
                                     NotSupported{"op"});
  expect_round_trip<StorageError>(AddressNotFound{some_address()}, PayloadNotFound{some_address().hash},
                                  NotConnected{"why"}, Disconnected{}, SlowDown{}, Oversized{"big"},
                                  InvalidArguments{"bad"}, Maintenance{}, NoRemote{},
                                  NotAuthenticated{}, NotAuthorized{}, NotFound{}, NotSupported{"op"});
}

TEST(StoreErrorSets, DisplayTexts) {
  auto slow = storage_error_slow_down();
  // For a kind with its own message the context changes only the trace, whereas the internal error
  // below puts its newest context in front of "disk".
  push_error_location(slow, Location::with_context(std::source_location::current(), "ignored"));
  EXPECT_EQ(slow.display(), "Store overloaded, slow down");
  EXPECT_EQ(local_store_error_oversized("m").display(), "Oversized: m");
  EXPECT_EQ(storage_error_invalid_arguments("m").display(), "invalid arguments: m");
  EXPECT_EQ(storage_error_oversized("n").error_code(), 118);

  auto internal = local_store_internal_error(make_string_error("disk"));
  EXPECT_EQ(internal.display(), "disk");
  push_error_location(internal, Location::with_context(std::source_location::current(), "older"));
  push_error_location(internal, Location::with_context(std::source_location::current(), "newer"));
  EXPECT_EQ(internal.display(), "newer: disk");
}

// The result is a variant because an internal error leaves its set and comes back as DynTraced.
// Either way the push counts: one location at creation plus one gives two.
TEST(StoreErrorSets, PushContextKeepsKindsButHandsInternalBack) {
  auto pushed = push_error_context(LocalStoreError::make(NotFound{}), "loading");
  ASSERT_TRUE(std::holds_alternative<LocalStoreError>(pushed));
  EXPECT_EQ(std::get<LocalStoreError>(pushed).trace().locations.size(), 2u);

  auto internal = push_error_context(local_store_internal_error(make_string_error("x")), "loading");
  ASSERT_TRUE(std::holds_alternative<DynTraced>(internal));
  EXPECT_EQ(std::get<DynTraced>(internal).trace.locations.size(), 2u);
}

// LibraryErrorKind does not hold ServiceUnavailable, so it becomes internal. The code stays -1,
// which means the code alone cannot tell the two apart.
TEST(StoreErrorSets, ServiceUnavailableElsewhereIsInternal) {
  std::expected<void, ServiceUnavailableError> down =
      std::unexpected(ServiceUnavailableError::make(ServiceUnavailable{"no socket"}));
  EXPECT_EQ(down.error().display(), "Kestrine service unavailable: no socket");
  auto out = with_context<LibraryErrorKind>(std::move(down), "Starting service");
  ASSERT_TRUE(out.error().is_internal());
  EXPECT_EQ(out.error().error_code(), -1);
  EXPECT_EQ(out.error().display(), "Starting service: Kestrine service unavailable: no socket");
}

// The hook is static so that it converts to a plain function pointer; the object to fill arrives
// through the user pointer and must outlive the registration.
struct Captured {
  std::vector<std::uint32_t> levels;
  static void hook(std::uint32_t level, const char*, std::size_t, const char*, std::size_t, void* user) {
    static_cast<Captured*>(user)->levels.push_back(level);
  }
};

TEST(LogHook, FilterAndEmptySlot) {
  // No callback: formatted and dropped, nothing fails.
  base::kestrine_log(base::LogLevel::Info, "kestrine_base::test", "dropped {}", 1);
  Captured captured;
  base::set_host_log_callback(&Captured::hook, &captured);
  for (std::uint32_t level = 1; level <= 5; ++level) {
    base::kestrine_log(static_cast<base::LogLevel>(level), "t", "x");
  }
  EXPECT_EQ(captured.levels, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  captured.levels.clear();
  // The threshold is inclusive: with 4, level 4 still arrives and levels 1 to 3 are dropped.
  base::set_minimum_log_level(4);
  for (std::uint32_t level = 1; level <= 5; ++level) {
    base::kestrine_log(static_cast<base::LogLevel>(level), "t", "x");
  }
  EXPECT_EQ(captured.levels, (std::vector<std::uint32_t>{4, 5}));
  // Both settings are global. The hook still points at the local captured object, so it has to be
  // removed before this function returns.
  base::set_minimum_log_level(0);
  base::set_host_log_callback(nullptr, nullptr);
}

}  // namespace
}  // namespace kestrine::error_set
