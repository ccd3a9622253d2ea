/*
 * Builds 16-byte identifiers whose byte order follows their creation order within the process.
 * new_time_ordered_id reads the clock and draws random bytes before taking its mutex, then settles
 * timestamp and counter under it. The last timestamp and counter are function-local statics shared
 * by all callers. time_ordered_id_from only lays out the bytes and keeps no state.
 */
#include "kestrine/base/time_ordered_id.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>

namespace kestrine::base {

namespace {

// Kernel random bytes; should the call fail for anything but an
// interruption, the standard library's device fills the rest.
void fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // An interrupted call goes round again; a short read advances `got`, so the next call asks
    // only for the remainder.
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device;
      for (; got < size; ++got) out[got] = static_cast<std::uint8_t>(device());
    }
  }
}

}  // namespace

AddressContext time_ordered_id_from(std::uint64_t unix_millis, std::uint16_t sequence,
                                    const std::array<std::uint8_t, 8>& random) {
  AddressContext id;
  // Big-endian, so comparing bytes compares times; bits above the low 48 are dropped.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(unix_millis >> (8 * (5 - i)));
  // Sequence 0xABC gives 0x7A here and 0xBC in the next byte.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | ((sequence >> 8) & 0x0F));
  id.bytes[7] = static_cast<std::uint8_t>(sequence & 0xFF);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (random[0] & 0x3F));
  for (int i = 9; i < 16; ++i) id.bytes[i] = random[i - 8];
  return id;
}

AddressContext new_time_ordered_id() {
  static std::mutex lock;
  static std::uint64_t last_ms = 0;
  static std::uint16_t counter = 0;
  std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::array<std::uint8_t, 10> random{};
  fill_random(random.data(), random.size());
  std::uint16_t sequence = 0;
  {
    std::lock_guard hold(lock);
    // A clock that stands still or steps back reuses the last timestamp and counts on.
    if (ms <= last_ms) {
      ms = last_ms;
      counter = static_cast<std::uint16_t>((counter + 1) & 0x0FFF);
      if (counter == 0) ms = ++last_ms;  // the counter ran out: borrow the next millisecond
    } else {
      // Starting at 2047 or less leaves at least 2048 steps before the wrap.
      counter = static_cast<std::uint16_t>(((random[8] << 8) | random[9]) & 0x07FF);  // room to count up
      last_ms = ms;
    }
    sequence = counter;
  }
  std::array<std::uint8_t, 8> tail{};
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = random[i];
  return time_ordered_id_from(ms, sequence, tail);
}

}  // namespace kestrine::base
