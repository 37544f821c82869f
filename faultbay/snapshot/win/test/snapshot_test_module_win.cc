// snapshot_test_module.dll: a module whose info record the snapshot tests read from
// outside. Everything it publishes has fixed, known content.
#include "faultbay/snapshot/win/test/snapshot_test_module_win.h"

#include <string.h>

#include "base/win/windows_include.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/client/simple_string_dictionary.h"
#include "faultbay/snapshot/faultbay_types/module_record_layouts.h"

namespace {

using faultbay::AnnotationLayout;
using faultbay::AnnotationListLayout;
using faultbay::ExtraRangeTableLayout;
using faultbay::FaultbayInfoLayout64;
using faultbay::ModuleStreamEntryLayout;
using faultbay::SimpleStringDictionary;

// The record itself, in its section, as a module of this system places it.
__attribute__((section("FBAYinfo"), used)) FaultbayInfoLayout64 g_info = {
    faultbay::kFaultbayInfoSignature,
    sizeof(FaultbayInfoLayout64),
    faultbay::kFaultbayInfoVersion,
    /*indirect_memory_cap=*/7777,
    0,
    /*handler_behavior=*/1,
    /*forward_to_system_reporter=*/1,
    /*gather_indirect_memory=*/1,
    0,
    0,
    0,
    0,
    0};

SimpleStringDictionary::Entry g_dictionary[SimpleStringDictionary::kNumEntries];
ExtraRangeTableLayout g_extra_ranges;
char g_extra_static[100] = "extra static range of the snapshot test module";
char g_stream_data[64] = "user stream body";
ModuleStreamEntryLayout g_streams[2];
AnnotationListLayout<uint64_t> g_annotation_list;
AnnotationLayout<uint64_t> g_annotations[3];
char g_binary_value[5] = {1, 2, 0, 3, 4};
SnapshotTestModuleInfo g_module_info;

void PutEntry(size_t index, const char* key, const char* value) {
  strncpy(g_dictionary[index].key, key, sizeof(g_dictionary[index].key) - 1);
  strncpy(g_dictionary[index].value, value, sizeof(g_dictionary[index].value) - 1);
}

}  // namespace

extern "C" __declspec(dllexport) const SnapshotTestModuleInfo* SnapshotTestModuleSetUp() {
  // Simple annotations, with a gap (entry 1 free) and a repeated key whose first
  // value is the one that counts.
  PutEntry(0, "module", "snapshot_test_module");
  PutEntry(2, "channel", "canary");
  PutEntry(3, "dup", "first");
  PutEntry(4, "dup", "second");
  g_info.simple_dictionary = reinterpret_cast<uintptr_t>(g_dictionary);

  // Extra ranges: one in the module's data (listed twice), one on the heap.
  void* heap = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  memset(heap, 0x5A, 4096);
  g_extra_ranges.entries[0] = {reinterpret_cast<uintptr_t>(g_extra_static),
                               sizeof(g_extra_static)};
  g_extra_ranges.entries[5] = {reinterpret_cast<uintptr_t>(heap), 4096};
  g_extra_ranges.entries[9] = {reinterpret_cast<uintptr_t>(g_extra_static),
                               sizeof(g_extra_static)};
  g_info.extra_ranges = reinterpret_cast<uintptr_t>(&g_extra_ranges);

  // Two stream entries: an empty one (skipped by readers), then the real one.
  g_streams[0] = {reinterpret_cast<uintptr_t>(&g_streams[1]),
                  reinterpret_cast<uintptr_t>(g_stream_data), 0, 0x4B6B7777, 0};
  g_streams[1] = {0, reinterpret_cast<uintptr_t>(g_stream_data), sizeof(g_stream_data),
                  0x4B6B1234, 0};
  g_info.user_streams = reinterpret_cast<uintptr_t>(&g_streams[0]);

  // Annotations: a string one, an unset one (size 0) and a binary one.
  static const char kName0[] = "ann_one";
  static const char kValue0[] = "hello";
  static const char kName1[] = "ann_unset";
  static const char kName2[] = "ann_binary";
  g_annotation_list.tail_pointer = reinterpret_cast<uintptr_t>(&g_annotation_list.tail);
  g_annotation_list.head.link_node = reinterpret_cast<uintptr_t>(&g_annotations[0]);
  g_annotations[0] = {reinterpret_cast<uintptr_t>(&g_annotations[1]),
                      reinterpret_cast<uintptr_t>(kName0), reinterpret_cast<uintptr_t>(kValue0),
                      5, 1};
  g_annotations[1] = {reinterpret_cast<uintptr_t>(&g_annotations[2]),
                      reinterpret_cast<uintptr_t>(kName1), reinterpret_cast<uintptr_t>(kValue0),
                      0, 1};
  g_annotations[2] = {g_annotation_list.tail_pointer, reinterpret_cast<uintptr_t>(kName2),
                      reinterpret_cast<uintptr_t>(g_binary_value), sizeof(g_binary_value),
                      0x8001};
  g_info.annotations = reinterpret_cast<uintptr_t>(&g_annotation_list);

  g_module_info.info_record = reinterpret_cast<uintptr_t>(&g_info);
  g_module_info.dictionary = reinterpret_cast<uintptr_t>(g_dictionary);
  g_module_info.annotation_list = reinterpret_cast<uintptr_t>(&g_annotation_list);
  g_module_info.extra_static = reinterpret_cast<uintptr_t>(g_extra_static);
  g_module_info.extra_static_size = sizeof(g_extra_static);
  g_module_info.extra_heap = reinterpret_cast<uintptr_t>(heap);
  g_module_info.extra_heap_size = 4096;
  g_module_info.stream_data = reinterpret_cast<uintptr_t>(g_stream_data);
  g_module_info.stream_size = sizeof(g_stream_data);
  g_module_info.stream_type = 0x4B6B1234;
  g_module_info.binary_annotation_type = 0x8001;
  return &g_module_info;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) { return TRUE; }
