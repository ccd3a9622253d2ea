/*
 * Creates the store's instruments under their full names, and supplies the attribute list and
 * bucket lookup that go with measurements.
 */
#include "kestrine/store_metrics/store_metrics.h"

#include <algorithm>

namespace kestrine::store_metrics {

namespace {

std::string full(std::string_view own) {
  return telemetry::instrument_name(telemetry::IMMUTABLE_LOCAL_STORE_METER, own);
}

}  // namespace

ImmutableStoreMetrics build_immutable_store_metrics() {
  telemetry::Meter meter = telemetry::meter(telemetry::IMMUTABLE_LOCAL_STORE_METER);
  // The initializers are matched to the struct's members by position. Many share the Gauge type,
  // so a swapped pair would still compile and report under the wrong name.
  return ImmutableStoreMetrics{
      meter.f64_histogram(full(telemetry::OPERATION_DURATION), telemetry::MILLISECONDS_UNIT,
                          telemetry::operation_duration_bounds()),
      meter.u64_gauge(full("compaction_target_size")),
      meter.u64_gauge(full("compaction_total_size")),
      meter.u64_gauge(full("compaction_group_target_size")),
      meter.u64_counter(full("compaction_group_evicted_count")),
      meter.u64_gauge(full("compaction_group_evicted_size")),
      meter.u64_gauge(full("compaction_group_final_total_size")),
      meter.u64_gauge(full("compaction_final_size")),
  };
}

Attributes operation_attributes(std::string_view context) {
  static const std::pair<std::string, std::string> store{"store", "local"};
  return Attributes{store, {"context", std::string(context)}};
}

std::size_t bucket_index(const std::vector<double>& bounds, double value) {
  // lower_bound finds the first bound not below the value, so the bounds must ascend: with 10, 30,
  // 50 the value 30 gives 1, 31 gives 2 and 60 gives 3.
  return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
}

}  // namespace kestrine::store_metrics
