// One-line descriptions of tool calls that leak no content, and a fingerprint
// of the exact tool input.
#ifndef QUARN_HOOK_SUMMARY_H_
#define QUARN_HOOK_SUMMARY_H_

#include <string>
#include <string_view>

namespace quarn::hook {

// A one-line summary of a tool call: commands shortened and redacted, paths
// cut to their redacted last element, patterns and URLs never shown.
// `tool_input` is the raw JSON of the call's tool_input ("" when absent).
std::string Summarize(std::string_view toolName, std::string_view toolInput);

// "sha256:" followed by the 64 lower-case hex digits of SHA-256 over the raw
// tool input bytes exactly as received.
std::string HashInput(std::string_view toolInput);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_SUMMARY_H_
