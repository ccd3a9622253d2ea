// The YAML reader on arbitrary bytes: it answers a value or an error, never crashes, and a
// value it answers writes back and reads again as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "src/core/filesystem/yaml_json.h"

namespace {

bool has_non_finite(const nlohmann::json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (has_non_finite(element)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::filesystem;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = yaml_to_json(text);
  if (!value || has_non_finite(*value)) return 0;
  auto written = json_to_yaml(*value);
  if (!written) return 0;
  auto again = yaml_to_json(*written);
  if (!again || *again != *value) {
    std::fprintf(stderr, "round trip differs\ninput: %s\nvalue: %s\nwritten: %s\nread back: %s\n",
                 std::string(text).c_str(), value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), written->c_str(),
                 again ? again->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str() : again.error().c_str());
    __builtin_trap();
  }
  return 0;
}
