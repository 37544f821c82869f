// snapshot_test_target.exe: a process with known content for the process reader and
// snapshot tests. It sets up named threads, a thread spinning with known register
// values, memory regions with holes, exception records, an unloaded module and a
// set of damaged copies of a module image, writes where everything lies into a
// report file (see KeyValueReport), signals the test and waits to be read.
//
//   snapshot_test_target.exe --report=PATH --ready=HANDLE [--parent=PID]
//                            [--threads=N] [--gather=0|1|2] [--cap=N]
//
// --ready names an inherited event handle (hexadecimal) that is set once the report
// is written. --parent names the test process: the target ends itself when it is
// gone. --threads adds N more threads that only wait. --gather and --cap fill
// gather_indirect_memory and indirect_memory_cap of this executable's own info
// record, which comes first in module order.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "base/win/scoped_module_win.h"
#include "base/win/scoped_unverified_handle_win.h"
#include "base/win/windows_include.h"
// After windows_include.h, which the shell header needs.
#include <shellapi.h>
#include "faultbay/client/exception_handoff.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/snapshot/faultbay_types/module_record_layouts.h"
#include "faultbay/snapshot/win/test/snapshot_test_module_win.h"
#include "faultbay/util/test/key_value_report_win.h"

extern "C" void SnapshotTargetSpin(const uint64_t* registers);
extern "C" char SnapshotTargetSpinEnd[];

namespace {

using faultbay::AnnotationLayout;
using faultbay::AnnotationListLayout;
using faultbay::FaultbayInfoLayout64;
using faultbay::test::KeyValueReport;

__attribute__((section("FBAYinfo"), used)) FaultbayInfoLayout64 g_exe_info = {
    faultbay::kFaultbayInfoSignature,
    sizeof(FaultbayInfoLayout64),
    faultbay::kFaultbayInfoVersion,
    0,
    0,
    /*handler_behavior=*/2,
    /*forward_to_system_reporter=*/0,
    /*gather_indirect_memory=*/0,
    0,
    0,
    0,
    0,
    0};

KeyValueReport g_report;
HANDLE g_never = nullptr;

DWORD WINAPI WaitForever(void*) {
  WaitForSingleObject(g_never, INFINITE);
  return 0;
}

DWORD WINAPI WatchParent(void* parent) {
  // A test that is killed (a timeout) cannot end its target: the target ends itself.
  WaitForSingleObject(static_cast<HANDLE>(parent), INFINITE);
  TerminateProcess(GetCurrentProcess(), 0xDEAD);
  return 0;
}

DWORD WINAPI Spinner(void* registers) {
  SnapshotTargetSpin(static_cast<const uint64_t*>(registers));
  return 0;
}

void SetName(HANDLE thread, const wchar_t* name) {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, const wchar_t*);
  static const auto set = reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(thread, name);
}

uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A 64 KiB block of its own, filled with `fill`; returns an address in its middle.
uint8_t* HeapBlock(uint8_t fill) {
  auto* block = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  memset(block, fill, 0x10000);
  return block + 0x8000;
}

struct Image {
  const uint8_t* base;
  uint32_t size;
  const IMAGE_NT_HEADERS64* nt;
};

Image ImageOf(HMODULE module) {
  Image image;
  image.base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.base);
  image.nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.base + dos->e_lfanew);
  image.size = image.nt->OptionalHeader.SizeOfImage;
  return image;
}

// The module's own CodeView record, as the module knows it.
void ReportCodeView(const Image& image, const char* prefix) {
  const IMAGE_DATA_DIRECTORY& directory =
      image.nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  const auto* entries =
      reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(image.base + directory.VirtualAddress);
  for (size_t i = 0; i < directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    if (entries[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    const uint8_t* data = image.base + entries[i].AddressOfRawData;
    if (memcmp(data, "RSDS", 4) != 0) continue;
    char hex[33];
    for (int b = 0; b < 16; ++b) snprintf(hex + 2 * b, 3, "%02x", data[4 + b]);
    g_report.SetString(std::string(prefix) + "_guid", hex);
    uint32_t age;
    memcpy(&age, data + 20, 4);
    g_report.Set(std::string(prefix) + "_age", age);
    g_report.SetString(std::string(prefix) + "_pdb", reinterpret_cast<const char*>(data + 24));
    return;
  }
}

// A copy of `image` in fresh memory, with `slack` more readable bytes after it, or
// surrounded by inaccessible reservations when `fenced`.
uint8_t* CopyImage(const Image& image, size_t slack, bool fenced) {
  const size_t fence = fenced ? 0x10000 : 0;
  const size_t size = (image.size + slack + 0xFFFF) & ~size_t{0xFFFF};
  auto* reservation = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, size + 2 * fence, MEM_RESERVE, PAGE_NOACCESS));
  uint8_t* copy = static_cast<uint8_t*>(
      VirtualAlloc(reservation + fence, fenced ? image.size : size, MEM_COMMIT, PAGE_READWRITE));
  memcpy(copy, image.base, image.size);
  return copy;
}

