// The readers of the registry and installer-event listings on arbitrary bytes: they never crash,
// and what they keep stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/core/updater/probe_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& key : reg_found_keys(text)) {
    if (!key.starts_with("HKEY_")) __builtin_trap();
  }
  (void)registry_candidate("known_key", text, reg_values(text));
  const auto events = installer_events(text);
  if (events.size() > kMaxInstallerEvents) __builtin_trap();
  (void)replace_drive_paths(text);
  return 0;
}
