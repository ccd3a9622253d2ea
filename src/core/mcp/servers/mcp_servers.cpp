// Starting, supervising and stopping the MCP servers.
#include "src/core/mcp/servers/mcp_servers.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/async/race.h"
#include "common/async/runtime.h"
#include "common/async/task_set.h"
#include "common/async/timer.h"
#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/mcp/client/http_transport.h"
#include "src/core/mcp/client/stdio_transport.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"

extern char** environ;

namespace vellumo::core::mcp {

namespace {

using common::async::with_timeout;
namespace fs = std::filesystem;

constexpr std::string_view kStreamableClientName = "Tovra Streamable Client";
constexpr std::string_view kSseClientName = "Tovra SSE Client";
constexpr std::string_view kClientVersion = "0.0.1";

template <class T>
asio::awaitable<Bounded<T>> bounded(const common::Clock& clock, std::chrono::nanoseconds limit,
                                    asio::awaitable<std::expected<T, client::McpError>> op) {
  auto outcome = co_await with_timeout(clock, limit, std::move(op));
  if (!outcome) co_return Elapsed{};
  if (!*outcome) {
    // The error text is the server's own message (a remote server writes what it likes there):
    // redacted whole, once, before any answer or log quotes it.
    std::string text = logging::redact_secrets(outcome->error().text);
    co_return text;
  }
  co_return std::move(**outcome);
}

// The environment of a child: ours, with `additions` set over it in order.
platform::process::Environment child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  platform::process::Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : additions) {
    bool replaced = false;
    for (auto& [existing, existing_value] : env) {
      if (existing == name) {
        existing_value = value;
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(name, value);
  }
  return env;
}

// Reads a child's standard error after a failed start: at most 64 KiB, at most 2 s. The text is
// quoted as `quoted_failed_stderr` makes it: as a cut one unless the stream ended (a read that
// stopped at its bound or its time has halved its last line, and has not seen what the rest of
// the stream holds).
asio::awaitable<std::optional<std::string>> read_failed_child_stderr(const Runtime& rt, common::UniqueFd fd) {
  if (!fd) co_return std::string();
  platform::process::PipeReader reader(rt->services.executor, std::move(fd));
  std::string text;
  bool ended = false;
  const auto deadline = rt->services.clock->monotonic_now() + kStderrReadLimit;
  while (text.size() < kStderrReadMaxBytes) {
    const auto now = rt->services.clock->monotonic_now();
    if (now >= deadline) break;
    auto chunk = co_await with_timeout(*rt->services.clock, deadline - now, reader.read_chunk());
    if (!chunk) break;              // the limit passed (a grandchild may hold the stream)
    if (!*chunk) co_return std::nullopt;  // the read failed
    if ((*chunk)->empty()) {        // the end of the stream
      ended = true;
      break;
    }
    text.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  const bool cut = !ended;
  std::string_view read = text;
  if (cut) {
    // A character the read halved is no part of the text.
    std::size_t lead = read.size();
    while (lead > 0 && read.size() - lead < 3 && (static_cast<unsigned char>(read[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0 && !common::text::is_valid_utf8(read.substr(lead - 1))) read = read.substr(0, lead - 1);
  }
  if (!common::text::is_valid_utf8(read)) co_return std::nullopt;
  co_return quoted_failed_stderr(read, cut);
}

// The packages an entry names (its string arguments that are not flags, without a version).
std::vector<std::string> entry_packages(const McpServerEntry& entry) {
  std::vector<std::string> packages;
  for (const auto& arg : entry.args) {
    if (!arg.is_string()) continue;
    std::string text = arg.get<std::string>();
    if (text.empty() || text.front() == '-') continue;
    if (auto at = text.rfind('@'); at != std::string::npos && at > 0) text.resize(at);
    packages.push_back(std::move(text));
  }
  return packages;
}

asio::awaitable<void> register_session(const Runtime& rt, const std::string& name, SessionHandle handle) {
  SessionHandle replaced;
  {
    auto& servers = *rt->state->servers;
    auto guard = co_await servers.mutex.lock();
    auto& slot = servers.value[name];
    replaced = std::move(slot);
    slot = std::move(handle);
  }
  // The earlier session ends when its handle goes (outside the lock).
}

std::optional<std::uint16_t> browser_bridge_port(const std::string& name, const McpServerEntry& entry) {
  if (name != kBrowserServerName) return std::nullopt;
  auto port = entry.env.find(std::string(kBridgePortVariable));
  if (port == entry.env.end() || !port->second.is_string()) return std::nullopt;
  return parse_bridge_port(port->second.get_ref<const std::string&>());
}


// Sets the shutdown flag back when the routine ends in any way.
class ShutdownFlagGuard {
 public:
  explicit ShutdownFlagGuard(Runtime rt) : rt_(std::move(rt)) {}
  ShutdownFlagGuard(const ShutdownFlagGuard&) = delete;
  ShutdownFlagGuard& operator=(const ShutdownFlagGuard&) = delete;
  ~ShutdownFlagGuard() {
    auto flag = rt_->state->shutdown_in_progress;
    if (auto guard = flag->mutex.try_lock()) {
      flag->value = false;
      return;
    }
    asio::co_spawn(
        rt_->services.executor,
        [flag]() -> asio::awaitable<void> {
          auto guard = co_await flag->mutex.lock();
          flag->value = false;
        },
        asio::detached);
  }

 private:
  Runtime rt_;
};

// The handshake within what is left of the start's limit (all of it when none was spent).
asio::awaitable<std::expected<std::shared_ptr<client::McpSession>, client::McpError>> connect_within_limit(
    const Runtime& rt, std::unique_ptr<client::Transport> transport, std::optional<client::ClientInfo> info,
    std::chrono::nanoseconds limit = kInitializeLimit, std::shared_ptr<client::SetAsideNotes> notes = nullptr) {
  auto connect = client::McpSession::connect(rt->services.executor, std::move(transport), std::move(info), std::move(notes));
  auto outcome = co_await with_timeout(*rt->services.clock, limit, std::move(connect));
  if (!outcome) {
    co_return std::unexpected(client::McpError{client::McpError::Kind::timed_out,
                                               fmt::format("initialize not answered within {} seconds", kInitializeLimit.count()),
                                               std::nullopt});
  }
  co_return std::move(*outcome);
}

client::HttpTransportOptions remote_options(const Runtime& rt, const McpServerEntry& entry) {
  client::HttpTransportOptions options;
  options.url = *entry.url;
  options.clock = rt->services.clock;
  for (const auto& [name, value] : entry.headers) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (!client::is_valid_header_name(name) || !client::is_valid_header_value(text)) continue;
    options.headers.emplace_back(name, text);
  }
  if (entry.timeout) options.connect_timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*entry.timeout, 86400)));
  return options;
}

asio::awaitable<std::expected<void, std::string>> start_remote(const Runtime& rt, const std::string& name,
                                                               const McpServerEntry& entry, bool sse) {
  auto http = utils::http_client::HttpClient::create(rt->services.executor);
  auto options = remote_options(rt, entry);
  std::unique_ptr<client::Transport> transport;
  // One limit for the whole start: the stream's "endpoint" event and the handshake share it, so a
  // server that opens the stream and then says nothing cannot hold the start.
  const common::Clock& clock = *rt->services.clock;
  const auto deadline = clock.monotonic_now() + kInitializeLimit;
  if (sse) {
    auto start = client::start_sse_transport(rt->services.executor, http, options);
    auto bounded_start = co_await with_timeout(clock, kInitializeLimit, std::move(start));
    if (!bounded_start) {
      const std::string text = fmt::format("endpoint event not received within {} seconds", kInitializeLimit.count());
      spdlog::error("transport error: {}", text);
      co_return std::unexpected(fmt::format("Failed to start SSE transport: {}", text));
    }
    auto& started = *bounded_start;
    if (!started) {
      // What the transport says of the failed stream (it may quote the address or the server's
      // answer) is quoted only redacted whole.
      const std::string text = logging::redact_secrets(started.error().text);
      spdlog::error("transport error: {}", text);
      co_return std::unexpected(fmt::format("Failed to start SSE transport: {}", text));
    }
    transport = std::move(*started);
  } else {
    transport = client::make_streamable_http_transport(rt->services.executor, http, options);
  }
  client::ClientInfo info{std::string(sse ? kSseClientName : kStreamableClientName), std::string(kClientVersion)};
  const auto now = clock.monotonic_now();
  const std::chrono::nanoseconds left = deadline > now ? deadline - now : std::chrono::nanoseconds::zero();
  auto connect_within_limit_awaitable = connect_within_limit(rt, std::move(transport), std::move(info), left);
  auto session = co_await std::move(connect_within_limit_awaitable);
  if (!session) {
    // The server's error message for initialize is another program's text: redacted whole, once,
    // before it is quoted in the log or the answer.
    const std::string text = logging::redact_secrets(session.error().text);
    spdlog::error("client error: {}", text);
    spdlog::error("Failed to connect to server: {}", text);
    co_return std::unexpected(fmt::format("Failed to connect to server: {}", text));
  }
  spdlog::info("Connected to server: {}", (*session)->server_info().dump());
  auto handle = std::make_shared<McpServerSession>();
  handle->kind = McpServerSession::Kind::with_client_info;
  handle->session = std::move(*session);
  auto register_session_awaitable = register_session(rt, name, std::move(handle));
  co_await std::move(register_session_awaitable);
  emit_mcp_update(rt->services.emit, name);
  co_return std::expected<void, std::string>{};
}

}  // namespace

// What a failed start quotes of a server's standard error: the text redacted whole (a YAML alias
// under a secret key masks its anchor's value wherever it stands), then its lines through the
// line assembler (each redacted whole, a private key over several lines as one), and, when the
// read stopped at its bound, the unfinished last line as a cut one; only then cut to the bound.
// A read that stopped at its bound leaves the rest of the stream unseen, where an alias may
// stand: the value under every anchor is masked then.
std::string quoted_failed_stderr(std::string_view text, bool cut) {
  const auto redact_line = cut ? &logging::redact_secrets_in_part : &logging::redact_secrets;
  common::text::LineAssembler lines(redact_line, kStderrReadMaxBytes);
  std::string quoted;
  const auto add = [&](std::string_view line) {
    quoted += redact_line(line);
    quoted += '\n';
  };
  const std::string whole = logging::redact_secrets(text);
  lines.feed(whole, add);
  lines.finish(add, cut);
  // Each line as it ended: with its line feed, the last one without when it had none.
  if (!quoted.empty() && !text.ends_with('\n')) quoted.pop_back();
  if (quoted.size() > kStderrReadMaxBytes) {
    std::size_t end = kStderrReadMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(quoted[end]) & 0xC0) == 0x80) --end;
    quoted.resize(end);
  }
  return quoted;
}

