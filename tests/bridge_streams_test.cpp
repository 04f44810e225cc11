// The white-listed command inherits the bridge's standard handles. What it prints must not land
// among the bridge's answers, and what it reads must not be a request meant for the bridge: a
// client reading one line per request would be out of step for good.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

class BridgeStreams : public CommandTest {
 protected:
  BridgeStreams() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);
  }
};

// The attack as found: a stand-in ipconfig that prints put three lines before the bridge's answer.
// This one also reads a line, which would be the next request had it been sent meanwhile.
TEST_F(BridgeStreams, APrintingCommandBetweenTwoRequestsLeavesOneAnswerLinePerRequest) {
  const fs::path bin = made("bin");
  spit(bin / "ipconfig",
       "#!/bin/sh\n"
       "echo 'ipconfig, ligne 1'\n"
       "echo '{\"ok\": \"ipconfig, ligne 2\"}'\n"
       "echo 'ipconfig, ligne 3'\n"
       "if read taken; then echo \"ipconfig a lu : $taken\"; fi\n"
       "exit 0\n");
  fs::permissions(bin / "ipconfig", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  write_rule("flush", R"({"type": "command", "command": {"windows": "ipconfig /flushdns"}})");

  const fs::path error_file = root_ / "bridge-stderr.txt";
  Bridge bridge(std::nullopt, error_file);
  const json planned = bridge.call("plan_rule", {{"ruleId", "flush"}});
  ASSERT_TRUE(planned.contains("ok")) << planned.dump();

  // The confirmation and the next request sent at once, as a client that does not wait.
  bridge.send("quarantine_plan", {{"operationId", planned["ok"]["operation_id"]}});
  bridge.send("list_rules", json::object());
  bridge.end_input();

  const json flushed = bridge.receive();
  ASSERT_TRUE(flushed.contains("ok")) << flushed.dump();
  EXPECT_EQ(flushed["ok"]["resultat"], R"(Command { command: "ipconfig /flushdns", exit_code: Some(0) })");
  const json listed = bridge.receive();
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], "flush");
  EXPECT_EQ(bridge.rest(), "") << "one answer line per request, nothing else";

  // What the command printed went to the bridge's standard error, and it read nothing.
  const std::string errors = slurp(error_file);
  EXPECT_NE(errors.find("ipconfig, ligne 1\n{\"ok\": \"ipconfig, ligne 2\"}\nipconfig, ligne 3\n"), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("ipconfig a lu"), std::string::npos) << errors;
}

}  // namespace
