// The download mark's reader on arbitrary bytes: it never crashes, and a receipt it gives is
// always 1 to 1024 printable ASCII bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/lineage/modes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto receipt = vellumo::installer::lineage::receipt_from_mark(bytes, "1.4.0")) {
    if (receipt->empty() || receipt->size() > 1024) __builtin_trap();
    for (const char c : *receipt) {
      if (c < 0x20 || c > 0x7e) __builtin_trap();
    }
  }
  return 0;
}
