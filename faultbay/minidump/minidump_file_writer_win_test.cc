// A dump of a real crashed process, checked by independent readers: the platform's
// dbghelp (MiniDumpReadDumpStream) here, and lldb through minidump_lldb_check.sh.
#include "faultbay/minidump/minidump_file_writer.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/minidump/test/capture_server_win.h"
#include "faultbay/minidump/test/crashing_client_win.h"
#include "faultbay/minidump/test/minidump_file_view.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/memory_snapshot.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/thread_snapshot.h"
#include "faultbay/snapshot/win/process_snapshot_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/win/scoped_process_suspend_win.h"
#include "gtest/gtest.h"
#include "test/child_process.h"

#include <dbghelp.h>

namespace faultbay {
namespace {

// What the snapshot held, to compare the readers' view of the file with.
struct SnapshotCounts {
  bool written = false;
  uint32_t process_id = 0;
  size_t threads = 0;
  size_t named_threads = 0;
  size_t modules = 0;
  size_t unloaded_modules = 0;
  size_t handles = 0;
  size_t memory_map = 0;
  size_t stacks = 0;
  uint32_t exception_code = 0;
  uint64_t exception_thread_id = 0;
  uint64_t exception_address = 0;
  std::vector<std::string> module_names;
  // Addresses of the client's extra ranges of kExtraRangeSize bytes, ascending.
  std::vector<uint64_t> extra_ranges;
};

// Snapshots the client and writes its dump to `path`, as the capture pipeline does,
// keeping what the snapshot held.
class WritingDelegate final : public ExceptionHandlerServer::Delegate {
 public:
  // With `release_first_extra_range`, the lower of the client's two extra ranges
  // (see crashing_client_win.h) is released in the client after the snapshot and
  // before the write, as if the client had freed it in between. (Released, not only
  // decommitted: Wine 8 still reads decommitted pages of another process, as zeros.)
  explicit WritingDelegate(std::wstring path, bool release_first_extra_range = false)
      : path_(std::move(path)), release_first_extra_range_(release_first_extra_range) {}

  uint32_t OnClientException(HANDLE process, uint64_t handoff,
                             uint64_t critical_section) override {
    ScopedProcessSuspend suspend(process);
    ProcessSnapshotWin snapshot;
    if (!snapshot.Initialize(process, ProcessSuspensionState::kSuspended, handoff,
                             critical_section)) {
      return 0xFFFF7002;
    }
    SnapshotCounts counts;
    counts.process_id = snapshot.ProcessID();
    for (const ThreadSnapshot* thread : snapshot.Threads()) {
      ++counts.threads;
      if (!thread->ThreadName().empty()) ++counts.named_threads;
      if (thread->Stack() && thread->Stack()->Size() != 0) ++counts.stacks;
    }
    for (const ModuleSnapshot* module : snapshot.Modules()) {
      counts.module_names.push_back(module->Name());
    }
    counts.modules = counts.module_names.size();
    counts.unloaded_modules = snapshot.UnloadedModules().size();
    counts.handles = snapshot.Handles().size();
    counts.memory_map = snapshot.MemoryMap().size();
    const ExceptionSnapshot* exception = snapshot.Exception();
    if (exception) {
      counts.exception_code = exception->Exception();
      counts.exception_thread_id = exception->ThreadID();
      counts.exception_address = exception->ExceptionAddress();
    }

    for (const MemorySnapshot* memory : snapshot.ExtraMemory()) {
      if (memory->Size() != test::kExtraRangeSize) continue;
      if (counts.extra_ranges.empty() || memory->Address() < counts.extra_ranges[0]) {
        counts.extra_ranges.insert(counts.extra_ranges.begin(), memory->Address());
      } else {
        counts.extra_ranges.push_back(memory->Address());
      }
    }
    if (release_first_extra_range_ && !counts.extra_ranges.empty() &&
        !VirtualFreeEx(process, reinterpret_cast<void*>(counts.extra_ranges[0]), 0,
                       MEM_RELEASE)) {
      return 0xFFFF7004;
    }

    FileWriter file;
    if (!file.Open(path_, FileWriteMode::kTruncateOrCreate)) return 0xFFFF7003;
    MinidumpFileWriter writer;
    writer.BuildFromSnapshot(&snapshot);
    counts.written = writer.WriteEverything(&file);
    {
      absl::MutexLock lock(&mutex_);
      counts_ = counts;
    }
    return counts.exception_code;
  }

  SnapshotCounts counts() {
    absl::MutexLock lock(&mutex_);
    return counts_;
  }

