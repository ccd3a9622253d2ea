// Build-time generator of the embedded asset table.
//
//   asset_table_generator <front-end folder> <out.S> <out.cpp>
//
// Every file under the folder becomes one entry, keyed by its path with a leading "/". The bytes
// are embedded by the assembler (.incbin) in read-only data; the C++ side holds the sorted
// entries, the hash expression of every script ("'sha256-<Base64>'") and, per page, the hashes
// of its inline import maps.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hash_expression(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text of every inline import map of a page: exactly what lies between the opening tag's
// ">" and the closing "</script>".
std::vector<std::string> inline_import_maps(const std::string& page) {
  std::vector<std::string> found;
  std::string folded = lower(page);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string tag = folded.substr(at, tag_end - at);
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool import_map = tag.find("importmap") != std::string::npos && tag.find(" src=") == std::string::npos;
    if (import_map) found.push_back(page.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return found;
}

std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string asm_literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <front-end folder> <out.S> <out.cpp>\n", argv[0]);
    return 2;
  }
  fs::path root = fs::absolute(argv[1]);
  struct Entry {
    std::string key;
    fs::path file;
    std::size_t size;
  };
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    std::string key = "/" + fs::relative(item.path(), root).generic_string();
    entries.push_back({key, item.path(), static_cast<std::size_t>(item.file_size())});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& entry : entries) {
    if (entry.key.ends_with(".js")) script_hashes.push_back(hash_expression(read_file(entry.file)));
    if (entry.key.ends_with(".html")) {
      for (const auto& map : inline_import_maps(read_file(entry.file))) page_hashes[entry.key].push_back(hash_expression(map));
    }
  }

  std::ostringstream assembly;
  assembly << "// Generated from the front-end folder; do not edit.\n"
           << "  .section .rodata.vellumo_assets,\"a\"\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    assembly << "  .balign 16\n  .globl vellumo_asset_" << i << "\n  .hidden vellumo_asset_" << i << "\nvellumo_asset_" << i
             << ":\n  .incbin " << asm_literal(entries[i].file.string()) << "\n  .byte 0\n";
  }
  assembly << "  .section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream source;
  source << "// Generated from the front-end folder; do not edit.\n"
         << "#include \"src/gen/asset_table.h\"\n\n";
  source << "extern \"C\" {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) source << "extern const char vellumo_asset_" << i << "[];\n";
  source << "}\n\nnamespace vellumo::gen {\nnamespace {\n\n";
  source << "constexpr AssetEntry kFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    source << "    {" << cpp_literal(entries[i].key) << ", std::string_view(vellumo_asset_" << i << ", "
           << entries[i].size << ")},\n";
  }
  if (entries.empty()) source << "    {\"\", std::string_view()},\n";
  source << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : script_hashes) source << "    " << cpp_literal(hash) << ",\n";
  if (script_hashes.empty()) source << "    \"\",\n";
  source << "};\n\n";
  std::size_t page_index = 0;
  for (const auto& [page, hashes] : page_hashes) {
    source << "constexpr std::string_view kPage" << page_index++ << "[] = {\n";
    for (const auto& hash : hashes) source << "    " << cpp_literal(hash) << ",\n";
    source << "};\n";
  }
  source << "\nconstexpr PageHashes kPageHashes[] = {\n";
  page_index = 0;
  for (const auto& [page, hashes] : page_hashes) source << "    {" << cpp_literal(page) << ", kPage" << page_index++ << "},\n";
  if (page_hashes.empty()) source << "    {\"\", {}},\n";
  source << "};\n\n}  // namespace\n\n";
  source << "AssetRecord embedded_asset_record() {\n"
         << "  return AssetRecord{std::span<const AssetEntry>(kFiles, " << entries.size() << "),\n"
         << "                     std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
         << "                     std::span<const PageHashes>(kPageHashes, " << page_hashes.size() << ")};\n"
         << "}\n\n}  // namespace vellumo::gen\n";

  if (!write_file(argv[2], assembly.str()) || !write_file(argv[3], source.str())) {
    std::fprintf(stderr, "cannot write the generated asset table\n");
    return 1;
  }
  return 0;
}
