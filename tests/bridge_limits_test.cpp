// Requests nested deeper than anything recursive may read: the bridge (and the window, through the
// same reading) refuses them from their raw text and goes on answering; the dispatcher describes
// a deep argument by its kind without walking it.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"
#include "commands.h"
#include "request.h"

namespace {

using nlohmann::json;

// {"cmd":"scan_one","args":{"ruleId":[[…"x"…]]}} with `depth` arrays around the string.
std::string deep_request(size_t depth) {
  std::string line = R"({"cmd":"scan_one","args":{"ruleId":)";
  line.append(depth, '[');
  line += R"("x")";
  line.append(depth, ']');
  line += "}}";
  return line;
}

// An array `depth` levels deep, built without recursion (nlohmann copies recurse).
json deep_array(size_t depth) {
  json root = json::array();
  json* inner = &root;
  for (size_t i = 1; i < depth; ++i) {
    inner->push_back(json::array());
    inner = &inner->back();
  }
  return root;
}

TEST(RequestNesting, IsCountedOnTheRawTextOutsideStrings) {
  const struct {
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]][[]]", 2, true},  // siblings do not add up
      {R"({"a":"[[[[[[","b":"{{{{"})", 1, true},
      {R"(["\"[[[[", "\\", [[]]])", 3, true},  // an escaped quote does not end the string
      {R"(["\"[[[[", "\\", [[]]])", 2, false},
      {"]]]][[", 2, true},  // not JSON: left to the parser
  };
  for (const auto& c : cases) EXPECT_EQ(qv::app::nesting_within(c.text, c.limit), c.within) << c.text;
}

TEST(RequestNesting, TheStrictReadersDepthIsTheBound) {
  // The request object and its args are two levels of the 127.
  EXPECT_TRUE(qv::app::parse_request(deep_request(125)).has_value());
  EXPECT_FALSE(qv::app::parse_request(deep_request(126)).has_value());
  EXPECT_FALSE(qv::app::parse_request(deep_request(100000)).has_value());
  EXPECT_FALSE(qv::app::parse_request("{\"cmd\":").has_value());
}

// The dispatcher may be handed a deep value by any caller: its error says what kind of value it
// is without writing the value out.
TEST(DeepArgument, IsDescribedByItsKindAlone) {
  json args = json::object();
  args["ruleId"] = deep_array(100000);
  auto result = qv::app::invoke_handler("scan_one", args);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message,
            "invalid args `ruleId` for command `scan_one`: invalid type: sequence, expected a string");

  json map = json::object();
  json* inner = &map;
  for (int i = 0; i < 100000; ++i) inner = &((*inner)["k"] = json::object());
  args["ruleId"] = std::move(map);
  result = qv::app::invoke_handler("scan_one", args);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message,
            "invalid args `ruleId` for command `scan_one`: invalid type: map, expected a string");
}

class BridgeLimits : public qv::testing_support::CommandTest {
 protected:
  BridgeLimits() : CommandTest(qv::testing_support::user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    // A bridge that died makes the next write fail instead of ending the test program.
    ::signal(SIGPIPE, SIG_IGN);
  }
};

TEST_F(BridgeLimits, ADeepRequestGetsAnErrorLineAndTheBridgeGoesOnAnswering) {
  qv::testing_support::Bridge bridge;
  bridge.send_line(deep_request(100000));
  EXPECT_EQ(bridge.receive(), (json{{"err", "requête illisible"}}));
  bridge.send_line(deep_request(126));
  EXPECT_EQ(bridge.receive(), (json{{"err", "requête illisible"}}));

  // Within the bound, the argument reaches the dispatcher, which refuses its type.
  bridge.send_line(deep_request(125));
  EXPECT_EQ(bridge.receive(),
            (json{{"err", "invalid args `ruleId` for command `scan_one`: invalid type: sequence, expected a string"}}));
  // Brackets inside a string are text.
  const std::string brackets(1000, '[');
  EXPECT_EQ(bridge.call("scan_one", {{"ruleId", brackets}}), (json{{"err", "règle inconnue : " + brackets}}));

  EXPECT_EQ(bridge.call("list_rules"), (json{{"ok", json::array()}}));
}

}  // namespace