// Copies a server's standard error to the log, line by line, until the stream ends: a line is
// logged once it is whole, however the reads split it (a line longer than the assembler's bound
// is redacted whole and logged in parts; a private key over several lines is redacted as one),
// so that the log's redaction sees each line as the server wrote it; a line is logged before the
// lines after it are read, so the value under every YAML anchor is masked (an alias under a
// secret key, "password: *pw", may follow). A line that is not UTF-8, or
// holds only white space, is not logged. After 1 MiB per start the lines are no longer logged
// (once said), but the stream is still drained. A quoted scalar left open under a secret key is
// held up to its closing quote only while the stream writes on: quiet for
// `kStderrQuoteLapse` (on `clock`), its held lines are logged masked and the lines after are
// read as new ones. Lines held for a secret form written over lines, its secret not yet written
// ("machine h", "Authorization: Bearer"), are held so too: quiet as long, they are logged
// redacted as one, and the lines after them are redacted behind the form's context.
asio::awaitable<void> relay_mcp_stderr(asio::any_io_executor executor, std::string name, common::UniqueFd fd,
                                       const common::Clock& clock) {
  platform::process::PipeReader reader(executor, std::move(fd));
  common::text::LineAssembler lines(&logging::redact_secrets_in_part);
  std::size_t logged = 0;
  bool dropped = false;
  const auto log_line = [&](std::string_view line) {
    if (common::text::trim(line).empty() || !common::text::is_valid_utf8(line)) return;
    if (logged < kStderrLogMaxBytes) {
      logged += line.size();
      // The log's own redaction reads the record whole; the anchors are this reader's to mask.
      spdlog::warn("[mcp-stderr:{}] {}", name, logging::mask_anchored_values(line));
    } else if (!dropped) {
      dropped = true;
      spdlog::warn("[mcp-stderr:{}] further output dropped", name);
    }
  };
  for (;;) {
    std::expected<std::vector<std::uint8_t>, std::error_code> chunk;
    if (lines.holding_quote() || lines.holding_open_form()) {
      // The read is named first: no temporary is built inside the co_await operand.
      auto read = reader.read_chunk();
      auto timed_read = common::async::with_timeout(clock, kStderrQuoteLapse, std::move(read));
      auto timed = co_await std::move(timed_read);
      if (!timed) {
        lines.lapse_held_quote(log_line);
        lines.lapse_open_form(log_line);
        continue;
      }
      chunk = std::move(*timed);
    } else {
      chunk = co_await reader.read_chunk();
    }
    if (!chunk || chunk->empty()) break;
    lines.feed(std::string_view(reinterpret_cast<const char*>(chunk->data()), chunk->size()), log_line);
  }
  lines.finish(log_line);
}

