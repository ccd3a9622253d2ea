/*
 * Builds small PDF, Word, PowerPoint and spreadsheet documents in memory and returns them or
 * writes them to a file. Most of the zipped formats hand their parts to archive::write_zip, while
 * the old .xls container and one ODS writer are laid out here byte by byte. The spreadsheet
 * writers share a cell notation: an empty string is an empty cell, "=n:" starts a number, "=b:" a
 * boolean, and anything else is text. In the Excel formats text cells hold an index into one
 * string table for the whole workbook, so that table is written after the sheets have been walked.
 * The builders of repeated content compress it as it is made, so its full length is not held in
 * memory.
 */
#include "tests/src/core/plugins/rag/document_fixtures.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::tests::documents {

namespace {

using archive::ZipFixtureEntry;

// Parentheses delimit a PDF string and the backslash escapes, so these three get a backslash: a(b
// becomes (a\(b). Other bytes pass unchanged and are read in the font's encoding.
std::string pdf_literal(const std::string& text) {
  std::string out = "(";
  for (const char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// Works on one character at a time, so the ampersand of an entity it has just written is not
// escaped again. The apostrophe is left alone, which suits element text and double-quoted
// attributes.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Turns a zero-based index into spreadsheet letters, where no letter means zero: 0 gives A, 25
// gives Z. For 26 the loop starts with 27, puts down A, goes on with 26 / 26 = 1, puts another A
// in front and ends with AA.
std::string column_name(std::size_t column) {
  std::string name;
  ++column;
  while (column > 0) {
    name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
    column = (column - 1) / 26;
  }
  return name;
}

// The ZIP method number for deflate; members given 0 are stored as they are.
constexpr std::uint16_t kDeflate = 8;

}  // namespace

// Three fixed objects come first, then a page and its content stream for each page, so the page at
// index i is object 4 + 2i and its content 5 + 2i. Object numbers are positions in the vector, so
// adding a fixed object moves all that follow.
std::string text_pdf(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  // The slot is taken now because each page names object 2 as its parent, while the list of pages
  // is known only after the loop.
  objects.push_back("");  // the page tree, filled below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string kids;
  for (const auto& lines : pages) {
    // TL sets the line spacing that each T* moves down by; with the default of zero all lines
    // would be drawn on top of each other.
    std::string content = "BT /F1 11 Tf 14 TL 56 760 Td\n";
    for (const std::string& line : lines) content += pdf_literal(line) + " Tj T*\n";
    content += "ET\n";
    // Taken before the two pushes below, so it is the number the page is about to get: 4 for the
    // first page, with its content in 5.
    const std::size_t page_number = objects.size() + 1;
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
        page_number + 1));
    // The length includes the content's last newline, which is why endstream follows directly.
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    kids += fmt::format("{} 0 R ", page_number);
  }
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Noted before the object is appended, because the cross-reference table has to point at the
    // first byte of "n 0 obj".
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, hence one entry more than there are objects. Each entry
  // must take exactly 20 bytes, which is why there is a space before its newline.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// The XML goes in as given, neither escaped nor checked; write_docx escapes its text before it
// calls this.
void write_docx_xml(const std::filesystem::path& file, const std::string& document_xml) {
  archive::write_zip(file, {ZipFixtureEntry("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>", kDeflate),
                            ZipFixtureEntry("word/document.xml", document_xml, kDeflate)});
}

// Each inner string becomes a run of its own inside one paragraph, so {"a paragraph", " in two
// runs"} is a single paragraph whose text is split in two.
void write_docx(const std::filesystem::path& file, const std::vector<Paragraph>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const Paragraph& paragraph : paragraphs) {
    xml += "<w:p>";
    // Without xml:space="preserve" a reader may drop the space at the start or end of a run, and
    // neighbouring words would join.
    for (const std::string& run : paragraph) xml += "<w:r><w:t xml:space=\"preserve\">" + xml_escape(run) + "</w:t></w:r>";
    xml += "</w:p>";
  }
  xml += "</w:body></w:document>";
  write_docx_xml(file, xml);
}

// Each string becomes a paragraph of its own, all of them in one text shape.
std::string slide_xml(const std::vector<std::string>& runs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>";
  for (const std::string& run : runs) xml += "<a:p><a:r><a:t>" + xml_escape(run) + "</a:t></a:r></a:p>";
  xml += "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  return xml;
}

