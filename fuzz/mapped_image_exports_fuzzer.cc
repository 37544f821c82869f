// The export reader of a mapped image (what a target meets when any module maps). The
// first byte picks how the name to look for is taken: one of the functions the
// interceptions patch, or bytes of the input. Whatever the image, a name that is
// found is terminated inside the view with the length given; an export found has its
// 4-byte entry inside the view holding the function's address; and looking up the
// same name again finds the same entry.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sandbox/win/src/target/mapped_image_exports.h"

namespace {

const char* const kNames[] = {"CreateThread", "NtCreateFile", "NtOpenFile",
                              "NtMapViewOfSection", "GetProcAddress", "a"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  if (size < 1) return 0;
  std::string name = kNames[data[0] % 6];
  size_t skip = 1;
  if (data[0] >= 0xF0 && size >= 2) {
    const size_t length = data[1] % 32;
    skip = 2 + (length < size - 2 ? length : size - 2);
    name.assign(reinterpret_cast<const char*>(data + 2), skip - 2);
  }
  const size_t view_size = size - skip;
  std::unique_ptr<uint8_t, decltype(&free)> view(
      static_cast<uint8_t*>(malloc(view_size ? view_size : 1)), &free);
  memcpy(view.get(), data + skip, view_size);
  const uint8_t* base = view.get();

  uint64_t length = 0;
  if (const char* own = sandbox::ImageExportName(base, view_size, &length)) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(own);
    FUZZ_ASSERT(at >= base && length < view_size &&
                static_cast<uint64_t>(at - base) <= view_size - length - 1);
    FUZZ_ASSERT(own[length] == '\0' && strlen(own) == length);
  }
  sandbox::ImageExport found;
  const sandbox::ImageExportStatus status =
      sandbox::FindImageExport(base, view_size, name.data(), name.size(), &found);
  if (status != sandbox::ImageExportStatus::kOk) return 0;
  FUZZ_ASSERT(view_size >= 4 && found.entry_offset <= view_size - 4);
  uint32_t entry;
  memcpy(&entry, base + found.entry_offset, 4);
  FUZZ_ASSERT(entry == found.function_rva);
  sandbox::ImageExport again;
  FUZZ_ASSERT(sandbox::FindImageExport(base, view_size, name.data(), name.size(), &again) ==
              sandbox::ImageExportStatus::kOk);
  FUZZ_ASSERT(again.entry_offset == found.entry_offset);
  return 0;
}
