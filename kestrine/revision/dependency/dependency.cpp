/*
 * Decodes the binary list of a node's dependencies into entries and decides whether an entry's
 * tags pass a filter. The parser walks the buffer once with a single offset, checking the
 * remaining length before it moves on. Counts are tested against the bytes left before they size
 * an allocation. The first broken rule ends the parse with a traced error, so a caller gets the
 * full list or none of it.
 */
#include "kestrine/revision/dependency/dependency.h"

#include <algorithm>
#include <string_view>

#include "common/text/utf8.h"

namespace kestrine::revision::dependency {
namespace {

// Read least significant byte first, so the blob starts with the bytes 70 65 64 66 in hex.
constexpr std::uint32_t kMagic = 0x66646570;  // "pedf"
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntryHeadSize = 8;

// Bytes are widened to unsigned before the shift; a top byte of 128 or more would otherwise be
// shifted into the sign bit of an int. The caller checks that four bytes are there.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t p) {
  return static_cast<std::uint32_t>(b[p]) | static_cast<std::uint32_t>(b[p + 1]) << 8 |
         static_cast<std::uint32_t>(b[p + 2]) << 16 | static_cast<std::uint32_t>(b[p + 3]) << 24;
}
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t p) {
  return static_cast<std::uint16_t>(b[p] | b[p + 1] << 8);
}

// The default argument is evaluated at the call, so the trace points at the check that failed.
std::unexpected<error_set::LibraryErrorKind> fail(std::string_view message,
                                                  std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error(message, site)));
}

}  // namespace

bool DependencyEntry::matches(const std::vector<std::string>& filter) const {
  // An entry without tags passes only here.
  if (filter.empty()) return true;
  return std::any_of(filter.begin(), filter.end(),
                     [&](const std::string& f) { return std::find(tags.begin(), tags.end(), f) != tags.end(); });
}

std::expected<std::vector<DependencyEntry>, error_set::LibraryErrorKind> read_dependency_blob(
    std::span<const std::uint8_t> blob) {
  const std::size_t len = blob.size();
  if (len < kHeaderSize) return fail("dependency blob too short");
  if (u32_at(blob, 0) != kMagic) return fail("dependency blob bad magic");
  if (u32_at(blob, 4) != 1) return fail("dependency blob unsupported version");
  const std::uint32_t count = u32_at(blob, 8);
  // Dividing avoids a product that could overflow. With 40 bytes, (40 - 16) / 8 allows at most 3
  // entries.
  if ((len - kHeaderSize) / kEntryHeadSize < count) return fail("dependency blob entry_count exceeds what buffer can hold");
  std::vector<DependencyEntry> entries;
  entries.reserve(count);
  std::size_t p = kHeaderSize;
  for (std::uint32_t e = 0; e < count; ++e) {
    if (p + kEntryHeadSize > len) return fail("dependency blob truncated entry");
    DependencyEntry entry;
    entry.node = u32_at(blob, p);
    const std::uint16_t tag_count = u16_at(blob, p + 4);
    // A tag takes at least its two length bytes, which bounds the reserve below.
    if (std::size_t{tag_count} * 2 > len - (p + kEntryHeadSize)) {
      return fail("dependency blob tag_count exceeds remaining buffer");
    }
    p += kEntryHeadSize;
    entry.tags.reserve(tag_count);
    for (std::uint16_t t = 0; t < tag_count; ++t) {
      if (p + 2 > len) return fail("dependency blob truncated tag");
      const std::size_t n = u16_at(blob, p);
      if (p + 2 + n > len) return fail("dependency blob truncated tag data");
      std::string_view text(reinterpret_cast<const char*>(blob.data() + p + 2), n);
      if (!vellumo::common::text::is_valid_utf8(text)) return fail("dependency blob invalid UTF-8 in tag");
      entry.tags.emplace_back(text);
      p += 2 + n;
      // A 3-byte tag takes 2 + 3 + 1 bytes. The padding is required even after the last tag of the
      // blob.
      if (n % 2 == 1) {
        if (p < len) {
          ++p;
        } else {
          return fail("dependency blob truncated tag padding");
        }
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kestrine::revision::dependency
