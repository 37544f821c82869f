// InterceptionRecord: one function of a target that is redirected to an interceptor,
// as the broker's InterceptionInstaller records it before the target runs. Pure data.
//
//   InterceptionRecord record{InterceptionKind::kServiceCall, L"ntdll.dll", "NtOpenThread",
//                             interceptor_address, kNtOpenThreadId};
#ifndef SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTION_RECORD_H_
#define SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTION_RECORD_H_

#include <stdint.h>

#include <string>

namespace sandbox {

// How a function is redirected. The values are written into the child patch
// description.
enum class InterceptionKind : uint32_t {
  // An ntdll service stub, patched from outside before the child runs.
  kServiceCall = 1,
  // An export-table entry of another module, patched by the child when the module maps.
  kExportTable = 2,
  // A module that must not load; the function name is "@".
  kUnloadModule = 3,
};

// The function name of every kUnloadModule record.
inline constexpr char kUnloadFunctionName[] = "@";

struct InterceptionRecord {
  InterceptionKind kind = InterceptionKind::kServiceCall;
  std::wstring module;
  std::string function;
  // The interceptor's address in this executable, which is its address in the child
  // (same image at the same address); 0 for an unload record.
  uint64_t interceptor_address = 0;
  // Index into the child's table of unpatched entry points.
  uint32_t id = 0;

  bool operator==(const InterceptionRecord&) const = default;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTION_INTERCEPTION_RECORD_H_
