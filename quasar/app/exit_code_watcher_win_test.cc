// Tests of the exit-code watcher with real child processes that end in every way a
// browser can: a clean exit, TerminateProcess, a crash, the ambiguous code 259.
#include "quasar/app/exit_code_watcher_win.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/metrics/file_segment_allocator_win.h"
#include "base/metrics/global_histogram_store.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"

#include <tlhelp32.h>

namespace {

// Must equal the name the watcher records under; with a different one, the checks that nothing was
// recorded would pass without proving anything.
constexpr char kHistogram[] = "Stability.BrowserExitCodes";

// The "browser": waits for the named event, then ends as its mode says.
// args: event name, mode ("exit" N | "crash" | "hang").
KESTREL_CHILD_MAIN(WatchedBrowser) {
  // Opened by name, so the parent has to create the event before it spawns this child.
  base::win::ScopedHandle go(OpenEventW(SYNCHRONIZE, FALSE, args.at(0).c_str()));
  if (!go.is_valid()) return 99;
  // The result is ignored: after 60 seconds without a signal the child goes on to its ending
  // anyway, so an "exit" or "crash" child does not outlive a failed parent for long.
  WaitForSingleObject(go.get(), 60000);
  go.Close();
  const std::wstring& mode = args.at(1);
  if (mode == L"crash") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (mode == L"hang") {
    // Does not end by itself; the parent has to terminate it.
    Sleep(INFINITE);
  }
  // Parsed as unsigned so that codes with the top bit set survive: 0xC0000409 arrives as
  // "3221226505", which a signed 32-bit parse would clamp. The cast keeps the bit pattern.
  return static_cast<int>(wcstoul(args.at(2).c_str(), nullptr, 10));
}

// The parent's side of WatchedBrowser: owns the start event and the child process. The child stays
// blocked until Go, which lets a test put the watcher in place before the browser ends.
class Browser {
 public:
  Browser(const std::wstring& mode, uint32_t code = 0) {
    // Process id plus counter keeps the names apart between test processes running at once and
    // between Browser objects in one process.
    event_name_ = L"Local\\kestrel_watcher_go_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                  std::to_wstring(next_id_++);
    // Manual reset, so a Go that comes before the child has begun to wait is not lost.
    go_.Set(CreateEventW(nullptr, TRUE, FALSE, event_name_.c_str()));
    child_ = kestrel_test::SpawnChild("WatchedBrowser", {event_name_, mode, std::to_wstring(code)});
  }
  // Check this first: the other accessors use child_ without testing that it holds a value.
  bool ok() const { return go_.is_valid() && child_.has_value(); }
  // A handle as the crash handler gets it: duplicated, query rights and more.
  [[nodiscard]] base::win::ScopedHandle Duplicate(DWORD access = 0,
                                                  DWORD options = DUPLICATE_SAME_ACCESS) {
    // With the default options the access argument is ignored and the copy gets the source
    // handle's rights. With options 0 the copy gets just the rights in access, which is how the
    // attach table builds restricted handles.
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), child_->process(), GetCurrentProcess(), &dup, access,
                         FALSE, options)) {
      return base::win::ScopedHandle();
    }
    return base::win::ScopedHandle(dup);
  }
  void Go() { SetEvent(go_.get()); }
  kestrel_test::ChildProcess& child() { return *child_; }
  uint32_t pid() const { return child_->pid(); }

 private:
  static inline int next_id_ = 0;
  std::wstring event_name_;
  base::win::ScopedHandle go_;
  std::optional<kestrel_test::ChildProcess> child_;
};

// A histogram that does not exist gives an empty snapshot, so a total of 0 alone does not show
// whether it was ever created.
base::HistogramSnapshot Recorded() {
  base::HistogramBase* h = base::HistogramRegistry::FindHistogram(kHistogram);
  return h ? h->SnapshotSamples() : base::HistogramSnapshot();
}

// GetThreadDescription, where the system has it.
std::wstring ThreadDescription(HANDLE thread) {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto get = reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return L"<no GetThreadDescription>";
  PWSTR text = nullptr;
  HRESULT hr = get(thread, &text);
  // The system allocates the text and the caller frees it; taking ownership before the check
  // covers the early return as well.
  base::win::ScopedLocalMemory<wchar_t> owned(text);
  if (FAILED(hr) || !text) return L"";
  return std::wstring(text);
}

