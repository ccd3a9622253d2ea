// Immutable stores for tests whose delayed flushes wait on a clock nobody
// advances (only `flush` writes), and plain payloads of random bytes with their
// addresses (hash of the bytes, zero context).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/clock.h"
#include "kestrine/storage/hashes.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"

namespace kestrine::storage::testing {

struct Payload {
  std::vector<std::uint8_t> bytes;
  base::Address address;
  base::Fragment fragment;
};

inline std::vector<std::uint8_t> random_bytes(std::uint64_t seed, std::size_t size) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline Payload random_payload(std::uint64_t seed, std::size_t size) {
  Payload p;
  p.bytes = random_bytes(seed, size);
  p.address.hash = payload_hash(p.bytes);
  p.fragment = base::Fragment{0, static_cast<std::uint32_t>(size), size};
  return p;
}

inline ImmutableStoreOptions quiet_options() {
  ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  return options;
}

inline std::shared_ptr<LocalImmutableStore> open_store(const std::optional<std::filesystem::path>& parent,
                                                       ImmutableStoreOptions options = quiet_options()) {
  auto opened = run_coro(LocalImmutableStore::open(parent, options));
  EXPECT_TRUE(opened) << (opened ? "" : describe(opened.error()));
  return opened ? *opened : nullptr;
}

}  // namespace kestrine::storage::testing
