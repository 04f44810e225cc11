#include "operation_id.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_env.h"
#include "skip_reason.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempTree;

TEST(OperationIdTest, Validity) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {"-op", false},
      {"_op", false},
      {"op.1", false},
      {"op 1", false},
      {"op\xC3\xA9", false},
      {"op/1", false},
      {"op\\1", false},
      {"con", false},
      {"Com1", false},
      {"lpt9", false},
      {"COM0", true},
      {"CON1", true},
      {"CONX", true},
      {"NUL_", true},
      {"op-18c4f2a3b9e-3f2a-7", true},
      {"0_a-B", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_operation_id(c.id), c.valid) << c.id;
  }
}

// Every reserved device name, written out here rather than read from the check's table: a typo in
// one ("PRN", "LPT7") would let that name through as a folder name that Windows reads as a device.
// The whole identifier is compared, in any letter case; a name with one letter more or less is an
// ordinary identifier. (With an extension, as "CON.txt", the "." alone refuses it.)
TEST(OperationIdTest, EveryReservedDeviceNameIsRefused) {
  const std::vector<std::string> names = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  ASSERT_EQ(names.size(), 22u);
  const auto lower = [](std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  for (const std::string& name : names) {
    std::string mixed = lower(name);
    mixed[0] = name[0];
    for (const std::string& refused : {name, lower(name), mixed}) {
      EXPECT_FALSE(is_valid_operation_id(refused)) << refused;
    }
    const std::string shorter = name.substr(0, name.size() - 1);
    for (const std::string& accepted : {name + "0", name + "_", "x" + name, name + "-1", shorter}) {
      EXPECT_TRUE(is_valid_operation_id(accepted)) << accepted;
    }
    EXPECT_FALSE(is_valid_operation_id(name + ".txt")) << name;
  }
}

TEST(OperationIdTest, SafeJoin) {
  TempTree tree;
  const fs::path base = tree.dir("Quarantine");
  const fs::path outside = tree.dir("outside");
  fs::create_directory(base / "op-real");
  fs::create_directory(base / "op-inner");
  fs::create_directory_symlink(outside, base / "op-out");
  fs::create_directory_symlink(base / "op-inner", base / "op-in");
  fs::create_directory_symlink(base, base / "op-base");

  struct Case {
    fs::path base;
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {base, "op-real", true},
      {base, "op-missing", true},                  // not there yet: joined path as is
      {tree.root() / "no-base", "op-real", true},  // base missing: no check possible
      {base, "op-out", false},
      {base, "op-in", false},
      {base, "op-base", false},
      {base, "../outside", false},
      {base, "", false},
  };
  for (const Case& c : cases) {
    const auto joined = safe_join_operation_id(c.base, c.id);
    EXPECT_EQ(joined.has_value(), c.accepted) << c.id;
    if (joined) {
      EXPECT_EQ(*joined, c.base / c.id);
    } else {
      EXPECT_EQ(joined.error(), SkipReason::InvalidOperationId);
    }
  }
  // The base given through a link: the joined path stays as written.
  fs::create_directory_symlink(base, tree.root() / "qlink");
  const auto via_link = safe_join_operation_id(tree.root() / "qlink", "op-real");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, tree.root() / "qlink" / "op-real");
}

}  // namespace
}  // namespace qv
