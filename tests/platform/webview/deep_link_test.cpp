// Deep-link registration: the x-scheme-handler defaults are set in mimeapps.list with every
// other line kept, the .desktop entry names the executable, and only our schemes' links are
// handed to the front end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/webview/deep_link.h"

namespace vellumo::platform::webview {
namespace {

namespace fs = std::filesystem;

TEST(MimeappsList, SetsOurHandlersAndKeepsEverythingElse) {
  struct Case {
    std::string before;
    std::string after;
  };
  // The expected order is fixed: vellumo, then vellumoapp, directly beneath the section header and
  // ahead of the entries already there.
  const std::string ours = "x-scheme-handler/vellumo=v.desktop\nx-scheme-handler/vellumoapp=v.desktop\n";
  // When the section is missing it goes at the end, after one blank line, but an empty input gets
  // no blank line in front. Only the default section is edited: the same handler key under the
  // added associations keeps its old value.
  const std::vector<Case> cases = {
      {"", "[Default Applications]\n" + ours},
      {"[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\n" + ours + "text/html=firefox.desktop\n"},
      {"[Added Associations]\nimage/png=eog.desktop;\n",
       "[Added Associations]\nimage/png=eog.desktop;\n\n[Default Applications]\n" + ours},
      // Our old entries are replaced, a look-alike scheme and other sections are kept.
      {"# mine\n[Default Applications]\nx-scheme-handler/vellumo=old.desktop\nx-scheme-handler/vellumox=o.desktop\n"
       "[Added Associations]\nx-scheme-handler/vellumo=old.desktop;\n",
       "# mine\n[Default Applications]\n" + ours +
           "x-scheme-handler/vellumox=o.desktop\n[Added Associations]\nx-scheme-handler/vellumo=old.desktop;\n"},
      // A last line without a newline keeps its text.
      {"[Default Applications]\ntext/plain=gedit.desktop", "[Default Applications]\n" + ours + "text/plain=gedit.desktop\n"},
  };
  for (const auto& [before, after] : cases) {
    EXPECT_EQ(update_mimeapps_list(before, "v.desktop"), after) << before;
    // Idempotent: a second registration changes nothing.
    EXPECT_EQ(update_mimeapps_list(after, "v.desktop"), after) << before;
  }
}

// The path holds a space and a dollar sign, so both quoting and escaping show. The C++ literal's
// four backslashes are two in the file: reading the entry's string value leaves one, which then
// escapes the dollar inside the quotes. The %u field code stays outside the quotes so that it is
// still expanded to the link.
TEST(DeepLinkEntry, NamesTheExecutableQuotedAndBothSchemes) {
  const std::string entry = deep_link_desktop_entry("/opt/Vel lumo/bin/vellumo$1");
  EXPECT_NE(entry.find("Exec=\"/opt/Vel lumo/bin/vellumo\\\\$1\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vellumo;x-scheme-handler/vellumoapp;\n"), std::string::npos);
}

TEST(DeepLinkRegistration, WritesBothFilesThroughTheWriter) {
  // mkdtemp replaces the six X characters in place, so the string must be writable, and root may
  // be taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "deep-link-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  fs::create_directories(root / "config");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // registration reads it.
  std::ofstream(root / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
  // This writer only records what it is given. Nothing registered reaches the disk until the test
  // copies the map there itself, which lets it choose what each later registration finds.
  std::map<fs::path, std::string> written;
  auto registered = register_deep_link_schemes([&](const fs::path& path, std::string_view text) {
    written[path] = std::string(text);
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(registered.has_value()) << registered.error();
  ASSERT_EQ(written.size(), 2u);
  const fs::path desktop = root / "data" / "applications" / std::string(kDeepLinkDesktopFileName);
  // Checked before indexing, since operator[] on a missing path would add an empty entry.
  ASSERT_TRUE(written.contains(desktop));
  EXPECT_NE(written[desktop].find("Exec="), std::string::npos);
  EXPECT_EQ(written[root / "config" / "mimeapps.list"],
            "[Default Applications]\nx-scheme-handler/vellumo=vellumo-url-handler.desktop\n"
            "x-scheme-handler/vellumoapp=vellumo-url-handler.desktop\ntext/html=firefox.desktop\n");
  // The next start finds both files as they would be written and writes neither.
  fs::create_directories(desktop.parent_path());
  // Streams don't create folders, hence the applications folder made just before. Binary mode
  // keeps the bytes equal to the recorded text, which the comparison on the next start depends on.
  for (const auto& [path, text] : written) std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  int writes = 0;
  auto again = register_deep_link_schemes([&](const fs::path&, std::string_view) {
    ++writes;
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(writes, 0);
  // A desktop entry that differs (another executable) is written again.
  std::ofstream(desktop, std::ios::binary | std::ios::trunc) << "[Desktop Entry]\nExec=/old/vellumo %u\n";
  // Without this the map would still hold both paths from the first registration, and the count of
  // one below would fail.
  written.clear();
  ASSERT_TRUE(register_deep_link_schemes([&](const fs::path& path, std::string_view text) {
                written[path] = std::string(text);
                return std::expected<void, std::string>();
              }).has_value());
  EXPECT_EQ(written.size(), 1u);
  EXPECT_TRUE(written.contains(desktop));
  // A writer that fails makes the registration fail with its text.
  auto failed = register_deep_link_schemes([](const fs::path&, std::string_view) {
    // This writer is reached because the old desktop entry is still on disk: the registration
    // before it recorded the new text without saving it. With both files up to date no write would
    // be tried, and no failure would be seen.
    return std::expected<void, std::string>(std::unexpected(std::string("Read-only file system (os error 30)")));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Read-only file system (os error 30)");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(root);
}

TEST(DeepLinks, OnlyOurSchemesAreHandedOn) {
  const std::vector<std::string> arguments = {"/usr/bin/vellumo", "vellumo://open?x=1", "vellumox://no",
                                              "vellumoapp:auth", "https://example.com", "vellumo:"};
  // A match needs the whole scheme with its colon, so vellumox is left out although it begins with
  // vellumo. Slashes are not required, as vellumoapp:auth shows, but a bare "vellumo:" with
  // nothing behind it is dropped. The links keep their argument order.
  EXPECT_EQ(deep_links_in(arguments), (std::vector<std::string>{"vellumo://open?x=1", "vellumoapp:auth"}));

  Application without{ApplicationConfig{}};
  // Both applications report into this one list, so it has to be still empty when the second takes
  // over.
  std::vector<std::pair<std::string, Json>> events;
  without.set_event_mirror([&](std::string_view name, const Json& payload) { events.emplace_back(name, payload); });
  deliver_deep_links(without, arguments);
  EXPECT_TRUE(events.empty());  // no deep-link plug-in registered

  Application app{ApplicationConfig{}};
  ASSERT_TRUE(app.register_plugin(deep_link_plugin()).has_value());
  app.set_event_mirror([&](std::string_view name, const Json& payload) { events.emplace_back(name, payload); });
  // With no link among the arguments no event is sent at all, rather than one with an empty array.
  deliver_deep_links(app, {"/usr/bin/vellumo"});
  EXPECT_TRUE(events.empty());
  deliver_deep_links(app, arguments);
  // Two links arrive as one event carrying both in an array, not as one event for each link.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "deep-link://new-url");
  EXPECT_EQ(events[0].second, Json::array({"vellumo://open?x=1", "vellumoapp:auth"}));
}

}  // namespace
}  // namespace vellumo::platform::webview
