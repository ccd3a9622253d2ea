// Document text: turns one file on disk into plain text, choosing a reader by the declared type
// and, where the type names none, by the file's first bytes. Everything here runs inside the
// document worker program, never in the application itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/plugins/rag/document_budget.h"
#include "src/core/plugins/rag/rag_error.h"

namespace vellumo::core::plugins::rag {

// PDF, CSV, DOCX, PPTX and spreadsheet files.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 20ull * 1024 * 1024;
// Plain-text and HTML files, and unknown types.
inline constexpr std::uint64_t MAX_TEXT_FILE_BYTES = 50ull * 1024 * 1024;
// Line width of the HTML-to-text conversion.
inline constexpr std::size_t HTML_TEXT_WIDTH = 80;
// The most bytes one archive member may hold once uncompressed.
inline constexpr std::uint64_t kArchiveMemberLimit = 256ull * 1024 * 1024;

// The most memory the document worker maps (its address space): the structures' budget, the
// text three times over (as the readers build it, as the answer's value and serialised), the
// largest file read whole twice over (its bytes and their decoded text), and room for the
// program itself (code, libraries, stacks, the heap's own keeping). What the budget misses ends
// there as an allocation that fails, which the worker answers with the structure's refusal:
// never gigabytes, never a signal.
inline constexpr std::uint64_t kWorkerProgramRoom = 256ull * 1024 * 1024;
inline constexpr std::uint64_t kWorkerMemoryLimit =
    kDocumentStructureLimit + 3 * kDocumentTextLimit + 2 * MAX_TEXT_FILE_BYTES + kWorkerProgramRoom;

// The deepest nesting of HTML elements read (counted from the tags, before any tree is built).
inline constexpr std::size_t kHtmlDepthLimit = 4096;

inline constexpr std::string_view kDocumentTooLarge = "File too large (max 20MB)";
inline constexpr std::string_view kTextFileTooLarge = "File too large (max 50MB)";
inline constexpr std::string_view kLegacyWordRefusal =
    "Legacy .doc files are not supported. Save the file as .docx or .md and try again.";
inline constexpr std::string_view kImageBasedPdf =
    "PDF appears to be image-based or scanned. OCR is not supported yet. Please use a text-based PDF.";

using TextResult = std::expected<std::string, RagError>;

// "HTML nesting exceeds 4096 elements" (`ParseError`).
RagError html_too_deep();
// "Not a regular file" (`ParseError`): a FIFO, a device or a folder is never read.
RagError not_a_regular_file();

// The dispatch: the lower-cased type picks a reader; a type in no group is decided by sniffing.
TextResult extract_document_text(const std::filesystem::path& path, std::string_view file_type);

// The types that name the readers, one for each reader in the order they are tried (the first
// of the types its group holds).
std::vector<std::string_view> reader_types();

// The full Unicode lower-case form of a type text (ASCII byte by byte, anything else by ICU). ICU
// failing for want of memory is thrown as `std::bad_alloc`.
std::string lower_case_type(std::string_view text);

// The readers.
TextResult extract_pdf_text(const std::filesystem::path& path);
TextResult read_text_file(const std::filesystem::path& path);
TextResult extract_csv_text(const std::filesystem::path& path);
TextResult extract_html_text(const std::filesystem::path& path);
TextResult extract_docx_text(const std::filesystem::path& path);
TextResult extract_slides_text(const std::filesystem::path& path);
TextResult extract_spreadsheet_text(const std::filesystem::path& path);

// Steps the readers share.
// The file's length from its metadata (`IoError` with the system's text on failure).
std::expected<std::uint64_t, RagError> file_length(const std::filesystem::path& path);
// The metadata read and the length check, in that order.
std::expected<void, RagError> check_length(const std::filesystem::path& path, std::uint64_t limit,
                                           std::string_view refusal);
// The whole file (`IoError` on an open or read failure); at most `limit` bytes are read.
std::expected<std::string, RagError> read_whole_file(const std::filesystem::path& path, std::uint64_t limit);

// Decoding as `read_text_file` does: a byte-order mark decides, else the detector's guess; a
// decoding that meets a malformed sequence falls back to the bytes read as UTF-8. The detector or
// the converter failing for want of memory is thrown as `std::bad_alloc`, never a fallback.
std::string decode_text(std::string_view bytes);

// HTML to plain text, lines wrapped at `width` columns. The parser's tree and the walk over it
// are charged to `budget` as they grow (a fresh document budget in the second form): a page
// whose tree does not fit is refused with the budget's error.
TextResult html_to_text(std::string_view html, std::size_t width, DocumentBudget& budget);
TextResult html_to_text(std::string_view html, std::size_t width);

}  // namespace vellumo::core::plugins::rag
