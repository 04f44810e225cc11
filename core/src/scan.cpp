/*
 * Counts, without changing anything, what each rule would clean. scan_rule copies the rule's
 * descriptive fields into a ScanResult and then branches on its action. File targets are expanded,
 * placed inside an allowed folder and walked by ScanVisitor, whose forked copies each keep their
 * own tally and are then joined. The recycle bin is queried. Registry addresses, marked files and
 * databases are counted with the same skips the plan applies, so the counts match what it would
 * take. scan_rules does this for a list of rules, keeping their order.
 */
#include "scan.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "ads.h"
#include "platform/confined_sqlite.h"
#include "platform/fs.h"
#include "platform/recycle_bin.h"
#include "registry.h"
#include "registry_address.h"
#include "expansion.h"
#include "guards.h"
#include "allowed_folders.h"
#include "text.h"
#include "walk.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// An empty pattern list matches nothing, so a target with no exclude keeps every name.
bool matches_any(std::string_view name, const std::vector<std::string>& patterns) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return wildcard_match(name, p); });
}

// What a file walk counts.
struct ScanTally {
  uint64_t files = 0;
  uint64_t bytes = 0;
  // Entries whose metadata could not be read; they are counted here and never entered.
  uint64_t locked = 0;
  // Reparse points of any kind, folders included; they are counted and neither entered nor counted
  // as files.
  uint64_t skipped_links = 0;
  std::vector<std::string> errors;
};

// Counts the files of one expanded path of a file target. Links are counted before the exclude
// patterns are looked at; a folder's own entries come before its subfolders.
class ScanVisitor final : public WalkVisitor {
 public:
  // Only a reference to the target is kept, so the target must outlive this visitor and every
  // visitor forked from it.
  explicit ScanVisitor(const Target& target) : target_(target) {}

  WalkStep entry(const WalkEntry& entry) override {
    if (!entry.metadata) {
      ++tally.locked;
      return WalkStep::Next;
    }
    const platform::FileMetadata& meta = *entry.metadata;
    if (meta.is_reparse_point()) {
      ++tally.skipped_links;
      return WalkStep::Next;
    }
    std::string_view name = entry.name;
    // name is a view, so the lossy copy is kept in a member that lives as long as the visitor;
    // patterns are matched against that readable form.
    if (!is_valid_utf8(name)) name = lossy_name_ = lossy_utf8(name);
    if (matches_any(name, target_.exclude)) return WalkStep::Next;
    // A name no path text can hold is passed over like the sanctuary: no plan would take it.
    const bool fits = name_fits_path_text(entry.name);
    if (meta.is_directory()) {
      // The exclude test above also applies to folders, so an excluded folder is never walked. The
      // glob applies to files only, so it never stops a folder from being entered.
      const bool enter = target_.recursive && fits && !entry.guards.is_protected(entry.path, entry.name);
      return enter ? WalkStep::Enter : WalkStep::Next;
    }
    if (!fits || entry.guards.is_protected(entry.path, entry.name)) return WalkStep::Next;
    if (target_.glob && !wildcard_match(name, *target_.glob)) return WalkStep::Next;
    // Counted as the plan announces: a file no path text names, or with several names, stays.
    if (meta.hard_links > 1 || !path_text_canonicalizable(entry.path)) return WalkStep::Next;
    ++tally.files;
    tally.bytes += meta.size;
    return WalkStep::Next;
  }

  // Errors raised while opening a folder get that folder's path, in lossy UTF-8, in front; other
  // folder errors keep only their message.
  void folder_error(std::string_view folder, const Error& error, bool opening) override {
    if (opening) {
      tally.errors.push_back(fmt::format("{}: {}", lossy_utf8(folder), error.message));
    } else {
      tally.errors.push_back(error.message);
    }
  }

  // The fork starts with an empty tally and the same target; join adds the forks back in.
  std::unique_ptr<WalkVisitor> fork() const override { return std::make_unique<ScanVisitor>(target_); }

  void join(std::span<WalkVisitor* const> later) override {
    for (WalkVisitor* visitor : later) {
      // The cast holds because fork only ever makes ScanVisitor objects.
      ScanTally& other = static_cast<ScanVisitor*>(visitor)->tally;
      tally.files += other.files;
      tally.bytes += other.bytes;
      tally.locked += other.locked;
      tally.skipped_links += other.skipped_links;
      for (std::string& error : other.errors) tally.errors.push_back(std::move(error));
    }
  }

  ScanTally tally;

 private:
  const Target& target_;
  std::string lossy_name_;
};

