#include "plan.h"

#include <algorithm>
#include <utility>

#include "ads.h"
#include "clock.h"
#include "platform/dir_entries.h"
#include "platform/fs.h"
#include "platform/recycle_bin.h"
#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "scanner.h"
#include "security.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A path's text: kept as it is when it is valid UTF-8 (no copy), else its lossy form.
std::string text_of(std::string&& native) {
  if (is_valid_utf8(native)) return std::move(native);
  return lossy_utf8(native);
}

PlanItem excluded_item(std::string path, std::string_view reason, uint64_t bytes) {
  return PlanItem{std::move(path), std::string(reason), bytes, false, true};
}

struct WalkTarget {
  const fs::path& root;
  bool recursive;
  const std::optional<std::string>& glob;
  const std::vector<std::string>& exclude;
  bool restorable;
};

std::string folder_prefix(std::string_view folder) {
  std::string prefix(folder);
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

// `listing` lists `folder`; `canonical_folder` is its canonical form when known. Subfolders are
// opened from their parent, never through a link, so a walk from a canonical folder reaches only
// real folders and a file's canonical path is that folder joined with its name; without a
// canonical form each file is canonicalized on its own.
void walk_plan_folder(platform::DirEntries& listing, const std::string& folder,
                      const std::optional<std::string>& canonical_folder, const WalkTarget& target,
                      std::vector<PlanItem>& items) {
  const std::span<const fs::path> roots(&target.root, 1);
  const std::string prefix = folder_prefix(folder);
  const std::optional<std::string> canonical_prefix =
      canonical_folder ? std::optional(folder_prefix(*canonical_folder)) : std::nullopt;
  std::string lossy_name;
  while (auto entry = listing.next()) {
    if (!*entry) continue;
    const std::string_view raw_name = **entry;
    std::string_view name = raw_name;
    if (!is_valid_utf8(raw_name)) name = lossy_name = lossy_utf8(raw_name);
    if (std::ranges::any_of(target.exclude, [&](const std::string& p) { return wildcard_match(name, p); })) {
      continue;
    }
    const auto meta = listing.entry_metadata(raw_name);
    if (!meta) continue;
    if (meta->is_reparse_point()) {
      items.push_back(excluded_item(lossy_utf8(prefix + std::string(raw_name)),
                                    skip_reason_text(SkipReason::ReparsePoint), 0));
      continue;
    }
    if (meta->is_directory()) {
      if (!target.recursive) continue;
      auto sub = listing.open_child(raw_name);
      if (!sub) continue;
      std::optional<std::string> canonical_sub;
      if (canonical_prefix) canonical_sub = *canonical_prefix + std::string(raw_name);
      walk_plan_folder(*sub, prefix + std::string(raw_name), canonical_sub, target, items);
      continue;
    }
    if (target.glob && !wildcard_match(name, *target.glob)) continue;
    std::string canonical;
    if (canonical_prefix) {
      canonical.reserve(canonical_prefix->size() + raw_name.size());
      canonical.assign(*canonical_prefix).append(raw_name);
    } else if (auto resolved = platform::canonicalize(prefix + std::string(raw_name))) {
      canonical = std::move(resolved->native());
    } else {
      items.push_back(excluded_item(lossy_utf8(prefix + std::string(raw_name)), UNCANONICALIZABLE_TEXT, meta->size));
      continue;
    }
    if (const auto reason = skip_reason(std::string_view(canonical), *meta, roots)) {
      items.push_back(excluded_item(text_of(std::move(canonical)), skip_reason_text(*reason), meta->size));
    } else {
      items.push_back(PlanItem{text_of(std::move(canonical)), std::nullopt, meta->size, target.restorable, false});
    }
  }
}

// The one item standing for every bin; the number of items in the bins, when there are some.
std::optional<uint64_t> plan_recycle_bin(Plan& plan) {
  const platform::RecycleBinInfo info = platform::query_recycle_bin();
  if (info.result != platform::kSOk || info.item_count < 1) return std::nullopt;
  const uint64_t size = info.size < 0 ? 0 : static_cast<uint64_t>(info.size);
  plan.items.push_back(PlanItem{std::string(RECYCLE_BIN_ITEM), std::nullopt, size, false, false});
  return static_cast<uint64_t>(info.item_count);
}

uint64_t registry_item_bytes(const std::string& address) {
  const auto parsed = parse_registry_address(address);
  if (!parsed) return 0;
  if (!parsed->value) return reg_subtree_size(parsed->hive, parsed->key_path);
  const auto value = read_reg_value(parsed->hive, parsed->key_path, *parsed->value);
  return value ? value->data.size() : 0;
}

// Gathers the plan's items; for the recycle bin, returns the number of items in the bins.
std::optional<uint64_t> plan_items(const Rule& rule, Plan& plan) {
  std::optional<uint64_t> recycle_count;
  std::visit(
      [&](const auto& act) {
        using A = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<A, action::EmptyRecycleBin>) {
          recycle_count = plan_recycle_bin(plan);
        } else if constexpr (std::is_same_v<A, action::DeleteRegistryValues>) {
          for (const RegTarget& key : act.keys) {
            for (std::string& address : expand_reg_target(key)) {
              const uint64_t bytes = registry_item_bytes(address);
              plan.items.push_back(PlanItem{std::move(address), std::nullopt, bytes, rule.restorable, false});
            }
          }
        } else if constexpr (std::is_same_v<A, action::RemoveAds>) {
          for (std::string& file : find_ads_files(act.targets)) {
            const auto size = platform::zone_identifier_size(fs::path(file));
            plan.items.push_back(PlanItem{std::move(file), std::nullopt, size ? *size : 0, rule.restorable, false});
          }
        } else if constexpr (std::is_same_v<A, action::SqlDelete>) {
          for (const SqlTarget& target : act.targets) {
            for (const fs::path& path : expand_target_path(target.path)) {
              const auto canonical = platform::canonicalize(path);
              if (!canonical) continue;
              const auto meta = platform::metadata(*canonical);
              plan.items.push_back(PlanItem{path_text(*canonical), std::nullopt, meta ? meta->size : 0,
                                            rule.restorable, false});
            }
          }
        } else if constexpr (std::is_same_v<A, action::DeleteFiles>) {
          for (const Target& target : act.targets) {
            for (const fs::path& path : expand_target_path(target.path)) {
              const auto canonical = platform::canonicalize(path);
              if (!canonical) continue;
              collect_plan_files(*canonical, *canonical, target.recursive, target.glob, target.exclude,
                                 rule.restorable, plan.items);
            }
          }
        }
      },
      rule.action);
  return recycle_count;
}

}  // namespace