void ReportImage(const char* name, const uint8_t* copy, uint64_t size) {
  g_report.Set(std::string("image_") + name, Address(copy));
  g_report.Set(std::string("image_") + name + "_size", size);
}

FaultbayInfoLayout64* RecordIn(uint8_t* copy, const Image& original, uint64_t record) {
  return reinterpret_cast<FaultbayInfoLayout64*>(copy + (record - Address(original.base)));
}

void BuildDamagedImages(HMODULE module, const SnapshotTestModuleInfo* info) {
  const Image image = ImageOf(module);
  g_report.Set("module_base", Address(image.base));
  g_report.Set("module_size", image.size);
  g_report.Set("module_timestamp", image.nt->FileHeader.TimeDateStamp);
  ReportCodeView(image, "module");

  ReportImage("good", CopyImage(image, 0, false), image.size);

  {
    uint8_t* copy = CopyImage(image, 0, false);
    reinterpret_cast<IMAGE_DOS_HEADER*>(copy)->e_lfanew = 0x7FFFFFF0;
    ReportImage("bad_lfanew", copy, image.size);
  }
  {
    // Only the first page counts as the image; the section table is moved so that its
    // first header straddles the end, and a true copy of the table lies there, in
    // readable memory beyond the image, for a reader that does not respect the end.
    uint8_t* copy = CopyImage(image, 0, false);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(copy);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(copy + dos->e_lfanew);
    const uint8_t* table = reinterpret_cast<const uint8_t*>(IMAGE_FIRST_SECTION(image.nt));
    const size_t table_size = image.nt->FileHeader.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
    const size_t new_table = 0x1000 - 20;
    std::vector<uint8_t> saved(table, table + table_size);
    nt->FileHeader.SizeOfOptionalHeader =
        static_cast<WORD>(new_table - dos->e_lfanew - offsetof(IMAGE_NT_HEADERS64, OptionalHeader));
    memcpy(copy + new_table, saved.data(), saved.size());
    ReportImage("section_past_end", copy, 0x1000);
  }
  {
    uint8_t* copy = CopyImage(image, 0, false);
    FaultbayInfoLayout64* record = RecordIn(copy, image, info->info_record);
    record->size = 24;
    record->handler_behavior = 1;
    record->forward_to_system_reporter = 2;
    record->gather_indirect_memory = 1;
    ReportImage("info_size_24", copy, image.size);
  }
  {
    uint8_t* copy = CopyImage(image, 0, false);
    RecordIn(copy, image, info->info_record)->handler_behavior = 7;
    ReportImage("tristate_7", copy, image.size);
  }
  {
    // Three annotations linked in a ring that never reaches the list's tail.
    auto* list = new AnnotationListLayout<uint64_t>();
    auto* ring = new AnnotationLayout<uint64_t>[3];
    static const char kNames[3][8] = {"ring0", "ring1", "ring2"};
    static const char kValue[] = "r";
    list->tail_pointer = Address(&list->tail);
    list->head.link_node = Address(&ring[0]);
    for (int i = 0; i < 3; ++i) {
      ring[i] = {Address(&ring[(i + 1) % 3]), Address(kNames[i]), Address(kValue), 1,
                 static_cast<uint16_t>(i + 1)};
    }
    uint8_t* copy = CopyImage(image, 0, false);
    RecordIn(copy, image, info->info_record)->annotations = Address(list);
    ReportImage("annotation_ring", copy, image.size);
  }
  {
    auto* list = new AnnotationListLayout<uint64_t>();
    auto* annotation = new AnnotationLayout<uint64_t>();
    auto* value = new uint8_t[100000];
    for (size_t i = 0; i < 100000; ++i) value[i] = static_cast<uint8_t>(i * 7);
    static const char kName[] = "big_value";
    list->tail_pointer = Address(&list->tail);
    list->head.link_node = Address(annotation);
    *annotation = {list->tail_pointer, Address(kName), Address(value), 100000, 9};
    uint8_t* copy = CopyImage(image, 0, false);
    RecordIn(copy, image, info->info_record)->annotations = Address(list);
    ReportImage("big_value", copy, image.size);
  }
  {
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    const void* version = resource ? LockResource(LoadResource(module, resource)) : nullptr;
    uint8_t* copy = CopyImage(image, 0, false);
    if (version) {
      const size_t offset = static_cast<const uint8_t*>(version) - image.base;
      WORD* type = reinterpret_cast<WORD*>(copy + offset + 4);
      *type = 1;
    }
    ReportImage("version_wtype_1", copy, image.size);
  }
  ReportImage("fuzz", CopyImage(image, 0, true), image.size);
}

