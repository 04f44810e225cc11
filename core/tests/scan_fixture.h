// Real folders for the scan and plan tests: a temporary TEMP holding a small tree, a temporary
// registry store and trash, every variable put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include "test_env.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace qv_test {

using qv::testing_support::ScopedEnv;

namespace fs = std::filesystem;


inline void write_bytes(const fs::path& path, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

inline void mark_downloaded(const fs::path& path, const std::string& content) {
  ASSERT_EQ(::setxattr(path.c_str(), "user.Zone.Identifier", content.data(), content.size(), 0), 0);
}

// The allowed folder TEMP is a fresh temporary folder; the other allowed folders, the registry
// and the trash are pointed at places of their own inside it.
class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-scan-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    temp_ = base_ / "temp";
    fs::create_directories(temp_);
    env_.emplace();
    env_->set("TEMP", temp_.string());
    env_->set("QUORVANE_REGISTRY", (base_ / "registry.db").string());
    env_->set("XDG_DATA_HOME", (base_ / "data").string());
    env_->set("QUORVANE_TRASH_DIRS", (base_ / "data" / "Trash").string());
  }
  void TearDown() override {
    env_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // temp/tree:
  //   a.txt 3, b.log 5, logins.json 7 (protected), .ssh/id 11 (protected folder),
  //   sub/c.txt 13, sub/d.tmp 17, skip/e.txt 19, link -> sub, fifo
  fs::path make_tree() {
    const fs::path tree = temp_ / "tree";
    write_bytes(tree / "a.txt", 3);
    write_bytes(tree / "b.log", 5);
    write_bytes(tree / "logins.json", 7);
    write_bytes(tree / ".ssh" / "id", 11);
    write_bytes(tree / "sub" / "c.txt", 13);
    write_bytes(tree / "sub" / "d.tmp", 17);
    write_bytes(tree / "skip" / "e.txt", 19);
    fs::create_directory_symlink(tree / "sub", tree / "link");
    EXPECT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);
    return tree;
  }

  // base/outside (a.txt 7 marked as downloaded, deeper/b.txt 9, places.sqlite 100), outside the
  // allowed folders, and three links in temp: "out" to it, "up" to base (a link in the middle of a
  // path leading outside), "in" to temp/tree/sub (staying inside). Call after make_tree().
  fs::path make_outside_and_links() {
    const fs::path outside = base_ / "outside";
    write_bytes(outside / "a.txt", 7);
    write_bytes(outside / "deeper" / "b.txt", 9);
    write_bytes(outside / "places.sqlite", 100);
    mark_downloaded(outside / "a.txt", "[ZoneTransfer]\nZoneId=3\n");
    fs::create_directory_symlink(outside, temp_ / "out");
    fs::create_directory_symlink(base_, temp_ / "up");
    fs::create_directory_symlink(temp_ / "tree" / "sub", temp_ / "in");
    return outside;
  }

  fs::path base_;
  fs::path temp_;
  std::optional<ScopedEnv> env_;
};

}  // namespace qv_test
