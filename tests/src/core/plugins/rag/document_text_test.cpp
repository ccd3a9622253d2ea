// The readers and the dispatch, on files written by the tests.
#include "src/core/plugins/rag/document_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "src/core/plugins/rag/csv_text.h"
#include "src/core/plugins/rag/html_depth.h"
#include "src/core/plugins/rag/magic_table.h"
#include "src/core/plugins/rag/xls_cells.h"
#include "src/core/plugins/rag/xlsb_records.h"
#include "src/core/plugins/rag/xml_events.h"
#include "src/core/plugins/rag/zip_members.h"
#include "tests/src/core/plugins/rag/document_fixtures.h"
#include "tests/utils/archive/archive_fixtures.h"

namespace vellumo::core::plugins::rag {
namespace {

namespace fs = std::filesystem;
namespace docs = tests::documents;
using tests::archive::TempFolder;
using tests::archive::write_file;
using tests::archive::ZipFixtureEntry;

RagError parse(std::string text) { return RagError::parse_error(std::move(text)); }

class DocumentTextTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& content) {
    const fs::path path = folder_.path() / name;
    write_file(path, content);
    return path;
  }
  fs::path path(const std::string& name) const { return folder_.path() / name; }

  TempFolder folder_;
};

// One row: a file, the type it is declared with, and the text or error it gives.
struct DispatchCase {
  std::string name;
  std::string content;
  std::string type;
  TextResult expected;
};

TEST_F(DocumentTextTest, DispatchPicksTheReaderByTypeThenByContent) {
  const std::string pdf = docs::text_pdf({{"Hello PDF"}});
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');
  const std::vector<DispatchCase> cases{
      {"a.pdf", pdf, "PDF", "Hello PDF\n"},
      {"b.pdf", pdf, ".pdf", "Hello PDF\n"},
      {"c.txt", "plain words", "text/plain; charset=utf-8", "plain words"},
      {"d.txt", "plain words", "", "plain words"},
      {"e.bin", "plain words", "unknown-type", "plain words"},
      {"f.png", png, "weird", std::unexpected(RagError::unsupported_file_type("image/png"))},
      {"g.png", png, "image/png", std::unexpected(RagError::unsupported_file_type("image/png"))},
      {"h.xml", "<?xml version=\"1.0\"?><a>x</a>", "xml", "<?xml version=\"1.0\"?><a>x</a>"},
      {"i.xml", "<?xml version=\"1.0\"?><a>x</a>", "data", std::unexpected(RagError::unsupported_file_type("text/xml"))},
      {"j.docx", "not even a zip", "doc", std::unexpected(parse(std::string(kLegacyWordRefusal)))},
      {"k.csv", "a,b\n1,2\n3,4,5\n", "CSV", "a, b\n1, 2\n3, 4, 5\n"},
      {"l.html", "<html><body><h1>Title</h1><p>Hello <b>world</b></p><ul><li>one</li><li>two</li></ul></body></html>",
       "unknown", "# Title\n\nHello world\n\n* one\n* two\n"},
      {"m.txt", "", "txt", ""},
      {"n.txt", std::string("\xff\xfeh\0i\0", 6), "txt", "hi"},
      {"o.txt", "\xef\xbb\xbfmarked", "txt", "marked"},
      {"p.txt", "caf\xe9" " cr\xe8" "me br\xfbl\xe9" "e et g\xe2" "teau fran\xe7" "ais d\xe9" "licieux\n", "txt",
       "café crème brûlée et gâteau français délicieux\n"},
      {"q.pdf", docs::text_pdf({{"   "}}), "pdf", std::unexpected(parse(std::string(kImageBasedPdf)))},
      {"r.pdf", "%PDF-1.4 garbage", "pdf",
       std::unexpected(parse("PDF parse error: the file is not a readable PDF"))},
  };
  for (const DispatchCase& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(docs::shown(extract_document_text(file(row.name, row.content), row.type)), docs::shown(row.expected));
  }
}

TEST_F(DocumentTextTest, HtmlTextIsWrappedAtEightyColumns) {
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i % 10) + " ";
  const auto text = extract_document_text(file("long.html", "<p>" + words + "</p><script>hidden()</script>"), "html");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("hidden"), std::string::npos);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = text->find('\n', at);
    const std::size_t length = (end == std::string::npos ? text->size() : end) - at;
    EXPECT_LE(length, HTML_TEXT_WIDTH);
    ++lines;
    at = end == std::string::npos ? text->size() : end + 1;
  }
  EXPECT_EQ(lines, 4u);  // 13 five-letter words fit a line: 13, 13, 13 and 1
}

