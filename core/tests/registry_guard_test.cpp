/*
 * Checks three registry guard functions against fixed expectations. `is_protected_registry_key`
 * decides whether a key is protected. `protected_key_may_lie_below` decides whether a walk must go
 * below a key. `holds_protected_key` runs that walk through a caller-supplied `SubkeyNames`
 * lister. One test ties the first two together: every unprotected ancestor of a protected key must
 * answer true to `protected_key_may_lie_below`. The walk test also records which keys the lister
 * was asked for, so the expected order and extent of the search are fixed as well as the answer.
 */
#include "registry_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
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
  // Rules pinned here: the hive root ("", "\" or "\\") is protected in any hive. Hive names match
  // in any letter case. Extra leading, trailing or doubled backslashes are ignored, but "/" is no
  // separator. Some entries protect only the exact key: bam, bam\State and USBSTOR are protected
  // while bam\State\UserSettings and USBSTOR\Disk are not. ComDlg32 is protected but
  // OpenSavePidlMRU below it is not. "ControlSet001" and "controlsetABC" count as control sets
  // while "ControlSet1" does not.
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
    // Streaming hive and key makes a failing row identify itself.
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
  // Pins the list length so that a row dropped from the list fails here rather than silently
  // testing less.
  ASSERT_EQ(prefixes.size(), 10u);

  // Changes ASCII letters only, so upper and lower spellings of each key can be built without
  // locale rules.
  const auto with_case = [](std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  // Example for {"SYSTEM", "Setup"}: the key is "SYSTEM\Setup", the parent is "SYSTEM", longer is
  // "SYSTEM\SetupX" and shorter is "SYSTEM\Setu". For a one-name row such as {"SAM"}, the parent
  // stays empty, longer is "SAMX" and shorter is "SA".
  for (const auto& row : prefixes) {
    std::string key;     // the prefix key itself
    std::string parent;  // the key above it: not protected
    std::string longer;  // its last name with one more letter: a key that merely starts the same
    std::string shorter;  // its last name cut by one letter
    for (size_t i = 0; i < row.size(); ++i) {
      const bool last = i + 1 == row.size();
      // No separator before the first name, so keys never start with a backslash here.
      const std::string_view sep = i == 0 ? "" : "\\";
      key += fmt::format("{}{}", sep, row[i]);
      if (!last) parent += fmt::format("{}{}", sep, row[i]);
      longer += fmt::format("{}{}{}", sep, row[i], last ? "X" : "");
      shorter += fmt::format("{}{}", sep, last ? row[i].substr(0, row[i].size() - 1) : row[i]);
    }
    // The same expectations must hold for any letter case of the hive name.
    for (const std::string_view hive : {"HKLM", "hklm", "HkLm"}) {
      EXPECT_TRUE(is_protected_registry_key(hive, key)) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, with_case(key, true))) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, with_case(key, false))) << hive << "\\" << key;
      // Wrapping the key in backslashes must not defeat the prefix match.
      EXPECT_TRUE(is_protected_registry_key(hive, fmt::format("\\{}\\", key))) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, key + "\\Sub")) << hive << "\\" << key;
      EXPECT_TRUE(is_protected_registry_key(hive, key + "\\Sub\\Deeper\\Key")) << hive << "\\" << key;
      EXPECT_FALSE(is_protected_registry_key(hive, longer)) << hive << "\\" << longer;
      EXPECT_FALSE(is_protected_registry_key(hive, longer + "\\Sub")) << hive << "\\" << longer;
      EXPECT_FALSE(is_protected_registry_key(hive, shorter)) << hive << "\\" << shorter;
      // One-name rows have the hive root as parent, and the root is protected (see the first
      // test), so no "not protected" check applies there.
      if (!parent.empty()) {
        EXPECT_FALSE(is_protected_registry_key(hive, parent)) << hive << "\\" << parent;
      }
    }
    // Only the machine hive has these keys.
    for (const std::string_view hive : {"HKCU", "HKU", "HKCR"}) {
      // A machine path typed under a user or class hive names a different key, so it must not be
      // protected.
      EXPECT_FALSE(is_protected_registry_key(hive, key)) << hive << "\\" << key;
      EXPECT_FALSE(is_protected_registry_key(hive, key + "\\Sub")) << hive << "\\" << key;
    }
  }
}