// The members keep the caller's names and order, and their XML is not checked. Slide order and odd
// part names are therefore up to the test.
void write_pptx(const std::filesystem::path& file, const std::vector<SlideMember>& members) {
  std::vector<ZipFixtureEntry> entries{ZipFixtureEntry("[Content_Types].xml", "<Types/>", kDeflate),
                                       ZipFixtureEntry("ppt/presentation.xml", "<p:presentation/>", kDeflate)};
  for (const SlideMember& member : members) entries.emplace_back(member.name, member.xml, kDeflate);
  archive::write_zip(file, entries);
}

// Fills the sheets, the workbook list and the relationships in one walk. The entries counted by
// unused_strings make the string table larger without any cell pointing at them.
void write_xlsx(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets,
                std::uint64_t unused_strings) {
  std::vector<ZipFixtureEntry> entries;
  std::string workbook =
      "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  std::string relations = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::string> strings;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    // s + 1 ties four places together: the sheet id, the relationship id, the target path and the
    // member's file name. They have to change together.
    workbook += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", xml_escape(sheets[s].name), s + 1, s + 1);
    relations += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.xml\"/>", s + 1, s + 1);
    std::string sheet = "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    for (std::size_t r = 0; r < sheets[s].rows.size(); ++r) {
      sheet += fmt::format("<row r=\"{}\">", r + 1);
      for (std::size_t c = 0; c < sheets[s].rows[r].size(); ++c) {
        const std::string& cell = sheets[s].rows[r][c];
        const std::string reference = column_name(c) + std::to_string(r + 1);
        // An empty cell writes nothing, but the column still moves on: {"a", "", "b"} gives A1 and
        // C1.
        if (cell.empty()) continue;
        // The rest of the text is copied unparsed, so "=n:3.5" gives the value 3.5 and the caller
        // must supply a valid number.
        if (cell.starts_with("=n:")) {
          sheet += fmt::format("<c r=\"{}\"><v>{}</v></c>", reference, cell.substr(3));
        } else if (cell.starts_with("=b:")) {
          sheet += fmt::format("<c r=\"{}\" t=\"b\"><v>{}</v></c>", reference, cell.substr(3));
        } else {
          // The index is the table's size before the push, so the first text gets 0. Equal texts
          // are not merged, and the numbering runs on across sheets.
          sheet += fmt::format("<c r=\"{}\" t=\"s\"><v>{}</v></c>", reference, strings.size());
          strings.push_back(cell);
        }
      }
      sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    entries.emplace_back(fmt::format("xl/worksheets/sheet{}.xml", s + 1), sheet, kDeflate);
  }
  workbook += "</sheets></workbook>";
  relations += "</Relationships>";
  std::string shared = fmt::format(
      "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"{}\">",
      strings.size());
  for (const std::string& text : strings) shared += "<si><t>" + xml_escape(text) + "</t></si>";
  // Added after the used strings, so the indexes already written into cells stay right.
  for (std::uint64_t i = 0; i < unused_strings; ++i) shared += "<si><t>a</t></si>";
  shared += "</sst>";
  // These parts are complete only after the loop, yet they are placed ahead of the sheet members.
  entries.insert(entries.begin(), {ZipFixtureEntry("[Content_Types].xml", "<Types/>", kDeflate),
                                   ZipFixtureEntry("xl/workbook.xml", workbook, kDeflate),
                                   ZipFixtureEntry("xl/_rels/workbook.xml.rels", relations, kDeflate),
                                   ZipFixtureEntry("xl/sharedStrings.xml", shared, kDeflate)});
  archive::write_zip(file, entries);
}

namespace {

// Low byte first whatever the host's order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 156 becomes 9C 01. The
// do loop makes zero take one byte instead of none.
void put_base128(std::string& out, std::uint32_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
}

}  // namespace

