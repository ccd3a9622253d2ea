// Reading members of a zip archive held in memory, each bounded once uncompressed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vellumo::core::plugins::rag {

// What went wrong reading an archive or one of its members.
struct ZipFailure {
  enum class Kind { archive, member_too_large, member_unreadable };
  Kind kind = Kind::archive;
  std::string text;
};

// Called with each member's name in archive order; answers whether its content is wanted.
using WantMember = std::function<bool(std::string_view name)>;
// Called with each wanted member's name and its whole content.
using TakeMember = std::function<void(std::string_view name, std::string content)>;

// Walks the archive `bytes` once. A wanted member is read whole; one that holds more than
// `member_limit` bytes uncompressed, or all wanted members together more than `total_limit`,
// ends the walk with `member_too_large` (nothing more is inflated). A damaged archive ends it
// with `archive` and the zip reader's text; the reader's allocation failure is thrown as
// `std::bad_alloc`.
std::expected<void, ZipFailure> read_zip_members(std::string_view bytes, const WantMember& want,
                                                 const TakeMember& take, std::uint64_t member_limit,
                                                 std::uint64_t total_limit);

}  // namespace vellumo::core::plugins::rag