// Exception records of the kinds a client hands over, kept for the whole run.
struct ExceptionCase {
  EXCEPTION_RECORD record;
  EXCEPTION_RECORD chained;
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
  faultbay::ExceptionHandoff handoff;
};

void BuildException(ExceptionCase* c, const char* name, DWORD code, DWORD parameters,
                    uint64_t p0, uint64_t p1, bool chained) {
  memset(&c->record, 0, sizeof(c->record));
  c->record.ExceptionCode = code;
  c->record.ExceptionFlags = 0;
  c->record.ExceptionAddress = reinterpret_cast<void*>(&BuildException);
  c->record.NumberParameters = parameters;
  c->record.ExceptionInformation[0] = p0;
  c->record.ExceptionInformation[1] = p1;
  if (chained) {
    c->chained.ExceptionCode = 0xE0000001;
    c->record.ExceptionRecord = &c->chained;
  }
  RtlCaptureContext(&c->context);
  c->pointers.ExceptionRecord = &c->record;
  c->pointers.ContextRecord = &c->context;
  c->handoff.exception_pointers = Address(&c->pointers);
  c->handoff.thread_id = GetCurrentThreadId();
  g_report.Set(std::string("handoff_") + name, Address(&c->handoff));
  g_report.Set(std::string("handoff_") + name + "_rip", c->context.Rip);
  g_report.Set(std::string("handoff_") + name + "_rsp", c->context.Rsp);
  g_report.Set(std::string("handoff_") + name + "_address", Address(c->record.ExceptionAddress));
}

