// BLAKE3's dispatch detects the processor's features on its first compression and caches them in
// a plain global, which two threads hashing at once would write and read unordered. One hash as
// the program loads, before any thread starts, makes that first detection happen here.
// Every program that links BLAKE3 links this file (Dependencies.cmake asks the linker for
// `vellumo_blake3_ready`).
#include <stdint.h>

#include "blake3.h"

int vellumo_blake3_ready = 0;

__attribute__((constructor)) static void detect_features_once(void) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  vellumo_blake3_ready = 1;
}