TEST_F(DocumentTextTest, MissingFilesGiveTheSystemsText) {
  const RagError missing = RagError::io_error("No such file or directory (os error 2)");
  EXPECT_EQ(docs::shown(extract_document_text(path("absent.pdf"), "pdf")), docs::shown(TextResult(std::unexpected(missing))));
  EXPECT_EQ(docs::shown(extract_document_text(path("absent"), "whatever")), docs::shown(TextResult(std::unexpected(missing))));
}

TEST_F(DocumentTextTest, LimitsAreCheckedOnTheMetadataLengthBeforeReading) {
  const fs::path at_limit = path("limit.pdf");
  const std::string pdf = docs::text_pdf({{"Inside the limit"}});
  // A PDF of exactly the limit is read: padding after its end does not disturb the reader.
  write_file(at_limit, pdf + std::string(MAX_DOCUMENT_BYTES - pdf.size(), '\n'));
  EXPECT_EQ(docs::shown(extract_document_text(at_limit, "pdf")), docs::shown(TextResult("Inside the limit\n")));
  fs::resize_file(at_limit, MAX_DOCUMENT_BYTES + 1);
  EXPECT_EQ(docs::shown(extract_document_text(at_limit, "pdf")), docs::shown(TextResult(std::unexpected(parse(std::string(kDocumentTooLarge))))));
  const fs::path docx = path("big.docx");
  write_file(docx, "");
  fs::resize_file(docx, MAX_DOCUMENT_BYTES + 1);
  EXPECT_EQ(docs::shown(extract_document_text(docx, "docx")), docs::shown(TextResult(std::unexpected(parse(std::string(kDocumentTooLarge))))));
  const fs::path text = path("big.txt");
  write_file(text, "");
  fs::resize_file(text, MAX_TEXT_FILE_BYTES + 1);
  EXPECT_EQ(docs::shown(extract_document_text(text, "txt")), docs::shown(TextResult(std::unexpected(parse(std::string(kTextFileTooLarge))))));
}

TEST_F(DocumentTextTest, WordDocumentsGiveOneLinePerParagraph) {
  docs::write_docx(path("a.docx"), {{"Hello", "World"}, {}, {"Second ", " line"}});
  EXPECT_EQ(docs::shown(extract_document_text(path("a.docx"), "docx")), docs::shown(TextResult("Hello World\nSecond line")));
  docs::write_docx(path("empty.docx"), {{}, {}});
  EXPECT_EQ(docs::shown(extract_document_text(path("empty.docx"), "docx")), docs::shown(TextResult("")));
  tests::archive::write_zip(path("other.docx"), {ZipFixtureEntry("readme.txt", "x", 8)});
  EXPECT_EQ(docs::shown(extract_document_text(path("other.docx"), "docx")), docs::shown(TextResult(std::unexpected(parse("document.xml not found")))));
  docs::write_docx_xml(path("bad.docx"), "<w:document><w:p><w:t>cut</w:t></w:p><w:p>");
  const auto malformed = extract_document_text(path("bad.docx"), "docx");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind, RagError::Kind::ParseError);
  EXPECT_EQ(malformed.error().text.find("cut"), std::string::npos);
  const auto not_zip = extract_document_text(file("plain.docx", "plain text"), "docx");
  ASSERT_FALSE(not_zip.has_value());
  EXPECT_EQ(not_zip.error().kind, RagError::Kind::ParseError);
}

TEST_F(DocumentTextTest, SlidesFollowTheirNumbers) {
  docs::write_pptx(path("a.pptx"), {{"ppt/slides/slide10.xml", docs::slide_xml({"Ten"})},
                                    {"ppt/slides/slide2.xml", docs::slide_xml({"Two"})},
                                    {"ppt/slides/slide1.xml", docs::slide_xml({"Title", "Body"})},
                                    {"ppt/slides/slide01.xml", docs::slide_xml({"Again"})},
                                    {"ppt/slides/slideLayout1.xml", docs::slide_xml({"Layout"})},
                                    {"ppt/slides/slide.xml", docs::slide_xml({"Nameless"})},
                                    {"ppt/slides/_rels/slide1.xml.rels", docs::slide_xml({"Rels"})},
                                    {"ppt/slides/slide3.xml", "<p:sld><a:t>Kept</a:t><a:t>read</b:x><a:t>never</a:t></p:sld>"}});
  EXPECT_EQ(docs::shown(extract_document_text(path("a.pptx"), "pptx")), docs::shown(TextResult("Title Body \n\nAgain \n\nTwo \n\nKept read \n\nTen \n\n")));
  docs::write_pptx(path("none.pptx"), {});
  EXPECT_EQ(docs::shown(extract_document_text(path("none.pptx"), "pptx")), docs::shown(TextResult("")));
}

