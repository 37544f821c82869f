// MemoryTestChild: the child's side and the starter.
#include "faultbay/util/test/memory_test_child_win.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "base/win/scoped_handle_win.h"
#include "gtest/gtest.h"

namespace faultbay::test {
namespace {

// Volatile keeps every store in the loop below, although nothing in this process reads the value.
volatile uint64_t g_counter = 0;

DWORD WINAPI Count(void*) {
  for (;;) {
    g_counter = g_counter + 1;
    // Keeps the thread from using a whole core. The pause can last a timer tick, so two equal
    // readings taken close together do not prove a suspension.
    Sleep(1);
  }
}

uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

DWORD WINAPI WatchParent(void* parent) {
  // A test that is killed (a timeout) cannot end its child: the child ends itself.
  WaitForSingleObject(static_cast<HANDLE>(parent), INFINITE);
  TerminateProcess(GetCurrentProcess(), 0xDEAD);
  return 0;
}

}  // namespace

// Takes the report path, the ready event's handle value in hexadecimal and the parent's process id
// in decimal; the marker that Start passes fourth is not read here. Returns happen only before the
// event is set; after that the child sleeps until it is ended.
KESTREL_CHILD_MAIN(MemoryTestChild) {
  if (args.size() < 3) return 1;
  HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, wcstoul(args[2].c_str(), nullptr, 10));
  if (parent) {
    // Closing the thread's handle at the end of this scope does not end the thread. The parent
    // handle stays open because the thread waits on it.
    base::win::ScopedHandle watcher(CreateThread(nullptr, 0, WatchParent, parent, 0, nullptr));
  }
  KeyValueReport report;
  report.Set("process_id", GetCurrentProcessId());

  // [rw][rw + guard][rw]
  auto* guarded = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  // Filled before the guard is set, as a write to a guard page raises an exception and clears the
  // guard. The byte at offset 100 is 300 mod 256 = 44.
  for (int i = 0; i < 3 * 4096; ++i) guarded[i] = static_cast<uint8_t>(i * 3);
  DWORD old_protect;
  VirtualProtect(guarded + 4096, 4096, PAGE_READWRITE | PAGE_GUARD, &old_protect);
  report.Set("guarded_region", Address(guarded));

  // [rw][reserved][rw]
  auto* holed = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * 4096, MEM_RESERVE, PAGE_NOACCESS));
  // One reservation keeps the three pages adjacent; committing just the first and third leaves
  // offsets 4096 to 8191 unreadable.
  VirtualAlloc(holed, 4096, MEM_COMMIT, PAGE_READWRITE);
  VirtualAlloc(holed + 2 * 4096, 4096, MEM_COMMIT, PAGE_READWRITE);
  for (int i = 0; i < 4096; ++i) holed[i] = static_cast<uint8_t>(i ^ 0x5A);
  for (int i = 0; i < 4096; ++i) holed[2 * 4096 + i] = static_cast<uint8_t>(i ^ 0xA5);
  report.Set("holed_region", Address(holed));
  // A string that ends 10 bytes before the hole, and one that runs into it.
  memset(holed + 4096 - 64, 'x', 64);
  // The terminator is at offset 4086, so the string from 4032 has 54 characters. The one from 4088
  // starts behind it: eight 'x', then the hole.
  holed[4096 - 10] = '\0';
  report.Set("terminated_string", Address(holed + 4096 - 64));
  report.Set("unterminated_string", Address(holed + 4096 - 8));
  // A long string across a page boundary of committed memory.
  auto* text = static_cast<char*>(
      VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  memset(text, 'y', 6000);
  text[6000] = '\0';
  report.Set("long_string", Address(text));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report.Set("event_handle", Address(event));
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  HANDLE file = CreateFileW((std::wstring(temp) + L"memory_test_child_" +
                             std::to_wstring(GetCurrentProcessId()) + L".tmp")
                                .c_str(),
                            GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  report.Set("file_handle", Address(file));

  HANDLE counter = CreateThread(nullptr, 0, Count, nullptr, 0, nullptr);
  report.Set("counter_thread", GetThreadId(counter));
  report.Set("counter", Address(const_cast<uint64_t*>(&g_counter)));
  report.SetString("command_line_tail", "memory-test-child-marker");

  // The report must be in place before the event is set, because Start reads it as soon as its
  // wait returns.
  if (!report.WriteTo(args[0])) return 2;
  // An inherited handle has the same value here as in the parent.
  SetEvent(reinterpret_cast<HANDLE>(wcstoull(args[1].c_str(), nullptr, 16)));
  for (;;) Sleep(INFINITE);
}

std::unique_ptr<MemoryTestChild> MemoryTestChild::Start() {
  std::unique_ptr<MemoryTestChild> child(new MemoryTestChild());
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  base::win::ScopedHandle ready(CreateEventW(&inherit, TRUE, FALSE, nullptr));
  const std::wstring report_path = child->dir_.path() + L"\\report.txt";
  wchar_t handle_text[32];
  swprintf(handle_text, 32, L"%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ready.get())));
  kestrel_test::SpawnOptions options;
  options.inherit.push_back(ready.get());
  child->child_ = kestrel_test::SpawnChild(
      "MemoryTestChild",
      {report_path, handle_text, std::to_wstring(GetCurrentProcessId()),
       L"memory-test-child-marker"},
      options);
  if (!child->child_) {
    ADD_FAILURE() << "could not start the child";
    return nullptr;
  }
  // Waiting on the process too makes an early exit fail at once instead of after 30 seconds.
  HANDLE waits[2] = {ready.get(), child->child_->process()};
  if (WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the child did not report";
    return nullptr;
  }
  auto report = KeyValueReport::ReadFrom(report_path);
  if (!report) {
    ADD_FAILURE() << "no report from the child";
    return nullptr;
  }
  child->report_ = *report;
  return child;
}

}  // namespace faultbay::test
