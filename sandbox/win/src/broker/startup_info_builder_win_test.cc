// The start-up information of a target: which attributes are written, in which order,
// with which values (recorded at the platform seam), and what the STARTUPINFOEXW and
// the creation flags end up holding.
#include "sandbox/win/src/broker/startup_info_builder_win.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/mitigations/process_mitigations_win.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using sandbox::test::RecordedCall;
using sandbox::test::RecordingPlatformCalls;

// The platform supports every creation mitigation (Wine's mask reads back empty).
BOOL WINAPI SupportEverything(HANDLE, PROCESS_MITIGATION_POLICY policy, PVOID buffer,
                              SIZE_T size) {
  // Only the query for the supported-options mask is answered; a query for another policy fails.
  if (policy != ProcessMitigationOptionsMask) return FALSE;
  // Sets every bit for whatever size the caller asks, so no mitigation is filtered out as
  // unsupported.
  memset(buffer, 0xFF, size);
  return TRUE;
}

// Systems before Windows 10 refuse the component filter as unknown.
BOOL WINAPI NoComponentFilter(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                              DWORD_PTR attribute, PVOID value, SIZE_T size, PVOID previous,
                              PSIZE_T returned) {
  // The filter is refused before the real call sees it; the other attributes go through unchanged,
  // so the list stays usable.
  if (attribute == kAttributeComponentFilter) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return UpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned);
}

// Wine's UpdateProcThreadAttribute refuses the app-container attributes with
// ERROR_NOT_SUPPORTED (Windows 8 and later take them); the list here only has to carry
// them to the recorded call.
BOOL WINAPI TakeAppContainerAttributes(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                       DWORD_PTR attribute, PVOID value, SIZE_T size,
                                       PVOID previous, PSIZE_T returned) {
  // The real call goes first, so where the system accepts the attribute the list really holds it.
  if (UpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned)) {
    return TRUE;
  }
  // Only this one error on these two attributes is turned into success; a bad size or a full list
  // still fails the build.
  return (attribute == kAttributeSecurityCapabilities ||
          attribute == kAttributeAllApplicationPackagesPolicy) &&
         GetLastError() == ERROR_NOT_SUPPORTED;
}

// Makes exactly one attribute fail, with an error code the test can recognise afterwards.
BOOL WINAPI RefuseHandleList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                             DWORD_PTR attribute, PVOID value, SIZE_T size, PVOID previous,
                             PSIZE_T returned) {
  if (attribute == kAttributeHandleList) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return UpdateProcThreadAttribute(list, flags, attribute, value, size, previous, returned);
}

// Puts a recorder in front of the platform calls. Tests replace the functions behind it through
// next() and read back what the builder passed to UpdateProcThreadAttribute, so the opaque
// attribute list never has to be decoded.
class StartupInfoBuilderTest : public testing::Test {
 protected:
  // The defaults are version 14, which is above 7 and so allows the child-process restriction,
  // with all mitigations supported and the app-container attributes accepted. The mitigation state
  // is reset here and in TearDown to keep tests independent of their order.
  void SetUp() override {
    ResetMitigationStateForTesting();
    recorder_.next().windows_version = [] { return 14; };
    recorder_.next().get_process_mitigation_policy = SupportEverything;
    recorder_.next().update_proc_thread_attribute = TakeAppContainerAttributes;
  }
  void TearDown() override { ResetMitigationStateForTesting(); }

  // {attribute, size, first 8 bytes} of each UpdateProcThreadAttribute, in order.
  std::vector<std::vector<uint64_t>> Attributes() const {
    std::vector<std::vector<uint64_t>> out;
    // Refused calls are in the record as well, so this shows what was attempted, not only what was
    // accepted.
    for (const RecordedCall& call : recorder_.Calls("UpdateProcThreadAttribute")) {
      out.push_back(call.values);
    }
    return out;
  }

