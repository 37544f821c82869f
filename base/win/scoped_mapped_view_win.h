// ScopedMappedView: the owner of one view of a file mapping (UnmapViewOfFile on
// release; a failure is logged).
//
//   base::win::ScopedMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
//   if (!view.is_valid()) ...
//
// The view keeps its mapping alive, so the mapping handle may be closed first.
#ifndef BASE_WIN_SCOPED_MAPPED_VIEW_WIN_H_
#define BASE_WIN_SCOPED_MAPPED_VIEW_WIN_H_

#include "base/logging.h"
#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct MappedViewTraits : PreserveLastErrorOnRelease {
  static void* InvalidValue() { return nullptr; }
  static void Free(void* view) {
    if (!UnmapViewOfFile(view)) PLOG(ERROR) << "UnmapViewOfFile";
  }
};
using ScopedMappedView = ScopedGeneric<void*, MappedViewTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_MAPPED_VIEW_WIN_H_
