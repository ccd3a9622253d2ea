// The thread store's files: paths, identifiers, the record and the messages file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <spdlog/spdlog.h>

#include "common/json_reader/json_reader.h"
#include "common/os_error/os_error.h"
#include "common/safe_path/safe_path.h"
#include "common/text/utf8.h"
#include "src/core/threads/threads.h"

namespace vellumo::core::threads {
namespace {

namespace fs = std::filesystem;

// Keeps chat threads on disk: builds their paths, checks ids, and reads and writes one JSON record
// and one line-per-message file per thread. File contents come in through read_bounded, which caps
// the size, and pass a UTF-8 check before JSON parsing. Whole-file writes go through write_atomic,
// while append_message_line can also add to a file in place. The appender relies on the others: a
// broken last line makes it read the file leniently and rewrite it before adding. No lock is taken
// here, so callers must put calls that change the same thread in order.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string errno_text(const std::error_code& error) { return common::os_error_text(error); }

// Reads a whole file of at most `limit` bytes (refusing links at the last component).
std::expected<std::string, std::error_code> read_bounded(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(common::last_os_error());
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may itself change errno.
      const auto error = common::last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    // Checked before appending, so content never grows past the limit. A file of exactly `limit`
    // bytes is accepted: with a limit of 10 and 8 bytes held, 2 more fit and 3 more fail.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Bad UTF-8 and bad JSON both give nullopt; callers only need to know that the line is unusable.
std::optional<Json> parse_line(std::string_view line) {
  if (!common::text::is_valid_utf8(line)) return std::nullopt;
  auto value = common::json_reader::parse_strict<Json>(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Splits at line feeds; the piece after the last line feed only when not empty. Stops at the
// first bad piece: (messages, number of the bad piece or 0).
std::pair<Messages, std::size_t> parse_lines(std::string_view content) {
  Messages messages;
  std::size_t number = 0;
  std::size_t start = 0;
  // "1\n2\n" gives two messages, because start then equals the size and the final line feed opens
  // no third piece. "1\n2\nx" gives the same two and the number 3.
  while (start < content.size()) {
    const auto end = content.find('\n', start);
    const auto piece = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++number;
    auto value = parse_line(piece);
    if (!value) return {std::move(messages), number};
    messages.push_back(std::move(*value));
    // Must come before the next step: npos + 1 wraps to 0 and would start again at the first line.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {std::move(messages), 0};
}

std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view content,
                                              const fs_atomic::Io& io) {
  fs_atomic::WriteOptions options;
  // The process id keeps temporary names of different processes apart: process 4242 writing
  // thread.json uses the prefix "thread.json.tmp-4242-".
  options.temp_prefix = path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  options.temp_suffix = "";
  auto written = fs_atomic::write_file_atomic(path, content, options, io);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace

fs::path threads_dir(const fs::path& data_folder) { return data_folder / kThreadsFolderName; }
// The id is joined unchecked, and an absolute id would replace the whole path, so it must be
// validated before it gets here.
fs::path thread_dir(const fs::path& data_folder, std::string_view thread_id) {
  return threads_dir(data_folder) / std::string(thread_id);
}
fs::path thread_metadata_path(const fs::path& data_folder, std::string_view thread_id) {
  return thread_dir(data_folder, thread_id) / "thread.json";
}
fs::path thread_messages_path(const fs::path& data_folder, std::string_view thread_id) {
  return thread_dir(data_folder, thread_id) / "messages.jsonl";
}

std::expected<void, std::string> ensure_threads_dir(const fs::path& data_folder) {
  const auto folder = threads_dir(data_folder);
  if (path_exists(folder)) return {};
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(errno_text(error));
  return {};
}

std::expected<void, std::string> ensure_thread_dir(const fs::path& data_folder, std::string_view thread_id) {
  // The parent comes first, and its error is passed on unchanged.
  if (auto threads = ensure_threads_dir(data_folder); !threads) return threads;
  const auto folder = thread_dir(data_folder, thread_id);
  if (path_exists(folder)) return {};
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(errno_text(error));
  return {};
}

// Counts only folders that hold a thread.json, so a folder just made by ensure_thread_dir is not
// yet a thread. If the threads folder cannot be opened the result is 0, and an error during the
// walk ends it with the count so far.
std::size_t count_stored_threads(const fs::path& data_folder) {
  std::error_code error;
  fs::directory_iterator it(threads_dir(data_folder), error);
  if (error) return 0;
  std::size_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code type_error;
    if (it->is_directory(type_error) && path_exists(it->path() / "thread.json")) ++count;
  }
  return count;
}

bool is_valid_thread_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxThreadIdBytes) return false;
  for (char c : id) {
    // Explicit ranges rather than isalnum keep the result independent of the locale, and bytes
    // above 127 fail whether char is signed or not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_path_safe_thread_id(std::string_view id) {
  return common::safe_path::is_safe_name(id) && id.find(':') == std::string_view::npos;
}

// A missing file is a success with an empty optional, so callers must test both layers. The
// error's flag is true only when the text was read and is valid UTF-8 but does not parse as JSON.
std::expected<std::optional<Json>, RecordReadError> read_thread_record(const fs::path& data_folder,
                                                                       std::string_view thread_id) {
  const auto path = thread_metadata_path(data_folder, thread_id);
  auto content = read_bounded(path, kMaxThreadRecordBytes);
  if (!content) {
    if (common::is_not_found(content.error())) return std::optional<Json>{};
    return std::unexpected(RecordReadError{false, errno_text(content.error())});
  }
  if (!common::text::is_valid_utf8(*content))
    return std::unexpected(RecordReadError{false, "stream did not contain valid UTF-8"});
  auto value = common::json_reader::parse_strict<Json>(*content);
  if (!value) return std::unexpected(RecordReadError{true, value.error().text()});
  return std::optional<Json>(std::move(*value));
}

std::expected<void, std::string> write_thread_record(const fs::path& data_folder, std::string_view thread_id,
                                                     const Json& record, const fs_atomic::Io& io) {
  std::string text;
  // dump throws on strings that are not valid UTF-8. It runs before any file is touched, so the
  // stored record stays as it was.
  try {
    text = record.dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return write_atomic(thread_metadata_path(data_folder, thread_id), text, io);
}

std::expected<Messages, std::string> read_messages_file(const fs::path& path, std::string_view thread_id) {
  auto content = read_bounded(path, kMaxMessagesFileBytes);
  if (!content) {
    if (common::is_not_found(content.error())) return Messages{};
    return std::unexpected(errno_text(content.error()));
  }
  auto [messages, bad] = parse_lines(*content);
  if (bad != 0)
    spdlog::warn("[threads] messages.jsonl for {} has a corrupt line {}; returning {} messages", thread_id, bad,
                 messages.size());
  // The move is needed: a structured binding is not moved implicitly on return, and the whole list
  // would be copied.
  return std::move(messages);
}

// For callers that must not mistake a shortened list for the full one: one bad line fails the
// whole read.
std::expected<Messages, std::string> read_messages_file_strict(const fs::path& path) {
  auto content = read_bounded(path, kMaxMessagesFileBytes);
  if (!content) {
    if (common::is_not_found(content.error())) return Messages{};
    return std::unexpected(errno_text(content.error()));
  }
  auto [messages, bad] = parse_lines(*content);
  if (bad != 0) return std::unexpected("corrupt line " + std::to_string(bad));
  return std::move(messages);
}

// The full text is built first, so a message that cannot be serialized leaves the old file in
// place. An empty list writes an empty file, which reads back as no messages.
std::expected<void, std::string> write_messages_file(const Messages& messages, const fs::path& path,
                                                     const fs_atomic::Io& io) {
  std::string buffer;
  try {
    for (const auto& message : messages) {
      // Without an indent, dump escapes line feeds inside strings, so a message cannot spread over
      // two lines.
      buffer += message.dump();
      buffer += '\n';
    }
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return write_atomic(path, buffer, io);
}

// Serializes first, then checks the last line, then the link count, and only then writes. Only the
// last line is checked, so the cost of a normal append does not grow with the number of stored
// messages.
std::expected<void, std::string> append_message_line(const fs::path& path, std::string_view thread_id,
                                                     const Json& message, const fs_atomic::Io& io) {
  std::string line;
  try {
    line = message.dump();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  line += '\n';

  auto open_file = [&]() -> std::expected<int, std::string> {
    // Read access is for the tail check, and O_APPEND puts each write at the current end. O_CREAT
    // makes the file but not its folder, which must already exist.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(common::last_os_error_text());
    return fd;
  };
  auto fd_or = open_file();
  if (!fd_or) return std::unexpected(fd_or.error());
  int fd = *fd_or;
  // Holds fd by reference, so it closes the reopened descriptor too. Its text argument is built
  // before the close, while errno is still intact.
  auto fail = [&fd](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };

  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(common::last_os_error_text());
  const off_t size = info.st_size;
  if (size > 0) {
    // The last line: back from the last byte (skipping a final line feed) to the line feed before it.
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) != 1) return fail(common::last_os_error_text());
    // For {"a":1}, a line feed and a torn {"b" the size is 12 and end is 12. The line feed is
    // found at 7, so start becomes 8 and the tail is the 4 torn bytes. They do not parse, and the
    // rewrite keeps the first message only.
    const off_t end = last == '\n' ? size - 1 : size;
    off_t start = end;
    std::string tail;
    char chunk[4096];
    while (start > 0) {
      const off_t from = start > static_cast<off_t>(sizeof chunk) ? start - static_cast<off_t>(sizeof chunk) : 0;
      const auto want = static_cast<std::size_t>(start - from);
      if (::pread(fd, chunk, want, from) != static_cast<ssize_t>(want)) return fail(common::last_os_error_text());
      const std::string_view view(chunk, want);
      const auto feed = view.rfind('\n');
      if (feed != std::string_view::npos) {
        // Blocks are read from back to front, so each piece goes in front of what was gathered
        // before.
        tail.insert(0, view.substr(feed + 1));
        start = from + static_cast<off_t>(feed) + 1;
        break;
      }
      tail.insert(0, view);
      start = from;
      // Bounds the memory used by a last line that has no line feed before it.
      if (static_cast<std::size_t>(end - start) > kMaxMessagesFileBytes) break;
    }
    if (!parse_line(tail)) {
      auto kept = read_messages_file(path, thread_id);
      ::close(fd);
      if (!kept) return std::unexpected(kept.error());
      if (auto rewritten = write_messages_file(*kept, path, io); !rewritten) return rewritten;
      // The rewrite renamed a new file over the path; the old descriptor would still point at the
      // replaced one.
      fd_or = open_file();
      if (!fd_or) return std::unexpected(fd_or.error());
      fd = *fd_or;
    } else if (last != '\n') {
      // The last message is whole but lacks its line feed; without this one the new message would
      // join it on the same line and spoil both.
      line.insert(line.begin(), '\n');
    }
  }
  // A file with a second name (a hard-linked backup of the data folder) is never appended to
  // through it: the messages and the new line go whole into a file of their own, renamed over
  // the name, and the other name keeps what it held.
  struct stat now {};
  // Asked again because fd may now be a different file from the one measured above.
  if (::fstat(fd, &now) != 0) return fail(common::last_os_error_text());
  if (now.st_nlink > 1) {
    ::close(fd);
    auto content = read_bounded(path, kMaxMessagesFileBytes);
    if (!content) return std::unexpected(errno_text(content.error()));
    // The line may already start with the line feed added above, so it is joined as it stands.
    content->append(line);
    return write_atomic(path, *content, io);
  }
  std::size_t written = 0;
  // A write may take only part of the line, so the rest is retried from where it stopped. If a
  // failure leaves a cut-off object behind, the next append finds that it does not parse and drops
  // it.
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno and would loop forever, hence the fixed text.
    if (n <= 0) return fail(n < 0 ? common::last_os_error_text() : std::string("failed to write whole buffer"));
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// With ids 1, 2 in the list and 2, 3 pending, the result is 1, the new 2, then 3: replaced
// messages keep their place. Appended ones are searched as well, so the last pending message of an
// id wins. Messages without an id share the null key and so match each other.
void merge_messages_by_id(Messages& list, const Messages& pending) {
  // Static, so that id_of can return a reference to it that outlives the call.
  static const Json kNull = nullptr;
  auto id_of = [](const Json& message) -> const Json& {
    if (message.is_object()) {
      const auto it = message.find("id");
      if (it != message.end()) return *it;
    }
    return kNull;
  };
  for (const auto& message : pending) {
    // Refers into pending, not list, so it stays valid when push_back moves the list's storage.
    const Json& id = id_of(message);
    bool replaced = false;
    for (auto& existing : list) {
      if (id_of(existing) == id) {
        existing = message;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(message);
  }
}

}  // namespace vellumo::core::threads
