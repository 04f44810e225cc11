// The dry-run plan of one rule: every item a confirmed execution would handle, every candidate the
// guards keep out with its reason, the totals, the future operation's identifier and the summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules.h"

namespace qv {

// The one item of a recycle-bin plan.
inline constexpr std::string_view RECYCLE_BIN_ITEM = "Corbeille (tous les volumes)";

struct PlanItem {
  // Canonical path of a file, of a file carrying a stream or of a database; a registry address;
  // or RECYCLE_BIN_ITEM.
  std::string path;
  std::optional<std::string> reason;  // why the candidate is kept out; none when eligible
  uint64_t bytes = 0;
  bool restorable = false;  // false for every excluded item and for the recycle-bin item
  bool excluded = false;
};

struct Plan {
  std::string operation_id;
  std::string rule_id;
  std::string rule_name;
  std::string action_label;  // see action_label()
  std::string risk;
  std::vector<PlanItem> items;  // eligible and excluded candidates, in the order found
  uint64_t created_unix = 0;
  uint64_t eligible_count = 0;  // for the recycle bin: the number of items in the bins
  uint64_t eligible_bytes = 0;
  uint64_t excluded_count = 0;
  bool requires_admin = false;
};

// The plan's word for an action: the action's tag word, except "other" for a command.
std::string_view action_label(const Action& action);

// "op-{seconds}-{nanoseconds}-{counter}", each in lower-case hexadecimal without padding.
std::string format_operation_id(uint64_t unix_seconds, uint32_t nanoseconds, uint64_t counter);
// Reads the system clock and takes the next value of the process-wide operation counter
// (0 for the first identifier of a process), in one atomic step.
std::string new_operation_id();

// Never fails: every problem met becomes a skipped candidate, an excluded item or a size of 0.
Plan build_plan(const Rule& rule);

// Appends the items of one folder walk of a "delete_files" target, depth first in listing
// order. The folder is walked where it really is (canonicalized, then opened with no link on
// the way); `root` is the canonical target folder, the only folder its files may lie in.
void collect_plan_files(const std::filesystem::path& folder, const std::filesystem::path& root,
                        bool recursive, const std::optional<std::string>& glob,
                        const std::vector<std::string>& exclude, bool restorable,
                        std::vector<PlanItem>& items);

// The French summary: two lines, three when some candidates are excluded.
std::string describe_plan(const Plan& plan);

}  // namespace qv
