#include <gtest/gtest.h>

#include "src/core/updater/diagnostics.h"
#include "src/core/updater/probe_text.h"

namespace vellumo::core::updater {
namespace {

TEST(ProbeText, RegistryListingsAreRead) {
  const std::string search =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{ABC}\r\n"
      "    DisplayName    REG_SZ    Vellumo\r\n"
      "  HKEY_CURRENT_USER\\Software\\Morvath\\Vellumo  \r\nEnd of search: 2 match(es) found.\r\n";
  EXPECT_EQ(reg_found_keys(search),
            (std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{ABC}",
                                      "HKEY_CURRENT_USER\\Software\\Morvath\\Vellumo"}));
  const std::string listing =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{ABC}\r\n"
      "    DisplayName    REG_SZ    Vellumo 2.1\r\n"
      "    DisplayVersion    REG_SZ    2.2.0\r\n"
      "    Publisher    REG_SZ    Morvath Ltd\r\n"
      "    UninstallString    REG_EXPAND_SZ    MsiExec.exe /X{ABC}\r\n"
      "    InstallLocation    REG_SZ    C:\\Users\\u\\AppData\\Local\\Vellumo\\\r\n"
      "    NoModify    REG_DWORD\r\n"
      "    DisplayVersion    REG_SZ    2.2.1\r\n"
      "    a line without a type\r\n"
      "    REG_SZ    default data\r\n";
  const auto values = reg_values(listing);
  EXPECT_EQ(values.at("DisplayVersion"), "2.2.1");  // the later line wins
  EXPECT_EQ(values.at("NoModify"), "");
  EXPECT_EQ(values.at("(Default)"), "default data");
  EXPECT_EQ(values.size(), 7u);

  auto candidate = registry_candidate("HKCU search", "HKEY_CURRENT_USER\\X\\Uninstall\\{ABC}", values);
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->key_tail, "{ABC}");
  EXPECT_TRUE(candidate->product_match);
  EXPECT_TRUE(candidate->publisher_match);
  EXPECT_EQ(candidate->uninstall_kind, "msi");
  // The default value is the command here, and it names no .exe: the install location's.
  ASSERT_TRUE(candidate->exe_path.has_value());
  EXPECT_EQ(candidate->exe_path->hash12, hash12("C:\\Users\\u\\AppData\\Local\\Vellumo\\Vellumo.exe"));
  EXPECT_FALSE(registry_candidate("known_key", "HKEY_X\\Other", {{"DisplayName", "Something"}}).has_value());
}

TEST(ProbeText, InstallerEventsKeepOnlyTheProductsAndHidePaths) {
  const std::string text =
      "Event[0]:\n  Log Name: Application\n  Event ID: 11708\n  Level: Error\n  Date: 2026-12-01T10:00:00\n"
      "  Description:\n  Product: Vellumo -- Installation failed.\n  File C:\\Users\\me\\Vellumo_2.msi \"locked\"\n\n"
      "Event[1]:\n  Event ID: 1033\n  Description:\n  Product: Other -- ok mail vellumo@example.com\n"
      "Event[2]:\n  Event ID: 1040\n  Description:\n  " + std::string(300, 'v') + " Vellumo\n";
  const auto events = installer_events(text);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_id, "11708");
  EXPECT_EQ(events[0].level, "Error");
  EXPECT_EQ(events[0].message_preview, "Product: Vellumo -- Installation failed. File <path:" +
                                           hash12("C:\\Users\\me\\Vellumo_2.msi") + "> \"locked\"");
  EXPECT_EQ(events[1].event_id, "1040");
  EXPECT_EQ(events[1].message_preview, std::string(220, 'v') + "...[truncated]");
  EXPECT_EQ(replace_drive_paths("xC:\\a"), "xC:\\a");  // not at a word boundary
}

}  // namespace
}  // namespace vellumo::core::updater
