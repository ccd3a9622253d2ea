// The kinds of damage the damage tables give one file of a project or a store: the ones a full
// disk, a crash, a flipped bit or a user's hand leave behind. Each table lists them from here, so
// that a kind added here reaches every table.
#pragma once

#include <filesystem>
#include <string>

#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::storage::testing {

enum class FileDamage { deleted, emptied, cut, flipped, folder };
inline constexpr FileDamage kFileDamages[] = {FileDamage::deleted, FileDamage::emptied, FileDamage::cut,
                                              FileDamage::flipped, FileDamage::folder};

// "deleted", "emptied", "cut" (to half), "flipped" (one byte in the middle), "folder" (a folder in
// the file's place).
inline const char* damage_name(FileDamage damage) {
  switch (damage) {
    case FileDamage::deleted: return "deleted";
    case FileDamage::emptied: return "emptied";
    case FileDamage::cut: return "cut";
    case FileDamage::flipped: return "flipped";
    case FileDamage::folder: return "folder";
  }
  return "?";
}

// Damages `file`, which holds `original`, as `damage` says, and gives the bytes it holds then
// (none where no file is left).
inline std::string damage_file(const std::filesystem::path& file, const std::string& original, FileDamage damage) {
  namespace fs = std::filesystem;
  std::string damaged;
  switch (damage) {
    case FileDamage::deleted: fs::remove(file); break;
    case FileDamage::emptied: write_bytes(file, damaged); break;
    case FileDamage::cut:
      damaged = original.substr(0, original.size() / 2);
      write_bytes(file, damaged);
      break;
    case FileDamage::flipped:
      damaged = original;
      if (!damaged.empty()) damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
      write_bytes(file, damaged);
      break;
    case FileDamage::folder:
      fs::remove(file);
      fs::create_directory(file);
      break;
  }
  return damaged;
}

// Whether `file` still stands as `damage_file` left it, holding `damaged`.
inline bool still_damaged(const std::filesystem::path& file, FileDamage damage, const std::string& damaged) {
  namespace fs = std::filesystem;
  switch (damage) {
    case FileDamage::deleted: return !fs::exists(fs::symlink_status(file));
    case FileDamage::folder: return fs::is_directory(fs::symlink_status(file)) && fs::is_empty(file);
    default: return fs::is_regular_file(fs::symlink_status(file)) && read_bytes(file) == damaged;
  }
}

}  // namespace kestrine::storage::testing
