#include "plan.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

#include "ads.h"
#include "clock.h"
#include "platform/confined_sqlite.h"
#include "platform/fs.h"
#include "platform/recycle_bin.h"
#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "expansion.h"
#include "skip_reason.h"
#include "guards.h"
#include "allowed_folders.h"
#include "text.h"
#include "walk.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

PlanItem excluded_item(std::string path, std::string_view reason, uint64_t bytes) {
  return PlanItem{std::move(path), std::string(reason), bytes, false, true};
}

// The plan of one folder walk from a canonical folder: subfolders are reached from their parent,
// never through a link, so a file's canonical path is its folder's joined with its name.
class PlanVisitor final : public WalkVisitor {
 public:
  // `items` null: the visitor keeps its items itself (a fork).
  PlanVisitor(bool recursive, const std::optional<std::string>& glob, const std::vector<std::string>& exclude,
              bool restorable, std::vector<PlanItem>* items)
      : recursive_(recursive),
        glob_(glob),
        exclude_(exclude),
        restorable_(restorable),
        items_(items != nullptr ? *items : own_items_) {}

  WalkStep entry(const WalkEntry& entry) override {
    std::string_view name = entry.name;
    if (!is_valid_utf8(name)) name = lossy_name_ = lossy_utf8(name);
    if (std::ranges::any_of(exclude_, [&](const std::string& p) { return wildcard_match(name, p); })) {
      return WalkStep::Next;
    }
    if (!entry.metadata) return WalkStep::Next;
    const platform::FileMetadata& meta = *entry.metadata;
    if (meta.is_reparse_point()) {
      items_.push_back(excluded_item(lossy_utf8(entry.path), skip_reason_text(SkipReason::ReparsePoint), 0));
      return WalkStep::Next;
    }
    // A name no path text can hold is kept out, and so is everything below a folder so named:
    // the quarantine would reach another entry by the item's text.
    if (meta.is_directory()) {
      if (!recursive_) return WalkStep::Next;
      if (name_fits_path_text(entry.name)) return WalkStep::Enter;
      items_.push_back(excluded_item(lossy_utf8(entry.path), SEPARATOR_IN_NAME_TEXT, 0));
      return WalkStep::Next;
    }
    if (glob_ && !wildcard_match(name, *glob_)) return WalkStep::Next;
    if (!name_fits_path_text(entry.name)) {
      items_.push_back(excluded_item(lossy_utf8(entry.path), SEPARATOR_IN_NAME_TEXT, meta.size));
      return WalkStep::Next;
    }
    if (!path_text_canonicalizable(entry.path)) {
      items_.push_back(excluded_item(lossy_utf8(entry.path), UNCANONICALIZABLE_TEXT, meta.size));
    } else if (const auto reason = entry.guards.skip_reason(entry.path, entry.name, meta)) {
      items_.push_back(excluded_item(std::string(entry.path), skip_reason_text(*reason), meta.size));
    } else if (meta.hard_links > 1) {
      items_.push_back(excluded_item(std::string(entry.path), SEVERAL_NAMES_TEXT, meta.size));
    } else {
      items_.push_back(PlanItem{std::string(entry.path), std::nullopt, meta.size, restorable_, false});
    }
    return WalkStep::Next;
  }

  std::unique_ptr<WalkVisitor> fork() const override {
    return std::make_unique<PlanVisitor>(recursive_, glob_, exclude_, restorable_, nullptr);
  }

  void join(std::span<WalkVisitor* const> later) override {
    size_t count = items_.size();
    for (WalkVisitor* visitor : later) count += static_cast<PlanVisitor*>(visitor)->items_.size();
    items_.reserve(count);
    for (WalkVisitor* visitor : later) {
      std::vector<PlanItem>& other = static_cast<PlanVisitor*>(visitor)->items_;
      items_.insert(items_.end(), std::make_move_iterator(other.begin()), std::make_move_iterator(other.end()));
      other = {};
    }
  }

 private:
  bool recursive_;
  const std::optional<std::string>& glob_;
  const std::vector<std::string>& exclude_;
  bool restorable_;
  std::vector<PlanItem> own_items_;
  std::vector<PlanItem>& items_;
  std::string lossy_name_;
};

// The one item standing for every bin; the number of items in the bins, when there are some.
std::optional<uint64_t> plan_recycle_bin(Plan& plan) {
  const platform::RecycleBinInfo info = platform::query_recycle_bin();
  if (info.result != platform::HRESULT_S_OK || info.item_count < 1) return std::nullopt;
  const uint64_t size = info.size < 0 ? 0 : static_cast<uint64_t>(info.size);
  plan.items.push_back(PlanItem{std::string(RECYCLE_BIN_ITEM), std::nullopt, size, false, false});
  return static_cast<uint64_t>(info.item_count);
}

uint64_t registry_item_bytes(const std::string& address) {
  const auto parsed = parse_registry_address(address);
  if (!parsed) return 0;
  if (!parsed->value) return reg_subtree_size(parsed->hive, parsed->key_path);
  const auto size = reg_value_size(parsed->hive, parsed->key_path, *parsed->value);
  return size ? *size : 0;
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
              // A whole key holding a core key of the system would take that key with it: kept
              // out as the sanctuary is, and not measured, since it is never taken.
              if (whole_key_holds_protected_key(address)) {
                plan.items.push_back(excluded_item(std::move(address), skip_reason_text(SkipReason::ProtectedData), 0));
                continue;
              }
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
          const std::vector<fs::path> roots = canonical_environment_roots();
          for (const SqlTarget& target : act.targets) {
            for (const fs::path& path : expand_target_path(target.path)) {
              const auto canonical = canonical_target(path, roots);
              if (!canonical) continue;
              const auto meta = platform::metadata(*canonical);
              // A path whose text cannot name it again (not UTF-8) is kept out with its reason, as
              // a file of a walk is; the scan does not count it either.
              if (!path_text_canonicalizable(canonical->native())) {
                plan.items.push_back(
                    excluded_item(lossy_utf8(canonical->native()), UNCANONICALIZABLE_TEXT, meta ? meta->size : 0));
                continue;
              }
              // A database with another name (a hard link) is kept out: cleaned in place, it
              // would change under that name too, which may lie outside. Any other path that
              // exists is announced, a folder too; the quarantine passes over what it cannot
              // open as a database file.
              if (meta && has_other_names(*meta)) {
                plan.items.push_back(excluded_item(path_text(*canonical), SEVERAL_NAMES_TEXT, meta->size));
                continue;
              }
              if (!platform::side_file_names_fit(canonical->filename().native())) {
                plan.items.push_back(
                    excluded_item(path_text(*canonical), SIDE_FILE_NAMES_TOO_LONG_TEXT, meta ? meta->size : 0));
                continue;
              }
              plan.items.push_back(PlanItem{path_text(*canonical), std::nullopt, meta ? meta->size : 0,
                                            rule.restorable, false});
            }
          }
        } else if constexpr (std::is_same_v<A, action::DeleteFiles>) {
          const std::vector<fs::path> roots = canonical_environment_roots();
          for (const Target& target : act.targets) {
            for (const fs::path& path : expand_target_path(target.path)) {
              // Walked where it really is, and only when that lies in an allowed folder and its
              // text names it.
              const auto canonical = canonical_target(path, roots);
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
  const auto canonical = platform::canonicalize(folder);
  if (!canonical) return;
  PlanVisitor visitor(recursive, glob, exclude, restorable, &items);
  walk_folder(WalkStart{*canonical, canonical->native(), std::span<const fs::path>(&root, 1), WalkOrder::InPlace},
              visitor);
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
