#include "walk.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "deep_tree.h"
#include "mount_env.h"
#include "test_env.h"
#include "platform/fs.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using testing_support::TempTree;

// Before any thread: the mounts the tests make stay in this process.
const std::string& MOUNT_REFUSAL = testing_support::prepare_test_process();

// Enters every folder it is given (unless told otherwise) and keeps what the walk said.
class Recorder final : public WalkVisitor {
 public:
  WalkStep entry(const WalkEntry& entry) override {
    ++entries;
    if (keep_paths) paths.emplace_back(entry.path);
    longest = std::max(longest, entry.path.size());
    if (stop_after != 0 && entries >= stop_after) return WalkStep::Stop;
    if (!entry.metadata) return WalkStep::Next;
    if (entry.metadata->is_directory()) {
      ++folders;
      if (on_folder) on_folder(entry);
      return WalkStep::Enter;
    }
    if (!entry.metadata->is_reparse_point()) {
      ++files;
      bytes += entry.metadata->size;
    }
    return WalkStep::Next;
  }
  void folder_error(std::string_view folder, const Error& error, bool opening) override {
    errors.push_back(std::string(opening ? "open " : "list ") + std::string(folder) + ": " + error.message);
  }

  bool keep_paths = true;
  std::vector<std::string> paths;
  std::vector<std::string> errors;
  uint64_t entries = 0;
  size_t longest = 0;
  uint64_t files = 0;
  uint64_t folders = 0;
  uint64_t bytes = 0;
  size_t stop_after = 0;
  std::function<void(const WalkEntry&)> on_folder;
};

void walk(const fs::path& start, WalkOrder order, Recorder& recorder) {
  walk_folder(WalkStart{start, start.native(), {}, order}, recorder);
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  auto list = platform::DirListing::open(folder);
  while (auto entry = list->next()) names.push_back(**entry);
  return names;
}

// The order each walk order promises, computed from plain listings.
void expected_order(const fs::path& folder, WalkOrder order, std::vector<std::string>& out) {
  std::vector<fs::path> later;
  for (const std::string& name : listing(folder)) {
    const fs::path path = folder / name;
    out.push_back(path.string());
    if (!fs::is_directory(fs::symlink_status(path))) continue;
    if (order == WalkOrder::InPlace) {
      expected_order(path, order, out);
    } else {
      later.push_back(path);
    }
  }
  for (auto it = later.rbegin(); it != later.rend(); ++it) expected_order(*it, order, out);
}

void touch(const fs::path& path, size_t size = 1) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::write_file(path, std::string(size, 'x')));
}

TEST(WalkTest, EachOrderAsPromised) {
  TempTree tree;
  const fs::path top = tree.dir("top");
  for (const char* file : {"a/x/1", "a/x/2", "a/y/3", "a/4", "b/5", "b/z/w/6", "7", "c/8", "c/9"}) touch(top / file);
  fs::create_directory(top / "empty");
  for (WalkOrder order : {WalkOrder::InPlace, WalkOrder::FoldersAfter}) {
    Recorder recorder;
    walk(top, order, recorder);
    std::vector<std::string> expected;
    expected_order(top, order, expected);
    EXPECT_EQ(recorder.paths, expected) << static_cast<int>(order);
    EXPECT_EQ(recorder.files, 9u);
    EXPECT_TRUE(recorder.errors.empty());
  }
}

// Enters every entry, files too (each then gives an error), and records all in one sequence;
// forks when asked to, so the walk spreads over the pool.
class EventRecorder final : public WalkVisitor {
 public:
  explicit EventRecorder(bool forks) : forks_(forks) {}
  WalkStep entry(const WalkEntry& entry) override {
    events.push_back(std::string(entry.path) + (entry.metadata ? "" : " ?"));
    return WalkStep::Enter;
  }
  void folder_error(std::string_view folder, const Error& error, bool opening) override {
    events.push_back(std::string(opening ? "open " : "list ") + std::string(folder) + ": " + error.message);
  }
  std::unique_ptr<WalkVisitor> fork() const override {
    return forks_ ? std::make_unique<EventRecorder>(true) : nullptr;
  }
  void join(std::span<WalkVisitor* const> later) override {
    for (WalkVisitor* visitor : later) {
      for (std::string& event : static_cast<EventRecorder*>(visitor)->events) events.push_back(std::move(event));
    }
  }
  std::vector<std::string> events;

