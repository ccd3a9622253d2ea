// The fake MCP server: speaks MCP (JSON-RPC 2.0) on its standard streams, one JSON text per line,
// or, with "http": true, streamable HTTP on a loopback port it prints as "URL <url>" on its first
// output line. Its behaviour is steered by a JSON scenario given as the first argument:
//   "tools": ["echo", ...]       the tools listed (default: echo, slow, error, exit)
//   "page_size": N               tools per "tools/list" page (default: all on one page)
//   "stderr": "text"             written to standard error at start
//   "exit_at_start": code        exits at once with that code (after "stderr")
//   "kill_at_start": signal      ends itself at once with that signal (after "stderr")
//   "initialize_reply": kind     answers "initialize" wrongly and then nothing: "wrong_id" (an id
//                                no request has) or "too_deep" (a line nested 200 deep)
//   "exit_after_reply": code     exits with that code once "initialize" is answered
//   "stderr_burst": {"bytes": N, "secret": S}
//                                writes about N bytes of lines to standard error, S planted in
//                                each at a moving offset, in writes of varied sizes (once
//                                "initialize" is answered); then the line "burst done"
//   "long_lines": {"secret": S, "cuts": [C, ...], "shifts": [D, ...]}
//                                after the burst, one line per cut and shift in which S begins
//                                D bytes past byte C (in a URL's user-info); then "long lines done"
//   "silent_initialize": true    never answers "initialize"
//   "silent_list": true          never answers "tools/list"
//   "deaf": true                 ignores the end of its input and SIGTERM
//   "grandchild": true           starts a grandchild that holds standard error open and sleeps
//   "detached_grandchild": "path"
//                                before "stderr": starts a grandchild in a session of its own (out
//                                of the server's process group) that holds standard error open
//                                for at most 30 s, its pid written into this file
//   "record": "path"             appends every message it receives to this file, one per line
//   "ping_client": true          sends a "ping" request to the client after "initialized"
//   "sse_responses": true        (http) answers requests as an event stream
//   "close_delay_ms": N          waits N milliseconds after its input ends before it exits
// Tools: echo → text of its "text" argument; slow → waits "ms" milliseconds then answers "done";
// error → a JSON-RPC error -32000 "tool failed"; exit → the process exits with code 3 mid-call.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_server/fake_http_server.h"

