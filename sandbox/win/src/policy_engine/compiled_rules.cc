// The compiled-rules buffer and the conversion into a target's copy.
#include "sandbox/win/src/policy_engine/compiled_rules.h"

#include <string.h>

#include "base/logging.h"

namespace sandbox {

// Sets up an empty rules buffer and converts a filled one for a target. The broker's entries are
// addresses, which mean nothing at another base, so the copy holds offsets instead.
CompiledRulesBuffer::CompiledRulesBuffer()
    : storage_(new uint64_t[kCompiledRulesSize / sizeof(uint64_t)]()) {
  const uint64_t data_size = kCompiledRulesDataSize;
  memcpy(data() + offsetof(CompiledRulesHeader, data_size), &data_size, sizeof(data_size));
}

bool MakeTargetCopyOfCompiledRules(const uint8_t* rules, uint8_t* out, size_t out_size) {
  if (out_size < kCompiledRulesSize) {
    LOG(ERROR) << "compiled rules: target copy needs " << kCompiledRulesSize << " bytes, has "
               << out_size;
    return false;
  }
  CompiledRulesHeader header;
  memcpy(&header, rules, sizeof(header));
  const uintptr_t base = reinterpret_cast<uintptr_t>(rules);
  for (uint32_t tag = 0; tag < kCompiledRulesTagCount; ++tag) {
    const uint64_t address = header.entries[tag];
    if (address == 0) continue;
    if (address < base + kCompiledRulesDataOffset || address >= base + kCompiledRulesSize) {
      LOG(ERROR) << "compiled rules: entry of tag " << tag << " lies outside the rules";
      return false;
    }
    // Only the local header changes, so a later bad entry leaves both buffers as they were. A list
    // at base + 128 becomes 128.
    header.entries[tag] = address - base;
  }
  // The header must go second, or the broker's addresses would overwrite the offsets.
  memcpy(out, rules, kCompiledRulesSize);
  memcpy(out, &header, sizeof(header));
  return true;
}

}  // namespace sandbox
