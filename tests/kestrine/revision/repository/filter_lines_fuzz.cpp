// Feeds arbitrary bytes to the filter file line reader: every line it gives
// is a piece of the input without its line feed, no longer than the line
// limit, and the reader ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kestrine/revision/repository/repository_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  std::size_t lines = 0;
  while (auto line = kestrine::revision::repository::next_filter_line(in)) {
    if (line->size() > kestrine::revision::repository::MAX_FILTER_LINE) std::abort();
    if (line->find('\n') != std::string::npos) std::abort();
    if (++lines > size + 1) std::abort();
  }
  return 0;
}
