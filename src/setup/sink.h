// Where a setup command writes its report and its refusals. Every call is one
// piece of output (normally one line); the command's caller decides whether
// it goes to standard output, standard error or a test's buffer.
#ifndef QUARN_SETUP_SINK_H_
#define QUARN_SETUP_SINK_H_

#include <functional>
#include <string>
#include <string_view>

namespace quarn::setup {

using Sink = std::function<void(std::string_view)>;

// A sink that appends to `*buffer`.
inline Sink BufferSink(std::string* buffer) {
  return [buffer](std::string_view s) { buffer->append(s); };
}

}  // namespace quarn::setup

#endif  // QUARN_SETUP_SINK_H_
