// App containers. Wine has none of the app-container functions: the tests run the code
// once with them missing (as on Wine, whatever the system) and once with stand-ins
// supplied through the platform seam, on real folders, a real named mutex and real
// access checks. The Windows version value comes through the seam too (these tests do
// not depend on the executable's manifest).
#include "sandbox/win/src/security/app_container_win.h"

#include <gtest/gtest.h>

#include <thread>

#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/known_capabilities.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using sandbox::test::AceRecord;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

// A failure HRESULT, so SUCCEEDED is false for it. The Wine checks expect the real look-ups to
// return this same value.
constexpr HRESULT kMissing = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);

// The two values lie on either side of the supported limit: 12 is the highest value answered with
// kSandboxUnsupported, and 14 gets past that check.
int Version14() { return 14; }
int Version12() { return 12; }

// Stand-ins with the behaviour of a system that lacks the functions.
HRESULT WINAPI MissingDerive(PCWSTR, PSID*) { return kMissing; }
// Sets the last error as well as returning FALSE, because CreateAppContainerTokenFor promises its
// callers that the last error is kept on failure.
BOOL WINAPI MissingToken(HANDLE, PSECURITY_CAPABILITIES, PHANDLE) {
  SetLastError(ERROR_PROC_NOT_FOUND);
  return FALSE;
}

// Stand-ins with the behaviour of a system that has them.
HRESULT g_register_result = S_OK;
bool g_mutex_held_elsewhere = false;
// The path StandInFolderPath reports as the local application data folder. A test sets it before
// making a profile, so that the package folders land in its temporary directory.
std::wstring g_folder;

// Ignores the package name: every profile gets S-1-15-2-11-22-33-44-55-66-77, that is authority 15
// and eight sub-authorities of which the first is 2. The SID comes from AllocateAndInitializeSid,
// whose counterpart is FreeSid.
HRESULT WINAPI StandInDerive(PCWSTR, PSID* sid) {
  SID_IDENTIFIER_AUTHORITY package = {{0, 0, 0, 0, 0, 15}};
  return AllocateAndInitializeSid(&package, 8, 2, 11, 22, 33, 44, 55, 66, 77, sid)
             ? S_OK
             : E_FAIL;
}

// Checks the lock from inside the registration call, the moment at which it has to be held, and
// then returns whatever result the test chose.
HRESULT WINAPI StandInRegister(PSID, PCWSTR, PCWSTR) {
  // The profile lock is held while registering: another thread cannot take it.
  base::win::ScopedHandle mutex(OpenMutexW(SYNCHRONIZE, FALSE, kAppContainerProfileMutexName));
  // Cleared first, so that a true left by an earlier registration cannot pass for this one when
  // the mutex cannot be opened.
  g_mutex_held_elsewhere = false;
  if (mutex.is_valid()) {
    // The probe needs a second thread: a Windows mutex is recursive, so a wait on the thread that
    // owns it succeeds at once. With a timeout of 0 the wait never blocks, and WAIT_TIMEOUT means
    // that another thread is the owner.
    std::thread other([&] {
      g_mutex_held_elsewhere = WaitForSingleObject(mutex.get(), 0) == WAIT_TIMEOUT;
    });
    // The thread uses the mutex handle by reference, so it has to end before the handle goes out
    // of scope; joining also makes the flag ready to read.
    other.join();
  }
  return g_register_result;
}

HRESULT WINAPI StandInUnregister(PSID) { return S_OK; }

// The caller's buffer holds MAX_PATH (260) characters with the terminator, so the longest folder
// that fits has 259. Any folder other than the local application data one is refused, which makes
// a request for the wrong folder fail the profile.
HRESULT WINAPI StandInFolderPath(HWND, int folder, HANDLE, DWORD, LPWSTR path) {
  if (folder != CSIDL_LOCAL_APPDATA || g_folder.size() >= MAX_PATH) return E_INVALIDARG;
  wcscpy(path, g_folder.c_str());
  return S_OK;
}

