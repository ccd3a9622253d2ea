/*
 * Adds up rows times columns over the dimensions records of a workbook stream held in a compound
 * file. xls_declared_cells has CompoundFile copy that stream out into one contiguous string, then
 * steps through its records. Inside CompoundFile the order is fixed: the header gives the sector
 * size, the sector size lets the allocation table load, and the table lets chains be followed to
 * the directory and the stream. A failure on that path returns a reason, while a truncated record
 * list just ends the count.
 */
#include "src/core/plugins/rag/xls_cells.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vellumo::core::plugins::rag {

namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kDirectoryEntryBytes = 128;

// Both bytes go through unsigned char first, since a signed char of 0x80 or more would smear ones
// over the high bits. Bytes 34 12 give 0x1234. The caller must have checked that `at + 1` is
// inside the view.
std::uint32_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) { return u16_at(bytes, at) | u16_at(bytes, at + 2) << 16; }

// Holds only a view of the file, so the file's bytes must outlive the object. The stream it
// returns is its own copy.
class CompoundFile {
 public:
  explicit CompoundFile(std::string_view file) : file_(file) {}

  std::expected<std::string, std::string> workbook_stream() {
    if (file_.size() < 512 || !file_.starts_with(kSignature)) return std::unexpected("not a compound file");
    const std::uint32_t shift = u16_at(file_, 0x1E);
    const std::uint32_t mini_shift = u16_at(file_, 0x20);
    // Only shifts 9 and 12 pass, giving sectors of 512 or 4096 bytes, and mini sectors are fixed
    // at 1 << 6 = 64 bytes.
    if ((shift != 9 && shift != 12) || mini_shift != 6) return std::unexpected("invalid sector size");
    sector_ = std::size_t{1} << shift;
    sectors_ = file_.size() / sector_;  // an upper bound of the sectors after the header
    if (!read_allocation_table()) return std::unexpected("the allocation table cannot be read");
    auto directory = chain(u32_at(file_, 0x30), SIZE_MAX);
    if (!directory) return std::unexpected("the directory cannot be read");
    std::optional<std::pair<std::uint32_t, std::uint64_t>> workbook;
    std::pair<std::uint32_t, std::uint64_t> root{kEndOfChain, 0};
    for (std::size_t at = 0; at + kDirectoryEntryBytes <= directory->size(); at += kDirectoryEntryBytes) {
      const std::string_view entry = std::string_view(*directory).substr(at, kDirectoryEntryBytes);
      const std::uint8_t type = static_cast<std::uint8_t>(entry[0x42]);
      const std::pair<std::uint32_t, std::uint64_t> place{u32_at(entry, 0x74), u32_at(entry, 0x78)};
      if (type == 5 && at == 0) root = place;
      // The first matching stream in directory order wins; later ones are ignored.
      if (type == 2 && !workbook && (entry_named(entry, "workbook") || entry_named(entry, "book"))) workbook = place;
    }
    if (!workbook) return std::unexpected("no workbook stream");
    // Checked before any reading, so the size named in the directory cannot make the later resize
    // exceed the file's size.
    if (workbook->second > file_.size()) return std::unexpected("the workbook stream cannot be read");
    std::optional<std::string> stream;
    // The header's cutoff decides where the stream lives: sizes at or above it use ordinary
    // sectors, smaller ones use mini sectors inside the root entry's stream.
    if (workbook->second >= u32_at(file_, 0x38)) {
      stream = chain(workbook->first, workbook->second);
    } else {
      stream = mini_stream(root, workbook->first, workbook->second, std::size_t{1} << mini_shift);
    }
    if (!stream || stream->size() < workbook->second) return std::unexpected("the workbook stream cannot be read");
    // Chains are copied in whole sectors, so the tail is cut here: a 5000-byte stream in 512-byte
    // sectors arrives as 10 sectors, 5120 bytes.
    stream->resize(static_cast<std::size_t>(workbook->second));
    return std::move(*stream);
  }

 private:
  // The sector's bytes; none past the file.
  std::optional<std::string_view> sector(std::uint32_t index) const {
    // The header takes the first sector's place, so with 512-byte sectors index 0 starts at byte
    // 512. Widening before the addition keeps index 0xFFFFFFFF from wrapping to 0.
    const std::uint64_t start = (static_cast<std::uint64_t>(index) + 1) * sector_;
    if (start + sector_ > file_.size()) return std::nullopt;
    return file_.substr(static_cast<std::size_t>(start), sector_);
  }

