/*
 * Starts a task on a detached std::thread and turns the std::system_error thrown when no thread
 * can be made into a Status.
 */
#include "base/thread.h"

#include <system_error>
#include <thread>
#include <utility>

namespace quarn::thread {

Status StartDetached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    return Error(e.code().message());
  }
  return Status::OK();
}

}  // namespace quarn::thread
