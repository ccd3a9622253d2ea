// Test-built archives and a temporary folder for the archive and extension tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumo::tests::archive {

// A fresh folder under $TMPDIR (mkdtemp), removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink };
  TarEntry(Kind k, std::string n, std::string c = {}, std::int64_t m = 1'600'000'000)
      : kind(k), name(std::move(n)), content(std::move(c)), mtime(m) {}
  Kind kind = Kind::file;
  std::string name;
  std::string content;  // file bytes, or the link's target
  std::int64_t mtime = 1'600'000'000;
};

// Writes a gzip-compressed pax tar archive of `entries`, names exactly as given.
void write_tar_gz(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

struct ZipFixtureEntry {
  ZipFixtureEntry(std::string n, std::string c, std::uint16_t m = 0, std::optional<std::uint32_t> bad_crc = std::nullopt,
                  bool link = false)
      : name(std::move(n)), content(std::move(c)), method(m), crc(bad_crc), unix_symlink(link) {}
  std::string name;
  std::string content;
  std::uint16_t method = 0;           // 0 stored, 8 Deflate, 12 bzip2, 93 Zstandard
  std::optional<std::uint32_t> crc;  // a wrong CRC-32 when set
  bool unix_symlink = false;          // external attributes mark the entry as a link
};

// Writes a zip archive of `entries`, each compressed by its own method, names exactly as given.
void write_zip(const std::filesystem::path& file, const std::vector<ZipFixtureEntry>& entries);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

// Every path below `folder` (links not followed) with its kind and, for files, content;
// compared before and after a hostile run to show nothing changed.
std::vector<std::string> snapshot_tree(const std::filesystem::path& folder);

}  // namespace vellumo::tests::archive
