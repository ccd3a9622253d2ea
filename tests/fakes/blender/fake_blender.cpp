// A stand-in for Blender's command line. It reads "fake_blender.json" beside its own executable
// (its environment may be cleared, so nothing is passed through variables):
//   {"version_output": "Blender 4.2.3\n", "exit_code": 0, "hang": false}
// Every run appends one JSON line to "fake_blender.log" beside it: its arguments, its
// environment, and, when a signal ends it, that signal ("SIGTERM" is caught for this).
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string g_folder;

std::string own_folder() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return ".";
  std::string path(buffer, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/'));
}

void append_log(const nlohmann::json& line) {
  std::ofstream out(g_folder + "/fake_blender.log", std::ios::app);
  out << line.dump() << "\n";
}

void on_terminate(int) {
  static const char kLine[] = "{\"signal\":\"SIGTERM\"}\n";
  const std::string path = g_folder + "/fake_blender.log";
  FILE* out = std::fopen(path.c_str(), "a");
  if (out) {
    std::fwrite(kLine, 1, sizeof(kLine) - 1, out);
    std::fclose(out);
  }
  _exit(143);
}

}  // namespace

int main(int argc, char** argv) {
  g_folder = own_folder();
  nlohmann::json steering = nlohmann::json::object();
  {
    std::ifstream in(g_folder + "/fake_blender.json");
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) steering = nlohmann::json::parse(text.str(), nullptr, false);
    if (steering.is_discarded()) steering = nlohmann::json::object();
  }
  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = nlohmann::json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) record["env"].push_back(*entry);
  append_log(record);
  signal(SIGTERM, on_terminate);

  const bool version = argc == 2 && std::string(argv[1]) == "--version";
  if (version) {
    const std::string output = steering.value("version_output", "Blender 4.2.3\n");
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
  }
  if (steering.value("hang", false)) {
    for (;;) pause();
  }
  return steering.value("exit_code", 0);
}
