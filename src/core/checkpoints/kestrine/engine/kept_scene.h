// A second name for the working copy's scene while a restore takes the working copy to another
// revision and back, so that the way back finds the scene it left already in place.
//
// The library never writes a working file where it stands: it writes a new file and renames it
// over the old one, so a name kept for the old file keeps its bytes whatever the sync writes.
// Put back over the scene before the sync back to the anchor, the anchor's own bytes are at the
// scene's path, and the sync compares them with the anchor (a file that already holds what a
// change leads to is done) instead of writing the whole scene again. Nothing here decides what
// the working copy holds: the library checks the file's content either way, and a scene that is
// not the anchor's is written by the sync as before.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "src/core/checkpoints/paths/store_paths.h"

namespace vellumo::core::checkpoints::kestrine::engine {

class KeptScene {
 public:
  // Links `scene` as `kept` (whatever stood at `kept` removed first); nothing is kept when the
  // link cannot be made.
  KeptScene(std::filesystem::path scene, std::filesystem::path kept);
  // Removes the kept name unless it was put back.
  ~KeptScene();
  KeptScene(const KeptScene&) = delete;
  KeptScene& operator=(const KeptScene&) = delete;

  bool holds() const { return held_.has_value(); }
  // Renames the kept name over the scene when the kept file is unchanged since it was linked
  // and the scene's path names another file now; otherwise drops the kept name. True when it
  // was put back. With `replaced`, the file the put-back took the scene's name from is handed
  // over still open (see `paths::ReplacedFile`), so that its blocks are freed where the caller
  // chooses instead of inside the rename.
  bool put_back(paths::ReplacedFile* replaced = nullptr);

 private:
  void drop();

  std::filesystem::path scene_;
  std::filesystem::path kept_;
  std::optional<struct ::stat> held_;  // the kept file as linked
};

}  // namespace vellumo::core::checkpoints::kestrine::engine
