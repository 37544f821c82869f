// Benchmark of the minidump writer: a dump of a suspended target with 64 threads and a
// large committed heap, written by this program's snapshot and writer, against the
// platform's MiniDumpWriteDump (dbghelp) of the same suspended target with comparable
// content, in the same run.
//
//   minidump_bench.exe [--heap-mib=256] [--small-heap-mib=64] [--runs=3] [--dir=PATH]
//                      [--platform-callback-only] [--compare=platform|copy|indirect]
//
// --compare=copy sets the handler's capture (snapshot and dump) of the 64-thread
// target beside a bare copy of exactly the memory ranges that its dump holds:
// ReadProcessMemory of each range into a file, from the same suspended target, in the
// same run; it also checks that the copied bytes equal the dump's memory blocks.
// --compare=indirect captures a 64-thread target whose stacks point into 20,000
// separate regions, once with indirect memory asked for and once without.
//
// Content of both dumps: every thread with its stack and context, the modules, the
// handles, the unloaded modules, the memory map, and the heap. The heap reaches this
// program's dump through the target's extra-range table (its FaultbayInfo record).
// The platform writer is asked for full memory, which holds the heap and the rest of
// the target's committed memory besides, and is also handed the heap blocks through
// MemoryCallback; with --platform-callback-only it gets the callback alone (which
// Windows honours and Wine's dbghelp ignores). The file sizes show how far the two
// dumps differ; times are also compared per MiB written.
//
// Each dump is written by a fresh child process of this program, so that the peak
// working set it reports is its own: the writer's growth is that peak minus the
// working set just before the write. The writers run alternately on one target, and
// the median of the runs is reported. A second, smaller target shows whether the
// writer's memory grows with the target's size (it should not: memory blocks are read
// and written in pieces).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "bench/bench_result.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/handler/win/crash_report_exception_handler_win.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/snapshot/faultbay_types/module_record_layouts.h"
#include "faultbay/snapshot/win/process_snapshot_win.h"
#include "faultbay/util/file_writer_win.h"
#include "bench/bench_clock_win.h"
#include "faultbay/handler/test/handler_test_client_win.h"
#include "faultbay/util/win/capture_phase_timer_win.h"
#include "faultbay/util/win/scoped_process_suspend_win.h"

#include <dbghelp.h>
#include <psapi.h>

namespace {

using base::win::ScopedHandle;

constexpr size_t kHeapBlock = 4u << 20;  // 64 blocks of 4 MiB fill the range table
constexpr int kTargetThreads = 64;

// Whether the platform writer takes all of the target's memory (the default) or only
// the ranges that its MemoryCallback names. Windows honours MemoryCallback; Wine's
// dbghelp ignores it, so there only full memory puts the heap into its dump.
bool g_platform_full_memory = true;
// --keep-dump: the "ours" writer leaves its dump for the copy baseline to read.
bool g_keep_dump = false;
// --copy-of=PATH: the dump whose ranges the "copy" writer copies.
std::wstring g_copy_of;

double Now() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

uint64_t WorkingSet(bool peak) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0;
  return peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize;
}

std::wstring ArgValue(int argc, wchar_t** argv, const wchar_t* name,
                      const std::wstring& fallback) {
  const std::wstring prefix = std::wstring(L"--") + name + L"=";
  for (int i = 1; i < argc; ++i) {
    if (wcsncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return fallback;
}

// ---------------------------------------------------------------------------------
// The target: threads that wait, and a heap of 4 MiB blocks named in its range table.

faultbay::ExtraRangeTableLayout g_extra_ranges;
std::vector<uint8_t*> g_regions;

DWORD WINAPI Idle(void*) {
  // With regions, pointers into them on this thread's stack for the pointer scan.
  volatile uintptr_t pointers[2048];
  for (size_t i = 0; i < std::size(pointers); ++i) {
    pointers[i] = g_regions.empty()
                      ? 0
                      : reinterpret_cast<uintptr_t>(g_regions[(i * 7919) % g_regions.size()]) + 256;
  }
  Sleep(INFINITE);
  return pointers[0] != 0;
}

// What the target and the orchestrator share for dump requests, in a named mapping:
// the orchestrator sets `go`, the target's main thread asks the handler for a dump and
// notes the QueryPerformanceCounter readings before its request and after the answer.
struct RequestRecord {
  volatile LONG go;
  volatile LONG done;
  volatile LONG result;  // 1: the handler answered that the dump is written
  volatile int64_t request_qpc;
  volatile int64_t answer_qpc;
  // The asking thread's stack: it runs on between the dump and the copy, so that its
  // bytes are the one range in which the two may differ.
  volatile uint64_t stack_low;
  volatile uint64_t stack_high;
};

[[nodiscard]] int ServeDumpRequests(const std::wstring& pipe, const std::wstring& mapping_name) {
  static faultbay::HandlerTestClient client;
  if (!client.Register(pipe)) return 4;
  ScopedHandle mapping(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping_name.c_str()));
  if (!mapping.is_valid()) return 5;
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(RequestRecord));
  if (!view) return 5;
  auto* record = static_cast<RequestRecord*>(view);
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  record->stack_low = low;
  record->stack_high = high;
  for (;;) {
    while (InterlockedCompareExchange(&record->go, 0, 1) != 1) Sleep(1);
    LARGE_INTEGER before, after;
    QueryPerformanceCounter(&before);
    const faultbay::DumpRequestResult result = client.RequestDump(0x4B530001, 300000);
    QueryPerformanceCounter(&after);
    record->request_qpc = before.QuadPart;
    record->answer_qpc = after.QuadPart;
    record->result = result == faultbay::DumpRequestResult::kDone ? 1 : 0;
    InterlockedExchange(&record->done, 1);
  }
}

