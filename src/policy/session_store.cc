#include "policy/session_store.h"

#include <mutex>
#include <thread>

#include "base/thread.h"

namespace quarn::policy {

void SessionStateStore::Put(std::shared_ptr<SessionState> state) {
  if (state == nullptr) return;
  std::unique_lock lock(mu_);
  state->expiresAt = GetClock().Now() + kSessionStateTTL;
  std::string id = state->sessionID;
  sessions_[std::move(id)] = std::move(state);
}

std::shared_ptr<SessionState> SessionStateStore::Get(const std::string& sessionID) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return nullptr;
  if (GetClock().Now() > it->second->expiresAt) return nullptr;
  return it->second;
}

void SessionStateStore::EvictExpired() {
  std::unique_lock lock(mu_);
  WallTime now = GetClock().Now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->expiresAt < now) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SessionStateStore::Size() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

// Ticks on the monotonic clock until the process ends; the process never
// waits for this thread (it leaves through _exit).
void SessionStateStore::EvictionLoop(std::chrono::milliseconds interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += interval;
    EvictExpired();
  }
}

SessionStateStore* NewSessionStateStore(std::chrono::milliseconds interval) {
  // Never destroyed: the sweep thread uses the store until the process ends.
  auto* store = new SessionStateStore();
  // Without a thread the store works without its sweep: a hook process ends
  // long before any entry could expire.
  (void)thread::StartDetached([store, interval] { store->EvictionLoop(interval); });
  return store;
}

}  // namespace quarn::policy
