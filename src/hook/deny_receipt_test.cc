/*
 * Checks the exact bytes of record-only request bodies, including member order, escaping, the
 * optional decision members and a null tool input.
 */
#include "hook/deny_receipt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_info.h"

namespace quarn::hook {
namespace {

// Builds the expected hook_version member from the build constant, so the expectations hold for
// any build.
std::string HookVersion() { return std::string(R"("hook_version":")") + kBuildVersion + "\""; }

TEST(LocalDenyDecisionTest, MembersInByteOrder) {
  policy::CharterRule rule;
  rule.tool = "Bash";
  rule.ruleID = "r<1>";
  rule.reason = "no \"rm\"";
  CharterCacheEntry charter;
  charter.charterID = "ch-9";
  charter.charterVersion = 12;
  // PreInput takes its fields in the order tool name, tool input, session id.
  PreInput req{"Bash", "{\"command\": \"rm -rf /\"}", "sess-1"};

  std::string body = RecordOnlyRequestBody(req, BuildLocalDenyDecision(&rule, &charter));
  EXPECT_EQ(
      body,
      std::string(R"({"decision_mode":"record_only","local_decision":{"charter_id":"ch-9",)") +
          R"("charter_version":12,"decision_source":"local_rule","denial_reason":"no \"rm\"",)" +
          HookVersion() +
          R"(,"lane":"pre_execution","rule_id":"r\u003c1\u003e","verdict":"deny"},)" +
          R"("session_id":"sess-1","tool_input":{"command":"rm -rf /"},"tool_name":"Bash"})");
}

TEST(LocalDenyDecisionTest, OptionalMembers) {
  policy::CharterRule noReason;  // empty rule id is still sent
  // An empty tool input is written as null.
  PreInput req{"Read", "", ""};
  EXPECT_EQ(
      RecordOnlyRequestBody(req, BuildLocalDenyDecision(&noReason, nullptr)),
      std::string(
          R"({"decision_mode":"record_only","local_decision":{"decision_source":"local_rule",)") +
          HookVersion() + R"(,"lane":"pre_execution","rule_id":"","verdict":"deny"},)" +
          R"("session_id":"","tool_input":null,"tool_name":"Read"})");
  // Without a rule, neither rule_id nor denial_reason appears.
  EXPECT_EQ(
      RecordOnlyRequestBody(req, BuildLocalDenyDecision(nullptr, nullptr)),
      std::string(
          R"({"decision_mode":"record_only","local_decision":{"decision_source":"local_rule",)") +
          HookVersion() + R"(,"lane":"pre_execution","verdict":"deny"},)" +
          R"("session_id":"","tool_input":null,"tool_name":"Read"})");
}

}  // namespace
}  // namespace quarn::hook