// Type and payload size are both of variable length, so an empty record of type 131 is the three
// bytes 83 01 00.
std::string xlsb_record(std::uint32_t type, const std::string& payload) {
  std::string out;
  put_base128(out, type);
  put_base128(out, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// The leading count is in characters and not in bytes: "S1" gives 02 00 00 00 53 00 31 00. The
// zero after each byte makes it UTF-16, which holds for ASCII input only.
std::string xlsb_wide(const std::string& ascii) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(ascii.size()));
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The binary twin of write_xlsx, with the same numbering of sheets and strings. Here an empty cell
// does get a record, and rows are numbered from zero.
void write_xlsb(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets,
                std::uint64_t unused_strings) {
  std::vector<ZipFixtureEntry> entries;
  std::string workbook = xlsb_record(131, "");  // the workbook's begin record
  std::string relations = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<std::string> strings;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    std::string bundle;
    put_u32(bundle, 0);
    put_u32(bundle, static_cast<std::uint32_t>(s + 1));
    // The relationship id has to match the Id written into the relations below, since that is the
    // link from a sheet's name to its part.
    bundle += xlsb_wide("rId" + std::to_string(s + 1)) + xlsb_wide(sheets[s].name);
    workbook += xlsb_record(156, bundle);
    relations += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.bin\"/>", s + 1, s + 1);
    std::string sheet = xlsb_record(129, "") + xlsb_record(148, std::string(16, '\0'));  // begin, dimensions
    for (std::size_t r = 0; r < sheets[s].rows.size(); ++r) {
      std::string header;
      put_u32(header, static_cast<std::uint32_t>(r));
      sheet += xlsb_record(0, header + std::string(13, '\0'));
      for (std::size_t c = 0; c < sheets[s].rows[r].size(); ++c) {
        const std::string& cell = sheets[s].rows[r][c];
        std::string head;
        put_u32(head, static_cast<std::uint32_t>(c));
        put_u32(head, 0);  // style and flags
        if (cell.empty()) {
          sheet += xlsb_record(1, head);
        } else if (cell.starts_with("=n:")) {
          const double value = std::stod(cell.substr(3));
          // A number that survives the trip through a 32-bit integer takes the short form: 3 is
          // stored as (3 << 2) | 2 = 14, the low bits marking an integer and leaving 30 for the
          // number. 3.5 fails the test and is stored as a full double.
          if (value == static_cast<double>(static_cast<std::int32_t>(value))) {
            std::string rk = head;
            put_u32(rk, (static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) << 2) | 2u);
            sheet += xlsb_record(2, rk);
          } else {
            std::uint64_t bits = 0;
            // The bits are copied into an integer so that put_u32 can write the low half first,
            // then the high half.
            std::memcpy(&bits, &value, sizeof bits);
            std::string real = head;
            put_u32(real, static_cast<std::uint32_t>(bits));
            put_u32(real, static_cast<std::uint32_t>(bits >> 32));
            sheet += xlsb_record(5, real);
          }
        } else if (cell.starts_with("=b:")) {
          // Only "1" counts as true; any other text after the prefix gives false. The xlsx writer
          // copies the text instead.
          sheet += xlsb_record(4, head + std::string(1, cell.substr(3) == "1" ? '\1' : '\0'));
        } else {
          std::string shared = head;
          put_u32(shared, static_cast<std::uint32_t>(strings.size()));
          sheet += xlsb_record(7, shared);
          strings.push_back(cell);
        }
      }
    }
    sheet += xlsb_record(130, "");  // the sheet's end record
    entries.emplace_back(fmt::format("xl/worksheets/sheet{}.bin", s + 1), sheet, kDeflate);
  }
  workbook += xlsb_record(132, "");
  relations += "</Relationships>";
  std::string shared = xlsb_record(159, std::string(8, '\0'));
  for (const std::string& text : strings) shared += xlsb_record(19, std::string(1, '\0') + xlsb_wide(text));
  // Built once and appended as ready bytes. It takes 9 bytes: type, size, a flag, a four-byte
  // count and one two-byte character, so a million of them add 9 MB before compression.
  const std::string unused = xlsb_record(19, std::string(1, '\0') + xlsb_wide("a"));
  for (std::uint64_t i = 0; i < unused_strings; ++i) shared += unused;
  shared += xlsb_record(160, "");
  entries.insert(entries.begin(), {ZipFixtureEntry("[Content_Types].xml", "<Types/>", kDeflate),
                                   ZipFixtureEntry("xl/workbook.bin", workbook, kDeflate),
                                   ZipFixtureEntry("xl/_rels/workbook.bin.rels", relations, kDeflate),
                                   ZipFixtureEntry("xl/sharedStrings.bin", shared, kDeflate)});
  archive::write_zip(file, entries);
}

