// Walking a child patch description (child_patch_description.h has the layout) in the
// target, where the mapping interceptor looks a module up in it. The broker wrote it,
// but it lies in the target's writable memory like anything else, so every record is
// checked against the bytes known to be readable before it is used: sizes multiples of
// 8 and within their parent, names terminated inside their record, kinds 2 or 3, ids
// inside the table of unpatched entry points. A walk stops at the first broken record.
//
// Runs inside interceptors: no allocation, no runtime library, no Windows.
//
//   ChildPatchDescriptionView view(bytes, readable_size);
//   ChildPatchModule module;
//   for (uint64_t cursor = 0; view.NextModule(&cursor, &module);) {
//     ChildPatchFunction function;
//     for (uint64_t f = 0; module.NextFunction(&f, &function);) ...
//   }
#ifndef SANDBOX_WIN_SRC_TARGET_CHILD_PATCH_DESCRIPTION_VIEW_H_
#define SANDBOX_WIN_SRC_TARGET_CHILD_PATCH_DESCRIPTION_VIEW_H_

#include <stddef.h>
#include <stdint.h>

namespace sandbox {

// Most modules and functions one description may hold; more is taken as broken.
inline constexpr uint64_t kMaxDescribedModules = 256;
inline constexpr uint64_t kMaxDescribedFunctions = 256;

struct ChildPatchFunction {
  uint32_t kind = 0;  // 2 export table, 3 unload
  uint32_t id = 0;    // below kMaxInterceptorIds
  uint64_t interceptor_address = 0;
  const char* name = nullptr;  // NUL-terminated inside the record
  uint64_t name_length = 0;    // bytes, without the NUL
};

class ChildPatchModule {
 public:
  // The next function record from *cursor (0 for the first); false at the end or at a
  // broken record.
  bool NextFunction(uint64_t* cursor, ChildPatchFunction* function) const;

  const char16_t* name = nullptr;  // NUL-terminated inside the module header
  uint64_t name_length = 0;        // UTF-16 units, without the NUL
  bool unload = false;
  uint64_t function_count = 0;
  // The function records: [functions, functions + functions_size).
  const uint8_t* functions = nullptr;
  uint64_t functions_size = 0;
};

class ChildPatchDescriptionView {
 public:
  // `bytes` must be 8-byte aligned to be walked; `size` is how many bytes at it may be
  // read.
  ChildPatchDescriptionView(const uint8_t* bytes, uint64_t size);

  uint64_t module_count() const { return module_count_; }

  // The next module record from *cursor (0 for the first); false at the end or at a
  // broken record.
  bool NextModule(uint64_t* cursor, ChildPatchModule* module) const;

 private:
  const uint8_t* bytes_;
  uint64_t size_;
  uint64_t module_count_ = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_CHILD_PATCH_DESCRIPTION_VIEW_H_
