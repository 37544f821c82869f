// The file interceptors of a target. They run inside intercepted system calls: only
// resolved system functions, the shared section and the target state are used (no
// CRT, no imports).
#include "sandbox/win/src/target/filesystem_interceptors_win.h"

#include <stdint.h>

#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare_win.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/policy_parameters.h"
#include "sandbox/win/src/target/file_name_checks.h"
#if KESTREL_FILE_REFUSAL_SEAM
#include "sandbox/win/src/target/file_refusal_seam_win.h"
#endif
#include "sandbox/win/src/target/interceptor_support_win.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

// Each interceptor first calls the system's own function, or takes the seam's refusal in its
// place, and returns any result other than access denied unchanged. After a refusal it checks the
// caller's pointers, the name and the local rules, in that order, and only then sends the request
// to the broker. Whatever stops the request on the way makes the caller see the original refusal.
// Once the broker has handled the call, its status is the result, and the caller's outputs are
// filled from its answer.
constexpr ULONG kFileOpenDisposition = 1;  // FILE_OPEN
// More than a channel can carry beside the other three parameters of a rename.
constexpr ULONG kMaxForwardedRenameBytes = 880;

template <typename Function>
Function Original(uint32_t id) {
  // The cast checks nothing: the id and the function type must name the same system call.
  return reinterpret_cast<Function>(g_original_entry_points[id]);
}

// The name of `attributes` when the call may be forwarded: readable attributes with no
// root directory, a non-empty name of whole UTF-16 units in readable memory, no NUL in
// it.
bool ForwardableName(const OBJECT_ATTRIBUTES* attributes, const wchar_t** name, size_t* chars) {
  // Each pointer is tested before it is followed: the attributes, then the UNICODE_STRING, then
  // its buffer. The outputs are set only on success, and `*name` still points into the caller's
  // memory.
  if (!IsUserMemoryReadable(attributes, sizeof(*attributes))) return false;
  if (attributes->RootDirectory || !attributes->ObjectName) return false;
  const UNICODE_STRING* object_name = attributes->ObjectName;
  if (!IsUserMemoryReadable(object_name, sizeof(*object_name))) return false;
  // Length counts bytes, so an odd value would end in half a unit. 36 bytes give 18 units.
  const USHORT bytes = object_name->Length;
  if (bytes == 0 || bytes % sizeof(wchar_t) != 0 || !object_name->Buffer ||
      !IsUserMemoryReadable(object_name->Buffer, bytes)) {
    return false;
  }
  const size_t count = bytes / sizeof(wchar_t);
  if (HasEmbeddedNul(object_name->Buffer, count)) return false;
  *name = object_name->Buffer;
  *chars = count;
  return true;
}

// Whether the refusal seam (builds with KESTREL_FILE_REFUSAL_SEAM only: tests,
// benchmarks, the stand-in's made refusal) refuses the name of `attributes`. Without
// the seam it is a constant: official interceptors read nothing of it.
#if KESTREL_FILE_REFUSAL_SEAM
bool SeamRefuses(const OBJECT_ATTRIBUTES* attributes) {
  // Without a marker nothing of the caller's arguments is touched.
  if (g_file_refusal_for_testing.chars == 0) return false;
  const wchar_t* name = nullptr;
  size_t chars = 0;
  // This runs before the system has seen the arguments, so pointers it cannot read mean no
  // refusal, and the system call then judges them itself.
  if (!IsUserMemoryReadable(attributes, sizeof(*attributes)) || !attributes->ObjectName ||
      !IsUserMemoryReadable(attributes->ObjectName, sizeof(UNICODE_STRING))) {
    return false;
  }
  name = attributes->ObjectName->Buffer;
  chars = attributes->ObjectName->Length / sizeof(wchar_t);
  if (!name || !IsUserMemoryReadable(name, chars * sizeof(wchar_t))) return false;
  return IsFileRefusedForTesting(name, chars);
}