// Where a walk looking for a protected key below a key must go on, and where it may stop.
TEST(RegistryKeyGuardTest, WhereAProtectedKeyMayLieBelow) {
  struct Case {
    std::string hive;
    std::string key;
    bool may;
  };
  // A key that is itself protected can still answer false when only unprotected keys lie below it,
  // as for bam\State, USBSTOR and the user's ComDlg32. A prefix of an exception name, such as
  // "bamx" or "USBSTORX", still answers true.
  const Case cases[] = {
      {"HKCU", "", true},
      {"HKLM", R"(\)", true},
      {"HKLM", "SOFTWARE", true},
      {"HKLM", R"(software\microsoft)", true},
      {"HKLM", R"(SOFTWARE\Microsoft\Windows NT)", true},
      {"HKLM", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", true},
      {"HKLM", R"(SOFTWARE\Policies\Microsoft)", true},
      {"HKLM", R"(SOFTWARE\Microsoft\Windows)", true},  // the Explorer key is protected in every hive
      {"HKLM", R"(SOFTWARE\Microsoft\Cryptography)", true},
      {"HKLM", "SYSTEM", true},
      {"hklm", R"(system\controlset001)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bamx\State)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Enum\USBSTORX)", true},
      {"HKCU", "Software", true},
      {"HKU", R"(software\microsoft\windows\currentversion)", true},
      {"HKCR", R"(Software\Microsoft\Windows\CurrentVersion\Explorer)", true},
      {"HKLM", "HARDWARE", false},
      {"HKLM", R"(SOFTWARE\Vendor)", false},
      {"HKLM", R"(SOFTWARE\Microsoft\Office)", false},
      {"HKLM", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts)", false},
      {"HKLM", R"(SOFTWARE\Policies\Vendor)", false},
      {"HKLM", R"(SYSTEM\Select)", false},
      {"HKLM", R"(SYSTEM\ControlSet1)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Hardware Profiles)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam\State)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\dam\State\UserSettings)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Enum\USBSTOR)", false},
      {"HKCU", "SYSTEM", false},
      {"HKCU", R"(SOFTWARE\Microsoft\Cryptography)", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32)", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)", false},
      {"HKCR", "CLSID", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protected_key_may_lie_below(c.hive, c.key), c.may) << c.hive << "\\" << c.key;
  }
}

