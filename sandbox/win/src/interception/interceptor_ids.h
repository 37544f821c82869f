// The interceptor ids: each indexes the child's table of unpatched entry points
// (g_original_entry_points) and the table of interceptor addresses
// (InterceptorAddress). The numbers are shared by the broker and the child's copy of
// this executable, so they never change.
#ifndef SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTOR_IDS_H_
#define SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTOR_IDS_H_

#include <stdint.h>

namespace sandbox {

enum InterceptorId : uint32_t {
  kNtMapViewOfSectionId = 0,
  kNtUnmapViewOfSectionId = 1,
  kNtSetInformationThreadId = 2,
  kNtOpenThreadTokenId = 3,
  kNtOpenThreadTokenExId = 4,
  kNtOpenThreadId = 5,
  kNtOpenProcessId = 6,
  kNtOpenProcessTokenId = 7,
  kNtOpenProcessTokenExId = 8,
  kNtCreateFileId = 9,
  kNtOpenFileId = 10,
  kNtQueryAttributesFileId = 11,
  kNtQueryFullAttributesFileId = 12,
  kNtSetInformationFileId = 13,
  kCreateThreadId = 14,
  kGdiDllInitializeId = 15,
  kGetStockObjectId = 16,
  kRegisterClassWId = 17,
  kNtCreateSectionId = 18,
  // One past the last id in use; the table has room for 20.
  kInterceptorIdCount = 19,
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTOR_IDS_H_
