// Dependency blobs: the files a node depends on within its revision state,
// each labelled with text tags.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kestrine/error-set/sets.h"

namespace kestrine::revision::dependency {

struct DependencyEntry {
  std::uint32_t node = 0;
  std::vector<std::string> tags;

  // True for an empty filter, or when a filter text equals one of the tags
  // byte for byte.
  bool matches(const std::vector<std::string>& filter) const;
  friend bool operator==(const DependencyEntry&, const DependencyEntry&) = default;
};

// Parses a blob: "pedf", version 1, the entry count, 4 reserved bytes, then
// the entries (node id, tag count, 2 reserved bytes, the tags: a 16-bit
// length, the UTF-8 text, a padding byte after an odd length). Every read is
// bounds-checked; a count that cannot fit is refused before anything is
// allocated. Bytes after the last entry are ignored.
std::expected<std::vector<DependencyEntry>, error_set::LibraryErrorKind> read_dependency_blob(
    std::span<const std::uint8_t> blob);

}  // namespace kestrine::revision::dependency
