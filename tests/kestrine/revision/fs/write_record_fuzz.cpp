// Feeds arbitrary bytes to the reader of the record of an operation's
// writes: it stays inside the bytes, and what it reads encodes back to the
// bytes it read (a torn or damaged tail is left out, never misread; a
// withdrawn placing is left out with its withdrawal, a confirmation too, and
// what is left reads again as itself; read as the record file a
// confirmation names, the same notes, only placings confirmed), and a
// temporary's birth time reads back as the number its text spells.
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
        a.identity.mode != b.identity.mode || withdraws_placing(a) || confirms_placing(a) || a.confirmed) {
      std::abort();
    }
  }
  // Read as a record file whose confirmations carry this text: the same
  // notes, a confirmation never among them, only a placing confirmed.
  const std::string own = placing_confirmation_text(1, 2, 3);
  const auto confirmed = parse_write_record(std::span<const std::uint8_t>(data, size), own);
  if (!confirmed || confirmed->writes.size() != record->writes.size() || confirmed->read_size != record->read_size) {
    std::abort();
  }
  for (std::size_t i = 0; i < confirmed->writes.size(); ++i) {
    const RecordedWrite& a = confirmed->writes[i];
    if (a.step != record->writes[i].step || a.path != record->writes[i].path || a.source != record->writes[i].source ||
        (a.confirmed && a.step != WriteStep::Placed)) {
      std::abort();
    }
  }
  return 0;
}