int TargetMain(size_t heap_mib, size_t regions, bool indirect, HANDLE ready,
               const std::wstring& register_pipe, const std::wstring& mapping_name) {
  if (regions > 0) {
    // Single pages of alternating protection, so that each stays a region of its own.
    auto* span = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, regions * 4096, MEM_RESERVE, PAGE_NOACCESS));
    if (!span) return 2;
    for (size_t i = 0; i < regions; ++i) {
      uint8_t* region = span + i * 4096;
      if (!VirtualAlloc(region, 4096, MEM_COMMIT, PAGE_READWRITE)) return 2;
      memset(region, 'r', 4096);
      DWORD old = 0;
      if (i % 2 && !VirtualProtect(region, 4096, PAGE_READONLY, &old)) return 2;
      g_regions.push_back(region);
    }
  }
  if (indirect) {
    faultbay::FaultbayInfo::Get().gather_indirect_memory = 1;
    faultbay::FaultbayInfo::Get().indirect_memory_cap = 1 << 20;
  }
  const size_t blocks = std::min<size_t>((heap_mib << 20) / kHeapBlock,
                                         faultbay::ExtraRangeTableLayout::kEntries);
  for (size_t i = 0; i < blocks; ++i) {
    auto* block = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kHeapBlock, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!block) return 2;
    // Distinct, non-zero contents, so that no layer can shortcut empty pages.
    for (size_t offset = 0; offset < kHeapBlock; offset += 8) {
      const uint64_t value = (reinterpret_cast<uintptr_t>(block) + offset) * 0x9E3779B97F4A7C15ull;
      memcpy(block + offset, &value, sizeof(value));
    }
    g_extra_ranges.entries[i] = {reinterpret_cast<uintptr_t>(block), kHeapBlock};
  }
  faultbay::FaultbayInfo::Get().extra_ranges = reinterpret_cast<uintptr_t>(&g_extra_ranges);
  for (int i = 1; i < kTargetThreads; ++i) {
    ScopedHandle thread(CreateThread(nullptr, 0, &Idle, nullptr, 0, nullptr));
    if (!thread.is_valid()) return 3;
  }
  if (!register_pipe.empty()) {
    SetEvent(ready);
    return ServeDumpRequests(register_pipe, mapping_name);
  }
  SetEvent(ready);
  Sleep(INFINITE);
  return 0;
}

// ---------------------------------------------------------------------------------
// The writers, each in its own process: "ours" and "platform".

struct WriteResult {
  double seconds = 0;
  uint64_t file_size = 0;
  uint64_t growth = 0;  // peak working set during the write minus the one before it
  double snapshot_seconds = 0;  // of `seconds`, the part before the file is written
  bool ok = false;
  // "pipeline" only: the seconds of each capture phase (the handles' lie within the
  // writing's, which is counted without them).
  double phases[static_cast<int>(faultbay::CapturePhase::kCount)] = {};
};

// The phases of the one capture of a "pipeline" writer process.
double g_phase_seconds[static_cast<int>(faultbay::CapturePhase::kCount)] = {};

void RecordPhase(faultbay::CapturePhase phase, int64_t start_qpc, int64_t end_qpc) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  g_phase_seconds[static_cast<int>(phase)] +=
      static_cast<double>(end_qpc - start_qpc) / static_cast<double>(f.QuadPart);
}

// MemoryCallback of MiniDumpWriteDump: hands out the target's heap blocks one by one.
struct HeapRanges {
  std::vector<faultbay::ExtraRangeTableLayout::Entry> entries;
  size_t next = 0;
};

BOOL CALLBACK PlatformCallback(void* parameter, MINIDUMP_CALLBACK_INPUT* input,
                               MINIDUMP_CALLBACK_OUTPUT* output) {
  auto* ranges = static_cast<HeapRanges*>(parameter);
  if (input->CallbackType == MemoryCallback) {
    if (ranges->next >= ranges->entries.size()) return FALSE;
    output->MemoryBase = ranges->entries[ranges->next].base;
    output->MemorySize = static_cast<ULONG>(ranges->entries[ranges->next].size);
    ++ranges->next;
    return TRUE;
  }
  return TRUE;
}

// The target's heap blocks, read from its range table the way a snapshot would.
[[nodiscard]] bool ReadHeapRanges(HANDLE process, HeapRanges* ranges) {
  HMODULE main_module = nullptr;
  DWORD needed = 0;
  if (!K32EnumProcessModules(process, &main_module, sizeof(main_module), &needed)) return false;
  // Same executable, same image base: the record sits at the same address in the target.
  const auto* info = &faultbay::FaultbayInfo::Get();
  faultbay::FaultbayInfoLayout64 record;
  SIZE_T read = 0;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info) -
                            reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)) +
                            reinterpret_cast<uintptr_t>(main_module);
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(address), &record, sizeof(record),
                         &read)) {
    return false;
  }
  faultbay::ExtraRangeTableLayout table;
  if (!ReadProcessMemory(process, reinterpret_cast<void*>(record.extra_ranges), &table,
                         sizeof(table), &read)) {
    return false;
  }
  for (const auto& entry : table.entries) {
    if (entry.size != 0) ranges->entries.push_back(entry);
  }
  return true;
}

