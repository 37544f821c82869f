// Alternate window stations and desktops.
#include "sandbox/win/src/security/alternate_desktop_win.h"

#include "base/win/scoped_desktop_win.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/acl_win.h"
#include "sandbox/win/src/security/desktop_names.h"

namespace sandbox {

namespace {

// The security descriptor of a window station or desktop, read through a duplicate
// that is sure to carry READ_CONTROL (the handles GetProcessWindowStation and
// GetThreadDesktop return need not).
DWORD ReadWindowObjectDescriptor(HANDLE object, ::base::win::ScopedLocalMemory<void>* descriptor,
                                 ACL** dacl) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), object, GetCurrentProcess(), &duplicate,
                       READ_CONTROL, FALSE, 0)) {
    const DWORD error = GetLastError();
    LOG_CODE(ERROR, error) << "DuplicateHandle (READ_CONTROL)";
    return error;
  }
  base::win::ScopedHandle owned(duplicate);
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error =
      Platform().get_security_info(owned.get(), SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr, &raw);
  descriptor->reset(raw);
  if (error != ERROR_SUCCESS) LOG_CODE(ERROR, error) << "GetSecurityInfo (window object)";
  return error;
}

bool MakeDescriptor(SECURITY_DESCRIPTOR* descriptor, BOOL dacl_present, ACL* dacl) {
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(descriptor, dacl_present, dacl, FALSE)) {
    PLOG(ERROR) << "security descriptor";
    return false;
  }
  return true;
}

}  // namespace

std::wstring UserObjectName(HANDLE object) {
  DWORD needed = 0;
  GetUserObjectInformationW(object, UOI_NAME, nullptr, 0, &needed);
  if (needed < sizeof(wchar_t)) return std::wstring();
  std::wstring name(needed / sizeof(wchar_t), L'\0');
  if (!GetUserObjectInformationW(object, UOI_NAME, name.data(), needed, &needed)) {
    PLOG(ERROR) << "GetUserObjectInformationW(UOI_NAME)";
    return std::wstring();
  }
  name.resize(wcsnlen(name.c_str(), name.size()));
  return name;
}

std::wstring FullDesktopName(HWINSTA station, HDESK desktop) {
  if (!station) station = GetProcessWindowStation();
  return JoinDesktopName(UserObjectName(station), UserObjectName(desktop));
}

int CreateWindowStationForSandbox(::base::win::ScopedWindowStation* station) {
  HWINSTA current = Platform().get_process_window_station();
  if (!current) {
    PLOG(ERROR) << "GetProcessWindowStation";
    return kSandboxNoCurrentWindowStation;
  }
  ::base::win::ScopedLocalMemory<void> current_descriptor;
  ACL* dacl = nullptr;
  if (ReadWindowObjectDescriptor(current, &current_descriptor, &dacl) != ERROR_SUCCESS) {
    return kSandboxWindowStationDaclFailed;
  }
  SECURITY_DESCRIPTOR descriptor;
  if (!MakeDescriptor(&descriptor, TRUE, dacl)) return kSandboxWindowStationDaclFailed;
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
  HWINSTA created =
      Platform().create_window_station(nullptr, 0, kAlternateWindowStationAccess, &attributes);
  if (!created && GetLastError() == ERROR_ACCESS_DENIED) {
    created = Platform().create_window_station(nullptr, 0, kAlternateWindowStationRetryAccess,
                                               &attributes);
  }
  if (!created) {
    PLOG(ERROR) << "CreateWindowStationW";
    return kSandboxWindowStationFailed;
  }
  ::base::win::ScopedWindowStation owned(created);
  if (UserObjectName(owned.get()).empty()) {
    LOG(ERROR) << "the new window station has no name";
    return kSandboxDesktopFailed;
  }
  *station = std::move(owned);
  return kSandboxOk;
}

int CreateDesktopForSandbox(HWINSTA station, ::base::win::ScopedDesktop* desktop) {
  HDESK current = Platform().get_thread_desktop(GetCurrentThreadId());
  if (!current) {
    PLOG(ERROR) << "GetThreadDesktop";
    return kSandboxNoCurrentDesktop;
  }
  ::base::win::ScopedLocalMemory<void> current_descriptor;
  ACL* dacl = nullptr;
  if (ReadWindowObjectDescriptor(current, &current_descriptor, &dacl) != ERROR_SUCCESS) {
    return kSandboxDesktopDaclFailed;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* read_dacl = nullptr;
  if (!GetSecurityDescriptorDacl(current_descriptor.get(), &present, &read_dacl, &defaulted)) {
    PLOG(ERROR) << "GetSecurityDescriptorDacl";
    return kSandboxDesktopDaclFailed;
  }
  std::vector<DaclEntry> entries;
  if (present && !read_dacl) {
    // A null DACL grants everything to everyone; keep that for everyone but
    // restricted code, app containers included.
    entries.push_back({*Sid::FromKnown(kKnownSidAllApplicationPackages), kDaclGrant, GENERIC_ALL});
    entries.push_back({*Sid::FromKnown(kKnownSidWorld), kDaclGrant, GENERIC_ALL});
  }
  entries.push_back(
      {*Sid::FromKnown(kKnownSidRestrictedCode), kDaclDeny, kAlternateDesktopDeniedAccess});
  ::base::win::ScopedLocalMemory<ACL> new_dacl;
  if (AddDaclEntries(dacl, entries, &new_dacl) != ERROR_SUCCESS) return kSandboxDesktopDaclFailed;
  SECURITY_DESCRIPTOR descriptor;
  if (!MakeDescriptor(&descriptor, TRUE, new_dacl.get())) return kSandboxDesktopDaclFailed;
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};

  const std::wstring name = AlternateDesktopName(station != nullptr, GetCurrentProcessId());
  HWINSTA previous = nullptr;
  if (station) {
    previous = Platform().get_process_window_station();
    if (!previous || !Platform().set_process_window_station(station)) {
      PLOG(ERROR) << "SetProcessWindowStation (alternate)";
      return kSandboxDesktopFailed;
    }
  }
  ::base::win::ScopedDesktop created(Platform().create_desktop(name.c_str(), nullptr, nullptr, 0,
                                                  kAlternateDesktopAccess, &attributes));
  const DWORD create_error = GetLastError();
  if (station && !Platform().set_process_window_station(previous)) {
    PLOG(ERROR) << "SetProcessWindowStation (restore)";
    return kSandboxRestoreWindowStationFailed;
  }
  if (!created.is_valid()) {
    LOG_CODE(ERROR, create_error) << "CreateDesktopW";
    return kSandboxDesktopFailed;
  }
  // Written again after creation: opening a desktop that already exists under this
  // name keeps its old descriptor, and not every system applies the creation
  // descriptor.
  const DWORD error =
      Platform().set_security_info(created.get(), SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, new_dacl.get(), nullptr);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "SetSecurityInfo (alternate desktop)";
    return kSandboxDesktopFailed;
  }
  if (UserObjectName(created.get()).empty()) {
    LOG(ERROR) << "the new desktop has no name";
    return kSandboxDesktopFailed;
  }
  *desktop = std::move(created);
  return kSandboxOk;
}

}  // namespace sandbox
