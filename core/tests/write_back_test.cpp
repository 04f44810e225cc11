// The write-back shared by restore and rollback, where two entries meet in one folder.
#include "write_back.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/folder.h"
#include "restore_test_support.h"
#include "allowed_folders.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::OperationFixture;
using testing_support::slurp;

class WriteBackTest : public OperationFixture {};

// Entry `failing` makes the folder and fails (its copy does not open); entry `good` opens that
// folder for its own file in between. The failing entry must not take the folder away under it.
TEST_F(WriteBackTest, FailingEntryLeavesAFolderAnotherEntryOpenedForItsFile) {
  const fs::path folder = places_ / "made";
  QuarantineEntry& failing_ref = add_file(folder / "bad.txt", "corrupt me");
  const QuarantineEntry failing = failing_ref;
  const QuarantineEntry good = add_file(folder / "good.txt", "kept whole");
  std::string sealed = slurp(payload_of(failing));
  sealed.back() = static_cast<char>(sealed.back() ^ 1);  // the tag no longer matches
  testing_support::spit(payload_of(failing), sealed);

  auto payloads = platform::Folder::open_path(op_ / "payload");
  ASSERT_TRUE(payloads);
  const PinnedFolders places(canonical_environment_roots());
  WriteBackContext context;
  context.payload_folder = &*payloads;
  context.key = key_;
  context.allowed_folders = &places;
  context.operation_id = manifest_.operation_id;

  std::atomic<bool> good_pinned = false;
  WriteBackResult good_outcome;
  std::thread good_worker;
  context.after_pin = [&](const fs::path& place) {
    if (place.filename() == "bad.txt") {
      // The failing entry has made the folder: the good one now opens it, then the failing one
      // goes on, fails, and takes away what it made.
      good_worker = std::thread([&] { good_outcome = write_back(good, context); });
      while (!good_pinned) std::this_thread::yield();
    } else {
      good_pinned = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for the removal
    }
  };
  const auto failed = write_back(failing, context);
  good_worker.join();

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, WriteBackStep::Decrypt);
  EXPECT_TRUE(good_outcome) << good_outcome.error().error.message;
  EXPECT_EQ(slurp(folder / "good.txt"), "kept whole");
  EXPECT_FALSE(fs::exists(folder / "bad.txt"));
}

// With no other entry there, the folders a failing entry made are taken away again.
TEST_F(WriteBackTest, FailingEntryAloneTakesAwayTheFoldersItMade) {
  QuarantineEntry& entry = add_file(places_ / "a" / "b" / "bad.txt", "corrupt me");
  std::string sealed = slurp(payload_of(entry));
  sealed.back() = static_cast<char>(sealed.back() ^ 1);
  testing_support::spit(payload_of(entry), sealed);
  auto payloads = platform::Folder::open_path(op_ / "payload");
  ASSERT_TRUE(payloads);
  const PinnedFolders places(canonical_environment_roots());
  WriteBackContext context;
  context.payload_folder = &*payloads;
  context.key = key_;
  context.allowed_folders = &places;
  context.operation_id = manifest_.operation_id;
  ASSERT_FALSE(write_back(entry, context));
  EXPECT_FALSE(fs::exists(places_ / "a"));
}

}  // namespace
}  // namespace qv