namespace {

using nlohmann::json;

json g_scenario = json::object();
std::mutex g_out_mutex;
std::mutex g_record_mutex;

void record(const json& message) {
  auto path = g_scenario.find("record");
  if (path == g_scenario.end() || !path->is_string()) return;
  std::lock_guard lock(g_record_mutex);
  std::ofstream out(path->get<std::string>(), std::ios::app);
  out << message.dump() << "\n";
}

void write_line(const json& message) {
  std::lock_guard lock(g_out_mutex);
  std::string line = message.dump() + "\n";
  (void)!::write(1, line.data(), line.size());
}

json tool_names() {
  if (auto tools = g_scenario.find("tools"); tools != g_scenario.end()) return *tools;
  return json::array({"echo", "slow", "error", "exit"});
}

json tool_entry(const std::string& name) {
  return {{"name", name},
          {"description", "fake tool " + name},
          {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}};
}

json result_of(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
json error_of(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json text_result(const std::string& text) { return {{"content", json::array({{{"type", "text"}, {"text", text}}})}}; }

// The answer to one request; none when it is never answered.
std::optional<json> answer(const json& message) {
  const json id = message.value("id", json());
  const std::string method = message.value("method", "");
  const json params = message.value("params", json::object());
  if (method == "initialize") {
    if (g_scenario.value("silent_initialize", false)) return std::nullopt;
    const std::string wrong = g_scenario.value("initialize_reply", "");
    if (wrong == "wrong_id") return result_of(json(id.is_number() ? id.get<std::int64_t>() + 1000 : 1000), json::object());
    if (wrong == "too_deep") {
      std::lock_guard lock(g_out_mutex);
      const std::string line = std::string(200, '[') + std::string(200, ']') + "\n";
      (void)!::write(1, line.data(), line.size());
      return std::nullopt;
    }
    return result_of(id, {{"protocolVersion", "2025-03-26"},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.0.0"}}}});
  }
  if (method == "ping") return result_of(id, json::object());
  if (method == "tools/list") {
    if (g_scenario.value("silent_list", false)) return std::nullopt;
    const json names = tool_names();
    const std::size_t page_size = g_scenario.value("page_size", names.size() == 0 ? 1 : names.size());
    std::size_t start = 0;
    if (params.contains("cursor")) start = std::stoul(params["cursor"].get<std::string>());
    json tools = json::array();
    for (std::size_t i = start; i < names.size() && i < start + page_size; ++i) tools.push_back(tool_entry(names[i]));
    json result = {{"tools", tools}};
    if (start + page_size < names.size()) result["nextCursor"] = std::to_string(start + page_size);
    return result_of(id, result);
  }
  if (method == "tools/call") {
    const std::string name = params.value("name", "");
    const json arguments = params.value("arguments", json::object());
    if (name == "echo") return result_of(id, text_result(arguments.value("text", "")));
    if (name == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(arguments.value("ms", 1000)));
      return result_of(id, text_result("done"));
    }
    if (name == "error") return error_of(id, -32000, "tool failed");
    if (name == "exit") ::_exit(3);
    if (name == "ping") return result_of(id, text_result(g_scenario.value("ping_text", "pong")));
    return error_of(id, -32602, "Unknown tool: " + name);
  }
  return error_of(id, -32601, "Method not found");
}

// The burst of standard error lines, written in pieces of varied sizes with pauses between, so
// that the reader's reads split the lines everywhere.
void write_stderr_burst(const json& burst) {
  const std::size_t total = burst.value("bytes", std::size_t{190 * 1024});
  const std::string secret = burst.value("secret", "pw-burst");
  std::string text;
  for (std::size_t line = 0; text.size() < total; ++line) {
    text += "[" + std::to_string(line) + "] " + std::string(line % 211, 'f') + " connecting to postgres://app:" + secret +
            "@db:5432/prod" + (line % 3 == 0 ? "\r\n" : "\n");
  }
  static constexpr std::size_t kSizes[] = {1, 7, 64, 333, 1024, 4096, 5, 2047, 13, 8191};
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    const std::size_t size = std::min(kSizes[i % std::size(kSizes)], text.size() - at);
    (void)!::write(2, text.data() + at, size);
    at += size;
    if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  const std::string done = "burst done\n";
  (void)!::write(2, done.data(), done.size());
}

void write_long_lines(const json& spec) {
  const std::string secret = spec.value("secret", "pw-long");
  const std::string before = " https://svc:";
  for (const auto& cut : spec.value("cuts", json::array())) {
    for (const auto& shift : spec.value("shifts", json::array())) {
      const long at = cut.get<long>() + shift.get<long>();
      const std::string head = "long " + std::to_string(cut.get<long>()) + "/" + std::to_string(shift.get<long>());
      const long pad = at - static_cast<long>(head.size() + before.size());
      if (pad < 1) continue;
      const std::string line =
          head + std::string(static_cast<std::size_t>(pad), 'w') + before + secret + "@db.example/x?token=q" + secret + " end\n";
      (void)!::write(2, line.data(), line.size());
    }
  }
  const std::string done = "long lines done\n";
  (void)!::write(2, done.data(), done.size());
}

void start_grandchild() {
  if (::fork() == 0) {
    // Holds standard error (inherited) and lives on.
    for (;;) ::pause();
  }
}

void start_detached_grandchild(const std::string& pid_file) {
  if (::fork() == 0) {
    ::setsid();
    // Standard error alone stays open: the server's end of its output still ends the session.
    ::close(0);
    ::close(1);
    {
      std::ofstream out(pid_file + ".part");
      out << ::getpid() << "\n";
    }
    std::rename((pid_file + ".part").c_str(), pid_file.c_str());
    ::sleep(30);
    ::_exit(0);
  }
  // The pid is known before the server goes on.
  for (int i = 0; i < 2000 && ::access(pid_file.c_str(), F_OK) != 0; ++i) ::usleep(1000);
}

int serve_stdio() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) continue;
    record(message);
    if (!message.contains("method")) continue;  // answers to our own requests
    if (!message.contains("id")) {
      if (message["method"] == "notifications/initialized" && g_scenario.value("ping_client", false)) {
        write_line({{"jsonrpc", "2.0"}, {"id", "server-ping-1"}, {"method", "ping"}});
      }
      continue;
    }
    // Calls run on threads of their own so that a slow call does not hold up the others.
    std::thread([message] {
      if (auto reply = answer(message)) write_line(*reply);
      if (message["method"] == "initialize") {
        if (auto code = g_scenario.find("exit_after_reply"); code != g_scenario.end()) ::_exit(code->get<int>());
        if (auto burst = g_scenario.find("stderr_burst"); burst != g_scenario.end()) write_stderr_burst(*burst);
        if (auto lines = g_scenario.find("long_lines"); lines != g_scenario.end()) write_long_lines(*lines);
      }
    }).detach();
  }
  if (g_scenario.value("deaf", false)) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(g_scenario.value("close_delay_ms", 0)));
  // Calls may still be running on their detached threads, reading the scenario and writing
  // answers: the process ends here without destroying what they use (as a server ends with
  // its calls in flight), never by running the static destructors under them.
  ::_exit(0);
}

