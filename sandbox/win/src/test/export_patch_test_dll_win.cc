// A DLL that the section tests' children load after start, with exports whose results
// show which code ran: the function itself, or an interceptor in front of it.
#include <stdint.h>

extern "C" __declspec(dllexport) uint32_t ExportPatchTestValue(uint32_t x) { return 3 * x + 1; }
extern "C" __declspec(dllexport) uint32_t ExportPatchTestOther(uint32_t x) { return x + 7; }
