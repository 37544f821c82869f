// PeUnwindData: the x64 unwind data of one image, its exception directory (a table of
// RUNTIME_FUNCTION entries sorted by address) and the UNWIND_INFO records they name.
//
//   PeUnwindData unwind;
//   if (unwind.Initialize(&image_bytes, &why)) {
//     PeRuntimeFunction function;
//     UnwindInfoRecord info;
//     if (unwind.LookupFunction(rva, &function) && unwind.ReadUnwindInfo(function, &info)) ...
//   }
//
// Nothing of the image is trusted: the table's size is bounded by the image, every
// entry read is checked (begin < end, inside the image), and indirect entries (an
// UnwindData with its low bit set, naming another entry) are followed once.
#ifndef FAULTBAY_TRIAGE_PE_UNWIND_DATA_H_
#define FAULTBAY_TRIAGE_PE_UNWIND_DATA_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "faultbay/triage/pe_image_bytes.h"

namespace faultbay {

#pragma pack(push, 1)
struct PeRuntimeFunction {
  uint32_t begin;
  uint32_t end;
  uint32_t unwind_data;
};
static_assert(sizeof(PeRuntimeFunction) == 12);
#pragma pack(pop)

// UNWIND_INFO flag bits and unwind operation codes.
constexpr uint8_t kUnwindFlagExceptionHandler = 0x1;
constexpr uint8_t kUnwindFlagTerminationHandler = 0x2;
constexpr uint8_t kUnwindFlagChainInfo = 0x4;
enum UnwindOperation : uint8_t {
  kUwopPushNonvol = 0,
  kUwopAllocLarge = 1,
  kUwopAllocSmall = 2,
  kUwopSetFpreg = 3,
  kUwopSaveNonvol = 4,
  kUwopSaveNonvolFar = 5,
  kUwopEpilogOrSaveXmm = 6,  // version 2: epilog description; version 1: SAVE_XMM
  kUwopSaveXmmFar = 7,       // version 1 only
  kUwopSaveXmm128 = 8,
  kUwopSaveXmm128Far = 9,
  kUwopPushMachframe = 10,
};

struct UnwindInfoRecord {
  uint8_t version = 0;
  uint8_t flags = 0;
  uint8_t size_of_prolog = 0;
  uint8_t frame_register = 0;
  uint8_t frame_offset = 0;  // scaled by 16
  // The raw 16-bit slots, CountOfCodes of them.
  std::vector<uint16_t> codes;
  // For kUnwindFlagChainInfo: the entry whose unwind data continues this one.
  PeRuntimeFunction chained = {};
};

class PeUnwindData {
 public:
  // At most this many table entries are considered (a large browser DLL has ~200,000).
  static constexpr uint32_t kMaxFunctions = 1u << 21;

  PeUnwindData() = default;
  PeUnwindData(const PeUnwindData&) = delete;
  PeUnwindData& operator=(const PeUnwindData&) = delete;

  // `image` is not owned and must outlive this object. False (with `why`) when the
  // image has no usable exception directory.
  [[nodiscard]] bool Initialize(PeImageBytes* image, std::string* why);

  // The entry whose [begin, end) holds `rva`; false when none does or the table
  // could not be read there.
  [[nodiscard]] bool LookupFunction(uint32_t rva, PeRuntimeFunction* function);
  // The UNWIND_INFO that `function` names (after following an indirect entry).
  [[nodiscard]] bool ReadUnwindInfo(const PeRuntimeFunction& function, UnwindInfoRecord* info);

  PeImageBytes* image() const { return image_; }
  uint32_t function_count() const { return count_; }

 private:
  [[nodiscard]] bool ReadEntry(uint32_t index, PeRuntimeFunction* entry);

  PeImageBytes* image_ = nullptr;
  uint32_t table_rva_ = 0;
  uint32_t count_ = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_TRIAGE_PE_UNWIND_DATA_H_
