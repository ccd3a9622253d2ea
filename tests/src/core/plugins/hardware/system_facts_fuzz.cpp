// Fuzz entry: the /proc and os-release readers over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/plugins/hardware/system_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hardware = vellumo::core::plugins::hardware;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hardware::parse_meminfo(text);
  (void)hardware::parse_cpuinfo(text);
  (void)hardware::parse_os_release(text);
  const auto ticks = hardware::parse_proc_stat(text);
  const double use = hardware::mean_processor_use(ticks, ticks);
  if (use != 0.0) __builtin_trap();  // no time passed between equal samples
  return 0;
}
