// Feeds arbitrary bytes to the generated-picture normaliser (as PNG and as JPEG), to the picture
// check and to the job answer reader: none may crash, and a PNG that passes is kept byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/core/server/media/generated_image.h"
#include "src/core/server/media/media_errors.h"
#include "src/core/server/media/media_video_route.h"

using namespace vellumo::core::server::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)is_supported_image(input);
  (void)parse_video_job_response(input);
  if (auto png = normalize_generated_image(input, false); png && *png != input) std::abort();
  if (auto converted = normalize_generated_image(input, true); converted && converted->size() > kMaxSavedImageBytes) {
    std::abort();
  }
  return 0;
}
