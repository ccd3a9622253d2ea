// The local immutable store's instruments on the process-wide meter
// "quorvil.store.immutable.local": operation durations and compaction sizes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrine/telemetry/metrics.h"

namespace kestrine::store_metrics {

struct ImmutableStoreMetrics {
  telemetry::Histogram operation_duration;
  telemetry::Gauge compaction_target_size;
  telemetry::Gauge compaction_total_size;
  telemetry::Gauge compaction_group_target_size;
  telemetry::Counter compaction_group_evicted_count;
  telemetry::Gauge compaction_group_evicted_size;
  telemetry::Gauge compaction_group_final_total_size;
  telemetry::Gauge compaction_final_size;
};

// Built when the store is opened.
ImmutableStoreMetrics build_immutable_store_metrics();

using Attributes = std::vector<std::pair<std::string, std::string>>;
// [store = "local", context = <text>]; the store pair is made once per process.
Attributes operation_attributes(std::string_view context);

// The index of the histogram bucket a value falls in (bounds.size() is the
// overflow bucket); a value equal to a bound belongs to that bound's bucket.
std::size_t bucket_index(const std::vector<double>& bounds, double value);

}  // namespace kestrine::store_metrics
