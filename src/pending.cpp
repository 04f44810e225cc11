#include "pending.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::app {
namespace {

using Clock = std::chrono::steady_clock;

struct Store {
  std::mutex lock;
  std::map<std::string, PendingDryRun, std::less<>> entries;
};

Store& pending_dry_runs() {
  static Store store;
  return store;
}

bool expired(const PendingDryRun& entry, Clock::time_point now) {
  return dry_run_age_secs(entry.stored_at, now) >= DRY_RUN_MAX_AGE_SECS;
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
  Store& store = pending_dry_runs();
  std::lock_guard guard(store.lock);
  std::erase_if(store.entries, [now](const auto& kv) { return expired(kv.second, now); });
  std::string key = plan.operation_id;
  store.entries.insert_or_assign(std::move(key), PendingDryRun{std::move(rule), std::move(plan), now});
}

std::expected<PendingDryRun, std::string> take_pending_dry_run(std::string_view operation_id) {
  return take_pending_dry_run(operation_id, Clock::now());
}

std::expected<PendingDryRun, std::string> take_pending_dry_run(std::string_view operation_id,
                                                               Clock::time_point now) {
  std::optional<PendingDryRun> taken;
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
  // Discarded outside the lock: a plan can hold many items.
  if (expired(*taken, now)) {
    return std::unexpected("ce dry-run a plus de 5 minutes : relancez l'analyse avant de confirmer");
  }
  return std::move(*taken);
}

size_t pending_dry_run_count() {
  Store& store = pending_dry_runs();
  std::lock_guard guard(store.lock);
  return store.entries.size();
}

}  // namespace qv::app
