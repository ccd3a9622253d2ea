/*
 * Picks a reader for a file by its declared type, or by its first bytes when the type is unknown,
 * and holds the text, CSV, HTML and PDF readers. `extract_document_text` is the way in: it turns
 * away what is not a regular file, lets `dispatch` run one reader, and measures the resulting
 * text. The readers here check the length first, then load the file through `read_whole_file`,
 * which applies the same limit again. Refusals travel as `RagError` values, while running out of
 * memory is mostly thrown as `std::bad_alloc` for `document_answer` to report.
 */
#include "src/core/plugins/rag/document_text.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uchardet/uchardet.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <string>
#include <vector>

#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/plugins/rag/csv_text.h"
#include "src/core/plugins/rag/html_depth.h"
#include "src/core/plugins/rag/magic_table.h"

namespace vellumo::core::plugins::rag {

namespace {

using namespace std::string_view_literals;

enum class Reader { pdf, text, csv, spreadsheet, slides, html, docx, legacy_word };

// Keys must be lower case, since `dispatch` lowers the type before comparing. Each group needs at
// least one key, and the first is the name `reader_types` gives out.
struct Group {
  Reader reader;
  std::initializer_list<std::string_view> keys;
};

// The dispatch table, in the order the groups are tried.
const std::array<Group, 8>& dispatch_table() {
  // The array size must match the number of rows. A row too few would leave a group without keys,
  // and `reader_types` reads the first key of each group unchecked.
  static const std::array<Group, 8> table{{
      {Reader::pdf, {"pdf", "application/pdf"}},
      {Reader::text,
       {"txt",     "text/plain", "md",     "text/markdown", "js",      "mjs",    "cjs",      "ts",         "mts",
        "cts",     "jsx",        "tsx",    "py",            "pyw",     "pyi",    "c",        "h",          "cpp",
        "cc",      "cxx",        "hpp",    "hh",            "hxx",     "rs",     "go",       "swift",      "zig",
        "java",    "kt",         "kts",    "scala",         "groovy",  "clj",    "cljs",     "hs",         "lhs",
        "ml",      "mli",        "f",      "f77",           "f90",     "f95",    "f03",      "f08",        "rb",
        "php",     "lua",        "pl",     "pm",            "r",       "jl",     "vbs",      "asm",        "s",
        "m",       "mm",         "pas",    "pp",            "erl",     "hrl",    "ex",       "exs",        "cs",
        "fs",      "vb",         "xaml",   "csproj",        "sln",     "cu",     "cuh",      "hlsl",       "glsl",
        "cg",      "shader",     "sh",     "bash",          "zsh",     "fish",   "ps1",      "psm1",       "bat",
        "cmd",     "css",        "scss",   "sass",          "less",    "vue",    "svelte",   "astro",      "asp",
        "aspx",    "jsp",        "json",   "jsonc",         "yaml",    "yml",    "toml",     "xml",        "ini",
        "cfg",     "conf",       "config", "env",           "properties", "lock", "sql",     "graphql",    "gql",
        "tex",     "rst",        "adoc",   "textile",       "log",     "diff",   "patch",    "gitignore",  "dockerfile",
        "makefile", "cmake"}},
      {Reader::csv, {"csv", "text/csv"}},
      {Reader::spreadsheet,
       {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xls", "application/vnd.ms-excel",
        "ods", "application/vnd.oasis.opendocument.spreadsheet"}},
      {Reader::slides, {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
      {Reader::html, {"html", "htm", "text/html"}},
      {Reader::docx, {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {Reader::legacy_word, {"doc", "application/msword"}},
  }};
  return table;
}

// Compares whole keys exactly, so a type with a leading dot or a trailing parameter finds no
// reader and goes on to sniffing.
std::optional<Reader> reader_for(std::string_view type) {
  for (const Group& group : dispatch_table()) {
    for (const std::string_view key : group.keys) {
      if (key == type) return group.reader;
    }
  }
  return std::nullopt;
}

TextResult run_reader(Reader reader, const std::filesystem::path& path) {
  switch (reader) {
    case Reader::pdf: return extract_pdf_text(path);
    case Reader::text: return read_text_file(path);
    case Reader::csv: return extract_csv_text(path);
    case Reader::spreadsheet: return extract_spreadsheet_text(path);
    case Reader::slides: return extract_slides_text(path);
    case Reader::html: return extract_html_text(path);
    case Reader::docx: return extract_docx_text(path);
    // Refused by type alone, without opening the file.
    case Reader::legacy_word: return std::unexpected(RagError::parse_error(std::string(kLegacyWordRefusal)));
  }
  return std::unexpected(RagError::parse_error("no reader"));
}

// The dispatch with at most one more round for a sniffed type.
TextResult dispatch(const std::filesystem::path& path, std::string_view file_type, bool sniffed_round) {
  const std::string type = lower_case_type(file_type);
  if (const auto reader = reader_for(type)) return run_reader(*reader, path);
  const std::optional<std::string> mime = sniff_mime_type(path);
  // With no known signature the file is taken for plain text, whatever type was declared.
  if (!mime) return read_text_file(path);
  // When the declared type already is the sniffed one, another round would find nothing new.
  if (*mime == type || sniffed_round) return std::unexpected(RagError::unsupported_file_type(*mime));
  return dispatch(path, *mime, true);
}

// True when `text` holds nothing but Unicode white space.
bool only_white_space(std::string_view text) {
  bool blank = true;
  const bool walked = common::text::for_each_code_point(text, [&blank](char32_t c) {
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) blank = false;
    // Returning false stops the walk at the first character that is not white space, so a long
    // text is rarely read to its end. The stopped walk then counts as not blank.
    return blank;
  });
  return blank && walked;
}

// Silences the PDF library's own diagnostics on standard error.
void quiet_pdf_library() {
  // A function-local static runs its initialiser once, even when several threads arrive together.
  static const bool quieted = [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    return true;
  }();
  (void)quieted;
}

// A library call that failed for want of memory: the program's own allocation failure.
void throw_if_out_of_memory(UErrorCode status) {
  // Other failure codes pass through, and the caller falls back to the text it was given.
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
}

// iconv over all of `bytes`; none when a malformed or unconvertible sequence was met. A converter
// that cannot be made, or a conversion that fails, for want of memory is thrown as the program's
// own allocation failure.
std::optional<std::string> convert_strictly(std::string_view bytes, const char* from) {
  iconv_t converter = ::iconv_open("UTF-8", from);
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    // Other failures, such as an encoding name iconv does not know, give none, and `decode_text`
    // then falls back to its repair of the bytes.
    if (errno == ENOMEM) throw std::bad_alloc();
    return std::nullopt;
  }
  std::string out;
  // A first guess at the room: ten input bytes get 36. Too little room is no error, as the loop
  // below doubles it.
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t written = 0;
  bool ok = true;
  while (in_left > 0) {
    // The output pointer is worked out again on each pass, because growing `out` can move its
    // buffer.
    char* dest = out.data() + written;
    std::size_t dest_left = out.size() - written;
    const std::size_t result = ::iconv(converter, &in, &in_left, &dest, &dest_left);
    written = out.size() - dest_left;
    // Any other result means all the input was consumed.
    if (result != static_cast<std::size_t>(-1)) break;
    // The room ran out: iconv has already moved `in` and `in_left` past what it converted, so the
    // next pass goes on from there.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or EINVAL: a malformed or truncated sequence
    break;
  }
  // Read before `iconv_close`, which may change `errno`. The `ok` test keeps a leftover value from
  // an earlier call out of the decision.
  const bool out_of_memory = !ok && errno == ENOMEM;
  ::iconv_close(converter);
  if (out_of_memory) throw std::bad_alloc();
  if (!ok) return std::nullopt;
  out.resize(written);
  return out;
}

// The detector's guess for all of `bytes`, as a name iconv knows; empty when it has none. The
// detector fails only for want of memory: that is the program's own allocation failure.
std::string guessed_encoding(std::string_view bytes) {
  uchardet_t detector = ::uchardet_new();
  if (detector == nullptr) throw std::bad_alloc();
  if (::uchardet_handle_data(detector, bytes.data(), bytes.size()) != 0) {
    ::uchardet_delete(detector);
    throw std::bad_alloc();
  }
  ::uchardet_data_end(detector);
  // The name belongs to the detector, so it is copied before the detector is deleted. The null
  // test matters because a string cannot be built from a null pointer.
  std::string name = ::uchardet_get_charset(detector) ? ::uchardet_get_charset(detector) : "";
  ::uchardet_delete(detector);
  return name;
}

}  // namespace

std::vector<std::string_view> reader_types() {
  std::vector<std::string_view> types;
  // The views point at string literals in the table, so they stay valid after the vector is gone.
  for (const Group& group : dispatch_table()) types.push_back(*group.keys.begin());
  return types;
}

std::string lower_case_type(std::string_view text) {
  // Pure ASCII, the usual case for extensions and MIME types, is lowered byte by byte without ICU.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(text);
    for (char& c : out) c = common::text::ascii_lower(c);
    return out;
  }
  // Through UTF-16 and back with the root locale's rules.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_length = 0;
  // This call has no output buffer and only measures the length. It reports a buffer overflow by
  // design, so `status` must be reset: ICU functions do nothing when handed a failed status.
  u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(wide_length) + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  throw_if_out_of_memory(status);
  if (U_FAILURE(status)) return std::string(text);
  // Lowering can lengthen a text: U+0130 becomes two units. Hence room for three times the size
  // and a little more.
  std::vector<UChar> lowered(wide.size() * 3 + 4);
  status = U_ZERO_ERROR;
  // The empty locale name selects the root rules, so the result does not depend on the machine's
  // language settings, as it would with the Turkish i.
  const std::int32_t lowered_length = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                                   wide.data(), wide_length, "", &status);
  throw_if_out_of_memory(status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit takes at most three bytes in UTF-8, so five units get 19 bytes here. The
  // string is cut to the real length afterwards.
  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 4, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lowered.data(), lowered_length, &status);
  throw_if_out_of_memory(status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

RagError html_too_deep() {
  return RagError::parse_error("HTML nesting exceeds " + std::to_string(kHtmlDepthLimit) + " elements");
}

RagError not_a_regular_file() { return RagError::parse_error("Not a regular file"); }

TextResult extract_document_text(const std::filesystem::path& path, std::string_view file_type) {
  // A FIFO or a device could keep a reader waiting for ever: only regular files are read. A
  // file that cannot be looked at is left to the readers, whose texts say why.
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) == 0 && !S_ISREG(metadata.st_mode)) return std::unexpected(not_a_regular_file());
  auto text = dispatch(path, file_type, false);
  // Catches text from readers that charge no budget, such as plain text and CSV. Escapes count: 60
  // MiB of line feeds weigh 120 MiB and are refused.
  if (text && answer_bytes(*text) > kDocumentTextLimit) return std::unexpected(text_too_long());
  return text;
}

std::expected<std::uint64_t, RagError> file_length(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::unexpected(RagError::io_error(common::last_os_error_text()));
  if (!S_ISREG(metadata.st_mode)) return std::unexpected(not_a_regular_file());
  return static_cast<std::uint64_t>(metadata.st_size);
}

// The limit itself is still allowed. The check looks at the path, not at an open file, so the size
// can change before the read; `read_whole_file` therefore takes a limit of its own.
std::expected<void, RagError> check_length(const std::filesystem::path& path, std::uint64_t limit,
                                           std::string_view refusal) {
  auto length = file_length(path);
  if (!length) return std::unexpected(length.error());
  if (*length > limit) return std::unexpected(RagError::parse_error(std::string(refusal)));
  return {};
}

std::expected<std::string, RagError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  // Opened without waiting (a FIFO put in the file's place would block the open itself), then
  // read only when it is a regular file.
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(RagError::io_error(common::last_os_error_text()));
  struct stat metadata {};
  // Asked of the open descriptor and not of the path, so the answer is about the very file that
  // will be read.
  if (::fstat(fd.get(), &metadata) != 0) return std::unexpected(RagError::io_error(common::last_os_error_text()));
  if (!S_ISREG(metadata.st_mode)) return std::unexpected(not_a_regular_file());
  // The flag was needed only for the open; reads after this point may wait as usual.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The file may have grown since its length was checked: never read past the limit.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(metadata.st_size), limit)));
  std::size_t filled = 0;
  while (true) {
    // Growing a full buffer before reading avoids a read of zero bytes, which would look like the
    // end of the file. For a 100-byte file the first read fills the buffer, it grows to 65636, the
    // next read returns 0, and the result is cut back to 100. A reported size of 0 works the same
    // way.
    if (filled == bytes.size()) {
      // At the limit reading stops without an error, and the caller gets the first `limit` bytes.
      if (bytes.size() >= limit) break;
      bytes.resize(std::min<std::uint64_t>(limit, bytes.size() + 65536));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(RagError::io_error(common::last_os_error_text()));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// Decides the encoding from a byte order mark, else from the detector's guess, and converts
// strictly. A wrong guess or damaged input makes the strict step fail as a whole, and only then
// are the bytes repaired into valid UTF-8.
std::string decode_text(std::string_view bytes) {
  std::string_view body = bytes;
  std::string encoding;
  if (body.starts_with("\xef\xbb\xbf"sv)) {
    body.remove_prefix(3);
    encoding = "UTF-8";
  } else if (body.starts_with("\xff\xfe"sv)) {
    body.remove_prefix(2);
    encoding = "UTF-16LE";
  } else if (body.starts_with("\xfe\xff"sv)) {
    body.remove_prefix(2);
    encoding = "UTF-16BE";
  } else {
    encoding = guessed_encoding(bytes);
  }
  std::optional<std::string> decoded;
  // No guess and ASCII are both treated as UTF-8, which includes ASCII, so such text is checked
  // and copied without iconv.
  if (encoding.empty() || common::text::iequals(encoding, "ASCII") || common::text::iequals(encoding, "UTF-8")) {
    if (common::text::is_valid_utf8(body)) decoded = std::string(body);
  } else {
    decoded = convert_strictly(body, encoding.c_str());
  }
  if (decoded) return std::move(*decoded);
  // The repair starts from `bytes`, not `body`, so it sees the whole input including a byte order
  // mark.
  return common::text::to_valid_utf8(bytes);
}

TextResult read_text_file(const std::filesystem::path& path) {
  if (auto checked = check_length(path, MAX_TEXT_FILE_BYTES, kTextFileTooLarge); !checked) {
    return std::unexpected(checked.error());
  }
  auto bytes = read_whole_file(path, MAX_TEXT_FILE_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_text(*bytes);
}

// Unlike plain text, CSV has the document limit and is not run through `decode_text`: text in
// another encoding fails the UTF-8 check in `csv_to_text`.
TextResult extract_csv_text(const std::filesystem::path& path) {
  if (auto checked = check_length(path, MAX_DOCUMENT_BYTES, kDocumentTooLarge); !checked) {
    return std::unexpected(checked.error());
  }
  auto bytes = read_whole_file(path, MAX_DOCUMENT_BYTES);
  // The CSV reader opens the file itself: its open failure is a parse error.
  if (!bytes) return std::unexpected(RagError::parse_error(bytes.error().text));
  auto text = csv_to_text(*bytes);
  if (!text) return std::unexpected(RagError::parse_error(std::move(text.error())));
  return std::move(*text);
}

TextResult extract_html_text(const std::filesystem::path& path) {
  // HTML shares the plain text reader, and with it the text file limit and the decoding, so the
  // depth check and the parser work on decoded text.
  auto text = read_text_file(path);
  if (!text) return text;
  // A tree nested this deep costs the parser more than any page is worth: refused unbuilt.
  if (html_deeper_than(*text, kHtmlDepthLimit)) return std::unexpected(html_too_deep());
  return html_to_text(*text, HTML_TEXT_WIDTH);
}

TextResult extract_pdf_text(const std::filesystem::path& path) {
  if (auto checked = check_length(path, MAX_DOCUMENT_BYTES, kDocumentTooLarge); !checked) {
    return std::unexpected(checked.error());
  }
  auto bytes = read_whole_file(path, MAX_DOCUMENT_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  quiet_pdf_library();
  std::string text;
  // Only text is taken from this budget, so its refusal names the text limit.
  DocumentBudget budget;
  // Failures are turned into errors here, so they do not reach `document_answer` and its answer
  // carries no panicked mark.
  try {
    // The library reads from `bytes` without copying, so the buffer is declared outside this block
    // and outlives the document. The size passes through an int, so MAX_DOCUMENT_BYTES must stay
    // within its range.
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
    if (!document) return std::unexpected(RagError::parse_error("PDF parse error: the file is not a readable PDF"));
    if (document->is_locked()) {
      return std::unexpected(RagError::parse_error("PDF parse error: the document is encrypted"));
    }
    const int pages = document->pages();
    for (int index = 0; index < pages; ++index) {
      std::unique_ptr<poppler::page> page(document->create_page(index));
      // A page the library cannot make is skipped, and the rest of the document is still read.
      if (!page) continue;
      // The empty rectangle asks for the whole page.
      const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      // Each page's text ends in one line feed: the library's trailing breaks and form feed go.
      std::string_view page_text(utf8.data(), utf8.size());
      while (!page_text.empty() && (page_text.back() == '\n' || page_text.back() == '\f' || page_text.back() == '\r')) {
        page_text.remove_suffix(1);
      }
      // A page without text adds nothing, not even its line feed.
      if (page_text.empty()) continue;
      // The line feed is charged as its two-byte escape, so a page holding "abc" costs 5 bytes of
      // the budget.
      if (!append_within(text, page_text, budget) || !append_within(text, "\n", budget)) {
        return std::unexpected(budget.refusal());
      }
    }
  } catch (const std::bad_alloc&) {
    // The library ran out of room building the document (the worker's address space is capped):
    // what it built is gone with its stack, and the answer is the structure limit's, as every
    // reader's allocation failure.
    return std::unexpected(structure_too_large());
  } catch (const std::exception& failure) {
    std::string message = failure.what();
    if (message.empty()) message = "unknown parser panic";
    return std::unexpected(RagError::parse_error("PDF parsing failed unexpectedly: " + message));
  } catch (...) {
    return std::unexpected(RagError::parse_error("PDF parsing failed unexpectedly: unknown parser panic"));
  }
  // Tested once over all pages, so one page with real text is enough for the document to pass. An
  // empty result is refused here too.
  if (only_white_space(text)) return std::unexpected(RagError::parse_error(std::string(kImageBasedPdf)));
  return text;
}

}  // namespace vellumo::core::plugins::rag
