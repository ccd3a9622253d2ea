// The library's telemetry meters: one process-wide meter provider from which
// every component obtains meters by name. The provider in use is the default
// one, which has no reader, so measurements are accepted and dropped. The
// interface follows the OpenTelemetry metrics model (provider, meter named by
// its instrumentation scope, histograms, gauges and counters).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::telemetry {

// Receives measurements; a provider without readers drops them.
class MetricReader {
 public:
  virtual ~MetricReader() = default;
  virtual void record_double(std::string_view instrument, double value) = 0;
  virtual void record_u64(std::string_view instrument, std::uint64_t value) = 0;
};

class MeterProvider;

class Histogram {
 public:
  void record(double value) const;
  const std::string& name() const { return name_; }
  const std::string& unit() const { return unit_; }
  const std::vector<double>& bucket_bounds() const { return bounds_; }

 private:
  friend class Meter;
  std::shared_ptr<const MeterProvider> provider_;
  std::string name_;
  std::string unit_;
  std::vector<double> bounds_;
};

class Gauge {
 public:
  void record(std::uint64_t value) const;
  const std::string& name() const { return name_; }

 private:
  friend class Meter;
  std::shared_ptr<const MeterProvider> provider_;
  std::string name_;
};

class Counter {
 public:
  void add(std::uint64_t value) const;
  const std::string& name() const { return name_; }

 private:
  friend class Meter;
  std::shared_ptr<const MeterProvider> provider_;
  std::string name_;
};

class Meter {
 public:
  const std::string& name() const { return name_; }
  Histogram f64_histogram(std::string_view name, std::string_view unit, std::vector<double> bounds) const;
  Gauge u64_gauge(std::string_view name) const;
  Counter u64_counter(std::string_view name) const;

 private:
  friend class MeterProvider;
  std::shared_ptr<const MeterProvider> provider_;
  std::string name_;
};

class MeterProvider : public std::enable_shared_from_this<MeterProvider> {
 public:
  // A provider from an empty configuration: no readers.
  MeterProvider() = default;
  explicit MeterProvider(std::vector<std::shared_ptr<MetricReader>> readers)
      : readers_(std::move(readers)) {}
  Meter meter(std::string_view name) const;
  bool has_readers() const { return !readers_.empty(); }
  const std::vector<std::shared_ptr<MetricReader>>& readers() const { return readers_; }

 private:
  std::vector<std::shared_ptr<MetricReader>> readers_;
};

// A clone of the process-wide provider (the default one, built on first use).
std::shared_ptr<const MeterProvider> meter_provider();
// The provider's meter for `name`.
Meter meter(std::string_view name);

// The full name of an instrument: the meter's name, ".", the instrument's name.
std::string instrument_name(std::string_view meter_name, std::string_view instrument);

// The local immutable store's meter and instruments.
inline constexpr std::string_view IMMUTABLE_LOCAL_STORE_METER = "quorvil.store.immutable.local";
inline constexpr std::string_view OPERATION_DURATION = "operation_duration";
inline constexpr std::string_view MILLISECONDS_UNIT = "milliseconds";
std::vector<double> operation_duration_bounds();

}  // namespace kestrine::telemetry
