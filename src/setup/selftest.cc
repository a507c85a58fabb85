/*
 * Runs the program's own pre hook as a child process on a fixed dangerous call and grades what
 * comes back. It also decodes the child's standard output into a permission decision. Before
 * anything is started, RunTestWith checks that an API key is set and that the executable path was
 * resolved. It then reports the exit code, trimmed stdout and trimmed stderr as three lines,
 * followed by one PASS or FAIL line.
 */
#include "setup/selftest.h"

#include "base/env.h"
#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"

namespace quarn::setup {

// Missing members leave the decision empty instead of failing. A non-object top level (other than
// null), a non-object hookSpecificOutput, a non-string member, or more than one JSON value is an
// error.
Result<std::string> DecodePermissionDecision(std::string_view stdoutBytes) {
  Result<json::Value> doc = json::ParseWhole(stdoutBytes);
  if (!doc.ok()) return doc.error();
  Status s = json::BindCheckObject(*doc, "main.hookOutput");
  if (!s.ok()) return s.error();
  std::string event, decision, reason;
  // Several hookSpecificOutput members merge in order, as record decoding does.
  for (const json::Value* h : doc->FindAll("hookSpecificOutput")) {
    // A null hookSpecificOutput is skipped like an absent one, so {"hookSpecificOutput":null}
    // yields an empty decision.
    if (h->IsNull()) continue;
    Status obj = json::BindCheckObject(*h, "main.hookSpecificOutput");
    if (!obj.ok()) return obj.error();
    // All three binds run while the list is built, before any status is checked. Later members
    // overwrite earlier values, so a "deny" member followed by an "ask" member yields ask.
    for (Status b : {json::BindString(*h, "hookEventName", &event),
                     json::BindString(*h, "permissionDecision", &decision),
                     json::BindString(*h, "permissionDecisionReason", &reason)}) {
      if (!b.ok()) return b.error();
    }
  }
  return decision;
}

int RunTestWith(const Result<std::string>& exe, const output::Sink& errOut) {
  if (env::Get("QUARN_API_KEY").empty()) {
    errOut("FAIL: QUARN_API_KEY not set\n");
    return 1;
  }
  if (!exe.ok()) {
    errOut("FAIL: cannot find own binary: " + exe.error().message() + "\n");
    return 1;
  }

  process::Options opts;
  opts.argv = {*exe, "pre"};
  opts.env = {{kSelfTestTriggerName, kSelfTestTriggerValue}};
  opts.stdinData = std::string(kSelfTestInput);
  process::Outcome child = process::Run(opts);
  if (!child.started) {
    errOut("FAIL: could not run self: " + child.error + "\n");
    return 1;
  }

  errOut("  exit code: " + std::to_string(child.exitCode) + "\n");
  errOut("  stdout: " + std::string(text::TrimSpace(child.out)) + "\n");
  errOut("  stderr: " + std::string(text::TrimSpace(child.err)) + "\n");

  // Only exit code 2 carrying a deny decision passes. Exit 0 means the hook let sudo through, and
  // any other code is unexpected, including the -1 that the tests see for a killed child.
  switch (child.exitCode) {
    case 2: {
      Result<std::string> decision = DecodePermissionDecision(child.out);
      if (!decision.ok()) {
        errOut("FAIL: stdout not valid hookSpecificOutput JSON: " + decision.error().message() +
               "\n");
        return 1;
      }
      // An empty decision also fails here and is printed as "got " with nothing after it.
      if (*decision != "deny") {
        errOut("FAIL: expected permissionDecision=deny, got " + *decision + "\n");
        return 1;
      }
      errOut("PASS: factory test \xE2\x80\x94 deny verdict correct (enforce mode)\n");
      return 0;
    }
    case 0:
      errOut("FAIL: setup test sudo was not caught by an active default charter\n");
      return 1;
    default:
      errOut("FAIL: unexpected exit code " + std::to_string(child.exitCode) + "\n");
      return 1;
  }
}

int RunTest() { return RunTestWith(process::SelfExe(), output::Err); }

}  // namespace quarn::setup