// Keeps the memory contract of the system's derivation: both arrays and each SID in them are
// separate LocalAlloc blocks that the caller releases with LocalFree.
BOOL WINAPI StandInCapability(LPCWSTR name, PSID** group_sids, DWORD* group_count, PSID** sids,
                              DWORD* count) {
  // One group SID and one capability SID whose last part is the name's length.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY package = {{0, 0, 0, 0, 0, 15}};
  PSID group = nullptr;
  PSID capability = nullptr;
  AllocateAndInitializeSid(&nt, 2, 32, 1000, 0, 0, 0, 0, 0, 0, &group);
  // Using the length makes the results predictable and distinct for the names tested:
  // "INTERNETCLIENT" has 14 letters and gives S-1-15-3-1024-14.
  AllocateAndInitializeSid(&package, 3, 3, 1024, static_cast<DWORD>(wcslen(name)), 0, 0, 0, 0, 0,
                           &capability);
  // AllocateAndInitializeSid memory must go back through FreeSid, whereas the caller uses
  // LocalFree, so each SID is moved into a LocalAlloc block and the first one freed here.
  auto copy = [](PSID sid) {
    const DWORD length = GetLengthSid(sid);
    PSID local = LocalAlloc(LPTR, length);
    CopySid(length, local, sid);
    FreeSid(sid);
    return local;
  };
  *group_sids = static_cast<PSID*>(LocalAlloc(LPTR, sizeof(PSID)));
  (*group_sids)[0] = copy(group);
  *group_count = 1;
  *sids = static_cast<PSID*>(LocalAlloc(LPTR, sizeof(PSID)));
  (*sids)[0] = copy(capability);
  *count = 1;
  return TRUE;
}

// Ignores the capabilities and returns a primary duplicate of the given token, which is not an
// app-container token. Access checks made with it therefore show the rights of the token passed
// in. The caller owns the new handle.
BOOL WINAPI CopyAsAppContainerToken(HANDLE token, PSECURITY_CAPABILITIES, PHANDLE out) {
  return DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                          out);
}

void InstallStandIns(PlatformCalls* calls) {
  calls->windows_version = Version14;
  calls->derive_app_container_sid = StandInDerive;
  calls->app_container_register_sid = StandInRegister;
  calls->app_container_unregister_sid = StandInUnregister;
  calls->get_folder_path = StandInFolderPath;
  calls->derive_capability_sids = StandInCapability;
  calls->create_app_container_token = CopyAsAppContainerToken;
}

bool IsDirectory(const std::wstring& path) {
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so a missing path would
  // count as a directory if it were not ruled out first.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(AppContainerTest, SystemWithoutTheFunctions) {
  // The real look-ups: Wine has none of these functions.
  if (RunningUnderWine()) {
    // Limited to Wine because a Windows system that has these functions would really run them, and
    // the derivation would succeed.
    PSID sid = nullptr;
    EXPECT_EQ(RealPlatformCalls().derive_app_container_sid(L"quasar.test", &sid), kMissing);
    EXPECT_EQ(RealPlatformCalls().app_container_register_sid(nullptr, L"", L""), kMissing);
    HANDLE token = nullptr;
    EXPECT_FALSE(RealPlatformCalls().create_app_container_token(nullptr, nullptr, &token));
    EXPECT_EQ(GetLastError(), uint32_t{ERROR_PROC_NOT_FOUND});
  }
  struct Case {
    const char* name;
    int (*version)();
    int profile_result;
    const wchar_t* lowbox_sid;
    int lowbox_result;
  };
  // The last row shows that the version is checked before the SID: S-1-15-2-1 is well formed, yet
  // both operations answer kSandboxUnsupported.
  const Case kCases[] = {
      {"version 14, valid lowbox", Version14, kSandboxAppContainerProfileFailed,
       L"S-1-15-2-1-2-3-4-5-6-7", kSandboxOk},
      {"version 14, invalid lowbox", Version14, kSandboxAppContainerProfileFailed, L"S-1-15-x",
       kSandboxInvalidLowboxSid},
      {"version 14, empty lowbox", Version14, kSandboxAppContainerProfileFailed, L"",
       kSandboxInvalidLowboxSid},
      {"version 12", Version12, kSandboxUnsupported, L"S-1-15-2-1", kSandboxUnsupported},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlatformCalls recorder;
    recorder.next().windows_version = c.version;
    recorder.next().derive_app_container_sid = MissingDerive;
    recorder.next().create_app_container_token = MissingToken;
    std::unique_ptr<AppContainer> container;
    EXPECT_EQ(MakeProfileAppContainer(L"quasar.test", &container), c.profile_result);
    EXPECT_FALSE(container);
    // The SID is derived before anything is registered, so a failed derivation leaves no profile
    // behind to undo.
    EXPECT_TRUE(recorder.Calls("AppContainerRegisterSid").empty());
    // A lowbox container needs only its SID string parsed, not the derivation, which is why it can
    // succeed in the row where the profile has just failed.
    EXPECT_EQ(MakeLowboxAppContainer(c.lowbox_sid, &container), c.lowbox_result);
    if (c.lowbox_result == kSandboxOk) {
      ASSERT_TRUE(container);
      EXPECT_EQ(container->GetAppContainerType(), kAppContainerLowbox);
      EXPECT_EQ(container->package_name(), L"lowbox");
      EXPECT_EQ(container->container_sid().ToString(), "S-1-15-2-1-2-3-4-5-6-7");
      // Without the token function no access can be checked.
      EXPECT_FALSE(container->CheckContainerAccess(kestrel_test::SelfPath(), 0, GENERIC_READ).ok);
    } else {
      EXPECT_FALSE(container);
    }
  }
}

