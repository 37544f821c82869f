// RtlCompareUnicodeString as the comparison of policy strings.
#include "sandbox/win/src/policy_engine/case_insensitive_compare_win.h"

#include <atomic>

#include "base/logging.h"
#include "base/win/windows_include.h"

#include <winternl.h>

namespace sandbox {
namespace {

using RtlCompareUnicodeStringFunction = LONG(NTAPI*)(PCUNICODE_STRING, PCUNICODE_STRING,
                                                      BOOLEAN);

// Puts ntdll's RtlCompareUnicodeString behind the StringComparer interface. NtStringComparer finds
// the address, RtlStringComparer stores it as the context, and this function casts the context
// back and calls it.
bool RtlEqual(const void* context, const wchar_t* a, const wchar_t* b, uint32_t length) {
  // The evaluator never passes more than 32,767 units, so the byte counts fit.
  const USHORT bytes = static_cast<USHORT>(length * sizeof(wchar_t));
  // Both size fields count bytes, and no terminator is needed, so `a` may point into a longer
  // string. 32,767 units make 65,534 bytes.
  UNICODE_STRING first{bytes, bytes, const_cast<PWSTR>(a)};
  UNICODE_STRING second{bytes, bytes, const_cast<PWSTR>(b)};
  auto compare = reinterpret_cast<RtlCompareUnicodeStringFunction>(const_cast<void*>(context));
  return compare(&first, &second, TRUE) == 0;
}

}  // namespace

StringComparer RtlStringComparer(const void* rtl_compare_unicode_string) {
  return StringComparer{&RtlEqual, rtl_compare_unicode_string};
}

std::optional<StringComparer> NtStringComparer() {
  // Threads that race here may each do the lookup, but they store the same address. A failure is
  // not stored, so the next call tries again.
  static std::atomic<void*> resolved{nullptr};
  void* function = resolved.load(std::memory_order_acquire);
  if (!function) {
    // GetModuleHandleW takes no reference, so there is nothing to release.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) {
      PLOG(ERROR) << "GetModuleHandleW ntdll.dll";
      return std::nullopt;
    }
    function = reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlCompareUnicodeString"));
    if (!function) {
      PLOG(ERROR) << "GetProcAddress RtlCompareUnicodeString";
      return std::nullopt;
    }
    resolved.store(function, std::memory_order_release);
  }
  return RtlStringComparer(function);
}

}  // namespace sandbox
