// What a legacy workbook (BIFF in a compound file) declares before any of it is loaded: the
// rectangle each sheet's dimensions record names. The workbook library sets aside room for every
// cell of those rectangles as it opens the file, so a few kilobytes can ask for gigabytes; the
// declared cells are counted first, from the file's bytes, and charged before the library opens it.
// The reader walks the compound file's chains at most once each, never past the file, and
// allocates nothing larger than the file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vellumo::core::plugins::rag {

// The cells all sheets declare together, every dimensions record counted; the reason when the
// compound file or its workbook stream cannot be read.
std::expected<std::uint64_t, std::string> xls_declared_cells(std::string_view file);

}  // namespace vellumo::core::plugins::rag
