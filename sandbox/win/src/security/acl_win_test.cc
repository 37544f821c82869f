// The ACL utilities on real objects: DACL edits, object labels, token-label hardening.
#include "sandbox/win/src/security/acl_win.h"

#include <gtest/gtest.h>

#include "base/win/scoped_local_memory_win.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using sandbox::test::AceRecord;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

// Checks the ACL functions from three sides: the error they return, the Windows call a
// RecordingPlatformCalls object saw, and the list or label that results. The recorder has to exist
// before the function under test runs, and its next() table lets a test replace a Windows call
// with a fake. Hardening of the process token runs in a child process, which reports through its
// exit code. Where Wine stores labels differently from Windows, the expected value depends on
// RunningUnderWine().
TEST(EditDaclTest, ModesReachWindowsAsAccessModePlusOne) {
  struct Case {
    int mode;
    uint32_t access;
    std::vector<AceRecord> expected;
  };
  // The 3 in each entry is the two inheritance flags combined, 1 | 2. Revoking from an empty ACL
  // leaves a valid ACL with no entries.
  const Case kCases[] = {
      {kDaclGrant, GENERIC_READ, {{ACCESS_ALLOWED_ACE_TYPE, 3, GENERIC_READ, "S-1-1-0"}}},
      {kDaclSet, GENERIC_ALL, {{ACCESS_ALLOWED_ACE_TYPE, 3, GENERIC_ALL, "S-1-1-0"}}},
      {kDaclDeny, 0xD013E, {{ACCESS_DENIED_ACE_TYPE, 3, 0xD013E, "S-1-1-0"}}},
      {kDaclRevoke, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    // A new recorder per row keeps the count of calls below at one.
    RecordingPlatformCalls recorder;
    ::base::win::ScopedLocalMemory<ACL> acl;
    // No DACL at all: the edit starts from an empty ACL.
    ASSERT_EQ(EditDaclKnownSid(nullptr, kKnownSidWorld, c.mode, c.access,
                               OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, &acl),
              0u);
    ASSERT_TRUE(acl.is_valid());
    EXPECT_EQ(acl.get()->AclRevision, ACL_REVISION);
    EXPECT_EQ(sandbox::test::DecodeAcl(acl.get()), c.expected);
    const auto calls = recorder.Calls("SetEntriesInAclW");
    ASSERT_EQ(calls.size(), 1u);
    // The recorded values are the number of entries and the access mode Windows received; for
    // kDaclDeny that is 1 and 3.
    EXPECT_EQ(calls[0].values, (std::vector<uint64_t>{1u, static_cast<uint64_t>(c.mode + 1)}));
  }
}

TEST(EditDaclTest, EditsOnTopOfAnExistingDaclAndRefusesUnknownSids) {
  ::base::win::ScopedLocalMemory<ACL> first;
  ASSERT_EQ(EditDaclKnownSid(nullptr, kKnownSidWorld, kDaclGrant, GENERIC_READ, 0, &first), 0u);
  ::base::win::ScopedLocalMemory<ACL> second;
  // The edit writes a new ACL and leaves `first` as it was, so it can serve again as input below.
  ASSERT_EQ(EditDacl(first.get(), *Sid::FromKnown(kKnownSidRestrictedCode), kDaclDeny,
                     GENERIC_WRITE, 0, &second),
            0u);
  // Deny entries go first (SetEntriesInAcl keeps canonical order).
  EXPECT_EQ(sandbox::test::DecodeAcl(second.get()),
            (std::vector<AceRecord>{{ACCESS_DENIED_ACE_TYPE, 0, GENERIC_WRITE, "S-1-5-12"},
                                    {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, "S-1-1-0"}}));
  ::base::win::ScopedLocalMemory<ACL> none;
  EXPECT_EQ(EditDaclKnownSid(first.get(), kKnownSidCount, kDaclGrant, 0, 0, &none),
            uint32_t{ERROR_INVALID_SID});
  // The refusal comes before any ACL is built, so the output owner stays empty.
  EXPECT_FALSE(none.is_valid());
}

TEST(LabelObjectTest, WritesOneMandatoryAceOrNothingForLevelNone) {
  struct Case {
    int label;
    uint32_t inheritance;
    const char* sid;
  };
  const Case kCases[] = {
      {kIntegrityLow, 0, "S-1-16-4096"},
      {kIntegrityUntrusted, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, "S-1-16-0"},
      {kIntegrityMediumLow, 0, "S-1-16-6144"},
      {kIntegrityNone, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "label " << c.label);
    // Each row labels a fresh, unnamed event, so no label carries over from the row before.
    base::win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.is_valid());
    RecordingPlatformCalls recorder;
    const DWORD error = LabelObject(event.get(), SE_KERNEL_OBJECT, c.inheritance, c.label);
    const auto calls = recorder.Calls("SetSecurityInfo");
    if (!c.sid) {
      EXPECT_EQ(error, 1337u);
      // The level without a label is refused before Windows is called, so the object's security is
      // not touched.
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].values,
              (std::vector<uint64_t>{SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION}));
    // The third value is the policy mask: LabelObject writes 0, so the ACE carries a level but no
    // policy bits.
    const std::vector<AceRecord> expected = {
        {SYSTEM_MANDATORY_LABEL_ACE_TYPE, static_cast<int>(c.inheritance), 0, c.sid}};
    EXPECT_EQ(calls[0].label_aces, expected);
    // Wine accepts the label and reads back an empty one.
    std::optional<std::vector<AceRecord>> read =
        sandbox::test::ReadObjectLabel(event.get(), SE_KERNEL_OBJECT);
    // An empty optional means the label could not be read, while an empty vector means it was read
    // and holds no ACE. Only the second is accepted under Wine.
    ASSERT_TRUE(read);
    if (RunningUnderWine()) {
      EXPECT_TRUE(read->empty()) << sandbox::test::PrintAces(*read);
    } else {
      EXPECT_EQ(*read, expected);
    }
  }
}

