// Reading the export directory of a PE32+ image as it lies mapped in memory (sections
// at their relative addresses), for the target's export-table patching: the name the
// module gives itself, and where the export-address-table entry of a function is.
//
// The image is whatever was mapped, so every offset and count is checked against the
// view's size before it is followed. Runs inside interceptors: no allocation, no
// runtime library, no Windows.
//
//   const char* name = ImageExportName(base, view_size, &length);   // "kernel32.dll"
//   ImageExport found;
//   if (FindImageExport(base, view_size, "CreateThread", 12, &found) ==
//       ImageExportStatus::kOk) ... base + found.entry_offset holds found.function_rva ...
#ifndef SANDBOX_WIN_SRC_TARGET_MAPPED_IMAGE_EXPORTS_H_
#define SANDBOX_WIN_SRC_TARGET_MAPPED_IMAGE_EXPORTS_H_

#include <stdint.h>

namespace sandbox {

enum class ImageExportStatus : uint32_t {
  kOk = 0,
  // Not "MZ"/"PE", or not a PE32+ image (optional header of 240 bytes, magic 0x20B).
  kInvalidImageFormat = 1,
  // No export directory, no such name, a forwarded export, or a broken directory.
  kNotFound = 2,
};

struct ImageExport {
  // Offset from the image base of the function's 4-byte export-address-table entry.
  uint64_t entry_offset = 0;
  // The entry's value: the function's address relative to the image base.
  uint32_t function_rva = 0;
};

// The export directory's own name of the image at `base` (`size` readable bytes),
// NUL-terminated inside the view, and its length in *length; null when the image is no
// PE32+ image or has no export directory or name.
const char* ImageExportName(const uint8_t* base, uint64_t size, uint64_t* length);

// Finds the export `name` (`name_length` bytes, compared exactly).
[[nodiscard]] ImageExportStatus FindImageExport(const uint8_t* base, uint64_t size,
                                                const char* name, uint64_t name_length,
                                                ImageExport* found);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_MAPPED_IMAGE_EXPORTS_H_
