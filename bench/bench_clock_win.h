// Helpers the Windows benchmarks share: the performance counter in milliseconds and
// microseconds, and where the program and kestrel.exe are. KestrelPath needs the
// target's KESTREL_EXE_RELATIVE (kestrel_build_tree_paths in CMake).
#ifndef BENCH_BENCH_CLOCK_WIN_H_
#define BENCH_BENCH_CLOCK_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/windows_include.h"

namespace bench {

inline double Frequency() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(f.QuadPart);
}

inline int64_t Qpc() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}

// Milliseconds between two counter values.
inline double Ms(int64_t from, int64_t to) { return (to - from) * 1000.0 / Frequency(); }

// The counter now, in microseconds.
inline double NowMicros() { return static_cast<double>(Qpc()) * 1e6 / Frequency(); }

inline std::wstring SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length < MAX_PATH ? length : 0);
}

#ifdef KESTREL_EXE_RELATIVE
inline std::wstring KestrelPath() {
  std::wstring self = SelfPath();
  return self.substr(0, self.find_last_of(L'\\') + 1) + KESTREL_EXE_RELATIVE;
}
#endif

}  // namespace bench

#endif  // BENCH_BENCH_CLOCK_WIN_H_