// Whether the seam refuses the new name of the rename record `info` (`length` readable
// bytes).
bool SeamRefusesRename(const uint8_t* info, ULONG length) {
  // A length of at most the header's would make the subtraction below wrap or leave no name to
  // look at.
  if (g_file_refusal_for_testing.chars == 0 || length <= sizeof(RenameInformationHeader)) {
    return false;
  }
  const auto* header = reinterpret_cast<const RenameInformationHeader*>(info);
  const size_t room = (length - sizeof(RenameInformationHeader)) / sizeof(wchar_t);
  size_t chars = header->file_name_length / sizeof(wchar_t);
  // The record has not been validated yet, so the announced length is cut to what follows the
  // header: with a length of 50 there is room for (50 - 20) / 2 = 15 units, whatever the field
  // says.
  if (chars > room) chars = room;
  return IsFileRefusedForTesting(
      reinterpret_cast<const wchar_t*>(info + sizeof(RenameInformationHeader)), chars);
}
#else
// Same signatures as the seam's functions, so the interceptors need no conditional code of their
// own.
constexpr bool SeamRefuses(const OBJECT_ATTRIBUTES*) { return false; }
constexpr bool SeamRefusesRename(const uint8_t*, ULONG) { return false; }
#endif

// Whether the target's copy of the rules lets the broker see this request: always for
// names the target cannot match itself (see SkipsLocalRules).
bool LocalRulesAskBroker(IpcTag tag, const wchar_t* name, size_t chars, uint32_t access,
                         uint32_t open_only) {
  // Comes before the look at the rules, so these names go to the broker even when the target has
  // no compiled rules.
  if (SkipsLocalRules(name, chars)) return true;
  const uint8_t* rules = TargetCompiledRules();
  // Without rules or the system's comparison function nothing can be matched, and the request
  // stays in the target.
  if (!rules || !g_system_functions.RtlCompareUnicodeString) return false;
  // Attribute queries and renames have no access mask or disposition to match, so their callers
  // pass 0 and 1 here.
  const PolicyParameter params[] = {WideStringParameter(name, chars), UInt32Parameter(&access),
                                    UInt32Parameter(&open_only)};
  return AskBrokerFromRules(rules, g_shared_policy_size, static_cast<uint32_t>(tag),
                            ParameterSet{params, 3},
                            RtlStringComparer(g_system_functions.RtlCompareUnicodeString));
}

// Forwards and returns whether the broker handled the call (its answer in `answer`).
bool Forward(IpcTag tag, const IpcArg* args, uint32_t count, IpcAnswer* answer) {
  void* area = TargetIpcArea();
  if (!area) return false;
  // True says only that the call was answered. The answer may itself be a failure, so callers must
  // still look at answer.status.
  return ForwardCall(area, tag, args, count, answer) == kSandboxOk;
}

// The part of NtCreateFile and NtOpenFile after a refusal.
NTSTATUS ForwardOpen(IpcTag tag, NTSTATUS original, PHANDLE file, ACCESS_MASK access,
                     POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                     ULONG file_attributes, ULONG share_access, ULONG disposition,
                     ULONG options) {
  // Below 1 no call is forwarded, here or in the query and rename paths.
  if (TargetStateValue() < 1) return original;
  // Checked before anything is sent: a successful answer carries a handle, which needs a place to
  // be stored.
  if (!IsUserMemoryWritable(file, sizeof(*file)) ||
      !IsUserMemoryWritable(io_status, sizeof(*io_status))) {
    return original;
  }
  const wchar_t* name = nullptr;
  size_t chars = 0;
  if (!ForwardableName(attributes, &name, &chars)) return original;
  const bool create = tag == IpcTag::kNtCreateFile;
  // NtOpenFile can only open what exists, so it always counts as open-only. NtCreateFile does so
  // just for FILE_OPEN (1); a disposition of 2, FILE_CREATE, gives 0.
  const uint32_t open_only = create ? (disposition == kFileOpenDisposition ? 1 : 0) : 1;
  if (!LocalRulesAskBroker(tag, name, chars, access, open_only)) return original;

  IpcAnswer answer = {};
  bool handled;
  // The two calls carry different argument lists: an open sends neither file attributes nor
  // disposition. The count given to Forward must match the array.
  if (create) {
    const IpcArg args[] = {IpcArg::WString(name, chars), IpcArg::Uint32(attributes->Attributes),
                           IpcArg::Uint32(access),        IpcArg::Uint32(file_attributes),
                           IpcArg::Uint32(share_access),  IpcArg::Uint32(disposition),
                           IpcArg::Uint32(options)};
    handled = Forward(tag, args, 7, &answer);
  } else {
    const IpcArg args[] = {IpcArg::WString(name, chars), IpcArg::Uint32(attributes->Attributes),
                           IpcArg::Uint32(access), IpcArg::Uint32(share_access),
                           IpcArg::Uint32(options)};
    handled = Forward(tag, args, 5, &answer);
  }
  if (!handled) return original;
  const auto status = static_cast<NTSTATUS>(answer.status);
  // Success and informational NTSTATUS values are not negative. On a failure the handle and the
  // status block are not written here.
  if (status >= 0) {
    *file = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(answer.handle));
    io_status->Status = status;
    io_status->Information = static_cast<ULONG_PTR>(answer.extended[0]);
  }
  return status;
}