ChildLaunch plan_child_launch(const McpServerEntry& entry, const fs::path& runtime_folder, const fs::path& data_folder) {
  ChildLaunch launch;
  launch.program = entry.command;
  auto runtime_present = [&](const char* name) {
    std::error_code error;
    return fs::is_regular_file(runtime_folder / name, error);
  };
  if (entry.command == "npx" && runtime_present("bun")) {
    launch.program = (runtime_folder / "bun").string();
    launch.args.push_back("x");
    launch.env.emplace_back("BUN_INSTALL", (data_folder / ".npx").string());
  } else if (entry.command == "uvx" && runtime_present("uv")) {
    launch.program = (runtime_folder / "uv").string();
    launch.args.push_back("tool");
    launch.args.push_back("run");
    launch.env.emplace_back("UV_CACHE_DIR", (data_folder / ".uvx").string());
  }
  for (const auto& arg : entry.args) {
    if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
  }
  for (const auto& [name, value] : entry.env) {
    if (value.is_string()) launch.env.emplace_back(name, value.get<std::string>());
  }
  return launch;
}

asio::awaitable<SessionHandle> take_session(const Runtime& rt, const std::string& name) {
  auto& servers = *rt->state->servers;
  auto guard = co_await servers.mutex.lock();
  auto it = servers.value.find(name);
  co_return it == servers.value.end() ? nullptr : it->second;
}