void scan_files(const action::DeleteFiles& files, ScanResult& result) {
  // Computed once per call and shared by every target and expanded path of the action.
  const std::vector<fs::path> roots = canonical_environment_roots();
  for (const Target& target : files.targets) {
    for (const fs::path& path : expand_target_path(target.path)) {
      // Walked where it really is, and only when that lies in an allowed folder.
      const auto canonical = canonical_target(path, roots);
      // A path that cannot be placed inside an allowed folder is skipped without any error or
      // count.
      if (!canonical) continue;
      ScanVisitor visitor(target);
      walk_folder(WalkStart{*canonical, path.native(), {}, WalkOrder::FoldersAfter}, visitor);
      result.files += visitor.tally.files;
      result.bytes += visitor.tally.bytes;
      result.locked += visitor.tally.locked;
      result.skipped_links += visitor.tally.skipped_links;
      for (std::string& error : visitor.tally.errors) result.errors.push_back(std::move(error));
    }
  }
}

// Clamps the signed figures of the recycle bin query: -1 becomes 0, and 42 stays 42.
uint64_t non_negative(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

}  // namespace

// Adds the countable paths to start and returns the total, so the caller can chain it across
// targets. For example, start 2 with three paths, one of them missing, gives 4.
uint64_t count_existing_paths(const std::vector<fs::path>& paths, uint64_t start) {
  for (const fs::path& path : paths) {
    // Counted as the plan announces: a file with another name stays where it is, and so does one
    // whose real path no text can name again (not UTF-8) or whose side files' names could not exist.
    const auto meta = platform::metadata(path);
    if (!meta || has_other_names(*meta)) continue;
    const auto canonical = platform::canonicalize(path);
    // When canonicalisation fails the path is still counted, and its own file name is used for the
    // side-file test.
    if (canonical && !path_text_canonicalizable(canonical->native())) continue;
    if (!platform::side_file_names_fit((canonical ? *canonical : path).filename().native())) continue;
    ++start;
  }
  return start;
}

ScanResult scan_rule(const Rule& rule) {
  ScanResult result;
  result.id = rule.id;
  result.name = rule.name;
  result.category = rule.category;
  result.risk = rule.risk;
  result.requires_admin = rule.requires_admin;
  result.restorable = rule.restorable;
  result.action_type = std::string(action_type(rule.action));

  std::visit(
      [&](const auto& act) {
        using A = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<A, action::DeleteFiles>) {
          scan_files(act, result);
        } else if constexpr (std::is_same_v<A, action::EmptyRecycleBin>) {
          const platform::RecycleBinInfo info = platform::query_recycle_bin();
          // On any other result, files and bytes stay 0, and the note then announces 0 items.
          if (info.result == platform::HRESULT_S_OK) {
            result.files = non_negative(info.item_count);
            result.bytes = non_negative(info.size);
          }
          result.note = fmt::format(
              "{} élément(s) dans la corbeille — suppression DÉFINITIVE, non restaurable.", result.files);
        } else if constexpr (std::is_same_v<A, action::Command>) {
          // A command with no Windows text leaves an empty name in the note.
          result.note = fmt::format("Action : {} — aucun octet sur disque.", act.command.windows.value_or(""));
        } else if constexpr (std::is_same_v<A, action::DeleteRegistryValues>) {
          for (const RegTarget& key : act.keys) {
            const std::vector<std::string> addresses = expand_reg_target(key);
            // Addresses whose whole key holds a protected key are left out, matching what the plan
            // would take.
            result.files += static_cast<uint64_t>(std::ranges::count_if(
                addresses, [](const std::string& address) { return !whole_key_holds_protected_key(address); }));
          }
          result.note = fmt::format("{} entrée(s) de registre (valeurs/sous-clés).", result.files);
        } else if constexpr (std::is_same_v<A, action::RemoveAds>) {
          // Replaces the count rather than adding to it; this branch is the only writer of files
          // for this action.
          result.files = find_ads_files(act.targets).size();
          result.note = fmt::format("{} fichier(s) portant une URL de téléchargement.", result.files);
        } else if constexpr (std::is_same_v<A, action::SqlDelete>) {
          for (const SqlTarget& target : act.targets) {
            // result.files is passed back in as the start, so the count adds up across every
            // target.
            result.files = count_existing_paths(expand_target_path(target.path), result.files);
          }
          result.note = fmt::format("{} base(s) à nettoyer par SQL ciblé (favoris préservés).", result.files);
        }
      },
      rule.action);
  return result;
}

// One result per rule, in the order of the input, with each rule scanned in turn on this thread.
std::vector<ScanResult> scan_rules(const std::vector<Rule>& rules) {
  std::vector<ScanResult> results;
  results.reserve(rules.size());
  for (const Rule& rule : rules) results.push_back(scan_rule(rule));
  return results;
}

}  // namespace qv