// The walk trusts the names: every key above a protected key, in any hive and letter case, must
// be one below which a protected key may lie, or the walk would stop short of it.
TEST(RegistryKeyGuardTest, EveryKeyAboveAProtectedKeyIsSearched) {
  // Each path ends at or below a protected key, to be tried in all four hives and three spellings.
  const std::vector<std::string> below = {
      R"(SAM\Domains\Account)",
      R"(SECURITY\Policy\Secrets)",
      R"(BCD00000000\Objects)",
      R"(SYSTEM\MountedDevices)",
      R"(SYSTEM\Setup\Status)",
      R"(SOFTWARE\Microsoft\Cryptography\RNG)",
      R"(SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates)",
      R"(SOFTWARE\Policies\Microsoft\FVE\Keys)",
      R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-18)",
      R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\Notify)",
      R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)",
      R"(SYSTEM\ControlSet001\Enum\PCI\VEN)",
      R"(SYSTEM\ControlSetXYZ\Control\Lsa)",
      R"(SYSTEM\CurrentControlSet\Services\bam\Other)",
      R"(SYSTEM\CurrentControlSet\Services\bam\State)",
      R"(SYSTEM\CurrentControlSet\Services\dam\State)",
      R"(SYSTEM\CurrentControlSet\Enum\USBSTOR)",
      R"(SYSTEM\CurrentControlSet\Services\bamx\State\UserSettings)",
      R"(SYSTEM\CurrentControlSet\Enum\USBSTORX\Disk)",
      R"(Software\Microsoft\Windows\CurrentVersion\Explorer)",
      R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32)",
  };
  // how: 0 keeps the text, 1 uppercases ASCII letters, 2 lowercases them.
  const auto cased = [](std::string text, int how) {
    for (char& c : text) {
      if (how == 1 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (how == 2 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  size_t protected_seen = 0;
  for (const std::string_view hive : {"HKLM", "HKCU", "HKU", "HKCR"}) {
    for (const std::string& path : below) {
      for (const int how : {0, 1, 2}) {
        const std::string key = cased(path, how);
        // Combinations that are not protected, such as machine paths under HKCU, are skipped and
        // not counted.
        if (!is_protected_registry_key(hive, key)) continue;
        ++protected_seen;
        // Every proper ancestor, the hive's root included.
        for (size_t end = key.find('\\'); ; end = key.find('\\', end + 1)) {
          // `end` steps through each backslash, so `above` grows one name at a time. Example:
          // "SAM\Domains\Account" yields "SAM", then "SAM\Domains". When no backslash is left, the
          // key itself is not treated as its own ancestor and the hive root is checked instead.
          const std::string above = end == std::string::npos ? std::string() : key.substr(0, end);
          if (end == std::string::npos) {
            EXPECT_TRUE(protected_key_may_lie_below(hive, "")) << hive;
            break;
          }
          // Ancestors that are protected themselves are not required to answer true here.
          if (!is_protected_registry_key(hive, above)) {
            EXPECT_TRUE(protected_key_may_lie_below(hive, above)) << hive << "\\" << above << " above " << key;
          }
        }
      }
    }
  }
  // Every machine path above is protected, and the two Explorer keys in the other three hives.
  EXPECT_EQ(protected_seen, 3 * below.size() + 3 * 3 * 2);
}

// The walk lists only the keys that can lead to a protected one, finds one at any depth it can
// lie at, and counts what it cannot see as holding one.
TEST(RegistryKeyGuardTest, HoldsProtectedKeySearchesOnlyWhereOneCanLie) {
  using Tree = std::map<std::string, std::vector<std::string>>;
  // `tree` maps a key to the subkey names the lister returns. Keys absent from it list as empty,
  // and keys in `unlistable` fail to list. `listed` is the exact sequence of keys the walk must
  // ask for.
  struct Case {
    std::string name;
    std::string hive;
    std::string key;
    Tree tree;
    std::set<std::string> unlistable;
    bool holds;
    std::vector<std::string> listed;
  };
  // Names in mixed case test case-insensitive matching. "WINLOGON" under CurrentVersion is the
  // protected target. "Vendor\Microsoft" only looks like a lead and must not be entered.
  const Tree machine = {
      {"software", {"Vendor", "microsoft", "Policies"}},
      {R"(software\Vendor)", {"App", "Microsoft"}},
      {R"(software\microsoft)", {"Office", "Windows NT"}},
      {R"(software\microsoft\Windows NT)", {"CurrentVersion"}},
      {R"(software\microsoft\Windows NT\CurrentVersion)", {"Fonts", "WINLOGON"}},
      {R"(software\Policies)", {"Vendor"}},
  };
  // In "deep core key" Vendor is never listed, and the walk ends once WINLOGON is found. In
  // "missing key" an absent key lists as empty and yields false. An unlistable key counts as
  // holding a protected key. In "name holding a separator" the name alone gives true without
  // listing further. Below an exception nothing is listed at all.
  const Case cases[] = {
      {"deep core key", "HKLM", "software", machine, {}, true,
       {"software", R"(software\Policies)", R"(software\microsoft)", R"(software\microsoft\Windows NT)",
        R"(software\microsoft\Windows NT\CurrentVersion)"}},
      {"no core key", "HKLM", R"(software\microsoft\Windows NT\CurrentVersion\Fonts)", machine, {}, false, {}},
      {"names that lead nowhere", "HKLM", "SOFTWARE",
       {{"SOFTWARE", {"Vendor", "Microsoft"}}, {R"(SOFTWARE\Vendor)", {"Microsoft"}},
        {R"(SOFTWARE\Microsoft)", {"Office", "Windows"}}, {R"(SOFTWARE\Microsoft\Windows)", {"Shell"}}},
       {}, false, {"SOFTWARE", R"(SOFTWARE\Microsoft)", R"(SOFTWARE\Microsoft\Windows)"}},
      {"control set", "HKLM", "SYSTEM",
       {{"SYSTEM", {"ControlSet002", "Select"}}, {R"(SYSTEM\ControlSet002)", {"Hardware Profiles", "control"}}},
       {}, true, {"SYSTEM", R"(SYSTEM\ControlSet002)"}},
      {"explorer of the user", "HKCU", "Software",
       {{"Software", {"Microsoft"}}, {R"(Software\Microsoft)", {"Windows"}},
        {R"(Software\Microsoft\Windows)", {"CurrentVersion"}},
        {R"(Software\Microsoft\Windows\CurrentVersion)", {"Run", "explorer"}}},
       {}, true,
       {"Software", R"(Software\Microsoft)", R"(Software\Microsoft\Windows)",
        R"(Software\Microsoft\Windows\CurrentVersion)"}},
      {"missing key", "HKLM", "SOFTWARE", {}, {}, false, {"SOFTWARE"}},
      {"unlistable on the way", "HKLM", "SOFTWARE", {{"SOFTWARE", {"Microsoft"}}}, {R"(SOFTWARE\Microsoft)"}, true,
       {"SOFTWARE", R"(SOFTWARE\Microsoft)"}},
      {"unlistable key itself", "HKLM", "SYSTEM", {}, {"SYSTEM"}, true, {"SYSTEM"}},
      {"empty name", "HKCU", "", {{"", {"Console", ""}}}, {}, true, {""}},
      {"name holding a separator", "HKLM", "SOFTWARE", {{"SOFTWARE", {R"(Microsoft\Cryptography)"}}}, {}, true,
       {"SOFTWARE"}},
      {"below an exception", "HKLM", R"(SYSTEM\CurrentControlSet\Services\bam\State\UserSettings)",
       {{R"(SYSTEM\CurrentControlSet\Services\bam\State\UserSettings)", {"S-1-5-18"}}}, {}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> listed;
    // Fake lister: it records every request before answering, so even failed listings appear in
    // `listed`.
    const SubkeyNames subkeys = [&](const std::string& key) -> std::optional<std::vector<std::string>> {
      listed.push_back(key);
      if (c.unlistable.contains(key)) return std::nullopt;
      const auto found = c.tree.find(key);
      return found == c.tree.end() ? std::vector<std::string>() : found->second;
    };
    EXPECT_EQ(holds_protected_key(c.hive, c.key, subkeys), c.holds) << c.name;
    // Comparing the whole sequence catches both extra listings and a changed search order.
    EXPECT_EQ(listed, c.listed) << c.name;
  }
}

}  // namespace
}  // namespace qv