asio::awaitable<std::chrono::seconds> tool_call_timeout(Runtime rt) {
  McpSettings settings;
  {
    auto guard = co_await rt->state->settings->mutex.lock();
    settings = rt->state->settings->value;
  }
  co_return effective_tool_call_timeout(settings);
}

asio::awaitable<Bounded<std::vector<nlohmann::json>>> list_tools_within(const Runtime& rt, SessionHandle session,
                                                                         std::chrono::nanoseconds limit) {
  co_return co_await bounded(*rt->services.clock, limit, session->session->list_tools());
}

asio::awaitable<Bounded<nlohmann::json>> call_tool_within(const Runtime& rt, SessionHandle session, std::string tool,
                                                          std::optional<nlohmann::json> arguments,
                                                          std::chrono::nanoseconds limit) {
  auto call_tool_awaitable = session->session->call_tool(std::move(tool), std::move(arguments));
  co_return co_await bounded(*rt->services.clock, limit, std::move(call_tool_awaitable));
}

asio::awaitable<bool> close_session(const Runtime& rt, SessionHandle handle, std::chrono::nanoseconds limit) {
  const auto& clock = *rt->services.clock;
  if (!handle->child) {
    auto closed = co_await with_timeout(clock, limit, handle->session->cancel());
    co_return closed.has_value();
  }
  // A child: its calls fail and its input closes; SIGTERM to its group at half the limit.
  handle->session->abandon();
  auto child = handle->child;
  const auto half = limit / 2;
  auto exited = co_await with_timeout(clock, half, child->async_wait());
  if (!exited && child->try_wait() == std::nullopt) {
    // The group id is the child's pid, pinned while the child is not reaped.
    ::kill(-static_cast<pid_t>(child->pid()), SIGTERM);
    exited = co_await with_timeout(clock, limit - half, child->async_wait());
  }
  // Nothing of the group outlives the stop.
  child->close_job();
  co_return exited.has_value();
}

std::string failed_start_reason(const client::McpError& error, const std::optional<platform::process::ExitStatus>& exited,
                                const std::optional<std::string>& set_aside) {
  std::string reason;
  // The limit passed first: an exit after it is the server reading the end of its input the
  // time-out closed, not why the start failed.
  if (error.kind == client::McpError::Kind::timed_out) {
    reason = error.text;
  } else if (exited && exited->signal) {
    reason = fmt::format("the server was ended by signal {} before answering initialize", *exited->signal);
  } else if (exited) {
    reason = fmt::format("the server exited with status {} before answering initialize", exited->code.value_or(-1));
  } else if (error.kind == client::McpError::Kind::transport_closed) {
    reason = "the server closed its output before answering initialize";
  } else if (error.kind == client::McpError::Kind::rpc || error.kind == client::McpError::Kind::protocol) {
    reason = "initialize failed: " + error.text;
  } else {
    reason = error.text;
  }
  if (set_aside) reason += "; the server sent " + *set_aside;
  return reason;
}

