// Word documents and presentations: zip archives of XML parts.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/text/utf8.h"
#include "src/core/plugins/rag/document_text.h"
#include "src/core/plugins/rag/xml_events.h"
#include "src/core/plugins/rag/zip_members.h"

namespace vellumo::core::plugins::rag {

namespace {

// Shared by both readers below, so that a Word part and a slide fail with the same text.
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// `line` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view line) {
  // Steps over whole code points from each end. The ICU macros move the index they are given and
  // set `c` below zero on ill-formed bytes, which stops the trimming and leaves those bytes in the
  // line.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t start = 0;
  while (start < length) {
    // A copy of the index, so `start` moves only once the character is known to be white space.
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  // Never goes below `start`: a line of white space alone was used up by the first loop, which
  // leaves both equal and the result empty.
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Lines trimmed, empty ones dropped, the rest joined by single line feeds.
std::string tidy_lines(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  // With `<=` the piece after the last line feed is visited too, and an empty text takes one turn;
  // `end + 1` then passes the size and ends the loop.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty()) {
      // The separator goes before each kept line but the first, so " a \n\n b" gives "a\nb" with
      // no line feed at the end.
      if (!out.empty()) out += '\n';
      out += line;
    }
    at = end + 1;
  }
  return out;
}

// The file read whole after the length check, as the office readers start.
std::expected<std::string, RagError> read_office_file(const std::filesystem::path& path) {
  if (auto checked = check_length(path, MAX_DOCUMENT_BYTES, kDocumentTooLarge); !checked) {
    return std::unexpected(checked.error());
  }
  return read_whole_file(path, MAX_DOCUMENT_BYTES);
}

// "ppt/slides/slide<number>.xml": the slide's number, an optional '+' allowed.
std::optional<std::uint32_t> slide_number(std::string_view name) {
  constexpr std::string_view prefix = "ppt/slides/slide";
  constexpr std::string_view suffix = ".xml";
  // The length test keeps the subtraction below from wrapping. "ppt/slides/slide12.xml" has 22
  // characters, less 16 and 4, which leaves the two digits.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // `from_chars` does not take a plus sign itself. Only one is removed, so "++1" yields none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The digits must fit 32 bits and fill the whole name: "4294967296" is out of range and "1a"
  // stops at the letter, so both yield none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace

// Keeps the text inside runs of `word/document.xml`, writes a space after each run and a blank
// line after each paragraph, and lets `tidy_lines` reduce that to one trimmed line per paragraph.
TextResult extract_docx_text(const std::filesystem::path& path) {
  auto bytes = read_office_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<std::string> document;
  auto read = read_zip_members(
      *bytes, [](std::string_view name) { return name == "word/document.xml"; },
      [&document](std::string_view, std::string content) {
        // The first member of that name counts; a duplicate later in the archive is dropped.
        if (!document) document = std::move(content);
      },
      kArchiveMemberLimit, kDocumentStructureLimit);
  // An unreadable member is answered like a missing one, two lines down, while other archive
  // failures keep their own text.
  if (!read && read.error().kind != ZipFailure::Kind::member_unreadable) {
    return std::unexpected(RagError::parse_error(read.error().text));
  }
  if (!read || !document) return std::unexpected(RagError::parse_error("document.xml not found"));
  if (!common::text::is_valid_utf8(*document)) return std::unexpected(RagError::parse_error(std::string(kInvalidUtf8)));
  std::string out;
  DocumentBudget budget;
  // The XML's own size is charged first; the walk and the output then draw on the same budget.
  if (!budget.charge(document->size())) return std::unexpected(budget.refusal());
  bool in_run = false;
  XmlEvents events;
  events.start = [&in_run](std::string_view name) {
    if (is_text_run_name(name)) in_run = true;
  };
  events.end = [&](std::string_view name) {
    if (is_text_run_name(name)) {
      append_within(out, " ", budget);
      in_run = false;
    }
    // Paragraphs "a" and "b" leave "a \n\nb \n\n" here, which becomes "a\nb" at the end.
    if (is_paragraph_name(name)) append_within(out, "\n\n", budget);
  };
  events.text = [&](std::string_view text) {
    // Text between runs, such as the indentation of the XML, is left out.
    if (in_run) append_within(out, text, budget);
  };
  events.stopped = [&budget] { return budget.spent(); };
  auto failure = walk_xml(*document, events, &budget);
  // Asked before `failure`, so that when both hold the caller gets the budget's refusal.
  if (budget.spent()) return std::unexpected(budget.refusal());
  if (failure) return std::unexpected(RagError::parse_error(std::move(*failure)));
  return tidy_lines(out);
}

// Collects the slides, orders them by number and appends their run text, with a blank line after
// each. Unlike the Word text, the result is not tidied. An archive without slides gives an empty
// text, not an error.
TextResult extract_slides_text(const std::filesystem::path& path) {
  auto bytes = read_office_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  struct Slide {
    std::uint32_t number;
    std::string content;
  };
  std::vector<Slide> slides;
  auto read = read_zip_members(
      *bytes, [](std::string_view name) { return slide_number(name).has_value(); },
      [&slides](std::string_view name, std::string content) {
        // The filter accepts only names that have a number, so the optional holds a value here.
        slides.push_back({*slide_number(name), std::move(content)});
      },
      kArchiveMemberLimit, kDocumentStructureLimit);
  if (!read) return std::unexpected(RagError::parse_error(read.error().text));
  // Compares numbers, so slide 2 comes before slide 10. The sort is stable: "slide1.xml" and
  // "slide01.xml" share a number and keep their order in the archive.
  std::stable_sort(slides.begin(), slides.end(),
                   [](const Slide& a, const Slide& b) { return a.number < b.number; });
  std::string out;
  DocumentBudget budget;
  for (const Slide& slide : slides) {
    // All the slides are charged before the first is walked, so a presentation too large as a
    // whole is refused before any parsing.
    if (!budget.charge(slide.content.size())) return std::unexpected(budget.refusal());
  }
  for (const Slide& slide : slides) {
    if (!common::text::is_valid_utf8(slide.content)) {
      return std::unexpected(RagError::parse_error(std::string(kInvalidUtf8)));
    }
    // Starts afresh for each slide: one that breaks off inside a run must not make the next
    // slide's other text count.
    bool in_run = false;
    XmlEvents events;
    events.start = [&in_run](std::string_view name) {
      if (is_text_run_name(name)) in_run = true;
    };
    events.end = [&](std::string_view name) {
      if (is_text_run_name(name)) {
        append_within(out, " ", budget);
        in_run = false;
      }
    };
    events.text = [&](std::string_view text) {
      if (in_run) append_within(out, text, budget);
    };
    events.stopped = [&budget] { return budget.spent(); };
    // A malformed slide ends where the error is; what was read before it stays.
    (void)walk_xml(slide.content, events, &budget);
    append_within(out, "\n\n", budget);
    // The walk's own failure was dropped above, so a spent budget has to be noticed here.
    if (budget.spent()) return std::unexpected(budget.refusal());
  }
  return out;
}

}  // namespace vellumo::core::plugins::rag
