#include "rules.h"

namespace qv {

std::string_view hive_name(Hive hive) {
  switch (hive) {
    case Hive::HKCU: return "HKCU";
    case Hive::HKLM: return "HKLM";
    case Hive::HKU: return "HKU";
    case Hive::HKCR: return "HKCR";
  }
  return "HKCU";
}

std::string_view action_type(const Action& action) {
  static constexpr std::string_view kWords[] = {"delete_files", "empty_recycle_bin", "command",
                                                "delete_registry_values", "remove_ads", "sql_delete"};
  return kWords[action.index()];
}

// Placeholders until the rule-file reader lands.
Result<Rule> parse_rule(std::string_view) { return fail("lecteur de règles absent"); }
std::filesystem::path rules_dir() { return "rules"; }
Result<std::vector<Rule>> load_rules_from(const std::filesystem::path&) { return fail("lecteur de règles absent"); }

}  // namespace qv
