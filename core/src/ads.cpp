#include "ads.h"

#include <filesystem>

#include "platform/fs.h"
#include "platform/streams.h"
#include "scanner.h"
#include "security.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void walk_for_streams(const fs::path& folder, bool recursive, std::vector<std::string>& found) {
  auto listing = platform::DirListing::open(folder);
  if (!listing) return;
  while (auto next = listing->next()) {
    if (!*next) continue;
    const fs::path entry = folder / fs::path(**next);
    const auto meta = platform::symlink_metadata(entry);
    if (!meta) continue;
    if (meta->is_reparse_point()) continue;  // links are never followed
    if (is_protected_data(entry)) continue;
    if (meta->is_directory()) {
      if (recursive) walk_for_streams(entry, recursive, found);
      continue;
    }
    // The stream is addressed through the entry's text, as every later step will address it.
    std::string text = path_text(entry);
    if (platform::zone_identifier_size(fs::path(text))) found.push_back(std::move(text));
  }
}

}  // namespace

std::vector<std::string> find_ads_files(const std::vector<AdsTarget>& targets) {
  std::vector<std::string> found;
  for (const AdsTarget& target : targets) {
    for (const fs::path& path : expand_target_path(target.path)) {
      const auto canonical = platform::canonicalize(path);
      if (!canonical) continue;
      walk_for_streams(*canonical, target.recursive, found);
    }
  }
  return found;
}

Status write_zone_identifier(std::string_view path_text, std::string_view content) {
  return platform::write_zone_identifier(std::filesystem::path(std::string(path_text)), content);
}

}  // namespace qv
