/*
 * Gives one component per call by searching for the next slash from position_, until the last call
 * returns the whole path with last_kind_.
 */
#include "kestrine/paths/path_components.h"

namespace kestrine::paths {

std::optional<PathComponent> PathComponentWalk::next() {
  if (finished_) return std::nullopt;
  while (true) {
    const std::size_t separator = path_.find('/', position_);
    if (separator == std::string_view::npos) break;
    if (separator == 0) {  // a leading separator starts nothing
      position_ = 1;
      component_start_ = 1;
      continue;
    }
    PathComponent item{path_.substr(0, separator), path_.substr(component_start_, separator - component_start_),
                       ComponentKind::Directory, ++produced_};
    // For "a//b" the subpaths are "a", "a/" and "a//b", at depths 1, 2 and 3.
    position_ = separator + 1;
    component_start_ = separator + 1;
    return item;
  }
  finished_ = true;
  return PathComponent{path_, path_.substr(component_start_), last_kind_, ++produced_};
}

}  // namespace kestrine::paths
