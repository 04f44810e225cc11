// The pending dry runs: plans made by plan_rule, waiting for their confirmation for five minutes.
// One process-wide store behind one lock; nothing is written to disk. It holds at most
// PENDING_DRY_RUN_LIMIT plans: storing one more drops the oldest, whose confirmation then finds
// nothing, as for a plan never made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "plan.h"
#include "rules.h"

namespace qv::app {

inline constexpr uint64_t DRY_RUN_MAX_AGE_SECS = 300;
// The page plans and confirms one rule at a time: a few plans wait at most. The bound keeps a
// caller that plans without ever confirming from holding every plan's items for five minutes.
inline constexpr size_t PENDING_DRY_RUN_LIMIT = 16;

struct PendingDryRun {
  Rule rule;  // as it was when the plan was made
  Plan plan;
};

// Whole seconds from `stored_at` to `now`, fractions dropped, never negative.
uint64_t dry_run_age_secs(std::chrono::steady_clock::time_point stored_at,
                          std::chrono::steady_clock::time_point now);

// Sweeps out the expired plans, then stores the plan and the rule under the plan's identifier
// (replacing any entry stored under it), then drops the oldest stored plans beyond the limit.
// `now` is the monotonic reading to use; the overloads without it read the clock (tests pass
// instants of their own).
void store_pending_dry_run(Plan plan, Rule rule);
void store_pending_dry_run(Plan plan, Rule rule, std::chrono::steady_clock::time_point now);

// Takes the entry out of the store; refuses it when there is none or when it is 300 s old or more.
std::expected<PendingDryRun, std::string> take_pending_dry_run(std::string_view operation_id);
std::expected<PendingDryRun, std::string> take_pending_dry_run(
    std::string_view operation_id, std::chrono::steady_clock::time_point now);

// How many plans the store holds now, expired ones included until the next sweep.
size_t pending_dry_run_count();

}  // namespace qv::app
