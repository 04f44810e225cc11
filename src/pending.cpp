#include "pending.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::app {
namespace {

using Clock = std::chrono::steady_clock;

// A plan's items as they wait: every path back to back in one text, each distinct reason text
// once, and a small fixed record per item. A PlanItem costs two strings and the path's own
// allocation, about twice the path; packed, an item costs its path and 24 bytes.
class PackedItems {
 public:
  PackedItems() = default;

  // Takes the items over and frees them once packed.
  explicit PackedItems(std::vector<PlanItem> items) {
    size_t total = 0;
    for (const PlanItem& item : items) total += item.path.size();
    paths_.reserve(total);
    items_.reserve(items.size());
    std::unordered_map<std::string, uint32_t> reason_numbers;
    for (const PlanItem& item : items) {
      paths_ += item.path;
      uint32_t reason = 0;
      if (item.reason) {
        const auto [found, added] =
            reason_numbers.try_emplace(*item.reason, static_cast<uint32_t>(reasons_.size() + 1));
        if (added) reasons_.push_back(*item.reason);
        reason = found->second;
      }
      items_.push_back(Item{item.bytes, paths_.size(), reason, item.restorable, item.excluded});
    }
  }

  std::vector<PlanItem> unpack() const {
    std::vector<PlanItem> items;
    items.reserve(items_.size());
    size_t start = 0;
    for (const Item& item : items_) {
      std::optional<std::string> reason;
      if (item.reason != 0) reason = reasons_[item.reason - 1];
      items.push_back(PlanItem{paths_.substr(start, item.path_end - start), std::move(reason), item.bytes,
                               item.restorable, item.excluded});
      start = item.path_end;
    }
    return items;
  }

 private:
  struct Item {
    uint64_t bytes;
    size_t path_end;  // the path is paths_ from the previous item's end to this one
    uint32_t reason;  // 1 + its index in reasons_; 0 for none
    bool restorable;
    bool excluded;
  };
  std::string paths_;
  std::vector<std::string> reasons_;
  std::vector<Item> items_;
};

struct StoredDryRun {
  Rule rule;
  Plan plan;  // its items are in `items`
  PackedItems items;
  Clock::time_point stored_at;
  uint64_t sequence = 0;  // order of storing: the smallest is the oldest
};

struct Store {
  std::mutex lock;
  std::map<std::string, StoredDryRun, std::less<>> entries;
  uint64_t next_sequence = 0;
};

Store& pending_dry_runs() {
  static Store store;
  return store;
}

bool expired(Clock::time_point stored_at, Clock::time_point now) {
  return dry_run_age_secs(stored_at, now) >= DRY_RUN_MAX_AGE_SECS;
}

}  // namespace

uint64_t dry_run_age_secs(Clock::time_point stored_at, Clock::time_point now) {
  if (now <= stored_at) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - stored_at).count());
}

void store_pending_dry_run(Plan plan, Rule rule) {
  store_pending_dry_run(std::move(plan), std::move(rule), Clock::now());
}

void store_pending_dry_run(Plan plan, Rule rule, Clock::time_point now) {
  // Packed before the lock is taken; the plans it puts out are freed after it is released
  // (declared first, destroyed last): a plan can hold many items.
  PackedItems items(std::exchange(plan.items, {}));
  std::vector<StoredDryRun> discarded;
  Store& store = pending_dry_runs();
  std::lock_guard guard(store.lock);
  for (auto it = store.entries.begin(); it != store.entries.end();) {
    if (!expired(it->second.stored_at, now)) {
      ++it;
      continue;
    }
    discarded.push_back(std::move(it->second));
    it = store.entries.erase(it);
  }
  std::string key = plan.operation_id;
  StoredDryRun entry{std::move(rule), std::move(plan), std::move(items), now, store.next_sequence++};
  if (auto there = store.entries.find(key); there != store.entries.end()) {
    discarded.push_back(std::exchange(there->second, std::move(entry)));
  } else {
    store.entries.emplace(std::move(key), std::move(entry));
  }
  while (store.entries.size() > PENDING_DRY_RUN_LIMIT) {
    const auto oldest = std::ranges::min_element(
        store.entries, {}, [](const auto& kv) { return kv.second.sequence; });
    discarded.push_back(std::move(oldest->second));
    store.entries.erase(oldest);
  }
}

std::expected<PendingDryRun, std::string> take_pending_dry_run(std::string_view operation_id) {
  return take_pending_dry_run(operation_id, Clock::now());
}

std::expected<PendingDryRun, std::string> take_pending_dry_run(std::string_view operation_id,
                                                               Clock::time_point now) {
  std::optional<StoredDryRun> taken;
  {
    Store& store = pending_dry_runs();
    std::lock_guard guard(store.lock);
    auto found = store.entries.find(operation_id);
    if (found == store.entries.end()) {
      return std::unexpected(
          "aucun dry-run en attente pour cet identifiant — générez-le puis confirmez (rien n'a été supprimé)");
    }
    taken = std::move(found->second);
    store.entries.erase(found);
  }
  // Discarded or unpacked outside the lock: a plan can hold many items.
  if (expired(taken->stored_at, now)) {
    return std::unexpected("ce dry-run a plus de 5 minutes : relancez l'analyse avant de confirmer");
  }
  PendingDryRun pending{std::move(taken->rule), std::move(taken->plan)};
  pending.plan.items = taken->items.unpack();
  return pending;
}

size_t pending_dry_run_count() {
  Store& store = pending_dry_runs();
  std::lock_guard guard(store.lock);
  return store.entries.size();
}

}  // namespace qv::app