WriteResult WriteOurs(HANDLE process, const std::wstring& path) {
  WriteResult result;
  faultbay::FileWriter file;
  if (!file.Open(path, faultbay::FileWriteMode::kTruncateOrCreate)) return result;
  const uint64_t before = WorkingSet(false);
  const double start = Now();
  {
    faultbay::ScopedProcessSuspend suspend(process);
    faultbay::ProcessSnapshotWin snapshot;
    if (!snapshot.Initialize(process, faultbay::ProcessSuspensionState::kSuspended, 0, 0)) {
      return result;
    }
    faultbay::MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&snapshot);
    result.snapshot_seconds = Now() - start;
    result.ok = writer.WriteEverything(&file);
  }
  result.seconds = Now() - start;
  result.growth = WorkingSet(true) - before;
  result.file_size = static_cast<uint64_t>(file.Seek(0, faultbay::FileSeekOrigin::kEnd));
  return result;
}

// The handler's whole capture pipeline, as a dump request runs it: suspension,
// snapshot, a new report in a database, the dump, the commit, the resume (the
// CrashReportExceptionHandler that the handler role runs, without user streams and
// without an upload thread). The committed dump is moved to `path`.
WriteResult WritePipeline(HANDLE process, const std::wstring& path) {
  WriteResult result;
  const std::wstring database_path = path + L".db";
  std::unique_ptr<faultbay::CrashReportDatabase> database =
      faultbay::CrashReportDatabase::Create(database_path, true);
  if (!database) return result;
  faultbay::CrashReportExceptionHandler handler(database.get(), nullptr, nullptr, nullptr,
                                                nullptr);
  faultbay::SetCapturePhaseObserverForTesting(&RecordPhase);
  const uint64_t before = WorkingSet(false);
  const double start = Now();
  (void)handler.OnClientException(process, 0, 0);
  result.seconds = Now() - start;
  faultbay::SetCapturePhaseObserverForTesting(nullptr);
  result.growth = WorkingSet(true) - before;
  std::vector<faultbay::ReportRecord> pending;
  if (database->ListPendingReports(&pending) != faultbay::DatabaseStatus::kOk ||
      pending.size() != 1) {
    return result;
  }
  for (int i = 0; i < static_cast<int>(faultbay::CapturePhase::kCount); ++i) {
    result.phases[i] = g_phase_seconds[i];
  }
  result.phases[static_cast<int>(faultbay::CapturePhase::kWriting)] -=
      result.phases[static_cast<int>(faultbay::CapturePhase::kHandles)];
  result.snapshot_seconds = result.seconds -
                            result.phases[static_cast<int>(faultbay::CapturePhase::kWriting)] -
                            result.phases[static_cast<int>(faultbay::CapturePhase::kCommit)];
  database.reset();
  DeleteFileW(path.c_str());
  result.ok = MoveFileW(pending[0].file_path.c_str(), path.c_str()) != 0;
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) {
    result.file_size = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) |
                       attributes.nFileSizeLow;
  }
  return result;
}

WriteResult WritePlatform(HANDLE process, const std::wstring& path) {
  WriteResult result;
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return result;
  HeapRanges ranges;
  if (!ReadHeapRanges(process, &ranges)) return result;
  MINIDUMP_CALLBACK_INFORMATION callback = {&PlatformCallback, &ranges};
  const auto type = static_cast<MINIDUMP_TYPE>(
      MiniDumpNormal | MiniDumpWithHandleData | MiniDumpWithUnloadedModules |
      MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo | MiniDumpWithProcessThreadData |
      (g_platform_full_memory ? MiniDumpWithFullMemory : 0));
  const uint64_t before = WorkingSet(false);
  const double start = Now();
  {
    faultbay::ScopedProcessSuspend suspend(process);
    result.ok = MiniDumpWriteDump(process, GetProcessId(process), file.get(), type, nullptr,
                                  nullptr, &callback);
  }
  result.seconds = Now() - start;
  result.growth = WorkingSet(true) - before;
  LARGE_INTEGER size = {};
  GetFileSizeEx(file.get(), &size);
  result.file_size = static_cast<uint64_t>(size.QuadPart);
  return result;
}