int serve_http() {
  using vellumo::tests::fakes::FakeHttpServer;
  using vellumo::tests::fakes::FakeRequest;
  using vellumo::tests::fakes::FakeResponse;
  const std::string session_id = "fake-session-1";
  FakeHttpServer server([&](const FakeRequest& request) {
    FakeResponse response;
    if (request.method == "DELETE") {
      record({{"http", "DELETE"}, {"session", request.headers.count("mcp-session-id") ? request.headers.at("mcp-session-id") : ""}});
      return response;
    }
    json message = json::parse(request.body, nullptr, false);
    if (message.is_discarded()) {
      response.status = 400;
      return response;
    }
    record(message);
    const bool initialize = message.value("method", "") == "initialize";
    if (!initialize) {
      auto session = request.headers.find("mcp-session-id");
      if (session == request.headers.end() || session->second != session_id) {
        response.status = 400;
        response.body = "missing session";
        return response;
      }
    }
    if (!message.contains("id")) {
      response.status = 202;
      response.reason = "Accepted";
      return response;
    }
    auto reply = answer(message);
    if (!reply) {
      std::this_thread::sleep_for(std::chrono::hours(1));
      return response;
    }
    if (initialize) response.headers["Mcp-Session-Id"] = session_id;
    if (g_scenario.value("sse_responses", false)) {
      response.headers["Content-Type"] = "text/event-stream";
      response.body = "event: message\ndata: " + reply->dump() + "\n\n";
    } else {
      response.headers["Content-Type"] = "application/json";
      response.body = reply->dump();
    }
    return response;
  });
  {
    std::lock_guard lock(g_out_mutex);
    const std::string line = "URL " + server.base_url() + "/mcp\n";
    (void)!::write(1, line.data(), line.size());
  }
  // Serves until its input ends.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    g_scenario = json::parse(argv[1], nullptr, false);
    if (g_scenario.is_discarded() || !g_scenario.is_object()) {
      std::fprintf(stderr, "fake_mcp_server: the scenario is not a JSON object\n");
      return 2;
    }
  }
  if (auto file = g_scenario.find("detached_grandchild"); file != g_scenario.end() && file->is_string()) {
    start_detached_grandchild(file->get<std::string>());
  }
  if (auto text = g_scenario.find("stderr"); text != g_scenario.end() && text->is_string()) {
    const std::string bytes = text->get<std::string>();
    (void)!::write(2, bytes.data(), bytes.size());
  }
  if (auto code = g_scenario.find("exit_at_start"); code != g_scenario.end()) return code->get<int>();
  if (auto number = g_scenario.find("kill_at_start"); number != g_scenario.end()) {
    ::signal(number->get<int>(), SIG_DFL);
    ::raise(number->get<int>());
  }
  if (g_scenario.value("deaf", false)) ::signal(SIGTERM, SIG_IGN);
  if (g_scenario.value("grandchild", false)) start_grandchild();
  if (g_scenario.value("http", false)) return serve_http();
  return serve_stdio();
}
