// ExceptionSnapshot: the exception that caused a dump: which thread, which code,
// where, its parameters and the registers at the fault.
#ifndef FAULTBAY_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_EXCEPTION_SNAPSHOT_H_

#include <stdint.h>

#include <vector>

namespace faultbay {

struct CPUContext;
class MemorySnapshot;

class ExceptionSnapshot {
 public:
  virtual ~ExceptionSnapshot() = default;

  // The registers at the exception; owned by the snapshot, never null.
  virtual const CPUContext* Context() const = 0;
  virtual uint64_t ThreadID() const = 0;
  // ExceptionCode.
  virtual uint32_t Exception() const = 0;
  // ExceptionFlags.
  virtual uint32_t ExceptionInfo() const = 0;
  virtual uint64_t ExceptionAddress() const = 0;
  // ExceptionInformation, at most 15 values.
  virtual const std::vector<uint64_t>& Codes() const = 0;
  // Memory around the exception context's registers. Owned by the snapshot.
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_EXCEPTION_SNAPSHOT_H_