// The memory descriptors of a dump file written by this program.
[[nodiscard]] bool ReadMemoryDescriptors(const std::wstring& dump,
                                         std::vector<MINIDUMP_MEMORY_DESCRIPTOR>* result) {
  FILE* in = _wfopen(dump.c_str(), L"rb");
  if (!in) return false;
  MINIDUMP_HEADER header = {};
  bool ok = fread(&header, sizeof(header), 1, in) == 1;
  std::vector<MINIDUMP_DIRECTORY> directory(ok ? header.NumberOfStreams : 0);
  ok = ok && fseek(in, static_cast<long>(header.StreamDirectoryRva), SEEK_SET) == 0 &&
       fread(directory.data(), sizeof(MINIDUMP_DIRECTORY), directory.size(), in) ==
           directory.size();
  for (const MINIDUMP_DIRECTORY& entry : directory) {
    if (!ok || entry.StreamType != MemoryListStream) continue;
    ULONG32 count = 0;
    ok = fseek(in, static_cast<long>(entry.Location.Rva), SEEK_SET) == 0 &&
         fread(&count, sizeof(count), 1, in) == 1;
    result->resize(ok ? count : 0);
    ok = ok && fread(result->data(), sizeof(MINIDUMP_MEMORY_DESCRIPTOR), result->size(), in) ==
                   result->size();
  }
  fclose(in);
  return ok && !result->empty();
}

// The baseline of --compare=copy: the bytes of every range that the dump `dump_of`
// holds, read from the suspended target with one ReadProcessMemory per range and
// written to `path` one after the other.
WriteResult WriteCopy(HANDLE process, const std::wstring& path, const std::wstring& dump_of) {
  WriteResult result;
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> ranges;
  if (!ReadMemoryDescriptors(dump_of, &ranges)) return result;
  size_t largest = 0;
  for (const auto& range : ranges) largest = std::max<size_t>(largest, range.Memory.DataSize);
  std::vector<uint8_t> buffer(largest);
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return result;
  const uint64_t before = WorkingSet(false);
  const double start = Now();
  result.ok = true;
  {
    faultbay::ScopedProcessSuspend suspend(process);
    for (const auto& range : ranges) {
      SIZE_T read = 0;
      DWORD written = 0;
      if (!ReadProcessMemory(process, reinterpret_cast<void*>(range.StartOfMemoryRange),
                             buffer.data(), range.Memory.DataSize, &read) ||
          !WriteFile(file.get(), buffer.data(), range.Memory.DataSize, &written, nullptr) ||
          written != range.Memory.DataSize) {
        result.ok = false;
        break;
      }
      result.file_size += written;
    }
  }
  result.seconds = Now() - start;
  result.growth = WorkingSet(true) - before;
  return result;
}

// Whether the copy holds exactly the bytes of the dump's memory blocks, in list order.
[[nodiscard]] bool CopyMatchesDump(const std::wstring& dump, const std::wstring& copy,
                                   uint64_t skip_low = 0, uint64_t skip_high = 0) {
  std::vector<MINIDUMP_MEMORY_DESCRIPTOR> ranges;
  if (!ReadMemoryDescriptors(dump, &ranges)) return false;
  FILE* d = _wfopen(dump.c_str(), L"rb");
  FILE* c = _wfopen(copy.c_str(), L"rb");
  bool same = d && c;
  std::vector<uint8_t> a, b;
  for (const auto& range : ranges) {
    if (!same) break;
    a.resize(range.Memory.DataSize);
    b.resize(range.Memory.DataSize);
    const bool skipped = range.StartOfMemoryRange < skip_high &&
                         range.StartOfMemoryRange + range.Memory.DataSize > skip_low;
    same = _fseeki64(d, range.Memory.Rva, SEEK_SET) == 0 &&
           fread(a.data(), 1, a.size(), d) == a.size() &&
           fread(b.data(), 1, b.size(), c) == b.size() && (skipped || a == b);
    if (!same) {
      size_t at = 0;
      while (at < a.size() && a[at] == b[at]) ++at;
      fprintf(stderr, "range at 0x%llx of %zu bytes differs from byte %zu on\n",
              static_cast<unsigned long long>(range.StartOfMemoryRange), a.size(), at);
    }
  }
  if (d) fclose(d);
  if (c) fclose(c);
  return same;
}

int WriterMain(const std::wstring& kind, DWORD pid, const std::wstring& path,
               const std::wstring& result_path) {
  ScopedHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid));
  if (!process.is_valid()) return 2;
  const WriteResult result = kind == L"ours"       ? WriteOurs(process.get(), path)
                            : kind == L"pipeline" ? WritePipeline(process.get(), path)
                            : kind == L"copy"     ? WriteCopy(process.get(), path, g_copy_of)
                                                  : WritePlatform(process.get(), path);
  FILE* out = _wfopen(result_path.c_str(), L"w");
  if (!out) return 3;
  fprintf(out, "%d %.6f %llu %llu %.6f", result.ok ? 1 : 0, result.seconds,
          static_cast<unsigned long long>(result.file_size),
          static_cast<unsigned long long>(result.growth), result.snapshot_seconds);
  for (double phase : result.phases) fprintf(out, " %.6f", phase);
  fprintf(out, "\n");
  fclose(out);
  if (!g_keep_dump) DeleteFileW(path.c_str());
  return result.ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------
// The orchestrator.

std::wstring SelfPath() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, length);
}

[[nodiscard]] bool Spawn(const std::wstring& arguments, HANDLE inherit, ScopedHandle* process) {
  std::wstring command = L"\"" + SelfPath() + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit != nullptr, 0,
                      nullptr, nullptr, &startup, &info)) {
    fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return false;
  }
  ScopedHandle thread(info.hThread);
  process->Set(info.hProcess);
  return true;
}

