/*
 * Turns the download mark beside an installer package into a receipt string, or into nothing as
 * soon as one check fails. derive_installer_receipt does the file-system part: it rules out
 * earlier installations, resolves the package, checks its place and name, and reads the mark with
 * a size limit. It hands the bytes to receipt_from_mark, which touches no files and goes from
 * bytes to text, from text to one address line, and from that line to the decoded query value. No
 * state is kept between calls, and a refusal does not say which check caused it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "installer/lineage/lineage.h"
#include "installer/lineage/modes.h"

namespace vellumo::installer::lineage {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMarkBytes = 65'536;
// Limits the value after percent-decoding, so the raw query text may be up to three times as long.
constexpr std::size_t kMaxReceiptBytes = 1024;

// Anything at one of these below the roaming folder means the product was here before.
constexpr std::string_view kPriorInstallFiles[] = {"Tovra/settings.json", "com.vellumo.app/settings.json",
                                                   "com.vellumdesk.app/settings.json", "tovra.desk.app/settings.json",
                                                   "Tovra/data/store.json"};

// Leans towards "yes": only a path that is certainly absent counts as no earlier installation.
// lstat does not follow links, so a dangling link at one of these paths counts as present too.
bool installed_before(const fs::path& app_data) {
  for (const std::string_view relative : kPriorInstallFiles) {
    struct stat facts {};
    const fs::path path = app_data / std::string(relative);
    if (::lstat(path.c_str(), &facts) == 0) return true;
    // ENOTDIR means a parent is a plain file, so the path cannot exist. Another error, such as
    // EACCES, leaves the question open and is taken as an earlier installation.
    if (errno != ENOENT && errno != ENOTDIR) return true;
  }
  return false;
}

// The version is pasted into a file name and an address path. Allowing just letters, digits, dots
// and hyphens keeps slashes, percent signs and spaces out of both.
bool is_version_text(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  return std::ranges::all_of(version, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// Gives two spellings of a path one form for comparison only; the result is not a path to open.
// For example "/opt/App/" becomes "\opt\app". Only ASCII letters are folded.
std::string compare_key(std::string text) {
  while (text.starts_with("\\\\?\\")) text.erase(0, 4);
  std::ranges::replace(text, '/', '\\');
  while (text.size() > 1 && text.ends_with('\\')) text.pop_back();
  std::ranges::transform(text, text.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return text;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which decode_utf16_bytes ensures. For
// example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// Strict decoding: an odd byte count, a pair cut off at the end or a lone surrogate rejects the
// whole text, with no replacement characters. The caller has already removed the byte-order mark.
std::optional<std::string> decode_utf16_bytes(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    std::uint32_t unit = little_endian ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const auto c0 = static_cast<unsigned char>(bytes[i + 2]);
      const auto c1 = static_cast<unsigned char>(bytes[i + 3]);
      const std::uint32_t low = little_endian ? (c0 | (c1 << 8)) : ((c0 << 8) | c1);
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra step of two then skips the low half.
      unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
      i += 2;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      return std::nullopt;
    }
    append_utf8(out, unit);
  }
  return out;
}

std::optional<std::string> decode_mark(std::string_view bytes) {
  // The mark has to go, or a "HostUrl" on the first line would not match by name. Bytes without
  // any byte-order mark are taken as UTF-8.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  else if (bytes.starts_with("\xFF\xFE")) return decode_utf16_bytes(bytes.substr(2), true);
  else if (bytes.starts_with("\xFE\xFF")) return decode_utf16_bytes(bytes.substr(2), false);
  if (!common::text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// The name must match exactly, including case and with no space before the equals sign. Section
// headers and other keys are passed over.
std::optional<std::string> host_url_line(std::string_view text) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    const auto equals = line.find('=');
    if (equals != std::string_view::npos && line.substr(0, equals) == "HostUrl") {
      // A second such line makes the source ambiguous, so neither is used, even when both are
      // equal.
      if (found) return std::nullopt;
      found = std::string(line.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!found) return std::nullopt;
  const auto first = found->find_first_not_of(" \t\r\n\f\v");
  const auto last = found->find_last_not_of(" \t\r\n\f\v");
  // Surrounding white space is refused and not trimmed. An empty value ends here as well, because
  // the first search then gives npos.
  if (first != 0 || last != found->size() - 1) return std::nullopt;
  return found;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The address must be exactly https://<host>[:443]/windows/<version>/<file>?<query> with no
// user, no fragment; anything out of that narrow shape gives no receipt.
std::optional<std::string> receipt_from_address(std::string_view url, std::string_view expected_path) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return std::nullopt;
  std::string scheme(url.substr(0, kScheme.size()));
  std::ranges::transform(scheme, scheme.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (scheme != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find('#') != std::string_view::npos || rest.find('\\') != std::string_view::npos) return std::nullopt;
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;
  std::string authority(rest.substr(0, path_start));
  if (authority.find('@') != std::string::npos) return std::nullopt;
  // Only the default port is dropped. Any other port stays in the text and fails the host
  // comparison below.
  if (authority.ends_with(":443")) authority.resize(authority.size() - 4);
  else if (authority.ends_with(":")) authority.pop_back();
  std::ranges::transform(authority, authority.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  if (authority != kDownloadHost) return std::nullopt;
  rest.remove_prefix(path_start);
  const auto question = rest.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  // Compared byte by byte without decoding, so a different case or a percent-encoded spelling of
  // the same path is refused.
  if (rest.substr(0, question) != expected_path) return std::nullopt;
  const std::string_view query = rest.substr(question + 1);
  // A plus sign can stand for itself or for a space in a query, so it is refused as ambiguous.
  if (query.find('+') != std::string_view::npos) return std::nullopt;
  // Checks every escape up front, so the decoding loop below can read two digits after each
  // percent sign without its own bounds check.
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '%' && (i + 2 >= query.size() || hex_value(query[i + 1]) < 0 || hex_value(query[i + 2]) < 0)) {
      return std::nullopt;
    }
  }
  // With raw separators refused, "at" is the only parameter. An encoded "%26" still passes and
  // becomes part of the value.
  if (query.find('&') != std::string_view::npos || query.find(';') != std::string_view::npos) return std::nullopt;
  if (!query.starts_with("at=")) return std::nullopt;
  std::string value;
  const std::string_view raw = query.substr(3);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      value.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      value.push_back(raw[i]);
    }
  }
  if (value.empty() || value.size() > kMaxReceiptBytes) return std::nullopt;
  // Runs on the decoded value, so control bytes written as "%00" or "%0A" are caught too.
  if (!std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7e; })) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> derive_installer_receipt(const std::optional<fs::path>& app_data, const fs::path& package,
                                                    std::string_view version, const fs::path& installer_folder) {
  if (!app_data || installed_before(*app_data)) return std::nullopt;
  if (!is_usable_local_path(package.string())) return std::nullopt;
  if (!is_version_text(version)) return std::nullopt;
  std::error_code error;
  // Resolves links first, so the checks of folder, name and mark below all apply to the real file.
  const fs::path canonical = fs::canonical(package, error);
  if (error) return std::nullopt;
  struct stat facts {};
  if (::stat(canonical.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  fs::path installer = fs::canonical(installer_folder, error);
  if (error) installer = installer_folder;
  const std::string package_key = compare_key(canonical.string());
  const std::string installer_key = compare_key(installer.string());
  // The added separator keeps the match to whole folder names: with the key "\opt\app", a package
  // in "\opt\app\" is refused while one in "\opt\app2\" goes on.
  if (package_key == installer_key || package_key.starts_with(installer_key + "\\")) return std::nullopt;
  const std::string expected_name = "Vellumo_" + std::string(version) + "_x64_en-US.msi";
  if (canonical.filename().string() != expected_name) return std::nullopt;
  // The download mark: a plain file beside the package on this platform.
  const fs::path mark = canonical.string() + ":Zone.Identifier";
  struct stat mark_facts {};
  if (::lstat(mark.c_str(), &mark_facts) != 0 || !S_ISREG(mark_facts.st_mode) ||
      static_cast<std::size_t>(mark_facts.st_size) > kMaxMarkBytes) {
    return std::nullopt;
  }
  // The mark may change after the lstat above, so O_NOFOLLOW refuses a link put there in between.
  const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte more than the limit lets the read loop notice a file that has grown since lstat:
  // filling all 65,537 bytes means it is too large.
  std::string bytes(kMaxMarkBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxMarkBytes) return std::nullopt;
  bytes.resize(got);
  return receipt_from_mark(bytes, version);
}

// Can be called without derive_installer_receipt, so it checks the size and the version again
// itself.
std::optional<std::string> receipt_from_mark(std::string_view bytes, std::string_view version) {
  if (bytes.size() > kMaxMarkBytes || !is_version_text(version)) return std::nullopt;
  const auto text = decode_mark(bytes);
  if (!text) return std::nullopt;
  const auto address = host_url_line(*text);
  if (!address) return std::nullopt;
  const std::string expected_name = "Vellumo_" + std::string(version) + "_x64_en-US.msi";
  return receipt_from_address(*address, "/windows/" + std::string(version) + "/" + expected_name);
}

}  // namespace vellumo::installer::lineage
