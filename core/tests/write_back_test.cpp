// The write-back shared by restore and rollback, where two entries meet in one folder.
#include "write_back.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/folder.h"
#include "restore_test_support.h"
#include "allowed_folders.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::OperationFixture;
using testing_support::slurp;

class WriteBackTest : public OperationFixture {
 protected:
  // Flips a bit of the entry's sealed copy: its tag no longer matches.
  void corrupt_copy(const QuarantineEntry& entry) {
    std::string sealed = slurp(payload_of(entry));
    sealed.back() = static_cast<char>(sealed.back() ^ 1);
    testing_support::spit(payload_of(entry), sealed);
  }

  // A write-back of this operation's copies into the test's allowed folders.
  WriteBackContext& context() {
    payloads_.emplace(platform::Folder::open_path(op_ / "payload").value());
    allowed_folders_.emplace(canonical_environment_roots());
    context_.payload_folder = &*payloads_;
    context_.key = key_;
    context_.allowed_folders = &*allowed_folders_;
    context_.operation_id = manifest_.operation_id;
    return context_;
  }

  std::optional<platform::Folder> payloads_;
  std::optional<PinnedFolders> allowed_folders_;
  WriteBackContext context_;
};

// Entry `failing` makes the folder and fails (its copy does not open); entry `good` opens that
// folder for its own file in between. The failing entry must not take the folder away under it.
TEST_F(WriteBackTest, FailingEntryLeavesAFolderAnotherEntryOpenedForItsFile) {
  const fs::path folder = places_ / "made";
  QuarantineEntry& failing_ref = add_file(folder / "bad.txt", "corrupt me");
  const QuarantineEntry failing = failing_ref;
  const QuarantineEntry good = add_file(folder / "good.txt", "kept whole");
  corrupt_copy(failing);
  WriteBackContext& context = this->context();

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
  const QuarantineEntry& entry = add_file(places_ / "a" / "b" / "bad.txt", "corrupt me");
  corrupt_copy(entry);
  ASSERT_FALSE(write_back(entry, context()));
  EXPECT_FALSE(fs::exists(places_ / "a"));
}

}  // namespace
}  // namespace qv
