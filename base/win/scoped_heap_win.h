// ScopedHeap: the owner of a private heap made with HeapCreate (HeapDestroy on
// release).
//
//   base::win::ScopedHeap heap(HeapCreate(0, 1 << 20, 0));
//   if (!heap.is_valid()) ...
//
// A failed release is not logged: HeapDestroy fails only for a heap it did not make.
#ifndef BASE_WIN_SCOPED_HEAP_WIN_H_
#define BASE_WIN_SCOPED_HEAP_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct HeapTraits : PreserveLastErrorOnRelease {
  static HANDLE InvalidValue() { return nullptr; }
  static void Free(HANDLE heap) { HeapDestroy(heap); }
};
using ScopedHeap = ScopedGeneric<HANDLE, HeapTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HEAP_WIN_H_
