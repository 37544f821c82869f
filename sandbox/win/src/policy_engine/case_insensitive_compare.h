// The case-insensitive comparison that string conditions use, given to the evaluator
// as a function and a context so that the evaluator itself calls nothing else.
//
//   StringComparer compare = PortableStringComparer();
//   bool same = compare.equal(compare.context, a, b, 5);
//
// Two comparers exist: PortableStringComparer (here, no system calls; used by the
// broker and by tests) and the one over ntdll's RtlCompareUnicodeString
// (case_insensitive_compare_win.h), which a target uses because its evaluation can
// run before the process's own libraries are initialised.
#ifndef SANDBOX_WIN_SRC_POLICY_ENGINE_CASE_INSENSITIVE_COMPARE_H_
#define SANDBOX_WIN_SRC_POLICY_ENGINE_CASE_INSENSITIVE_COMPARE_H_

#include <stdint.h>

namespace sandbox {

struct StringComparer {
  // True when the `length` UTF-16 units at `a` and at `b` are equal ignoring case.
  // `length` is at most 32,767. Must not allocate.
  bool (*equal)(const void* context, const wchar_t* a, const wchar_t* b, uint32_t length);
  const void* context;
};

// Upper-cases one UTF-16 unit the way the system does for the scripts that paths
// commonly use: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the fullwidth
// Latin letters. Other units are returned unchanged.
wchar_t PortableUpcase(wchar_t c);

// Compares with PortableUpcase. Needs no context.
StringComparer PortableStringComparer();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_POLICY_ENGINE_CASE_INSENSITIVE_COMPARE_H_
