// The system-function table, resolved from ntdll's export directory, against what the
// loader's own look-up gives.
#include "sandbox/win/src/platform/system_functions_win.h"

#include <gtest/gtest.h>

#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

TEST(SystemFunctionsTest, EveryEntryIsNtdllsExport) {
  ASSERT_TRUE(ResolveSystemFunctions());
  EXPECT_EQ(g_system_functions.initialized, 1u);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  void* const* entries = &g_system_functions.NtAllocateVirtualMemory;
  for (size_t i = 0; i < kSystemFunctionCount; ++i) {
    SCOPED_TRACE(kSystemFunctionNames[i]);
    void* expected = reinterpret_cast<void*>(GetProcAddress(ntdll, kSystemFunctionNames[i]));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(entries[i], expected);
  }
  EXPECT_EQ(g_system_functions.memcpy, GetProcAddress(ntdll, "memcpy"));
  EXPECT_EQ(g_system_functions.NtWaitForSingleObject,
            GetProcAddress(ntdll, "NtWaitForSingleObject"));
  // A second call keeps the table.
  EXPECT_TRUE(ResolveSystemFunctions());
  EXPECT_EQ(entries[0], GetProcAddress(ntdll, kSystemFunctionNames[0]));
}

TEST(SystemFunctionsTest, FindExportByName) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  struct Case {
    const char* name;
    HMODULE module;
    const char* export_name;
    bool found;
  } cases[] = {
      {"first_name", ntdll, "NtAllocateVirtualMemory", true},
      {"lower_case", ntdll, "_strnicmp", true},
      {"kernel32", kernel32, "CreateEventW", true},
      {"missing", ntdll, "NtNoSuchFunction", false},
      {"prefix_of_a_name", ntdll, "NtClos", false},
      {"empty", ntdll, "", false},
      {"null_module", nullptr, "NtClose", false},
      {"null_name", ntdll, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* found = FindExportByName(c.module, c.export_name);
    EXPECT_EQ(found != nullptr, c.found);
    if (c.found) {
      EXPECT_EQ(found, reinterpret_cast<void*>(GetProcAddress(c.module, c.export_name)));
    }
  }
}

// A module that is not an image (the first page of a heap block) gives null.
TEST(SystemFunctionsTest, NotAnImage) {
  alignas(16) static uint8_t not_an_image[4096] = {'M', 'Z'};
  EXPECT_EQ(FindExportByName(reinterpret_cast<HMODULE>(not_an_image), "NtClose"), nullptr);
}

}  // namespace
}  // namespace sandbox
