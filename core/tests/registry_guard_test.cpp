#include "registry_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

TEST(RegistryKeyGuardTest, ProtectedKeys) {
  struct Case {
    std::string hive;
    std::string key;
    bool is_protected;
  };
  const Case cases[] = {
      {"HKCU", "", true},
      {"HKLM", R"(\)", true},
      {"HKCR", R"(\\)", true},
      {"HKLM", "SAM", true},
      {"HKLM", R"(sam\SAM\Domains)", true},
      {"HKLM", "SAMPLE", false},
      {"HKLM", "SOFTWARE", false},
      {"HKLM", "SYSTEM", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet)", false},
      {"HKLM", R"(\SOFTWARE\\Microsoft\Cryptography\)", true},
      {"HKLM", "SOFTWARE/Microsoft/Cryptography", false},
      {"HKLM", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\Notify)", true},
      {"HKLM", R"(SOFTWARE\Policies\Microsoft\FVE)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\Tcpip)", true},
      {"HKLM", R"(SYSTEM\ControlSet001\Enum\X)", true},
      {"HKLM", R"(SYSTEM\controlsetABC\Control)", true},
      {"HKLM", R"(SYSTEM\ControlSet1\Services)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Hardware Profiles)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam\State)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam\State\UserSettings)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\dam\State\UserSettings)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Enum\USBSTOR)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Enum\USBSTOR\Disk)", false},
      {"HKLM", R"(SYSTEM\MountedDevices)", true},
      {"HKCU", R"(SYSTEM\CurrentControlSet\Services)", false},
      {"HKCU", "SAM", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer)", true},
      {"HKLM", R"(Software\Microsoft\Windows\CurrentVersion\Explorer)", true},
      {"HKU", R"(software\microsoft\windows\currentversion\explorer\comdlg32)", true},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32)", true},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32\OpenSavePidlMRU)", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion)", false},
      {"hklm", R"(SYSTEM\CurrentControlSet\Services)", true},
      {"HKCU", R"(Software\Vendor\App)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_registry_key(c.hive, c.key), c.is_protected) << c.hive << "\\" << c.key;
  }
}

// Every protected machine key, written out here rather than read from the guard's table: a typo
// in one ("BCD00000000", "SystemCertificates", "Windows NT") would make that key cleanable, and a
// test that walks the table itself could not see it.
TEST(RegistryKeyGuardTest, EveryProtectedMachineKey) {
  const std::vector<std::vector<std::string_view>> prefixes = {
      {"SAM"},
      {"SECURITY"},
      {"BCD00000000"},
      {"SYSTEM", "MountedDevices"},
      {"SYSTEM", "Setup"},
      {"SOFTWARE", "Microsoft", "Cryptography"},
      {"SOFTWARE", "Microsoft", "SystemCertificates"},
      {"SOFTWARE", "Policies", "Microsoft", "FVE"},
      {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "ProfileList"},
      {"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "Winlogon"},
  };
  ASSERT_EQ(prefixes.size(), 10u);

  const auto with_case = [](std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  for (const auto& row : prefixes) {
    std::string key;     // the prefix key itself
    std::string parent;  // the key above it: not protected
    std::string longer;  // its last name with one more letter: a key that merely starts the same
    std::string shorter;  // its last name cut by one letter
    for (size_t i = 0; i < row.size(); ++i) {
      const bool last = i + 1 == row.size();
      const std::string_view sep = i == 0 ? "" : "\\";
      key += fmt::format("{}{}", sep, row[i]);
      if (!last) parent += fmt::format("{}{}", sep, row[i]);
      longer += fmt::format("{}{}{}", sep, row[i], last ? "X" : "");
      shorter += fmt::format("{}{}", sep, last ? row[i].substr(0, row[i].size() - 1) : row[i]);
    }
    for (const std::string_view hive : {"HKLM", "hklm", "HkLm"}) {
      EXPECT_TRUE(is_protected_registry_key(hive, key)) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, with_case(key, true))) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, with_case(key, false))) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, fmt::format("\\{}\\", key))) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, key + "\\Sub")) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, key + "\\Sub\\Deeper\\Key")) << hive << "\\" << key;
      EXPECT_FALSE(is_protected_registry_key(hive, longer)) << hive << "\\" << longer;
      EXPECT_FALSE(is_protected_registry_key(hive, longer + "\\Sub")) << hive << "\\" << longer;
      EXPECT_FALSE(is_protected_registry_key(hive, shorter)) << hive << "\\" << shorter;
      if (!parent.empty()) {
        EXPECT_FALSE(is_protected_registry_key(hive, parent)) << hive << "\\" << parent;
      }
    }
    // Only the machine hive has these keys.
    for (const std::string_view hive : {"HKCU", "HKU", "HKCR"}) {
      EXPECT_FALSE(is_protected_registry_key(hive, key)) << hive << "\\" << key;
      EXPECT_FALSE(is_protected_registry_key(hive, key + "\\Sub")) << hive << "\\" << key;
    }
  }
}

}  // namespace
}  // namespace qv
