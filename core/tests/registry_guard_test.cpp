#include "registry_guard.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qv
