// Fuzz entry for the archive readers: the zip central-directory walk and entry decoders, and
// the gzip/tar reading with our entry-name and link checks, all in memory (nothing is written).
#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "utils/archive/extract.h"
#include "utils/archive/zip_reader.h"

namespace {

// These limits bound the work per input, since a few compressed bytes can expand enormously. Each
// reader applies them separately, and the byte limit is for all entries together, not for each
// one.
constexpr int kMaxEntries = 256;
constexpr std::size_t kMaxOutputBytes = 1 << 20;

void read_zip(std::span<const std::byte> bytes) {
  using namespace vellumo::utils::archive;
  const MemorySource source(bytes);
  auto reader = ZipReader::open(source);
  if (!reader) return;
  std::size_t total = 0;
  for (int i = 0; i < kMaxEntries; ++i) {
    auto entry = reader->next_entry();
    if (!entry || !*entry) return;
    (void)checked_entry_components((*entry)->name);
    (void)reader->read_entry_data(**entry, [&](std::span<const std::byte> block) -> std::expected<void, std::string> {
      // `total` carries over between entries: exactly 1048576 bytes still pass, and once beyond
      // that every later block is answered with an error too.
      total += block.size();
      if (total > kMaxOutputBytes) return std::unexpected(std::string("enough"));
      return {};
    });
  }
}

void read_tar_gz(const std::uint8_t* data, std::size_t size) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, data, size) == ARCHIVE_OK) {
    std::size_t total = 0;
    for (int i = 0; i < kMaxEntries; ++i) {
      struct archive_entry* entry = nullptr;
      // An entry that only draws a warning is still examined; worse results end the loop.
      if (archive_read_next_header(a, &entry) < ARCHIVE_WARN || !entry) break;
      if (const char* name = archive_entry_pathname(entry)) {
        auto components = vellumo::utils::archive::checked_entry_components(name);
        const char* link = archive_entry_symlink(entry);
        // The link check needs the name's components, so it runs only for names that passed their
        // own check.
        if (components && link) (void)vellumo::utils::archive::check_link_target("/nonexistent-root", *components, link);
      }
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      while (total < kMaxOutputBytes && archive_read_data_block(a, &block, &length, &offset) == ARCHIVE_OK) total += length;
    }
  }
  archive_read_free(a);
}

}  // namespace

// Both readers get the same bytes whatever their format, so each also has to cope with input meant
// for the other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_zip(std::span(reinterpret_cast<const std::byte*>(data), size));
  read_tar_gz(data, size);
  return 0;
}
