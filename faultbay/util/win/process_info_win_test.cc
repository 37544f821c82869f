// ProcessInfo against a real child process, and the readable-range rules on tables.
#include "faultbay/util/win/process_info_win.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "faultbay/util/test/memory_test_child_win.h"
#include "test/log_capture.h"

namespace faultbay {
namespace {

using faultbay::test::MemoryTestChild;

// The child is started by this process, so its parent id must be our own. The later module checks
// also use this process as the reference for names and load addresses.
TEST(ProcessInfoTest, IdentityModulesAndMemoryMap) {
  auto child = MemoryTestChild::Start();
  ASSERT_TRUE(child);
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child->process()));
  EXPECT_EQ(info.ProcessID(), child->pid());
  EXPECT_EQ(info.ParentProcessID(), GetCurrentProcessId());
  // Initialize sets this only for a target that is not WOW64 on a system reporting AMD64, so the
  // expectation holds for an x64 build of the test.
  EXPECT_TRUE(info.Is64Bit());
  EXPECT_FALSE(info.IsWow64());
  EXPECT_NE(info.PebAddress(), 0u);
  // PebSize() is the read size of the 64-bit PEB structure and is set before the PEB is read, so
  // this pins the layout and not the success of the read.
  EXPECT_EQ(info.PebSize(), 852u);
  EXPECT_NE(info.CommandLine().find(L"memory-test-child-marker"), std::wstring::npos);

  // The first module is the executable, the same file as this one.
  ASSERT_GE(info.Modules().size(), 2u);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(_wcsicmp(info.Modules()[0].name.c_str(), self), 0);
  // This relies on Windows mapping one image file at the same base in both processes; the ntdll
  // comparison below rests on the same behaviour.
  EXPECT_EQ(info.Modules()[0].dll_base,
            reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr)));
  const auto ntdll = std::find_if(info.Modules().begin(), info.Modules().end(),
                                  [](const ProcessInfo::Module& m) {
                                    return m.name.find(L"ntdll.dll") != std::wstring::npos;
                                  });
  ASSERT_NE(ntdll, info.Modules().end());
  EXPECT_EQ(ntdll->dll_base, reinterpret_cast<uintptr_t>(GetModuleHandleW(L"ntdll.dll")));
  EXPECT_GT(ntdll->size, 0u);

  // The map covers the address space from 0 in ascending, touching regions.
  const auto& map = info.MemoryInfo();
  ASSERT_GT(map.size(), 10u);
  EXPECT_EQ(map[0].BaseAddress, 0u);
  for (size_t i = 1; i < map.size(); ++i) {
    // ReadMemoryInfo records free regions too and queries next at base plus size, so no gap may
    // appear. The binary search in GetReadableRangesOfMemoryMap depends on this ascending order.
    EXPECT_EQ(map[i].BaseAddress, map[i - 1].BaseAddress + map[i - 1].RegionSize);
  }
}

// Initialize takes the memory map once, so the child's regions must be laid out before it runs;
// later protection changes would not show up here.
TEST(ProcessInfoTest, HolesSplitReadableRanges) {
  auto child = MemoryTestChild::Start();
  ASSERT_TRUE(child);
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child->process()));
  struct Case {
    const char* region;
    uint64_t offset;
    uint64_t size;
    std::vector<ProcessAddressRange> expected;  // offsets from the region
    // Null means the whole range is readable and CheckRangeReadable must return true; otherwise
    // this text must be logged exactly once.
    const char* log;
  } cases[] = {
      {"guarded_region", 0, 3 * 4096, {{0, 4096}, {2 * 4096, 4096}}, "partially unreadable"},
      {"holed_region", 0, 3 * 4096, {{0, 4096}, {2 * 4096, 4096}}, "partially unreadable"},
      {"holed_region", 100, 200, {{100, 200}}, nullptr},
      {"holed_region", 4096, 4096, {}, "fully unreadable"},
      {"holed_region", 4000, 200, {{4000, 96}}, "partially unreadable"},
      {"guarded_region", 2 * 4096 - 16, 32, {{2 * 4096, 16}}, "partially unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " +" + std::to_string(c.offset));
    const uint64_t base = child->report().Get(c.region);
    std::vector<ProcessAddressRange> expected;
    for (const ProcessAddressRange& range : c.expected) {
      expected.push_back({base + range.base, range.size});
    }
    // Ranges are clipped to the byte, not to the page: offset 4000 with size 200 ends at 4200, but
    // the hole starts at 4096, which leaves 96 bytes.
    EXPECT_EQ(info.ReadableSubranges(base + c.offset, c.size), expected);
    // Constructed anew for each case, so that the count below covers one call only.
    kestrel_test::LogCapture log;
    EXPECT_EQ(info.CheckRangeReadable(base + c.offset, c.size), c.log == nullptr);
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1) << log.Text();
    }
  }
}

