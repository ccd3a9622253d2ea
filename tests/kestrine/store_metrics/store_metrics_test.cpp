/*
 * Checks the instruments that build_immutable_store_metrics sets up, by full name, unit and bucket
 * bounds, and the key and value pairs that operation_attributes gives for an operation.
 */
#include "kestrine/store_metrics/store_metrics.h"

#include <gtest/gtest.h>

namespace kestrine::store_metrics {
namespace {

TEST(StoreMetrics, InstrumentsAndBuckets) {
  auto m = build_immutable_store_metrics();
  EXPECT_EQ(m.operation_duration.name(), "quorvil.store.immutable.local.operation_duration");
  EXPECT_EQ(m.operation_duration.unit(), "milliseconds");
  EXPECT_EQ(m.compaction_group_evicted_count.name(), "quorvil.store.immutable.local.compaction_group_evicted_count");
  EXPECT_EQ(m.compaction_final_size.name(), "quorvil.store.immutable.local.compaction_final_size");
  const auto& bounds = m.operation_duration.bucket_bounds();
  ASSERT_EQ(bounds.size(), 16u);
  EXPECT_EQ(bucket_index(bounds, 0), 0u);
  // Sixteen bounds make seventeen buckets, 0 to 16. An index equal to the number of bounds is the
  // overflow bucket, so 60001 lies above the last bound.
  EXPECT_EQ(bucket_index(bounds, 60001), 16u);
  m.operation_duration.record(12.5);  // no reader installed: accepted and dropped
}

TEST(StoreMetrics, OperationAttributes) {
  auto a = operation_attributes("evict");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (std::pair<std::string, std::string>{"store", "local"}));
  EXPECT_EQ(a[1], (std::pair<std::string, std::string>{"context", "evict"}));
}

}  // namespace
}  // namespace kestrine::store_metrics
