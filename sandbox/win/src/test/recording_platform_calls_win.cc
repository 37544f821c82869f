// The recording platform table.
#include "sandbox/win/src/test/recording_platform_calls_win.h"

#include <string.h>

#include "absl/strings/str_format.h"
#include "sandbox/win/src/security/sid.h"

namespace sandbox::test {

namespace {

// Sits between the sandbox code and Windows: a replacement function builds a RecordedCall from its
// arguments, stores it in the recorder and then forwards the same arguments through the recorder's
// next() table. The table holds plain function pointers with no room for a context, so the
// functions find their recorder through this global. The constructor sets it before the table is
// installed, and the destructor removes the table before clearing it. Recording comes before
// forwarding, so a call that fails is still in the list and its inputs are seen as the caller
// passed them.
RecordingPlatformCalls* g_recorder = nullptr;

// Gives a reference to the recorder's own table, looked up on each call, so an entry a test
// replaces takes effect from the next call on. Needs a live recorder, since g_recorder is not
// tested for null.
sandbox::PlatformCalls& Next() { return g_recorder->next(); }

void Record(RecordedCall call) { g_recorder->Add(std::move(call)); }

RecordedCall Named(const char* name) {
  RecordedCall call;
  call.name = name;
  return call;
}

// A null string is recorded as an empty one, so a record does not tell a null name from an empty
// name.
std::wstring Text(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

// Appends to the vectors, one element per list entry, so sids[i] and attributes[i] belong together
// when both start empty. With a count of 0 the list is not touched and may be null. A null
// `attributes` leaves the attribute values out.
void AddSidsAndAttributes(const SID_AND_ATTRIBUTES* list, DWORD count,
                          std::vector<std::string>* sids, std::vector<uint32_t>* attributes) {
  for (DWORD i = 0; i < count; ++i) {
    sids->push_back(SidString(list[i].Sid));
    if (attributes) attributes->push_back(list[i].Attributes);
  }
}

// The DACL of a SECURITY_ATTRIBUTES, if any.
void AddDaclOf(const SECURITY_ATTRIBUTES* attributes, RecordedCall* call) {
  // These starting values matter: for a descriptor without a DACL the query succeeds with
  // `present` FALSE and does not set `dacl`, which must then still be null for DecodeAcl.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* dacl = nullptr;
  if (attributes && attributes->lpSecurityDescriptor &&
      GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted)) {
    // One value is appended on either path, so the caller's later indexes stay fixed. A DACL that
    // is present but null gives 1 with no ACEs, the same record as a present DACL with zero ACEs.
    call->values.push_back(present ? 1 : 0);
    call->aces = DecodeAcl(dacl);
  } else {
    call->values.push_back(0);
  }
}

BOOL WINAPI RecCreateRestrictedToken(HANDLE token, DWORD flags, DWORD disable_count,
                                     PSID_AND_ATTRIBUTES disable, DWORD delete_count,
                                     PLUID_AND_ATTRIBUTES privileges, DWORD restrict_count,
                                     PSID_AND_ATTRIBUTES restrict_sids, PHANDLE out) {
  RecordedCall call = Named("CreateRestrictedToken");
  call.values = {flags, delete_count};
  AddSidsAndAttributes(disable, disable_count, &call.sids, &call.sid_attributes);
  // The null keeps the restricting SIDs' attributes out of sid_attributes, which would otherwise
  // no longer line up with call.sids.
  AddSidsAndAttributes(restrict_sids, restrict_count, &call.restricting_sids, nullptr);
  Record(std::move(call));
  return Next().create_restricted_token(token, flags, disable_count, disable, delete_count,
                                        privileges, restrict_count, restrict_sids, out);
}

BOOL WINAPI RecDuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                                PHANDLE out) {
  RecordedCall call = Named("DuplicateTokenEx");
  // The casts are needed because a braced list of uint64_t rejects narrowing from a signed enum or
  // int. DWORD values are unsigned and widen without one.
  call.values = {access, static_cast<uint64_t>(level), static_cast<uint64_t>(type)};
  Record(std::move(call));
  return Next().duplicate_token_ex(token, access, attributes, level, type, out);
}

BOOL WINAPI RecGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info,
                                   DWORD size, PDWORD needed) {
  RecordedCall call = Named("GetTokenInformation");
  // The output buffer is not filled yet at this point, so just the class is kept. A caller that
  // asks for the size first and then reads, as ReadTokenInformation does, normally leaves two
  // records with the same class.
  call.values = {static_cast<uint64_t>(info_class)};
  Record(std::move(call));
  return Next().get_token_information(token, info_class, info, size, needed);
}

