#include "src/core/blender/locator/blender_locator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/async/runtime.h"

namespace vellumo::core::blender::locator {
namespace {

namespace fs = std::filesystem;
using process::RunningBlender;
using process::VersionBrief;

fs::path make_temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/blender-locator-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
  return pattern;
}

// A machine under a folder of its own: a system prefix, a home, running processes and the
// versions each executable answers.
class LocatorTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }

  fs::path make_executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path system(const std::string& relative) { return root_ / "system" / relative; }
  fs::path home(const std::string& relative) { return root_ / "home" / relative; }

  LocatorServices services() {
    LocatorServices services;
    services.environment.system_prefix = root_ / "system";
    services.environment.home = root_ / "home";
    services.environment.xdg_data_home = root_ / "home/.local/share";
    services.environment.xdg_config_home = root_ / "home/.config";
    services.environment.path_value = path_value_;
    services.scan_strict = [this]() -> asio::awaitable<std::optional<std::vector<RunningBlender>>> {
      ++scans_;
      co_return running_;
    };
    services.probe = [this](fs::path path) -> asio::awaitable<VersionBrief> {
      ++probes_;
      auto it = versions_.find(path.string());
      if (it == versions_.end()) co_return VersionBrief{true, process::VersionProbeError::timeout, 0, 0};
      co_return VersionBrief{false, {}, it->second.first, it->second.second};
    };
    return services;
  }
  LocateOutcome locate(std::optional<std::string> override_text = std::nullopt) {
    return runtime_.block_on(locate_blender(std::move(override_text), services()));
  }
  void run(const fs::path& path, std::uint32_t pid, std::optional<MajorMinor> version) {
    running_.push_back(RunningBlender{path.string(), std::nullopt, pid});
    if (version) versions_[path.string()] = *version;
  }

  fs::path root_ = make_temp_folder();
  common::async::Runtime runtime_{1};
  std::vector<RunningBlender> running_;
  std::map<std::string, MajorMinor> versions_;
  std::string path_value_;
  int scans_ = 0;
  int probes_ = 0;
};

TEST_F(LocatorTest, AnExistingOverrideIsUsedAtOnceWithoutAVersion) {
  const auto chosen = make_executable(root_ / "custom/blender");
  make_executable(system("opt/Blender 4.3/blender"));
  const auto outcome = locate(chosen.string());
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(*outcome.found, (BlenderInstall{chosen, std::nullopt}));
  EXPECT_EQ(scans_, 0);
  EXPECT_EQ(probes_, 0);
}

TEST_F(LocatorTest, AFlatpakOverrideWithoutLauncherIsSkipped) {
  const auto flatpak = make_executable(home(".local/share/flatpak/app/org.blender.Blender/files/blender"));
  make_executable(system("opt/Blender 4.3/blender"));
  const auto outcome = locate(flatpak.string());
  EXPECT_FALSE(outcome.found);
  EXPECT_EQ(outcome.skipped_store_path, flatpak);

  // With the exported launcher answering a version, the launcher is used.
  const auto launcher = make_executable(system("var/lib/flatpak/exports/bin/org.blender.Blender"));
  versions_[launcher.string()] = {4, 2};
  const auto with_launcher = locate(flatpak.string());
  ASSERT_TRUE(with_launcher.found);
  EXPECT_EQ(*with_launcher.found, (BlenderInstall{launcher, MajorMinor{4, 2}}));
}

TEST_F(LocatorTest, MissingOrFolderOverridesAreIgnored) {
  fs::create_directories(root_ / "a-folder");
  for (const std::string& override_text : {(root_ / "missing").string(), (root_ / "a-folder").string()}) {
    const auto outcome = locate(override_text);
    EXPECT_FALSE(outcome.found) << override_text;
    EXPECT_FALSE(outcome.skipped_store_path);
  }
  const auto disk = make_executable(system("usr/local/blender-4.2.3-linux-x64/blender"));
  const auto outcome = locate((root_ / "missing").string());
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(*outcome.found, (BlenderInstall{disk, MajorMinor{4, 2}}));
}