TEST_F(DocumentTextTest, WorkbooksGiveEachSheetsRectangle) {
  const std::vector<docs::SheetFixture> sheets{
      {"A", {{"name", "=n:3.0", "=n:0.25"}, {"", "=b:1", "tail"}}},
      {"B", {{"only"}}},
  };
  const std::string expected = "# Sheet: A\nname\t3\t0.25\n\ttrue\ttail\n\n# Sheet: B\nonly\n\n";
  docs::write_xlsx(path("w.xlsx"), sheets);
  docs::write_ods(path("w.ods"), sheets);
  docs::write_xls(path("w.xls"), sheets);
  docs::write_xlsb(path("w.xlsb"), sheets);
  EXPECT_EQ(docs::shown(extract_document_text(path("w.xlsx"), "xlsx")), docs::shown(TextResult(expected)));
  EXPECT_EQ(docs::shown(extract_document_text(path("w.xlsb"), "xlsx")), docs::shown(TextResult(expected)));
  EXPECT_EQ(docs::shown(extract_document_text(path("w.ods"), "ods")), docs::shown(TextResult(expected)));
  // The legacy format stores booleans as numbers: they read as 1 and 0.
  EXPECT_EQ(docs::shown(extract_document_text(path("w.xls"), "xls")),
            docs::shown(TextResult("# Sheet: A\nname\t3\t0.25\n\t1\ttail\n\n# Sheet: B\nonly\n\n")));
  // The format follows the extension, not the declared type; another extension is tried in turn.
  EXPECT_EQ(docs::shown(extract_document_text(path("w.xlsx"), "xls")), docs::shown(TextResult(expected)));
  fs::copy_file(path("w.ods"), path("w.data"));
  EXPECT_EQ(docs::shown(extract_document_text(path("w.data"), "ods")), docs::shown(TextResult(expected)));
  fs::copy_file(path("w.xlsb"), path("b.data"));
  EXPECT_EQ(docs::shown(extract_document_text(path("b.data"), "xlsx")), docs::shown(TextResult(expected)));
  EXPECT_EQ(docs::shown(extract_document_text(file("z.data", "no workbook"), "xlsx")), docs::shown(TextResult(std::unexpected(parse("Cannot detect file format")))));
  const auto binary = extract_document_text(file("z.xlsb", "PK"), "xlsx");
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().kind, RagError::Kind::ParseError);
}

TEST_F(DocumentTextTest, ArchiveMembersAreBoundedBeforeInflating) {
  // A member announcing more than the limit is refused before a byte is inflated.
  tests::archive::write_zip(path("bomb.zip"), {ZipFixtureEntry("word/document.xml", std::string(1 << 20, 'a'), 8)});
  const std::string bytes = tests::archive::read_file(path("bomb.zip"));
  int taken = 0;
  const auto read = read_zip_members(
      bytes, [](std::string_view) { return true; }, [&taken](std::string_view, std::string) { ++taken; }, 1 << 16,
      1 << 30);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ZipFailure::Kind::member_too_large);
  EXPECT_EQ(taken, 0);
  // All members together are bounded as well.
  tests::archive::write_zip(path("many.zip"), {ZipFixtureEntry("a", std::string(40000, 'a'), 8),
                                               ZipFixtureEntry("b", std::string(40000, 'b'), 8)});
  const auto together = read_zip_members(
      tests::archive::read_file(path("many.zip")), [](std::string_view) { return true; },
      [](std::string_view, std::string) {}, 1 << 16, 1 << 16);
  ASSERT_FALSE(together.has_value());
  EXPECT_EQ(together.error().kind, ZipFailure::Kind::member_too_large);
}

TEST_F(DocumentTextTest, AMemberThatUnderstatesItsSizeIsStillBounded) {
  // 8 MiB of zeros whose headers claim 16 bytes: inflating stops at the limit, not at the claim.
  tests::archive::write_zip(path("liar.zip"), {ZipFixtureEntry("word/document.xml", std::string(8u << 20, '\0'), 8)});
  std::string bytes = tests::archive::read_file(path("liar.zip"));
  const auto patch_sizes = [&bytes](std::string_view signature, std::size_t size_offset) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      const char claimed[4] = {16, 0, 0, 0};
      bytes.replace(at + size_offset, 4, claimed, 4);
    }
  };
  patch_sizes(std::string_view("PK\x03\x04", 4), 22);
  patch_sizes(std::string_view("PK\x01\x02", 4), 24);
  std::size_t taken = 0;
  const auto read = read_zip_members(
      bytes, [](std::string_view) { return true; },
      [&taken](std::string_view, std::string content) { taken = content.size(); }, 1 << 20, 1 << 30);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ZipFailure::Kind::member_too_large) << read.error().text;
  EXPECT_EQ(taken, 0u);
}