BOOL WINAPI RecSetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info,
                                   DWORD size) {
  RecordedCall call = Named("SetTokenInformation");
  call.values = {static_cast<uint64_t>(info_class)};
  // These two classes have their contents decoded; another class leaves just its number in the
  // record. A null DefaultDacl gives an empty ACE list.
  if (info_class == TokenDefaultDacl && info) {
    call.aces = DecodeAcl(static_cast<TOKEN_DEFAULT_DACL*>(info)->DefaultDacl);
  } else if (info_class == TokenIntegrityLevel && info) {
    const auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(info);
    // The label is a single SID_AND_ATTRIBUTES, so it is passed as a list of one. The integrity
    // SID ends up in sids[0] and its attributes in sid_attributes[0].
    AddSidsAndAttributes(&label->Label, 1, &call.sids, &call.sid_attributes);
  }
  Record(std::move(call));
  return Next().set_token_information(token, info_class, info, size);
}

BOOL WINAPI RecAdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                     DWORD length, PTOKEN_PRIVILEGES previous, PDWORD needed) {
  RecordedCall call = Named("AdjustTokenPrivileges");
  call.values = {static_cast<uint64_t>(disable_all)};
  // The state may be null, as when all privileges are disabled at once, and then just the flag is
  // recorded. Two privileges with attributes 2 (enabled) and 0 and no disable-all give {0, 2, 0}.
  // The LUIDs are not recorded, so a test must know the order of the privileges.
  for (DWORD i = 0; state && i < state->PrivilegeCount; ++i) {
    call.values.push_back(state->Privileges[i].Attributes);
  }
  Record(std::move(call));
  return Next().adjust_token_privileges(token, disable_all, state, length, previous, needed);
}

DWORD WINAPI RecGetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                PSECURITY_DESCRIPTOR* descriptor) {
  RecordedCall call = Named("GetSecurityInfo");
  // The remaining parameters are outputs, unknown until the forwarded call returns, so they are
  // left out.
  call.values = {static_cast<uint64_t>(type), info};
  Record(std::move(call));
  return Next().get_security_info(object, type, info, owner, group, dacl, sacl, descriptor);
}

DWORD WINAPI RecSetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION info,
                                PSID owner, PSID group, PACL dacl, PACL sacl) {
  RecordedCall call = Named("SetSecurityInfo");
  call.values = {static_cast<uint64_t>(type), info};
  // A null ACL decodes to an empty list. To tell an ACL that was not being set from an empty one,
  // look at the information bits in values[1].
  call.aces = DecodeAcl(dacl);
  call.label_aces = DecodeAcl(sacl);
  Record(std::move(call));
  return Next().set_security_info(object, type, info, owner, group, dacl, sacl);
}

DWORD WINAPI RecSetEntriesInAcl(ULONG count, PEXPLICIT_ACCESS_W entries, PACL old_acl,
                                PACL* new_acl) {
  RecordedCall call = Named("SetEntriesInAclW");
  // The count comes first, so entry i has its access mode in values[i + 1] but its trustee in
  // sids[i]. A grant (1) followed by a deny (3) gives values {2, 1, 3} and two SIDs.
  call.values = {count};
  for (ULONG i = 0; i < count; ++i) {
    call.values.push_back(entries[i].grfAccessMode);
    // For a trustee in SID form, ptstrName carries a SID pointer instead of a string. Entries are
    // read that way without a look at TrusteeForm, so callers must pass SID trustees.
    call.sids.push_back(SidString(reinterpret_cast<PSID>(entries[i].Trustee.ptstrName)));
  }
  Record(std::move(call));
  return Next().set_entries_in_acl(count, entries, old_acl, new_acl);
}

