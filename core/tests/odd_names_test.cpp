// Names that a path text cannot hold (a Linux name may hold "\", which a path text reads as a
// separator): the plan keeps them out with their reason, and the quarantine checks again, so that
// whatever a plan lists, no item's text leads it to another entry than the one planned.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan.h"
#include "quarantine/operation.h"
#include "quarantine_fixture.h"
#include "skip_reason.h"
#include "guards.h"
#include "text.h"

namespace {

using namespace qv_test;

// Adds nothing to QuarantineFixture; the tests below write under its temp_ folder with spit, read
// back with slurp, and quarantine into its quarantine_ folder.
class QuarantineOddNames : public QuarantineFixture {};

TEST(PathNamesFitPathText, ANativeNameHoldingABackslashDoesNot) {
  const struct {
    const char* path;
    bool fits;
  } cases[] = {
      {"/t/c/x/keep.dat", true}, {"/t/c/x\\keep.dat", false}, {"/t/a\\b/f.txt", false},
      {"/t/c/", true},           {"/", true},                 {"relative/name", true},
      {"\\", false},
  };
  // A path fits only if none of its components holds a backslash: "/t/c/x\\keep.dat" is the single
  // name x\keep.dat and fails, and a lone "\" fails too, while the root, a trailing slash and a
  // relative path all fit.
  for (const auto& c : cases) EXPECT_EQ(qv::path_names_fit_path_text(fs::path(c.path)), c.fits) << c.path;
}

TEST_F(QuarantineOddNames, ThePlanKeepsOutSuchFilesAndFoldersWithTheirReason) {
  // One file named x\keep.dat directly in c, beside a folder x that holds keep.dat, which is the
  // entry that text would reach if "\" were read as a separator.
  spit(temp_ / "c" / "x\\keep.dat", "odd");
  spit(temp_ / "c" / "a\\b" / "below.txt", "below");
  spit(temp_ / "c" / "x" / "keep.dat", "kept");
  std::vector<qv::PlanItem> items;
  qv::collect_plan_files(temp_ / "c", temp_ / "c", true, std::nullopt, {"keep.dat"}, true, items);
  // Sorted by path because the listing order is not fixed; after the shared prefix, a\b comes
  // before x\keep.dat.
  std::sort(items.begin(), items.end(), [](const qv::PlanItem& a, const qv::PlanItem& b) { return a.path < b.path; });
  // Only the two odd names come back: the ordinary x/keep.dat is absent, and nothing below the
  // folder a\b is listed on its own.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, qv::path_text(temp_ / "c" / "a\\b"));
  // The folder is kept out as one item weighing zero bytes, not through the below.txt it holds.
  EXPECT_EQ(items[0].bytes, 0u);
  EXPECT_EQ(items[1].path, qv::path_text(temp_ / "c" / "x\\keep.dat"));
  // 3 bytes: the length of "odd".
  EXPECT_EQ(items[1].bytes, 3u);
  for (const qv::PlanItem& item : items) {
    EXPECT_TRUE(item.excluded);
    EXPECT_FALSE(item.restorable);
    EXPECT_EQ(item.reason, std::string(qv::SEPARATOR_IN_NAME_TEXT));
  }
}

// A plan listing the file with the backslash, as one made before this check did.
TEST_F(QuarantineOddNames, AFileItemWhoseNameHoldsABackslashIsNotTakenNorIsTheFileItsTextNames) {
  spit(temp_ / "c" / "x\\keep.dat", "odd");
  // The entry that "x\keep.dat" would reach if read as a path text; no item names it, and it must
  // keep its content.
  spit(temp_ / "c" / "x" / "keep.dat", "never planned");
  spit(temp_ / "c" / "ok.txt", "ok");
  const qv::Rule rule = files_rule("%TEMP%\\c");
  const qv::Plan plan = plan_of({item(qv::path_text(temp_ / "c" / "x\\keep.dat"), 3),
                                 item(qv::path_text(temp_ / "c" / "ok.txt"), 2)});

  auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // The odd item is skipped without failing the whole operation: only ok.txt gets a manifest entry
  // and leaves its place.
  ASSERT_EQ(outcome->manifest.entries.size(), 1u);
  EXPECT_EQ(outcome->manifest.entries[0].original_path, qv::path_text(temp_ / "c" / "ok.txt"));
  EXPECT_EQ(slurp(temp_ / "c" / "x\\keep.dat"), "odd");
  EXPECT_EQ(slurp(temp_ / "c" / "x" / "keep.dat"), "never planned");
  EXPECT_FALSE(fs::exists(temp_ / "c" / "ok.txt"));
}

TEST_F(QuarantineOddNames, AStreamItemWhoseNameHoldsABackslashIsNotTaken) {
  spit(temp_ / "dl" / "x\\d.txt", "odd");
  spit(temp_ / "dl" / "x" / "d.txt", "the file its text names");
  const std::string zone = "[ZoneTransfer]\nZoneId=3\n";
  for (const fs::path& file : {temp_ / "dl" / "x\\d.txt", temp_ / "dl" / "x" / "d.txt"}) {
    ASSERT_NO_FATAL_FAILURE(mark_downloaded(file, zone));
  }
  qv::Rule rule = files_rule("%TEMP%\\dl");
  rule.action = qv::action::RemoveAds{{qv::AdsTarget{"%TEMP%\\dl", true}}};
  // Weighed zone.size(), 24 bytes, the same way a stream item weighs its mark.
  const qv::Plan plan = plan_of({item(qv::path_text(temp_ / "dl" / "x\\d.txt"), zone.size())});

  auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->manifest.entries.empty());
  for (const fs::path& file : {temp_ / "dl" / "x\\d.txt", temp_ / "dl" / "x" / "d.txt"}) {
    // Neither file's mark was removed, so the odd item reached no stream at all.
    EXPECT_EQ(zone_of(file), zone) << file;
  }
}

}  // namespace