// tables_xml is inserted without escaping, so the caller hands over complete table elements and
// escapes any text in them.
void write_ods_tables(const std::filesystem::path& file, const std::string& tables_xml) {
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>" +
      tables_xml + "</office:spreadsheet></office:body></office:document-content>";
  // OpenDocument wants the mimetype member first and uncompressed, so that the type can be read
  // near the start of the file.
  archive::write_zip(file, {ZipFixtureEntry("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0),
                            ZipFixtureEntry("content.xml", content, kDeflate)});
}

// The two repeat counts multiply: 1000 rows of 1000 columns declare a million cells from one short
// cell element.
void write_repeated_ods(const std::filesystem::path& file, const std::string& text, std::uint64_t columns,
                        std::uint64_t rows) {
  write_ods_tables(file, fmt::format("<table:table table:name=\"S\"><table:table-row table:number-rows-repeated=\"{}\">"
                                     "<table:table-cell table:number-columns-repeated=\"{}\" office:value-type=\"string\">"
                                     "<text:p>{}</text:p></table:table-cell></table:table-row></table:table>",
                                     rows, columns, xml_escape(text)));
}

// Numbers carry their value both as an attribute and as shown text, booleans as an attribute only.
void write_ods(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets) {
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>";
  for (const SheetFixture& sheet : sheets) {
    content += "<table:table table:name=\"" + xml_escape(sheet.name) + "\">";
    for (const auto& row : sheet.rows) {
      content += "<table:table-row>";
      for (const std::string& cell : row) {
        if (cell.empty()) {
          // Cells have no reference here and are placed by their order alone, so leaving out an
          // empty one would shift the rest of the row to the left.
          content += "<table:table-cell/>";
        } else if (cell.starts_with("=n:")) {
          content += fmt::format("<table:table-cell office:value-type=\"float\" office:value=\"{}\"><text:p>{}</text:p></table:table-cell>",
                                 cell.substr(3), cell.substr(3));
        } else if (cell.starts_with("=b:")) {
          content += fmt::format("<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"{}\"/>",
                                 cell.substr(3) == "1" ? "true" : "false");
        } else {
          content += "<table:table-cell office:value-type=\"string\"><text:p>" + xml_escape(cell) + "</text:p></table:table-cell>";
        }
      }
      content += "</table:table-row>";
    }
    // Trailing empty rows as office programs write them.
    content += "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>";
    content += "</table:table>";
  }
  content += "</office:spreadsheet></office:body></office:document-content>";
  archive::write_zip(file, {ZipFixtureEntry("mimetype", "application/vnd.oasis.opendocument.spreadsheet", 0),
                            ZipFixtureEntry("content.xml", content, kDeflate)});
}

namespace {

// Low byte first, as the .xls records, the compound file and the ZIP headers below all need.
void put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}
// Overwrites four bytes without changing the length, so offsets taken earlier stay right. The
// field must already exist at that position.
void set32(std::string& out, std::size_t at, std::uint32_t value) {
  std::string bytes;
  put32(bytes, value);
  out.replace(at, 4, bytes);
}
// The length field has 16 bits and a long body is not split over several records, so each body has
// to fit into one.
void record(std::string& out, std::uint16_t type, const std::string& body) {
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(body.size()));
  out += body;
}
// Opens a run of records. Only kind differs between the callers: 0x0005 for the workbook's
// globals, 0x0010 for a sheet.
std::string bof(std::uint16_t kind) {
  std::string body;
  put16(body, 0x0600);
  put16(body, kind);
  put16(body, 0x0DBB);
  put16(body, 0x07CC);
  put32(body, 0);
  put32(body, 0x06);
  return body;
}
// The six bytes each cell record starts with. Row and column count from zero, and 15 is the index
// of the last format that cell_formats writes.
std::string cell_head(std::size_t row, std::size_t column) {
  std::string body;
  put16(body, static_cast<std::uint16_t>(row));
  put16(body, static_cast<std::uint16_t>(column));
  put16(body, 15);  // the default cell format
  return body;
}
// The default cell formats a workbook holds: 15 style formats and one cell format.
std::string cell_formats() {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    std::string body;
    put16(body, 0);                                       // font
    put16(body, 0);                                       // number format: General
    // The fifteen style formats have to come first, so that the one cell format gets index 15, the
    // number cell_head uses.
    put16(body, static_cast<std::uint16_t>(i < 15 ? 0xFFF5 : 0x0001));  // style or cell
    put16(body, 0x0020);
    put16(body, 0);
    put32(body, 0);
    put32(body, 0);
    put16(body, 0x20C0);
    record(out, 0x00E0, body);
  }
  return out;
}
std::string font() {
  std::string body;
  put16(body, 200);
  put16(body, 0);
  put16(body, 0x7FFF);
  put16(body, 400);
  put16(body, 0);
  body += '\0';
  body += '\0';
  body += '\0';
  body += '\0';
  // The length of the name that follows, so it has to change together with "Arial".
  body += static_cast<char>(5);
  body += '\0';
  body += "Arial";
  std::string out;
  for (int i = 0; i < 5; ++i) record(out, 0x0031, body);
  return out;
}

}  // namespace

