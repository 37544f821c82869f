// ExceptionHandoff: the record through which a crashing (or dump-requesting) thread
// tells the crash handler what happened. The client fills it, then sets the event it
// registered; the handler reads these 12 bytes out of the client's memory while the
// thread waits. A cross-process format: packed, little-endian, fixed size.
#ifndef FAULTBAY_CLIENT_EXCEPTION_HANDOFF_H_
#define FAULTBAY_CLIENT_EXCEPTION_HANDOFF_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

#pragma pack(push, 1)
struct ExceptionHandoff {
  // Address of an EXCEPTION_POINTERS in the client's memory.
  uint64_t exception_pointers;
  // The faulting (or requesting) thread.
  uint32_t thread_id;
};
#pragma pack(pop)

static_assert(sizeof(ExceptionHandoff) == 12);
static_assert(offsetof(ExceptionHandoff, exception_pointers) == 0);
static_assert(offsetof(ExceptionHandoff, thread_id) == 8);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_EXCEPTION_HANDOFF_H_