 private:
  std::wstring path_;
  bool release_first_extra_range_;
  absl::Mutex mutex_;
  SnapshotCounts counts_ ABSL_GUARDED_BY(mutex_);
};

// The dump as dbghelp sees it: the file mapped read-only, streams found through
// MiniDumpReadDumpStream.
class DbghelpView {
 public:
  explicit DbghelpView(const std::string& bytes) : bytes_(bytes) {}

  template <typename T>
  const T* Stream(uint32_t type, ULONG* size = nullptr) {
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG stream_size = 0;
    if (!MiniDumpReadDumpStream(const_cast<char*>(bytes_.data()), type, &directory, &stream,
                                &stream_size)) {
      return nullptr;
    }
    if (size) *size = stream_size;
    if (stream_size < sizeof(T)) return nullptr;
    return static_cast<const T*>(stream);
  }

 private:
  const std::string& bytes_;
};

TEST(MinidumpFileWriterWinTest, CrashedClientReadByDbghelp) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring dump_path = temp.path() + L"\\client.dmp";
  WritingDelegate delegate(dump_path);
  test::CaptureServer server(&delegate);
  ASSERT_TRUE(server.Start());

  auto child = test::SpawnCrashingClient(server.pipe_name(),
                                         {L"--threads=3", L"--annotation=ptype=test"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(60000), 0xC0000005u);

  SnapshotCounts counts = delegate.counts();
  ASSERT_TRUE(counts.written);
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(dump_path);
  ASSERT_TRUE(bytes);

  // Every directory entry is found by dbghelp at the same place.
  test::MinidumpFileView view(*bytes);
  ASSERT_EQ(view.Header()->Signature, 0x504D444Du);
  DbghelpView dbghelp(*bytes);
  for (const MinidumpDirectory& entry : view.Directory()) {
    SCOPED_TRACE(entry.StreamType);
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(MiniDumpReadDumpStream(const_cast<char*>(bytes->data()), entry.StreamType,
                                       &directory, &stream, &size));
    EXPECT_EQ(size, entry.Location.DataSize);
    EXPECT_EQ(static_cast<const char*>(stream) - bytes->data(),
              static_cast<ptrdiff_t>(entry.Location.Rva));
  }

  const auto* threads = dbghelp.Stream<MINIDUMP_THREAD_LIST>(ThreadListStream);
  ASSERT_TRUE(threads);
  EXPECT_EQ(threads->NumberOfThreads, counts.threads);
  EXPECT_GE(counts.threads, 4u);  // main and three workers at least
  size_t stacks = 0;
  for (ULONG i = 0; i < threads->NumberOfThreads; ++i) {
    if (threads->Threads[i].Stack.Memory.DataSize != 0) ++stacks;
    EXPECT_NE(threads->Threads[i].ThreadContext.DataSize, 0u);
  }
  EXPECT_EQ(stacks, counts.stacks);

  const auto* modules = dbghelp.Stream<MINIDUMP_MODULE_LIST>(ModuleListStream);
  ASSERT_TRUE(modules);
  EXPECT_EQ(modules->NumberOfModules, counts.modules);
  EXPECT_GE(counts.modules, 2u);  // the executable and ntdll at least

  const auto* exception = dbghelp.Stream<MINIDUMP_EXCEPTION_STREAM>(ExceptionStream);
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionCode, 0xC0000005u);
  EXPECT_EQ(exception->ThreadId, counts.exception_thread_id);
  EXPECT_EQ(exception->ExceptionRecord.ExceptionAddress, counts.exception_address);

  const auto* system_info = dbghelp.Stream<MINIDUMP_SYSTEM_INFO>(SystemInfoStream);
  ASSERT_TRUE(system_info);
  EXPECT_EQ(system_info->ProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(system_info->PlatformId, static_cast<ULONG32>(VER_PLATFORM_WIN32_NT));

  const auto* misc = dbghelp.Stream<MINIDUMP_MISC_INFO>(MiscInfoStream);
  ASSERT_TRUE(misc);
  EXPECT_EQ(misc->ProcessId, counts.process_id);
  EXPECT_EQ(misc->ProcessId, child->pid());

  const auto* memory = dbghelp.Stream<MINIDUMP_MEMORY_LIST>(MemoryListStream);
  ASSERT_TRUE(memory);
  EXPECT_GE(memory->NumberOfMemoryRanges, counts.stacks);

  if (counts.handles != 0) {
    const auto* handles = dbghelp.Stream<MINIDUMP_HANDLE_DATA_STREAM>(HandleDataStream);
    ASSERT_TRUE(handles);
    EXPECT_EQ(handles->NumberOfDescriptors, counts.handles);
  }
  if (counts.memory_map != 0) {
    const auto* memory_info = dbghelp.Stream<MINIDUMP_MEMORY_INFO_LIST>(MemoryInfoListStream);
    ASSERT_TRUE(memory_info);
    EXPECT_EQ(memory_info->NumberOfEntries, counts.memory_map);
  }
  if (counts.unloaded_modules != 0) {
    const auto* unloaded =
        dbghelp.Stream<MINIDUMP_UNLOADED_MODULE_LIST>(UnloadedModuleListStream);
    ASSERT_TRUE(unloaded);
    EXPECT_EQ(unloaded->NumberOfEntries, counts.unloaded_modules);
  }
  if (counts.named_threads != 0) {
    ULONG size = 0;
    const auto* names = dbghelp.Stream<uint32_t>(kMinidumpStreamTypeThreadNameList, &size);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, counts.threads);
  }

