// The kinds of damage the damage tables give one file of a project or a store: the ones a full
// disk, a crash, a flipped bit or a user's hand leave behind. Each table lists them from here, so
// that a kind added here reaches every table.
#pragma once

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

}  // namespace kestrine::storage::testing