  // An unnamed manual-reset event is a cheap way to get a real handle, with a value distinct from
  // the other open ones.
  static ScopedHandle Event() { return ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

  RecordingPlatformCalls recorder_;
};

// With job level 2 and everything else at its default, the count is 0 and WriteAttributes returns
// before it creates a list.
TEST_F(StartupInfoBuilderTest, NothingToSetWritesNoAttributeList) {
  StartupInfoInputs inputs;
  inputs.job_level = 2;  // no child-process restriction
  StartupInfoBuilder builder;
  ASSERT_TRUE(builder.Build(inputs));
  EXPECT_EQ(builder.attribute_count(), 0);
  EXPECT_TRUE(Attributes().empty());
  const STARTUPINFOEXW& info = builder.startup_info_ex();
  // The size is that of the extended structure even when no list is attached, because the
  // constructor sets it.
  EXPECT_EQ(info.StartupInfo.cb, 112u);
  EXPECT_EQ(info.StartupInfo.dwFlags, static_cast<DWORD>(STARTF_FORCEOFFFEEDBACK));
  EXPECT_EQ(info.StartupInfo.lpDesktop, nullptr);
  EXPECT_EQ(info.lpAttributeList, nullptr);
  EXPECT_EQ(builder.creation_flags(), 0x40Cu);
  EXPECT_EQ(builder.environment(), nullptr);
  EXPECT_FALSE(builder.inherit_handles());
}

// Each row sets some inputs and names the attributes expected in writing order, which is not
// numeric order: the full row goes from 0x20007 and 0x2001A through 0x2000E and 0x20002 to
// 0x2000D, 0x20009 and 0x2000F.
TEST_F(StartupInfoBuilderTest, AttributesInOrderAndExactlyAsManyAsSet) {
  ScopedHandle out = Event();
  ScopedHandle shared = Event();
  ScopedHandle dll = Event();
  ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(out.is_valid() && shared.is_valid() && dll.is_valid() && job.is_valid());

  // Both containers share one SID and both enable the low-privilege setting, so the lowbox row
  // shows that the container type alone suppresses 0x20009 and 0x2000F.
  Sid container = *SidFromString(L"S-1-15-2-1-2-3-4-5-6-7");
  AppContainer derived(L"quasar.test", container, kAppContainerDerived);
  derived.SetEnableLowPrivilegeAppContainer(true);
  AppContainer lowbox(L"lowbox", container, kAppContainerLowbox);
  lowbox.SetEnableLowPrivilegeAppContainer(true);

  const uint64_t aslr = kMitigationBottomUpAslr;
  // The lower end of the pseudo handle range that AddInheritable skips; INVALID_HANDLE_VALUE,
  // which is -1, covers the upper end.
  const HANDLE kPseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-12));
  struct Case {
    const char* what;
    int version;
    int job_level;
    uint64_t mitigations;
    bool handles;
    const AppContainer* container;
    bool with_job;
    std::vector<uint64_t> expected;  // attribute numbers in order
  };
  const Case kCases[] = {
      {"mitigations only", 14, 2, aslr, false, nullptr, false, {0x20007}},
      {"component filter alone", 14, 2, kMitigationKtmComponent, false, nullptr, false,
       {0x2001A}},
      {"job level 0 restricts children", 14, 0, 0, false, nullptr, false, {0x2000E}},
      {"job level 1 restricts children", 14, 1, 0, false, nullptr, false, {0x2000E}},
      {"version 7 never restricts", 7, 0, 0, false, nullptr, false, {}},
      {"everything",
       14,
       0,
       aslr | kMitigationKtmComponent,
       true,
       &derived,
       true,
       {0x20007, 0x2001A, 0x2000E, 0x20002, 0x2000D, 0x20009, 0x2000F}},
      {"lowbox adds no capabilities", 14, 2, 0, false, &lowbox, true, {0x2000D}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Without this, Attributes() would also return the calls of the earlier rows.
    recorder_.Clear();
    // Set again on each pass, since the row for version 7 replaces it in a recorder that all rows
    // share.
    recorder_.next().windows_version = [] { return 14; };
    if (c.version == 7) recorder_.next().windows_version = [] { return 7; };
    StartupInfoInputs inputs;
    inputs.job_level = c.job_level;
    inputs.mitigations = c.mitigations;
    inputs.app_container = c.container;
    if (c.with_job) inputs.job = job.get();
    if (c.handles) {
      // The same handle serves both streams, so the second AddInheritable call already meets a
      // duplicate.
      inputs.stdout_handle = out.get();
      inputs.stderr_handle = out.get();
      // Traced through Build: out is added for stdout and skipped for stderr, shared is added,
      // null, -1 and -12 are dropped, and the second shared and out are duplicates. The DLL
      // handles then add dll and skip shared, leaving out, shared, dll.
      inputs.shared_handles = {shared.get(), nullptr, INVALID_HANDLE_VALUE, kPseudo,
                               shared.get(), out.get()};
      inputs.extra_dll_handles = {dll.get(), shared.get()};
    }
    StartupInfoBuilder builder;
    ASSERT_TRUE(builder.Build(inputs));
    std::vector<uint64_t> numbers;
    for (const auto& a : Attributes()) numbers.push_back(a[0]);
    EXPECT_EQ(numbers, c.expected);
    // The count is compared with the recorded calls, so an attribute that is counted but not
    // written, or the reverse, shows up here.
    EXPECT_EQ(builder.attribute_count(), static_cast<int>(c.expected.size()));
    // The two values differ by 0x80000, EXTENDED_STARTUPINFO_PRESENT, which may be set only when a
    // list is attached.
    EXPECT_EQ(builder.creation_flags(), c.expected.empty() ? 0x40Cu : 0x8040Cu);
    EXPECT_EQ(builder.startup_info_ex().lpAttributeList == nullptr, c.expected.empty());
    for (const auto& a : Attributes()) {
      switch (a[0]) {
        case 0x2001A:
          EXPECT_EQ(a[1], 4u);
          EXPECT_EQ(a[2], 1u);
          break;
        case 0x2000E:
        case 0x2000F:
          EXPECT_EQ(a[1], 4u);
          EXPECT_EQ(a[2], 1u);
          break;
        case 0x20002:
          // Deduplicated, in order, without null and pseudo handles.
          EXPECT_EQ(a[1], 3 * sizeof(HANDLE));
          // Only the start of the value is recorded, so this sees the first handle; the full order
          // is compared further down.
          EXPECT_EQ(a[2], reinterpret_cast<uint64_t>(out.get()));
          break;
        case 0x2000D:
          // The size of one handle means the list names a single job.
          EXPECT_EQ(a[1], sizeof(HANDLE));
          EXPECT_EQ(a[2], reinterpret_cast<uint64_t>(job.get()));
          break;
        case 0x20009:
          // Two pointers and two 32-bit fields: 8 + 8 + 4 + 4.
          EXPECT_EQ(a[1], 24u);
          break;
      }
    }
    if (c.handles) {
      const std::vector<HANDLE> expected = {out.get(), shared.get(), dll.get()};
      EXPECT_EQ(builder.inherited_handles(), expected);
      const STARTUPINFOW& info = builder.startup_info_ex().StartupInfo;
      EXPECT_EQ(info.dwFlags, static_cast<DWORD>(STARTF_FORCEOFFFEEDBACK | STARTF_USESTDHANDLES));
      // Standard input is null on purpose while STARTF_USESTDHANDLES is set: the target gets the
      // output handles but no input.
      EXPECT_EQ(info.hStdInput, nullptr);
      EXPECT_EQ(info.hStdOutput, out.get());
      EXPECT_EQ(info.hStdError, out.get());
      EXPECT_TRUE(builder.inherit_handles());
    } else {
      // Without a handle list inheritance must stay off, since otherwise every inheritable handle
      // of the broker would reach the target.
      EXPECT_FALSE(builder.inherit_handles());
      EXPECT_EQ(builder.startup_info_ex().StartupInfo.dwFlags,
                static_cast<DWORD>(STARTF_FORCEOFFFEEDBACK));
    }
  }
}

