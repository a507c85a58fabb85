// The in-memory session state store: session id to state, 24 hours per entry,
// expired entries removed by a background sweep every 5 minutes.
#ifndef QUARN_POLICY_SESSION_STORE_H_
#define QUARN_POLICY_SESSION_STORE_H_

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "policy/canonical_events.h"

namespace quarn::policy {

inline constexpr std::chrono::hours kSessionStateTTL{24};
inline constexpr std::chrono::minutes kSessionEvictionInterval{5};

// Safe for concurrent use. The sweep runs on a detached thread for the rest
// of the process, so a store must never be destroyed: create it with
// NewSessionStateStore, which leaves it on the heap for good.
class SessionStateStore {
 public:
  SessionStateStore() = default;
  SessionStateStore(const SessionStateStore&) = delete;
  SessionStateStore& operator=(const SessionStateStore&) = delete;

  // Stores `state` itself under its sessionID, replacing any earlier entry,
  // after setting its expiresAt to now plus 24 hours.
  void Put(std::shared_ptr<SessionState> state);

  // The stored record while it has not expired (it is still live at exactly
  // expiresAt); null when absent or expired. An expired entry stays in the map
  // until the next sweep.
  std::shared_ptr<SessionState> Get(const std::string& sessionID) const;

  // One sweep: removes every entry whose expiresAt lies before now.
  void EvictExpired();

  // Entries in the map, expired ones included.
  size_t Size() const;

 private:
  friend SessionStateStore* NewSessionStateStore(std::chrono::milliseconds interval);
  void EvictionLoop(std::chrono::milliseconds interval);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SessionState>> sessions_;
};

// An empty store, never destroyed, whose sweep runs every `interval` on a
// detached thread.
SessionStateStore* NewSessionStateStore(
    std::chrono::milliseconds interval = kSessionEvictionInterval);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SESSION_STORE_H_