BOOL WINAPI RecAddConditionalAce(PACL acl, DWORD revision, DWORD flags, UCHAR type, DWORD mask,
                                 PSID sid, PWCHAR condition, DWORD* length) {
  RecordedCall call = Named("AddConditionalAce");
  call.values = {revision, flags, type, mask};
  call.sids = {SidString(sid)};
  call.text = Text(condition);
  Record(std::move(call));
  return Next().add_conditional_ace(acl, revision, flags, type, mask, sid, condition, length);
}

HANDLE WINAPI RecCreateJobObject(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
  RecordedCall call = Named("CreateJobObjectW");
  call.text = Text(name);
  // Records whether attributes were given, not what they hold. The unsigned literals avoid a
  // narrowing error in the braced list.
  call.values = {attributes ? 1u : 0u};
  Record(std::move(call));
  return Next().create_job_object(attributes, name);
}

BOOL WINAPI RecSetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info,
                                       DWORD size) {
  RecordedCall call = Named("SetInformationJobObject");
  call.values = {static_cast<uint64_t>(info_class), size};
  // The structure is read when the caller's size covers all of it. A smaller size leaves values
  // with two elements instead of five, so a test should check the length before it reads the
  // limits. On 64-bit Windows a full call gives {9, 144, limit flags, process limit, memory
  // limit}.
  if (info_class == JobObjectExtendedLimitInformation && size >= sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
    const auto* limits = static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info);
    call.values.push_back(limits->BasicLimitInformation.LimitFlags);
    call.values.push_back(limits->BasicLimitInformation.ActiveProcessLimit);
    call.values.push_back(limits->ProcessMemoryLimit);
  } else if (info_class == JobObjectBasicUIRestrictions && size >= 4) {
    call.values.push_back(static_cast<JOBOBJECT_BASIC_UI_RESTRICTIONS*>(info)->UIRestrictionsClass);
  }
  Record(std::move(call));
  return Next().set_information_job_object(job, info_class, info, size);
}

HWINSTA WINAPI RecGetProcessWindowStation() {
  Record(Named("GetProcessWindowStation"));
  return Next().get_process_window_station();
}

HDESK WINAPI RecGetThreadDesktop(DWORD thread) {
  // The thread id is forwarded but not recorded.
  Record(Named("GetThreadDesktop"));
  return Next().get_thread_desktop(thread);
}

HWINSTA WINAPI RecCreateWindowStation(LPCWSTR name, DWORD flags, ACCESS_MASK access,
                                      LPSECURITY_ATTRIBUTES attributes) {
  RecordedCall call = Named("CreateWindowStationW");
  call.text = Text(name);
  // This assignment must come before AddDaclOf, which appends: in the other order it would wipe
  // out the DACL flag. The flag therefore sits in values[2], and a call without security
  // attributes gives {flags, access, 0}.
  call.values = {flags, access};
  AddDaclOf(attributes, &call);
  Record(std::move(call));
  return Next().create_window_station(name, flags, access, attributes);
}

HDESK WINAPI RecCreateDesktop(LPCWSTR name, LPCWSTR device, LPDEVMODEW mode, DWORD flags,
                              ACCESS_MASK access, LPSECURITY_ATTRIBUTES attributes) {
  RecordedCall call = Named("CreateDesktopW");
  call.text = Text(name);
  // Same layout and same order of steps as for the window station. The device and mode are
  // forwarded without a record.
  call.values = {flags, access};
  AddDaclOf(attributes, &call);
  Record(std::move(call));
  return Next().create_desktop(name, device, mode, flags, access, attributes);
}

BOOL WINAPI RecSetProcessWindowStation(HWINSTA station) {
  RecordedCall call = Named("SetProcessWindowStation");
  // Keeps the handle's numeric value, which can be compared with a handle the test already holds.
  call.values = {reinterpret_cast<uintptr_t>(station)};
  Record(std::move(call));
  return Next().set_process_window_station(station);
}

HRESULT WINAPI RecDeriveAppContainerSid(PCWSTR name, PSID* sid) {
  RecordedCall call = Named("DeriveAppContainerSidFromAppContainerName");
  call.text = Text(name);
  // The derived SID is an output and does not appear in the record; just the name does.
  Record(std::move(call));
  return Next().derive_app_container_sid(name, sid);
}