  // For the lldb check (minidump_lldb_check.sh): keep the dump and what the snapshot
  // held where the script looks for them.
  wchar_t keep[MAX_PATH];
  const DWORD keep_length =
      GetEnvironmentVariableW(L"FAULTBAY_MINIDUMP_KEEP_DUMP", keep, MAX_PATH);
  if (keep_length > 0 && keep_length < MAX_PATH) {
    const std::wstring keep_path(keep, keep_length);
    ASSERT_TRUE(CopyFileW(dump_path.c_str(), keep_path.c_str(), FALSE));
    std::string expect;
    expect += "modules=" + std::to_string(counts.modules) + "\n";
    expect += "threads=" + std::to_string(counts.threads) + "\n";
    char thread_id[32];
    snprintf(thread_id, sizeof(thread_id), "0x%llx",
             static_cast<unsigned long long>(counts.exception_thread_id));
    expect += std::string("exception_thread=") + thread_id + "\n";
    for (const std::string& name : counts.module_names) {
      const size_t slash = name.find_last_of("\\/");
      expect += "module=" + (slash == std::string::npos ? name : name.substr(slash + 1)) + "\n";
    }
    ASSERT_TRUE(kestrel_test::WriteFileBytes(keep_path + L".expect", expect));
  }
}

TEST(MinidumpFileWriterWinTest, MemoryReleasedBeforeTheWriteIsReadAtWriteTime) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring dump_path = temp.path() + L"\\client.dmp";
  WritingDelegate delegate(dump_path, /*release_first_extra_range=*/true);
  test::CaptureServer server(&delegate);
  ASSERT_TRUE(server.Start());
  auto child = test::SpawnCrashingClient(server.pipe_name(), {L"--extra-ranges"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(60000), 0xC0000005u);

  SnapshotCounts counts = delegate.counts();
  ASSERT_TRUE(counts.written);
  ASSERT_EQ(counts.extra_ranges.size(), 2u);
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(dump_path);
  ASSERT_TRUE(bytes);
  test::MinidumpFileView view(*bytes);
  EXPECT_EQ(view.Header()->Signature, 0x504D444Du);

  auto location = view.StreamLocation(kMinidumpStreamTypeMemoryList);
  ASSERT_TRUE(location);
  const auto* list = view.At<MinidumpMemoryList>(location->Rva);
  ASSERT_TRUE(list);
  const auto* descriptors =
      view.At<MinidumpMemoryDescriptor>(location->Rva + 4, list->NumberOfMemoryRanges);
  ASSERT_TRUE(descriptors);
  // Windows refuses to read released memory of another process, so the block is
  // written as filler. Wine 8 keeps released (and decommitted) pages mapped without
  // access in the client and reads them from outside as zeros, so there the writer
  // gets zeros and has no reason for filler: the same code, a different platform
  // answer. The filler itself is covered by MinidumpFileWriterTest with snapshots
  // that fail to read.
  const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (wine) RecordProperty("wine_released_memory_reads_as", "zeros");
  const struct {
    uint64_t address;
    char fill;
  } kExpected[] = {{counts.extra_ranges[0], wine ? '\0' : '\xFE'},
                   {counts.extra_ranges[1], 'B'}};
  for (const auto& expected : kExpected) {
    SCOPED_TRACE(expected.fill);
    bool found = false;
    for (uint32_t i = 0; i < list->NumberOfMemoryRanges; ++i) {
      if (descriptors[i].StartOfMemoryRange != expected.address) continue;
      found = true;
      ASSERT_EQ(descriptors[i].Memory.DataSize, test::kExtraRangeSize);
      std::optional<std::string> got = view.BytesAt(descriptors[i].Memory);
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == std::string(test::kExtraRangeSize, expected.fill))
          << "first byte " << static_cast<int>(static_cast<uint8_t>((*got)[0])) << " last "
          << static_cast<int>(static_cast<uint8_t>(got->back()));
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace faultbay