class Target {
 public:
  [[nodiscard]] bool Start(size_t heap_mib, size_t regions = 0, bool indirect = false,
                           const std::wstring& register_arguments = L"") {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    ScopedHandle ready(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    if (!ready.is_valid()) return false;
    wchar_t arguments[192];
    swprintf(arguments, 192, L"--target --heap-mib=%zu --regions=%zu%ls --ready=%llu", heap_mib,
             regions, indirect ? L" --indirect" : L"",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ready.get())));
    if (!Spawn(arguments + register_arguments, ready.get(), &process_)) return false;
    HANDLE waits[] = {ready.get(), process_.get()};
    return WaitForMultipleObjects(2, waits, FALSE, 120000) == WAIT_OBJECT_0;
  }
  ~Target() {
    if (process_.is_valid()) {
      TerminateProcess(process_.get(), 0);
      WaitForSingleObject(process_.get(), 10000);
    }
  }
  DWORD pid() const { return GetProcessId(process_.get()); }

 private:
  ScopedHandle process_;
};

[[nodiscard]] bool RunWriter(const wchar_t* kind, DWORD pid, const std::wstring& dir, int run,
                             WriteResult* result, const std::wstring& extra = L"") {
  const std::wstring dump = dir + L"\\" + kind + L"_" + std::to_wstring(run) + L".dmp";
  const std::wstring result_path = dump + L".txt";
  ScopedHandle process;
  if (!Spawn(std::wstring(L"--write=") + kind + L" --pid=" + std::to_wstring(pid) +
                 L" --out=\"" + dump + L"\" --result=\"" + result_path + L"\"" +
                 (g_platform_full_memory ? L"" : L" --platform-callback-only") + extra,
             nullptr, &process)) {
    return false;
  }
  WaitForSingleObject(process.get(), INFINITE);
  FILE* in = _wfopen(result_path.c_str(), L"r");
  if (!in) return false;
  int ok = 0;
  unsigned long long size = 0, growth = 0;
  int fields = fscanf(in, "%d %lf %llu %llu %lf", &ok, &result->seconds, &size, &growth,
                      &result->snapshot_seconds);
  for (double& phase : result->phases) {
    if (fscanf(in, "%lf", &phase) != 1) fields = 0;
  }
  fclose(in);
  DeleteFileW(result_path.c_str());
  result->file_size = size;
  result->growth = growth;
  result->ok = fields == 5 && ok == 1;
  return result->ok;
}

WriteResult Median(std::vector<WriteResult> results) {
  std::sort(results.begin(), results.end(),
            [](const WriteResult& a, const WriteResult& b) { return a.seconds < b.seconds; });
  return results[results.size() / 2];
}

struct SizeResult {
  WriteResult ours;
  WriteResult platform;
};

[[nodiscard]] bool Measure(size_t heap_mib, int runs, const std::wstring& dir, SizeResult* out) {
  Target target;
  if (!target.Start(heap_mib)) {
    fprintf(stderr, "target with %zu MiB did not start\n", heap_mib);
    return false;
  }
  std::vector<WriteResult> ours, platform;
  for (int run = 0; run < runs; ++run) {
    // Alternate the order, so that neither writer always finds a warm cache.
    const wchar_t* order[2] = {run % 2 ? L"platform" : L"ours", run % 2 ? L"ours" : L"platform"};
    for (const wchar_t* kind : order) {
      WriteResult result;
      if (!RunWriter(kind, target.pid(), dir, run, &result)) {
        fprintf(stderr, "writer %ls failed\n", kind);
        return false;
      }
      (wcscmp(kind, L"ours") == 0 ? ours : platform).push_back(result);
    }
  }
  out->ours = Median(ours);
  out->platform = Median(platform);
  return true;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A crash handler (kestrel.exe) serving a pipe of its own, with a database in `dir`,
// without uploads; the target registers with it and asks it for dumps.
class Handler {
 public:
  [[nodiscard]] bool Start(const std::wstring& dir) {
    pipe_ = L"\\\\.\\pipe\\minidump_bench_" + std::to_wstring(GetCurrentProcessId());
    database_path_ = dir + L"\\handler_db";
    std::wstring command = L"\"" + bench::KestrelPath() +
                           L"\" --type=faultbay-handler --no-rate-limit --pipe-name=" + pipe_ +
                           L" \"--database=" + database_path_ + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      return false;
    }
    ScopedHandle thread(info.hThread);
    process_.Set(info.hProcess);
    for (int i = 0; i < 600; ++i) {
      if (WaitNamedPipeW(pipe_.c_str(), 100)) return true;
      if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return false;
      Sleep(50);
    }
    return false;
  }
  ~Handler() {
    if (process_.is_valid()) {
      TerminateProcess(process_.get(), 0);
      WaitForSingleObject(process_.get(), 10000);
    }
  }
  const std::wstring& pipe() const { return pipe_; }
  // The dump of the report written since the last call, or "".
  std::wstring NewestDump() {
    std::unique_ptr<faultbay::CrashReportDatabase> database =
        faultbay::CrashReportDatabase::Create(database_path_, false);
    std::vector<faultbay::ReportRecord> pending;
    if (!database || database->ListPendingReports(&pending) != faultbay::DatabaseStatus::kOk) {
      return L"";
    }
    for (const faultbay::ReportRecord& report : pending) {
      const std::string id = report.uuid.ToString();
      if (std::find(seen_.begin(), seen_.end(), id) != seen_.end()) continue;
      seen_.push_back(id);
      return report.file_path;
    }
    return L"";
  }

 private:
  std::wstring pipe_;
  std::wstring database_path_;
  std::vector<std::string> seen_;
  ScopedHandle process_;
};

