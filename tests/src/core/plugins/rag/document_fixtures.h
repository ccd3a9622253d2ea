// Documents built by the tests: PDFs with text, office archives, workbooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumo::tests::documents {

// "text: ..." or "<variant>: ..." for a reader's result, so a failed comparison shows both sides.
template <typename Result>
std::string shown(const Result& result) {
  if (result) return "text: " + *result;
  static constexpr const char* kNames[] = {"ParseError", "UnsupportedFileType", "IoError"};
  return std::string(kNames[static_cast<int>(result.error().kind)]) + ": " + result.error().text;
}

// A PDF whose pages hold the given lines of text (Helvetica, one line after another). Text is
// written as PDF literal strings: '(', ')' and '\' are escaped.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages);

// A one-page PDF whose content stream (deflated as it is made) holds, after a line of text,
// `before`, `count` copies of `piece` and `after`: a file of kilobytes that unfolds into hundreds
// of megabytes of operators.
std::string pdf_of_repeated_content(const std::string& before, const std::string& piece, std::uint64_t count,
                                    const std::string& after);

// One paragraph of a Word document: its runs.
using Paragraph = std::vector<std::string>;
// A DOCX archive whose word/document.xml holds the paragraphs.
void write_docx(const std::filesystem::path& file, const std::vector<Paragraph>& paragraphs);
// A DOCX archive holding `document_xml` as its word/document.xml, as given.
void write_docx_xml(const std::filesystem::path& file, const std::string& document_xml);

// One slide: its runs. The members are written in the given order, named by `numbers`.
struct SlideMember {
  std::string name;  // "ppt/slides/slide3.xml"
  std::string xml;
};
std::string slide_xml(const std::vector<std::string>& runs);
void write_pptx(const std::filesystem::path& file, const std::vector<SlideMember>& members);

// A workbook sheet: its name and rows of cells; a cell "=n:3.5" is numeric, "=b:1" boolean,
// anything else text.
struct SheetFixture {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  // The rectangle an XLS sheet declares (its row and column counts); none: that of `rows`.
  std::uint32_t declared_rows = 0;
  std::uint16_t declared_columns = 0;
};
// `unused_strings`: that many one-character strings follow, in the shared strings, those the cells name.
void write_xlsx(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets,
                std::uint64_t unused_strings = 0);
void write_ods(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets);
// An ODS archive whose spreadsheet body holds `tables_xml` ("<table:table …>…</table:table>"), as given.
void write_ods_tables(const std::filesystem::path& file, const std::string& tables_xml);
// An ODS archive whose spreadsheet body holds `piece` `count` times, deflated as it is made (the
// content is never held whole: a few hundred kilobytes on disk may unfold into gigabytes).
void write_ods_of_repeated_tables(const std::filesystem::path& file, const std::string& piece, std::uint64_t count);
// An ODS workbook of one sheet whose one cell, `text`, is repeated `columns` × `rows` times.
void write_repeated_ods(const std::filesystem::path& file, const std::string& text, std::uint64_t columns,
                        std::uint64_t rows);
// An XLSB workbook: BIFF12 record parts (numbers whole as RK integers, others as doubles, texts as
// shared strings), with records the reader has to pass over. Names and texts are ASCII.
void write_xlsb(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets,
                std::uint64_t unused_strings = 0);
// One BIFF12 record: its type and length as base-128 numbers, then the payload.
std::string xlsb_record(std::uint32_t type, const std::string& payload);
// A BIFF12 wide string: its count of UTF-16 units, then the units (ASCII text).
std::string xlsb_wide(const std::string& ascii);
// A BIFF8 workbook in a compound file.
void write_xls(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets);

}  // namespace vellumo::tests::documents
