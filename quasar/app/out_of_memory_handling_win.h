// Out-of-memory handling of the whole process: an emergency address-space reservation
// that the first allocation failure gives back, and the handlers that C++ allocation
// and malloc call when they cannot allocate.
//
//   InstallOutOfMemoryHandling();   // once, early in wWinMain
//
// On an allocation failure the handler releases the reservation (if there still is
// one) and lets the allocation retry; the next failure terminates the process as out
// of memory (exception 0xE0000008, see logging::TerminateForOutOfMemory).
#ifndef QUASAR_APP_OUT_OF_MEMORY_HANDLING_WIN_H_
#define QUASAR_APP_OUT_OF_MEMORY_HANDLING_WIN_H_

#include <stddef.h>

namespace quasar {

// Size of the emergency reservation made by InstallOutOfMemoryHandling.
inline constexpr size_t kEmergencyReservationSize = 64u << 20;

// Reserves the emergency region, installs the allocation-failure handler for operator
// new and for the C runtime (new-handler mode 1, so a failed malloc calls it too).
void InstallOutOfMemoryHandling();

// Frees the emergency reservation. True when there was one to free. Safe to call from
// any thread; only one caller ever gets true for a reservation.
[[nodiscard]] bool ReleaseEmergencyReservation();
// True while a reservation is held.
bool HasEmergencyReservation();

// The handler both allocators call: true = retry the allocation. Never returns false:
// without a reservation it terminates the process.
bool OnAllocationFailure(size_t size);

}  // namespace quasar

#endif  // QUASAR_APP_OUT_OF_MEMORY_HANDLING_WIN_H_