 private:
  bool forks_;
};

TEST(WalkTest, SpreadOverThePoolTheOutputIsTheOneThreadOutput) {
  TempTree tree;
  const fs::path top = tree.dir("top");
  for (int a = 0; a < 12; ++a) {
    const fs::path first = top / ("a" + std::to_string(a));
    touch(first / "file");
    for (int b = 0; b < 12; ++b) {
      for (int f = 0; f < 3; ++f) touch(first / ("b" + std::to_string(b)) / ("f" + std::to_string(f)));
    }
  }
  touch(top / "c" / "d" / "e" / "deep");
  for (WalkOrder order : {WalkOrder::InPlace, WalkOrder::FoldersAfter}) {
    EventRecorder alone(false);
    walk_folder(WalkStart{top, top.native(), {}, order}, alone);
    EventRecorder spread(true);
    walk_folder(WalkStart{top, top.native(), {}, order}, spread);
    EXPECT_EQ(alone.events.size(), 12u * (1 + 2 + 12 * 7) + 5);  // every file also gives an error
    EXPECT_EQ(spread.events, alone.events) << static_cast<int>(order);
  }
}

TEST(WalkTest, StopEndsTheWholeWalk) {
  TempTree tree;
  const fs::path top = tree.dir("top");
  for (const char* file : {"a/1", "a/2", "b/3", "4", "5"}) touch(top / file);
  std::vector<std::string> expected;
  expected_order(top, WalkOrder::InPlace, expected);
  expected.resize(4);
  Recorder recorder;
  recorder.stop_after = 4;
  walk(top, WalkOrder::InPlace, recorder);
  EXPECT_EQ(recorder.paths, expected);
}

TEST(WalkTest, StartThroughALinkGivesOnlyAnError) {
  TempTree tree;
  touch(tree.root() / "real" / "f");
  fs::create_directory_symlink(tree.root() / "real", tree.root() / "alias");
  Recorder recorder;
  walk(tree.root() / "alias", WalkOrder::InPlace, recorder);
  EXPECT_TRUE(recorder.paths.empty());
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0].rfind("open " + (tree.root() / "alias").string() + ": ", 0), 0u) << recorder.errors[0];
}

TEST(WalkTest, FolderSwappedForALinkBeforeItIsEnteredIsNotFollowed) {
  TempTree tree;
  const fs::path top = tree.dir("top");
  touch(top / "sub" / "inside");
  touch(tree.root() / "outside" / "secret");
  Recorder recorder;
  // Between the listing and the entering, "sub" becomes a link to the outside folder.
  recorder.on_folder = [&](const WalkEntry& entry) {
    if (fs::path(std::string(entry.path)).filename() != "sub") return;
    fs::rename(top / "sub", tree.root() / "moved");
    fs::create_directory_symlink(tree.root() / "outside", top / "sub");
  };
  walk(top, WalkOrder::InPlace, recorder);
  EXPECT_EQ(recorder.paths, std::vector<std::string>{(top / "sub").string()});
  EXPECT_EQ(recorder.files, 0u);
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0].rfind("open " + (top / "sub").string() + ": ", 0), 0u) << recorder.errors[0];
}

