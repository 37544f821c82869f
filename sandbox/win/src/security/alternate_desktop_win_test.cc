// Alternate desktops and window stations made for real: names and DACLs read back
// from the created objects, the creation calls recorded at the platform seam, and each
// failure's code. Wine ignores the security descriptor given at creation (the desktop
// gets its DACL again afterwards, which Wine keeps), hands every unnamed window station
// out as one shared station, and refuses GetSecurityInfo on the handles of the current
// window station and desktop unless they are duplicated with READ_CONTROL first.
#include "sandbox/win/src/security/alternate_desktop_win.h"

#include <gtest/gtest.h>

#include "base/win/scoped_desktop_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/desktop_names.h"
#include "sandbox/win/src/security/sid.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"

namespace sandbox {
namespace {

using sandbox::test::AceRecord;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

struct ReadDacl {
  bool null_dacl = false;
  std::vector<AceRecord> aces;
};

// The DACL of a window object, through a READ_CONTROL duplicate.
std::optional<ReadDacl> WindowObjectDacl(HANDLE object) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), object, GetCurrentProcess(), &dup, READ_CONTROL,
                       FALSE, 0)) {
    return std::nullopt;
  }
  base::win::ScopedHandle owned(dup);
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(owned.get(), SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  ::base::win::ScopedLocalMemory<void> owned_sd(sd);
  ReadDacl result;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* raw = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &raw, &defaulted);
  result.null_dacl = present && !raw;
  result.aces = sandbox::test::DecodeAcl(dacl);
  return result;
}

// What CreateDesktopForSandbox must write for the current desktop's DACL.
std::vector<AceRecord> ExpectedDesktopDacl(const ReadDacl& current) {
  std::vector<AceRecord> aces = {
      {ACCESS_DENIED_ACE_TYPE, 0, kAlternateDesktopDeniedAccess, "S-1-5-12"}};
  if (current.null_dacl) {
    aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, "S-1-15-2-1"});
    aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, "S-1-1-0"});
  } else {
    aces.insert(aces.end(), current.aces.begin(), current.aces.end());
  }
  return aces;
}

TEST(AlternateDesktopTest, DesktopOnTheCurrentWindowStation) {
  std::optional<ReadDacl> current = WindowObjectDacl(GetThreadDesktop(GetCurrentThreadId()));
  ASSERT_TRUE(current);
  const std::vector<AceRecord> expected = ExpectedDesktopDacl(*current);
  RecordingPlatformCalls recorder;
  ::base::win::ScopedDesktop desktop;
  ASSERT_EQ(CreateDesktopForSandbox(nullptr, &desktop), kSandboxOk);
  const std::wstring name = AlternateDesktopName(false, GetCurrentProcessId());
  EXPECT_EQ(UserObjectName(desktop.get()), name);
  EXPECT_EQ(FullDesktopName(nullptr, desktop.get()),
            UserObjectName(GetProcessWindowStation()) + L"\\" + name);

  const auto created = recorder.Calls("CreateDesktopW");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].text, name);
  EXPECT_EQ(created[0].values, (std::vector<uint64_t>{0, 0xE0003, 1}));
  EXPECT_EQ(created[0].aces, expected) << sandbox::test::PrintAces(created[0].aces);
  EXPECT_TRUE(recorder.Calls("SetProcessWindowStation").empty());
  const auto set = recorder.Calls("SetSecurityInfo");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].values, (std::vector<uint64_t>{SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION}));
  EXPECT_EQ(set[0].aces, expected);
  std::optional<ReadDacl> read = WindowObjectDacl(desktop.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->aces, expected) << sandbox::test::PrintAces(read->aces);
}

TEST(AlternateDesktopTest, DesktopOnAPrivateWindowStation) {
  std::optional<ReadDacl> current_station = WindowObjectDacl(GetProcessWindowStation());
  ASSERT_TRUE(current_station);
  const HWINSTA before = GetProcessWindowStation();
  RecordingPlatformCalls recorder;
  // The station outlives the desktop: desktops close first.
  ::base::win::ScopedWindowStation station;
  ASSERT_EQ(CreateWindowStationForSandbox(&station), kSandboxOk);
  const std::wstring station_name = UserObjectName(station.get());
  EXPECT_FALSE(station_name.empty());
  const auto created_station = recorder.Calls("CreateWindowStationW");
  ASSERT_EQ(created_station.size(), 1u);
  EXPECT_EQ(created_station[0].text, L"") << "unnamed";
  EXPECT_EQ(created_station[0].values, (std::vector<uint64_t>{0, 0x80000008, 1}));
  EXPECT_EQ(created_station[0].aces, current_station->aces);
  // The station keeps the DACL it was created with. (Under Wine the shared service
  // station already has the same DACL as the current one, so this holds there although
  // Wine does not apply creation descriptors.)
  std::optional<ReadDacl> read_station = WindowObjectDacl(station.get());
  ASSERT_TRUE(read_station);
  EXPECT_EQ(read_station->aces, current_station->aces);
  if (RunningUnderWine()) {
    // Every unnamed station is the one shared service station.
    EXPECT_EQ(station_name, L"Service-0x0-0$");
  }

  ::base::win::ScopedDesktop desktop;
  ASSERT_EQ(CreateDesktopForSandbox(station.get(), &desktop), kSandboxOk);
  const std::wstring name = AlternateDesktopName(true, GetCurrentProcessId());
  EXPECT_EQ(UserObjectName(desktop.get()), name);
  EXPECT_EQ(FullDesktopName(station.get(), desktop.get()), station_name + L"\\" + name);
  // Switched to the new station around the creation, and back.
  const auto switches = recorder.Calls("SetProcessWindowStation");
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].values[0], reinterpret_cast<uintptr_t>(station.get()));
  EXPECT_EQ(switches[1].values[0], reinterpret_cast<uintptr_t>(before));
  EXPECT_EQ(GetProcessWindowStation(), before);
  const auto names = recorder.Names();
  const auto create_at = std::find(names.begin(), names.end(), "CreateDesktopW");
  ASSERT_NE(create_at, names.end());
  EXPECT_EQ(*(create_at - 1), "SetProcessWindowStation");
  EXPECT_EQ(*(create_at + 1), "SetProcessWindowStation");
  std::optional<ReadDacl> read = WindowObjectDacl(desktop.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->aces[0],
            (AceRecord{ACCESS_DENIED_ACE_TYPE, 0, kAlternateDesktopDeniedAccess, "S-1-5-12"}));
  desktop.reset();
  station.reset();
}

