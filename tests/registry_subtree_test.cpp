// Registry rules that take whole subkeys of an unprotected parent, through the dispatcher, on the
// test's own registry store: a subkey holding a protected key anywhere below it is kept out by the
// plan, not counted by the scan, and left alone by the quarantine, also when the protected key
// appears between the plan and its confirmation.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "registry.h"
#include "text.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::Hive;

struct SeedKey {
  Hive hive;
  std::string path;
};

// A whole key or a value of the store, as a dump line.
struct StoreLine {
  std::string name;  // "HIVE\path", or "HIVE\path!value"
  std::string text;  // the name, and for a value its kind and bytes
};

std::string hive_text(Hive hive) { return std::string(qv::hive_name(hive)); }

// Core keys of the system, seeded in letter cases other than the guard's.
const std::vector<SeedKey> PROTECTED_KEYS = {
    {Hive::HKLM, R"(software\microsoft\cryptography)"},
    {Hive::HKLM, R"(SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates\AB12)"},
    {Hive::HKLM, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\WINLOGON)"},
    {Hive::HKLM, R"(Software\Policies\Microsoft\fve)"},
    {Hive::HKLM, R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)"},
    {Hive::HKLM, R"(system\controlset001\enum\PCI)"},
    {Hive::HKLM, R"(SYSTEM\MountedDevices)"},
    {Hive::HKLM, R"(SAM\Domains)"},
    {Hive::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\EXPLORER)"},
    {Hive::HKCU, R"(software\microsoft\windows\currentversion\explorer\comdlg32)"},
};

// Keys a rule may take, beside and below the protected ones.
const std::vector<SeedKey> FREE_KEYS = {
    {Hive::HKLM, "software"},
    {Hive::HKLM, R"(HARDWARE\Description)"},
    {Hive::HKLM, R"(SOFTWARE\Vendor\App)"},
    {Hive::HKLM, R"(SOFTWARE\Microsoft\Office\16.0)"},
    {Hive::HKLM, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts)"},
    {Hive::HKLM, R"(SYSTEM\Select)"},
    {Hive::HKLM, R"(SYSTEM\CurrentControlSet\Services\bam\State\UserSettings\S-1-5-21)"},
    {Hive::HKCU, "Console"},
    {Hive::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)"},
};

// The bytes of the one value "v" a seeded key holds: its own path, so each key's differ.
std::vector<uint8_t> seed_bytes(const SeedKey& key) {
  const std::string text = hive_text(key.hive) + "\\" + key.path;
  return {text.begin(), text.end()};
}

