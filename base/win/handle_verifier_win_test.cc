/*
 * Checks the handle verifier and ScopedHandle, both in normal use and when misused. The normal
 * cases run in the test process and look at the exported instance, the closing of handles and the
 * preserved last-error value. A misuse ends its process, so MisuseIsFatal starts one child per
 * case, passes the case name as an argument and compares the exit code. Most cases use a separate
 * verifier with tracking on, so the process-wide one is left alone.
 */
#include "base/win/handle_verifier_win.h"

#include <gtest/gtest.h>

#include "base/win/scoped_handle_win.h"
#include "test/child_process.h"

namespace {

using base::win::HandleVerifier;
using base::win::ScopedHandle;

TEST(HandleVerifierTest, ExportIsTheProcessVerifier) {
  auto fn = reinterpret_cast<void* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "GetHandleVerifier")));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), base::win::GetVerifier());
  EXPECT_EQ(base::win::GetVerifier()->OwningModule(), GetModuleHandleW(nullptr));
}

TEST(HandleVerifierTest, ScopedHandleClosesAndKeepsLastError) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    ScopedHandle owned(event);
    EXPECT_TRUE(owned.is_valid());
    SetLastError(77);
  }
  // Checked first, because later system calls may overwrite the last-error value.
  EXPECT_EQ(GetLastError(), 77u);
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(event, &flags));
}

TEST(HandleVerifierTest, PseudoHandlesAreEmpty) {
  // Covers zero and both ends of the empty range -12..-1.
  for (intptr_t v : {intptr_t{0}, intptr_t{-1}, intptr_t{-2}, intptr_t{-12}}) {
    SCOPED_TRACE(v);
    ScopedHandle h(reinterpret_cast<HANDLE>(v));
    EXPECT_FALSE(h.is_valid());
  }
}

TEST(HandleVerifierTest, TrackingBalancedDoesNotCrash) {
  HandleVerifier* v = base::win::CreateVerifierForTesting(true);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Only the address of this variable matters: it identifies the owner.
  int owner = 0;
  v->BeginTracking(event, &owner, nullptr, nullptr);
  v->EndTracking(event, &owner, nullptr, nullptr);
  EXPECT_TRUE(v->CloseTrackedHandle(event));
}

// Each misuse ends the child by an immediate crash.
KESTREL_CHILD_MAIN(VerifierMisuse) {
  HandleVerifier* v = base::win::CreateVerifierForTesting(true);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int owner = 0, other = 0;
  const std::wstring& what = args[0];
  if (what == L"double-close") {
    ScopedHandle a(event);
    HANDLE raw = a.get();
    a.Close();
    // When the branch ends, b closes the same value again; CloseHandle fails and the verifier
    // crashes the process.
    ScopedHandle b(raw);
  } else if (what == L"double-track") {
    v->BeginTracking(event, &owner, nullptr, nullptr);
    v->BeginTracking(event, &owner, nullptr, nullptr);
  } else if (what == L"end-untracked") {
    v->EndTracking(event, &owner, nullptr, nullptr);
  } else if (what == L"wrong-owner") {
    v->BeginTracking(event, &owner, nullptr, nullptr);
    v->EndTracking(event, &other, nullptr, nullptr);
  } else if (what == L"foreign-close") {
    v->BeginTracking(event, &owner, nullptr, nullptr);
    // No CloseTrackedHandle is running on this thread, so closing a tracked handle counts as
    // foreign.
    v->NoteHandleClosing(event, 77);
  } else if (what == L"disabled") {
    // With tracking off, the double registration, wrong owner and foreign close below are ignored.
    v->DisableTracking();
    v->BeginTracking(event, &owner, nullptr, nullptr);
    v->BeginTracking(event, &owner, nullptr, nullptr);
    v->EndTracking(event, &other, nullptr, nullptr);
    v->NoteHandleClosing(event, 77);
    return 0;
  }
  // Reached when no crash ended the child; 5 matches none of the expected exit codes.
  return 5;
}

TEST(HandleVerifierTest, MisuseIsFatal) {
  const std::pair<const wchar_t*, uint32_t> cases[] = {
      {L"double-close", 0x80000003u}, {L"double-track", 0x80000003u},
      {L"end-untracked", 0x80000003u}, {L"wrong-owner", 0x80000003u},
      {L"foreign-close", 0x80000003u}, {L"disabled", 0u},
  };
  for (const auto& [what, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(what)));
    auto child = kestrel_test::SpawnChild("VerifierMisuse", {what});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), want);
  }
}

}  // namespace
