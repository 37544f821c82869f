// FaultbayInfo: the per-module record through which a module tells the crash handler
// what to add to its reports (annotations, extra memory ranges, extra streams).
//
// Every participating module holds one static instance in a PE section named
// "FBAYinfo", so that the handler can find it by walking the section table of the
// module's image in the crashed process, without any cooperation from that process.
// The layout below is therefore an external format: it is read out of other
// processes, by readers of both bitnesses, and must never change shape. A new field
// may only be appended, with `size` growing; readers zero-fill what a shorter record
// lacks.
//
//   FaultbayInfo& info = FaultbayInfo::Get();          // this module's record
//   info.simple_dictionary = reinterpret_cast<uintptr_t>(dictionary);
//
// A reader in another process uses the layout of the target's bitness:
//
//   faultbay::FaultbayInfoLayout64 record;   // 56 bytes
//   faultbay::FaultbayInfoLayout32 record;   // 40 bytes
//
// Everything here is plain data with no Windows dependency, so that the record can be
// parsed from bytes alone.
#ifndef FAULTBAY_CLIENT_FAULTBAY_INFO_H_
#define FAULTBAY_CLIENT_FAULTBAY_INFO_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

class SimpleStringDictionary;

// The name of the PE section that holds the record: exactly 8 characters, so the
// section table stores it inline without a string-table reference.
inline constexpr char kFaultbayInfoSectionName[] = "FBAYinfo";
static_assert(sizeof(kFaultbayInfoSectionName) - 1 == 8);

// 'FBay' as a multi-character constant: 0x46426179, stored little-endian, so the
// bytes in memory are 79 61 42 46.
inline constexpr uint32_t kFaultbayInfoSignature = 0x46426179;
inline constexpr uint32_t kFaultbayInfoVersion = 1;

// One byte; a reader turns any other value into kUnset.
enum class TriState : uint8_t {
  kUnset = 0,
  kEnabled = 1,
  kDisabled = 2,
};

#pragma pack(push, 1)
// The record for a module whose pointers are `Pointer` wide (uint64_t for 64-bit
// modules, uint32_t for 32-bit ones). Pointer fields hold addresses in the module's
// own process, or 0.
template <typename Pointer>
struct FaultbayInfoLayout {
  uint32_t signature;            // kFaultbayInfoSignature
  uint32_t size;                 // sizeof this layout as built into the module
  uint32_t version;              // kFaultbayInfoVersion
  uint32_t indirect_memory_cap;  // byte budget for memory reached through stack pointers
  uint32_t reserved0;            // 0
  uint8_t handler_behavior;            // TriState
  uint8_t forward_to_system_reporter;  // TriState
  uint8_t gather_indirect_memory;      // TriState
  uint8_t reserved1;                   // 0
  Pointer extra_ranges;       // address of an extra-range table, or 0
  Pointer simple_dictionary;  // address of a SimpleStringDictionary, or 0
  Pointer user_streams;       // address of the first module stream entry, or 0
  Pointer annotations;        // address of an annotation list, or 0
};
#pragma pack(pop)

using FaultbayInfoLayout64 = FaultbayInfoLayout<uint64_t>;
using FaultbayInfoLayout32 = FaultbayInfoLayout<uint32_t>;

static_assert(sizeof(FaultbayInfoLayout64) == 56);
static_assert(offsetof(FaultbayInfoLayout64, signature) == 0);
static_assert(offsetof(FaultbayInfoLayout64, size) == 4);
static_assert(offsetof(FaultbayInfoLayout64, version) == 8);
static_assert(offsetof(FaultbayInfoLayout64, indirect_memory_cap) == 12);
static_assert(offsetof(FaultbayInfoLayout64, reserved0) == 16);
static_assert(offsetof(FaultbayInfoLayout64, handler_behavior) == 20);
static_assert(offsetof(FaultbayInfoLayout64, forward_to_system_reporter) == 21);
static_assert(offsetof(FaultbayInfoLayout64, gather_indirect_memory) == 22);
static_assert(offsetof(FaultbayInfoLayout64, reserved1) == 23);
static_assert(offsetof(FaultbayInfoLayout64, extra_ranges) == 24);
static_assert(offsetof(FaultbayInfoLayout64, simple_dictionary) == 32);
static_assert(offsetof(FaultbayInfoLayout64, user_streams) == 40);
static_assert(offsetof(FaultbayInfoLayout64, annotations) == 48);

static_assert(sizeof(FaultbayInfoLayout32) == 40);
static_assert(offsetof(FaultbayInfoLayout32, handler_behavior) == 20);
static_assert(offsetof(FaultbayInfoLayout32, extra_ranges) == 24);
static_assert(offsetof(FaultbayInfoLayout32, simple_dictionary) == 28);
static_assert(offsetof(FaultbayInfoLayout32, user_streams) == 32);
static_assert(offsetof(FaultbayInfoLayout32, annotations) == 36);

// The record of this module, in its own bitness.
class FaultbayInfo : public FaultbayInfoLayout<uintptr_t> {
 public:
  // This module's instance, the one placed in the "FBAYinfo" section. Its initial
  // contents are the signature, size and version, and zeros elsewhere.
  static FaultbayInfo& Get();

  // The process-level annotation table that this module publishes, or null.
  SimpleStringDictionary* GetSimpleDictionary() const {
    return reinterpret_cast<SimpleStringDictionary*>(simple_dictionary);
  }
  void SetSimpleDictionary(SimpleStringDictionary* dictionary) {
    simple_dictionary = reinterpret_cast<uintptr_t>(dictionary);
  }

  // Constant-initialised form used for the section instance.
  constexpr FaultbayInfo()
      : FaultbayInfoLayout<uintptr_t>{kFaultbayInfoSignature,
                                      static_cast<uint32_t>(sizeof(FaultbayInfoLayout<uintptr_t>)),
                                      kFaultbayInfoVersion,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0} {}
};
static_assert(sizeof(FaultbayInfo) == sizeof(FaultbayInfoLayout<uintptr_t>));

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_FAULTBAY_INFO_H_
