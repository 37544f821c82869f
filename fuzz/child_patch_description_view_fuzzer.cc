// The target's walk of its child patch description, which lies in the target's own
// writable memory. Whatever the bytes, every module and function the walk hands out
// lies inside the readable bytes, its name is terminated inside its record with the
// length given, kinds and ids are in range, the counts stay within their limits and
// the walk always ends.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/target/child_patch_description_view.h"

namespace {

// The target's table of unpatched entry points (kMaxInterceptorIds of
// target_variables_win.h, which this host program cannot include).
constexpr uint32_t kEntryPointTableSize = 20;

bool Within(const void* p, uint64_t length, const uint8_t* begin, uint64_t size) {
  const uint8_t* at = static_cast<const uint8_t*>(p);
  return at >= begin && length <= size && static_cast<uint64_t>(at - begin) <= size - length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  // malloc: 16-byte aligned, and its exact end is known to AddressSanitizer.
  std::unique_ptr<uint8_t, decltype(&free)> block(static_cast<uint8_t*>(malloc(size ? size : 1)),
                                                   &free);
  memcpy(block.get(), data, size);
  const uint8_t* bytes = block.get();
  sandbox::ChildPatchDescriptionView view(bytes, size);
  FUZZ_ASSERT(view.module_count() <= sandbox::kMaxDescribedModules);
  sandbox::ChildPatchModule module;
  uint64_t modules = 0;
  for (uint64_t cursor = 0; view.NextModule(&cursor, &module);) {
    FUZZ_ASSERT(++modules <= sandbox::kMaxDescribedModules);
    FUZZ_ASSERT(Within(module.name, (module.name_length + 1) * 2, bytes, size));
    FUZZ_ASSERT(module.name[module.name_length] == 0);
    FUZZ_ASSERT(module.function_count <= sandbox::kMaxDescribedFunctions);
    FUZZ_ASSERT(Within(module.functions, module.functions_size, bytes, size));
    sandbox::ChildPatchFunction function;
    uint64_t functions = 0;
    for (uint64_t f = 0; module.NextFunction(&f, &function);) {
      FUZZ_ASSERT(++functions <= module.function_count);
      FUZZ_ASSERT(function.kind == 2 || function.kind == 3);
      FUZZ_ASSERT(function.id < kEntryPointTableSize);
      FUZZ_ASSERT(Within(function.name, function.name_length + 1, module.functions,
                         module.functions_size));
      FUZZ_ASSERT(function.name[function.name_length] == '\0');
      FUZZ_ASSERT(strlen(function.name) == function.name_length);
    }
  }
  return 0;
}
