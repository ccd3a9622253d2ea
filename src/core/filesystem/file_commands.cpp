/*
 * Implements the file commands: check the arguments, resolve the path, then make the system calls,
 * with failures returned as text. Two kinds of resolution are used. Most commands take the open
 * one, while rm and the YAML commands use the scoped one and write_blob confines its target to the
 * dropped folder. Whole-file reads and writes share read_file_bytes and write_bytes, which work on
 * an open descriptor and accept regular files only.
 */
#include "src/core/filesystem/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/base64/base64.h"
#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"
#include "src/core/downloads/paths/data_folder_path.h"
#include "src/core/filesystem/yaml_json.h"

namespace vellumo::core::filesystem {

namespace fs = std::filesystem;
using common::os_error_text;

namespace {

// Reads of whole files through the commands are bounded: a file larger than this is refused.
constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 30;
// The buffered reader of read_yaml.
constexpr std::size_t kYamlReadBuffer = 8192;

// System calls take the text up to its first NUL, so "a", NUL, "b" would act on "a"; such a text
// is refused before any path is built.
bool empty_or_nul(const std::string& text) { return text.empty() || common::safe_path::has_nul_byte(text); }

std::string invalid(std::string_view command) { return fmt::format("{} error: Invalid argument", command); }

// An open resolution; a text with a NUL byte cannot name a file and fails the argument check.
Outcome<fs::path> open_path(const DataFolderSource& data_folder, const std::string& text) {
  return resolve_path_argument(data_folder, text);
}

// The resolved path of the confined resolution.
Outcome<fs::path> scoped_path(const DataFolderSource& data_folder, const std::string& text) {
  auto resolved = resolve_scoped_path(data_folder, text);
  if (!resolved) return std::unexpected(resolved.error());
  return std::move(resolved->second);
}

// The answer for a path that names a FIFO, a device, a socket or a folder: the commands read
// and write whole regular files only, so nothing they open can hold the caller waiting on a peer.
constexpr std::string_view kNotARegularFile = "not a regular file";

Outcome<std::string> read_whole(int fd, std::size_t chunk, std::uint64_t expected_size) {
  std::string content;
  // The size only reserves memory. The loop runs until read returns 0, so a file that shrinks or
  // grows in the meantime is still taken as it is found.
  content.reserve(static_cast<std::size_t>(expected_size));
  std::string buffer(chunk, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error_text());
    }
    if (got == 0) break;
    // The file may grow while it is read; the bound holds all the same.
    if (content.size() + static_cast<std::size_t>(got) > kMaxReadBytes) {
      return std::unexpected(os_error_text(EFBIG));
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return content;
}

// Opens without waiting (a FIFO with no writer would otherwise hold the open), refuses what is
// not a regular file and a size above the bound, both before anything is allocated or read.
Outcome<std::string> read_file_bytes(const fs::path& path, std::size_t chunk) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_os_error_text());
  // fstat asks about the open descriptor, not the path, so the file checked is the file read even
  // if the name is given to another one in between.
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // The text is taken before close, which may overwrite errno.
    const std::string text = common::last_os_error_text();
    ::close(fd);
    return std::unexpected(text);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string(kNotARegularFile));
  }
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxReadBytes) {
    ::close(fd);
    return std::unexpected(os_error_text(EFBIG));
  }
  auto content = read_whole(fd, chunk, static_cast<std::uint64_t>(status.st_size));
  ::close(fd);
  return content;
}

