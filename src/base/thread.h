// Background threads. A hook process never joins them: it ends through
// output::Finish while they still run.
#ifndef QUARN_BASE_THREAD_H_
#define QUARN_BASE_THREAD_H_

#include <functional>

#include "base/result.h"

namespace quarn::thread {

// Runs `task` on a new detached thread. When the system refuses a thread (as
// near a process or memory limit) the task is dropped and the error carries
// the system's reason ("Resource temporarily unavailable").
Status StartDetached(std::function<void()> task);

}  // namespace quarn::thread

#endif  // QUARN_BASE_THREAD_H_
