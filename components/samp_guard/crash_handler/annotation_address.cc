// Lookup and parsing of the allocator-state annotations.
#include "components/samp_guard/crash_handler/annotation_address.h"

#include <string>

#include "faultbay/snapshot/annotation_snapshot.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/process_snapshot.h"

namespace samp_guard {

std::optional<uint64_t> ParseHexAddress(std::string_view text) {
  // The sign is removed before the prefix, so "+0x1F" gives 31 but "0x+1F" is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // Also catches text that was nothing but "+" or "0x".
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests the top four bits before the shift would push them out. Leading zeros are harmless,
    // since the value stays 0.
    if (value >> 60) return std::nullopt;  // a fifth nibble would not fit
    value = (value << 4) | digit;
  }
  return value;
}

// The first annotation with this name settles the result: if it has the wrong type or doesn't
// parse, later modules are not tried.
std::optional<uint64_t> FindAnnotationAddress(const faultbay::ProcessSnapshot& snapshot,
                                              std::string_view name) {
  for (const faultbay::ModuleSnapshot* module : snapshot.Modules()) {
    for (const faultbay::AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      if (annotation.name != name) continue;
      if (annotation.type != kStringAnnotationType) return std::nullopt;
      // The length comes from the value itself, so no terminator is needed; a NUL among the bytes
      // would make the parse fail.
      return ParseHexAddress(std::string_view(
          reinterpret_cast<const char*>(annotation.value.data()), annotation.value.size()));
    }
  }
  return std::nullopt;
}

}  // namespace samp_guard
