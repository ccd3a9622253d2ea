// Time-ordered (version 7) identifiers for repositories, branches, file
// identities and instances: 48 bits of Unix milliseconds, a 12-bit counter
// that keeps identifiers made in one millisecond ascending within the
// process, and random bits from the kernel.
#pragma once

#include <cstdint>

#include "kestrine/base/types.h"

namespace kestrine::base {

AddressContext new_time_ordered_id();

// The same from given parts (tests): `sequence` keeps its low 12 bits,
// `random` fills the variant byte's low 6 bits and the last 7 bytes.
AddressContext time_ordered_id_from(std::uint64_t unix_millis, std::uint16_t sequence,
                                    const std::array<std::uint8_t, 8>& random);

}  // namespace kestrine::base
