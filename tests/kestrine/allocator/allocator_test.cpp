#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef ALLOCATOR_PROBE_PATH
#error "ALLOCATOR_PROBE_PATH must name the probe program"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ProbeRun {
  std::map<std::string, std::string> facts;
  bool dump_exists = false;
};

// Runs the probe in a fresh folder with KESTRINE_ALLOCATOR set to `value`
// (unset when none) and the `extra` variables, and collects its report.
ProbeRun run_probe(const std::optional<std::string>& value, const std::vector<std::string>& extra = {}) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrine-alloc-XXXXXX";
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path dir(pattern);
  const fs::path out = dir / "report.txt";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("KESTRINE_ALLOCATOR=", 0) != 0 && entry.rfind("MIMALLOC_", 0) != 0) env.push_back(entry);
  }
  if (value) env.push_back("KESTRINE_ALLOCATOR=" + *value);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(ALLOCATOR_PROBE_PATH), nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, ALLOCATOR_PROBE_PATH, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ProbeRun run;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) run.facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  run.dump_exists = fs::exists(dir / "allocations.dmp");
  fs::remove_all(dir);
  return run;
}

TEST(ProgramAllocator, OneProcessPerSetting) {
  struct Case {
    std::optional<std::string> value;
    const char* allocator;
    bool tracking;
    const char* heap_box;
    const char* buffer;
  };
  const Case cases[] = {
      {std::nullopt, "general", false, "locked", "locked"},
      {"", "general", false, "locked", "locked"},
      {"fast", "general", false, "locked", "locked"},
      {"System", "general", false, "locked", "locked"},
      {"system", "system", false, "system", "none"},
      {"tracking", "general", true, "locked", "locked"},
      {"system,tracking", "system", true, "system", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "KESTRINE_ALLOCATOR=" + *c.value : "KESTRINE_ALLOCATOR unset");
    ProbeRun run = run_probe(c.value);
    EXPECT_EQ(run.facts["allocator"], c.allocator);
    // Freed memory stays committed a second, in either mode (C malloc is the
    // general-purpose allocator's in both).
    EXPECT_EQ(run.facts["decommit_delay"], "1000");
    EXPECT_EQ(run.facts["tracking"], c.tracking ? "1" : "0");
    EXPECT_EQ(run.facts["heap_box"], c.heap_box);
    EXPECT_EQ(run.facts["buffer"], c.buffer);
    EXPECT_EQ(run.facts["aligned"], "1");
    // Every block of every path is owned by the chosen heap, and a block that
    // is reallocated stays in it. C malloc stays the general-purpose one, so
    // the two modes really use two heaps.
    const std::string heap = c.allocator;
    EXPECT_EQ(run.facts["owner_new"], heap);
    EXPECT_EQ(run.facts["owner_aligned"], heap);
    EXPECT_EQ(run.facts["owner_realloc"], heap);
    EXPECT_EQ(run.facts["owner_heap_box"], std::string(c.heap_box) == "system" ? "system" : "general");
    EXPECT_EQ(run.facts["owner_malloc"], "general");
    EXPECT_EQ(run.facts["system_heap_is_libc"], "1");
    EXPECT_EQ(run.facts["vector"], "1");
    EXPECT_EQ(run.dump_exists, c.tracking);
    if (c.tracking) {
      // The dump is readable: whole 96-byte records, eight frames each, the
      // marker's allocation and its release.
      EXPECT_EQ(run.facts["dump_marker"], "1,1");
      EXPECT_EQ(run.facts["dump_records_whole"], "1");
      EXPECT_EQ(run.facts["dump_frames"], "1");
      // The locked heap records like the global entry points; the system
      // allocator object records nothing.
      EXPECT_EQ(run.facts["dump_heap_box"], std::string(c.heap_box) == "locked" ? "1" : "0");
    }
  }
}

// A delay set in the environment is the one used, the program's own only
// replaces the allocator's default.
TEST(ProgramAllocator, EnvironmentDecidesHowLongFreedMemoryStaysCommitted) {
  EXPECT_EQ(run_probe(std::nullopt, {"MIMALLOC_DECOMMIT_DELAY=40"}).facts["decommit_delay"], "40");
  EXPECT_EQ(run_probe("system", {"MIMALLOC_DECOMMIT_DELAY=0"}).facts["decommit_delay"], "0");
}

}  // namespace
