// HandleSnapshot: one handle held by the snapshotted process.
#ifndef FAULTBAY_SNAPSHOT_HANDLE_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_HANDLE_SNAPSHOT_H_

#include <stdint.h>

#include <string>

namespace faultbay {

struct HandleSnapshot {
  // The object type ("Event", "File"...), UTF-8; empty when it could not be queried.
  std::string type_name;
  uint32_t handle = 0;
  uint32_t attributes = 0;
  uint32_t granted_access = 0;
  // References other than the handler's own; 0 when the handle could not be queried.
  uint32_t pointer_count = 0;
  uint32_t handle_count = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_HANDLE_SNAPSHOT_H_