class RegistrySubtrees : public qv::testing_support::CommandTest {
 protected:
  RegistrySubtrees()
      : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"XDG_CONFIG_HOME", "config"},
                     {"QUORVANE_REGISTRY", "registry.db"}}) {}

  // A fresh store for each case of a table.
  void use_store(const std::string& name) { set_env("QUORVANE_REGISTRY", (root_ / (name + ".db")).string()); }

  static void seed(const std::vector<SeedKey>& keys) {
    for (const SeedKey& key : keys) {
      ASSERT_TRUE(qv::write_reg_value(key.hive, key.path, qv::RegValue{"v", 3, seed_bytes(key)})) << key.path;
    }
  }

  // The rule taking the values named and every subkey of HIVE\<path>.
  void write_subtree_rule(Hive hive, const std::string& path, const std::vector<std::string>& values) {
    const json key{{"hive", hive_text(hive)}, {"path", path}, {"values", values}, {"recursive_subkeys", true}};
    write_rule("subtrees", json{{"type", "delete_registry_values"}, {"keys", json::array({key})}}.dump(),
               {.name = "sous-clés"});
  }

  // Every key and value of both hives, in the store's order.
  static std::vector<StoreLine> dump() {
    std::vector<StoreLine> lines;
    for (const Hive hive : {Hive::HKLM, Hive::HKCU}) {
      std::vector<std::string> pending{""};
      while (!pending.empty()) {
        const std::string key = pending.back();
        pending.pop_back();
        const std::string name = hive_text(hive) + "\\" + key;
        lines.push_back({name, name});
        if (auto values = qv::list_reg_values(hive, key)) {
          for (const auto& value : *values) {
            const std::string value_name = name + "!" + value.name;
            lines.push_back({value_name, value_name + "=" + std::to_string(value.kind) + ":" +
                                             std::string(value.data.begin(), value.data.end())});
          }
        }
        if (auto subkeys = qv::list_reg_subkeys(hive, key)) {
          for (auto it = subkeys->rbegin(); it != subkeys->rend(); ++it) pending.push_back(qv::join_key_path(key, *it));
        }
      }
    }
    return lines;
  }

  // The dump lines as texts, less those of the items taken: a whole key with everything below it,
  // or one value. Names compare in any letter case, as the store's do.
  static std::vector<std::string> without(const std::vector<StoreLine>& lines, const std::vector<std::string>& taken) {
    std::vector<std::string> kept;
    for (const StoreLine& line : lines) {
      const std::string name = qv::ascii_uppercase(line.name);
      const bool gone = std::ranges::any_of(taken, [&](const std::string& address) {
        const std::string item = qv::ascii_uppercase(address);
        if (item.find('!') != std::string::npos) return name == item;
        return name == item || name.starts_with(item + "\\") || name.starts_with(item + "!");
      });
      if (!gone) kept.push_back(line.text);
    }
    return kept;
  }

  static std::vector<std::string> texts(const std::vector<StoreLine>& lines) { return without(lines, {}); }

  // The items the operation took, by their addresses, in its order.
  std::vector<std::string> taken_addresses(const std::string& operation_id) {
    const json manifest = json::parse(qv::testing_support::slurp(quarantine() / operation_id / "manifest.json"));
    std::vector<std::string> addresses;
    for (const json& entry : manifest["entries"]) addresses.push_back(entry["original_path"].get<std::string>());
    return addresses;
  }

  static void expect_protected_keys_untouched() {
    for (const SeedKey& key : PROTECTED_KEYS) {
      auto value = qv::read_reg_value(key.hive, key.path, "v");
      ASSERT_TRUE(value.has_value()) << key.path << ": " << value.error().message;
      EXPECT_EQ(value->data, seed_bytes(key)) << key.path;
    }
  }
};

// A rule on an unprotected parent (a hive's root included) takes the subkeys that hold no
// protected key and keeps out the others, whole; the scan counts what the plan announces, and
// every key the quarantine does not take stays byte for byte.
TEST_F(RegistrySubtrees, ASubkeyHoldingAProtectedKeyIsKeptOutWhole) {
  struct Case {
    Hive hive;
    std::string path;
    std::vector<std::string> values;
    std::vector<std::string> taken;  // addresses, in plan order
    int kept_out;
  };
  const std::vector<Case> cases = {
      {Hive::HKLM, "", {}, {R"(HKLM\HARDWARE)"}, 2},
      {Hive::HKLM, "SOFTWARE", {"*"}, {R"(HKLM\SOFTWARE!v)", R"(HKLM\SOFTWARE\Vendor)"}, 2},
      {Hive::HKLM, R"(Software\MICROSOFT)", {}, {R"(HKLM\Software\MICROSOFT\Office)"}, 1},
      {Hive::HKLM, "system", {}, {R"(HKLM\system\Select)"}, 2},
      {Hive::HKLM, R"(SYSTEM\CurrentControlSet\Services\bam\State)", {},
       {R"(HKLM\SYSTEM\CurrentControlSet\Services\bam\State\UserSettings)"}, 0},
      {Hive::HKLM, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", {},
       {R"(HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts)"}, 0},
      {Hive::HKLM, R"(SOFTWARE\POLICIES)", {}, {}, 1},
      {Hive::HKCU, "", {}, {R"(HKCU\Console)"}, 1},
      {Hive::HKCU, R"(software\Microsoft\Windows)", {}, {}, 1},
      {Hive::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\Explorer)", {},
       {R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)"}, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(hive_text(c.hive) + "\\" + c.path);
    use_store("case-" + std::to_string(i));
    seed(PROTECTED_KEYS);
    seed(FREE_KEYS);
    write_subtree_rule(c.hive, c.path, c.values);
    const std::vector<StoreLine> before = dump();

    EXPECT_EQ(invoke("scan_one", {{"ruleId", "subtrees"}})["files"], c.taken.size());
    const json plan = invoke("plan_rule", {{"ruleId", "subtrees"}});
    EXPECT_EQ(plan["eligible_count"], c.taken.size());
    EXPECT_EQ(plan["excluded_count"], c.kept_out);
    if (c.kept_out > 0) {
      EXPECT_NE(plan["dry_run"].get<std::string>().find("Exclus (conservés)    : " + std::to_string(c.kept_out)),
                std::string::npos)
          << plan["dry_run"];
    }

    const json taken = confirm(plan);
    EXPECT_EQ(taken["quarantined"], c.taken.size());
    EXPECT_EQ(taken["ecart"], 0);
    EXPECT_EQ(taken_addresses(plan["operation_id"].get<std::string>()), c.taken);
    EXPECT_EQ(texts(dump()), without(before, c.taken));
    expect_protected_keys_untouched();
  }
}