// Creates or truncates `path` and writes `bytes` as its whole content. With `no_follow`, a link
// at the destination is refused rather than written through. Only a regular file is written:
// the open does not wait for a FIFO's reader, and what it opened is checked before it is
// truncated.
Outcome<void> write_bytes(const fs::path& path, std::string_view bytes, bool no_follow) {
  // O_TRUNC is absent because it would empty the file during the open, ahead of the type check;
  // the ftruncate below does it instead. The mode 0644 applies only to a newly created file and is
  // reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), 0644);
  if (fd < 0) {
    // A FIFO with no reader (or a device without its unit) refuses a non-waiting open.
    if (errno == ENXIO) return std::unexpected(std::string(kNotARegularFile));
    return std::unexpected(common::last_os_error_text());
  }
  // Callers build the error text as the argument, so errno is read before the close in here can
  // change it.
  auto fail = [fd](std::string text) -> Outcome<void> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(common::last_os_error_text());
  if (!S_ISREG(status.st_mode)) return fail(std::string(kNotARegularFile));
  if (::ftruncate(fd, 0) != 0) return fail(common::last_os_error_text());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(common::last_os_error_text());
    }
    // write may take fewer bytes than asked, so the loop goes on from the offset reached.
    written += static_cast<std::size_t>(n);
  }
  // Linux has already released the descriptor when close reports EINTR. It counts as done, since a
  // second close could hit a descriptor opened by another thread.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(common::last_os_error_text());
  return {};
}

bool is_base64_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
// Expects a character that is_base64_symbol accepted; anything else would also come out as 63, the
// value of "/".
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

// The dropped folder and the target of write_blob, both resolved inside the data folder.
Outcome<fs::path> resolve_dropped_target(const fs::path& data_folder, const std::string& text) {
  auto target = downloads::resolve_under_data_folder(data_folder, text);
  if (!target) return std::unexpected(fmt::format("write_blob error: {}", target.error()));
  const fs::path dropped = target->root / kDroppedFolderName;
  struct stat status {};
  if (::lstat(dropped.c_str(), &status) != 0) {
    // A dropped folder that does not exist yet passes. Any other lstat failure stops here, because
    // whether the folder is a link is then unknown.
    if (errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(fmt::format("write_blob error: failed to inspect dropped folder {}: {}", dropped.string(),
                                         common::last_os_error_text()));
    }
  } else if (S_ISLNK(status.st_mode)) {
    return std::unexpected(fmt::format("write_blob error: dropped folder {} must not be a symlink", dropped.string()));
  }
  // The folder goes through the same resolution as the target, so that the two paths compared
  // below have the same form.
  auto resolved_dropped = downloads::resolve_under_data_folder(target->root, kDroppedFolderName);
  if (!resolved_dropped) return std::unexpected(fmt::format("write_blob error: {}", resolved_dropped.error()));
  if (!common::safe_path::is_same_or_inside(target->path, resolved_dropped->path)) {
    return std::unexpected(fmt::format("write_blob error: path {} is not under dropped folder {}",
                                       target->path.string(), resolved_dropped->path.string()));
  }
  return std::move(target->path);
}

}  // namespace

nlohmann::ordered_json to_json(const FileStat& stat) {
  nlohmann::ordered_json out = {{"isDirectory", stat.is_directory}, {"size", stat.size}};
  // The key is left out when there is no time, so a reader has to expect it to be absent rather
  // than null.
  if (stat.modified_ms) out["modifiedMs"] = *stat.modified_ms;
  return out;
}

// Expects a text that base64_decode has refused and looks for the reason. The order decides which
// one is named: a bad symbol first, then the length, the padding and last the spare bits.
std::string base64_refusal_text(std::string_view text) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only trailing "=" signs were set aside, so one in the middle is a bad symbol: "a=bc" gives
    // "Invalid symbol 61, offset 1." The unsigned char is printed as its number.
    if (!is_base64_symbol(c)) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  // Four symbols carry three bytes; a single symbol left over has 6 bits, too few for a byte. Five
  // symbols therefore give "Invalid input length: 5".
  if (symbols % 4 == 1) return fmt::format("Invalid input length: {}", symbols);
  const std::size_t padding = text.size() - symbols;
  // A padded text is a multiple of 4 long: "QQ" fails the first test, "QUJD====" the second.
  if (text.size() % 4 != 0 || padding > 2 || (padding > 0 && symbols % 4 == 0)) return "Invalid padding";
  if (symbols % 4 != 0) {
    const std::size_t last = symbols - 1;
    const int value = base64_value(static_cast<unsigned char>(text[last]));
    // Two leftover symbols hold 12 bits for one byte, leaving 4 spare; three hold 18 bits for two
    // bytes, leaving 2. Spare bits must be zero: in "QR==" the R is 17, and 17 & 0x0f is 1, so
    // symbol 82 at offset 1 is refused.
    const int spare_mask = symbols % 4 == 2 ? 0x0f : 0x03;
    if ((value & spare_mask) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last);
    }
  }
  return "Invalid padding";
}

