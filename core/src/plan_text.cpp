// The plan's words, its operation identifier and its summary text.
#include <atomic>

#include <fmt/format.h>

#include "clock.h"
#include "plan.h"

namespace qv {
namespace {

// The process-wide operation counter: 0 when the process starts.
std::atomic<uint64_t> operation_counter{0};

}  // namespace

std::string_view action_label(const Action& action) {
  if (std::holds_alternative<action::Command>(action)) return "other";
  return action_type(action);
}

// Each field is written in lowercase hexadecimal with no padding: for example, (255, 16, 0) gives
// "op-ff-10-0".
std::string format_operation_id(uint64_t unix_seconds, uint32_t nanoseconds, uint64_t counter) {
  return fmt::format("op-{:x}-{:x}-{:x}", unix_seconds, nanoseconds, counter);
}

std::string new_operation_id() {
  const UnixTime now = unix_time_now();
  // fetch_add returns the value before the increment, so the first id of the process carries
  // counter 0, and two ids taken within the same clock reading still differ.
  const uint64_t counter = operation_counter.fetch_add(1);
  return format_operation_id(now.seconds, now.nanoseconds, counter);
}

std::string describe_plan(const Plan& plan) {
  std::string text = fmt::format("Plan {} — règle « {} » (risque {}{})\n", plan.operation_id,
                                 plan.rule_name, plan.risk, plan.requires_admin ? ", admin" : "");
  // Only the "empty_recycle_bin" label gets the permanent-deletion wording; every other label gets
  // the quarantine wording.
  const std::string_view label = plan.action_label == "empty_recycle_bin"
                                     ? "À supprimer DÉFINITIVEMENT  "
                                     : "À mettre en quarantaine :";
  text += fmt::format("  {} {} élément(s), {} octets\n", label, plan.eligible_count, plan.eligible_bytes);
  // The excluded line appears only when at least one item was excluded.
  if (plan.excluded_count > 0) text += fmt::format("  Exclus (conservés)    : {}\n", plan.excluded_count);
  return text;
}

}  // namespace qv