// A protected key made below a subkey after the plan announced it: the quarantine judges the key
// again as it takes it, leaves it whole, and takes the others.
TEST_F(RegistrySubtrees, AProtectedKeyMadeAfterThePlanKeepsItsParentInPlace) {
  struct Case {
    std::vector<SeedKey> seeded;
    Hive hive;
    std::string path;
    SeedKey made;
    std::vector<std::string> taken;
  };
  const std::vector<Case> cases = {
      {{{Hive::HKLM, R"(HARDWARE\Description)"}, {Hive::HKLM, R"(SOFTWARE\Vendor\App)"}},
       Hive::HKLM, "", {Hive::HKLM, R"(SOFTWARE\microsoft\CRYPTOGRAPHY)"}, {R"(HKLM\HARDWARE)"}},
      {{{Hive::HKCU, R"(Software\App)"}, {Hive::HKCU, "Console"}},
       Hive::HKCU, "", {Hive::HKCU, R"(software\Microsoft\Windows\CurrentVersion\Explorer)"}, {R"(HKCU\Console)"}},
      {{{Hive::HKLM, R"(SYSTEM\ControlSet002\Hardware Profiles\0001)"}},
       Hive::HKLM, "SYSTEM", {Hive::HKLM, R"(SYSTEM\ControlSet002\Control\Lsa)"}, {}},
      {{{Hive::HKLM, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts)"}},
       Hive::HKLM, R"(SOFTWARE\Microsoft)",
       {Hive::HKLM, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList\S-1-5-18)"}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.made.path);
    use_store("made-" + std::to_string(i));
    seed(c.seeded);
    write_subtree_rule(c.hive, c.path, {});
    const json plan = invoke("plan_rule", {{"ruleId", "subtrees"}});
    EXPECT_EQ(plan["eligible_count"], c.seeded.size());
    EXPECT_EQ(plan["excluded_count"], 0);

    seed({c.made});
    const std::vector<StoreLine> before = dump();
    // The scan sees the store as it is now.
    EXPECT_EQ(invoke("scan_one", {{"ruleId", "subtrees"}})["files"], c.taken.size());

    const json taken = confirm(plan);
    EXPECT_EQ(taken["quarantined"], c.taken.size());
    EXPECT_EQ(taken["ecart"], c.seeded.size() - c.taken.size());
    EXPECT_EQ(taken_addresses(plan["operation_id"].get<std::string>()), c.taken);
    EXPECT_EQ(texts(dump()), without(before, c.taken));
    auto made = qv::read_reg_value(c.made.hive, c.made.path, "v");
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->data, seed_bytes(c.made));
  }
}

}  // namespace
