// The fixed capability names an app container's capabilities can be given by number;
// a name becomes a capability SID through the system's capability derivation.
#ifndef SANDBOX_WIN_SRC_SECURITY_KNOWN_CAPABILITIES_H_
#define SANDBOX_WIN_SRC_SECURITY_KNOWN_CAPABILITIES_H_

namespace sandbox {

enum KnownCapability : int {
  kCapabilityInternetClient = 0,
  kCapabilityInternetClientServer,
  kCapabilityPrivateNetworkClientServer,
  kCapabilityPicturesLibrary,
  kCapabilityVideosLibrary,
  kCapabilityMusicLibrary,
  kCapabilityDocumentsLibrary,
  kCapabilityEnterpriseAuthentication,
  kCapabilitySharedUserCertificates,
  kCapabilityRemovableStorage,
  kCapabilityAppointments,
  kCapabilityContacts,
  kKnownCapabilityCount,
};

// "INTERNETCLIENT", ...; null for a number outside the table.
const wchar_t* KnownCapabilityName(int capability);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_KNOWN_CAPABILITIES_H_
