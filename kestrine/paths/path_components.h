// The component walk that path filters match with: a repository path split at
// forward slashes from the root down, each step giving the component's name,
// the path up to and including it, its kind and its depth. Items are slices of
// the input; the walk never copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrine::paths {

enum class ComponentKind : std::uint8_t { Directory = 0, File = 1 };

struct PathComponent {
  std::string_view subpath;    // from the path's start to this component's end
  std::string_view component;  // the name, possibly empty
  ComponentKind kind = ComponentKind::Directory;
  std::size_t depth = 0;  // counted from 1
};

class PathComponentWalk {
 public:
  PathComponentWalk(std::string_view path, ComponentKind last_kind) : path_(path), last_kind_(last_kind) {}
  // The next item; none once the last one (covering the whole path) was given.
  std::optional<PathComponent> next();

 private:
  std::string_view path_;
  ComponentKind last_kind_;
  std::size_t position_ = 0;
  std::size_t component_start_ = 0;
  std::size_t produced_ = 0;
  bool finished_ = false;
};

// Only '/' separates; a leading separator gives no item, a doubled or trailing
// one gives an item with an empty component; the empty path gives one item.
inline PathComponentWalk path_components(std::string_view path, ComponentKind last_kind) {
  return PathComponentWalk(path, last_kind);
}

}  // namespace kestrine::paths
