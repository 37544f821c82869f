// The interface of snapshot_test_module.dll, the DLL that the snapshot test target
// loads: a module with a known FaultbayInfo record (simple annotations, annotation
// objects, extra ranges, a user stream), a version resource and a CodeView record.
// The target asks it where everything lies and reports that to the test.
#ifndef FAULTBAY_SNAPSHOT_WIN_TEST_SNAPSHOT_TEST_MODULE_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_TEST_SNAPSHOT_TEST_MODULE_WIN_H_

#include <stdint.h>

// Values the test compares against.
#define SNAPSHOT_TEST_MODULE_FILE_VERSION 1, 2, 3, 4
#define SNAPSHOT_TEST_MODULE_PRODUCT_VERSION 5, 6, 7, 8
// VS_FF_DEBUG | VS_FF_PRERELEASE | VS_FF_SPECIALBUILD, of which the mask keeps the
// first two.
#define SNAPSHOT_TEST_MODULE_FILE_FLAGS 0x23
#define SNAPSHOT_TEST_MODULE_FILE_FLAGS_MASK 0x3

#ifndef RC_INVOKED

struct SnapshotTestModuleInfo {
  uint64_t info_record;      // the FaultbayInfo in the "FBAYinfo" section
  uint64_t dictionary;       // its simple dictionary
  uint64_t annotation_list;  // its annotation list
  uint64_t extra_static;     // extra range 1 (in the DLL's data), size extra_static_size
  uint64_t extra_static_size;
  uint64_t extra_heap;  // extra range 2 (on the heap), size extra_heap_size
  uint64_t extra_heap_size;
  uint64_t stream_data;  // the body of the user stream, size stream_size
  uint64_t stream_size;
  uint32_t stream_type;
  uint32_t binary_annotation_type;
};

extern "C" __declspec(dllexport) const SnapshotTestModuleInfo* SnapshotTestModuleSetUp();

#endif  // RC_INVOKED

#endif  // FAULTBAY_SNAPSHOT_WIN_TEST_SNAPSHOT_TEST_MODULE_WIN_H_
