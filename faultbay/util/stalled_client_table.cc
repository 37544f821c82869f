// The bounded table of client processes that stalled on the handler's pipe.
#include "faultbay/util/stalled_client_table.h"

#include <algorithm>

namespace faultbay {

void StalledClientTable::ForgetExpired(uint64_t now_ms) {
  // A clock value before an entry's time (never from a monotonic clock) keeps it.
  std::erase_if(entries_, [now_ms](const Entry& entry) {
    return now_ms >= entry.last_stall_ms && now_ms - entry.last_stall_ms >= kPenaltyMs;
  });
}

bool StalledClientTable::IsPenalized(const Key& key, uint64_t now_ms) {
  absl::MutexLock hold(&lock_);
  ForgetExpired(now_ms);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&key](const Entry& entry) { return entry.key == key; });
}

bool StalledClientTable::RecordStall(const Key& key, uint64_t now_ms) {
  absl::MutexLock hold(&lock_);
  ForgetExpired(now_ms);
  for (Entry& entry : entries_) {
    if (entry.key == key) {
      entry.last_stall_ms = std::max(entry.last_stall_ms, now_ms);
      return false;
    }
  }
  if (entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) {
                                     return a.last_stall_ms < b.last_stall_ms;
                                   });
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{key, now_ms});
  return true;
}

size_t StalledClientTable::SizeForTesting() {
  absl::MutexLock hold(&lock_);
  return entries_.size();
}

}  // namespace faultbay
