// The runtime-neutral vocabulary learning mode records a tool call in: its
// operation class, scoped action and executable, the path and resource it
// touches, and the canonical scope key that joins them. Pure functions: no
// environment, files or network, and no input makes them fail; what cannot be
// determined is "unknown".
#ifndef QUARN_LEARNING_ACTION_TAXONOMY_H_
#define QUARN_LEARNING_ACTION_TAXONOMY_H_

#include <string>
#include <string_view>
#include <vector>

namespace quarn::learning {

struct LearningDerivedAction {
  // "read", "write", "network", "delete", "admin", "execute" or "unknown".
  std::string operationClass;
  // The operation at a finer grain: "read:path", "admin:sudo", "delete:rm:-rf",
  // "execute:git:status", ...
  std::string scopedAction;
  // The program or tool that performs the action.
  std::string executable;
};

// The fixed patterns, as written.
extern const char kLearningSegmentSplitRE[];
extern const char kLearningSetupCommandRE[];
extern const char kLearningSudoRE[];
extern const char kLearningRFlagRE[];
extern const char kLearningFFlagRE[];

// `toolInput` is the raw tool_input JSON text (possibly empty). A tool named
// bash in any letter case, or a call of a shell tool (policy/shell_tools.h),
// is classified by its shell command.
LearningDerivedAction DeriveLearningAction(std::string_view toolName, std::string_view toolInput);

// The non-empty, trimmed segments of a shell command, split at "&&", "||",
// ";" and line feeds (quoting is not considered).
std::vector<std::string> LearningShellSegments(std::string_view command);
// The first segment that is not a set-up command (cd, export, ...); the first
// segment when all are; "" when there is none.
std::string LearningFirstMeaningfulSegment(std::string_view command);
// The words of one segment as the shell hands them to the program (see
// policy/shell_words.h); a quoted empty string is an empty word.
std::vector<std::string> LearningShellWords(std::string_view segment);
bool ContainsWord(const std::vector<std::string>& words, std::string_view want);

// The trimmed file_path, filePath, path or notebook_path, or "unknown".
std::string LearningPathFromTool(std::string_view toolInput);
// "domain:<host>" of url/uri, or the channel/message/repo identifiers joined
// by ",", or "unknown".
std::string LearningResourceFromTool(std::string_view toolInput);

// One escaped scope-key component: trimmed ("unknown" when empty), every byte
// outside A-Z a-z 0-9 - _ . ! ~ * ' ( ) written as %XX.
std::string EncodeScopePart(std::string_view value);
// "scopekey-v1|runtime=...|agent_id=...|account_id=...|repo=...|path=...|
// resource=...|action=..." with every value escaped.
std::string LearningScopeKey(std::string_view runtime, std::string_view agentID,
                             std::string_view accountID, std::string_view repo,
                             std::string_view targetPath, std::string_view resource,
                             std::string_view action);

}  // namespace quarn::learning

#endif  // QUARN_LEARNING_ACTION_TAXONOMY_H_