TEST(CsvText, RecordsBecomeCommaSeparatedLines) {
  const std::vector<std::pair<std::string, std::expected<std::string, bool>>> cases{
      {"a,b\n1,2\n", "a, b\n1, 2\n"},
      {"a,b\r\n1,2,3", "a, b\n1, 2, 3\n"},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", "x,y, say \"hi\"\n"},
      {"\"multi\nline\",z\n", "multi\nline, z\n"},
      {"\n\n a ,\n", " a , \n"},
      {"", ""},
      {"\"open", std::unexpected(true)},
      {"ok\n\xff\xfe,bad\n", std::unexpected(true)},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const auto text = csv_to_text(input);
    if (expected) {
      EXPECT_EQ(text, *expected);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_TRUE(text.error().starts_with("CSV parse error: record")) << text.error();
    }
  }
}

TEST(MagicTable, FirstBytesNameTheType) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"%PDF-1.7\n", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {std::string("PK\x03\x04", 4) + std::string(26, '\0'), "application/zip"},
      {std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string("W\0o\0r\0k\0b\0o\0o\0k\0", 16),
       "application/vnd.ms-excel"},
      {std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string("W\0o\0r\0d\0D\0o\0c\0u\0m\0e\0n\0t\0", 24),
       "application/msword"},
      {"  <!DOCTYPE html><html>", "text/html"},
      {"<?xml version=\"1.0\"?><root/>", "text/xml"},
      {"plain text", std::nullopt},
      {"", std::nullopt},
      {std::string("\xff\xfeh\0i\0", 6), std::nullopt},
  };
  for (const auto& [head, expected] : cases) {
    EXPECT_EQ(mime_type_of_head(head), expected) << head;
  }
  // The office formats are told apart by their members' names.
  TempFolder folder;
  docs::write_docx(folder.path() / "a.docx", {{"x"}});
  docs::write_xlsx(folder.path() / "a.xlsx", {{"S", {{"x"}}}});
  docs::write_pptx(folder.path() / "a.pptx", {{"ppt/slides/slide1.xml", docs::slide_xml({"x"})}});
  docs::write_ods(folder.path() / "a.ods", {{"S", {{"x"}}}});
  docs::write_xls(folder.path() / "a.xls", {{"S", {{"x"}}}});
  EXPECT_EQ(sniff_mime_type(folder.path() / "a.docx"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(sniff_mime_type(folder.path() / "a.xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(sniff_mime_type(folder.path() / "a.pptx"),
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  EXPECT_EQ(sniff_mime_type(folder.path() / "a.ods"), "application/vnd.oasis.opendocument.spreadsheet");
  EXPECT_EQ(sniff_mime_type(folder.path() / "a.xls"), "application/vnd.ms-excel");
}


// A file whose few bytes unfold into more text than an answer holds stops at the limit, with
// the limit's text, as soon as it is passed; the same text below the limit still reads.
TEST_F(DocumentTextTest, TextThatUnfoldsPastTheLimitStopsThere) {
  const std::string cell(1000, 'c');
  const TextResult too_long = std::unexpected(text_too_long());
  // One 1,000-character cell repeated 1,000 x 4,000 times: a few KiB of ODS, 4 GB of text.
  docs::write_repeated_ods(path("bomb.ods"), cell, 1000, 4000);
  EXPECT_LT(fs::file_size(path("bomb.ods")), 8192u);
  EXPECT_EQ(docs::shown(extract_document_text(path("bomb.ods"), "ods")), docs::shown(too_long));
  // Without the extension every format is tried: the refusal still holds.
  fs::copy_file(path("bomb.ods"), path("bomb.data"));
  EXPECT_EQ(docs::shown(extract_document_text(path("bomb.data"), "ods")), docs::shown(too_long));
  // Runs of spaces, each element standing for 1,024 of them, in one cell.
  std::string spaces;
  for (int i = 0; i < 120000; ++i) spaces += "<text:s text:c=\"1024\"/>";
  docs::write_ods_tables(path("spaces.ods"), "<table:table table:name=\"S\"><table:table-row><table:table-cell "
                                             "office:value-type=\"string\"><text:p>a" + spaces +
                                             "b</text:p></table:table-cell></table:table-row></table:table>");
  EXPECT_EQ(docs::shown(extract_document_text(path("spaces.ods"), "ods")), docs::shown(too_long));
  // One shared string referenced by many cells.
  std::string sheet = "<worksheet><sheetData>";
  for (int row = 1; row <= 120000; ++row) sheet += "<row><c t=\"s\"><v>0</v></c></row>";
  sheet += "</sheetData></worksheet>";
  tests::archive::write_zip(path("shared.xlsx"),
                            {ZipFixtureEntry("xl/workbook.xml", "<workbook><sheets><sheet name=\"S\"/></sheets></workbook>", 8),
                             ZipFixtureEntry("xl/sharedStrings.xml", "<sst><si><t>" + cell + "</t></si></sst>", 8),
                             ZipFixtureEntry("xl/worksheets/sheet1.xml", sheet, 8)});
  EXPECT_LT(fs::file_size(path("shared.xlsx")), 65536u);
  EXPECT_EQ(docs::shown(extract_document_text(path("shared.xlsx"), "xlsx")), docs::shown(too_long));
  // The same cell repeated a little stays well below the limit and reads whole.
  docs::write_repeated_ods(path("small.ods"), "v", 3, 2);
  EXPECT_EQ(docs::shown(extract_document_text(path("small.ods"), "ods")), docs::shown(TextResult("# Sheet: S\nv\tv\tv\nv\tv\tv\n\n")));
}

// The limit counts the text as the answer writes it: quotes and control characters as escapes.
TEST(DocumentBudget, CountsTheAnswersEscapes) {
  EXPECT_EQ(answer_bytes("abc"), 3u);
  EXPECT_EQ(answer_bytes("a\"b\\\n\t"), 10u);
  EXPECT_EQ(answer_bytes(std::string_view("\x01\x1f\x7f", 3)), 13u);
  EXPECT_EQ(answer_bytes("\xc3\xa9"), 2u);  // non-ASCII text is written as it is
  DocumentBudget budget(10);
  std::string out;
  EXPECT_TRUE(append_within(out, "12345", budget));
  EXPECT_TRUE(append_within(out, "\"\"", budget));
  EXPECT_FALSE(append_within(out, "\"", budget));  // 9 + 2 > 10
  EXPECT_TRUE(budget.spent());
  EXPECT_FALSE(append_within(out, "", budget));  // spent stays spent
  EXPECT_EQ(out, "12345\"\"");
  EXPECT_EQ(budget.refusal().text, text_too_long().text);
}

// Structures are charged beside the text, copies all at once; each limit names itself when passed.
TEST(DocumentBudget, ChargesStructuresAndCopiesAtOnce) {
  DocumentBudget budget(100, 1000);
  EXPECT_TRUE(budget.take("ab", 50));    // 100 of 100
  EXPECT_TRUE(budget.charge(10, 100));   // 1,000 of 1,000
  EXPECT_FALSE(budget.spent());
  EXPECT_FALSE(budget.charge(1));
  EXPECT_TRUE(budget.spent());
  EXPECT_EQ(budget.refusal().text, structure_too_large().text);
  EXPECT_FALSE(budget.take(""));  // spent stays spent
  // A count of copies that would overflow is refused, not wrapped.
  DocumentBudget huge;
  EXPECT_FALSE(huge.charge(1ull << 33, 1ull << 33));
  EXPECT_EQ(huge.refusal().text, structure_too_large().text);
  DocumentBudget text;
  EXPECT_FALSE(text.take("abcd", 1ull << 62));
  EXPECT_EQ(text.refusal().text, text_too_long().text);
  EXPECT_EQ(structure_too_large().text, "Document structure exceeds 536870912 bytes");
}

// A document nested deeper than the limit, or a file that is not regular (a FIFO that would
// never end, a folder), is refused before any reader waits on it or builds a tree of it.
TEST_F(DocumentTextTest, FilesThatCannotFinishAreRefusedEarly) {
  std::string deep;
  for (int i = 0; i < 1000000; ++i) deep += "<div>";
  EXPECT_EQ(docs::shown(extract_document_text(file("deep.html", deep), "html")),
            docs::shown(TextResult(std::unexpected(html_too_deep()))));
  // Sniffed as HTML, the same holds.
  EXPECT_EQ(docs::shown(extract_document_text(file("deep.bin", "<!DOCTYPE html><html>" + deep), "bin")),
            docs::shown(TextResult(std::unexpected(html_too_deep()))));
  // Written self-closed, or each followed by an end tag of no open element, the parser still
  // nests them.
  for (const std::string tag : {"<div/>", "<div></x>"}) {
    std::string nested;
    for (int i = 0; i < 1000000; ++i) nested += tag;
    EXPECT_EQ(docs::shown(extract_document_text(file("nested.html", nested), "html")),
              docs::shown(TextResult(std::unexpected(html_too_deep()))))
        << tag;
  }
  ASSERT_EQ(::mkfifo(path("pipe.txt").c_str(), 0600), 0);
  const TextResult irregular = std::unexpected(not_a_regular_file());
  for (const char* type : {"txt", "pdf", "docx", "xlsx", "csv", "html", "unknown"}) {
    EXPECT_EQ(docs::shown(extract_document_text(path("pipe.txt"), type)), docs::shown(irregular)) << type;
  }
  // The reader's own open does not wait on a FIFO either.
  EXPECT_EQ(docs::shown(TextResult(read_whole_file(path("pipe.txt"), 100))), docs::shown(irregular));
  fs::create_directory(path("folder.txt"));
  EXPECT_EQ(docs::shown(extract_document_text(path("folder.txt"), "txt")), docs::shown(irregular));
}

// The events of an XML text as one line: "<a" start, "(a" open with its attributes, "'x'" text,
// ">" end, ")" close; then the error, if any.
std::string xml_trace(std::string_view xml, DocumentBudget* budget = nullptr) {
  std::string trace;
  XmlEvents events;
  events.start = [&](std::string_view name) { trace += "<" + std::string(name); };
  events.end = [&](std::string_view name) { trace += ">" + std::string(name); };
  events.text = [&](std::string_view text) { trace += "'" + std::string(text) + "'"; };
  events.open = [&](std::string_view name, std::span<const XmlAttribute> attributes) {
    trace += "(" + std::string(name);
    for (const XmlAttribute& attribute : attributes) {
      trace += " " + std::string(attribute.name) + "=" + std::string(attribute.value);
    }
  };
  events.close = [&](std::string_view name) { trace += ")" + std::string(name); };
  if (budget != nullptr) events.stopped = [budget] { return budget->spent(); };
  if (const auto error = walk_xml(xml, events, budget)) trace += " ! " + *error;
  return trace;
}

TEST(XmlEvents, TheStreamGivesTheEventsOfTheTree) {
  std::string deep;
  for (std::size_t i = 0; i <= kXmlDepthLimit; ++i) deep += "<d>";
  const struct {
    std::string name;
    std::string xml;
    std::string trace;
  } cases[] = {
      {"content and empty elements", "<a><b>x</b><c/></a>", "(a<a(b<b'x'>b)b(c)c>a)a"},
      {"attributes", "<c r=\"A1\" t='s'><v>3</v></c>", "(c r=A1 t=s<c(v<v'3'>v)v>c)c"},
      {"text trimmed, blank text dropped", "<a>  <b> x y \n</b> \n </a>", "(a<a(b<b'x y'>b)b>a)a"},
      {"an element holding only blanks has no content", "<a> </a>", "(a)a"},
      {"comments, CDATA and instructions give nothing but end a text",
       "<a>x<!--c-->y<![CDATA[z]]>w<?pi do?>v</a>", "(a<a'x''y''w''v'>a)a"},
      {"entities and references resolved", "<a>&lt;&#233;&amp;&#x41;</a>", "(a<a'<\xc3\xa9&A'>a)a"},
      {"the declared encoding is not followed", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xc3\xa9</a>",
       "(a<a'\xc3\xa9'>a)a"},
      {"an error closes what is open", "<a><b>t</c></a>", "(a<a(b<b't'>b)b>a)a ! mismatched tag at position 9"},
      {"a type declaration is refused", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
       " ! a document type declaration is not read at position 12"},
      {"empty text", "", " ! no element found at position 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_trace(c.xml), c.trace) << c.name;
  // Nesting past the limit is an error at the tag that passes it; what was open is closed.
  const std::string trace = xml_trace(deep);
  EXPECT_TRUE(trace.ends_with(")d>d)d ! XML nesting exceeds 4096 elements at position " +
                              std::to_string(3 * kXmlDepthLimit)))
      << trace.substr(trace.size() - 80);
  // The reader's own memory is bounded: one start tag of two million distinct attributes passes it.
  std::string wide = "<a";
  for (int i = 0; i < 2000000; ++i) wide += " n" + std::to_string(i) + "=''";
  wide += "/>";
  EXPECT_EQ(xml_trace(wide), " ! out of memory at position 0");
  // With a budget, the reader running out of room is the budget's refusal: spent, no error.
  DocumentBudget roomy;
  EXPECT_EQ(xml_trace(wide, &roomy), "");
  EXPECT_TRUE(roomy.spent());
  EXPECT_EQ(roomy.refusal().text, structure_too_large().text);
  // Each element is charged: a spent budget ends the walk there, without an error. The reader's
  // own memory is charged as well (as it is asked for, before the elements it reads): the budget
  // the whole walk needs is found by halving, and ten elements' cost more than that of the
  // reader and the first element gives the first ten elements.
  std::string many = "<r>";
  for (int i = 0; i < 1000; ++i) many += "<e/>";
  many += "</r>";
  const std::string whole = xml_trace(many);
  std::uint64_t low = 0;
  std::uint64_t high = 1u << 24;
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    DocumentBudget trial(kDocumentTextLimit, middle);
    (xml_trace(many, &trial) == whole && !trial.spent() ? high : low) = middle;
  }
  const std::uint64_t reader_memory = high - 1001 * kXmlElementCost;
  EXPECT_GT(reader_memory, many.size());  // the reader holds the text it is given, at least
  DocumentBudget budget(kDocumentTextLimit, reader_memory + 10 * kXmlElementCost);
  EXPECT_EQ(xml_trace(many, &budget), "(r<r(e)e(e)e(e)e(e)e(e)e(e)e(e)e(e)e(e)e");
  EXPECT_EQ(budget.refusal().text, structure_too_large().text);
}

// A legacy workbook's declared rectangles, counted from its bytes before the library opens it.
TEST_F(DocumentTextTest, LegacyWorkbooksDeclareTheirCellsBeforeTheyAreOpened) {
  docs::write_xls(path("two.xls"), {{"A", {{"x", "y"}, {"z"}}}, {"B", {{"q"}}, 65536, 256}});
  const std::string bytes = tests::archive::read_file(path("two.xls"));
  using Cells = std::expected<std::uint64_t, std::string>;
  EXPECT_EQ(xls_declared_cells(bytes), Cells(2 * 2 + 65536ull * 256));
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } damaged[] = {
      {"not a compound file", "plain text", "not a compound file"},
      {"cut after its header", bytes.substr(0, 512), "the allocation table cannot be read"},
      {"a sector size no file has", bytes.substr(0, 0x1E) + "\x0a" + bytes.substr(0x1F), "invalid sector size"},
      {"a directory chain that loops", [&] {
         std::string looped = bytes;
         // The allocation table (sector 0) sends the directory's sector back to itself.
         const std::uint32_t directory = static_cast<unsigned char>(bytes[0x30]);
         looped[512 + 4 * directory] = static_cast<char>(directory);
         for (int i = 1; i < 4; ++i) looped[512 + 4 * directory + i] = 0;
         return looped;
       }(), "the directory cannot be read"},
  };
  for (const auto& c : damaged) {
    EXPECT_EQ(xls_declared_cells(c.bytes), Cells(std::unexpected(c.error))) << c.name;
  }
}

TEST(HtmlDepth, CountsOnlyElementsThatNest) {
  const auto nested = [](const std::string& open, int times, const std::string& close = "") {
    std::string out;
    for (int i = 0; i < times; ++i) out += open + close;
    return out;
  };
  const struct {
    std::string name;
    std::string html;
    bool deeper_than_3;
  } cases[] = {
      {"three divs", nested("<div>", 3), false},
      {"four divs", nested("<div>", 4), true},
      {"closed siblings", nested("<div>", 100, "</div>"), false},
      {"void and self-closed void", nested("<br>", 50) + nested("<img src='x'>", 50) + nested("<br/>", 50), false},
      // HTML keeps an element written "<div/>" open; only SVG and MathML close on "/>".
      {"self-closed elements stay open", nested("<span/>", 4), true},
      {"self-closed in SVG", "<svg>" + nested("<path d='m'/>", 50) + "</svg>" + nested("<svg/>", 50), false},
      {"self-closed in an SVG part holding HTML", "<svg><foreignObject>" + nested("<div/>", 2), true},
      {"self-closed in MathML", "<math>" + nested("<mrow/>", 50) + "</math>", false},
      // An end tag naming no open element closes nothing; one naming an outer element closes
      // everything inside it.
      {"stray end tags", nested("<div>", 4, "</x>"), true},
      {"end tags before any element", "</div></div></div>" + nested("<div>", 4), true},
      {"an outer end tag closes the inner ones", nested("<div><span><b>", 50, "</div>"), false},
      {"optional end tags", nested("<p>", 50) + nested("<li>", 50) + nested("<td>", 50), false},
      {"upper case", nested("<DIV CLASS=a>", 4), true},
      {"a '>' inside a quoted value", "<div title='a>b'><div title=\"c>d\"><div><div>", true},
      {"comments", "<!--" + nested("<div>", 10) + "-->", false},
      {"script text", "<script>" + nested("<div>", 10) + "</SCRIPT><div>", false},
      {"declarations", "<!DOCTYPE html><?xml x?>" + nested("<b>", 3), false},
      {"stray '<'", "a < b <3 " + nested("<i>", 3), false},
      {"cut short", "<div><div><div><div", false},
      // Tags read as the tokenizer reads them: a quote opens a value only after "=".
      {"a quote in an attribute's name", nested("<div a\"><div>\"", 2), true},
      {"a quote in an unquoted value", nested("<div a=b\"c>", 4), true},
      {"a spaced value", nested("<div a = \"x>\">", 4), true},
      {"a name ending at '/'", nested("<div/a>", 4), true},
      // An empty comment ends at once; "--!>" ends one too.
      {"empty comments", nested("<!--><div><!-->", 4), true},
      {"empty comments of three dashes", nested("<!---><div>", 4), true},
      {"a comment ended by '--!>'", "<!-- x --!>" + nested("<div>", 4), true},
      // Inside SVG or MathML a title is markup, not raw text; an HTML element breaks out.
      {"titles inside SVG", nested("<svg><title>", 2), true},
      {"a title inside an HTML part of SVG", "<svg><foreignObject><title>" + nested("<div>", 4) + "</title>", false},
      {"an HTML element ends the foreign content", nested("<svg><div/></svg>", 4), true},
  };
  for (const auto& c : cases) EXPECT_EQ(html_deeper_than(c.html, 3), c.deeper_than_3) << c.name;
}

// The binary workbook's records: every kind of cell value, and damaged streams that end the
// walk without reading past a record.
TEST(XlsbRecords, CellValuesAndDamagedStreams) {
  const auto cell_head = [](std::uint32_t column) {
    std::string head(8, '\0');
    head[0] = static_cast<char>(column);
    return head;
  };
  const auto u32 = [](std::uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  std::string sheet = docs::xlsb_record(0, u32(4) + std::string(13, '\0'));
  sheet += docs::xlsb_record(2, cell_head(0) + u32((static_cast<std::uint32_t>(-7) << 2) | 2));  // RK integer -7
  sheet += docs::xlsb_record(2, cell_head(1) + u32((1234u << 2) | 3));                              // RK 12.34
  sheet += docs::xlsb_record(2, cell_head(2) + u32(0x3FF80000u));                                   // RK double 1.5
  sheet += docs::xlsb_record(3, cell_head(3) + std::string(1, '\x07'));                             // #DIV/0!
  sheet += docs::xlsb_record(6, cell_head(4) + docs::xlsb_wide("inline"));
  sheet += docs::xlsb_record(8, cell_head(5) + docs::xlsb_wide("formula") + std::string(2, '\0'));
  sheet += docs::xlsb_record(10, cell_head(6) + std::string(1, '\1') + std::string(2, '\0'));
  sheet += docs::xlsb_record(1000, "ignored");  // a two-byte record type the reader passes over
  std::vector<std::string> seen;
  ASSERT_TRUE(read_xlsb_cells(sheet, [&](std::uint64_t row, std::uint64_t column, XlsbValue value) {
    std::string shown = std::to_string(row) + ":" + std::to_string(column) + "=";
    switch (value.kind) {
      case XlsbValue::Kind::integer: shown += "int " + std::to_string(value.integer); break;
      case XlsbValue::Kind::number: shown += "num " + std::to_string(value.number); break;
      case XlsbValue::Kind::boolean: shown += value.boolean ? "true" : "false"; break;
      default: shown += value.text;
    }
    seen.push_back(shown);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"4:0=int -7", "4:1=num 12.340000", "4:2=num 1.500000", "4:3=#DIV/0!",
                                            "4:4=inline", "4:5=formula", "4:6=true"}));
  const struct {
    std::string name;
    std::string part;
  } damaged[] = {
      {"a type longer than two bytes", std::string("\x80\x80\x01\x00", 4)},
      {"a length past the end", docs::xlsb_record(5, std::string(16, 'x')).substr(0, 10)},
      {"a length longer than four bytes", std::string("\x05\x80\x80\x80\x80\x01", 6)},
      {"a cell shorter than its head", docs::xlsb_record(5, "abc")},
      {"a string count past its record", docs::xlsb_record(6, cell_head(0) + u32(0x7FFFFFFF) + "ab")},
  };
  for (const auto& c : damaged) {
    int cells = 0;
    EXPECT_FALSE(read_xlsb_cells(c.part, [&](std::uint64_t, std::uint64_t, XlsbValue) { return ++cells, true; }))
        << c.name;
  }
  // A damaged sheet is left out of the workbook's text; the other sheets stay.
  EXPECT_FALSE(read_xlsb_sheet_list(docs::xlsb_record(156, u32(0) + u32(1) + u32(9))).has_value());
}

}  // namespace
}  // namespace vellumo::core::plugins::rag