std::wstring SwitchValue(int argc, wchar_t** argv, const wchar_t* name) {
  const std::wstring prefix = std::wstring(L"--") + name + L"=";
  for (int i = 1; i < argc; ++i) {
    if (wcsncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return std::wstring();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const std::wstring report_path = SwitchValue(argc, argv, L"report");
  HANDLE ready = reinterpret_cast<HANDLE>(wcstoull(SwitchValue(argc, argv, L"ready").c_str(),
                                                   nullptr, 16));
  const unsigned extra_threads = wcstoul(SwitchValue(argc, argv, L"threads").c_str(), nullptr, 10);
  g_exe_info.gather_indirect_memory =
      static_cast<uint8_t>(wcstoul(SwitchValue(argc, argv, L"gather").c_str(), nullptr, 10));
  g_exe_info.indirect_memory_cap =
      static_cast<uint32_t>(wcstoul(SwitchValue(argc, argv, L"cap").c_str(), nullptr, 10));
  g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD parent_id = wcstoul(SwitchValue(argc, argv, L"parent").c_str(), nullptr, 10);
  if (HANDLE parent = parent_id ? OpenProcess(SYNCHRONIZE, FALSE, parent_id) : nullptr) {
    base::win::ScopedUnverifiedHandle watcher(
        CreateThread(nullptr, 0, WatchParent, parent, 0, nullptr));
  }

  g_report.Set("process_id", GetCurrentProcessId());
  g_report.Set("main_thread_id", GetCurrentThreadId());
  const Image exe = ImageOf(GetModuleHandleW(nullptr));
  g_report.Set("exe_base", Address(exe.base));
  g_report.Set("exe_size", exe.size);
  g_report.Set("exe_info", Address(&g_exe_info));
  ReportCodeView(exe, "exe");
  NT_TIB* tib = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
  g_report.Set("main_teb", Address(tib));
  g_report.Set("main_stack_base", Address(tib->StackBase));
  g_report.Set("main_stack_limit", Address(tib->StackLimit));

  // The module with the info record.
  const SnapshotTestModuleInfo* info = SnapshotTestModuleSetUp();
  g_report.Set("module_info", info->info_record);
  g_report.Set("module_dictionary", info->dictionary);
  g_report.Set("module_extra_static", info->extra_static);
  g_report.Set("module_extra_static_size", info->extra_static_size);
  g_report.Set("module_extra_heap", info->extra_heap);
  g_report.Set("module_extra_heap_size", info->extra_heap_size);
  g_report.Set("module_stream_data", info->stream_data);
  g_report.Set("module_stream_size", info->stream_size);
  g_report.Set("module_stream_type", info->stream_type);
  HMODULE module = GetModuleHandleW(L"snapshot_test_module.dll");
  BuildDamagedImages(module, info);

  // Named threads; the client itself holds the first one suspended once and the
  // second twice (and the spinner, below, once).
  HANDLE worker0 = CreateThread(nullptr, 0, WaitForever, nullptr, 0, nullptr);
  HANDLE worker1 = CreateThread(nullptr, 0, WaitForever, nullptr, 0, nullptr);
  SetName(worker0, L"snapshot-worker-0");
  SetName(worker1, L"F\u00e4den-\u00fc");
  g_report.Set("worker0_id", GetThreadId(worker0));
  g_report.Set("worker1_id", GetThreadId(worker1));
  Sleep(50);
  SuspendThread(worker0);
  SuspendThread(worker1);
  SuspendThread(worker1);

  // The spinner with known registers.
  static uint64_t registers[15];
  uint8_t* heap_a = HeapBlock(0xA1);
  uint8_t* heap_b = HeapBlock(0xB2);
  uint8_t* heap_c = HeapBlock(0xC3);
  uint8_t* heap_d = HeapBlock(0xD4);
  registers[0] = Address(heap_a);           // rax
  registers[1] = Address(heap_b);           // rbx
  registers[2] = Address(heap_c);           // rcx
  registers[3] = 0xFFF0;                    // rdx: too small to be an address
  registers[4] = 0xFFFFFFFFFFFF0000ull;     // rdi: too large
  registers[5] = 0;                         // rbp
  for (int i = 6; i < 14; ++i) registers[i] = static_cast<uint64_t>(i);  // r8..r15
  registers[14] = Address(heap_d);          // stored on the stack
  HANDLE spinner = CreateThread(nullptr, 0, Spinner, registers, 0, nullptr);
  SetName(spinner, L"snapshot-spinner");
  g_report.Set("spinner_id", GetThreadId(spinner));
  g_report.Set("spin_begin", Address(reinterpret_cast<void*>(&SnapshotTargetSpin)));
  g_report.Set("spin_end", Address(SnapshotTargetSpinEnd));
  g_report.Set("heap_a", Address(heap_a));
  g_report.Set("heap_b", Address(heap_b));
  g_report.Set("heap_c", Address(heap_c));
  g_report.Set("heap_d", Address(heap_d));
  for (int i = 0; i < 15; ++i) g_report.Set("spin_register_" + std::to_string(i), registers[i]);
  // Wait until it stands in its loop, and then keep it there, suspended by the
  // client itself (once), so that it does not burn a processor while the tests run.
  for (int attempt = 0; attempt < 500; ++attempt) {
    SuspendThread(spinner);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    const bool in_loop = GetThreadContext(spinner, &context) &&
                         context.Rip >= Address(reinterpret_cast<void*>(&SnapshotTargetSpin)) &&
                         context.Rip < Address(SnapshotTargetSpinEnd);
    if (in_loop) {
      g_report.Set("spinner_rsp", context.Rsp);
      break;
    }
    ResumeThread(spinner);
    Sleep(10);
  }

  // Memory with holes: [rw][rw+guard][rw] and [rw][reserved][rw].
  auto* guarded = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  for (int i = 0; i < 3 * 4096; ++i) guarded[i] = static_cast<uint8_t>(i);
  DWORD old_protect;
  VirtualProtect(guarded + 4096, 4096, PAGE_READWRITE | PAGE_GUARD, &old_protect);
  g_report.Set("guarded_region", Address(guarded));
  auto* holed = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(holed, 4096, MEM_COMMIT, PAGE_READWRITE);
  VirtualAlloc(holed + 2 * 4096, 4096, MEM_COMMIT, PAGE_READWRITE);
  for (int i = 0; i < 4096; ++i) holed[i] = static_cast<uint8_t>(i ^ 0x55);
  g_report.Set("holed_region", Address(holed));

  // Exception hand-overs.
  static ExceptionCase plain, blamed, blamed_zero, blamed_missing;
  BuildException(&plain, "plain", 0xC0000005, 2, 1, 0xDEAD0000, true);
  BuildException(&blamed, "blamed", 0xCCA11ED, 2, GetThreadId(spinner), 0xC0000409, false);
  BuildException(&blamed_zero, "blamed_zero", 0xCCA11ED, 2, 0, 0x1234, false);
  BuildException(&blamed_missing, "blamed_missing", 0xCCA11ED, 2, 0xFFFFFFF0, 0x1234, false);

  // A module loaded and unloaded again.
  base::win::ScopedModule unload(LoadLibraryW(L"snapshot_test_unload.dll"));
  if (unload.is_valid()) {
    const Image image = ImageOf(unload.get());
    g_report.Set("unload_base", Address(image.base));
    g_report.Set("unload_size", image.size);
    g_report.Set("unload_timestamp", image.nt->FileHeader.TimeDateStamp);
    unload.reset();
  }

  for (unsigned i = 0; i < extra_threads; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, WaitForever, nullptr, 0, nullptr);
    g_report.Set("extra_thread_" + std::to_string(i), GetThreadId(thread));
  }
  g_report.Set("extra_threads", extra_threads);

  if (!g_report.WriteTo(report_path)) return 2;
  SetEvent(ready);
  for (;;) Sleep(INFINITE);
}
