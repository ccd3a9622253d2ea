// A stand-in for Blender's command line. It reads "fake_blender.json" beside its own executable
// (its environment may be cleared, so nothing is passed through variables):
//   {
//     "version_output": "Blender 4.2.3\n",   // printed for --version
//     "exit_code": 0, "hang": false,         // for every run, unless a command's own entry says
//     "hang_on": ["install-file"],           // commands that never end
//     "slow_on": {"repo-list": 1500},        // commands that take this many milliseconds first
//     "repos": [{"module": "user_default", "name": "User Default", "directory": "/…",
//                "source": "USER", "url": "…"}],       // what repo-list prints
//     "repo_add": {"module": "…", "name": "…", "directory": "…", "source": "USER"},
//                                            // the repository repo-add creates (listed afterwards)
//     "install_file": {"unpack": true, "output": "…", "error_output": "…", "exit_code": 0,
//                      "unpack_on_attempt": 2,   // unpack the archive only from that attempt on
//                      "hang_from_attempt": 2,   // never end from that attempt on
//                      "unreadable_until_attempt": 2},  // "cannot open '<archive>'", exit 1, before it
//     "online_install": {"output": "…", "exit_code": 0}
//   }
// An install-file run with "unpack" extracts the archive into the directory of the repository
// named by "-r" and prints 'STATUS Installed "vellumo"'. State kept between runs (repositories
// added, install attempts) lives in "fake_blender_state.json".
// Every run appends one JSON line to "fake_blender.log" beside it: its arguments, its
// environment, its descriptor soft limit, and, when a signal ends it, that signal ("SIGTERM" is
// caught for this).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string g_folder;

std::string own_folder() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return ".";
  std::string path(buffer, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/'));
}

json read_json(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return json::object();
  json value = json::parse(text.str(), nullptr, false);
  return value.is_discarded() || !value.is_object() ? json::object() : value;
}

void write_json(const std::string& path, const json& value) { std::ofstream(path) << value.dump(); }

void append_log(const json& line) {
  std::ofstream out(g_folder + "/fake_blender.log", std::ios::app);
  out << line.dump() << "\n";
}

// The log's path, made before the handler is installed: the handler may only make calls that
// are safe in a signal handler (no allocation, no stdio).
std::string g_terminate_log;

void on_terminate(int) {
  static const char kLine[] = "{\"signal\":\"SIGTERM\"}\n";
  const int out = ::open(g_terminate_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out >= 0) {
    (void)!::write(out, kLine, sizeof(kLine) - 1);
    ::close(out);
  }
  _exit(143);
}

void print(const std::string& text, FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

json all_repositories(const json& steering, const json& state) {
  json repos = steering.value("repos", json::array());
  for (const auto& added : state.value("added_repos", json::array())) repos.push_back(added);
  return repos;
}

std::string repo_list_text(const json& repos) {
  std::string out;
  for (const auto& repo : repos) {
    out += repo.value("module", "") + ":\n";
    if (repo.contains("name")) out += "    name: \"" + repo.value("name", "") + "\"\n";
    if (repo.contains("directory")) out += "    directory: \"" + repo.value("directory", "") + "\"\n";
    if (repo.contains("url")) out += "    url: \"" + repo.value("url", "") + "\"\n";
    if (repo.contains("source")) out += "    source: \"" + repo.value("source", "") + "\"\n";
  }
  return out;
}

// Extracts the zip's regular files below `destination` (no absolute paths, no "..").
bool unpack(const std::string& archive_path, const fs::path& destination) {
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, archive_path.c_str(), 65536) != ARCHIVE_OK) {
    archive_read_free(reader);
    return false;
  }
  archive_entry* entry = nullptr;
  bool ok = true;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry);
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) continue;
    const fs::path target = destination / name;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(target);
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    char buffer[65536];
    for (la_ssize_t got; (got = archive_read_data(reader, buffer, sizeof buffer)) > 0;) out.write(buffer, got);
    ok = ok && static_cast<bool>(out);
  }
  archive_read_free(reader);
  return ok;
}

int install_file(const std::vector<std::string>& args, const json& steering, json& state) {
  const json behaviour = steering.value("install_file", json::object());
  const int attempt = state.value("install_attempts", 0) + 1;
  state["install_attempts"] = attempt;
  if (behaviour.contains("hang_from_attempt") && attempt >= behaviour.value("hang_from_attempt", 1)) {
    std::ofstream(g_folder + "/fake_blender_state.json") << state.dump();
    for (;;) pause();
  }
  std::string module;
  std::string archive_path = args.empty() ? std::string() : args.back();
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-r") module = args[i + 1];
  }
  if (attempt < behaviour.value("unreadable_until_attempt", 0)) {
    print("Error: cannot open '" + archive_path + "'\n", stderr);
    return 1;
  }
  if (behaviour.value("unpack", false) && attempt >= behaviour.value("unpack_on_attempt", 1)) {
    for (const auto& repo : all_repositories(steering, state)) {
      if (repo.value("module", "") != module || !repo.contains("directory")) continue;
      if (unpack(archive_path, repo.value("directory", ""))) print("STATUS Installed \"vellumo\"\n", stdout);
    }
  }
  print(behaviour.value("output", ""), stdout);
  print(behaviour.value("error_output", ""), stderr);
  return behaviour.value("exit_code", steering.value("exit_code", 0));
}

}  // namespace

int main(int argc, char** argv) {
  g_folder = own_folder();
  const json steering = read_json(g_folder + "/fake_blender.json");
  const std::string state_path = g_folder + "/fake_blender_state.json";
  json state = read_json(state_path);
  std::vector<std::string> args(argv + 1, argv + argc);
  json record;
  record["argv"] = args;
  record["env"] = json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) record["env"].push_back(*entry);
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) record["descriptor_soft_limit"] = limit.rlim_cur;
  append_log(record);
  g_terminate_log = g_folder + "/fake_blender.log";
  signal(SIGTERM, on_terminate);

  // The command word after "--command extension", or "--version", or none (a plain start).
  std::string command;
  if (args.size() == 1 && args[0] == "--version") command = "--version";
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "--command" && args[i + 1] == "extension") command = args[i + 2];
  }
  if (command == "--version") print(steering.value("version_output", "Blender 4.2.3\n"), stdout);
  bool hang = steering.value("hang", false);
  for (const auto& word : steering.value("hang_on", json::array())) hang = hang || word == command;
  if (hang) {
    for (;;) pause();
  }
  if (const auto slow = steering.value("slow_on", json::object()); slow.contains(command)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(slow[command].get<int>()));
  }

  int code = steering.value("exit_code", 0);
  if (command == "repo-list") {
    print(repo_list_text(all_repositories(steering, state)), stdout);
  } else if (command == "repo-add") {
    if (steering.contains("repo_add")) {
      if (!state.contains("added_repos")) state["added_repos"] = json::array();
      state["added_repos"].push_back(steering["repo_add"]);
      fs::create_directories(steering["repo_add"].value("directory", g_folder + "/added"));
    }
  } else if (command == "install-file") {
    code = install_file(args, steering, state);
  } else if (command == "install") {
    const json online = steering.value("online_install", json::object());
    print(online.value("output", ""), stdout);
    code = online.value("exit_code", code);
  }
  write_json(state_path, state);
  return code;
}
