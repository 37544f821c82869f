// App containers: capabilities, profiles, lowbox SIDs and access checks.
#include "sandbox/win/src/security/app_container_win.h"

#include <sddl.h>

#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/acl_win.h"
#include "sandbox/win/src/security/known_capabilities.h"
#include "base/win/scoped_local_memory_win.h"
#include "base/win/scoped_free_sid_win.h"
#include "base/win/scoped_mutex_hold_win.h"
#include "sandbox/win/src/security/security_level.h"

namespace sandbox {

namespace {

using base::win::ScopedHandle;

constexpr HRESULT kProfileExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);  // 0x800700B7

bool CreateDirectoryIfMissing(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
    return true;
  }
  PLOG(ERROR) << "CreateDirectoryW";
  return false;
}

// "<local app data>\Packages\<package>\AC" with a low label and full access for the
// container, and "Temp" inside it.
bool CreateProfileFolders(const std::wstring& package_name, const Sid& container_sid) {
  wchar_t base[MAX_PATH] = {};
  const HRESULT hr = Platform().get_folder_path(nullptr, CSIDL_LOCAL_APPDATA, nullptr,
                                                SHGFP_TYPE_CURRENT, base);
  if (FAILED(hr)) {
    LOG_CODE(ERROR, static_cast<uint32_t>(hr)) << "SHGetFolderPathW";
    return false;
  }
  std::wstring path = base;
  for (const std::wstring& part : {std::wstring(L"Packages"), package_name, std::wstring(L"AC")}) {
    path += L"\\" + part;
    if (!CreateDirectoryIfMissing(path)) return false;
  }
  ScopedHandle folder(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.is_valid()) {
    PLOG(ERROR) << "CreateFileW (profile folder)";
    return false;
  }
  constexpr uint32_t kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  if (LabelObject(folder.get(), SE_FILE_OBJECT, kInherit, kIntegrityLow) != ERROR_SUCCESS) {
    return false;
  }
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD error = Platform().get_security_info(folder.get(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &raw);
  ::base::win::ScopedLocalMemory<void> descriptor(raw);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "GetSecurityInfo (profile folder)";
    return false;
  }
  ::base::win::ScopedLocalMemory<ACL> new_dacl;
  if (EditDacl(dacl, container_sid, kDaclGrant, FILE_ALL_ACCESS, kInherit, &new_dacl) !=
      ERROR_SUCCESS) {
    return false;
  }
  error = Platform().set_security_info(folder.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, new_dacl.get(), nullptr);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "SetSecurityInfo (profile folder)";
    return false;
  }
  return CreateDirectoryIfMissing(path + L"\\Temp");
}

bool AddTo(std::vector<Sid>* list, std::optional<Sid> sid) {
  if (!sid) return false;
  list->push_back(std::move(*sid));
  return true;
}

std::optional<Sid> KnownCapabilitySid(int known) {
  const wchar_t* name = KnownCapabilityName(known);
  if (!name) {
    LOG(ERROR) << "unknown capability number " << known;
    return std::nullopt;
  }
  return CapabilitySidFromName(name);
}

}  // namespace

AppContainer::AppContainer(std::wstring package_name, Sid container_sid, int type)
    : package_name_(std::move(package_name)), container_sid_(std::move(container_sid)),
      type_(type) {}

bool AppContainer::AddCapability(int known) {
  return AddTo(&capabilities_, KnownCapabilitySid(known));
}
bool AppContainer::AddCapabilityByName(const std::wstring& name) {
  return AddTo(&capabilities_, CapabilitySidFromName(name));
}
bool AppContainer::AddCapabilitySidString(const std::wstring& sid) {
  return AddTo(&capabilities_, SidFromString(sid));
}
bool AppContainer::AddImpersonationCapability(int known) {
  return AddTo(&impersonation_capabilities_, KnownCapabilitySid(known));
}
bool AppContainer::AddImpersonationCapabilityByName(const std::wstring& name) {
  return AddTo(&impersonation_capabilities_, CapabilitySidFromName(name));
}
bool AppContainer::AddImpersonationCapabilitySidString(const std::wstring& sid) {
  return AddTo(&impersonation_capabilities_, SidFromString(sid));
}

