// snapshot_test_unload.dll: a module that the snapshot test target loads and unloads
// again, so that the system records it among the unloaded modules.
#include "base/win/windows_include.h"

extern "C" __declspec(dllexport) int SnapshotTestUnloadMarker() { return 7; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) { return TRUE; }
