// The summary read through nlohmann's SAX parser instead of the relay's scanner: the same
// reader, fed by a full JSON parser, for tests that hold the scanner to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/core/server/model_relay/request_summary.h"
#include "src/core/server/model_relay/summary_reader.h"

namespace vellumo::core::server::model_relay::testing {

struct ReferenceRead {
  std::optional<FrameSummary> summary;
  // nlohmann refuses a number out of a double's range; the scanner checks numbers for form only.
  bool number_out_of_range = false;
};

class ReferenceSax {
 public:
  using Json = nlohmann::json;
  explicit ReferenceSax(summary_reading::SummaryReader& reader) : reader_(reader) {}
  bool null() { return reader_.null(); }
  bool boolean(bool value) { return reader_.boolean(value); }
  bool number_integer(Json::number_integer_t) { return reader_.number(); }
  bool number_unsigned(Json::number_unsigned_t) { return reader_.number(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return reader_.number(); }
  bool string(Json::string_t& value) {
    ScannedString scanned{value.size(), value, is_data_url_image(value)};
    return reader_.string(scanned);
  }
  bool binary(Json::binary_t&) { return false; }
  bool key(Json::string_t& value) { return reader_.key(value); }
  bool start_object(std::size_t) { return reader_.open(true); }
  bool end_object() { return reader_.close(); }
  bool start_array(std::size_t) { return reader_.open(false); }
  bool end_array() { return reader_.close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    out_of_range = error.id == 406;
    return false;
  }
  bool out_of_range = false;

 private:
  summary_reading::SummaryReader& reader_;
};

inline ReferenceRead reference_summary_of(std::string_view body) {
  summary_reading::SummaryReader reader(body.size());
  ReferenceSax sax(reader);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  ReferenceRead out;
  out.number_out_of_range = sax.out_of_range;
  if (!ok || reader.failed()) return out;
  reader.finish();
  out.summary = FrameSummary{std::move(reader.summary()), reader.frame_type()};
  return out;
}

// The scanner's summary of `body` fed as the given pieces, one after the other.
inline std::optional<FrameSummary> scanned_summary_of(std::string_view body, std::size_t cut_a, std::size_t cut_b) {
  summary_reading::SummaryReader reader(body.size());
  SummaryScanner scanner(reader, kMaxDiagnosticJsonDepth);
  cut_a = std::min(cut_a, body.size());
  cut_b = std::clamp(cut_b, cut_a, body.size());
  const bool fed = scanner.feed(body.substr(0, cut_a)) && scanner.feed(body.substr(cut_a, cut_b - cut_a)) &&
                   scanner.feed(body.substr(cut_b));
  if (!fed || !scanner.finish() || reader.failed()) return std::nullopt;
  reader.finish();
  return FrameSummary{std::move(reader.summary()), reader.frame_type()};
}

inline bool same_summary(const std::optional<FrameSummary>& a, const std::optional<FrameSummary>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->summary == b->summary && a->type == b->type);
}

}  // namespace vellumo::core::server::model_relay::testing