SecurityCapabilitiesRecord AppContainer::MakeSecurityCapabilities(bool impersonation) const {
  SecurityCapabilitiesRecord record;
  for (const Sid& sid : impersonation ? impersonation_capabilities_ : capabilities_) {
    record.entries.push_back({sid.get(), SE_GROUP_ENABLED});
  }
  record.capabilities.AppContainerSid = container_sid_.get();
  record.capabilities.Capabilities = record.entries.empty() ? nullptr : record.entries.data();
  record.capabilities.CapabilityCount = static_cast<DWORD>(record.entries.size());
  return record;
}

ContainerAccess AppContainer::CheckContainerAccess(const std::wstring& path, int kind,
                                                   uint32_t desired_access) const {
  ContainerAccess result;
  SE_OBJECT_TYPE object_type;
  GENERIC_MAPPING mapping;
  if (kind == kContainerObjectFile) {
    object_type = SE_FILE_OBJECT;
    mapping = {0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  } else if (kind == kContainerObjectRegistryKey) {
    object_type = SE_REGISTRY_KEY;
    mapping = {0x20019, 0x20006, 0x20019, 0xF003F};
  } else {
    LOG(ERROR) << "unsupported object kind " << kind;
    return result;
  }
  PSID owner = nullptr;
  PSID group = nullptr;
  ACL* dacl = nullptr;
  ACL* sacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error = GetNamedSecurityInfoW(
      path.c_str(), object_type,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
          LABEL_SECURITY_INFORMATION,
      &owner, &group, &dacl, &sacl, &raw);
  ::base::win::ScopedLocalMemory<void> descriptor(raw);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "GetNamedSecurityInfoW";
    return result;
  }
  ::base::win::ScopedLocalMemory<ACL> edited;
  if (low_privilege_) {
    if (EditDaclKnownSid(dacl, kKnownSidAllApplicationPackages, kDaclRevoke, 0, 0, &edited) !=
        ERROR_SUCCESS) {
      return result;
    }
    dacl = edited.get();
  }
  SECURITY_DESCRIPTOR check = {};
  if (!InitializeSecurityDescriptor(&check, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&check, owner, FALSE) ||
      !SetSecurityDescriptorGroup(&check, group, FALSE) ||
      !SetSecurityDescriptorDacl(&check, dacl != nullptr, dacl, FALSE) ||
      !SetSecurityDescriptorSacl(&check, sacl != nullptr, sacl, FALSE)) {
    PLOG(ERROR) << "security descriptor for the access check";
    return result;
  }
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &raw_token)) {
    PLOG(ERROR) << "OpenProcessToken";
    return result;
  }
  ScopedHandle browser_token(raw_token);
  std::optional<ScopedHandle> container_token =
      CreateAppContainerTokenFor(browser_token.get(), *this, /*impersonation=*/false);
  if (!container_token) return result;
  HANDLE raw_identification = nullptr;
  if (!DuplicateToken(container_token->get(), SecurityIdentification, &raw_identification)) {
    PLOG(ERROR) << "DuplicateToken";
    return result;
  }
  ScopedHandle identification(raw_identification);
  uint8_t privileges[sizeof(PRIVILEGE_SET) + 16 * sizeof(LUID_AND_ATTRIBUTES)];
  DWORD privileges_size = sizeof(privileges);
  DWORD desired = desired_access;
  MapGenericMask(&desired, &mapping);
  DWORD granted = 0;
  BOOL status = FALSE;
  if (!AccessCheck(&check, identification.get(), desired, &mapping,
                   reinterpret_cast<PRIVILEGE_SET*>(privileges), &privileges_size, &granted,
                   &status)) {
    PLOG(ERROR) << "AccessCheck";
    return result;
  }
  result.ok = true;
  result.granted = granted;
  result.access_status = status != FALSE;
  return result;
}

std::optional<Sid> CapabilitySidFromName(const std::wstring& name) {
  PSID* group_sids = nullptr;
  DWORD group_count = 0;
  PSID* sids = nullptr;
  DWORD count = 0;
  if (!Platform().derive_capability_sids(name.c_str(), &group_sids, &group_count, &sids,
                                         &count)) {
    PLOG(ERROR) << "DeriveCapabilitySidsFromName";
    return std::nullopt;
  }
  // The arrays and every SID in them belong to the caller.
  ::base::win::ScopedLocalMemory<PSID> group_array(group_sids);
  ::base::win::ScopedLocalMemory<PSID> sid_array(sids);
  std::vector<::base::win::ScopedLocalMemory<void>> owned;
  for (DWORD i = 0; i < group_count; ++i) owned.emplace_back(group_sids[i]);
  for (DWORD i = 0; i < count; ++i) owned.emplace_back(sids[i]);
  std::optional<Sid> result;
  if (count >= 1) result = Sid::FromSidPointer(sids[0]);
  if (!result) LOG(ERROR) << "no capability SID derived";
  return result;
}

