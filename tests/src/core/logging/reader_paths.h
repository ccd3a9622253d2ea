// The outward paths a test drives a text through as the program does: the process logger with its
// one chain head, the MCP error-stream relay over a real pipe, and the line reader that the relay
// and the installer hand a stream to.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/async/runtime.h"
#include "common/text/line_assembler.h"
#include "common/unique_fd/unique_fd.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/log_snapshots/log_snapshots.h"
#include "src/core/logging/record_chain/record_chain.h"
#include "src/core/mcp/servers/mcp_servers.h"

namespace vellumo::core::logging::reader_paths {

// `text` with every `from` in it written as `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The lines of `text`, cut at each line feed (the last one after it, empty where the text ends with one).
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The process logger as the program builds it (one chain head, redacting every record whole, lines
// cut at `line_limit`), writing to a string, for as long as it lives.
class ChainedLog {
 public:
  explicit ChainedLog(std::size_t line_limit = 16384) : previous_(spdlog::default_logger()) {
    auto file = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    file->set_pattern("%v");
    auto chain = std::make_shared<RecordChain>(std::vector<spdlog::sink_ptr>{file}, line_limit);
    auto logger = std::make_shared<spdlog::logger>("app", chain);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ChainedLog(const ChainedLog&) = delete;
  ChainedLog& operator=(const ChainedLog&) = delete;
  ~ChainedLog() { spdlog::set_default_logger(previous_); }
  std::string text() {
    spdlog::default_logger()->flush();
    return text_.str();
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream text_;
};

// What the MCP error-stream relay logs for `written`, written into its pipe as fast as it reads.
inline std::string relayed(const std::string& written, std::size_t line_limit = 16384) {
  ChainedLog log(line_limit);
  common::async::Runtime runtime(1);
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < written.size()) {
      const auto n = ::write(fds[1], written.data() + done, written.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  runtime.block_on(mcp::relay_mcp_stderr(runtime.executor(), "s", common::UniqueFd(fds[0])));
  writer.join();
  return log.text();
}

// The text as a stream reader hands it on (the relay's and the installer's reader): read in two
// parts split at `split` (0: at once), each line redacted as a part of the stream.
inline std::string by_lines(std::string_view text, std::size_t split) {
  common::text::LineAssembler lines(&redact_secrets_in_part);
  std::string out;
  const auto add = [&](std::string_view line) { (out += redact_secrets_in_part(line)) += '\n'; };
  if (split > 0) lines.feed(text.substr(0, split), add);
  lines.feed(text.substr(split), add);
  lines.finish(add);
  return out;
}

// A matrix of reads: per row and path, how many reads there were and how many of them were sound.
struct Cell {
  std::size_t reads = 0;
  std::size_t sound = 0;
};
using CellMatrix = std::map<std::string, std::map<std::string, Cell>>;  // row -> path -> cell

// Prints the matrix, row by row, and expects every read of every cell sound.
inline void print_and_expect_sound(const CellMatrix& matrix) {
  for (const auto& [row, by_path] : matrix) {
    std::printf("  %s\n", row.c_str());
    for (const auto& [path, cell] : by_path) {
      std::printf("    %-40s %6zu/%-6zu sound\n", path.c_str(), cell.sound, cell.reads);
      EXPECT_EQ(cell.sound, cell.reads) << row << " / " << path;
    }
  }
}

// The pieces of 4 bytes of any of `secrets` that `out` holds.
inline std::vector<std::string> pieces_in(std::string_view out, std::initializer_list<std::string_view> secrets) {
  std::vector<std::string> found;
  for (const std::string_view secret : secrets) {
    for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 4)) != std::string_view::npos) found.emplace_back(secret.substr(at, 4));
    }
  }
  return found;
}

// The next start's snapshot tail of a companion log (the agent's SDK log, a file another program
// writes), in a folder of this test's own named after `stem`.
class SnapshotFolder {
 public:
  explicit SnapshotFolder(const std::string& stem)
      : root_(std::filesystem::path(::testing::TempDir()) / (stem + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root_ / "logs");
  }
  ~SnapshotFolder() { std::filesystem::remove_all(root_); }
  SnapshotFolder(const SnapshotFolder&) = delete;
  SnapshotFolder& operator=(const SnapshotFolder&) = delete;