// Job level 2 adds no restriction, so the mitigation words are the only attribute to look at.
TEST_F(StartupInfoBuilderTest, MitigationWordsAndDesktopName) {
  StartupInfoInputs inputs;
  inputs.job_level = 2;
  inputs.mitigations = kMitigationBottomUpAslr;
  inputs.desktop_name = L"Service-0x0-0$\\sbox_alternate_desktop_0x1";
  StartupInfoBuilder builder;
  ASSERT_TRUE(builder.Build(inputs));
  // The expected words come from the same conversion the builder uses, so this checks that they
  // reach the call intact, not that the conversion is right.
  const CreationMitigations expected = ConvertForCreation(kMitigationBottomUpAslr);
  const auto attributes = Attributes();
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0][1], expected.size);
  EXPECT_EQ(attributes[0][2], expected.word1);
  ASSERT_NE(builder.startup_info_ex().StartupInfo.lpDesktop, nullptr);
  // Compares the text, not the pointer, because the builder points at its own copy of the name.
  EXPECT_STREQ(builder.startup_info_ex().StartupInfo.lpDesktop, inputs.desktop_name.c_str());
}

// Job level 0 adds a second attribute after the filter, which shows that the build carries on past
// the refusal. The count is 2 although the list accepted only one.
TEST_F(StartupInfoBuilderTest, UnsupportedComponentFilterCountsAsWritten) {
  recorder_.next().update_proc_thread_attribute = NoComponentFilter;
  StartupInfoInputs inputs;
  inputs.job_level = 0;
  inputs.mitigations = kMitigationKtmComponent;
  StartupInfoBuilder builder;
  ASSERT_TRUE(builder.Build(inputs));
  EXPECT_EQ(builder.attribute_count(), 2);
  std::vector<uint64_t> numbers;
  for (const auto& a : Attributes()) numbers.push_back(a[0]);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{0x2001A, 0x2000E}));
}