asio::awaitable<std::expected<void, std::string>> start_mcp_server(Runtime rt, std::string name, nlohmann::json config) {
  auto data_folder = rt->services.data_folder ? rt->services.data_folder() : std::unexpected(std::string("no data folder"));
  if (!data_folder) co_return std::unexpected(fmt::format("Failed to get data folder: {}", data_folder.error()));
  auto entry = extract_command_args(config);
  if (!entry) co_return std::unexpected(fmt::format("Failed to extract command args from config for {}", name));
  if (entry->type == std::optional<std::string>("http") && entry->url) co_return co_await start_remote(rt, name, *entry, false);
  if (entry->type == std::optional<std::string>("sse") && entry->url) co_return co_await start_remote(rt, name, *entry, true);

  // A child process.
  const auto bridge_port = browser_bridge_port(name, *entry);
  if (bridge_port && rt->services.ports.is_port_available && !rt->services.ports.is_port_available(*bridge_port)) {
    spdlog::warn("Port {} occupied, attempting cleanup", *bridge_port);
    auto packages = entry_packages(*entry);
    auto cleanup_mcp_port_awaitable = cleanup_mcp_port(rt, *bridge_port, std::move(packages));
    auto cleaned = co_await std::move(cleanup_mcp_port_awaitable);
    if (!cleaned) co_return std::unexpected(cleaned.error());
    if (!*cleaned) {
      co_return std::unexpected(fmt::format(
          "Port {} is already in use. Please close the application using this port or restart Tovra.", *bridge_port));
    }
    spdlog::info("Cleaned up orphaned process on port {}", *bridge_port);
  }
  const ChildLaunch launch = plan_child_launch(*entry, rt->services.runtime_folder, *data_folder);
  platform::process::ChildSpec spec;
  spec.program = launch.program;
  spec.args = launch.args;
  spec.env = child_environment(launch.env);
  spec.stdin_mode = platform::process::StdioMode::pipe;
  spec.stdout_mode = platform::process::StdioMode::pipe;
  spec.stderr_mode = platform::process::StdioMode::pipe;
  spec.containment = platform::process::Containment::group;
  auto spawn_job = [spec]() { return platform::process::spawn_child(spec); };
  auto blocking = common::async::run_blocking(std::move(spawn_job));
  auto spawned = co_await std::move(blocking);
  if (!spawned) {
    spdlog::error("Failed to run command {}: {}", name, spawned.error().text);
    co_return std::unexpected(fmt::format("Failed to run command {}: {}", name, spawned.error().text));
  }
  auto child = std::make_shared<platform::process::ChildProcess>(std::move(spawned->process));
  const std::uint32_t pid = child->pid();
  spdlog::info("MCP server {} spawned with PID {}", name, pid);
  {
    std::lock_guard lock(rt->state->children_mutex);
    std::erase_if(rt->state->children, [](const auto& item) { return item.second.expired(); });
    rt->state->children[pid] = child;
  }
  {
    auto guard = co_await rt->state->server_pids->mutex.lock();
    rt->state->server_pids->value[name] = pid;
  }
  auto notes = std::make_shared<client::SetAsideNotes>();
  auto transport = std::make_unique<client::StdioTransport>(rt->services.executor, std::move(spawned->stdin_pipe),
                                                            std::move(spawned->stdout_pipe));
  transport->set_notes(notes);
  auto connect_within_limit_awaitable = connect_within_limit(rt, std::move(transport), std::nullopt, kInitializeLimit,
                                                             notes);
  auto session = co_await std::move(connect_within_limit_awaitable);
  if (!session) {
    // Whether the server ended by itself, and how: a closed output is the end of its process,
    // waited for a moment.
    std::optional<platform::process::ExitStatus> exited = child->try_wait();
    if (!exited && session.error().kind == client::McpError::Kind::transport_closed) {
      auto wait = child->async_wait();
      auto waited = co_await with_timeout(*rt->services.clock, kExitStatusWait, std::move(wait));
      if (waited) exited = *waited;
    }
    // The group goes first, so that a grandchild holding the stream cannot keep the read open.
    child->close_job();
    auto read_failed_child_stderr_awaitable = read_failed_child_stderr(rt, std::move(spawned->stderr_pipe));
    auto text = co_await std::move(read_failed_child_stderr_awaitable);
    std::string message;
    if (!text) {
      message = fmt::format("Failed to read MCP server {} stderr", name);
    } else {
      // What the server wrote, or why the start failed when it wrote nothing; redacted whole.
      const std::string reason =
          common::text::trim(*text).empty() ? failed_start_reason(session.error(), exited, notes->last()) : *text;
      message = fmt::format("Failed to start MCP server {}: {}", name, logging::redact_secrets(reason));
    }
    spdlog::error("{}", message);
    co_return std::unexpected(message);
  }
  asio::co_spawn(rt->services.executor,
                 relay_mcp_stderr(rt->services.executor, name, std::move(spawned->stderr_pipe), *rt->services.clock),
                 asio::detached);
  spdlog::trace("Server {} initialize answer: {}", name, (*session)->server_info().dump());
  auto handle = std::make_shared<McpServerSession>();
  handle->kind = McpServerSession::Kind::plain;
  handle->session = std::move(*session);
  handle->child = child;
  auto register_session_awaitable = register_session(rt, name, handle);
  co_await std::move(register_session_awaitable);
  handle.reset();
  spdlog::info("Server {} started successfully.", name);

  co_await common::async::sleep_for(*rt->services.clock, kPauseAfterRegistering);
  if (!co_await take_session(rt, name)) {
    co_return std::unexpected(fmt::format("MCP server {} quit immediately after starting", name));
  }
  for (int attempt = 1; attempt <= kVerifyAttempts; ++attempt) {
    auto current = co_await take_session(rt, name);
    if (!current) {
      spdlog::info("MCP server {} was removed during tools/list verification; skipping", name);
      co_return std::expected<void, std::string>{};
    }
    auto list_tools_within_awaitable = list_tools_within(rt, current, kVerifyListLimit);
    auto listed = co_await std::move(list_tools_within_awaitable);
    if (std::holds_alternative<std::vector<nlohmann::json>>(listed)) {
      spdlog::info("MCP server {} tools/list verified on attempt {}", name, attempt);
      break;
    }
    if (auto* error = std::get_if<std::string>(&listed)) {
      spdlog::warn("MCP server {} tools/list failed on attempt {}/{}: {}", name, attempt, kVerifyAttempts, *error);
    } else {
      spdlog::warn("MCP server {} tools/list timed out on attempt {}/{}", name, attempt, kVerifyAttempts);
    }
    if (attempt < kVerifyAttempts) co_await common::async::sleep_for(*rt->services.clock, kVerifyPause);
  }
  if (bridge_port) {
    if (auto created = create_mcp_lock_file(rt, *bridge_port, name); !created) {
      spdlog::warn("Failed to create lock file for port {}: {}", *bridge_port, created.error());
    }
  }
  emit_mcp_update(rt->services.emit, name);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> start_mcp_server_with_monitor(Runtime rt, std::string name,
                                                                                nlohmann::json config) {
  {
    auto guard = co_await rt->state->active_servers->mutex.lock();
    rt->state->active_servers->value[name] = config;
  }
  spdlog::info("Starting MCP server {} (Initial attempt)", name);
  auto start_mcp_server_awaitable = start_mcp_server(rt, name, config);
  auto started = co_await std::move(start_mcp_server_awaitable);
  if (!started) {
    spdlog::error("Failed to start MCP server {} on first attempt: {}", name, started.error());
    co_return std::unexpected(started.error());
  }
  spdlog::info("MCP server {} started successfully", name);
  common::async::CancelScope scope;
  asio::co_spawn(
      rt->services.executor,
      [rt, name, config, scope]() -> asio::awaitable<void> {
        auto run_awaitable = scope.run(monitor_mcp_server(rt, name, config));
        (void)co_await std::move(run_awaitable);
      },
      asio::detached);
  {
    auto guard = co_await rt->state->monitor_tasks->mutex.lock();
    rt->state->monitor_tasks->value[name] = scope;
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> monitor_mcp_server(Runtime rt, std::string name, nlohmann::json config) {
  const auto& clock = *rt->services.clock;
  auto& st = *rt->state;
  auto shutting_down = [&]() -> asio::awaitable<bool> {
    auto guard = co_await st.shutdown_in_progress->mutex.lock();
    co_return st.shutdown_in_progress->value;
  };
  auto is_active = [&]() -> asio::awaitable<bool> {
    auto guard = co_await st.active_servers->mutex.lock();
    co_return st.active_servers->value.contains(name);
  };
  spdlog::info("Monitoring MCP server {} health", name);
  std::uint32_t attempt = 0;
  for (;;) {
    if (co_await st.reconnect_signal.wait_for(clock, kHealthInterval)) {
      spdlog::info("MCP server {} monitor received reconnect signal", name);
    }
    if (co_await shutting_down()) {
      spdlog::info("MCP server {} monitor shutting down (shutdown flag)", name);
      co_return;
    }
    auto session = co_await take_session(rt, name);
    if (session) {
      auto list_tools_within_awaitable = list_tools_within(rt, session, kHealthListLimit);
      auto listed = co_await std::move(list_tools_within_awaitable);
      if (std::holds_alternative<std::vector<nlohmann::json>>(listed)) {
        attempt = 0;
        continue;
      }
      if (auto* error = std::get_if<std::string>(&listed)) {
        spdlog::warn("MCP server {} health check failed: {}", name, *error);
      } else {
        spdlog::warn("MCP server {} health check timed out", name);
      }
    } else if (!co_await is_active()) {
      spdlog::info("MCP server {} removed and deactivated, stopping monitor", name);
      co_return;
    } else {
      spdlog::info("MCP server {} entry missing but still active, will reconnect", name);
    }
    spdlog::error("MCP server {} failed health check, attempting auto-reconnect", name);
    SessionHandle removed;
    {
      auto guard = co_await st.servers->mutex.lock();
      if (auto it = st.servers->value.find(name); it != st.servers->value.end()) {
        removed = std::move(it->second);
        st.servers->value.erase(it);
      }
    }
    if (removed) {
      auto close_session_awaitable = close_session(rt, std::move(removed), kHealthListLimit);
      (void)co_await std::move(close_session_awaitable);
    }
    {
      auto guard = co_await st.server_pids->mutex.lock();
      st.server_pids->value.erase(name);
    }
    emit_mcp_update(rt->services.emit, name);
    attempt = attempt == UINT32_MAX ? attempt : attempt + 1;
    McpSettings settings;
    {
      auto guard = co_await st.settings->mutex.lock();
      settings = st.settings->value;
    }
    const std::uint64_t delay = reconnect_delay_ms(settings, attempt);
    spdlog::info("MCP server {} reconnect attempt {} in {}ms", name, attempt, delay);
    co_await common::async::sleep_for(clock, std::chrono::milliseconds(std::min<std::uint64_t>(delay, 86'400'000ull)));
    if (co_await shutting_down()) {
      spdlog::info("MCP server {} monitor shutting down before reconnect", name);
      co_return;
    }
    if (!co_await is_active()) {
      spdlog::info("MCP server {} was deactivated, stopping monitor", name);
      co_return;
    }
    auto start_mcp_server_awaitable = start_mcp_server(rt, name, config);
    auto started = co_await std::move(start_mcp_server_awaitable);
    if (started) {
      spdlog::info("MCP server {} reconnected successfully", name);
      attempt = 0;
      emit_mcp_update(rt->services.emit, name);
    } else {
      spdlog::error("MCP server {} reconnect attempt {} failed: {}", name, attempt, started.error());
    }
  }
}

ShutdownLimits shutdown_limits(ShutdownContext context) {
  using std::chrono::milliseconds;
  switch (context) {
    case ShutdownContext::AppExit:
      return {milliseconds(500), milliseconds(1500)};
    case ShutdownContext::ManualRestart:
      return {milliseconds(2000), milliseconds(5000)};
    case ShutdownContext::FactoryReset:
      break;
  }
  return {milliseconds(5000), milliseconds(10000)};
}

asio::awaitable<void> shutdown_mcp_servers(Runtime rt, ShutdownContext context) {
  auto& st = *rt->state;
  const auto& clock = *rt->services.clock;
  {
    auto guard = co_await st.shutdown_in_progress->mutex.lock();
    if (st.shutdown_in_progress->value) co_return;
    st.shutdown_in_progress->value = true;
  }
  ShutdownFlagGuard flag_guard(rt);
  {
    auto guard = co_await st.monitor_tasks->mutex.lock();
    for (auto& [name, scope] : st.monitor_tasks->value) scope.cancel();
    st.monitor_tasks->value.clear();
  }
  co_await common::async::sleep_for(clock, kPauseAfterMonitorsAborted);
  std::map<std::string, std::uint32_t> pids;
  {
    auto guard = co_await st.server_pids->mutex.lock();
    pids = st.server_pids->value;
  }
  struct StopRecord {
    std::string name;
    SessionHandle session;
    std::optional<std::uint16_t> bridge_port;
  };
  std::vector<StopRecord> records;
  {
    auto guard = co_await st.servers->mutex.lock();
    for (auto& [name, session] : st.servers->value) {
      StopRecord record{name, std::move(session), std::nullopt};
      if (name == kBrowserServerName) {
        auto active = co_await st.active_servers->mutex.lock();
        if (auto it = st.active_servers->value.find(name); it != st.active_servers->value.end()) {
          record.bridge_port = entry_bridge_port(it->second);
        }
      }
      records.push_back(std::move(record));
    }
    st.servers->value.clear();
  }
  if (records.empty()) co_return;
  const ShutdownLimits limits = shutdown_limits(context);
  std::vector<std::string> names;
  // Each stop reports through its own slot; a stop that has not reported counts as failed.
  auto results = std::make_shared<std::vector<std::optional<bool>>>(records.size());
  auto results_mutex = std::make_shared<std::mutex>();
  common::async::TaskSet stops(rt->services.executor);
  for (std::size_t i = 0; i < records.size(); ++i) {
    names.push_back(records[i].name);
    stops.spawn([](Runtime rt, StopRecord record, std::chrono::milliseconds limit, std::size_t index,
                   std::shared_ptr<std::vector<std::optional<bool>>> results,
                   std::shared_ptr<std::mutex> results_mutex) -> asio::awaitable<void> {
      auto close_session_awaitable = close_session(rt, std::move(record.session), limit);
      const bool stopped = co_await std::move(close_session_awaitable);
      if (record.bridge_port) {
        if (stopped) co_await common::async::sleep_for(*rt->services.clock, kPauseBeforeLockDelete);
        (void)delete_mcp_lock_file(rt, *record.bridge_port);
      }
      std::lock_guard lock(*results_mutex);
      (*results)[index] = stopped;
    }(rt, std::move(records[i]), limits.per_server, i, results, results_mutex));
  }
  auto joined = co_await with_timeout(clock, limits.overall, stops.join());
  std::vector<std::string> kill_list;
  if (!joined) {
    spdlog::warn("MCP shutdown timed out, will force-kill remaining processes");
    kill_list = names;
  } else {
    std::lock_guard lock(*results_mutex);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((*results)[i] == std::optional<bool>(false)) kill_list.push_back(names[i]);
    }
  }
  for (const auto& name : kill_list) {
    auto pid = pids.find(name);
    if (pid == pids.end()) continue;
    spdlog::warn("Force-killing MCP server {} (PID {})", name, pid->second);
    auto kill_process_tree_awaitable = kill_process_tree(rt, pid->second);
    if (auto killed = co_await std::move(kill_process_tree_awaitable); !killed) {
      spdlog::error("Failed to force-kill PID {}: {}", pid->second, killed.error());
    }
  }
  {
    auto guard = co_await st.server_pids->mutex.lock();
    for (const auto& name : names) st.server_pids->value.erase(name);
  }
  co_await common::async::sleep_for(clock, kPauseAfterShutdown);
}

asio::awaitable<std::expected<void, std::string>> kill_process_tree(Runtime rt, std::uint32_t pid) {
  std::shared_ptr<platform::process::ChildProcess> child;
  bool known = false;
  {
    std::lock_guard lock(rt->state->children_mutex);
    if (auto it = rt->state->children.find(pid); it != rt->state->children.end()) {
      known = true;
      child = it->second.lock();
    }
  }
  // A child whose last handle has gone was killed with its group then.
  if (!child && known) co_return std::expected<void, std::string>{};
  if (!child) co_return std::unexpected(fmt::format("taskkill failed: no running MCP server process with PID {}", pid));
  child->close_job();
  (void)co_await with_timeout(*rt->services.clock, kKillWaitLimit, child->async_wait());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> restart_mcp_servers(Runtime rt) {
  auto shutdown_mcp_servers_awaitable = shutdown_mcp_servers(rt, ShutdownContext::ManualRestart);
  co_await std::move(shutdown_mcp_servers_awaitable);
  {
    auto guard = co_await rt->state->active_servers->mutex.lock();
    spdlog::info("Restarting {} previously active MCP servers", rt->state->active_servers->value.size());
    for (const auto& [name, config] : rt->state->active_servers->value) {
      spdlog::info("Restarting MCP server: {}", name);
      asio::co_spawn(
          rt->services.executor,
          [rt, name, config]() -> asio::awaitable<void> { auto start_mcp_server_with_monitor_awaitable = start_mcp_server_with_monitor(rt, name, config); (void)co_await std::move(start_mcp_server_with_monitor_awaitable); },
          asio::detached);
    }
  }
  if (rt->services.emit) {
    if (auto emitted = rt->services.emit(kMcpUpdateEvent, "MCP servers updated"); !emitted) {
      co_return std::unexpected(fmt::format("Failed to emit event: {}", emitted.error()));
    }
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> cleanup_mcp_on_exit(Runtime rt) {
  auto shutdown_mcp_servers_awaitable = shutdown_mcp_servers(rt, ShutdownContext::AppExit);
  co_await std::move(shutdown_mcp_servers_awaitable);
  {
    auto guard = co_await rt->state->active_servers->mutex.lock();
    rt->state->active_servers->value.clear();
  }
  (void)cleanup_own_mcp_lock_files(rt);
}

asio::awaitable<void> stop_mcp_for_factory_reset(Runtime rt) {
  auto shutdown_mcp_servers_awaitable = shutdown_mcp_servers(rt, ShutdownContext::FactoryReset);
  co_await std::move(shutdown_mcp_servers_awaitable);
  {
    auto guard = co_await rt->state->active_servers->mutex.lock();
    rt->state->active_servers->value.clear();
  }
  if (rt->services.emit) (void)rt->services.emit(kMcpUpdateEvent, "MCP servers updated");
}

}  // namespace vellumo::core::mcp