// The part of the two attribute queries after a refusal.
NTSTATUS ForwardQuery(IpcTag tag, NTSTATUS original, POBJECT_ATTRIBUTES attributes,
                      PVOID information, ULONG size) {
  // `size` must not exceed kFileNetworkOpenInformationSize, the size of the local buffer; the two
  // callers pass that value or the basic record's size.
  if (TargetStateValue() < 1) return original;
  if (!IsUserMemoryWritable(information, size)) return original;
  const wchar_t* name = nullptr;
  size_t chars = 0;
  if (!ForwardableName(attributes, &name, &chars)) return original;
  if (!LocalRulesAskBroker(tag, name, chars, 0, 1)) return original;
  // The broker answers into a copy, handed over only when it succeeded.
  alignas(8) uint8_t buffer[kFileNetworkOpenInformationSize];
  // The buffer also travels to the broker, so it is cleared of old stack contents first. Writing
  // through volatile keeps the compiler from turning the loop into a memset call, which must not
  // be used here.
  for (ULONG i = 0; i < size; ++i) static_cast<volatile uint8_t*>(buffer)[i] = 0;
  const IpcArg args[] = {IpcArg::WString(name, chars), IpcArg::Uint32(attributes->Attributes),
                         IpcArg::InOut(buffer, size)};
  IpcAnswer answer = {};
  if (!Forward(tag, args, 3, &answer)) return original;
  const auto status = static_cast<NTSTATUS>(answer.status);
  // A failed query leaves the caller's record as it was. The copy is volatile for the same reason
  // as the clearing loop, here against memcpy.
  if (status >= 0) {
    auto* out = static_cast<volatile uint8_t*>(information);
    for (ULONG i = 0; i < size; ++i) out[i] = buffer[i];
  }
  return status;
}

}  // namespace

NTSTATUS NTAPI TargetNtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                  PIO_STATUS_BLOCK io_status, PLARGE_INTEGER allocation_size,
                                  ULONG file_attributes, ULONG share_access,
                                  ULONG create_disposition, ULONG create_options,
                                  PVOID ea_buffer, ULONG ea_length) {
  CountInterceptorCall(kNtCreateFileId);
  const NTSTATUS original =
      SeamRefuses(attributes)
          ? kNtStatusAccessDenied
          : Original<NtCreateFileFunction>(kNtCreateFileId)(
                file, access, attributes, io_status, allocation_size, file_attributes,
                share_access, create_disposition, create_options, ea_buffer, ea_length);
  // Options above the limit are not forwarded even after a refusal. The allocation size and the
  // extended attributes go only to the system's function and are not part of the broker request.
  if (original != kNtStatusAccessDenied || create_options > kMaxForwardedCreateOptions) {
    return original;
  }
  return ForwardOpen(IpcTag::kNtCreateFile, original, file, access, attributes, io_status,
                     file_attributes, share_access, create_disposition, create_options);
}

NTSTATUS NTAPI TargetNtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                PIO_STATUS_BLOCK io_status, ULONG share_access,
                                ULONG open_options) {
  CountInterceptorCall(kNtOpenFileId);
  const NTSTATUS original = SeamRefuses(attributes)
                                ? kNtStatusAccessDenied
                                : Original<NtOpenFileFunction>(kNtOpenFileId)(
                                      file, access, attributes, io_status, share_access,
                                      open_options);
  if (original != kNtStatusAccessDenied) return original;
  // An open has no file attributes or disposition of its own; 0 and FILE_OPEN fill the shared
  // signature and are not sent for this tag.
  return ForwardOpen(IpcTag::kNtOpenFile, original, file, access, attributes, io_status, 0,
                     share_access, kFileOpenDisposition, open_options);
}

