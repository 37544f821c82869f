// The one header of the tree that includes <windows.h>. Every other file that needs
// Win32 declarations includes this one, so the target version and the lean-and-mean
// options are the same everywhere (MinGW's default target version is too old).
#ifndef BASE_WIN_WINDOWS_INCLUDE_H_
#define BASE_WIN_WINDOWS_INCLUDE_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WINVER
#define WINVER 0x0A00
#endif

#include <windows.h>

#endif  // BASE_WIN_WINDOWS_INCLUDE_H_
