/*
 * Checks which targets may be handed to the desktop's opener and how the hand-over happens,
 * without starting the real one. The opener is found through PATH, so two tests point PATH at a
 * folder of their own, make the call and put the old value back before any assertion can return
 * early. PATH is shared by the whole process.
 */
#include "platform/process/desktop_open.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vellumo::platform::process {
namespace {

namespace fs = std::filesystem;

TEST(DesktopOpen, TargetsTheHandlerMayBeGiven) {
  struct Case {
    const char* name;
    std::string target;
    bool accepted;
  };
  const Case cases[] = {
      {"an address", "https://example.com/a?b=c#d", true},
      {"a mail address", "mailto:someone@example.com", true},
      {"an absolute path", "/home/user/file name.mcpb", true},
      {"shell characters are plain bytes", "https://x/$(touch y);`z`|&", true},
      {"empty", "", false},
      {"an option", "--help", false},
      {"a newline", "https://x/\nrm", false},
      {"a NUL byte", std::string("https://x/\0y", 11), false},
      {"DEL", "https://x/\x7f", false},
      {"at the limit", std::string(kDesktopOpenTargetLimit, 'a'), true},
      {"over the limit", std::string(kDesktopOpenTargetLimit + 1, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_desktop_open_target(c.target).has_value(), c.accepted) << c.name;
}

// A stand-in "xdg-open" on PATH records the arguments it was given, one per line.
TEST(DesktopOpen, TheHandlerGetsTheTargetAsItsOneArgumentWithoutAShell) {
  const fs::path folder = fs::temp_directory_path() / ("vellumo-desktop-open-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path record = folder / "record";
  const fs::path pwned = folder / "pwned";
  {
    // The script writes record.tmp and then renames it, so once record exists it is complete. The
    // block closes the stream before the file is run, because Linux refuses to execute a file
    // still open for writing.
    std::ofstream script(folder / "xdg-open");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << ".tmp'\nmv '"
           << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (folder.string() + ":/usr/bin:/bin").c_str(), 1);

  // A shell would run the touch and leave the file behind.
  const std::string target = "https://x/$(touch " + pwned.string() + ")";
  auto opened = open_with_desktop_handler(target);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  // The handler may still be running when the call returns, so wait up to 500 × 10 ms, five
  // seconds.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), target + "\n");
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(open_with_desktop_handler("-x"));
  fs::remove_all(folder);
}

// Without the desktop's opener on PATH the error names the program and its package.
TEST(DesktopOpen, AMissingOpenerIsNamedInTheError) {
  const fs::path folder = fs::temp_directory_path() / ("vellumo-desktop-none-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", folder.c_str(), 1);
  // The empty folder is the whole PATH, so the lookup ends in ENOENT, which is error 2.
  auto opened = open_with_desktop_handler("https://example.com/");
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(folder);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("xdg-open was not found (install xdg-utils): ")) << opened.error();
  EXPECT_NE(opened.error().find("(os error 2)"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace vellumo::platform::process
