// The program's own minidump records: the info stream (type 0x46420001) that carries the
// report identity and the annotations, and the records it points at.
//
// Every record starts at a 4-byte boundary and has no padding inside. The upload side
// reads these back from stored reports, so the layouts here are a file format: change
// them only together with a new version number.
#ifndef FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_EXTENSIONS_H_
#define FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_EXTENSIONS_H_

#include <stddef.h>
#include <stdint.h>

#include "faultbay/minidump_format/minidump_format.h"

namespace faultbay {

// Stream types of this program. The range 0x46420001-0x4642FFFF is reserved for the
// program's own streams; handler extension streams use other values.
constexpr uint32_t kMinidumpStreamTypeFaultbayInfo = 0x46420001;
constexpr uint32_t kMinidumpStreamTypeOwnFirst = 0x46420000;
constexpr uint32_t kMinidumpStreamTypeOwnLast = 0x4642FFFF;

// The handler's own extension streams: the process stability report and the
// guard-page allocator's crash analysis.
constexpr uint32_t kMinidumpStreamTypeStabilityReport = 0x4B6B0002;
constexpr uint32_t kMinidumpStreamTypeGuardPageAnalysis = 0x4B6B0004;

// The standard stream types (0 to 0xFFFF, the range the format reserves for itself).
constexpr uint32_t kMinidumpStreamTypeLastStandard = 0xFFFF;

// Whether a client module may not supply a stream of `type`: every standard type, the
// program's own range and the handler's own extension streams. Those are written by
// the handler alone, so that a client can neither replace them nor forge one that the
// handler left out.
constexpr bool IsReservedMinidumpStreamType(uint32_t type) {
  return type <= kMinidumpStreamTypeLastStandard ||
         (type >= kMinidumpStreamTypeOwnFirst && type <= kMinidumpStreamTypeOwnLast) ||
         type == kMinidumpStreamTypeStabilityReport ||
         type == kMinidumpStreamTypeGuardPageAnalysis;
}

constexpr uint32_t kMinidumpFaultbayInfoVersion = 1;
constexpr uint32_t kMinidumpModuleFaultbayInfoVersion = 1;

#pragma pack(push, 1)

// Length bytes of UTF-8 follow, then one NUL that Length does not count.
struct MinidumpUtf8Text {
  uint32_t Length;
  uint8_t Buffer[1];
};
static_assert(offsetof(MinidumpUtf8Text, Buffer) == 4);

struct MinidumpByteArray {
  uint32_t length;
  // uint8_t data[length];
};
static_assert(sizeof(MinidumpByteArray) == 4);

struct MinidumpRVAList {
  uint32_t count;
  // RVA children[count];
};
static_assert(sizeof(MinidumpRVAList) == 4);

struct MinidumpSimpleStringDictionaryEntry {
  RVA key;    // -> MinidumpUtf8Text
  RVA value;  // -> MinidumpUtf8Text
};
static_assert(sizeof(MinidumpSimpleStringDictionaryEntry) == 8);

struct MinidumpSimpleStringDictionary {
  uint32_t count;
  // MinidumpSimpleStringDictionaryEntry entries[count], ascending by key bytes.
};
static_assert(sizeof(MinidumpSimpleStringDictionary) == 4);

struct MinidumpAnnotation {
  RVA name;  // -> MinidumpUtf8Text
  uint16_t type;
  uint16_t reserved;
  RVA value;  // -> MinidumpByteArray
};
static_assert(sizeof(MinidumpAnnotation) == 12);

struct MinidumpAnnotationList {
  uint32_t count;
  // MinidumpAnnotation objects[count];
};
static_assert(sizeof(MinidumpAnnotationList) == 4);

struct MinidumpModuleFaultbayInfo {
  uint32_t version;
  MinidumpLocationDescriptor list_annotations;    // -> MinidumpRVAList of MinidumpUtf8Text
  MinidumpLocationDescriptor simple_dictionary;   // -> MinidumpSimpleStringDictionary
  MinidumpLocationDescriptor annotation_objects;  // -> MinidumpAnnotationList
};
static_assert(sizeof(MinidumpModuleFaultbayInfo) == 28);
static_assert(offsetof(MinidumpModuleFaultbayInfo, simple_dictionary) == 12);
static_assert(offsetof(MinidumpModuleFaultbayInfo, annotation_objects) == 20);

struct MinidumpModuleFaultbayInfoLink {
  uint32_t minidump_module_list_index;
  MinidumpLocationDescriptor location;  // -> MinidumpModuleFaultbayInfo
};
static_assert(sizeof(MinidumpModuleFaultbayInfoLink) == 12);

struct MinidumpModuleFaultbayInfoList {
  uint32_t count;
  // MinidumpModuleFaultbayInfoLink modules[count];
};
static_assert(sizeof(MinidumpModuleFaultbayInfoList) == 4);

struct MinidumpFaultbayInfo {
  uint32_t version;
  uint8_t report_id[16];
  uint8_t client_id[16];
  MinidumpLocationDescriptor simple_dictionary;   // -> MinidumpSimpleStringDictionary
  MinidumpLocationDescriptor module_list;         // -> MinidumpModuleFaultbayInfoList
  uint32_t reserved;
  uint64_t pointer_mask;  // from the system snapshot
};
static_assert(sizeof(MinidumpFaultbayInfo) == 64);
static_assert(offsetof(MinidumpFaultbayInfo, report_id) == 4);
static_assert(offsetof(MinidumpFaultbayInfo, client_id) == 20);
static_assert(offsetof(MinidumpFaultbayInfo, simple_dictionary) == 36);
static_assert(offsetof(MinidumpFaultbayInfo, module_list) == 44);
static_assert(offsetof(MinidumpFaultbayInfo, reserved) == 52);
static_assert(offsetof(MinidumpFaultbayInfo, pointer_mask) == 56);

#pragma pack(pop)

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_FORMAT_MINIDUMP_EXTENSIONS_H_
