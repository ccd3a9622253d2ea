// Feeds arbitrary bytes to the reader of the record of an operation's
// writes: it stays inside the bytes, and what it reads encodes back to the
// bytes it read (a torn or damaged tail is left out, never misread).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kestrine/revision/fs/write_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrine::revision::fs;
  auto record = parse_write_record(std::span<const std::uint8_t>(data, size));
  if (!record) return 0;
  std::vector<std::uint8_t> again = encode_write_record_header(record->header);
  for (const RecordedWrite& write : record->writes) {
    const std::vector<std::uint8_t> entry = encode_recorded_write(write);
    again.insert(again.end(), entry.begin(), entry.end());
  }
  if (again.size() != record->read_size || again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) {
    std::abort();
  }
  return 0;
}