// Asks the target for one dump through its handler: the milliseconds from the request
// to the answer, as the target's main thread saw them, or -1.
double RequestDumpThroughHandler(RequestRecord* record) {
  InterlockedExchange(&record->done, 0);
  InterlockedExchange(&record->go, 1);
  for (int i = 0; i < 600000 && InterlockedCompareExchange(&record->done, 0, 0) == 0; ++i) {
    Sleep(1);
  }
  if (record->done == 0 || record->result != 1) return -1;
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(record->answer_qpc - record->request_qpc) * 1000.0 /
         static_cast<double>(f.QuadPart);
}

// --compare=copy: the capture against a bare copy of the ranges its dump holds.
int CompareWithCopy(size_t heap_mib, int runs, const std::wstring& dir) {
  Handler handler;
  if (!handler.Start(dir)) {
    fprintf(stderr, "the crash handler did not start\n");
    return 1;
  }
  const std::wstring mapping_name =
      L"Local\\minidump_bench_requests_" + std::to_wstring(GetCurrentProcessId());
  ScopedHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          sizeof(RequestRecord), mapping_name.c_str()));
  void* view = mapping.is_valid()
                   ? MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(RequestRecord))
                   : nullptr;
  if (!view) return 1;
  auto* requests = static_cast<RequestRecord*>(view);
  Target target;
  if (!target.Start(heap_mib, 0, false,
                    L" --register=" + handler.pipe() + L" --requests=" + mapping_name)) {
    fprintf(stderr, "target with %zu MiB did not start\n", heap_mib);
    return 1;
  }
  // A first capture, not counted, names the ranges that every copy takes (the target
  // stays the same between runs); then the two alternate, so that neither always
  // meets the disk's write-back of the other.
  const std::wstring ranges_dump = dir + L"\\ours_ranges.dmp";
  WriteResult first;
  if (!RunWriter(L"ours", target.pid(), dir, -1, &first, L" --keep-dump")) {
    fprintf(stderr, "writer failed\n");
    return 1;
  }
  MoveFileW((dir + L"\\ours_-1.dmp").c_str(), ranges_dump.c_str());
  // A first request through the handler, not counted either. Each later one is copied
  // by the ranges of its own dump, which also holds the asking thread's exception
  // context and the memory around its registers (which move from request to request).
  if (RequestDumpThroughHandler(requests) < 0 || handler.NewestDump().empty()) {
    fprintf(stderr, "the handler did not answer the first dump request\n");
    return 1;
  }
  std::vector<WriteResult> ours, copies, pipelines, handler_copies;
  std::vector<double> waits;
  // The handler's dumps: the asking thread runs between each and its copy.
  bool handler_identical = true;
  bool identical = true;
  for (int run = 0; run < runs; ++run) {
    WriteResult capture, copy, pipeline;
    const std::wstring dump = dir + L"\\ours_" + std::to_wstring(run) + L".dmp";
    const std::wstring copied = dir + L"\\copy_" + std::to_wstring(run) + L".dmp";
    const std::wstring pipeline_dump = dir + L"\\pipeline_" + std::to_wstring(run) + L".dmp";
    // The three take turns in a rotating order.
    for (int step = 0; step < 3; ++step) {
      const int which = (step + run) % 3;
      const bool ok =
          which == 0 ? RunWriter(L"copy", target.pid(), dir, run, &copy,
                                 L" --keep-dump --copy-of=\"" + ranges_dump + L"\"")
          : which == 1 ? RunWriter(L"ours", target.pid(), dir, run, &capture, L" --keep-dump")
                       : RunWriter(L"pipeline", target.pid(), dir, run, &pipeline, L" --keep-dump");
      if (!ok) {
        fprintf(stderr, "writer failed\n");
        return 1;
      }
    }
    identical = identical && CopyMatchesDump(dump, copied) && CopyMatchesDump(pipeline_dump, copied);
    DeleteFileW(dump.c_str());
    DeleteFileW(copied.c_str());
    DeleteFileW(pipeline_dump.c_str());
    ours.push_back(capture);
    copies.push_back(copy);
    pipelines.push_back(pipeline);

    // The capture as the client waits for it, and a copy of exactly its dump's ranges.
    WriteResult handler_copy;
    const double wait_ms = RequestDumpThroughHandler(requests);
    const std::wstring handler_dump = handler.NewestDump();
    if (wait_ms < 0 || handler_dump.empty() ||
        !RunWriter(L"copy", target.pid(), dir, run, &handler_copy,
                   L" --keep-dump --copy-of=\"" + handler_dump + L"\"")) {
      fprintf(stderr, "the dump through the handler failed\n");
      return 1;
    }
    handler_identical = handler_identical && CopyMatchesDump(handler_dump, copied,
                                                             requests->stack_low,
                                                             requests->stack_high);
    DeleteFileW(copied.c_str());
    waits.push_back(wait_ms);
    handler_copies.push_back(handler_copy);
  }
  DeleteFileW(ranges_dump.c_str());
  const WriteResult capture = Median(ours);
  const WriteResult copy = Median(copies);
  printf("capture_vs_copy: target with %d threads and %zu MiB of heap; median of %d runs\n",
         kTargetThreads, heap_mib, runs);
  printf("%-36s %10s %12s\n", "", "time (ms)", "MiB");
  printf("%-36s %10.1f %12.1f\n", "capture (snapshot + dump)", capture.seconds * 1000,
         MiB(capture.file_size));
  printf("%-36s %10.1f\n", "  of it: snapshot and writer tree", capture.snapshot_seconds * 1000);
  printf("%-36s %10.1f\n", "  of it: writing the file",
         (capture.seconds - capture.snapshot_seconds) * 1000);
  printf("%-36s %10.1f %12.1f\n", "copy of the dump's memory ranges", copy.seconds * 1000,
         MiB(copy.file_size));
  const WriteResult pipeline = Median(pipelines);
  std::sort(waits.begin(), waits.end());
  const double wait = waits[waits.size() / 2];
  const WriteResult handler_copy = Median(handler_copies);
  printf("%-36s %10.1f %12.1f\n", "handler pipeline (request to commit)", pipeline.seconds * 1000,
         MiB(pipeline.file_size));
  double named = 0;
  for (int i = 1; i < static_cast<int>(faultbay::CapturePhase::kCount); ++i) {
    printf("  %-34s %10.1f\n", faultbay::CapturePhaseName(static_cast<faultbay::CapturePhase>(i)),
           pipeline.phases[i] * 1000);
    named += pipeline.phases[i];
  }
  printf("  %-34s %10.1f\n", "rest (between the phases)", (pipeline.seconds - named) * 1000);
  printf("%-36s %10.1f\n", "as the client waits (kestrel.exe)", wait);
  printf("  %-34s\n", "(the pipe's hand-over, the user streams and the pipeline above)");
  printf("%-36s %10.1f\n", "copy of that dump's memory ranges", handler_copy.seconds * 1000);
  printf("dump memory blocks equal the copied bytes (capture and pipeline): %s\n",
         identical ? "yes" : "NO");
  printf("through the handler, all but the asking thread's stack: %s%s\n",
         handler_identical ? "yes" : "no",
         handler_identical ? "" : " (the asking thread runs between the dump and its copy; see "
                                  "the range named on standard error)");
  const double ratio = capture.seconds / copy.seconds;
  printf("RESULT benchmark=capture_vs_copy figure=capture value=%.1f unit=ms "
         "baseline=copy-of-dump-ranges baseline_value=%.1f ratio=%.2f target=1.3\n",
         capture.seconds * 1000, copy.seconds * 1000, ratio);
  printf("RESULT benchmark=capture_vs_copy figure=handler_pipeline_request_to_commit value=%.1f "
         "unit=ms baseline=copy-of-dump-ranges baseline_value=%.1f ratio=%.2f target=1.3\n",
         pipeline.seconds * 1000, copy.seconds * 1000, pipeline.seconds / copy.seconds);
  printf("RESULT benchmark=capture_vs_copy figure=client_request_to_dump_done value=%.1f "
         "unit=ms baseline=copy-of-that-dumps-ranges baseline_value=%.1f ratio=%.2f target=1.3\n",
         wait, handler_copy.seconds * 1000, wait / (handler_copy.seconds * 1000));
  return identical ? 0 : 1;
}