// The names of this process's threads.
std::vector<std::wstring> ThreadNamesOfThisProcess() {
  std::vector<std::wstring> names;
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // in the loop.
  base::win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.is_valid()) return names;
  THREADENTRY32 entry = {};
  // Thread32First fails unless the size is filled in.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    base::win::ScopedHandle thread(
        OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
    // A thread may have ended since the snapshot was taken; it then cannot be opened and is left
    // out.
    if (thread.is_valid()) names.push_back(ThreadDescription(thread.get()));
  }
  return names;
}

int WatcherThreadsNamed() {
  int named = 0;
  for (const std::wstring& name : ThreadNamesOfThisProcess()) {
    named += name == L"ExitCodeWatcherThread";
  }
  return named;
}

// Polls until the watcher thread has named itself, which it does right before its
// wait; false after `timeout_ms`. Where the system cannot name threads there is
// nothing to poll for and it returns true at once.
bool WaitUntilWatcherThreadRuns(DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  for (;;) {
    const std::vector<std::wstring> names = ThreadNamesOfThisProcess();
    // Looking at the first name is enough, because a missing function gives the same marker for
    // every thread.
    if (!names.empty() && names[0] == L"<no GetThreadDescription>") return true;
    if (WatcherThreadsNamed() > 0) return true;
    // Tested after the poll, so even a timeout of 0 looks at the threads once.
    if (GetTickCount64() > end) return false;
    Sleep(5);
  }
}

TEST(ExitCodeWatcherTest, RecordsHowTheBrowserEnded) {
  struct Case {
    const char* name;
    const wchar_t* mode;
    uint32_t code;        // for "exit"
    bool terminate;       // ended by TerminateProcess(..., 1) instead
    bool recorded;
    // The exit code read as signed 32-bit: 0xC0000005 is 3221225477, and minus 4294967296 that is
    // -1073741819.
    int32_t sample;
  } cases[] = {
      {"clean exit", L"exit", 0, false, true, 0},
      {"exit code 7", L"exit", 7, false, true, 7},
      {"terminated", L"hang", 0, true, true, 1},
      {"access violation", L"crash", 0, false, true, -1073741819},
      {"out-of-memory code", L"exit", 0xE0000008u, false, true, static_cast<int32_t>(0xE0000008u)},
      {"still-active code", L"exit", 259, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so that the total of 1 below counts this case alone. Declared
    // before the watcher, it is destroyed after the watcher's destructor has joined the thread
    // that records into it.
    base::HistogramRegistry::ScopedRegistryForTesting registry;
    Browser browser(c.mode, c.code);
    ASSERT_TRUE(browser.ok());
    ExitCodeWatcher watcher;
    EXPECT_EQ(watcher.exit_code(), 259u);
    ASSERT_TRUE(watcher.AttachProcess(browser.Duplicate()));
    ASSERT_TRUE(watcher.StartWatching());
    EXPECT_FALSE(watcher.StartWatching());  // one thread per watcher
    // The browser ends only once the watcher thread runs (ending earlier would take
    // the same path: the wait returns at once for a process that has ended).
    ASSERT_TRUE(WaitUntilWatcherThreadRuns(30000));
    if (c.terminate) {
      // The go event stays unset here; the child is ended from outside whether it is still waiting
      // for the event or already sleeping.
      browser.child().Terminate(1);
    } else {
      browser.Go();
    }
    // Both the exit code and the sample are written by the watcher thread, so neither is looked at
    // until that thread has ended.
    ASSERT_TRUE(watcher.WaitForThreadForTesting(30000));
    // In the 259 case this equals the initial value, so the comparison cannot tell a code that was
    // read from one that was not; the empty histogram is the real check there.
    uint32_t expected_code = c.terminate ? 1u : (std::wstring(c.mode) == L"crash" ? 0xC0000005u : c.code);
    EXPECT_EQ(watcher.exit_code(), expected_code);
    base::HistogramSnapshot s = Recorded();
    if (!c.recorded) {
      EXPECT_EQ(s.total_count, 0);
      continue;
    }
    base::HistogramBase* h = base::HistogramRegistry::FindHistogram(kHistogram);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->GetHistogramType(), base::SPARSE_HISTOGRAM);
    EXPECT_EQ(h->flags(), 3);
    EXPECT_EQ(s.total_count, 1);
    EXPECT_EQ(s.GetCount(c.sample), 1);
  }
}

