/*
 * Builds gzip-compressed tar files and zip files from lists of entries, and writes, reads and
 * lists files on disk for the tests around them. The tar side streams each entry through
 * libarchive straight into the target file. The zip side lays out its records byte by byte in
 * memory, which lets an entry carry a checksum that does not fit its content, and hands the
 * finished string to write_file. snapshot_tree turns a folder into sorted lines of text, taking
 * file contents from read_file, so two states of a folder compare as plain vectors.
 */
#include "tests/utils/archive/archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vellumo::tests::archive {

namespace fs = std::filesystem;

// mkdtemp replaces the X's inside `pattern` itself, so afterwards the string holds the real name.
// An empty TMPDIR counts as unset. The canonical form has links in TMPDIR resolved, so it can be
// compared with other resolved paths.
TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vellumo-archive-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
}

// The error_code overload matters here: an exception for a failed removal, leaving a destructor,
// would end the program.
TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// libarchive needs the filter and format chosen before the file is opened, and each header written
// before its data. Only regular files have a data part; for both link kinds `content` goes into
// the header as the target.
void write_tar_gz(const fs::path& file, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_mtime(entry, e.mtime, 0);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The header precedes the data and announces its length, so the size has to be set from
        // the content here.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link keeps the regular file type; the target set here is what marks it as a link,
      // and no size or data follows.
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
    }
    // Anything but ARCHIVE_OK throws, so a mere warning about an entry also fails the fixture.
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == TarEntry::Kind::file && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

namespace {

// Little-endian, as zip stores its numbers: 0x1234 becomes the bytes 34 12. Bits above the low
// sixteen are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 is written as 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A method without a case here returns the bytes unchanged, while write_zip still records its
// number in the headers. That yields an entry naming a method its data was not packed with.
std::string compress(const std::string& data, std::uint16_t method) {
  switch (method) {
    case 0:
      return data;
    case 8: {
      z_stream s{};
      // Negative window bits select raw Deflate without the zlib header and trailer, which is the
      // form a zip entry holds.
      deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // deflateBound covers the worst case, so a single Z_FINISH call completes the stream; the
      // string is then cut to total_out.
      std::string out(deflateBound(&s, data.size()) + 16, '\0');
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      s.avail_in = static_cast<uInt>(data.size());
      s.next_out = reinterpret_cast<Bytef*>(out.data());
      s.avail_out = static_cast<uInt>(out.size());
      deflate(&s, Z_FINISH);
      out.resize(s.total_out);
      deflateEnd(&s);
      return out;
    }
    case 12: {
      std::string out(data.size() + data.size() / 100 + 700, '\0');
      // Goes in as the room available and comes back as the compressed length.
      unsigned size = static_cast<unsigned>(out.size());
      BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                               0, 0);
      out.resize(size);
      return out;
    }
    case 93: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      return out;
    }
    default:
      return data;
  }
}

}  // namespace

// Every entry is recorded twice: a local header with its data in `out`, and a directory record in
// `directory`, which is appended after the last entry. Name length, checksum, method and sizes
// must agree in both. Sizes and offsets are 32-bit and the entry count 16-bit, with no zip64
// records.
void write_zip(const fs::path& file, const std::vector<ZipFixtureEntry>& entries) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    const std::string packed = compress(e.content, e.method);
    // The checksum is of the uncompressed content, and an override reaches both headers.
    const std::uint32_t crc = e.crc.value_or(
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
    // Taken before the local header is added, because the directory must point at that header.
    // After a first stored entry "a" with content "x", the second offset is 32: 30 header bytes,
    // one of name, one of data.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, e.method);
    put32(out, 0);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(e.content.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;

    put32(directory, 0x02014b50);
    put16(directory, (3u << 8) | 20);  // made on Unix
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(packed.size()));
    put32(directory, static_cast<std::uint32_t>(e.content.size()));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The Unix mode sits in the upper 16 bits. The unsigned literals matter: 0120777 shifted by 16
    // is 0xA1FF0000, too large for a signed 32-bit int.
    put32(directory, e.unix_symlink ? (0120777u << 16) : (0100644u << 16));
    put32(directory, offset);
    directory += e.name;
  }
  // Must be read before the directory is appended, as it marks where the directory begins.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice: entries on this disk and entries in total, equal for a single-part
  // archive.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  write_file(file, out);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file a/b.txt holding "hi" becomes the line "a/b.txt = hi", and a folder ends in a slash. The
// starting folder itself gets no line.
std::vector<std::string> snapshot_tree(const fs::path& folder) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    std::string line = fs::relative(p, folder).string();
    // Asked first because is_directory and the file read would both follow the link.
    if (it->is_symlink()) {
      line += " -> " + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      line += "/";
    } else {
      line += " = " + read_file(p);
    }
    lines.push_back(line);
  }
  // Directory iteration has no defined order, so unsorted lists of the same tree could differ.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace vellumo::tests::archive
