// Where a crashed process keeps the allocator's state: module annotation objects of
// string type whose text is the state's address in hexadecimal.
//
//   std::optional<uint64_t> address =
//       FindAnnotationAddress(*snapshot, "sampguard-malloc");
//
// The text comes from the crashed process: it is parsed strictly ("+" and "0x" are
// optional, nothing else but hex digits is accepted, and values above 64 bits are
// refused). No Windows dependency.
#ifndef COMPONENTS_SAMP_GUARD_CRASH_HANDLER_ANNOTATION_ADDRESS_H_
#define COMPONENTS_SAMP_GUARD_CRASH_HANDLER_ANNOTATION_ADDRESS_H_

#include <stdint.h>

#include <optional>
#include <string_view>

namespace faultbay {
class ProcessSnapshot;
}  // namespace faultbay

namespace samp_guard {

// The annotation type code of a string annotation.
inline constexpr uint16_t kStringAnnotationType = 1;

// The value of an optional "+", an optional "0x" or "0X", then one or more hex
// digits. Nullopt for anything else (leading white space, a "-", any other character,
// no digits) and for values above 64 bits.
[[nodiscard]] std::optional<uint64_t> ParseHexAddress(std::string_view text);

// The address named by the first annotation object called `name`, looking through
// the modules in their order. Nullopt when there is none, or when that first one is
// not of string type or does not parse (later ones are not consulted).
[[nodiscard]] std::optional<uint64_t> FindAnnotationAddress(
    const faultbay::ProcessSnapshot& snapshot, std::string_view name);

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_CRASH_HANDLER_ANNOTATION_ADDRESS_H_