  bool read_allocation_table() {
    std::vector<std::uint32_t> table_sectors;
    const std::uint32_t count = u32_at(file_, 0x2C);
    if (count > sectors_) return false;
    for (std::size_t i = 0; i < kHeaderDifatEntries && table_sectors.size() < count; ++i) {
      table_sectors.push_back(u32_at(file_, 0x4C + 4 * i));
    }
    // Further entries in the chain of extension sectors, each ending in the next one's index.
    std::uint32_t next = u32_at(file_, 0x44);
    for (std::size_t steps = 0; table_sectors.size() < count; ++steps) {
      if (steps > sectors_) return false;
      const auto bytes = sector(next);
      if (!bytes) return false;
      // The strict bound leaves the last four bytes for the link: a 512-byte sector yields 127
      // entries. With a count of 200, the header supplies 109 and the first extension sector the
      // other 91.
      for (std::size_t at = 0; at + 4 < bytes->size() && table_sectors.size() < count; at += 4) {
        table_sectors.push_back(u32_at(*bytes, at));
      }
      next = u32_at(*bytes, bytes->size() - 4);
    }
    for (const std::uint32_t index : table_sectors) {
      const auto bytes = sector(index);
      if (!bytes) return false;
      // Appending in list order makes the position in `table_` the sector number, and the value
      // there the next sector of its chain.
      for (std::size_t at = 0; at < bytes->size(); at += 4) table_.push_back(u32_at(*bytes, at));
    }
    return true;
  }

  // The bytes of the chain from `start`, at most `limit` of them (a chain never visits more
  // sectors than the file holds).
  std::optional<std::string> chain(std::uint32_t start, std::uint64_t limit) const {
    std::string out;
    std::uint32_t at = start;
    for (std::size_t steps = 0; at != kEndOfChain && out.size() < limit; ++steps) {
      // The step cap ends a chain that loops back on itself, and the range check rejects an index
      // the table does not cover, so `table_[at]` below stays in bounds.
      if (steps > sectors_ || at >= table_.size()) return std::nullopt;
      const auto bytes = sector(at);
      if (!bytes) return std::nullopt;
      out.append(*bytes);
      at = table_[at];
    }
    return out;
  }

  // A small stream: its mini sectors inside the root entry's stream, chained by the mini table.
  std::optional<std::string> mini_stream(std::pair<std::uint32_t, std::uint64_t> root, std::uint32_t start,
                                         std::uint64_t size, std::size_t mini_sector) const {
    const auto container = chain(root.first, root.second);
    const auto table_bytes = chain(u32_at(file_, 0x3C), SIZE_MAX);
    if (!container || !table_bytes) return std::nullopt;
    std::string out;
    std::uint32_t at = start;
    const std::size_t entries = table_bytes->size() / 4;
    for (std::size_t steps = 0; at != kEndOfChain && out.size() < size; ++steps) {
      if (steps > entries || at >= entries) return std::nullopt;
      // Mini sector 3 covers bytes 192 to 255 of the container, which is the root's stream already
      // joined into one string.
      const std::uint64_t offset = static_cast<std::uint64_t>(at) * mini_sector;
      if (offset + mini_sector > container->size()) return std::nullopt;
      out.append(*container, static_cast<std::size_t>(offset), mini_sector);
      at = u32_at(*table_bytes, static_cast<std::size_t>(at) * 4);
    }
    return out;
  }

  // The entry's UTF-16 name equals `lower` (ASCII, any case).
  static bool entry_named(std::string_view entry, std::string_view lower) {
    const std::uint32_t length = u16_at(entry, 0x40);
    // The stored length counts bytes and includes the terminating zero unit, so "workbook" needs
    // (8 + 1) * 2 = 18.
    if (length != (lower.size() + 1) * 2) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      std::uint32_t unit = u16_at(entry, 2 * i);
      if (unit >= 'A' && unit <= 'Z') unit += 'a' - 'A';
      if (unit != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
  }

  std::string_view file_;
  std::size_t sector_ = 512;
  std::size_t sectors_ = 0;
  std::vector<std::uint32_t> table_;
};

}  // namespace

std::expected<std::uint64_t, std::string> xls_declared_cells(std::string_view file) {
  auto stream = CompoundFile(file).workbook_stream();
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::string_view records(*stream);
  std::uint64_t cells = 0;
  for (std::size_t at = 0; at + 4 <= records.size();) {
    const std::uint32_t type = u16_at(records, at);
    const std::size_t length = u16_at(records, at + 2);
    // The loop condition guarantees four bytes after `at`, so this subtraction cannot wrap.
    if (length > records.size() - at - 4) break;  // a record cut short ends the stream
    const std::string_view body = records.substr(at + 4, length);
    // Advancing before the type is looked at lets `continue` skip a record safely; even an empty
    // one moves on by four bytes.
    at += 4 + length;
    // The dimensions record: 32-bit row bounds (BIFF8) or 16-bit ones (earlier forms); the
    // library takes the second bound of each pair as the count.
    std::uint64_t rows = 0, columns = 0;
    if (type == 0x0200 && length >= 14) {
      rows = u32_at(body, 4);
      columns = u16_at(body, 10);
    } else if ((type == 0x0200 || type == 0x0000) && length >= 8) {
      rows = u16_at(body, 2);
      columns = u16_at(body, 6);
    } else {
      continue;
    }
    // At most 2^48 each; the sum stops at the largest count.
    const std::uint64_t declared = rows * columns;
    // The test subtracts rather than adds, so it cannot overflow itself. A sheet of 65536 rows by
    // 256 columns adds 16,777,216.
    cells = declared > UINT64_MAX - cells ? UINT64_MAX : cells + declared;
  }
  return cells;
}

}  // namespace vellumo::core::plugins::rag