// Builds the sheets first, which collects the strings, then the globals, then joins them and fills
// in where each sheet starts. The finished stream is wrapped in a compound file of 512-byte
// sectors.
void write_xls(const std::filesystem::path& file, const std::vector<SheetFixture>& sheets) {
  // The strings table and each sheet's records.
  std::vector<std::string> strings;
  std::vector<std::string> sheet_streams;
  for (const SheetFixture& sheet : sheets) {
    std::string stream;
    record(stream, 0x0809, bof(0x0010));
    std::size_t columns = 0;
    for (const auto& row : sheet.rows) columns = std::max(columns, row.size());
    std::string dimensions;
    put32(dimensions, 0);
    // A declared size other than zero replaces the real one, so a sheet can claim more rows or
    // columns than it has cells for.
    put32(dimensions, sheet.declared_rows != 0 ? sheet.declared_rows : static_cast<std::uint32_t>(sheet.rows.size()));
    put16(dimensions, 0);
    put16(dimensions, sheet.declared_columns != 0 ? sheet.declared_columns : static_cast<std::uint16_t>(columns));
    put16(dimensions, 0);
    record(stream, 0x0200, dimensions);
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const std::string& cell = sheet.rows[r][c];
        if (cell.empty()) continue;
        std::string body = cell_head(r, c);
        if (cell.starts_with("=n:")) {
          const double value = std::stod(cell.substr(3));
          char raw[8];
          std::memcpy(raw, &value, 8);
          body.append(raw, 8);
          record(stream, 0x0203, body);
        } else if (cell.starts_with("=b:")) {
          body += static_cast<char>(cell.substr(3) == "1" ? 1 : 0);
          body += '\0';
          record(stream, 0x0205, body);
        } else {
          put32(body, static_cast<std::uint32_t>(strings.size()));
          strings.push_back(cell);
          record(stream, 0x00FD, body);
        }
      }
    }
    record(stream, 0x000A, "");
    sheet_streams.push_back(stream);
  }
  std::string globals;
  record(globals, 0x0809, bof(0x0005));
  std::string codepage;
  put16(codepage, 1200);
  record(globals, 0x0042, codepage);
  globals += font();
  globals += cell_formats();
  // Where in globals the start offset of each sheet has to be filled in, in sheet order.
  std::vector<std::size_t> position_fields;
  for (const SheetFixture& sheet : sheets) {
    std::string body;
    put32(body, 0);
    body += '\0';
    body += '\0';
    // The length takes one byte and each character one byte, so a name must be short and of
    // single-byte characters.
    body += static_cast<char>(sheet.name.size());
    body += '\0';
    body += sheet.name;
    // Taken before the record is appended: the 4 skips its type and length, so the position is
    // that of the zero written first into the body. With 600 bytes of globals the field is at 604.
    position_fields.push_back(globals.size() + 4);
    record(globals, 0x0085, body);
  }
  std::string table;
  put32(table, static_cast<std::uint32_t>(strings.size()));
  // The first count is for uses and the second for distinct strings. They are equal because each
  // text cell adds an entry of its own.
  put32(table, static_cast<std::uint32_t>(strings.size()));
  for (const std::string& text : strings) {
    put16(table, static_cast<std::uint16_t>(text.size()));
    table += '\0';
    table += text;
  }
  record(globals, 0x00FC, table);
  record(globals, 0x000A, "");
  std::string stream = globals;
  for (std::size_t s = 0; s < sheet_streams.size(); ++s) {
    // The globals have their final length by now, so the current size is where this sheet will
    // start. With 1000 bytes of globals and a first sheet of 300, the offsets are 1000 and 1300.
    set32(stream, position_fields[s], static_cast<std::uint32_t>(stream.size()));
    stream += sheet_streams[s];
  }
  // A stream of at least 4096 bytes lives in ordinary sectors, not in the small-stream area.
  if (stream.size() < 4096) stream.resize(4096, '\0');
  // Rounds up to whole sectors: 4096 bytes take 8, 4097 take 9.
  const std::size_t stream_sectors = (stream.size() + 511) / 512;
  stream.resize(stream_sectors * 512, '\0');

  // The compound file: header, one allocation sector, the stream, one directory sector.
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
  // The fields below add up to 512 bytes, one sector's length. Sector numbers start after the
  // header, so sector 0 lies at byte 512.
  std::string header;
  header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  header += std::string(16, '\0');
  put16(header, 0x003E);
  put16(header, 0x0003);
  put16(header, 0xFFFE);
  // The sector size as a power of two: 2^9 = 512, which the padding and the sector count above
  // rely on.
  put16(header, 9);
  put16(header, 6);
  header += std::string(6, '\0');
  put32(header, 0);
  put32(header, 1);                                                // allocation sectors
  // Sector 0 holds the allocation table and the stream starts at 1, so the directory comes right
  // after the stream.
  put32(header, static_cast<std::uint32_t>(1 + stream_sectors));  // first directory sector
  put32(header, 0);
  put32(header, 4096);
  put32(header, kEnd);
  put32(header, 0);
  put32(header, kEnd);
  put32(header, 0);
  put32(header, 0);  // the allocation sector is sector 0
  // The header has 109 slots for allocation sectors; one is used and the rest are marked free.
  for (int i = 1; i < 109; ++i) put32(header, kFree);
  std::string fat;
  put32(fat, kFatSector);
  // Each entry names the sector that follows its own. With 8 stream sectors, entries 1 to 7 hold 2
  // to 8 and entry 8 ends the chain. The one allocation sector has 128 entries, which leaves room
  // for 126 stream sectors, or 64512 bytes.
  for (std::size_t i = 0; i < stream_sectors; ++i) {
    put32(fat, i + 1 == stream_sectors ? kEnd : static_cast<std::uint32_t>(i + 2));
  }
  put32(fat, kEnd);
  while (fat.size() < 512) put32(fat, kFree);
  // Every entry comes to 128 bytes, so the four below fill one sector exactly.
  const auto directory_entry = [](const std::string& name, std::uint8_t type, std::uint32_t child,
                                  std::uint32_t start, std::uint32_t size) {
    std::string entry;
    for (const char c : name) {
      entry += c;
      entry += '\0';
    }
    entry.resize(64, '\0');
    // The name's size is in bytes and includes its closing zero: "Workbook" gives (8 + 1) * 2 =
    // 18. An unused entry has 0.
    put16(entry, name.empty() ? 0 : static_cast<std::uint16_t>((name.size() + 1) * 2));
    entry += static_cast<char>(type);
    entry += static_cast<char>(1);
    put32(entry, 0xFFFFFFFF);
    put32(entry, 0xFFFFFFFF);
    put32(entry, child);
    entry += std::string(16 + 4 + 16, '\0');
    put32(entry, start);
    put32(entry, size);
    put32(entry, 0);
    return entry;
  };
  // The child number 1 is the position of the Workbook entry in this directory. The root's own
  // start is the end mark because there is no small-stream area.
  std::string directory = directory_entry("Root Entry", 5, 1, kEnd, 0);
  directory += directory_entry("Workbook", 2, 0xFFFFFFFF, 1, static_cast<std::uint32_t>(stream.size()));
  directory += directory_entry("", 0, 0xFFFFFFFF, 0, 0);
  directory += directory_entry("", 0, 0xFFFFFFFF, 0, 0);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // This order is what the sector numbers in the header, the table and the directory assume.
  out << header << fat << stream << directory;
}

