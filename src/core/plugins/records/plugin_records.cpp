/*
 * Holds the built-in provenance as JSON text, parses it once on first use and looks up plugins in
 * the result. Both the raw text and the parsed document live as long as the program, while a
 * lookup answers a copy of its own.
 */
#include "src/core/plugins/records/plugin_records.h"

namespace vellumo::core::plugins::records {

namespace {

// The provenance the application asserts about the plugins it vouches for. Bundles cannot mark
// themselves official: only this document, compiled into the program, can.
constexpr std::string_view kBuiltinProvenance = R"json({
  "_comment": [
    "Provenance of the official plugins, asserted by the application itself.",
    "A plugin without an entry is presented as coming from an outside publisher."
  ],
  "plugins": {
    "blenderkit": {
      "publisher": "Vellumo",
      "official": true,
      "homepage": "https://www.blenderkit.com",
      "requirements": ["Blender 4.2+"]
    },
    "polyhaven": {
      "publisher": "Vellumo",
      "official": true,
      "homepage": "https://polyhaven.com",
      "requirements": ["Blender 4.2+"]
    },
    "ambientcg": {
      "publisher": "Vellumo",
      "official": true,
      "homepage": "https://ambientcg.com",
      "requirements": ["Blender 4.2+"]
    },
    "renderqueue": {
      "publisher": "Vellumo",
      "official": true,
      "requirements": ["Blender 4.2+"]
    },
    "roblox": {
      "publisher": "Vellumo",
      "official": true,
      "homepage": "https://create.roblox.com",
      "requirements": ["Blender 4.2+", "A connected Roblox account"]
    },
    "robloxstudio": {
      "publisher": "Vellumo",
      "official": true,
      "homepage": "https://create.roblox.com/docs/studio",
      "requirements": ["Roblox Studio (latest)"]
    },
    "imagegenerator": {
      "publisher": "Vellumo",
      "official": true,
      "requirements": ["Media generation beta"]
    },
    "videogenerator": {
      "publisher": "Vellumo",
      "official": true,
      "requirements": ["Media generation beta"]
    }
  }
})json";

}  // namespace

std::string_view builtin_provenance_text() { return kBuiltinProvenance; }

const ProvenanceDocument& builtin_provenance() {
  // A function-local static: the first call parses, concurrent first calls wait for it, and later
  // calls get the same object.
  static const ProvenanceDocument document = [] {
    auto read = layer::read_text<ProvenanceDocument>(kBuiltinProvenance);
    // Text that cannot be read gives an empty document and no error, so every plugin would then be
    // presented as "Unknown" and not official.
    return read ? std::move(*read) : ProvenanceDocument{};
  }();
  return document;
}

ProvenanceEntry provenance_of(const ProvenanceDocument& document, std::string_view plugin_id) {
  // The map's default ordering compares std::string keys only, so the view is copied into one for
  // the search. The id must match exactly, case included.
  const auto it = document.plugins.find(std::string(plugin_id));
  return it != document.plugins.end() ? it->second : ProvenanceEntry{};
}

}  // namespace vellumo::core::plugins::records
