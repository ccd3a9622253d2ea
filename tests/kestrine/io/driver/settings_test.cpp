/*
 * Runs the setting parsers over tables of text and compares the value, the size or count, and the
 * exact message each one gives. An unusable backend name comes back as an error, while a bad pool
 * size or reaper count still yields a usable number together with a warning.
 */
#include "kestrine/io/driver/settings.h"

#include <gtest/gtest.h>

namespace kestrine::io {
namespace {

// Letter case is ignored but spaces are not trimmed, so " iocp" is refused. The error quotes the
// lowercased text: "URING" is reported as "uring".
TEST(IoSettings, BackendValues) {
  struct Case {
    std::optional<std::string> value;
    std::optional<IoBackendKind> kind;
    std::string error;
  };
  std::vector<Case> cases = {
      {std::nullopt, IoBackendKind::Auto, ""},
      {"", IoBackendKind::Auto, ""},
      {"auto", IoBackendKind::Auto, ""},
      {"AuTo", IoBackendKind::Auto, ""},
      {"PSYNC", IoBackendKind::Psync, ""},
      {"IOCP", IoBackendKind::Iocp, ""},
      {" iocp", std::nullopt, "unsupported KESTRINE_IO_BACKEND \" iocp\" (supported: auto, psync, iocp)"},
      {"URING", std::nullopt, "unsupported KESTRINE_IO_BACKEND \"uring\" (supported: auto, psync, iocp)"},
  };
  for (const auto& c : cases) {
    auto r = parse_io_backend(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << c.value.value_or("<unset>");
      EXPECT_EQ(*r, *c.kind);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Each call passes 7 as the default. No accepted row has that size, so a 7 in the result shows
// that the fallback was taken.
TEST(IoSettings, PoolSizeValues) {
  const std::string n = "KESTRINE_IO_POOL_THREADS";
  struct Case {
    std::string value;
    unsigned size;
    std::string warning;
  };
  std::vector<Case> cases = {
      {"+8", 8, ""},
      {"128", 128, ""},
      {"0", 7, n + " must be at least 1; a pool of 0 threads runs nothing; using the default pool size instead"},
      {"129", 7, n + " of 129 exceeds the 128-thread ceiling; using the default pool size instead"},
      {"-3", 7,
       "unsupported " + n +
           " \"-3\": invalid digit found in string (expected a whole number of threads); using the default pool "
           "size instead"},
      {"", 7,
       "unsupported " + n +
           " \"\": cannot parse integer from empty string (expected a whole number of threads); using the default "
           "pool size instead"},
      {"abc", 7,
       "unsupported " + n +
           " \"abc\": invalid digit found in string (expected a whole number of threads); using the default pool "
           "size instead"},
      {"99999999999999999999", 7,
       "unsupported " + n +
           " \"99999999999999999999\": number too large to fit in target type (expected a whole number of "
           "threads); using the default pool size instead"},
  };
  for (const auto& c : cases) {
    auto r = read_io_pool_size(c.value, 7);
    EXPECT_EQ(r.size, c.size) << c.value;
    EXPECT_EQ(r.warning.value_or(""), c.warning) << c.value;
  }
  // An unset value takes the default silently, whereas the empty string in the table above takes
  // it with a warning.
  EXPECT_EQ(read_io_pool_size(std::nullopt, 7).size, 7u);
  EXPECT_FALSE(read_io_pool_size(std::nullopt, 7).warning);
}

TEST(IoSettings, DefaultPoolSizeFollowsParallelism) {
  EXPECT_EQ(default_io_pool_size_for(4), 8u);
  EXPECT_EQ(default_io_pool_size_for(12), 16u);
  // The standard library's hardware_concurrency may report 0 when it cannot tell, and even then
  // the pool must have threads.
  EXPECT_EQ(default_io_pool_size_for(0), 4u);
}

TEST(IoSettings, ReaperCount) {
  EXPECT_EQ(read_reaper_count(std::nullopt).count, 1u);
  EXPECT_EQ(read_reaper_count("64").count, 64u);
  EXPECT_FALSE(read_reaper_count("64").warning);
  // 65 and 0 lie just outside the accepted range of 1 to 64. Both share one message with text that
  // is no number.
  for (std::string bad : {"65", "0", "x"}) {
    auto r = read_reaper_count(bad);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.warning.value_or(""), "unsupported KESTRINE_IO_IOCP_REAPERS \"" + bad +
                                          "\" (expected 1 to 64); using the default reaper count instead");
  }
}

}  // namespace
}  // namespace kestrine::io
