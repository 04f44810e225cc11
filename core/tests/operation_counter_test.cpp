// Alone in its executable: the operation counter must still be at its starting value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan.h"

namespace {

// Splits on every '-', keeping empty pieces: "op-1f-3b-0" gives {"op", "1f", "3b", "0"}, and text
// without a dash comes back as one piece.
std::vector<std::string> parts(const std::string& id) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dash = id.find('-', start);
    out.push_back(id.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) return out;
    start = dash + 1;
  }
}

TEST(OperationCounter, FirstPlanOfAProcessCountsZeroAndEachPlanAddsOne) {
  qv::Rule rule;
  rule.id = "cmd";
  rule.action = qv::action::Command{};
  // The first build_plan of the process takes counter 0 and the next one takes 1, whatever the
  // action.
  const qv::Plan first = qv::build_plan(rule);
  rule.action = qv::action::DeleteFiles{};
  const qv::Plan second = qv::build_plan(rule);
  const auto a = parts(first.operation_id);
  const auto b = parts(second.operation_id);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(a[0], "op");
  EXPECT_EQ(a[3], "0");
  EXPECT_EQ(b[3], "1");
  EXPECT_NE(first.operation_id, second.operation_id);
  for (const std::string& id : {first.operation_id, second.operation_id}) {
    // Only lower-case hex digits, dashes and the letters of the "op" prefix may appear.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-op"), std::string::npos) << id;
  }
  // Seconds, then nanoseconds below one second, without leading zeros.
  EXPECT_LT(std::stoull(a[2], nullptr, 16), 1000000000ull);
  // A piece may start with '0' only when it is "0" itself.
  for (const auto& part : {a[1], a[2], b[1], b[2]}) EXPECT_TRUE(part == "0" || part[0] != '0') << part;
}

}  // namespace