TEST(ProcessInfoTest, HandlesOfTheChild) {
  auto child = MemoryTestChild::Start();
  ASSERT_TRUE(child);
  ProcessInfo info;
  ASSERT_TRUE(info.Initialize(child->process()));
  const std::vector<ProcessInfo::Handle>& handles = info.Handles();
  ASSERT_FALSE(handles.empty());
  struct Case {
    const char* key;
    const wchar_t* type;
  } cases[] = {{"event_handle", L"Event"}, {"file_handle", L"File"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const uint32_t value = static_cast<uint32_t>(child->report().Get(c.key));
    auto it = std::find_if(handles.begin(), handles.end(),
                           [&](const ProcessInfo::Handle& h) { return h.handle == value; });
    ASSERT_NE(it, handles.end());
    // The type name and both counts come from a duplicate of the handle. If duplication fails, the
    // entry stays in the list with an empty name and zero counts, so these checks also show that
    // it worked.
    EXPECT_EQ(it->type_name, c.type);
    EXPECT_NE(it->granted_access, 0u);
    // One handle and two references have already been subtracted for the reader, so what remains
    // must include the child's own open handle.
    EXPECT_GE(it->handle_count, 1u);
    EXPECT_GE(it->pointer_count, 1u);
  }
  // Cached: the same list again.
  EXPECT_EQ(&info.Handles(), &handles);
}

TEST(ProcessInfoTest, ReadableRangesOfATable) {
  // Fills just the fields that the range function looks at; the rest stay zero.
  auto region = [](uint64_t base, uint64_t size, DWORD state, DWORD protect) {
    MEMORY_BASIC_INFORMATION64 info = {};
    info.BaseAddress = base;
    info.RegionSize = size;
    info.State = state;
    info.Protect = protect;
    return info;
  };
  const std::vector<MEMORY_BASIC_INFORMATION64> map = {
      region(0x0000, 0x10000, MEM_FREE, PAGE_NOACCESS),
      region(0x10000, 0x1000, MEM_COMMIT, PAGE_READWRITE),
      region(0x11000, 0x1000, MEM_COMMIT, PAGE_READONLY),
      region(0x12000, 0x1000, MEM_COMMIT, PAGE_NOACCESS),
      region(0x13000, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READ | PAGE_GUARD),
      region(0x14000, 0x1000, MEM_RESERVE, PAGE_READWRITE),
      region(0x15000, 0x2000, MEM_COMMIT, PAGE_EXECUTE_READWRITE),
  };
  struct Case {
    uint64_t address;
    uint64_t size;
    std::vector<ProcessAddressRange> expected;
  } cases[] = {
      {0x10800, 0x1000, {{0x10800, 0x1000}}},          // two abutting regions merge
      {0x10000, 0x7000, {{0x10000, 0x2000}, {0x15000, 0x2000}}},
      {0x12000, 0x3000, {}},                          // no access, guard, reserved
      {0x16F00, 0x1000, {{0x16F00, 0x100}}},          // runs off the end of the map
      {0x8000, 0x9000, {{0x10000, 0x1000}}},          // starts in free memory
      {0x10000, 0, {}},
      {0xFFFFFFFFFFFFF000ull, 0x2000, {}},            // wraps
  };
  // In the wrapping case the end is clamped to UINT64_MAX. The lookup then starts at the last
  // region, which ends at 0x17000, below the address, so nothing is returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(GetReadableRangesOfMemoryMap(c.address, c.size, map), c.expected);
  }
}

}  // namespace
}  // namespace faultbay
