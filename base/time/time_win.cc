// The monotonic clock: the performance counter where it can be trusted, otherwise a
// millisecond counter protected against its 49.7-day wrap.
#include "base/time/time_win.h"

#include <intrin.h>

#include <atomic>
#include <cstring>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "base/win/windows_include.h"

#include <mmsystem.h>

namespace base {
namespace {

using NowFunction = int64_t (*)();

int64_t InitialNow();
std::atomic<NowFunction> g_now_function{&InitialNow};
std::atomic<int64_t> g_frequency{0};
// State of MillisecondNow: bits 0-7 hold the top byte of the last recorded timeGetTime value, bits
// 16-31 the number of wraps. One atomic word lets both change together.
std::atomic<uint32_t> g_rollover_state{0};
std::atomic<time_internal::ClockKind> g_selected{time_internal::ClockKind::kUnset};

ABSL_CONST_INIT absl::Mutex g_timer_lock(absl::kConstInit);
int g_timer_activations ABSL_GUARDED_BY(g_timer_lock) = 0;
uint32_t g_timer_period ABSL_GUARDED_BY(g_timer_lock) = 0;

int64_t CounterNow() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  // Relaxed is enough: the frequency is stored before the exchange that publishes CounterNow, and
  // callers reach this function through an acquire load.
  return time_internal::TicksToMicros(c.QuadPart, g_frequency.load(std::memory_order_relaxed));
}

int64_t MillisecondNow() {
  for (;;) {
    // The state must be read before the time. In the opposite order another thread could record a
    // newer top byte in between, and the older time would then look like a wrap and add 49.7 days.
    uint32_t s = g_rollover_state.load(std::memory_order_acquire);
    uint32_t t = timeGetTime();
    time_internal::RolloverStep step = time_internal::RolloverClockStep(s, t);
    // A write is needed only when the top byte changed, about every 4.7 hours (2^24 ms). If
    // another thread changed the state first, both values are read again.
    if (step.new_state == s ||
        g_rollover_state.compare_exchange_strong(s, step.new_state, std::memory_order_acq_rel)) {
      return step.micros;
    }
  }
}

// A uniform value in [0, 1) from the system's random generator. ProcessPrng is looked
// up first; systems without it (before Windows 10) get the CNG generator.
double RandomUnitValue() {
  uint64_t bits = 0;
  bool got = false;
  if (HMODULE lib = LoadLibraryExW(L"bcryptprimitives.dll", nullptr,
                                   LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
    auto fn = reinterpret_cast<ProcessPrngFn>(
        reinterpret_cast<void*>(GetProcAddress(lib, "ProcessPrng")));
    if (fn) got = fn(reinterpret_cast<PBYTE>(&bits), sizeof(bits)) != FALSE;
  }
  if (!got) {
    if (HMODULE lib = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      using GenRandomFn = LONG(WINAPI*)(void*, PUCHAR, ULONG, ULONG);
      auto fn = reinterpret_cast<GenRandomFn>(
          reinterpret_cast<void*>(GetProcAddress(lib, "BCryptGenRandom")));
      constexpr ULONG kUseSystemPreferredRng = 0x00000002;
      if (fn) got = fn(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof(bits),
                       kUseSystemPreferredRng) >= 0;
    }
  }
  CHECK(got) << "no system random generator";
  return static_cast<double>(bits & ((uint64_t{1} << 53) - 1)) / 9007199254740992.0;
}

// Several threads may get here at once and choose differently, since the choice can be random. The
// compare-exchange lets one choice win, and each thread then reads through the stored pointer, so
// they all share one origin.
int64_t InitialNow() {
  LARGE_INTEGER f;
  if (!QueryPerformanceFrequency(&f)) CHECK(false);
  LARGE_INTEGER& ticks_per_sec = f;
  CHECK(ticks_per_sec.QuadPart > 0);
  g_frequency.store(f.QuadPart, std::memory_order_relaxed);

  bool force = false;
  if (const CommandLine* cl = CommandLine::ForCurrentProcess()) {
    if (cl->ContainsSwitch("force-high-res-timeticks")) {
      force = cl->SwitchValueAscii("force-high-res-timeticks") == "enabled";
    } else {
      force = RandomUnitValue() < 0.5;
    }
  }
  bool counter = force || time_internal::TscIsInvariant();
  NowFunction chosen = counter ? &CounterNow : &MillisecondNow;
  NowFunction expected = &InitialNow;
  if (g_now_function.compare_exchange_strong(expected, chosen, std::memory_order_acq_rel)) {
    g_selected.store(counter ? time_internal::ClockKind::kPerformanceCounter
                             : time_internal::ClockKind::kMilliseconds);
  }
  return g_now_function.load(std::memory_order_acquire)();
}

// Ticks of the time-stamp counter per second, 0 while fewer than 50 ms have passed
// since the first call.
std::atomic<double> g_cycle_rate{0};
ABSL_CONST_INIT absl::Mutex g_calibration_lock(absl::kConstInit);
bool g_calibration_started ABSL_GUARDED_BY(g_calibration_lock) = false;
uint64_t g_start_tsc ABSL_GUARDED_BY(g_calibration_lock) = 0;
int64_t g_start_counter ABSL_GUARDED_BY(g_calibration_lock) = 0;
int64_t g_start_frequency ABSL_GUARDED_BY(g_calibration_lock) = 0;

// Compares the time-stamp counter with the performance counter since the first call and caches the
// ratio once 50 ms have passed. For example, 300,000,000 ticks over 0.1 s give a rate of 3e9.
double CycleRate() {
  double rate = g_cycle_rate.load(std::memory_order_acquire);
  if (rate != 0) return rate;
  HANDLE thread = GetCurrentThread();
  int priority = GetThreadPriority(thread);
  // A higher priority makes preemption between the paired counter reads less likely; a gap there
  // would skew the rate.
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  absl::MutexLock lock(&g_calibration_lock);
  if (!g_calibration_started) {
    g_calibration_started = true;
    LARGE_INTEGER c, f;
    g_start_tsc = __rdtsc();
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    g_start_counter = c.QuadPart;
    g_start_frequency = f.QuadPart;
  }
  uint64_t tsc = __rdtsc();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  SetThreadPriority(thread, priority);
  double elapsed =
      static_cast<double>(c.QuadPart - g_start_counter) / static_cast<double>(g_start_frequency);
  if (elapsed < 0.05) return 0;
  rate = static_cast<double>(tsc - g_start_tsc) / elapsed;
  g_cycle_rate.store(rate, std::memory_order_release);
  return rate;
}

}  // namespace

int64_t NowMicros() { return g_now_function.load(std::memory_order_acquire)(); }

int64_t ThreadNowMicros() {
  ULONG64 cycles = 0;
  QueryThreadCycleTime(GetCurrentThread(), &cycles);
  double rate = CycleRate();
  if (rate == 0) return 0;
  return static_cast<int64_t>(static_cast<double>(cycles) / rate * 1000000.0);
}

// Counts activations and calls the system only when the count moves between zero and nonzero: with
// true, true, false, false the first call begins the period and the last ends it. The period is
// stored because timeEndPeriod must get the value given to timeBeginPeriod.
bool SetHighResolutionTimer(bool activate) {
  absl::MutexLock lock(&g_timer_lock);
  g_timer_activations += activate ? 1 : -1;
  uint32_t wanted = g_timer_activations != 0 ? 8 : 0;
  if (wanted != g_timer_period) {
    if (g_timer_period != 0) timeEndPeriod(g_timer_period);
    g_timer_period = wanted;
    if (wanted != 0) timeBeginPeriod(wanted);
  }
  return true;
}

namespace time_internal {

ClockKind SelectedClockForTesting() { return g_selected.load(); }

// Above kLimit, ticks * 1000000 would overflow, so whole seconds and the remainder are converted
// separately. At 10,000,000 ticks per second, 10,000,000,000,025 ticks are 1,000,000 seconds and
// 25 ticks, giving 1,000,000,000,002 microseconds.
int64_t TicksToMicros(int64_t ticks, int64_t frequency) {
  constexpr int64_t kLimit = INT64_MAX / 1000000;
  if (ticks > kLimit) {
    return (ticks / frequency) * 1000000 + (ticks % frequency) * 1000000 / frequency;
  }
  return ticks * 1000000 / frequency;
}

// A top byte lower than the recorded one means that the counter wrapped. State 0xFF with now_ms
// 0x10 gives one wrap, new state 0x10000 and (2^32 + 16) * 1000 microseconds. A wrap is missed if
// no reading falls between it and the time the counter climbs back to the recorded top byte.
RolloverStep RolloverClockStep(uint32_t state, uint32_t now_ms) {
  uint32_t top = now_ms >> 24;
  uint32_t last_top = state & 0xFF;
  uint32_t wraps = state >> 16;
  if (top < last_top) wraps = (wraps + 1) & 0xFFFF;
  uint32_t new_state = state;
  if (top != last_top) new_state = (state & 0xFF00) | (wraps << 16) | top;
  int64_t micros = ((static_cast<int64_t>(wraps) << 32) + now_ms) * 1000;
  return {new_state, micros};
}

bool TscIsInvariant() {
  int regs[4];
  __cpuid(regs, static_cast<int>(0x80000000));
  // A CPU may answer a leaf above its maximum with unrelated data, so the highest extended leaf is
  // checked first.
  if (static_cast<unsigned>(regs[0]) >= 0x80000007u) {
    __cpuid(regs, static_cast<int>(0x80000007));
    if (regs[3] & (1 << 8)) return true;
  }
  __cpuid(regs, 1);
  // Without the invariant bit, the counter is still accepted under a hypervisor that reports the
  // Hyper-V vendor string. The vendor leaf has meaning only when the hypervisor bit is set.
  if (!(static_cast<unsigned>(regs[2]) & (1u << 31))) return false;
  __cpuid(regs, 0x40000000);
  char vendor[13] = {};
  std::memcpy(vendor, &regs[1], 4);
  std::memcpy(vendor + 4, &regs[2], 4);
  std::memcpy(vendor + 8, &regs[3], 4);
  return std::memcmp(vendor, "Microsoft Hv", 12) == 0;
}

int ActiveTimerPeriodForTesting() {
  absl::MutexLock lock(&g_timer_lock);
  return static_cast<int>(g_timer_period);
}

}  // namespace time_internal
}  // namespace base