TEST(AppContainerTest, RegistersAProfileWithItsFolders) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  g_folder = dir.path();
  g_register_result = S_OK;
  RecordingPlatformCalls recorder;
  InstallStandIns(&recorder.next());
  std::unique_ptr<AppContainer> container;
  ASSERT_EQ(MakeProfileAppContainer(L"quasar.test.renderer", &container), kSandboxOk);
  ASSERT_TRUE(container);
  EXPECT_EQ(container->GetAppContainerType(), kAppContainerDerived);
  EXPECT_EQ(container->package_name(), L"quasar.test.renderer");
  const std::string sid = "S-1-15-2-11-22-33-44-55-66-77";
  EXPECT_EQ(container->container_sid().ToString(), sid);

  const auto registered = recorder.Calls("AppContainerRegisterSid");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].sids, std::vector<std::string>{sid});
  // The recorder joins the package name and the display name with "|"; the second part is
  // kAppContainerDisplayName.
  EXPECT_EQ(registered[0].text, L"quasar.test.renderer|Quasar Sandbox");
  EXPECT_TRUE(g_mutex_held_elsewhere) << "registration runs under the named profile lock";

  const std::wstring ac = dir.path() + L"\\Packages\\quasar.test.renderer\\AC";
  EXPECT_TRUE(IsDirectory(ac));
  EXPECT_TRUE(IsDirectory(ac + L"\\Temp"));
  // "AC": a low label inherited by objects and containers, then full access for the
  // container with the same inheritance.
  const auto set = recorder.Calls("SetSecurityInfo");
  // Two calls in all: "Temp" gets none of its own.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].values, (std::vector<uint64_t>{SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION}));
  EXPECT_EQ(set[0].label_aces,
            (std::vector<AceRecord>{{SYSTEM_MANDATORY_LABEL_ACE_TYPE, 3, 0, "S-1-16-4096"}}));
  EXPECT_EQ(set[1].values, (std::vector<uint64_t>{SE_FILE_OBJECT, DACL_SECURITY_INFORMATION}));
  // Flags 3 is OBJECT_INHERIT_ACE (1) with CONTAINER_INHERIT_ACE (2), and 0x1F01FF is
  // FILE_ALL_ACCESS. The entry is searched for, not compared with the whole list, since the DACL
  // may hold others.
  const AceRecord grant = {ACCESS_ALLOWED_ACE_TYPE, 3, 0x1F01FF, sid};
  EXPECT_NE(std::find(set[1].aces.begin(), set[1].aces.end(), grant), set[1].aces.end())
      << sandbox::test::PrintAces(set[1].aces);
  EXPECT_TRUE(recorder.Calls("AppContainerUnregisterSid").empty());
  {
    // A directory can only be opened with FILE_FLAG_BACKUP_SEMANTICS, and READ_CONTROL is enough
    // to read both the DACL and the label. The block closes the handle before the lock is
    // examined.
    base::win::ScopedHandle folder(CreateFileW(ac.c_str(), READ_CONTROL, FILE_SHARE_READ |
                                               FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(folder.is_valid());
    auto dacl = sandbox::test::ReadObjectDacl(folder.get(), SE_FILE_OBJECT);
    auto label = sandbox::test::ReadObjectLabel(folder.get(), SE_FILE_OBJECT);
    ASSERT_TRUE(dacl && label);
    const bool granted = std::find(dacl->begin(), dacl->end(), grant) != dacl->end();
    if (RunningUnderWine()) {
      // Wine keeps file DACLs as Unix mode bits (the DACL read back is made from them,
      // without the container's entry) and keeps no file labels.
      EXPECT_FALSE(granted) << sandbox::test::PrintAces(*dacl);
      EXPECT_TRUE(label->empty());
    } else {
      EXPECT_TRUE(granted) << sandbox::test::PrintAces(*dacl);
      EXPECT_EQ(*label, set[0].label_aces);
    }
  }
  // The lock is free again: another thread gets it. (A hold left on this thread would
  // keep it from that one, while this thread's own wait would succeed anyway; a parallel
  // test process that takes the same named lock only delays it.)
  DWORD wait = WAIT_FAILED;
  std::thread([&wait] {
    // SYNCHRONIZE is needed for the wait and MUTEX_MODIFY_STATE for ReleaseMutex.
    base::win::ScopedHandle mutex(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                                             kAppContainerProfileMutexName));
    if (!mutex.is_valid()) {
      wait = WAIT_OBJECT_0;  // nobody holds a lock that no longer exists
      return;
    }
    wait = WaitForSingleObject(mutex.get(), 10000);
    // An abandoned mutex also passes to the waiter, so it is released too, but the check below
    // accepts only WAIT_OBJECT_0: a lock whose owner thread ended without releasing it fails the
    // test.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex.get());
  }).join();
  EXPECT_EQ(wait, WAIT_OBJECT_0);
}