HRESULT WINAPI RecAppContainerRegisterSid(PSID sid, PCWSTR moniker, PCWSTR display) {
  RecordedCall call = Named("AppContainerRegisterSid");
  call.sids = {SidString(sid)};
  // Both strings share the one text field, split by a bar: moniker "a" with display name "b" gives
  // "a|b", and two null strings give "|".
  call.text = Text(moniker) + L"|" + Text(display);
  Record(std::move(call));
  return Next().app_container_register_sid(sid, moniker, display);
}

HRESULT WINAPI RecAppContainerUnregisterSid(PSID sid) {
  RecordedCall call = Named("AppContainerUnregisterSid");
  call.sids = {SidString(sid)};
  Record(std::move(call));
  return Next().app_container_unregister_sid(sid);
}

BOOL WINAPI RecCreateAppContainerToken(HANDLE token, PSECURITY_CAPABILITIES capabilities,
                                       PHANDLE out) {
  RecordedCall call = Named("CreateAppContainerToken");
  // The package SID goes to sids and the capability SIDs to restricting_sids. Unlike in the other
  // records, sid_attributes here pairs with restricting_sids: sid_attributes[i] belongs to
  // capability i, not to sids[i]. Null capabilities leave all three empty.
  if (capabilities) {
    call.sids = {SidString(capabilities->AppContainerSid)};
    AddSidsAndAttributes(capabilities->Capabilities, capabilities->CapabilityCount,
                         &call.restricting_sids, &call.sid_attributes);
  }
  Record(std::move(call));
  return Next().create_app_container_token(token, capabilities, out);
}

BOOL WINAPI RecDeriveCapabilitySids(LPCWSTR name, PSID** group_sids, DWORD* group_count,
                                    PSID** sids, DWORD* count) {
  RecordedCall call = Named("DeriveCapabilitySidsFromName");
  call.text = Text(name);
  Record(std::move(call));
  return Next().derive_capability_sids(name, group_sids, group_count, sids, count);
}

HRESULT WINAPI RecGetFolderPath(HWND window, int folder, HANDLE token, DWORD flags,
                                LPWSTR path) {
  RecordedCall call = Named("SHGetFolderPathW");
  // Just the folder number is kept; the token and flags pass through unrecorded.
  call.values = {static_cast<uint64_t>(folder)};
  Record(std::move(call));
  return Next().get_folder_path(window, folder, token, flags, path);
}

BOOL WINAPI RecSetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, PVOID buffer,
                                          SIZE_T length) {
  RecordedCall call = Named("SetProcessMitigationPolicy");
  DWORD value = 0;
  // Copies bytes instead of casting, so the buffer needs no particular type or alignment. A
  // missing or short buffer leaves 0, which looks the same as a real value of 0; the length in
  // values[1] helps tell them apart. For a policy longer than four bytes, just the first four are
  // seen.
  if (buffer && length >= sizeof(value)) memcpy(&value, buffer, sizeof(value));
  call.values = {static_cast<uint64_t>(policy), length, value};
  Record(std::move(call));
  return Next().set_process_mitigation_policy(policy, buffer, length);
}

BOOL WINAPI RecGetProcessMitigationPolicy(HANDLE process, PROCESS_MITIGATION_POLICY policy,
                                          PVOID buffer, SIZE_T length) {
  RecordedCall call = Named("GetProcessMitigationPolicy");
  // The buffer is an output here, so unlike in the setter no value from it is recorded.
  call.values = {static_cast<uint64_t>(policy), length};
  Record(std::move(call));
  return Next().get_process_mitigation_policy(process, policy, buffer, length);
}

BOOL WINAPI RecSetDefaultDllDirectories(DWORD flags) {
  RecordedCall call = Named("SetDefaultDllDirectories");
  call.values = {flags};
  Record(std::move(call));
  return Next().set_default_dll_directories(flags);
}

BOOL WINAPI RecHeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS info_class, PVOID info,
                                  SIZE_T length) {
  RecordedCall call = Named("HeapSetInformation");
  call.values = {static_cast<uint64_t>(info_class)};
  Record(std::move(call));
  return Next().heap_set_information(heap, info_class, info, length);
}