Outcome<bool> exists_sync(const DataFolderSource& data_folder, const Args& args) {
  if (args.empty() || empty_or_nul(args[0])) return std::unexpected(invalid("exist_sync"));
  auto path = open_path(data_folder, args[0]);
  // A path that cannot be resolved counts as not existing; only a bad argument is an error. Since
  // stat follows links, a link whose target is gone also gives false.
  if (!path) return false;
  struct stat status {};
  return ::stat(path->c_str(), &status) == 0;
}

Outcome<std::vector<std::string>> readdir_sync(const DataFolderSource& data_folder, const Args& args) {
  if (args.empty() || empty_or_nul(args[0])) return std::unexpected(invalid("read_dir_sync"));
  auto folder = open_path(data_folder, args[0]);
  if (!folder) return std::unexpected(folder.error());
  DIR* listing = ::opendir(folder->c_str());
  if (listing == nullptr) return std::unexpected(common::last_os_error_text());
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Entries are the folder's resolved path joined with the name, in the order the system
    // delivers them, unsorted. A name that is not valid UTF-8 is converted, so its text can differ
    // from the name on disk.
    entries.push_back(common::text::to_valid_utf8((*folder / name).native()));
  }
  ::closedir(listing);
  return entries;
}

Outcome<std::string> read_file_sync(const DataFolderSource& data_folder, const Args& args) {
  if (args.empty() || empty_or_nul(args[0])) return std::unexpected(invalid("read_file_sync"));
  auto path = open_path(data_folder, args[0]);
  if (!path) return std::unexpected(path.error());
  auto content = read_file_bytes(*path, 65536);
  if (!content) return content;
  // Checked on the whole content, because a character of several bytes may be split between two
  // chunks.
  if (!common::text::is_valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

Outcome<void> write_file_sync(const DataFolderSource& data_folder, const Args& args) {
  // Empty content is refused as an invalid argument, so this command cannot be used to empty a
  // file.
  if (args.size() < 2 || empty_or_nul(args[0]) || args[1].empty()) return std::unexpected(invalid("write_file_sync"));
  auto path = open_path(data_folder, args[0]);
  if (!path) return std::unexpected(path.error());
  // A link at the destination is written through here, unlike in write_blob and write_yaml.
  return write_bytes(*path, args[1], /*no_follow=*/false);
}

Outcome<void> mkdir(const DataFolderSource& data_folder, const Args& args) {
  if (args.empty() || empty_or_nul(args[0])) return std::unexpected(invalid("mkdir"));
  auto path = open_path(data_folder, args[0]);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // Creates missing parents as well, and a folder that already exists is no error.
  fs::create_directories(*path, error);
  if (error) return std::unexpected(os_error_text(error));
  return {};
}

Outcome<void> mv(const DataFolderSource& data_folder, const Args& args) {
  if (args.size() < 2 || empty_or_nul(args[0]) || empty_or_nul(args[1])) {
    return std::unexpected(std::string("mv error: Invalid argument - source and destination required"));
  }
  auto source = open_path(data_folder, args[0]);
  if (!source) return std::unexpected(source.error());
  auto destination = open_path(data_folder, args[1]);
  if (!destination) return std::unexpected(destination.error());
  struct stat status {};
  if (::stat(source->c_str(), &status) != 0) return std::unexpected(std::string("mv error: Source path does not exist"));
  // rename replaces an existing destination file in one step. It does not copy, so a move to
  // another file system fails with the system's error text.
  if (::rename(source->c_str(), destination->c_str()) != 0) return std::unexpected(common::last_os_error_text());
  return {};
}

Outcome<void> rm(const DataFolderSource& data_folder, const Args& args) {
  if (args.empty() || empty_or_nul(args[0])) return std::unexpected(invalid("rm"));
  auto resolved = scoped_path(data_folder, args[0]);
  // Every failure of the scoped resolution gets this one text, whatever its cause, and nothing has
  // been removed at that point.
  if (!resolved) return std::unexpected(fmt::format("rm error: path {} is not under tovra data folder", args[0]));
  const fs::path& path = *resolved;
  struct stat status {};
  // The resolution has followed every link, so `path` names the file or folder itself; a
  // folder's content is removed without following the links inside it.
  if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(common::last_os_error_text());
    return {};
  }
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error) return std::unexpected(os_error_text(error));
    return {};
  }
  return std::unexpected(std::string("rm error: Path does not exist"));
}

