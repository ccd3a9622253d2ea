// The real program under a virtual display with no compositor: its window shows the start page.
// A screenshot of the display (GDK reading the root window) must show, within 5 s of the
// window's first paint, a large area of one colour that is not black (the page's background,
// the window being opaque) and text in several lines on it (the heading and the table's rows),
// in the light and in the dark theme.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWindowDeadline = 60s;  // start-up on a loaded machine
constexpr auto kDrawDeadline = 5s;     // from the window's first paint to the page's table

struct Rgb {
  guchar r, g, b;
  bool operator==(const Rgb&) const = default;
  bool operator<(const Rgb& other) const { return std::tie(r, g, b) < std::tie(other.r, other.g, other.b); }
  int luma() const { return (299 * r + 587 * g + 114 * b) / 1000; }
};

// What one screenshot shows.
struct Shot {
  Rgb background{0, 0, 0};
  double background_share = 0;  // of the screen
  int text_lines = 0;           // runs of screen rows holding text pixels inside the page
};

// The most frequent colour other than pure black and pure white (the empty display's stipple),
// and the runs of rows inside that colour's bounding box holding pixels of neither that colour
// nor the stipple's (text).
Shot take_shot() {
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* image = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  Shot shot;
  if (image == nullptr) return shot;
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  auto at = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    return Rgb{p[0], p[1], p[2]};
  };
  const Rgb black{0, 0, 0};
  const Rgb white{255, 255, 255};
  std::map<Rgb, long> counts;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ++counts[at(x, y)];
  long best = 0;
  for (const auto& [colour, count] : counts) {
    // The light page is white: it counts when it fills more than the stipple could.
    const bool stipple = colour == black || (colour == white && count < static_cast<long>(width) * height * 6 / 10);
    if (!stipple && count > best) {
      best = count;
      shot.background = colour;
    }
  }
  shot.background_share = static_cast<double>(best) / (static_cast<double>(width) * height);
  if (best == 0) {
    g_object_unref(image);
    return shot;
  }
  int left = width, right = -1, top = height, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (at(x, y) == shot.background) {
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
  bool in_line = false;
  for (int y = top; y <= bottom; ++y) {
    int text = 0;
    for (int x = left; x <= right; ++x) {
      const Rgb colour = at(x, y);
      if (!(colour == shot.background) && !(colour == black) && !(colour == white)) ++text;
    }
    const bool has_text = text >= 2;
    if (has_text && !in_line) ++shot.text_lines;
    in_line = has_text;
  }
  g_object_unref(image);
  return shot;
}

class StartPageWindow : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no display";
  }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "start-page-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* folder : {"home", "data", "state", "config/gtk-3.0", "cache", "runtime", "system"}) {
      fs::create_directories(root_ / folder);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    // The desktop's theme, as GTK reads it from the user's settings.
    std::ofstream(root_ / "config" / "gtk-3.0" / "settings.ini")
        << "[Settings]\ngtk-application-prefer-dark-theme=" << (GetParam() ? 1 : 0) << "\n";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    fs::remove_all(root_);
  }
  void start() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["HOME"] = (root_ / "home").string();
    environment["XDG_DATA_HOME"] = (root_ / "data").string();
    environment["XDG_STATE_HOME"] = (root_ / "state").string();
    environment["XDG_CONFIG_HOME"] = (root_ / "config").string();
    environment["XDG_CACHE_HOME"] = (root_ / "cache").string();
    environment["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    environment["VELLUMO_CREDENTIAL_BACKEND"] = "file";
    environment["VELLUMO_BLENDER_SYSTEM_PREFIX"] = (root_ / "system").string();
    environment["VELLUMO_BLENDER_PROCESS_SCOPE"] = root_.string();
    environment["VELLUMO_BLENDER_SEARCH_PATH"] = "";
    environment.erase("GTK_THEME");
    environment.erase("DBUS_SESSION_BUS_ADDRESS");  // no settings portal: the GTK settings decide
    std::vector<std::string> texts;
    for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = VELLUMO_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ASSERT_EQ(::posix_spawn(&pid_, VELLUMO_PROGRAM, nullptr, &attributes, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
  }
  fs::path root_;
  pid_t pid_ = -1;
};

TEST_P(StartPageWindow, TheStartPageIsDrawnOnAnOpaqueWindow) {
  const bool dark = GetParam();
  start();
  // The window's first paint: something other than the empty display.
  const auto start_until = Clock::now() + kWindowDeadline;
  Shot shot = take_shot();
  while (shot.background_share < 0.2 && Clock::now() < start_until) {
    std::this_thread::sleep_for(100ms);
    shot = take_shot();
  }
  // Then the page with its table, within 5 s.
  const auto draw_until = Clock::now() + kDrawDeadline;
  while (shot.text_lines < 4 && Clock::now() < draw_until) {
    std::this_thread::sleep_for(100ms);
    shot = take_shot();
  }
  EXPECT_GE(shot.background_share, 0.2) << "no opaque window was drawn";
  EXPECT_GE(shot.text_lines, 4) << "the heading and the table's rows";
  if (dark) {
    EXPECT_LT(shot.background.luma(), 80) << "the dark theme's background";
  } else {
    EXPECT_GT(shot.background.luma(), 170) << "the light theme's background";
  }
}

INSTANTIATE_TEST_SUITE_P(Themes, StartPageWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "dark" : "light"; });

}  // namespace