TEST_F(LocatorTest, RunningAndDiskChoices) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<MajorMinor>>> running;  // relative to the root
    std::vector<std::string> disk;                                          // relative to system/opt
    std::string expected;                                                   // relative to the root
  };
  const std::vector<Case> cases = {
      {"a running 4.2 wins over disk", {{"run/a/blender", MajorMinor{4, 2}}}, {"Blender 4.3"}, "run/a/blender"},
      {"a failed probe loses to disk", {{"run/a/blender", std::nullopt}}, {"Blender 3.6"}, "system/opt/Blender 3.6/blender"},
      {"a running 4.1 loses to disk 4.2", {{"run/a/blender", MajorMinor{4, 1}}}, {"Blender 4.2"},
       "system/opt/Blender 4.2/blender"},
      {"a running 4.1 alone is used", {{"run/a/blender", MajorMinor{4, 1}}}, {}, "run/a/blender"},
      {"two running lose to disk 3.6", {{"run/a/blender", MajorMinor{4, 3}}, {"run/b/blender", MajorMinor{4, 2}}},
       {"Blender 3.6"}, "system/opt/Blender 3.6/blender"},
      {"two processes of one file count once",
       {{"run/a/blender", MajorMinor{4, 2}}, {"run/a/blender", MajorMinor{4, 2}}}, {"Blender 4.3"}, "run/a/blender"},
      {"two running, no disk: the supported higher", 
       {{"run/a/blender", MajorMinor{3, 6}}, {"run/b/blender", MajorMinor{4, 2}}, {"run/c/blender", MajorMinor{4, 1}}},
       {}, "run/b/blender"},
      {"numbers compare as numbers", {}, {"Blender 4.2", "Blender 4.10"}, "system/opt/Blender 4.10/blender"},
      {"an unversioned folder loses to 3.6", {}, {"Blender", "Blender 3.6"}, "system/opt/Blender 3.6/blender"},
      {"an unversioned folder alone", {}, {"Blender"}, "system/opt/Blender/blender"},
  };
  std::uint32_t pid = 100;
  for (const Case& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    running_.clear();
    versions_.clear();
    for (const auto& [path, version] : c.running) run(make_executable(root_ / path), pid++, version);
    for (const std::string& folder : c.disk) make_executable(system("opt/" + folder + "/blender"));
    const auto outcome = locate();
    ASSERT_TRUE(outcome.found) << c.name;
    EXPECT_EQ(outcome.found->path, root_ / c.expected) << c.name;
  }
}

TEST_F(LocatorTest, RunningFlatpakBlender) {
  const auto flatpak = root_ / "var/lib/flatpak/app/org.blender.Blender/current/active/files/blender/blender";
  running_.push_back(RunningBlender{flatpak.string(), std::nullopt, 300});
  auto outcome = locate();
  EXPECT_FALSE(outcome.found);
  EXPECT_EQ(outcome.skipped_store_path, flatpak);

  const auto launcher = make_executable(home(".local/share/flatpak/exports/bin/org.blender.Blender"));
  outcome = locate();  // the launcher's probe fails: still skipped
  EXPECT_FALSE(outcome.found);
  EXPECT_EQ(outcome.skipped_store_path, flatpak);

  versions_[launcher.string()] = {4, 3};
  outcome = locate();
  ASSERT_TRUE(outcome.found);
  EXPECT_EQ(*outcome.found, (BlenderInstall{launcher, MajorMinor{4, 3}}));
}

TEST_F(LocatorTest, UnversionedPlacesAndTheirOrder) {
  const auto on_path = make_executable(root_ / "bin/blender");
  path_value_ = (root_ / "bin").string();
  const auto steam = make_executable(home(".local/share/Steam/steamapps/common/Blender/blender"));
  const auto snap = make_executable(system("snap/bin/blender"));
  const auto apps = make_executable(home("Applications/Blender 4.2/blender"));
  make_executable(home("Blender Notes/not-blender"));
  const auto found = discover_disk_candidates(services().environment);
  std::vector<fs::path> paths;
  for (const auto& install : found) paths.push_back(install.path);
  std::vector<fs::path> sorted_unversioned = {on_path, steam, snap};
  std::sort(sorted_unversioned.begin(), sorted_unversioned.end());
  sorted_unversioned.push_back(apps);
  EXPECT_EQ(paths, sorted_unversioned);
  EXPECT_EQ(found.back().version, (MajorMinor{4, 2}));
}

TEST(LocatorPaths, StorePathsAndConfigurationRoots) {
  EXPECT_TRUE(is_store_path("/app/bin/blender"));
  EXPECT_TRUE(is_store_path("/var/lib/flatpak/exports/bin/org.blender.Blender"));
  EXPECT_FALSE(is_store_path("/application/blender"));
  EXPECT_FALSE(is_store_path("/opt/flatpaks/blender"));
  LocatorEnvironment environment;
  environment.home = "/home/u";
  environment.xdg_config_home = "/home/u/.config";
  EXPECT_EQ(blender_config_root(environment), "/home/u/.config/blender");
  EXPECT_EQ(blender_config_root_for("/app/bin/blender", environment),
            "/home/u/.var/app/org.blender.Blender/config/blender");
  EXPECT_EQ(blender_version_config_dir("/c", 4, 2), "/c/4.2");
}

}  // namespace
}  // namespace vellumo::core::blender::locator