// --compare=indirect: a capture with indirect memory over a map of many regions
// against the same target shape without indirect memory.
int CompareIndirect(int runs, const std::wstring& dir) {
  constexpr size_t kRegions = 20000;
  double medians[2] = {};
  uint64_t sizes[2] = {};
  for (int indirect = 0; indirect < 2; ++indirect) {
    Target target;
    if (!target.Start(0, kRegions, indirect == 1)) {
      fprintf(stderr, "target with %zu regions did not start\n", kRegions);
      return 1;
    }
    std::vector<WriteResult> results;
    for (int run = 0; run < runs; ++run) {
      WriteResult result;
      if (!RunWriter(L"ours", target.pid(), dir, run, &result)) {
        fprintf(stderr, "writer failed\n");
        return 1;
      }
      results.push_back(result);
    }
    const WriteResult median = Median(results);
    medians[indirect] = median.seconds * 1000;
    sizes[indirect] = median.file_size;
  }
  printf("indirect_memory: target with %d threads and %zu separate regions; median of %d "
         "runs\n",
         kTargetThreads, kRegions, runs);
  printf("capture without indirect memory: %10.1f ms, %8.1f MiB\n", medians[0], MiB(sizes[0]));
  printf("capture with indirect memory:    %10.1f ms, %8.1f MiB\n", medians[1], MiB(sizes[1]));
  printf("RESULT benchmark=indirect_memory figure=capture-with-indirect value=%.1f unit=ms "
         "baseline=capture-without-indirect baseline_value=%.1f ratio=%.2f target=-\n",
         medians[1], medians[0], medians[1] / medians[0]);
  return 0;
}

