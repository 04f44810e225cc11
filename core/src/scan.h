// The read-only scan of a rule: how much it would touch, without touching anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"

namespace qv {

struct ScanResult {
  std::string id;
  std::string name;
  std::string category;
  std::string risk;
  bool requires_admin = false;
  bool restorable = false;
  std::string action_type;  // the action's tag word ("command" for a command rule)
  uint64_t files = 0;       // items the rule would touch; meaning per action
  uint64_t bytes = 0;       // their size; 0 where the size is not measured
  uint64_t locked = 0;      // walked entries whose own attributes could not be read
  uint64_t skipped_links = 0;  // links and other reparse points met in a walk, not followed
  std::vector<std::string> errors;  // problems met in a folder walk, in the order met
  std::optional<std::string> note;  // French summary; none for "delete_files"
};

// Never fails.
ScanResult scan_rule(const Rule& rule);
// One result per rule, in the rules' order, scanned one after another on the calling thread.
std::vector<ScanResult> scan_rules(const std::vector<Rule>& rules);
// `start` plus the number of paths whose metadata can be read, links followed, a file with
// another name (a hard link) or a name too long for SQLite's side files left out, as the plan
// leaves them out.
uint64_t count_existing_paths(const std::vector<std::filesystem::path>& paths, uint64_t start);

}  // namespace qv
