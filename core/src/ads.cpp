#include "ads.h"

#include <filesystem>
#include <memory>
#include <span>

#include "platform/fs.h"
#include "platform/streams.h"
#include "expansion.h"
#include "guards.h"
#include "allowed_folders.h"
#include "text.h"
#include "walk.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Lists the files of one walk that carry a stream; protected entries are passed over, folders
// included.
class StreamVisitor final : public WalkVisitor {
 public:
  // `found` null: the visitor keeps what it finds itself (a fork).
  StreamVisitor(bool recursive, std::vector<std::string>* found)
      : recursive_(recursive), found_(found != nullptr ? *found : own_found_) {}

  WalkStep entry(const WalkEntry& entry) override {
    if (!entry.metadata) return WalkStep::Next;
    if (entry.metadata->is_reparse_point()) return WalkStep::Next;  // links are never followed
    if (entry.guards.is_protected(entry.path, entry.name)) return WalkStep::Next;
    // The stream is later reached by its file's text: a name that text cannot hold would lead
    // it to another file.
    if (!name_fits_path_text(entry.name)) return WalkStep::Next;
    if (entry.metadata->is_directory()) return recursive_ ? WalkStep::Enter : WalkStep::Next;
    // A file with several names has one stream for all of them, and another name may lie in
    // the sanctuary or outside the allowed folders: its stream is never taken.
    if (entry.metadata->hard_links > 1) return WalkStep::Next;
    // The stream is addressed through the entry's text, as every later step will address it.
    std::string text = lossy_utf8(entry.path);
    if (platform::zone_identifier_size(fs::path(text))) found_.push_back(std::move(text));
    return WalkStep::Next;
  }

  std::unique_ptr<WalkVisitor> fork() const override { return std::make_unique<StreamVisitor>(recursive_, nullptr); }

  void join(std::span<WalkVisitor* const> later) override {
    for (WalkVisitor* visitor : later) {
      for (std::string& file : static_cast<StreamVisitor*>(visitor)->found_) found_.push_back(std::move(file));
    }
  }

 private:
  bool recursive_;
  std::vector<std::string> own_found_;
  std::vector<std::string>& found_;
};

}  // namespace

std::vector<std::string> find_ads_files(const std::vector<AdsTarget>& targets) {
  std::vector<std::string> found;
  const std::vector<fs::path> roots = canonical_environment_roots();
  for (const AdsTarget& target : targets) {
    for (const fs::path& path : expand_target_path(target.path)) {
      const auto canonical = canonical_target(path, roots);
      if (!canonical) continue;
      StreamVisitor visitor(target.recursive, &found);
      walk_folder(WalkStart{*canonical, canonical->native(), {}, WalkOrder::InPlace}, visitor);
    }
  }
  return found;
}

Status write_zone_identifier(std::string_view path_text, std::string_view content) {
  return platform::write_zone_identifier(std::filesystem::path(std::string(path_text)), content);
}

}  // namespace qv
