// PrefetchModuleFile: brings a module file's pages into memory before the loader needs
// them. Mapped as an image, the prefetched pages are the very ones LoadLibraryExW will
// map; the whole image is asked for in one PrefetchVirtualMemory range.
#ifndef QUASAR_APP_PREFETCH_MODULE_FILE_WIN_H_
#define QUASAR_APP_PREFETCH_MODULE_FILE_WIN_H_

#include <stdint.h>

#include <string>

namespace quasar {

// Prefetches up to `max_length` bytes of the file at `path`, mapped as an executable
// image (`as_image`) or as plain data. A `max_length` of 0 succeeds at once. Returns
// whether the prefetch was issued; failures are silent (the caller loads the module
// anyway).
[[nodiscard]] bool PrefetchModuleFile(const std::wstring& path, bool as_image,
                                      int64_t max_length);

}  // namespace quasar

#endif  // QUASAR_APP_PREFETCH_MODULE_FILE_WIN_H_
