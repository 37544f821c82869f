// A DLL that crashes two calls deep inside itself, for the stack tests of crashes in
// a module other than the executable.
#include <stdint.h>

extern "C" {

__attribute__((noinline)) void TriageModuleInner(volatile int* target) {
  *target = 0x4B;  // target is null: an access violation here
  __asm__ volatile("");
}

__attribute__((noinline)) void TriageModuleMiddle(volatile int* target, int depth) {
  if (depth > 0) TriageModuleInner(target);
  __asm__ volatile("");
}

__declspec(dllexport) void TriageModuleCrash(volatile int* target) {
  TriageModuleMiddle(target, 1);
  __asm__ volatile("");
}

// The offsets of the DLL's functions from its base, for the test's expectations.
__declspec(dllexport) void TriageModuleFunctionOffsets(uint64_t base, uint64_t offsets[3]) {
  offsets[0] = reinterpret_cast<uint64_t>(&TriageModuleInner) - base;
  offsets[1] = reinterpret_cast<uint64_t>(&TriageModuleMiddle) - base;
  offsets[2] = reinterpret_cast<uint64_t>(&TriageModuleCrash) - base;
}

}  // extern "C"
