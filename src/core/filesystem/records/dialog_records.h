// File dialog option records: the options argument of open_dialog and save_dialog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/core/records/records.h"

namespace vellumo::core::filesystem::records {

namespace layer = ::vellumo::core::records;
using layer::Tag;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  friend bool operator==(const DialogFilter&, const DialogFilter&) = default;
};
constexpr auto describe(Tag<DialogFilter>) {
  using R = DialogFilter;
  return layer::record<R>("DialogFilter", layer::field("name", &R::name),
                          layer::field("extensions", &R::extensions));
}

// Every option may be missing or null: then it is unset.
struct DialogOpenOptions {
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::optional<std::string> default_path;
  std::optional<std::vector<DialogFilter>> filters;
  friend bool operator==(const DialogOpenOptions&, const DialogOpenOptions&) = default;
};
constexpr auto describe(Tag<DialogOpenOptions>) {
  using R = DialogOpenOptions;
  return layer::record<R>("DialogOpenOptions", layer::field("multiple", &R::multiple),
                          layer::field("directory", &R::directory),
                          layer::field("defaultPath", &R::default_path),
                          layer::field("filters", &R::filters));
}

}  // namespace vellumo::core::filesystem::records
