// Thread-id truncation with a collision fallback.
#include "faultbay/minidump/minidump_thread_id_map.h"

#include <set>

#include "base/logging.h"
#include "faultbay/snapshot/thread_snapshot.h"

namespace faultbay {

// Fills the map in two passes: the first looks for ids that share their low 32 bits, the second
// stores either the truncated ids or running indexes. The snapshot overload just collects the ids
// and passes them on.
void BuildMinidumpThreadIDMap(const std::vector<const ThreadSnapshot*>& thread_snapshots,
                              MinidumpThreadIDMap* thread_id_map) {
  std::vector<uint64_t> ids;
  ids.reserve(thread_snapshots.size());
  for (const ThreadSnapshot* thread : thread_snapshots) {
    ids.push_back(thread->ThreadID());
  }
  BuildMinidumpThreadIDMapFromIDs(ids, thread_id_map);
}

void BuildMinidumpThreadIDMapFromIDs(const std::vector<uint64_t>& thread_ids,
                                     MinidumpThreadIDMap* thread_id_map) {
  CHECK(thread_id_map->empty());

  std::set<uint32_t> truncated;
  bool collision = false;
  for (uint64_t id : thread_ids) {
    // Ids 0x1 and 0x100000001 both truncate to 1, so the second insert fails. An id listed twice
    // also counts as a collision.
    if (!truncated.insert(static_cast<uint32_t>(id)).second) {
      collision = true;
      break;
    }
  }

  uint32_t next_index = 0;
  for (uint64_t id : thread_ids) {
    const uint32_t mapped = collision ? next_index++ : static_cast<uint32_t>(id);
    // A repeated id keeps its first entry but still uses up an index: 5, 5, 7 gives 5 -> 0 and 7
    // -> 2.
    thread_id_map->emplace(id, mapped);
  }
}

}  // namespace faultbay
