// Integrity label numbers to mandatory-label RIDs.
#include "sandbox/win/src/security/security_level.h"

#include "base/logging.h"

namespace sandbox {

// Indexes a table by label, so label 4 gives 0x1000; kIntegrityNone must return first, because 7
// lies past the table's last entry.
std::optional<uint32_t> IntegrityRidForLabel(int label) {
  static constexpr uint32_t kRids[] = {0x4000, 0x3000, 0x2000, 0x1800, 0x1000, 0x800, 0};
  if (label == kIntegrityNone) return std::nullopt;
  CHECK(label >= 0 && label < kIntegrityNone) << "invalid integrity label " << label;
  return kRids[label];
}

}  // namespace sandbox