BOOL WINAPI RecSetThreadInformation(HANDLE thread, THREAD_INFORMATION_CLASS info_class,
                                    LPVOID info, DWORD size) {
  RecordedCall call = Named("SetThreadInformation");
  DWORD value = 0;
  // Follows the same rule as the mitigation setter: fewer than four bytes, or no buffer, records
  // 0.
  if (info && size >= sizeof(value)) memcpy(&value, info, sizeof(value));
  call.values = {static_cast<uint64_t>(info_class), size, value};
  Record(std::move(call));
  return Next().set_thread_information(thread, info_class, info, size);
}

BOOL WINAPI RecUpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                         DWORD_PTR attribute, PVOID value, SIZE_T size,
                                         PVOID previous, PSIZE_T returned) {
  RecordedCall call = Named("UpdateProcThreadAttribute");
  uint64_t first = 0;
  // Copies at most eight bytes into a zeroed variable, so a shorter value leaves the rest zero: a
  // 4-byte value of 5 is recorded as 5 on little-endian Windows. For a list of handles just the
  // first is seen. The record is a snapshot, while the real attribute list keeps the pointer, so
  // later changes to the buffer do not show here.
  if (value) memcpy(&first, value, size < 8 ? size : 8);
  call.values = {attribute, size, first};
  Record(std::move(call));
  return Next().update_proc_thread_attribute(list, flags, attribute, value, size, previous,
                                             returned);
}

BOOL WINAPI RecCreateProcessAsUser(HANDLE token, LPCWSTR application, LPWSTR command_line,
                                   LPSECURITY_ATTRIBUTES process_attributes,
                                   LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit,
                                   DWORD flags, LPVOID environment, LPCWSTR directory,
                                   LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  RecordedCall call = Named("CreateProcessAsUserW");
  // Pointers and handles are reduced to 0 or 1, since their numbers differ between runs. A null
  // startup gives 0 for both of its fields. On 64-bit Windows a cb of 112 means STARTUPINFOEXW and
  // 104 the plain STARTUPINFOW. The command line is not recorded.
  call.values = {flags,
                 static_cast<uint64_t>(inherit ? 1 : 0),
                 static_cast<uint64_t>(token ? 1 : 0),
                 static_cast<uint64_t>(environment ? 1 : 0),
                 static_cast<uint64_t>(process_attributes || thread_attributes ? 1 : 0),
                 static_cast<uint64_t>(directory ? 1 : 0),
                 startup ? startup->cb : 0u,
                 startup ? startup->dwFlags : 0u};
  call.text = Text(application);
  Record(std::move(call));
  return Next().create_process_as_user(token, application, command_line, process_attributes,
                                       thread_attributes, inherit, flags, environment,
                                       directory, startup, info);
}

BOOL WINAPI RecSetThreadToken(PHANDLE thread, HANDLE token) {
  RecordedCall call = Named("SetThreadToken");
  // Both parameters may be null with a meaning of their own: a null thread stands for the calling
  // thread, and a null token ends impersonation. {0, 0} is thus the current thread dropping its
  // token.
  call.values = {static_cast<uint64_t>(thread ? 1 : 0), static_cast<uint64_t>(token ? 1 : 0)};
  Record(std::move(call));
  return Next().set_thread_token(thread, token);
}

BOOL WINAPI RecWriteProcessMemory(HANDLE process, LPVOID address, LPCVOID data, SIZE_T size,
                                  SIZE_T* written) {
  RecordedCall call = Named("WriteProcessMemory");
  call.values = {reinterpret_cast<uint64_t>(address), size};
  Record(std::move(call));
  return Next().write_process_memory(process, address, data, size, written);
}

// The version and random-byte entries forward without a record, so they do not show up in Names()
// or all(). A test can still replace them through next().
int RecWindowsVersion() { return Next().windows_version(); }
bool RecRandomBytes(void* data, size_t size) { return Next().random_bytes(data, size); }