TEST(ExitCodeWatcherTest, StopEventEndsTheWaitWithoutRecording) {
  base::HistogramRegistry::ScopedRegistryForTesting registry;
  Browser browser(L"hang");
  ASSERT_TRUE(browser.ok());
  {
    ExitCodeWatcher watcher;
    ASSERT_NE(watcher.stop_event(), nullptr);
    ASSERT_TRUE(watcher.AttachProcess(browser.Duplicate()));
    ASSERT_TRUE(watcher.StartWatching());
    // A timeout is the expected result: the browser is alive and the stop event unset, so the
    // thread must still be blocked.
    EXPECT_FALSE(watcher.WaitForThreadForTesting(100));  // really waiting
    // As the handler entry does it: the event, then destruction joins the thread.
    ASSERT_TRUE(SetEvent(watcher.stop_event()));
    EXPECT_TRUE(watcher.WaitForThreadForTesting(10000));
    EXPECT_EQ(watcher.exit_code(), 259u);
  }
  // The browser ending afterwards changes nothing.
  browser.child().Terminate(1);
  EXPECT_EQ(Recorded().total_count, 0);
  // Not even an empty histogram exists, since the watcher asks the factory for it only after it
  // has read an exit code worth recording.
  EXPECT_EQ(base::HistogramRegistry::FindHistogram(kHistogram), nullptr);
}

TEST(ExitCodeWatcherTest, StopBeforeTheBrowserEndsEvenIfItEndsRightAfter) {
  base::HistogramRegistry::ScopedRegistryForTesting registry;
  Browser browser(L"exit", 3);
  ASSERT_TRUE(browser.ok());
  ExitCodeWatcher watcher;
  ASSERT_TRUE(watcher.AttachProcess(browser.Duplicate()));
  // The stop event is manual reset, so it is still set when the thread begins its wait, which then
  // returns at once.
  watcher.StopWatching();  // set before the thread even starts
  ASSERT_TRUE(watcher.StartWatching());
  ASSERT_TRUE(watcher.WaitForThreadForTesting(10000));
  // Released only after the thread has ended. The process comes first in the watcher's handle
  // array, so if both were signalled the wait would report the process and its code 3 would be
  // recorded.
  browser.Go();
  EXPECT_EQ(browser.child().WaitForExit(10000), 3u);
  EXPECT_EQ(Recorded().total_count, 0);
}