TEST(AppContainerTest, ExistingProfileAndFailures) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  // A file where the "Packages" folder would go: folder creation fails.
  ASSERT_TRUE(kestrel_test::WriteFileBytes(dir.path() + L"\\Packages", "x"));
  struct Case {
    const char* name;
    HRESULT register_result;
    int result;
    // True when the folder step is reached, not when it succeeds: it is checked against the number
    // of folder look-ups. In the third row the look-up works and creating "Packages" then fails.
    bool folders_made;
    bool unregistered;
  };
  // ERROR_ALREADY_EXISTS arrives as a failing HRESULT but still yields a container. Only the last
  // row unregisters, because only there did this call create the profile.
  const Case kCases[] = {
      {"profile exists: folders untouched", HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), kSandboxOk,
       false, false},
      {"registration fails", E_ACCESSDENIED, kSandboxAppContainerProfileFailed, false, false},
      {"folders fail: registration undone", S_OK, kSandboxAppContainerProfileFailed, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_folder = dir.path();
    g_register_result = c.register_result;
    RecordingPlatformCalls recorder;
    InstallStandIns(&recorder.next());
    std::unique_ptr<AppContainer> container;
    EXPECT_EQ(MakeProfileAppContainer(L"quasar.test.gpu", &container), c.result);
    EXPECT_EQ(container != nullptr, c.result == kSandboxOk);
    EXPECT_EQ(recorder.Calls("SHGetFolderPathW").size(), c.folders_made ? 1u : 0u);
    EXPECT_EQ(recorder.Calls("AppContainerUnregisterSid").size(), c.unregistered ? 1u : 0u);
  }
  // The global outlives the test, so the last row's value is not left to chance for later ones.
  g_register_result = S_OK;
}

