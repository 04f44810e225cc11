// Real folders for the scan and plan tests: a temporary TEMP holding a small tree, a temporary
// registry store and trash, every variable put back afterwards; the rule and target they scan.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "rules.h"
#include "test_env.h"
#include "test_files.h"

namespace qv_test {

using qv::testing_support::mark_downloaded;
using qv::testing_support::ScopedEnv;
using qv::testing_support::write_bytes;

namespace fs = std::filesystem;

// The rule "test.rule" named "Règle", of risk "moyen", carrying `action`.
inline qv::Rule rule_with(qv::Action action, bool restorable = true) {
  qv::Rule rule;
  rule.id = "test.rule";
  rule.name = "Règle";
  rule.risk = "moyen";
  rule.restorable = restorable;
  rule.action = std::move(action);
  return rule;
}

inline qv::Target target(std::string path) {
  qv::Target t;
  t.path = std::move(path);
  return t;
}

// The allowed folder TEMP is a fresh temporary folder; the other allowed folders, the registry
// and the trash are pointed at places of their own inside it.
class ScanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_);
    env_.set("TEMP", temp_.string());
    env_.set("QUORVANE_REGISTRY", (base_ / "registry.db").string());
    env_.set("XDG_DATA_HOME", (base_ / "data").string());
    env_.set("QUORVANE_TRASH_DIRS", (base_ / "data" / "Trash").string());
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

  qv::testing_support::TempTree tree_;
  const fs::path base_ = tree_.root();
  const fs::path temp_ = base_ / "temp";
  ScopedEnv env_;
};

}  // namespace qv_test