// A folder of another mount below the walked folder is the Linux form of a junction: listed as a
// mount point, never entered, even by a visitor that asks to, and even when the mount appears
// between the listing and the entering. The walked folder itself may be a mount.
TEST(WalkTest, AMountPointIsListedButNeverEntered) {
  TempTree tree;
  const fs::path top = tree.dir("top");
  touch(top / "plain" / "kept");
  fs::create_directories(top / "mounted");
  fs::create_directories(top / "later");
  touch(tree.root() / "outside" / "secret" , 7);
  touch(tree.root() / "outside" / "deeper" / "more", 5);
  testing_support::BindMount mount(tree.root() / "outside", top / "mounted");
  if (!mount.mounted()) GTEST_SKIP() << mount.error();
  std::optional<testing_support::BindMount> late;

  for (const bool forks : {false, true}) {
    SCOPED_TRACE(forks ? "spread over the pool" : "one thread");
    late.reset();
    EventRecorder events(forks);
    walk_folder(WalkStart{top, top.native(), {}, WalkOrder::InPlace}, events);
    const std::string mounted = (top / "mounted").string();
    EXPECT_TRUE(std::find(events.events.begin(), events.events.end(), mounted) != events.events.end());
    EXPECT_TRUE(std::find(events.events.begin(), events.events.end(),
                          "open " + mounted + ": Invalid cross-device link (os error 18)") != events.events.end());
    for (const std::string& event : events.events) {
      EXPECT_EQ(event.find(mounted + "/"), std::string::npos) << event;
    }
  }

  Recorder recorder;
  recorder.on_folder = [&](const WalkEntry& entry) {
    const std::string name = fs::path(std::string(entry.path)).filename().string();
    if (name == "mounted") {
      EXPECT_TRUE(entry.metadata->is_mount_point());
      EXPECT_TRUE(entry.metadata->is_reparse_point());
      EXPECT_NE(entry.metadata->reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE, 0u);
    } else {
      EXPECT_FALSE(entry.metadata->is_reparse_point()) << name;
    }
    // Between the listing and the entering, another mount comes over "later".
    if (name == "later") late.emplace(tree.root() / "outside", top / "later");
  };
  walk(top, WalkOrder::InPlace, recorder);
  ASSERT_TRUE(late && late->mounted());
  EXPECT_EQ(recorder.files, 1u) << "only plain/kept";
  EXPECT_EQ(recorder.errors.size(), 2u);

  // Started on the mount itself, the walk lists it: a walked folder may sit on any mount.
  Recorder inside;
  walk(top / "mounted", WalkOrder::InPlace, inside);
  EXPECT_EQ(inside.files, 2u);
  EXPECT_EQ(inside.bytes, 12u);
  EXPECT_TRUE(inside.errors.empty());
}

// Lowers the limit of open descriptors for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Far below the depth: a walk holding a descriptor per level fails on the way down.
constexpr rlim_t TIGHT_LIMIT = WALK_OPEN_FOLDERS_MAX + 32;

TEST(WalkTest, ThousandsOfLevelsWithFewDescriptors) {
  TempTree tree;
  const fs::path top = tree.root() / "deep";
  constexpr int DEPTH = 4000;
  ASSERT_TRUE(qv_test::make_deep_tree(top, DEPTH, 1000, false));
  for (WalkOrder order : {WalkOrder::InPlace, WalkOrder::FoldersAfter}) {
    Recorder recorder;
    recorder.keep_paths = false;
    {
      DescriptorLimit limit(TIGHT_LIMIT);
      walk(top, order, recorder);
    }
    EXPECT_TRUE(recorder.errors.empty()) << recorder.errors.front();
    EXPECT_EQ(recorder.entries, DEPTH + 4u);
    EXPECT_EQ(recorder.folders, static_cast<uint64_t>(DEPTH));
    EXPECT_EQ(recorder.files, 4u);
    EXPECT_EQ(recorder.bytes, 10000u);  // 1000 + 2000 + 3000 + 4000
    EXPECT_GT(recorder.longest, 2u * DEPTH);  // the texts keep every level
  }
  qv_test::remove_deep_tree(top);
}

// Every level holds a second folder and a file: a folder still to be entered keeps its parent
// needed while the walk is deeper down, whichever comes first in the listing in one order or
// the other, so the walk must give handles up and take them back.
TEST(WalkTest, BranchingAtEveryLevelStaysWithinTheDescriptorBound) {
  TempTree tree;
  const fs::path top = tree.root() / "comb";
  constexpr int DEPTH = 2000;
  ASSERT_TRUE(qv_test::make_deep_tree(top, DEPTH, 1, true));
  for (WalkOrder order : {WalkOrder::InPlace, WalkOrder::FoldersAfter}) {
    Recorder recorder;
    {
      DescriptorLimit limit(TIGHT_LIMIT);
      walk(top, order, recorder);
    }
    EXPECT_TRUE(recorder.errors.empty()) << recorder.errors.front();
    EXPECT_EQ(recorder.folders, 2u * DEPTH);
    EXPECT_EQ(recorder.files, static_cast<uint64_t>(DEPTH));
    EXPECT_EQ(recorder.bytes, static_cast<uint64_t>(DEPTH) * (DEPTH + 1) / 2);
    EXPECT_EQ(std::set<std::string>(recorder.paths.begin(), recorder.paths.end()).size(), recorder.paths.size());
  }
  qv_test::remove_deep_tree(top);
}

}  // namespace
