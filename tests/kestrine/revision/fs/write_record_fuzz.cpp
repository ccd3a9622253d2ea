// Feeds arbitrary bytes to the reader of the record of an operation's
// writes: it stays inside the bytes, and what it reads encodes back to the
// bytes it read (a torn or damaged tail is left out, never misread; a
// withdrawn placing is left out with its withdrawal, and what is left reads
// again as itself), and a temporary's birth time reads back as the number
// its text spells.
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
    // A birth time read from a note is the one its text spells: written again, it reads the same.
    if (const std::optional<std::uint64_t> born = noted_birth_time(write)) {
      RecordedWrite rewritten = write;
      rewritten.source = birth_time_text(*born);
      if (rewritten.source != write.source && write.source.size() <= rewritten.source.size()) std::abort();
      if (noted_birth_time(rewritten) != born) std::abort();
    }
  }
  // A withdrawn placing is left out with its withdrawal: what is read then
  // encodes to fewer bytes than were read, and reads again as itself.
  if (record->read_size > size || again.size() > record->read_size) std::abort();
  if (again.size() == record->read_size && std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  const auto reread = parse_write_record(again);
  if (!reread || reread->writes.size() != record->writes.size() || reread->read_size != again.size()) std::abort();
  for (std::size_t i = 0; i < record->writes.size(); ++i) {
    const RecordedWrite& a = record->writes[i];
    const RecordedWrite& b = reread->writes[i];
    if (a.step != b.step || a.path != b.path || a.source != b.source || !(a.identity == b.identity) ||
        a.identity.mode != b.identity.mode || withdraws_placing(a)) {
      std::abort();
    }
  }
  return 0;
}
