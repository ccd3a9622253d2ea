/*
 * Parses text by passing each SAX event to nlohmann's tree builder through a wrapper that counts
 * open containers. A refused container ends the parse before the tree grows deeper. Refused,
 * malformed and throwing parses all give nullopt.
 */
#include "src/core/server/model_relay/bounded_json.h"

#include <string>

namespace vellumo::core::server::model_relay {

namespace {

using Json = nlohmann::json;

// The library's own tree builder, refusing the 129th level of nesting.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(Json& root) : inner_(root, false) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return inner_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return inner_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return inner_.string(value); }
  bool binary(Json::binary_t& value) { return inner_.binary(value); }
  bool start_object(std::size_t elements) { return enter() && inner_.start_object(elements); }
  bool key(Json::string_t& value) { return inner_.key(value); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && inner_.start_array(elements); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  bool enter() {
    // Counts before the inner builder sees the container: 128 open brackets pass, the 129th makes
    // depth_ 129 and is refused. Siblings don't add up, since each end event takes one off:
    // [[],[]] peaks at 2.
    if (++depth_ > kMaxDiagnosticJsonDepth) {
      failed_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> inner_;
  std::size_t depth_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<nlohmann::json> parse_bounded_json(std::string_view text) {
  Json root;
  BoundedDomBuilder builder(root);
  bool ok = false;
  try {
    // The final true is strict mode: anything but whitespace after the first value, as in {} {},
    // fails.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The text null passes and gives an optional holding JSON null, which callers must not confuse
  // with nullopt.
  if (!ok || builder.failed() || root.is_discarded()) return std::nullopt;
  return root;
}

}  // namespace vellumo::core::server::model_relay