NTSTATUS NTAPI TargetNtQueryAttributesFile(POBJECT_ATTRIBUTES attributes, PVOID information) {
  CountInterceptorCall(kNtQueryAttributesFileId);
  const NTSTATUS original =
      SeamRefuses(attributes)
          ? kNtStatusAccessDenied
          : Original<NtQueryAttributesFileFunction>(kNtQueryAttributesFileId)(attributes,
                                                                               information);
  if (original != kNtStatusAccessDenied) return original;
  // The size must be that of the record this query fills, since exactly that many bytes are
  // checked, sent and copied back.
  return ForwardQuery(IpcTag::kNtQueryAttributesFile, original, attributes, information,
                      kFileBasicInformationSize);
}

NTSTATUS NTAPI TargetNtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes, PVOID information) {
  CountInterceptorCall(kNtQueryFullAttributesFileId);
  const NTSTATUS original =
      SeamRefuses(attributes)
          ? kNtStatusAccessDenied
          : Original<NtQueryFullAttributesFileFunction>(kNtQueryFullAttributesFileId)(
                attributes, information);
  if (original != kNtStatusAccessDenied) return original;
  return ForwardQuery(IpcTag::kNtQueryFullAttributesFile, original, attributes, information,
                      kFileNetworkOpenInformationSize);
}

NTSTATUS NTAPI TargetNtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status,
                                          PVOID information, ULONG length,
                                          FILE_INFORMATION_CLASS information_class) {
  CountInterceptorCall(kNtSetInformationFileId);
  const auto info_class = static_cast<uint32_t>(information_class);
  const auto* info = static_cast<const uint8_t*>(information);
  // Other information classes skip the memory check and go straight to the system. For a rename
  // this result also guards the seam's look at the record and the copy made further down.
  const bool readable_rename = info_class == kFileRenameInformationClass &&
                               IsUserMemoryReadable(info, length);
  // The seam looks at the new name of a rename.
  const bool refused = readable_rename && SeamRefusesRename(info, length);
  const NTSTATUS original =
      refused ? kNtStatusAccessDenied
              : Original<NtSetInformationFileFunction>(kNtSetInformationFileId)(
                    file, io_status, information, length, information_class);
  // A refusal for any class but a rename, or for a rename whose record cannot be read, ends here.
  if (original != kNtStatusAccessDenied || !readable_rename || TargetStateValue() < 1) {
    return original;
  }
  if (!IsUserMemoryWritable(io_status, sizeof(*io_status))) return original;
  // The record travels as an in-out buffer, which the channel copies back: hand it a
  // copy, since the caller's record may be read-only (and may change meanwhile). A
  // record larger than a channel can carry is not forwarded.
  alignas(8) uint8_t copy[kMaxForwardedRenameBytes];
  // Must come before the copy, which would otherwise run past the buffer: a record of 880 bytes
  // still fits, one of 881 keeps the original refusal.
  if (length > sizeof(copy)) return original;
  for (ULONG i = 0; i < length; ++i) static_cast<volatile uint8_t*>(copy)[i] = info[i];
  const wchar_t* name = nullptr;
  size_t chars = 0;
  // Validates the copy, not the caller's record, so the name that is checked and matched against
  // the rules is the one that is sent, even if the caller's memory changes meanwhile. `name`
  // points into `copy`.
  if (!ValidRenameInformation(copy, length, info_class, &name, &chars)) return original;
  if (!LocalRulesAskBroker(IpcTag::kNtSetInfoRename, name, chars, 0, 1)) return original;
  // The file is sent as the target's own handle value. The new name needs no argument of its own,
  // because it lies inside the copied record.
  const IpcArg args[] = {IpcArg::Pointer(reinterpret_cast<uintptr_t>(file)),
                         IpcArg::InOut(copy, length),
                         IpcArg::Uint32(length), IpcArg::Uint32(info_class)};
  IpcAnswer answer = {};
  if (!Forward(IpcTag::kNtSetInfoRename, args, 4, &answer)) return original;
  const auto status = static_cast<NTSTATUS>(answer.status);
  // Unlike an open, the status block is filled whenever the broker returned both values, also when
  // the rename failed. With fewer than two values it is left alone.
  if (answer.extended_count >= 2) {
    io_status->Status = static_cast<NTSTATUS>(answer.extended[0]);
    io_status->Information = static_cast<ULONG_PTR>(answer.extended[1]);
  }
  return status;
}

}  // namespace sandbox