std::optional<Sid> SidFromString(const std::wstring& text) {
  if (text.empty()) return std::nullopt;
  PSID raw = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &raw)) return std::nullopt;
  ::base::win::ScopedLocalMemory<void> owned(raw);
  return Sid::FromBytes(raw, GetLengthSid(raw));
}

std::unique_ptr<AppContainer> RegisterAppContainerProfile(const std::wstring& package_name,
                                                          const std::wstring& display_name) {
  PSID raw_sid = nullptr;
  const HRESULT derived = Platform().derive_app_container_sid(package_name.c_str(), &raw_sid);
  ::base::win::ScopedFreeSid derived_sid(raw_sid);
  if (FAILED(derived) || !derived_sid.is_valid()) {
    LOG_CODE(ERROR, static_cast<uint32_t>(derived)) << "DeriveAppContainerSidFromAppContainerName";
    return nullptr;
  }
  std::optional<Sid> sid = Sid::FromSidPointer(derived_sid.get());
  if (!sid) return nullptr;

  ScopedHandle mutex(CreateMutexW(nullptr, FALSE, kAppContainerProfileMutexName));
  if (!mutex.is_valid()) {
    PLOG(ERROR) << "CreateMutexW";
    return nullptr;
  }
  const DWORD wait = WaitForSingleObject(mutex.get(), INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    PLOG(ERROR) << "WaitForSingleObject (profile lock)";
    return nullptr;
  }
  ::base::win::ScopedMutexHold hold(mutex.get());

  const HRESULT registered = Platform().app_container_register_sid(
      sid->get(), package_name.c_str(), display_name.c_str());
  if (registered != kProfileExists) {
    if (FAILED(registered)) {
      LOG_CODE(ERROR, static_cast<uint32_t>(registered)) << "AppContainerRegisterSid";
      return nullptr;
    }
    if (!CreateProfileFolders(package_name, *sid)) {
      const HRESULT undone = Platform().app_container_unregister_sid(sid->get());
      if (FAILED(undone)) {
        LOG_CODE(ERROR, static_cast<uint32_t>(undone)) << "AppContainerUnregisterSid";
      }
      return nullptr;
    }
  }
  return std::make_unique<AppContainer>(package_name, std::move(*sid), kAppContainerDerived);
}

int MakeProfileAppContainer(const std::wstring& package_name,
                            std::unique_ptr<AppContainer>* container) {
  if (Platform().windows_version() <= 12) return kSandboxUnsupported;
  std::unique_ptr<AppContainer> made =
      RegisterAppContainerProfile(package_name, kAppContainerDisplayName);
  if (!made) return kSandboxAppContainerProfileFailed;
  *container = std::move(made);
  return kSandboxOk;
}

int MakeLowboxAppContainer(const std::wstring& sid_text,
                           std::unique_ptr<AppContainer>* container) {
  if (Platform().windows_version() <= 12) return kSandboxUnsupported;
  std::optional<Sid> sid = SidFromString(sid_text);
  if (!sid) {
    LOG(ERROR) << "the lowbox SID is not a valid SID";
    return kSandboxInvalidLowboxSid;
  }
  *container = std::make_unique<AppContainer>(L"lowbox", std::move(*sid), kAppContainerLowbox);
  return kSandboxOk;
}

std::optional<ScopedHandle> CreateAppContainerTokenFor(HANDLE token,
                                                       const AppContainer& container,
                                                       bool impersonation_capabilities) {
  SecurityCapabilitiesRecord record = container.MakeSecurityCapabilities(impersonation_capabilities);
  HANDLE out = nullptr;
  const BOOL created = Platform().create_app_container_token(token, &record.capabilities, &out);
  if (!created || !out) {
    // A success without a token counts as a failure of its own.
    const DWORD error = created ? ERROR_INVALID_HANDLE : GetLastError();
    LOG_CODE(ERROR, error) << "CreateAppContainerToken";
    SetLastError(error);
    return std::nullopt;
  }
  return ScopedHandle(out);
}

}  // namespace sandbox