namespace {

// `count` copies of `piece` between `head` and `tail`, deflated (raw, as a zip member holds it)
// as they are made; with the content's CRC-32 and length.
struct PackedMember {
  std::string packed;
  // Taken over the bytes before compression, as a ZIP header wants it.
  std::uint32_t crc = 0;
  // Kept in 64 bits so that content beyond 4 GiB is still counted rightly; a caller with 32-bit
  // fields has to check it.
  std::uint64_t length = 0;
};

// `window_bits` -15 for a zip member's raw stream, 15 for a PDF's zlib stream.
PackedMember deflate_repeated(const std::string& head, const std::string& piece, std::uint64_t count,
                              const std::string& tail, int window_bits = -15) {
  PackedMember out;
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  char buffer[1 << 16];
  // Adds one block to the checksum, the length and the compressed output. The stream carries over
  // between calls, so the blocks form one continuous deflate stream.
  const auto feed = [&](const std::string& bytes, int flush) {
    out.crc = static_cast<std::uint32_t>(
        crc32(out.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    out.length += bytes.size();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    // A full output buffer means that deflate may have more to give, so it is called again until
    // space is left. With Z_FINISH this also brings out the end of the stream.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.packed.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  // Pieces a mebibyte at a time.
  const std::uint64_t per_run = std::max<std::uint64_t>(1, (1u << 20) / std::max<std::size_t>(1, piece.size()));
  std::string run;
  for (std::uint64_t i = 0; i < per_run; ++i) run += piece;
  for (std::uint64_t left = count; left > 0;) {
    const std::uint64_t now = std::min(left, per_run);
    // The last block is cut at a whole piece: 25000 copies at 10485 a block make two full blocks
    // and one of 4030.
    feed(now == per_run ? run : run.substr(0, now * piece.size()), Z_NO_FLUSH);
    left -= now;
  }
  // Only this call may finish the stream, since nothing can be added afterwards. A count of zero
  // leaves just the head and the tail.
  feed(tail, Z_FINISH);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string pdf_of_repeated_content(const std::string& before, const std::string& piece, std::uint64_t count,
                                    const std::string& after) {
  // A window of 15 adds the zlib wrapper that FlateDecode expects. The text "start" is drawn ahead
  // of the caller's operators.
  const PackedMember content =
      deflate_repeated("BT /F1 11 Tf 56 760 Td (start) Tj ET\n" + before, piece, count, after + "\n", 15);
  // The order fixes the object numbers: the page names 4 as its content and 5 as its font. The
  // stream's length is that of the packed bytes, without the newline before endstream.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", content.packed.size(), content.packed),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n", i + 1);
    pdf += objects[i];
    pdf += "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (const std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// Lays out the ZIP itself around content that is already packed: each member's header and data,
// then the central directory, then the end record.
void write_ods_of_repeated_tables(const std::filesystem::path& file, const std::string& piece, std::uint64_t count) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><office:body><office:spreadsheet>";
  const std::string tail = "</office:spreadsheet></office:body></office:document-content>";
  const PackedMember content = deflate_repeated(head, piece, count, tail);
  if (content.length > 0xFFFFFFFFu) std::abort();  // a member of this writer has no 64-bit sizes
  const std::string mimetype = "application/vnd.oasis.opendocument.spreadsheet";
  const struct {
    std::string name;
    std::string packed;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t length;
  } members[] = {
      {"mimetype", mimetype, 0,
       static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(mimetype.data()), mimetype.size())),
       static_cast<std::uint32_t>(mimetype.size())},
      {"content.xml", content.packed, 8, content.crc, static_cast<std::uint32_t>(content.length)},
  };
  std::string out, directory;
  for (const auto& m : members) {
    // Taken before the header is appended, because the directory must point at the header and not
    // at the data. The mimetype member takes 30 + 8 + 46 bytes, so content.xml starts at 84.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // The local header and the directory record share most fields in the same order, so one pass
    // writes both; the central branches add what only the directory has.
    for (std::string* record : {&out, &directory}) {
      const bool central = record == &directory;
      put32(*record, central ? 0x02014b50 : 0x04034b50);
      // The high byte 3 names Unix as the host system, which is what makes the file mode in the
      // upper half of the attributes below meaningful.
      if (central) put16(*record, (3u << 8) | 20);
      put16(*record, 20);
      put16(*record, 0);
      put16(*record, m.method);
      put32(*record, 0);
      put32(*record, m.crc);
      put32(*record, static_cast<std::uint32_t>(m.packed.size()));
      put32(*record, m.length);
      put16(*record, static_cast<std::uint16_t>(m.name.size()));
      put16(*record, 0);
      if (central) {
        put16(*record, 0);
        put16(*record, 0);
        put16(*record, 0);
        put32(*record, 0100644u << 16);
        put32(*record, offset);
      }
      *record += m.name;
    }
    out += m.packed;
  }
  // Noted before the directory is appended, since the end record has to give its start.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The number of entries, on this disk and in total; both must follow the length of the members
  // array.
  put16(out, 2);
  put16(out, 2);
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace vellumo::tests::documents
