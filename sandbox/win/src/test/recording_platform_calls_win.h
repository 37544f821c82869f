// RecordingPlatformCalls: a PlatformCalls table for tests that records every call the
// sandbox code makes, with its values decoded (SIDs as strings, ACLs as ACE lists, job
// limits, mitigation values), and then forwards it to next() (the real functions
// unless the test replaced an entry, for example to supply an app-container function
// the system lacks). In force for the life of the object.
//
//   RecordingPlatformCalls recorder;
//   recorder.next().windows_version = [] { return 14; };
//   ... code under test ...
//   auto calls = recorder.Calls("SetInformationJobObject");
//   EXPECT_EQ(calls[0].values[0], 9u);   // JobObjectExtendedLimitInformation
#ifndef SANDBOX_WIN_SRC_TEST_RECORDING_PLATFORM_CALLS_WIN_H_
#define SANDBOX_WIN_SRC_TEST_RECORDING_PLATFORM_CALLS_WIN_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "sandbox/win/src/platform/platform_calls_win.h"

namespace sandbox::test {

struct AceRecord {
  int type = 0;
  int flags = 0;
  uint32_t mask = 0;
  std::string sid;

  bool operator==(const AceRecord&) const = default;
};

// The ACEs of `acl` in order (empty for a null ACL).
std::vector<AceRecord> DecodeAcl(const ACL* acl);
std::string SidString(PSID sid);
std::string PrintAces(const std::vector<AceRecord>& aces);

// One recorded call. What `values` holds per call:
//   CreateRestrictedToken      flags, number of privileges to delete
//   DuplicateTokenEx           access, impersonation level, token type
//   SetTokenInformation        class (aces: TokenDefaultDacl; sids: TokenIntegrityLevel)
//   AdjustTokenPrivileges      disable-all flag, then the attributes of each privilege
//   GetSecurityInfo            object type, information bits
//   SetSecurityInfo            object type, information bits (aces: DACL, label_aces: SACL)
//   AddConditionalAce          revision, ACE flags, ACE type, mask (sids: the trustee)
//   SetInformationJobObject    class, size, then class 9: limit flags, active processes,
//                              process memory limit; class 4: UI restrictions
//   CreateWindowStationW       flags, access, DACL present (aces: the DACL)
//   CreateDesktopW             flags, access, DACL present (aces: the DACL)
//   SetProcessMitigationPolicy policy, size, first DWORD of the value
//   GetProcessMitigationPolicy policy, size
//   SetDefaultDllDirectories   flags
//   HeapSetInformation         information class
//   SetThreadInformation       class, size, first DWORD of the value
//   UpdateProcThreadAttribute  attribute, size, first 8 bytes of the value
//   CreateProcessAsUserW       creation flags, inherit flag, token / environment /
//                              security attributes / directory given (0 or 1), the
//                              STARTUPINFO's cb and dwFlags (text: application name)
//   SetThreadToken             thread pointer given, token given (0 or 1)
//   WriteProcessMemory         address in the target, size
struct RecordedCall {
  std::string name;
  std::vector<uint64_t> values;
  std::vector<std::string> sids;           // e.g. deny-only SIDs
  std::vector<uint32_t> sid_attributes;    // their attributes
  std::vector<std::string> restricting_sids;
  std::vector<AceRecord> aces;
  std::vector<AceRecord> label_aces;
  std::wstring text;                        // names, conditions
};

class RecordingPlatformCalls {
 public:
  RecordingPlatformCalls();
  ~RecordingPlatformCalls();
  RecordingPlatformCalls(const RecordingPlatformCalls&) = delete;
  RecordingPlatformCalls& operator=(const RecordingPlatformCalls&) = delete;

  // Where recorded calls are forwarded; tests may replace entries.
  sandbox::PlatformCalls& next() { return next_; }
  // The calls named `name`, in order.
  std::vector<RecordedCall> Calls(const std::string& name) const;
  // The names of all recorded calls, in order.
  std::vector<std::string> Names() const;
  const std::vector<RecordedCall>& all() const { return calls_; }
  void Clear() { calls_.clear(); }

  // Used by the recording table.
  void Add(RecordedCall call) { calls_.push_back(std::move(call)); }

 private:
  sandbox::PlatformCalls next_;
  std::vector<RecordedCall> calls_;
  std::unique_ptr<sandbox::ScopedPlatformCalls> scoped_;
};

// The recorder in force (null when none).
RecordingPlatformCalls* CurrentRecorder();

// Wine exports wine_get_version from its ntdll; Windows does not.
bool RunningUnderWine();

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_RECORDING_PLATFORM_CALLS_WIN_H_
