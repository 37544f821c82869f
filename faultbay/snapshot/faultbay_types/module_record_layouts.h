// Layouts of the records that a module's FaultbayInfo points at, as they lie in the
// module's process: the extra-range table, the chain of extra minidump streams, and
// the list of typed annotations. They are read out of crashed processes (of either
// bitness), so they are external formats: fixed widths, little-endian, never
// reshaped. `Pointer` is uint64_t for a 64-bit module and uint32_t for a 32-bit one.
//
// Plain data; both bitnesses are pinned by the checks at the end.
#ifndef FAULTBAY_SNAPSHOT_FAULTBAY_TYPES_MODULE_RECORD_LAYOUTS_H_
#define FAULTBAY_SNAPSHOT_FAULTBAY_TYPES_MODULE_RECORD_LAYOUTS_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

#pragma pack(push, 1)

// At FaultbayInfo::extra_ranges: 64 {base, size} pairs; {0, 0} is an empty slot. The
// same in both bitnesses.
struct ExtraRangeTableLayout {
  static constexpr size_t kEntries = 64;
  struct Entry {
    uint64_t base;
    uint64_t size;
  };
  Entry entries[kEntries];
};

// At FaultbayInfo::user_streams, and chained through `next`: one extra minidump
// stream whose body is [base, base + size) of the module's process.
struct ModuleStreamEntryLayout {
  uint64_t next;  // address of the next entry, 0 at the end
  uint64_t base;
  uint64_t size;
  uint32_t stream_type;
  uint32_t padding;  // not read
};

#pragma pack(pop)

// The leading part of one typed annotation (only this much is read). The compiler's
// natural alignment gives the module's own layout: 32 bytes with 64-bit pointers, 20
// with 32-bit ones.
template <typename Pointer>
struct AnnotationLayout {
  Pointer link_node;  // the next annotation
  Pointer name;       // NUL-terminated name
  Pointer value;      // value bytes
  uint32_t size;      // bytes of value in use; 0 means not set
  uint16_t type;
};

// At FaultbayInfo::annotations: the list's tail pointer and its two sentinels. The
// list runs from head.link_node until a link equals tail_pointer.
template <typename Pointer>
struct AnnotationListLayout {
  Pointer tail_pointer;
  AnnotationLayout<Pointer> head;
  AnnotationLayout<Pointer> tail;
};

static_assert(sizeof(ExtraRangeTableLayout) == 1024);
static_assert(sizeof(ModuleStreamEntryLayout) == 32);
static_assert(offsetof(ModuleStreamEntryLayout, stream_type) == 24);
static_assert(sizeof(AnnotationLayout<uint64_t>) == 32);
static_assert(sizeof(AnnotationLayout<uint32_t>) == 20);
static_assert(offsetof(AnnotationLayout<uint64_t>, size) == 24);
static_assert(offsetof(AnnotationLayout<uint64_t>, type) == 28);
static_assert(offsetof(AnnotationLayout<uint32_t>, size) == 12);
static_assert(offsetof(AnnotationLayout<uint32_t>, type) == 16);
static_assert(sizeof(AnnotationListLayout<uint64_t>) == 72);
static_assert(sizeof(AnnotationListLayout<uint32_t>) == 44);

// Limits of what a reader takes from an annotation.
inline constexpr size_t kAnnotationNameMaxLength = 256;
inline constexpr size_t kAnnotationValueMaxSize = 20480;
inline constexpr size_t kAnnotationListMaxEntries = 400;

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_FAULTBAY_TYPES_MODULE_RECORD_LAYOUTS_H_
