// An attacker for tests: a folder and a link exchanged again and again (renameat2 with
// RENAME_EXCHANGE) on a thread of its own, from construction until stop().
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qv::testing_support {

class FolderExchange {
 public:
  FolderExchange(const std::filesystem::path& folder, const std::filesystem::path& link)
      : folder_(folder.string()), link_(link.string()), thread_([this] { run(); }) {}
  ~FolderExchange() { stop(); }
  FolderExchange(const FolderExchange&) = delete;
  FolderExchange& operator=(const FolderExchange&) = delete;

  // Ends the exchanges and puts the folder back at its own name (a fatal failure when it cannot).
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    if (std::filesystem::is_symlink(folder_)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE), 0);
    }
  }

  // How many exchanges took place.
  int swaps() const { return swaps_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
    }
  }

  const std::string folder_;
  const std::string link_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace qv::testing_support
