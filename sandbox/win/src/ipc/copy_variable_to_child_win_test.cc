// CopyVariableToChild and the image-marker check against real children of the test
// executable, started suspended (they run the same image at the same address).
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"

#include <gtest/gtest.h>
#include <string.h>

#include "sandbox/win/src/target/target_variables_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

volatile uint64_t g_copy_test_value = 0;
volatile uint8_t g_copy_test_bytes[5] = {};
// Differs from the child's copy once the parent has changed its own.
volatile uint32_t g_marker_test_value = 0x51;

constexpr uint64_t kCopiedValue = 0x1122334455667788;
constexpr uint8_t kCopiedBytes[5] = {1, 2, 3, 4, 5};

KESTREL_CHILD_MAIN(CopyVariableChild) {
  if (g_copy_test_value != kCopiedValue) return 1;
  for (int i = 0; i < 5; ++i) {
    if (g_copy_test_bytes[i] != kCopiedBytes[i]) return 2;
  }
  return 0;
}

KESTREL_CHILD_MAIN(MarkerChild) { return 0; }

std::optional<kestrel_test::ChildProcess> SuspendedChild(const char* name) {
  kestrel_test::SpawnOptions options;
  options.suspended = true;
  return kestrel_test::SpawnChild(name, {}, options);
}

TEST(CopyVariableToChildTest, WritesTheChildsCopyOfAGlobal) {
  auto child = SuspendedChild("CopyVariableChild");
  ASSERT_TRUE(child);
  EXPECT_EQ(CopyVariableToChild(child->process(), &g_copy_test_value, &kCopiedValue, 8),
            kSandboxOk);
  EXPECT_EQ(CopyVariableToChild(child->process(), g_copy_test_bytes, kCopiedBytes, 5),
            kSandboxOk);
  ASSERT_NE(ResumeThread(child->thread()), static_cast<DWORD>(-1));
  EXPECT_EQ(child->WaitForExit(20000), 0u);
}

TEST(CopyVariableToChildTest, Failures) {
  auto child = SuspendedChild("CopyVariableChild");
  ASSERT_TRUE(child);
  const uint64_t value = 1;
  struct Case {
    const char* name;
    HANDLE process;
    const volatile void* address;
    SandboxResult expected;
  } cases[] = {
      {"null_handle", nullptr, &g_copy_test_value, kSandboxUnexpectedCall},
      {"invalid_handle_value", INVALID_HANDLE_VALUE, &g_copy_test_value, kSandboxUnexpectedCall},
      {"unmapped_address", child->process(), reinterpret_cast<void*>(0x10),
       kSandboxCopyVariableFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopyVariableToChild(c.process, c.address, &value, sizeof(value)), c.expected);
  }
}

TEST(CopyVariableToChildTest, EndedChildCannotBeWritten) {
  auto child = kestrel_test::SpawnChild("MarkerChild", {});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->WaitForExit(20000), 0u);
  const uint64_t value = 1;
  EXPECT_EQ(CopyVariableToChild(child->process(), &g_copy_test_value, &value, 8),
            kSandboxCopyVariableFailed);
}

// A write that stops early and still reports success.
BOOL WINAPI ShortWrite(HANDLE process, void* address, const void* data, SIZE_T size,
                       SIZE_T* written) {
  const BOOL ok = WriteProcessMemory(process, address, data, size / 2, written);
  return ok;
}

TEST(CopyVariableToChildTest, ShortWrite) {
  auto child = SuspendedChild("CopyVariableChild");
  ASSERT_TRUE(child);
  EXPECT_EQ(CopyVariableToChildWith(&ShortWrite, child->process(), &g_copy_test_value,
                                    &kCopiedValue, 8),
            kSandboxCopyVariableShortWrite);
}

TEST(ImageMarkerTest, ChildOfThisImagePasses) {
  auto child = SuspendedChild("MarkerChild");
  ASSERT_TRUE(child);
  EXPECT_EQ(CheckChildImageMarkers(child->process()), kSandboxOk);
  EXPECT_NE(g_sandbox_image_marker_a, 0u);
  EXPECT_NE(g_sandbox_image_marker_b, 0u);
  EXPECT_NE(g_sandbox_image_marker_a, g_sandbox_image_marker_b);
}

TEST(ImageMarkerTest, FailureCodes) {
  auto child = SuspendedChild("MarkerChild");
  ASSERT_TRUE(child);
  g_marker_test_value = 0x52;  // the child keeps 0x51
  const ImageMarker good{&g_sandbox_image_marker_a, g_sandbox_image_marker_a};
  struct Case {
    const char* name;
    ImageMarker first;
    ImageMarker second;
    SandboxResult expected;
  } cases[] = {
      {"both_equal", good, {&g_sandbox_image_marker_b, g_sandbox_image_marker_b}, kSandboxOk},
      {"first_differs", {&g_marker_test_value, g_marker_test_value}, good,
       kSandboxImageCheckMismatch},
      {"second_differs", good, {&g_marker_test_value, g_marker_test_value},
       kSandboxImageCheckMismatch},
      {"unmapped", {reinterpret_cast<const volatile uint32_t*>(0x1000), 0}, good,
       kSandboxImageCheckReadFailed},
      {"second_unmapped", good, {reinterpret_cast<const volatile uint32_t*>(0x1000), 0},
       kSandboxImageCheckReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckChildMarkers(child->process(), c.first, c.second), c.expected);
  }
}

// Reads that stop after two bytes: one that reports success, and one that fails as a
// read running into an unreadable page does (ERROR_PARTIAL_COPY with the bytes read).
BOOL WINAPI ShortRead(HANDLE process, const void* address, void* data, SIZE_T, SIZE_T* read) {
  return ReadProcessMemory(process, address, data, 2, read);
}
BOOL WINAPI PartialCopy(HANDLE process, const void* address, void* data, SIZE_T, SIZE_T* read) {
  ReadProcessMemory(process, address, data, 2, read);
  SetLastError(ERROR_PARTIAL_COPY);
  return FALSE;
}

TEST(ImageMarkerTest, ShortReads) {
  auto child = SuspendedChild("MarkerChild");
  ASSERT_TRUE(child);
  const ImageMarker a{&g_sandbox_image_marker_a, g_sandbox_image_marker_a};
  const ImageMarker b{&g_sandbox_image_marker_b, g_sandbox_image_marker_b};
  EXPECT_EQ(CheckChildMarkers(child->process(), a, b, &ShortRead), kSandboxImageCheckShortRead);
  EXPECT_EQ(CheckChildMarkers(child->process(), a, b, &PartialCopy),
            kSandboxImageCheckShortRead);
}

TEST(ImageMarkerTest, EndedChildCannotBeRead) {
  auto child = kestrel_test::SpawnChild("MarkerChild", {});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->WaitForExit(20000), 0u);
  EXPECT_EQ(CheckChildImageMarkers(child->process()), kSandboxImageCheckReadFailed);
}

}  // namespace
}  // namespace sandbox
