/*
 * Exercises metric recording on two paths: meters obtained by name from two threads while no
 * reader is installed, and a provider built by hand around a reader that keeps the names it is
 * passed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kestrine/telemetry/metrics.h"

namespace kestrine::telemetry {
namespace {

TEST(Metrics, MetersByNameFromManyThreadsRecordWithoutEffect) {
  auto work = [] {
    Meter m = meter(IMMUTABLE_LOCAL_STORE_METER);
    EXPECT_EQ(m.name(), "quorvil.store.immutable.local");
    auto histogram = m.f64_histogram(instrument_name(m.name(), OPERATION_DURATION), MILLISECONDS_UNIT,
                                     operation_duration_bounds());
    for (int i = 0; i < 1000; ++i) histogram.record(i);
    m.u64_counter(instrument_name(m.name(), "compaction_group_evicted_count")).add(3);
    m.u64_gauge(instrument_name(m.name(), "compaction_final_size")).record(7);
  };
  // Both threads run the same body, so they ask for the same meter and instrument names
  // concurrently.
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(meter_provider()->has_readers());
  EXPECT_EQ(instrument_name(IMMUTABLE_LOCAL_STORE_METER, OPERATION_DURATION),
            "quorvil.store.immutable.local.operation_duration");
}

TEST(Metrics, ReadersReceiveMeasurements) {
  struct Sink : MetricReader {
    std::vector<std::string> seen;
    void record_double(std::string_view n, double) override { seen.emplace_back(n); }
    void record_u64(std::string_view n, std::uint64_t) override { seen.emplace_back(n); }
  };
  auto sink = std::make_shared<Sink>();
  auto provider = std::make_shared<const MeterProvider>(std::vector<std::shared_ptr<MetricReader>>{sink});
  // The reader gets the instrument name as given: "m.c" arrives without a second "m." in front.
  // That is why the other test builds full names with instrument_name.
  provider->meter("m").u64_counter("m.c").add(1);
  EXPECT_EQ(sink->seen, std::vector<std::string>{"m.c"});
}

}  // namespace
}  // namespace kestrine::telemetry
