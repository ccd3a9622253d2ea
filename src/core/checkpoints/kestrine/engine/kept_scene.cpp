#include "src/core/checkpoints/kestrine/engine/kept_scene.h"

#include <unistd.h>

#include <cstdio>

namespace vellumo::core::checkpoints::kestrine::engine {

namespace {

// The same file with the same size and modification time. Not the change time: the scene's
// replacement takes a name from the file, which changes it.
bool same_file_state(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

KeptScene::KeptScene(std::filesystem::path scene, std::filesystem::path kept)
    : scene_(std::move(scene)), kept_(std::move(kept)) {
  struct ::stat before {};
  // Only a regular file is kept; a stale name of a stopped restore goes first.
  if (::lstat(scene_.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return;
  (void)::unlink(kept_.c_str());
  if (::link(scene_.c_str(), kept_.c_str()) != 0) return;
  struct ::stat linked {};
  if (::lstat(kept_.c_str(), &linked) != 0 || linked.st_ino != before.st_ino) {
    (void)::unlink(kept_.c_str());
    return;
  }
  held_ = linked;
}

KeptScene::~KeptScene() { drop(); }

void KeptScene::drop() {
  if (!held_) return;
  (void)::unlink(kept_.c_str());
  held_.reset();
}

bool KeptScene::put_back(paths::ReplacedFile* replaced) {
  if (!held_) return false;
  struct ::stat kept {};
  struct ::stat scene {};
  const bool unchanged = ::lstat(kept_.c_str(), &kept) == 0 && same_file_state(kept, *held_);
  // A scene that is the kept file itself was not replaced: nothing to put back.
  const bool moved_on = ::lstat(scene_.c_str(), &scene) != 0 || scene.st_ino != held_->st_ino;
  paths::ReplacedFile previous;
  if (unchanged && moved_on && replaced != nullptr) previous = paths::hold_regular_file(scene_);
  if (!unchanged || !moved_on || ::rename(kept_.c_str(), scene_.c_str()) != 0) {
    drop();
    return false;
  }
  held_.reset();
  if (replaced != nullptr) *replaced = std::move(previous);
  return true;
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
