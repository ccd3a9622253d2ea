/*
 * Converts the installer's records to and from text: install targets go out as indented text and
 * come back from a file, and the version is taken out of a TOML manifest. The functions share no
 * state, and bad input comes back as an error or a warning, not as partial data. The shared record
 * layer does the target conversion and words most of the manifest errors.
 */
#include "src/core/blender/records/extension_records.h"

#include "common/text/utf8.h"

#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace vellumo::core::blender::records {

// As a string "4.10" sorts before "4.2", so the order of the targets map is not version order.
std::string install_target_key(unsigned major, unsigned minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

namespace {

}  // namespace

std::expected<std::string, std::string> write_install_targets(const InstallTargets& targets) {
  for (const auto& [version, target] : targets) {
    if (!vellumo::common::text::is_valid_utf8(target.directory)) {
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    }
  }
  return layer::to_pretty(targets);
}

LoadedInstallTargets load_install_targets(const std::filesystem::path& file) {
  LoadedInstallTargets out;
  std::error_code ec;
  // Only a definite absence ends here without a warning; when the check itself fails, the open
  // below decides.
  if (!std::filesystem::exists(file, ec) && !ec) return out;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file passes this test, since the failed insert marks the output stream and not the
  // input. The parser then judges its text.
  if (!in || in.bad()) {
    out.warning = "[blender-installer] ignoring unreadable install targets at " + file.string() +
                  ": the file could not be read";
    return out;
  }
  auto read = layer::read_text<InstallTargets>(text.str());
  if (!read) {
    out.warning = "[blender-installer] ignoring unreadable install targets at " + file.string() +
                  ": " + read.error().text();
    return out;
  }
  out.targets = std::move(*read);
  return out;
}

layer::ReadResult<Manifest> read_blender_manifest(std::string_view toml_text) {
  toml::table table;
  try {
    table = toml::parse(toml_text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return std::unexpected(layer::ReadError(
        std::string(error.description()),
        layer::Position{static_cast<std::size_t>(begin.line), static_cast<std::size_t>(begin.column)}));
  }
  const toml::node* version = table.get("version");
  if (version == nullptr) return std::unexpected(layer::ReadError(layer::words::missing_field("version")));
  if (const auto* text = version->as_string()) return Manifest{text->get()};
  // The type found goes into the message: `version = 4.2` is a TOML float and is refused as one.
  // These errors are built without a position, unlike the parse error above.
  std::string unexpected;
  if (const auto* integer = version->as_integer()) {
    unexpected = layer::words::unexpected_signed(integer->get());
  } else if (const auto* number = version->as_floating_point()) {
    unexpected = layer::words::unexpected_float(number->get());
  } else if (const auto* boolean = version->as_boolean()) {
    unexpected = layer::words::unexpected_bool(boolean->get());
  } else if (version->is_array()) {
    unexpected = "sequence";
  } else if (version->is_table()) {
    unexpected = "map";
  } else {
    unexpected = "a date or time";
  }
  return std::unexpected(
      layer::ReadError(layer::words::invalid_type(unexpected, layer::words::kAString)));
}

}  // namespace vellumo::core::blender::records
