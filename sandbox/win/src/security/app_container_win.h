// AppContainer: a package SID with capabilities that a target runs under, either
// derived from a registered package profile (type 2) or given as a raw "lowbox" SID
// (type 3); and the operations that make one. The app-container functions are looked
// up at run time (PlatformCalls): systems without them (Windows before 8, Wine) make
// every profile fail.
//
//   std::unique_ptr<AppContainer> container;
//   int result = MakeProfileAppContainer(L"quasar.sandbox.gpu", &container);
//   if (result == 0) container->AddCapability(kCapabilityInternetClient);
#ifndef SANDBOX_WIN_SRC_SECURITY_APP_CONTAINER_WIN_H_
#define SANDBOX_WIN_SRC_SECURITY_APP_CONTAINER_WIN_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/security/sid.h"

namespace sandbox {

// The named mutex that serialises profile creation across processes.
inline constexpr wchar_t kAppContainerProfileMutexName[] =
    L"_app_container_profile_lock_0278d671-c445-4dfa-a8b4-d5ccf66d4cc3";
// The display name registered for every profile.
inline constexpr wchar_t kAppContainerDisplayName[] = L"Quasar Sandbox";

enum AppContainerType : int {
  kAppContainerDerived = 2,
  kAppContainerLowbox = 3,
};

// Object kinds of CheckContainerAccess.
enum ContainerObjectKind : int {
  kContainerObjectFile = 0,
  kContainerObjectRegistryKey = 1,
};

struct ContainerAccess {
  bool ok = false;           // AccessCheck ran
  uint32_t granted = 0;      // with ok: the access granted
  bool access_status = false;  // with ok: whether the desired access was granted
};

// SECURITY_CAPABILITIES with the SID_AND_ATTRIBUTES array it points to. Valid while
// the container that made it lives.
struct SecurityCapabilitiesRecord {
  SECURITY_CAPABILITIES capabilities = {};
  std::vector<SID_AND_ATTRIBUTES> entries;
};

class AppContainer {
 public:
  AppContainer(std::wstring package_name, Sid container_sid, int type);

  // Whether the container may open `path` (kind: ContainerObjectKind) for
  // `desired_access`, by an AccessCheck with an app-container token of the browser's.
  [[nodiscard]] ContainerAccess CheckContainerAccess(const std::wstring& path, int kind,
                                                     uint32_t desired_access) const;
  // Capabilities by KnownCapability number, by name (the system's capability
  // derivation) or by SID string. False (logged) when the capability is unknown or
  // cannot be derived.
  [[nodiscard]] bool AddCapability(int known_capability);
  [[nodiscard]] bool AddCapabilityByName(const std::wstring& name);
  [[nodiscard]] bool AddCapabilitySidString(const std::wstring& sid);
  [[nodiscard]] bool AddImpersonationCapability(int known_capability);
  [[nodiscard]] bool AddImpersonationCapabilityByName(const std::wstring& name);
  [[nodiscard]] bool AddImpersonationCapabilitySidString(const std::wstring& sid);
  // Drops the all-application-packages group from the target.
  void SetEnableLowPrivilegeAppContainer(bool enable) { low_privilege_ = enable; }
  bool GetEnableLowPrivilegeAppContainer() const { return low_privilege_; }
  int GetAppContainerType() const { return type_; }
  const std::wstring& package_name() const { return package_name_; }
  const Sid& container_sid() const { return container_sid_; }
  const std::vector<Sid>& capabilities() const { return capabilities_; }
  const std::vector<Sid>& impersonation_capabilities() const {
    return impersonation_capabilities_;
  }

  // The container SID with the capabilities (or the impersonation capabilities).
  SecurityCapabilitiesRecord MakeSecurityCapabilities(bool impersonation) const;

 private:
  std::wstring package_name_;
  Sid container_sid_;
  int type_;
  std::vector<Sid> capabilities_;
  std::vector<Sid> impersonation_capabilities_;
  bool low_privilege_ = false;
};

// The capability SID of `name`; nullopt (logged) when the system cannot derive it.
[[nodiscard]] std::optional<Sid> CapabilitySidFromName(const std::wstring& name);
// A SID from its string form ("S-1-15-2-..."); nullopt when it is not a valid SID.
[[nodiscard]] std::optional<Sid> SidFromString(const std::wstring& text);

// Registers (or finds) the package profile `package_name` and makes its container;
// null (logged) on failure, with a partly made profile unregistered again.
[[nodiscard]] std::unique_ptr<AppContainer> RegisterAppContainerProfile(
    const std::wstring& package_name, const std::wstring& display_name);

// The policy-level operations, with their results: 0 on success; 3 when the Windows
// version value is 12 or less; 44 when the profile cannot be made; 48 when `sid` is
// not a valid SID.
[[nodiscard]] int MakeProfileAppContainer(const std::wstring& package_name,
                                          std::unique_ptr<AppContainer>* container);
[[nodiscard]] int MakeLowboxAppContainer(const std::wstring& sid,
                                         std::unique_ptr<AppContainer>* container);

// An app-container token made from `token` for `container` (with its capabilities or
// impersonation capabilities); nullopt (logged, last error kept) on failure.
[[nodiscard]] std::optional<base::win::ScopedHandle> CreateAppContainerTokenFor(
    HANDLE token, const AppContainer& container, bool impersonation_capabilities);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_APP_CONTAINER_WIN_H_
