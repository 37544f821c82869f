// A DLL with nothing in it but its entry, for tests that need some module loaded
// under a chosen name.
#include "base/win/windows_include.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) { return TRUE; }
