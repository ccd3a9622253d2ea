/*
 * Walks a zip archive held in memory once with libarchive and hands over the wanted members one at
 * a time. Each pass of the loop reads a header, asks `want`, checks the announced size, inflates
 * the content in blocks and calls `take`. The first failure returns at once, so members taken
 * before it have already reached the caller.
 */
#include "src/core/plugins/rag/zip_members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <new>

namespace vellumo::core::plugins::rag {

namespace {

struct ArchiveCloser {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

// The zip reader's text; an allocation failure of the reader is one of the program's own, thrown
// as such, so that it is answered as every reader's is.
std::string reader_text(archive* reader, std::string_view fallback) {
  // Tested before the text is built; otherwise a failed allocation would be answered as a damaged
  // archive.
  if (archive_errno(reader) == ENOMEM) throw std::bad_alloc();
  const char* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

std::expected<void, ZipFailure> read_zip_members(std::string_view bytes, const WantMember& want,
                                                 const TakeMember& take, std::uint64_t member_limit,
                                                 std::uint64_t total_limit) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) throw std::bad_alloc();
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(ZipFailure{ZipFailure::Kind::archive, reader_text(reader.get(), "invalid Zip archive")});
  }
  std::uint64_t total = 0;
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // An entry read with a warning is still used; any worse status ends the walk.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(ZipFailure{ZipFailure::Kind::archive, reader_text(reader.get(), "invalid Zip archive")});
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (!want(name)) continue;
    const auto too_large = [&name, member_limit] {
      return ZipFailure{ZipFailure::Kind::member_too_large,
                        fmt::format("archive member {} holds more than {} bytes uncompressed", name, member_limit)};
    };
    // A size the member announces is checked before anything is inflated.
    if (archive_entry_size_is_set(entry) != 0) {
      const auto announced = archive_entry_size(entry);
      // `total` never exceeds `total_limit`, so the subtraction cannot wrap: with a limit of 100
      // and 70 used, an announced 40 is over the 30 left.
      if (announced < 0 || static_cast<std::uint64_t>(announced) > member_limit ||
          static_cast<std::uint64_t>(announced) > total_limit - total) {
        return std::unexpected(too_large());
      }
    }
    std::string content;
    char block[65536];
    while (true) {
      const la_ssize_t got = archive_read_data(reader.get(), block, sizeof block);
      if (got == 0) break;
      if (got < 0) {
        return std::unexpected(
            ZipFailure{ZipFailure::Kind::member_unreadable, reader_text(reader.get(), "member cannot be read")});
      }
      const auto length = static_cast<std::uint64_t>(got);
      // The announced size may be absent or too small, so the inflated bytes are counted too,
      // before each block is kept.
      if (content.size() + length > member_limit || total + content.size() + length > total_limit) {
        return std::unexpected(too_large());
      }
      content.append(block, static_cast<std::size_t>(got));
    }
    total += content.size();
    // An empty member is delivered as well, with an empty string.
    take(name, std::move(content));
  }
  return {};
}

}  // namespace vellumo::core::plugins::rag
