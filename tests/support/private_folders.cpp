// Every test program runs in folders of its own: before any test starts, HOME, the XDG data,
// configuration, state and cache folders and TMPDIR point into a fresh folder made for this
// process, removed again when it ends. So no test reads or writes the real home (Kestrine's
// per-user folders, WebKit's caches), and no test sees the scratch files, locks or stores of
// another suite, benchmark or Kestrine process of the same user running beside it. A test
// that needs other folders still sets its own; children the tests start inherit these.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateFolders {
 public:
  PrivateFolders() {
    const char* outer = std::getenv("TMPDIR");
    std::string pattern = std::string(outer != nullptr && outer[0] == '/' ? outer : "/tmp") + "/vellumo-test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;  // the tests then run with what they were given
    root_ = pattern;
    owner_ = ::getpid();
    const struct {
      const char* variable;
      const char* folder;
    } folders[] = {{"HOME", "home"},          {"XDG_DATA_HOME", "data"},   {"XDG_CONFIG_HOME", "config"},
                   {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"}, {"TMPDIR", "tmp"}};
    for (const auto& entry : folders) {
      const std::filesystem::path path = root_ / entry.folder;
      std::error_code ignored;
      std::filesystem::create_directory(path, ignored);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
      ::setenv(entry.variable, path.c_str(), 1);
    }
  }
  ~PrivateFolders() {
    // A child that returned from a fork without exec runs this too: only the maker removes.
    if (root_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
  pid_t owner_ = 0;
};

// Made before main, so before any test reads these variables.
const PrivateFolders private_folders;

}  // namespace
