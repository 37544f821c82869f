// Known capability names.
#include "sandbox/win/src/security/known_capabilities.h"

namespace sandbox {

// Looks a capability name up by number. The number is the index, so the table must keep the order
// of the enum: 3 gives PICTURESLIBRARY.
const wchar_t* KnownCapabilityName(int capability) {
  // Too many names fail to compile, but too few leave null entries at the end.
  static const wchar_t* const kNames[kKnownCapabilityCount] = {
      L"INTERNETCLIENT",     L"INTERNETCLIENTSERVER",     L"PRIVATENETWORKCLIENTSERVER",
      L"PICTURESLIBRARY",    L"VIDEOSLIBRARY",            L"MUSICLIBRARY",
      L"DOCUMENTSLIBRARY",   L"ENTERPRISEAUTHENTICATION", L"SHAREDUSERCERTIFICATES",
      L"REMOVABLESTORAGE",   L"APPOINTMENTS",             L"CONTACTS",
  };
  if (capability < 0 || capability >= kKnownCapabilityCount) return nullptr;
  return kNames[capability];
}

}  // namespace sandbox
