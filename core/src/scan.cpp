#include "scan.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ads.h"
#include "platform/dir_entries.h"
#include "platform/fs.h"
#include "platform/recycle_bin.h"
#include "registry.h"
#include "registry_address.h"
#include "scanner.h"
#include "security.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The folder's path with a separator, ready to take an entry name.
std::string folder_prefix(const std::string& folder) {
  std::string prefix = folder;
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return prefix;
}

bool matches_any(std::string_view name, const std::vector<std::string>& patterns) {
  return std::ranges::any_of(patterns, [&](const std::string& p) { return wildcard_match(name, p); });
}

// The folder walk of one expanded path of a file target: depth-first from a stack.
void walk_target_path(const fs::path& start, const Target& target, ScanResult& result) {
  std::vector<std::string> stack{start.native()};
  std::string path;  // reused for every entry
  std::string lossy_name;
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = platform::DirEntries::open(folder);
    if (!listing) {
      result.errors.push_back(fmt::format("{}: {}", lossy_utf8(folder), listing.error().message));
      continue;
    }
    const std::string prefix = folder_prefix(folder);
    while (auto entry = listing->next()) {
      if (!*entry) {
        result.errors.push_back(entry->error().message);
        continue;
      }
      const std::string_view raw_name = **entry;
      const auto meta = listing->entry_metadata(raw_name);
      if (!meta) {
        ++result.locked;
        continue;
      }
      if (meta->is_reparse_point()) {
        ++result.skipped_links;
        continue;
      }
      std::string_view name = raw_name;
      if (!is_valid_utf8(raw_name)) name = lossy_name = lossy_utf8(raw_name);
      if (matches_any(name, target.exclude)) continue;
      path.assign(prefix).append(raw_name);
      if (meta->is_directory()) {
        if (target.recursive && !is_protected_data(std::string_view(path))) stack.push_back(path);
        continue;
      }
      if (is_protected_data(std::string_view(path))) continue;
      if (target.glob && !wildcard_match(name, *target.glob)) continue;
      ++result.files;
      result.bytes += meta->size;
    }
  }
}

void scan_files(const action::DeleteFiles& files, ScanResult& result) {
  for (const Target& target : files.targets) {
    for (const fs::path& path : expand_target_path(target.path)) {
      if (!platform::metadata(path)) continue;
      walk_target_path(path, target, result);
    }
  }
}

uint64_t non_negative(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

}  // namespace

uint64_t count_existing_paths(const std::vector<fs::path>& paths, uint64_t start) {
  for (const fs::path& path : paths) {
    if (platform::metadata(path)) ++start;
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
          if (info.result == platform::kSOk) {
            result.files = non_negative(info.item_count);
            result.bytes = non_negative(info.size);
          }
          result.note = fmt::format(
              "{} élément(s) dans la corbeille — suppression DÉFINITIVE, non restaurable.", result.files);
        } else if constexpr (std::is_same_v<A, action::Command>) {
          result.note = fmt::format("Action : {} — aucun octet sur disque.", act.command.windows.value_or(""));
        } else if constexpr (std::is_same_v<A, action::DeleteRegistryValues>) {
          for (const RegTarget& key : act.keys) result.files += expand_reg_target(key).size();
          result.note = fmt::format("{} entrée(s) de registre (valeurs/sous-clés).", result.files);
        } else if constexpr (std::is_same_v<A, action::RemoveAds>) {
          result.files = find_ads_files(act.targets).size();
          result.note = fmt::format("{} fichier(s) portant une URL de téléchargement.", result.files);
        } else if constexpr (std::is_same_v<A, action::SqlDelete>) {
          for (const SqlTarget& target : act.targets) {
            result.files = count_existing_paths(expand_target_path(target.path), result.files);
          }
          result.note = fmt::format("{} base(s) à nettoyer par SQL ciblé (favoris préservés).", result.files);
        }
      },
      rule.action);
  return result;
}

std::vector<ScanResult> scan_rules(const std::vector<Rule>& rules) {
  std::vector<ScanResult> results;
  results.reserve(rules.size());
  for (const Rule& rule : rules) results.push_back(scan_rule(rule));
  return results;
}

}  // namespace qv