TEST(AppContainerTest, Capabilities) {
  RecordingPlatformCalls recorder;
  InstallStandIns(&recorder.next());
  AppContainer container(L"quasar.test", *SidFromString(L"S-1-15-2-5-5"), kAppContainerDerived);
  EXPECT_TRUE(container.AddCapability(kCapabilityInternetClient));
  EXPECT_TRUE(container.AddCapability(kCapabilityContacts));
  // The count is one past the last valid number. It is refused before any derivation, so it adds
  // no entry to the four recorded calls below.
  EXPECT_FALSE(container.AddCapability(kKnownCapabilityCount));
  EXPECT_TRUE(container.AddCapabilityByName(L"lpacCom"));
  EXPECT_TRUE(container.AddCapabilitySidString(L"S-1-15-3-1"));
  EXPECT_FALSE(container.AddCapabilitySidString(L"S-1-15-3-x"));
  EXPECT_TRUE(container.AddImpersonationCapability(kCapabilityPicturesLibrary));
  EXPECT_TRUE(container.AddImpersonationCapabilitySidString(L"S-1-15-3-8"));
  const auto derived = recorder.Calls("DeriveCapabilitySidsFromName");
  // Capabilities given by number or name are derived, those given as SID strings are only parsed:
  // three plus one impersonation capability make four.
  ASSERT_EQ(derived.size(), 4u);
  EXPECT_EQ(derived[0].text, L"INTERNETCLIENT");
  EXPECT_EQ(derived[1].text, L"CONTACTS");
  EXPECT_EQ(derived[2].text, L"lpacCom");
  EXPECT_EQ(derived[3].text, L"PICTURESLIBRARY");
  std::vector<std::string> capabilities;
  for (const Sid& s : container.capabilities()) capabilities.push_back(s.ToString());
  // Order of adding is kept, and the refused ones leave no gap. The last parts 14, 8 and 7 are the
  // lengths of INTERNETCLIENT, CONTACTS and lpacCom; the raw SID follows unchanged.
  EXPECT_EQ(capabilities, (std::vector<std::string>{"S-1-15-3-1024-14", "S-1-15-3-1024-8",
                                                    "S-1-15-3-1024-7", "S-1-15-3-1"}));
  ASSERT_EQ(container.impersonation_capabilities().size(), 2u);

  // The structure points into the record's own array and at the container's SID, so both the
  // record and the container have to outlive its use.
  const SecurityCapabilitiesRecord record = container.MakeSecurityCapabilities(false);
  EXPECT_EQ(record.capabilities.CapabilityCount, 4u);
  EXPECT_EQ(sandbox::test::SidString(record.capabilities.AppContainerSid), "S-1-15-2-5-5");
  for (DWORD i = 0; i < record.capabilities.CapabilityCount; ++i) {
    EXPECT_EQ(record.capabilities.Capabilities[i].Attributes, uint32_t{SE_GROUP_ENABLED});
  }
  EXPECT_EQ(container.MakeSecurityCapabilities(true).capabilities.CapabilityCount, 2u);
  EXPECT_FALSE(container.GetEnableLowPrivilegeAppContainer());
  container.SetEnableLowPrivilegeAppContainer(true);
  EXPECT_TRUE(container.GetEnableLowPrivilegeAppContainer());

  // With the system's own derivation (missing under Wine) a name cannot be added.
  RecordingPlatformCalls real;
  EXPECT_EQ(container.AddCapabilityByName(L"internetClient"), !RunningUnderWine());
}

TEST(AppContainerTest, CheckContainerAccessOnRealObjects) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring file = dir.path() + L"\\object.txt";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(file, "data"));
  RecordingPlatformCalls recorder;
  InstallStandIns(&recorder.next());
  AppContainer container(L"quasar.test", *SidFromString(L"S-1-15-2-5-5"), kAppContainerDerived);
  struct Case {
    const char* name;
    std::wstring path;
    int kind;
    uint32_t access;
    bool low_privilege;
    bool ok;
  };
  // The registry row uses the "CURRENT_USER\..." form that the Windows named-object security
  // functions expect, not "HKEY_CURRENT_USER". Kind 2 matches no ContainerObjectKind, so it fails
  // although the file exists.
  const Case kCases[] = {
      {"file read", file, kContainerObjectFile, GENERIC_READ, false, true},
      {"file read, low privilege", file, kContainerObjectFile, GENERIC_READ, true, true},
      {"registry key read", L"CURRENT_USER\\Software", kContainerObjectRegistryKey, KEY_READ,
       false, true},
      {"missing file", dir.path() + L"\\absent", kContainerObjectFile, GENERIC_READ, false, false},
      {"unsupported kind", file, 2, GENERIC_READ, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One container serves all rows, so the flag is set each time and does not carry over from the
    // low-privilege row.
    container.SetEnableLowPrivilegeAppContainer(c.low_privilege);
    // Drops the calls of earlier rows; the counts below are for one check each.
    recorder.Clear();
    const ContainerAccess access = container.CheckContainerAccess(c.path, c.kind, c.access);
    EXPECT_EQ(access.ok, c.ok);
    if (!c.ok) continue;
    // The stand-in token is this process's own token, which owns these objects.
    EXPECT_TRUE(access.access_status);
    EXPECT_NE(access.granted, 0u);
    const auto tokens = recorder.Calls("CreateAppContainerToken");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].sids, std::vector<std::string>{"S-1-15-2-5-5"});
    const auto edits = recorder.Calls("SetEntriesInAclW");
    // With low privilege the check first revokes the entries of S-1-15-2-1, the
    // all-application-packages group, so access granted only through that group does not count.
    // Otherwise the DACL is used unedited.
    if (c.low_privilege) {
      ASSERT_EQ(edits.size(), 1u);
      EXPECT_EQ(edits[0].sids, std::vector<std::string>{"S-1-15-2-1"});
      EXPECT_EQ(edits[0].values, (std::vector<uint64_t>{1u, REVOKE_ACCESS}));
    } else {
      EXPECT_TRUE(edits.empty());
    }
  }
}

}  // namespace
}  // namespace sandbox
