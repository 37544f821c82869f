// StalledClientTable: the client processes that lately connected to the handler's pipe
// and then stalled (sent no request, or never took the answer, within the server's
// bound), so that the server can give their next connections a much shorter bound.
//
// The pipe has two instances. A process that connects and says nothing holds one for
// the whole bound; a few such processes that reconnect as soon as they are cut keep
// both instances taken nearly all the time, and an honest client only gets one when
// it wins a race against them. A process that has stalled once is remembered for
// kPenaltyMs after its last stall; while it is, its connections get only the short
// bound (an honest client sends its request right after it connects, so even a
// process that was slow once is still served when it is prompt again), and the
// instances come free many times a second for everyone else.
//
//   StalledClientTable stalled;
//   DWORD bound = stalled.IsPenalized(key, now_ms) ? kShortMs : kFullMs;
//   if (client sent nothing within bound) stalled.RecordStall(key, now_ms);
//
// A process is known by its id and its creation time, so that a new process that
// gets the id of a remembered one is not taken for it. The table is bounded: when it
// is full, the entry whose last stall is oldest makes room (so many stalling
// processes cost memory for kCapacity entries at most, and the ones stalling right
// now stay remembered).
//
// Thread-safety: every operation may be called from any thread.
#ifndef FAULTBAY_UTIL_STALLED_CLIENT_TABLE_H_
#define FAULTBAY_UTIL_STALLED_CLIENT_TABLE_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace faultbay {

class StalledClientTable {
 public:
  // How long a process stays remembered after its last stall.
  static constexpr uint64_t kPenaltyMs = 30000;
  // How many processes are remembered at most.
  static constexpr size_t kCapacity = 64;

  // A client process: its id and its creation time (as the system counts it; 0 when
  // it could not be read, which then matches only other entries read the same way).
  struct Key {
    uint32_t process_id = 0;
    uint64_t creation_time = 0;
    bool operator==(const Key& other) const {
      return process_id == other.process_id && creation_time == other.creation_time;
    }
  };

  StalledClientTable() = default;
  StalledClientTable(const StalledClientTable&) = delete;
  StalledClientTable& operator=(const StalledClientTable&) = delete;

  // Whether `key` stalled less than kPenaltyMs before `now_ms` (a monotonic clock in
  // milliseconds). Entries whose time is up are forgotten on the way.
  [[nodiscard]] bool IsPenalized(const Key& key, uint64_t now_ms);

  // Remembers that `key` stalled at `now_ms`, or refreshes its entry. Returns true when
  // the process was not remembered before (its first stall, or the first since its
  // penalty ended), so that the caller logs once per penalty rather than per stall.
  bool RecordStall(const Key& key, uint64_t now_ms);

  // Number of processes remembered now. For tests.
  [[nodiscard]] size_t SizeForTesting();

 private:
  struct Entry {
    Key key;
    uint64_t last_stall_ms;
  };
  void ForgetExpired(uint64_t now_ms) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  absl::Mutex lock_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(lock_);
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_STALLED_CLIENT_TABLE_H_
