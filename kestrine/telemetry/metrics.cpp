/*
 * Passes measurements from named instruments to a provider's readers. The provider creates meters
 * and a meter creates instruments, each step copying the shared pointer, so an instrument keeps
 * its provider alive and records without touching the process-wide holder or its lock.
 */
#include "kestrine/telemetry/metrics.h"

#include <mutex>
#include <shared_mutex>

namespace kestrine::telemetry {

namespace {
struct Holder {
  std::shared_mutex lock;
  std::shared_ptr<const MeterProvider> provider = std::make_shared<const MeterProvider>();
};

Holder& holder() {
  // Never deleted, so the holder stays usable while other static objects are destroyed at exit.
  static Holder* instance = new Holder;
  return *instance;
}
}  // namespace

void Histogram::record(double value) const {
  // A default-constructed instrument has no provider, and recording on it does nothing.
  if (!provider_ || !provider_->has_readers()) return;
  for (const auto& reader : provider_->readers()) reader->record_double(name_, value);
}

void Gauge::record(std::uint64_t value) const {
  if (!provider_ || !provider_->has_readers()) return;
  for (const auto& reader : provider_->readers()) reader->record_u64(name_, value);
}

void Counter::add(std::uint64_t value) const {
  if (!provider_ || !provider_->has_readers()) return;
  // The reader receives the increment itself, not a running total, through the same call a gauge
  // uses.
  for (const auto& reader : provider_->readers()) reader->record_u64(name_, value);
}

Histogram Meter::f64_histogram(std::string_view name, std::string_view unit,
                               std::vector<double> bounds) const {
  Histogram h;
  h.provider_ = provider_;
  h.name_ = std::string(name);
  h.unit_ = std::string(unit);
  h.bounds_ = std::move(bounds);
  return h;
}

Gauge Meter::u64_gauge(std::string_view name) const {
  Gauge g;
  g.provider_ = provider_;
  g.name_ = std::string(name);
  return g;
}

Counter Meter::u64_counter(std::string_view name) const {
  Counter c;
  c.provider_ = provider_;
  c.name_ = std::string(name);
  return c;
}

Meter MeterProvider::meter(std::string_view name) const {
  Meter m;
  // The provider must already be owned by a shared_ptr; otherwise shared_from_this throws.
  m.provider_ = shared_from_this();
  m.name_ = std::string(name);
  return m;
}

std::shared_ptr<const MeterProvider> meter_provider() {
  Holder& h = holder();
  std::shared_lock lock(h.lock);
  return h.provider;
}

Meter meter(std::string_view name) {
  auto provider = meter_provider();
  return provider->meter(name);
}

std::string instrument_name(std::string_view meter_name, std::string_view instrument) {
  std::string out(meter_name);
  out += '.';
  out += instrument;
  return out;
}

std::vector<double> operation_duration_bounds() {
  // Ascending upper bounds in milliseconds; the 16 bounds make 17 buckets, the last for values
  // above 60000.
  return {10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000, 15000, 20000, 30000, 60000};
}

}  // namespace kestrine::telemetry
