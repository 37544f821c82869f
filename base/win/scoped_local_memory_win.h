// ScopedLocalMemory<T>: the owner of memory that the system allocated for the caller
// and that LocalFree releases (CommandLineToArgvW's array, FormatMessage's
// FORMAT_MESSAGE_ALLOCATE_BUFFER text, ConvertSidToStringSidW's string, security
// descriptors and SIDs from the conversion functions).
//
//   wchar_t* text = nullptr;
//   if (!ConvertSidToStringSidW(sid, &text)) ...
//   base::win::ScopedLocalMemory<wchar_t> owned(text);
//
// A failed release is not logged: the logging itself frees its message text through
// this owner, and programs built without the base library use it too. LocalFree
// fails only for a pointer it did not hand out.
#ifndef BASE_WIN_SCOPED_LOCAL_MEMORY_WIN_H_
#define BASE_WIN_SCOPED_LOCAL_MEMORY_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

template <typename T>
struct LocalMemoryTraits : PreserveLastErrorOnRelease {
  static T* InvalidValue() { return nullptr; }
  static void Free(T* memory) { LocalFree(const_cast<void*>(static_cast<const void*>(memory))); }
};
template <typename T>
using ScopedLocalMemory = ScopedGeneric<T*, LocalMemoryTraits<T>>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_LOCAL_MEMORY_WIN_H_
