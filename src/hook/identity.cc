/*
 * Resolves which agent instance is acting by reading an ordered list of environment variables on
 * each call. It checks that name, ignoring surrounding space and case, against a list of generic
 * names that identify no single instance. DenyIfUnattributedAgent combines the two: it reads
 * AgentID and, for a generic name, writes a deny line and a stderr line. The file also reduces the
 * hook mode string to one of three known values.
 */
#include "hook/identity.h"

#include <string>

#include "base/env.h"
#include "base/output.h"
#include "base/text.h"
#include "hook/verdict.h"

namespace quarn::hook {

namespace {

// Names of agent families, runtimes and the fallback identity: none of them
// attributes an action to one agent instance.
constexpr std::string_view kForbiddenGenericAgentIDs[] = {
    "cc-claude", "claude-code", "openclaw", "rivet",
    "hermes",    "codex",       "gemini",   "unknown-agent",
};

// The order is the priority: the first variable with non-blank trimmed content wins, so
// QUARN_AGENT_ID overrides every later one.
constexpr const char* kAgentIDVars[] = {
    "QUARN_AGENT_ID",   "QUARN_AGENT_NAME", "OPENCLAW_AGENT_NAME", "HERMES_AGENT_NAME",
    "OPENCLAW_TRIGGER", "QUARN_ADAPTER_ID", "QUARN_ADAPTER",
};

}  // namespace

std::string AgentID() {
  for (const char* name : kAgentIDVars) {
    std::string value = env::Get(name);
    std::string_view trimmed = text::TrimSpace(value);
    // Returns the trimmed text, e.g. " builder-7 " gives "builder-7"; a variable holding only
    // whitespace is skipped.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // This fallback is itself in kForbiddenGenericAgentIDs, so under the strict check an agent with
  // no identity variable is denied.
  return "unknown-agent";
}

bool IsForbiddenGenericAgentID(std::string_view id) {
  // The match is exact after trimming and lowering: "  CODEX\n" matches "codex", but
  // "claude-code-2" and "claude code" do not; "" is not generic.
  std::string key = text::ToLower(text::TrimSpace(id));
  for (std::string_view generic : kForbiddenGenericAgentIDs) {
    if (key == generic) return true;
  }
  return false;
}

std::pair<int, bool> DenyIfUnattributedAgent() {
  std::string id = AgentID();
  if (!IsForbiddenGenericAgentID(id)) return {0, false};
  OutputDeny("QUARN: invalid agent identity. Generic/unknown agent identity " + text::Quote(id) +
             " is not allowed under enforcement; set QUARN_AGENT_ID to this agent instance name.");
  output::Err("[QUARN] quarn-hook enforce invalid identity (fail-closed): " + id + "\n");
  return {2, true};
}

std::string NormalizeQuarnMode(std::string_view value) {
  std::string mode = text::ToLower(text::TrimSpace(value));
  // Any other value, e.g. "learn" or "enforce mode", gives "", so a caller needs only to compare
  // the result with "enforce".
  if (mode == "learning" || mode == "enforce" || mode == "shadow") return mode;
  return "";
}

}  // namespace quarn::hook