int g_calls = 0;

TEST(AlternateDesktopTest, AccessDeniedStationIsRetriedWithLessAccess) {
  g_calls = 0;
  RecordingPlatformCalls recorder;
  recorder.next().create_window_station = [](LPCWSTR name, DWORD flags, ACCESS_MASK access,
                                             LPSECURITY_ATTRIBUTES sa) -> HWINSTA {
    if (++g_calls == 1) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    return CreateWindowStationW(name, flags, access, sa);
  };
  ::base::win::ScopedWindowStation station;
  ASSERT_EQ(CreateWindowStationForSandbox(&station), kSandboxOk);
  const auto calls = recorder.Calls("CreateWindowStationW");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].values[1], 0x80000008u);
  EXPECT_EQ(calls[1].values[1], 10u);
}

TEST(AlternateDesktopTest, FailuresReportTheirCodes) {
  struct Case {
    const char* name;
    bool station;  // CreateWindowStationForSandbox, else CreateDesktopForSandbox on a new one
    void (*break_it)(PlatformCalls*);
    int result;
  };
  static int switch_calls = 0;
  const Case kCases[] = {
      {"no current window station", true,
       [](PlatformCalls* c) { c->get_process_window_station = []() -> HWINSTA { return nullptr; }; },
       kSandboxNoCurrentWindowStation},
      {"station DACL unreadable", true,
       [](PlatformCalls* c) {
         c->get_security_info = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*,
                                   PACL*, PACL*, PSECURITY_DESCRIPTOR*) -> DWORD {
           return ERROR_ACCESS_DENIED;
         };
       },
       kSandboxWindowStationDaclFailed},
      {"station creation", true,
       [](PlatformCalls* c) {
         c->create_window_station = [](LPCWSTR, DWORD, ACCESS_MASK,
                                       LPSECURITY_ATTRIBUTES) -> HWINSTA {
           SetLastError(ERROR_NOT_ENOUGH_MEMORY);
           return nullptr;
         };
       },
       kSandboxWindowStationFailed},
      {"no current desktop", false,
       [](PlatformCalls* c) { c->get_thread_desktop = [](DWORD) -> HDESK { return nullptr; }; },
       kSandboxNoCurrentDesktop},
      {"desktop DACL unreadable", false,
       [](PlatformCalls* c) {
         c->get_security_info = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*,
                                   PACL*, PACL*, PSECURITY_DESCRIPTOR*) -> DWORD {
           return ERROR_ACCESS_DENIED;
         };
       },
       kSandboxDesktopDaclFailed},
      {"desktop creation", false,
       [](PlatformCalls* c) {
         c->create_desktop = [](LPCWSTR, LPCWSTR, LPDEVMODEW, DWORD, ACCESS_MASK,
                                LPSECURITY_ATTRIBUTES) -> HDESK {
           SetLastError(ERROR_NOT_ENOUGH_MEMORY);
           return nullptr;
         };
       },
       kSandboxDesktopFailed},
      {"switch to the station", false,
       [](PlatformCalls* c) {
         switch_calls = 0;
         c->set_process_window_station = [](HWINSTA) -> BOOL {
           SetLastError(ERROR_ACCESS_DENIED);
           return FALSE;
         };
       },
       kSandboxDesktopFailed},
      {"switch back", false,
       [](PlatformCalls* c) {
         switch_calls = 0;
         c->set_process_window_station = [](HWINSTA s) -> BOOL {
           if (++switch_calls == 2) {
             SetLastError(ERROR_ACCESS_DENIED);
             return FALSE;
           }
           return SetProcessWindowStation(s);
         };
       },
       kSandboxRestoreWindowStationFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const HWINSTA before = GetProcessWindowStation();
    ::base::win::ScopedWindowStation station;
    if (!c.station) {
      ASSERT_EQ(CreateWindowStationForSandbox(&station), kSandboxOk);
    }
    {
      RecordingPlatformCalls recorder;
      c.break_it(&recorder.next());
      if (c.station) {
        ::base::win::ScopedWindowStation made;
        EXPECT_EQ(CreateWindowStationForSandbox(&made), c.result);
        EXPECT_FALSE(made.is_valid());
      } else {
        ::base::win::ScopedDesktop desktop;
        EXPECT_EQ(CreateDesktopForSandbox(station.get(), &desktop), c.result);
        EXPECT_FALSE(desktop.is_valid());
      }
    }
    // A failed switch back leaves the process on the other station: put it back.
    if (GetProcessWindowStation() != before) {
      ASSERT_TRUE(SetProcessWindowStation(before));
    }
  }
}

}  // namespace
}  // namespace sandbox