const sandbox::PlatformCalls kRecordingCalls = {
    RecCreateRestrictedToken,
    RecDuplicateTokenEx,
    RecGetTokenInformation,
    RecSetTokenInformation,
    RecAdjustTokenPrivileges,
    RecGetSecurityInfo,
    RecSetSecurityInfo,
    RecSetEntriesInAcl,
    RecAddConditionalAce,
    RecCreateJobObject,
    RecSetInformationJobObject,
    RecGetProcessWindowStation,
    RecGetThreadDesktop,
    RecCreateWindowStation,
    RecCreateDesktop,
    RecSetProcessWindowStation,
    RecDeriveAppContainerSid,
    RecAppContainerRegisterSid,
    RecAppContainerUnregisterSid,
    RecCreateAppContainerToken,
    RecDeriveCapabilitySids,
    RecGetFolderPath,
    RecSetProcessMitigationPolicy,
    RecGetProcessMitigationPolicy,
    RecSetDefaultDllDirectories,
    RecHeapSetInformation,
    RecSetThreadInformation,
    RecUpdateProcThreadAttribute,
    RecWindowsVersion,
    RecRandomBytes,
    RecCreateProcessAsUser,
    RecSetThreadToken,
    RecWriteProcessMemory,
};

}  // namespace

std::string SidString(PSID sid) {
  std::optional<sandbox::Sid> s = sandbox::Sid::FromSidPointer(sid);
  // A SID that FromSidPointer rejects still yields a string, so a list keeps one element per SID
  // and its indexes stay in step with the attributes.
  return s ? s->ToString() : std::string("(invalid)");
}

std::vector<AceRecord> DecodeAcl(const ACL* acl) {
  std::vector<AceRecord> aces;
  // Testing `acl` in the loop condition makes a null ACL give an empty list without a separate
  // branch.
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    // A failed read ends the loop, and the ACEs decoded up to then are returned.
    if (!GetAce(const_cast<ACL*>(acl), i, &raw)) break;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AceRecord ace;
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    // Every ACE type used here (allowed, denied, callback, mandatory label) has the
    // mask and then the SID right after the header.
    const auto* body = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    ace.mask = body->Mask;
    // SidStart is the first DWORD of the SID itself, not a pointer to it, so its address is the
    // SID's address. Object ACE types hold flags and GUIDs before the SID and do not fit this
    // layout.
    ace.sid = SidString(const_cast<DWORD*>(&body->SidStart));
    aces.push_back(ace);
  }
  return aces;
}

std::string PrintAces(const std::vector<AceRecord>& aces) {
  std::string text;
  for (const AceRecord& a : aces) {
    // Each ACE ends with a space, also the last one. An allow ACE for Everyone with mask 1 prints
    // as {type 0 flags 0x0 mask 0x1 S-1-1-0}.
    text += absl::StrFormat("{type %d flags 0x%x mask 0x%x %s} ", a.type, a.flags, a.mask, a.sid);
  }
  return text;
}

// Forwarding starts from the real functions, not from a table that may already be in force. There
// is one g_recorder, so recorders must not overlap in time.
RecordingPlatformCalls::RecordingPlatformCalls() : next_(sandbox::RealPlatformCalls()) {
  g_recorder = this;
  // Comes last because from here on a platform call can enter the recording functions, which use
  // g_recorder and next_ at once.
  scoped_ = std::make_unique<sandbox::ScopedPlatformCalls>(kRecordingCalls);
}

RecordingPlatformCalls::~RecordingPlatformCalls() {
  // Must be explicit and come first. Left to member destruction, the table would stay in force
  // after g_recorder became null, and a call in between would go through a null pointer.
  scoped_.reset();
  g_recorder = nullptr;
}

std::vector<RecordedCall> RecordingPlatformCalls::Calls(const std::string& name) const {
  std::vector<RecordedCall> matching;
  for (const RecordedCall& call : calls_) {
    // Names must match exactly as passed to Named, including a trailing W: "CreateJobObjectW" but
    // "SetInformationJobObject". The matches are copies, so they outlive a Clear().
    if (call.name == name) matching.push_back(call);
  }
  return matching;
}

std::vector<std::string> RecordingPlatformCalls::Names() const {
  std::vector<std::string> names;
  for (const RecordedCall& call : calls_) names.push_back(call.name);
  return names;
}

RecordingPlatformCalls* CurrentRecorder() { return g_recorder; }

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // The export's presence alone is the answer; it is not called. The module handle adds no
  // reference and needs no release.
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace sandbox::test