// In a child: hardens the child's own process token (as mitigation 0x400 does) and
// exits with 0x100 | the label mask read back, 0x400 when the label then reads back
// empty, or 0x200 | the error.
KESTREL_CHILD_MAIN(HardenOwnTokenLabel) {
  HANDLE raw = nullptr;
  // HardenTokenLabel needs both rights: READ_CONTROL to read the label and WRITE_OWNER to write it
  // back.
  if (!OpenProcessToken(GetCurrentProcess(), READ_CONTROL | WRITE_OWNER, &raw)) return 0x300;
  base::win::ScopedHandle token(raw);
  std::optional<std::vector<AceRecord>> before =
      sandbox::test::ReadObjectLabel(token.get(), SE_KERNEL_OBJECT);
  // The later comparison needs a label to start from, so a token without one gets its own exit
  // code.
  if (!before || before->empty()) return 0x305;
  RecordingPlatformCalls recorder;
  const DWORD error = HardenTokenLabel(token.get());
  // The error stays readable in the exit code: error 5, for example, gives 0x205.
  if (error != 0) return static_cast<int>(0x200 | error);
  const auto calls = recorder.Calls("SetSecurityInfo");
  if (calls.size() != 1 || calls[0].label_aces.size() != 1) return 0x301;
  // 6 is no-read-up (2) plus no-execute-up (4). The SID must be unchanged, since hardening adds
  // policy bits and does not move the token to another integrity level.
  if (calls[0].label_aces[0].mask != ((*before)[0].mask | 6u) ||
      calls[0].label_aces[0].sid != (*before)[0].sid) {
    return 0x304;
  }
  std::optional<std::vector<AceRecord>> after =
      sandbox::test::ReadObjectLabel(token.get(), SE_KERNEL_OBJECT);
  if (!after) return 0x302;
  if (after->empty()) return 0x400;
  if ((*after)[0].mask != calls[0].label_aces[0].mask) return 0x303;
  return static_cast<int>(0x100 | (*after)[0].mask);
}

