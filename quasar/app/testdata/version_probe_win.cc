// A module that only carries a version resource, for the version-resource tests.
#include "base/win/windows_include.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) { return TRUE; }
