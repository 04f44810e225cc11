// The rule model, the reading of one rule file, and the rule catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace qv {

enum class CleanupMode { Auto, Warn, Quarantine };

// Registry roots, in this order; the name text is the member name.
enum class Hive { HKCU, HKLM, HKU, HKCR };
std::string_view hive_name(Hive hive);

struct Target {
  std::string path;
  std::optional<std::string> glob;
  bool recursive = true;
  bool keep_root = true;  // carried, read by nothing
  std::vector<std::string> exclude;
};

struct AdsTarget {
  std::string path;
  bool recursive = true;
};

struct RegTarget {
  Hive hive = Hive::HKCU;
  std::string path;
  std::vector<std::string> values{"*"};
  bool recursive_subkeys = false;
};

struct SqlTarget {
  std::string path;
  std::vector<std::string> statements;
};

struct CommandSpec {
  std::optional<std::string> windows;
};

namespace action {
struct DeleteFiles { std::vector<Target> targets; };
struct EmptyRecycleBin {};
struct Command { CommandSpec command; };
struct DeleteRegistryValues { std::vector<RegTarget> keys; };
struct RemoveAds { std::vector<AdsTarget> targets; };
struct SqlDelete { std::vector<SqlTarget> targets; };
}  // namespace action

// Variant order is the order of the tag words.
using Action = std::variant<action::DeleteFiles, action::EmptyRecycleBin, action::Command,
                            action::DeleteRegistryValues, action::RemoveAds, action::SqlDelete>;

// The tag word: "delete_files", "empty_recycle_bin", "command", "delete_registry_values",
// "remove_ads" or "sql_delete".
std::string_view action_type(const Action& action);
// Emptying the recycle bin and the white-listed command run at once, without a quarantine.
bool is_direct_action(const Action& action);

struct Rule {
  std::string id;
  uint32_t version = 1;
  std::string name;
  std::string category;
  std::string explanation;
  std::vector<std::string> os;
  std::string risk;
  bool requires_admin = false;
  bool restorable = false;
  std::optional<std::string> recommended_frequency;
  bool enabled_by_default = true;
  bool peut_deconnecter = false;
  CleanupMode cleanup_mode = CleanupMode::Quarantine;
  Action action;
};

// Reads the whole text of one rule file; the error is the reader's message with its position.
Result<Rule> parse_rule(std::string_view text);

// The rule folder: QUORVANE_RULES_DIR, else rules/ or resources/rules/ beside the program.
std::filesystem::path rules_dir();
// The rule folder chosen beside a program file (nullopt: its path is unknown), as rules_dir()
// does when QUORVANE_RULES_DIR is not set.
std::filesystem::path rules_dir_beside(const std::optional<std::filesystem::path>& program_file);
// The largest rule file read; a larger one fails the load.
inline constexpr uint64_t RULE_FILE_MAX_BYTES = 16 * 1024 * 1024;

// Every "*.json" of <folder>/windows, parsed and sorted by identifier (stable, byte order).
// Only regular files are read (links followed): a folder, device, FIFO or socket named like a
// rule file, or a file over RULE_FILE_MAX_BYTES, fails the load with its path.
Result<std::vector<Rule>> load_rules_from(const std::filesystem::path& folder);

}  // namespace qv