void collect_plan_files(const fs::path& folder, const fs::path& root, bool recursive,
                        const std::optional<std::string>& glob, const std::vector<std::string>& exclude,
                        bool restorable, std::vector<PlanItem>& items) {
  auto listing = platform::DirEntries::open(folder);
  if (!listing) return;
  std::optional<std::string> canonical_folder;
  if (auto canonical = platform::canonicalize(folder)) canonical_folder = std::move(canonical->native());
  walk_plan_folder(*listing, folder.native(), canonical_folder,
                   WalkTarget{root, recursive, glob, exclude, restorable}, items);
}

Plan build_plan(const Rule& rule) {
  Plan plan;
  const std::optional<uint64_t> recycle_count = plan_items(rule, plan);
  for (const PlanItem& item : plan.items) {
    if (item.excluded) {
      ++plan.excluded_count;
    } else {
      ++plan.eligible_count;
      plan.eligible_bytes += item.bytes;
    }
  }
  if (recycle_count) plan.eligible_count = *recycle_count;
  plan.operation_id = new_operation_id();
  plan.created_unix = unix_time_now().seconds;
  plan.rule_id = rule.id;
  plan.rule_name = rule.name;
  plan.action_label = std::string(action_label(rule.action));
  plan.risk = rule.risk;
  plan.requires_admin = rule.requires_admin;
  return plan;
}

}  // namespace qv
