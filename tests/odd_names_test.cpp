// Names that a path text cannot hold, through the commands on real folders. A Linux name may hold
// "\", which every path text reads as a separator: "x\keep.dat" written in a path names x/keep.dat.
// Such an entry is never counted, never eligible and never taken, and a folder so named is never
// entered, so no item's text can lead the quarantine to another file than the one planned.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "text.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

class OddNames : public CommandTest {
 protected:
  OddNames() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    temp_ = made("temp");
  }
  json scan(const std::string& rule_id) { return invoke("scan_one", {{"ruleId", rule_id}}); }

  fs::path temp_;
};

// The attack as found: the plan listed the file with the backslash, and the quarantine took the
// excluded x/keep.dat in its place.
TEST_F(OddNames, AFileNamedWithABackslashIsNeitherCountedNorTakenAndNothingElseIsTakenForIt) {
  spit(temp_ / "c" / "x\\keep.dat", "the file with the backslash");
  spit(temp_ / "c" / "x" / "keep.dat", "excluded, never confirmed");
  write_rule("c", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\c", "recursive": true,
                      "exclude": ["keep.dat"]}]})");

  const json scanned = scan("c");
  EXPECT_EQ(scanned["files"], 0);
  EXPECT_EQ(scanned["bytes"], 0);

  const json planned = plan("c");
  EXPECT_EQ(planned["eligible_count"], 0);
  EXPECT_EQ(planned["eligible_bytes"], 0);
  EXPECT_EQ(planned["excluded_count"], 1);  // the backslash name, with its reason

  const json taken = confirm(planned);
  EXPECT_EQ(taken["quarantined"], 0);
  EXPECT_EQ(slurp(temp_ / "c" / "x\\keep.dat"), "the file with the backslash");
  EXPECT_EQ(slurp(temp_ / "c" / "x" / "keep.dat"), "excluded, never confirmed");
}

// A folder so named is not entered: every name below it would read as another path. What a
// path text does name is handled as usual, exactly once.
TEST_F(OddNames, AFolderNamedWithABackslashIsNotEnteredAndOrdinaryNamesBesideItAreTaken) {
  spit(temp_ / "d" / "a\\b" / "f.txt", "below the odd folder");
  spit(temp_ / "d" / "a\\b" / "deeper" / "g.txt", "further below");
  spit(temp_ / "d" / "a" / "b" / "f.txt", "ordinary");
  spit(temp_ / "d" / "plain.txt", "plain");
  write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d", "recursive": true}]})");

  const json scanned = scan("d");
  EXPECT_EQ(scanned["files"], 2);
  EXPECT_EQ(scanned["bytes"], std::string("ordinary").size() + std::string("plain").size());
  EXPECT_EQ(scanned["locked"], 0);
  EXPECT_EQ(scanned["skipped_links"], 0);
  EXPECT_EQ(scanned["errors"], json::array());

  const json planned = plan("d");
  EXPECT_EQ(planned["eligible_count"], 2);
  EXPECT_EQ(planned["excluded_count"], 1);  // the folder, as one item

  const json taken = confirm(planned);
  EXPECT_EQ(taken["quarantined"], 2);
  EXPECT_EQ(taken["ecart"], 0);
  EXPECT_FALSE(fs::exists(temp_ / "d" / "a" / "b" / "f.txt"));
  EXPECT_FALSE(fs::exists(temp_ / "d" / "plain.txt"));
  EXPECT_EQ(slurp(temp_ / "d" / "a\\b" / "f.txt"), "below the odd folder");
  EXPECT_EQ(slurp(temp_ / "d" / "a\\b" / "deeper" / "g.txt"), "further below");

  // Restore puts back what was taken, where it was.
  EXPECT_EQ(invoke("restore_op", {{"operationId", planned["operation_id"]}})["restored"], 2);
  EXPECT_EQ(slurp(temp_ / "d" / "a" / "b" / "f.txt"), "ordinary");
  EXPECT_EQ(slurp(temp_ / "d" / "plain.txt"), "plain");
}

// The target itself reached through such a name: a wildcard matches it, but no item text could
// name what lies in it.
TEST_F(OddNames, ATargetFolderWhosePathHoldsABackslashNameIsNotWalked) {
  spit(temp_ / "e\\f" / "inside.txt", "inside the odd target");
  spit(temp_ / "e" / "f" / "inside.txt", "the folder its text names");
  write_rule("e", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\e?f", "recursive": true}]})");

  EXPECT_EQ(scan("e")["files"], 0);
  const json planned = plan("e");
  EXPECT_EQ(planned["eligible_count"], 0);
  EXPECT_EQ(confirm(planned)["quarantined"], 0);
  EXPECT_EQ(slurp(temp_ / "e\\f" / "inside.txt"), "inside the odd target");
  EXPECT_EQ(slurp(temp_ / "e" / "f" / "inside.txt"), "the folder its text names");
}