Outcome<FileStat> file_stat(const DataFolderSource& data_folder, const std::string& text) {
  if (empty_or_nul(text)) return std::unexpected(invalid("file_stat"));
  auto path = open_path(data_folder, text);
  if (!path) return std::unexpected(path.error());
  struct stat status {};
  if (::stat(path->c_str(), &status) != 0) return std::unexpected(common::last_os_error_text());
  FileStat stat;
  stat.is_directory = S_ISDIR(status.st_mode);
  // The size a file system reports for a folder is its own bookkeeping, so folders are given as 0.
  stat.size = stat.is_directory ? 0 : static_cast<std::uint64_t>(status.st_size);
  // Times before 1970 have negative seconds, which would wrap in the unsigned conversion, so the
  // field stays unset. 5 s and 250,000,000 ns give 5 * 1000 + 250 = 5250.
  if (status.st_mtim.tv_sec >= 0) {
    stat.modified_ms = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000 +
                       static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 1'000'000;
  }
  return stat;
}

Outcome<std::string> join_path(const DataFolderSource& data_folder, const Args& args) {
  if (args.empty()) return std::unexpected(invalid("join_path"));
  if (common::safe_path::has_nul_byte(args[0])) return std::unexpected(invalid("join_path"));
  auto first = open_path(data_folder, args[0]);
  if (!first) return std::unexpected(first.error());
  fs::path joined = *first;
  // Only the first part is resolved. The others are appended as text, so a ".." in them stays in
  // the result, and nothing is looked up on disk for them.
  for (std::size_t i = 1; i < args.size(); ++i) joined /= args[i];
  return common::text::to_valid_utf8(joined.native());
}

Outcome<void> write_blob(const DataFolderSource& data_folder, const Args& args) {
  if (args.size() < 2 || empty_or_nul(args[0])) return std::unexpected(invalid("write_blob"));
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  // The target is settled before the data is decoded, so a bad path is reported ahead of bad
  // base64, and the file is opened only when both are good.
  auto target = resolve_dropped_target(*folder, args[0]);
  if (!target) return std::unexpected(target.error());
  auto bytes = common::base64_decode(args[1]);
  if (!bytes) return std::unexpected(base64_refusal_text(args[1]));
  return write_bytes(*target, *bytes, /*no_follow=*/true);
}

Outcome<void> write_yaml(const DataFolderSource& data_folder, const nlohmann::json& data, const std::string& save_path) {
  auto resolved = scoped_path(data_folder, save_path);
  if (!resolved) return std::unexpected(resolved.error());
  // The conversion comes before the write, so data that cannot be expressed as YAML leaves an
  // existing file untouched.
  auto text = json_to_yaml(data);
  if (!text) return std::unexpected(text.error());
  return write_bytes(*resolved, *text, /*no_follow=*/true);
}

Outcome<nlohmann::json> read_yaml(const DataFolderSource& data_folder, const std::string& path) {
  auto resolved = scoped_path(data_folder, path);
  if (!resolved) return std::unexpected(resolved.error());
  // The smaller buffer changes only the number of read calls; the type check and the size limit
  // are those of read_file_sync.
  auto text = read_file_bytes(*resolved, kYamlReadBuffer);
  if (!text) return std::unexpected(text.error());
  return yaml_to_json(*text);
}

}  // namespace vellumo::core::filesystem