// The shared handle makes the handle list the only attribute, so its refusal is the only thing
// that can fail here.
TEST_F(StartupInfoBuilderTest, RefusedAttributeFailsTheBuildWithItsError) {
  recorder_.next().update_proc_thread_attribute = RefuseHandleList;
  ScopedHandle shared = Event();
  StartupInfoInputs inputs;
  inputs.job_level = 2;
  inputs.shared_handles = {shared.get()};
  StartupInfoBuilder builder;
  // Cleared first, so that an error left by earlier calls cannot satisfy the check below.
  SetLastError(0);
  EXPECT_FALSE(builder.Build(inputs));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Sets one variable that the filter keeps and one that it drops, then reads the resulting block.
TEST_F(StartupInfoBuilderTest, FilteredEnvironmentIsTheCurrentOneFiltered) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", L"C:\\kestrel-tmp"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"KESTREL_NOT_KEPT", L"1"));
  StartupInfoInputs inputs;
  inputs.job_level = 2;
  inputs.filter_environment = true;
  StartupInfoBuilder builder;
  ASSERT_TRUE(builder.Build(inputs));
  // Removed again so later tests do not see it. The block was copied during Build, so this cannot
  // hide an entry that the filter wrongly kept.
  SetEnvironmentVariableW(L"KESTREL_NOT_KEPT", nullptr);
  const wchar_t* block = static_cast<const wchar_t*>(builder.environment());
  ASSERT_NE(block, nullptr);
  std::vector<std::wstring> entries;
  // The block is a run of null-terminated strings closed by an empty one; adding the length plus 1
  // steps over each terminator.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
  EXPECT_NE(std::find(entries.begin(), entries.end(), L"TMP=C:\\kestrel-tmp"), entries.end());
  for (const std::wstring& e : entries) {
    EXPECT_EQ(e.find(L"KESTREL_NOT_KEPT"), std::wstring::npos) << std::string(e.begin(), e.end());
  }
}

// Tries both sides of the precondition with CSRSS disconnected: level 0 builds, level 1 ends the
// process.
TEST_F(StartupInfoBuilderTest, AppContainerWithoutCsrssNeedsTheLockdownToken) {
  Sid container = *SidFromString(L"S-1-15-2-1-2-3-4-5-6-7");
  AppContainer derived(L"quasar.test", container, kAppContainerDerived);
  StartupInfoInputs inputs;
  inputs.job_level = 2;
  inputs.app_container = &derived;
  inputs.csrss_connected = false;
  inputs.lockdown_level = 0;
  {
    StartupInfoBuilder builder;
    EXPECT_TRUE(builder.Build(inputs));
  }
  inputs.lockdown_level = 1;
  // The statement runs in a child process, so the failed check does not end the test run. The
  // empty pattern accepts whatever message is printed.
  EXPECT_DEATH(
      {
        StartupInfoBuilder builder;
        (void)builder.Build(inputs);
      },
      "");
}

}  // namespace
}  // namespace sandbox