// The stream search: the mark of "x\d.txt" is left alone, and the mark of x/d.txt, which a text
// written for the other file would have reached, is taken only as its own item.
TEST_F(OddNames, AStreamOnAFileNamedWithABackslashIsNotFound) {
  spit(temp_ / "dl" / "x\\d.txt", "odd");
  spit(temp_ / "dl" / "y\\z" / "e.txt", "below an odd folder");
  spit(temp_ / "dl" / "x" / "d.txt", "ordinary");
  const std::string zone = "[ZoneTransfer]\nZoneId=3\n";
  for (const fs::path& file :
       {temp_ / "dl" / "x\\d.txt", temp_ / "dl" / "y\\z" / "e.txt", temp_ / "dl" / "x" / "d.txt"}) {
    ASSERT_NO_FATAL_FAILURE(mark_downloaded(file, zone));
  }
  write_rule("dl", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\dl", "recursive": true}]})");

  EXPECT_EQ(scan("dl")["files"], 1);
  const json planned = plan("dl");
  EXPECT_EQ(planned["eligible_count"], 1);
  EXPECT_EQ(confirm(planned)["quarantined"], 1);
  EXPECT_EQ(zone_of(temp_ / "dl" / "x" / "d.txt"), std::nullopt);
  EXPECT_EQ(zone_of(temp_ / "dl" / "x\\d.txt"), zone);
  EXPECT_EQ(zone_of(temp_ / "dl" / "y\\z" / "e.txt"), zone);
}

// Names of 241 to 255 bytes, up to the longest a folder entry takes. The plan counted them but
// the quarantine left those from 245 bytes on in place: the payload name, index and ".enc" around
// the file's name, went past the limit. Each is now taken and comes back whole from a restore; a
// payload name is shortened only as far as it must be, and never inside a character.
TEST_F(OddNames, NamesUpToTheLongestAFolderTakesAreTakenAndRestored) {
  std::vector<std::string> names;
  for (const size_t bytes : {241, 244, 245, 250, 255}) names.push_back(std::string(bytes - 4, 'n') + ".txt");
  std::string two_byte = "a";  // a cut at byte 244 falls inside a character
  while (two_byte.size() < 255) two_byte += "\u00e9";
  std::string four_byte = "a";
  while (four_byte.size() + 4 <= 253) four_byte += "\U0001F600";
  four_byte += "bc";
  names.push_back(two_byte);
  names.push_back(four_byte);
  for (const std::string& name : names) {
    ASSERT_LE(name.size(), 255u);
    spit(temp_ / "long" / name, "content of a " + std::to_string(name.size()) + "-byte name");
  }
  write_rule("long", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\long"}]})");

  const json planned = plan("long");
  EXPECT_EQ(planned["eligible_count"], names.size());
  const json taken = confirm(planned);
  EXPECT_EQ(taken["quarantined"], names.size()) << taken.dump();
  EXPECT_EQ(taken["ecart"], 0);
  for (const std::string& name : names) EXPECT_FALSE(fs::exists(temp_ / "long" / name)) << name.size();

  const std::string id = planned["operation_id"];
  const json manifest = json::parse(slurp(quarantine() / id / "manifest.json"));
  for (const json& entry : manifest["entries"]) {
    const std::string payload = entry["payload_name"];
    const std::string name = fs::path(entry["original_path"].get<std::string>()).filename().string();
    SCOPED_TRACE(name.size());
    EXPECT_LE(payload.size(), 255u);
    EXPECT_TRUE(qv::is_valid_utf8(payload));
    ASSERT_GT(payload.size(), 11u);
    const std::string kept = payload.substr(7, payload.size() - 11);  // between "NNNNN__" and ".enc"
    EXPECT_EQ(name.substr(0, kept.size()), kept);
    if (name.size() <= 244) {
      EXPECT_EQ(kept, name);
    } else {
      EXPECT_GE(kept.size(), 241u);  // no more than a character's bytes beyond the limit
    }
  }

  const json restored = invoke("restore_op", {{"operationId", id}});
  EXPECT_EQ(restored["restored"], names.size()) << restored.dump();
  EXPECT_EQ(restored["errors"], json::array());
  for (const std::string& name : names) {
    EXPECT_EQ(slurp(temp_ / "long" / name), "content of a " + std::to_string(name.size()) + "-byte name")
        << name.size();
  }
}

}  // namespace
