// The map from a snapshot's 64-bit thread ids to the 32-bit ids that a minidump holds.
//
// Windows thread ids fit in 32 bits, so each id normally maps to itself. Should two
// ids collide once truncated, every thread gets its index (0, 1, 2...) instead, so
// that the thread list, the exception stream and the thread names still agree with
// each other about which thread is which.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_THREAD_ID_MAP_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_THREAD_ID_MAP_H_

#include <stdint.h>

#include <map>
#include <vector>

namespace faultbay {

class ThreadSnapshot;

using MinidumpThreadIDMap = std::map<uint64_t, uint32_t>;

void BuildMinidumpThreadIDMap(const std::vector<const ThreadSnapshot*>& thread_snapshots,
                              MinidumpThreadIDMap* thread_id_map);
// The same, from the ids alone.
void BuildMinidumpThreadIDMapFromIDs(const std::vector<uint64_t>& thread_ids,
                                     MinidumpThreadIDMap* thread_id_map);

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_THREAD_ID_MAP_H_