TEST(HardenTokenLabelTest, AddsNoReadUpAndNoExecuteUpToTheProcessTokenLabel) {
  // The change stays on a process token for as long as the process lives, so a child takes it
  // instead of the test process, whose later tests would otherwise run with it.
  auto child = kestrel_test::SpawnChild("HardenOwnTokenLabel", {});
  ASSERT_TRUE(child);
  // The label with no-write-up (1), plus no-read-up and no-execute-up. Wine accepts
  // the write (the recorded label has mask 7) and afterwards the token's label reads
  // back empty.
  EXPECT_EQ(child->WaitForExit(20000), RunningUnderWine() ? 0x400u : 0x107u);
}

// Wine keeps no label on a duplicated token (the process token has one): hardening
// such a token finds nothing to harden. Windows copies the label.
TEST(HardenTokenLabelTest, DuplicatedTokenKeepsItsLabelExceptUnderWine) {
  base::win::ScopedHandle source = sandbox::test::OpenOwnProcessToken();
  HANDLE raw = nullptr;
  // TOKEN_ALL_ACCESS includes the READ_CONTROL and WRITE_OWNER rights that hardening needs on the
  // copy.
  ASSERT_TRUE(DuplicateTokenEx(source.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                               TokenPrimary, &raw));
  base::win::ScopedHandle token(raw);
  RecordingPlatformCalls recorder;
  const DWORD error = HardenTokenLabel(token.get());
  if (RunningUnderWine()) {
    EXPECT_EQ(error, uint32_t{ERROR_NOT_FOUND});
    EXPECT_TRUE(recorder.Calls("SetSecurityInfo").empty());
  } else {
    EXPECT_EQ(error, 0u);
    const auto calls = recorder.Calls("SetSecurityInfo");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].label_aces.size(), 1u);
    // Only the two added bits are compared, because this test does not read the mask the token had
    // before.
    EXPECT_EQ(calls[0].label_aces[0].mask & 6u, 6u);
  }
}

// Takes the place of GetSecurityInfo and succeeds with a null SACL. The descriptor comes from
// LocalAlloc because HardenTokenLabel takes ownership of it and releases it as local memory; a
// static or stack object would not do here.
DWORD WINAPI NoLabel(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*,
                     PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
  *sacl = nullptr;
  *sd = LocalAlloc(LPTR, sizeof(SECURITY_DESCRIPTOR));
  return ERROR_SUCCESS;
}

TEST(HardenTokenLabelTest, ATokenWithoutLabelOrUnreadableFails) {
  base::win::ScopedHandle token = sandbox::test::OpenOwnProcessToken();
  {
    RecordingPlatformCalls recorder;
    // The fake goes into the table behind the recorder, so SetSecurityInfo is still recorded and
    // the test can show that nothing was written.
    recorder.next().get_security_info = NoLabel;
    EXPECT_EQ(HardenTokenLabel(token.get()), uint32_t{ERROR_NOT_FOUND});
    EXPECT_TRUE(recorder.Calls("SetSecurityInfo").empty());
  }
  {
    RecordingPlatformCalls recorder;
    // This fake fails without setting its outputs. HardenTokenLabel starts them as null, so it has
    // no descriptor to release.
    recorder.next().get_security_info = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*,
                                           PSID*, PACL*, PACL*,
                                           PSECURITY_DESCRIPTOR*) -> DWORD {
      return ERROR_ACCESS_DENIED;
    };
    // The Windows error comes back unchanged, which keeps an unreadable label distinct from the
    // ERROR_NOT_FOUND of a missing one.
    EXPECT_EQ(HardenTokenLabel(token.get()), uint32_t{ERROR_ACCESS_DENIED});
  }
}

}  // namespace
}  // namespace sandbox