int OrchestratorMain(size_t heap_mib, size_t small_heap_mib, int runs, std::wstring dir,
                     const std::wstring& compare) {
  if (dir.empty()) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    dir = std::wstring(temp) + L"faultbay_minidump_bench_" + std::to_wstring(GetCurrentProcessId());
  }
  CreateDirectoryW(dir.c_str(), nullptr);
  if (compare == L"copy" || compare == L"indirect") {
    const int result =
        compare == L"copy" ? CompareWithCopy(heap_mib, runs, dir) : CompareIndirect(runs, dir);
    RemoveDirectoryW(dir.c_str());
    return result;
  }

  SizeResult large, small;
  if (!Measure(heap_mib, runs, dir, &large) || !Measure(small_heap_mib, runs, dir, &small)) {
    RemoveDirectoryW(dir.c_str());
    return 1;
  }
  RemoveDirectoryW(dir.c_str());

  printf("minidump_bench: target with %d threads; median of %d runs each\n", kTargetThreads,
         runs);
  printf("%-28s %10s %12s %16s\n", "writer", "time (s)", "file (MiB)", "writer growth (MiB)");
  const struct {
    const char* name;
    const WriteResult& result;
  } rows[] = {
      {"this writer, large heap", large.ours},
      {"MiniDumpWriteDump, large", large.platform},
      {"this writer, small heap", small.ours},
      {"MiniDumpWriteDump, small", small.platform},
  };
  for (const auto& row : rows) {
    printf("%-28s %10.3f %12.1f %16.1f\n", row.name, row.result.seconds,
           MiB(row.result.file_size), MiB(row.result.growth));
  }
  printf("heap: large %zu MiB, small %zu MiB\n", heap_mib, small_heap_mib);
  const double time_ratio = large.ours.seconds / large.platform.seconds;
  const double size_ratio =
      static_cast<double>(large.ours.file_size) / static_cast<double>(large.platform.file_size);
  printf("time ratio (this / MiniDumpWriteDump), large heap: %.2f (target at most 0.80)\n",
         time_ratio);
  printf("file size ratio (this / MiniDumpWriteDump), large heap: %.2f (platform: %s)\n",
         size_ratio, g_platform_full_memory ? "full memory" : "MemoryCallback ranges");
  const double per_mib_ratio = (large.ours.seconds / MiB(large.ours.file_size)) /
                               (large.platform.seconds / MiB(large.platform.file_size));
  printf("time per MiB written ratio (this / MiniDumpWriteDump), large heap: %.2f\n",
         per_mib_ratio);
  const double growth_ratio =
      static_cast<double>(large.ours.growth) / std::max<double>(1.0, small.ours.growth);
  printf("writer growth, large / small heap: %.2f for %.1fx the heap (flat: near 1)\n",
         growth_ratio, static_cast<double>(heap_mib) / static_cast<double>(small_heap_mib));
  const std::string heap = "(" + std::to_string(heap_mib) + "_MiB_heap)";
  PrintBenchResult({"minidump", "this_writer_time" + heap, large.ours.seconds, "s",
                    "MiniDumpWriteDump", large.platform.seconds, time_ratio, "<=0.8"});
  PrintBenchResult({"minidump", "this_writer_time_per_MiB" + heap,
                    large.ours.seconds / MiB(large.ours.file_size), "s/MiB",
                    "MiniDumpWriteDump_per_MiB", large.platform.seconds / MiB(large.platform.file_size),
                    per_mib_ratio, "-"});
  PrintBenchResult({"minidump", "writer_growth" + heap, MiB(large.ours.growth), "MiB",
                    "writer_growth(" + std::to_string(small_heap_mib) + "_MiB_heap)",
                    MiB(small.ours.growth), growth_ratio, "near_1"});
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const size_t heap_mib = _wtoi(ArgValue(argc, argv, L"heap-mib", L"256").c_str());
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--target") == 0) {
      const auto ready = static_cast<uintptr_t>(
          _wcstoui64(ArgValue(argc, argv, L"ready", L"0").c_str(), nullptr, 10));
      bool indirect = false;
      for (int j = 1; j < argc; ++j) indirect = indirect || wcscmp(argv[j], L"--indirect") == 0;
      return TargetMain(heap_mib,
                        static_cast<size_t>(_wtoi(ArgValue(argc, argv, L"regions", L"0").c_str())),
                        indirect, reinterpret_cast<HANDLE>(ready),
                        ArgValue(argc, argv, L"register", L""),
                        ArgValue(argc, argv, L"requests", L""));
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--platform-callback-only") == 0) g_platform_full_memory = false;
    if (wcscmp(argv[i], L"--keep-dump") == 0) g_keep_dump = true;
  }
  g_copy_of = ArgValue(argc, argv, L"copy-of", L"");
  const std::wstring write = ArgValue(argc, argv, L"write", L"");
  if (!write.empty()) {
    return WriterMain(write, static_cast<DWORD>(_wtoi(ArgValue(argc, argv, L"pid", L"0").c_str())),
                      ArgValue(argc, argv, L"out", L""), ArgValue(argc, argv, L"result", L""));
  }
  return OrchestratorMain(heap_mib, _wtoi(ArgValue(argc, argv, L"small-heap-mib", L"64").c_str()),
                          std::max(1, _wtoi(ArgValue(argc, argv, L"runs", L"3").c_str())),
                          ArgValue(argc, argv, L"dir", L""),
                          ArgValue(argc, argv, L"compare", L"platform"));
}