  std::string tail_of(const std::string& text, std::size_t bytes) const {
    {
      std::ofstream out(root_ / "logs" / "openai-sdk.log", std::ios::binary | std::ios::trunc);
      out << text;
    }
    return log_snapshots::read_log_tails(root_, "1.0.0", bytes).openai_sdk_log.value_or("");
  }

 private:
  std::filesystem::path root_;
};

// Every path a text leaves the process by (the whole text's redaction and a part's, a report's,
// the process log's chain, the line reader at every split of the bytes, the MCP error-stream
// relay, the next start's snapshot of a companion log), each read handed to `judge(path, out)`.
// The row's own cells are counted here: a second redaction changes nothing, a JSON record
// (`json`) still parses, and for a secret that must go (`masked`) no log tail of any size shows
// it (`shows(out)`).
template <class Judge, class Shows>
void through_every_path(CellMatrix& matrix, const std::string& row, const std::string& text, bool json, bool masked,
                        const SnapshotFolder& snapshots, const Judge& judge, const Shows& shows) {
  const std::string once = redact_secrets(text);
  judge("whole text", once);
  {
    Cell& cell = matrix[row]["second redaction changes nothing"];
    ++cell.reads;
    if (redact_secrets(once) == once) {
      ++cell.sound;
    } else if (cell.reads - cell.sound <= 1) {
      ADD_FAILURE() << row << ": unstable\n  text: " << text << "\n  once: " << once << "\n  twice: " << redact_secrets(once);
    }
  }
  if (json) {
    Cell& cell = matrix[row]["JSON record still parses"];
    ++cell.reads;
    if (!nlohmann::json::parse(once, nullptr, false).is_discarded()) {
      ++cell.sound;
    } else {
      ADD_FAILURE() << row << ": no JSON after redaction\n  text: " << text << "\n  out:  " << once;
    }
  }
  judge("part", redact_secrets_in_part(text));
  judge("report's redaction", redact_for_report(text));
  {
    ChainedLog log;
    spdlog::warn("{}", text);
    judge("record chain", log.text());
  }
  for (std::size_t split = 0; split <= text.size(); ++split) judge("line reader, every split", by_lines(text, split));
  judge("error-stream relay", replaced(relayed(text + "\n"), "[mcp-stderr:s] ", ""));
  judge("next start's snapshot", snapshots.tail_of(text + "\n", 64 * 1024));
  // A log's tail at every size: no size shows the secret.
  if (masked) {
    const std::string logged = "server starting\n" + text + "\n";
    Cell& cell = matrix[row]["log tail, every size"];
    for (std::size_t size = 1; size <= logged.size(); ++size) {
      const std::string out = redacted_tail(logged, size).value_or("");
      ++cell.reads;
      if (!shows(out)) {
        ++cell.sound;
      } else if (cell.reads - cell.sound <= 2) {
        ADD_FAILURE() << row << " / log tail of " << size << "\n  text: " << logged << "\n  out:  " << out;
      }
    }
  }
}

// The lines a log's sink received, as they came (read while the logger writes on).
class SeenLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    seen_.append(message.payload.data(), message.payload.size());
    seen_ += '\n';
  }
  void flush_() override {}

 private:
  std::string seen_;
};

// The tests' model of a word that stands for a credential, as the redaction reads one after a
// header or a scheme: eight characters or more, holding a digit, a capital past its first
// character, or one of `+/=_-.~`.
inline bool model_reads_as_credential(std::string_view word) {
  if (word.size() < 8) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if ((c >= '0' && c <= '9') || (i > 0 && c >= 'A' && c <= 'Z') || std::string_view("+/=_-.~").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace vellumo::core::logging::reader_paths