TEST(ExitCodeWatcherTest, AttachProcessTable) {
  Browser browser(L"hang");
  ASSERT_TRUE(browser.ok());
  struct Case {
    const char* name;
    // A function rather than a stored handle: each handle is made inside the loop and moved into
    // AttachProcess, which owns it from then on.
    base::win::ScopedHandle (*make)(Browser& b);
    bool attaches;
  } cases[] = {
      {"empty", [](Browser&) { return base::win::ScopedHandle(); }, false},
      {"same access", [](Browser& b) { return b.Duplicate(); }, true},
      {"query information only",
       [](Browser& b) { return b.Duplicate(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, 0); }, true},
      {"limited query",
       [](Browser& b) { return b.Duplicate(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, 0); },
       true},
      {"synchronize only",
       [](Browser& b) { return b.Duplicate(SYNCHRONIZE, 0); }, false},
      {"an event, not a process",
       [](Browser&) { return base::win::ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitCodeWatcher watcher;
    // The synchronize-only handle fails because GetProcessId needs a query right. The event gives
    // ERROR_INVALID_HANDLE but is a real handle, so the watcher's CHECK passes and it returns
    // false instead of ending the process.
    EXPECT_EQ(watcher.AttachProcess(c.make(browser)), c.attaches);
    EXPECT_EQ(watcher.StartWatching(), c.attaches);
    // Needed where the attach succeeded: the browser hangs, so without the stop event the
    // watcher's destructor would wait forever.
    watcher.StopWatching();
  }
  browser.child().Terminate(0);
}

TEST(ExitCodeWatcherTest, WatchesItsOwnProcessUntilStopped) {
  base::HistogramRegistry::ScopedRegistryForTesting registry;
  ExitCodeWatcher watcher;
  // The process cannot end while this test runs, so the stop event is the one way out of this
  // wait.
  ASSERT_TRUE(watcher.AttachProcess(base::win::ScopedHandle(), /*is_current_process=*/true));
  ASSERT_TRUE(watcher.StartWatching());
  EXPECT_FALSE(watcher.WaitForThreadForTesting(50));
  watcher.StopWatching();
  EXPECT_TRUE(watcher.WaitForThreadForTesting(10000));
  EXPECT_EQ(Recorded().total_count, 0);
}

TEST(ExitCodeWatcherTest, ThreadIsNamed) {
  Browser browser(L"hang");
  ASSERT_TRUE(browser.ok());
  ExitCodeWatcher watcher;
  ASSERT_TRUE(watcher.AttachProcess(browser.Duplicate()));
  ASSERT_TRUE(watcher.StartWatching());
  // The thread names itself first thing.
  ASSERT_TRUE(WaitUntilWatcherThreadRuns(30000));
  // One is expected although earlier tests had watchers too, because each destructor joins its
  // thread.
  const int named = WatcherThreadsNamed();
  EXPECT_EQ(named, 1);
  watcher.StopWatching();
  browser.child().Terminate(0);
}

// The crash-handler side with a metrics file: the watcher's histogram lands in the
// file, where a process that did not write it finds it. args: metrics dir, pid.
KESTREL_CHILD_MAIN(HandlerWithMetricsFile) {
  // Opened before the watcher can record, so that the histogram is created in the file. The name
  // must match the one the parent uses to find the file. Return values 60 to 65 tell the parent
  // which step failed.
  if (!base::GlobalHistogramStore::OpenActiveFileInDir(args.at(0), 0x100000, 0,
                                                       "FaultbayMetrics")) {
    return 60;
  }
  DWORD pid = static_cast<DWORD>(wcstoul(args.at(1).c_str(), nullptr, 10));
  // Asks for just what the watcher uses: the query right for the exit code and SYNCHRONIZE for the
  // wait.
  base::win::ScopedHandle browser(
      OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!browser.is_valid()) return 61;
  ExitCodeWatcher watcher;
  if (!watcher.AttachProcess(std::move(browser))) return 62;
  if (!watcher.StartWatching()) return 63;
  // Signal the parent that the watch is on by creating a marker file.
  std::wstring marker = args.at(0) + L"\\watching";
  // Written only after StartWatching succeeded, because the parent lets the browser end as soon as
  // it sees this file.
  if (!kestrel_test::WriteFileBytes(marker, "1")) return 64;
  return watcher.WaitForThreadForTesting(60000) ? 0 : 65;
}

TEST(ExitCodeWatcherTest, ExitCodeReachesTheMetricsFile) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  Browser browser(L"exit", 0xC0000409u);
  ASSERT_TRUE(browser.ok());
  auto handler = kestrel_test::SpawnChild("HandlerWithMetricsFile",
                                          {dir.path(), std::to_wstring(browser.pid())});
  ASSERT_TRUE(handler);
  // Polls for up to 300 times 20 ms, about 6 seconds; the assertion after the loop tells success
  // from running out of time.
  for (int i = 0; i < 300 && !kestrel_test::ReadFileBytes(dir.path() + L"\\watching"); ++i)
    Sleep(20);
  ASSERT_TRUE(kestrel_test::ReadFileBytes(dir.path() + L"\\watching"))
      << "the handler never started watching";
  browser.Go();
  // The handler returns 0 only once its watcher thread has ended, so the sample has been added
  // before the file is opened below.
  ASSERT_EQ(handler->WaitForExit(60000), 0u);

  auto allocator = base::FileSegmentAllocator::OpenPath(
      base::GlobalHistogramStore::ActiveFilePath(dir.path(), "FaultbayMetrics"), 0, 0, "",
      base::SegmentAllocator::kReadOnly);
  ASSERT_NE(allocator, nullptr);
  base::HistogramSegment segment(allocator.get());
  base::HistogramSegment::Iterator it(&segment);
  int found = 0;
  while (std::unique_ptr<base::HistogramBase> h = it.GetNext()) {
    // The file may hold other histograms too; they are skipped, and the count at the end requires
    // exactly one with this name.
    if (h->histogram_name() != kHistogram) continue;
    ++found;
    EXPECT_EQ(h->flags(), 3 | base::HistogramBase::kIsPersistent);
    base::HistogramSnapshot s = h->SnapshotSamples();
    EXPECT_EQ(s.total_count, 1);
    // As signed 32-bit, 0xC0000409 is -1073740791, the value the watcher's cast stores.
    EXPECT_EQ(s.GetCount(static_cast<int32_t>(0xC0000409u)), 1);
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
