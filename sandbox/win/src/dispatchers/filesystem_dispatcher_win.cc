// The broker's file handlers.
#include "sandbox/win/src/dispatchers/filesystem_dispatcher_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"

#include <string.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/dispatchers/duplicate_into_target_win.h"
#include "sandbox/win/src/dispatchers/landing_folder_win.h"
#include "sandbox/win/src/dispatchers/plain_file_name.h"
#include "sandbox/win/src/interception/interception_installer_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/policy_parameters.h"
#include "sandbox/win/src/target/file_name_checks.h"
#include "sandbox/win/src/target/filesystem_interceptors_win.h"
#include "sandbox/win/src/target/interceptors_win.h"

#include <winternl.h>

namespace sandbox {
namespace {

constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
// Create / open options no forwarded call may carry: FILE_OPEN_BY_FILE_ID (0x2000) and
// the bits above the documented options.
constexpr uint32_t kRefusedOptions = 0xFF002000;
constexpr uint32_t kFileOpenDisposition = 1;  // FILE_OPEN
constexpr uint32_t kSynchronousIo = 0x20;           // FILE_SYNCHRONOUS_IO_NONALERT
constexpr uint32_t kOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG kFileBasicInformationClass = 4;         // FileBasicInformation
constexpr ULONG kFileNetworkOpenInformationClass = 34;  // FileNetworkOpenInformation
// Attribute flags of the target's request the broker does not take over: a kernel
// handle is never asked for from user mode, and the broker's own handle must not be
// inheritable while it exists (the target's duplicate is not inheritable either).
constexpr uint32_t kDroppedAttributes = 0x200 /* OBJ_KERNEL_HANDLE */ | 0x2 /* OBJ_INHERIT */;

// The system functions the broker calls, from its own ntdll.
struct FileFunctions {
  NtCreateFileFunction create;
  NtOpenFileFunction open;
  NtQueryAttributesFileFunction query;
  NtQueryFullAttributesFileFunction query_full;
  NtSetInformationFileFunction set_information;
  NTSTATUS(NTAPI* query_information)(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information,
                                     ULONG length, ULONG information_class);
};

const FileFunctions& Functions() {
  static const FileFunctions functions = [] {
    auto find = [](const char* name) { return RequiredNtdllFunction(name); };
    return FileFunctions{
        reinterpret_cast<NtCreateFileFunction>(find("NtCreateFile")),
        reinterpret_cast<NtOpenFileFunction>(find("NtOpenFile")),
        reinterpret_cast<NtQueryAttributesFileFunction>(find("NtQueryAttributesFile")),
        reinterpret_cast<NtQueryFullAttributesFileFunction>(find("NtQueryFullAttributesFile")),
        reinterpret_cast<NtSetInformationFileFunction>(find("NtSetInformationFile")),
        reinterpret_cast<decltype(FileFunctions::query_information)>(
            find("NtQueryInformationFile"))};
  }();
  return functions;
}

std::atomic<uint64_t> g_requests[kIpcTagCount];
std::atomic<uint64_t> g_performed[kIpcTagCount];

void CountRequest(IpcTag tag) {
  g_requests[static_cast<uint32_t>(tag)].fetch_add(1, std::memory_order_relaxed);
}
void CountPerformed(IpcTag tag) {
  g_performed[static_cast<uint32_t>(tag)].fetch_add(1, std::memory_order_relaxed);
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Object attributes naming `name` (relative to `root` when that is not null), with the
// target's attribute flags (less the dropped ones) and, for a pipe, the broker's
// quality of service.
struct NamedAttributes {
  NamedAttributes(const std::wstring& name, uint32_t target_attributes, HANDLE root, bool pipe) {
    unicode.Buffer = const_cast<wchar_t*>(name.data());
    unicode.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    unicode.MaximumLength = unicode.Length;
    InitializeObjectAttributes(&attributes, &unicode, target_attributes & ~kDroppedAttributes,
                               root, nullptr);
    if (pipe) {
      quality.Length = sizeof(quality);
      quality.ImpersonationLevel = SecurityAnonymous;
      quality.ContextTrackingMode = SECURITY_DYNAMIC_TRACKING;
      quality.EffectiveOnly = TRUE;
      attributes.SecurityQualityOfService = &quality;
    }
  }
  NamedAttributes(const NamedAttributes&) = delete;
  NamedAttributes& operator=(const NamedAttributes&) = delete;

  UNICODE_STRING unicode = {};
  OBJECT_ATTRIBUTES attributes = {};
  SECURITY_QUALITY_OF_SERVICE quality = {};
};
static_assert(sizeof(SECURITY_QUALITY_OF_SERVICE) == 12);

// Answers a refusal of the request's content: the target returns access denied.
bool Deny(IpcInfo* info) {
  info->answer.status = static_cast<uint32_t>(kStatusAccessDenied);
  return true;
}

// Answers `status` with nothing else.
bool Answer(IpcInfo* info, NTSTATUS status) {
  info->answer.status = static_cast<uint32_t>(status);
  return true;
}

// Whether the rules can speak about `name` at all: not empty, no NUL, no "." or ".."
// component (pipe names included: a system may fold them before the pipe file system
// sees the name).
bool SpeakableName(const std::wstring& name) {
  return !name.empty() && !HasEmbeddedNul(name.data(), name.size()) && !HasDotComponent(name);
}

// The access the broker opens a checked file with: the target's, and the right to read
// the file's attributes for the check; the target's duplicate gets only its own access.
// A request for the maximum allowed access is taken as it is.
uint32_t CheckedAccess(uint32_t access) {
  return (access & MAXIMUM_ALLOWED) ? access : access | FILE_READ_ATTRIBUTES;
}

// Hands an opened file to the target and fills the answer.
bool AnswerOpen(IpcInfo* info, NTSTATUS status, HANDLE file, const IO_STATUS_BLOCK& io_status) {
  base::win::ScopedHandle owned(status >= 0 ? file : nullptr);
  if (status < 0) {
    info->answer.status = static_cast<uint32_t>(status);
    return true;
  }
  uint64_t in_target = 0;
  if (!DuplicateIntoTarget(std::move(owned), static_cast<HANDLE>(info->client.process),
                           &in_target)) {
    return Deny(info);
  }
  info->answer.status = static_cast<uint32_t>(status);
  info->answer.handle = in_target;
  info->answer.extended_count = 1;
  info->answer.extended[0] = io_status.Information;
  return true;
}

}  // namespace

FilesystemDispatcher::FilesystemDispatcher(const uint8_t* compiled_rules)
    : compiled_rules_(compiled_rules) {
  const auto* header = reinterpret_cast<const CompiledRulesHeader*>(compiled_rules);
  auto has_rules = [header](IpcTag tag) {
    return header && header->entries[static_cast<uint32_t>(tag)] != 0;
  };
  if (has_rules(IpcTag::kNtCreateFile)) {
    AddDefinition({IpcTag::kNtCreateFile,
                   {kIpcParamWString, kIpcParamUint32, kIpcParamUint32, kIpcParamUint32,
                    kIpcParamUint32, kIpcParamUint32, kIpcParamUint32},
                   &FilesystemDispatcher::OnCreate});
  }
  if (has_rules(IpcTag::kNtOpenFile)) {
    AddDefinition({IpcTag::kNtOpenFile,
                   {kIpcParamWString, kIpcParamUint32, kIpcParamUint32, kIpcParamUint32,
                    kIpcParamUint32},
                   &FilesystemDispatcher::OnOpen});
  }
  if (has_rules(IpcTag::kNtQueryAttributesFile)) {
    AddDefinition({IpcTag::kNtQueryAttributesFile,
                   {kIpcParamWString, kIpcParamUint32, kIpcParamInOut},
                   &FilesystemDispatcher::OnQueryAttributes});
  }
  if (has_rules(IpcTag::kNtQueryFullAttributesFile)) {
    AddDefinition({IpcTag::kNtQueryFullAttributesFile,
                   {kIpcParamWString, kIpcParamUint32, kIpcParamInOut},
                   &FilesystemDispatcher::OnQueryFullAttributes});
  }
  if (has_rules(IpcTag::kNtSetInfoRename)) {
    AddDefinition({IpcTag::kNtSetInfoRename,
                   {kIpcParamPointer, kIpcParamInOut, kIpcParamUint32, kIpcParamUint32},
                   &FilesystemDispatcher::OnRename});
  }
}

bool FilesystemDispatcher::SetupService(void* installer, uint32_t tag) {
  struct Service {
    IpcTag tag;
    const char* function;
    InterceptorId id;
  };
  static constexpr Service kServices[] = {
      {IpcTag::kNtCreateFile, "NtCreateFile", kNtCreateFileId},
      {IpcTag::kNtOpenFile, "NtOpenFile", kNtOpenFileId},
      {IpcTag::kNtQueryAttributesFile, "NtQueryAttributesFile", kNtQueryAttributesFileId},
      {IpcTag::kNtQueryFullAttributesFile, "NtQueryFullAttributesFile",
       kNtQueryFullAttributesFileId},
      {IpcTag::kNtSetInfoRename, "NtSetInformationFile", kNtSetInformationFileId},
  };
  for (const Service& service : kServices) {
    if (static_cast<uint32_t>(service.tag) != tag) continue;
    const void* interceptor = InterceptorAddress(service.id);
    if (!interceptor || !installer) {
      LOG(ERROR) << "no interceptor for " << service.function;
      return false;
    }
    static_cast<InterceptionInstaller*>(installer)->AddInterception(
        L"ntdll.dll", service.function, InterceptionKind::kServiceCall, interceptor, service.id);
    return true;
  }
  LOG(ERROR) << "the file-system dispatcher does not serve IPC tag " << tag;
  return false;
}

uint64_t FilesystemDispatcher::RequestCount(IpcTag tag) {
  return g_requests[static_cast<uint32_t>(tag) % kIpcTagCount].load(std::memory_order_relaxed);
}

uint64_t FilesystemDispatcher::PerformedCount(IpcTag tag) {
  return g_performed[static_cast<uint32_t>(tag) % kIpcTagCount].load(std::memory_order_relaxed);
}

bool FilesystemDispatcher::Allowed(uint32_t tag, const wchar_t* name, size_t chars,
                                   uint32_t access, uint32_t open_only) const {
  const PolicyParameter params[] = {WideStringParameter(name, chars), UInt32Parameter(&access),
                                    UInt32Parameter(&open_only)};
  return EvaluateTag(compiled_rules_, tag, ParameterSet{params, 3}, PortableStringComparer()) ==
         PolicyAction::kAskBroker;
}

NTSTATUS FilesystemDispatcher::OpenLanding(uint32_t tag, const std::wstring& name,
                                           uint32_t access, uint32_t open_only,
                                           std::optional<LandingFolder>* folder,
                                           std::wstring* leaf) const {
  std::optional<PlainFileName> plain = ParsePlainFileName(name);
  if (!plain) {
    LOG(WARNING) << "forwarded file request refused: " << Narrow(name)
                 << " is not a plain drive or UNC name";
    return kStatusAccessDenied;
  }
  const NTSTATUS status = LandingFolder::Open(*plain, folder);
  if (status < 0) return status;
  const std::wstring landing = (*folder)->LandingName(plain->leaf);
  if (!Allowed(tag, landing.data(), landing.size(), access, open_only)) {
    LOG(WARNING) << "forwarded file request refused: " << Narrow(name) << " lands at "
                 << Narrow(landing) << ", outside the rules";
    folder->reset();
    return kStatusAccessDenied;
  }
  *leaf = std::move(plain->leaf);
  return 0;
}

bool FilesystemDispatcher::LandsUnderRules(uint32_t tag, HANDLE file, uint32_t access,
                                           uint32_t open_only) const {
  if (IsReparsePointOrUnknown(file)) {
    LOG(WARNING) << "forwarded file request refused: it opened a reparse point";
    return false;
  }
  const std::optional<std::wstring> final_name = FinalRuleName(file);
  if (!final_name) {
    LOG(WARNING) << "forwarded file request refused: the opened file has no final name";
    return false;
  }
  if (!Allowed(tag, final_name->data(), final_name->size(), access, open_only)) {
    LOG(WARNING) << "forwarded file request refused: the open ended at "
                 << Narrow(*final_name) << ", outside the rules";
    return false;
  }
  return true;
}

bool FilesystemDispatcher::OnCreate(Dispatcher* self, IpcInfo* info, const IpcParams& params) {
  CountRequest(IpcTag::kNtCreateFile);
  const std::wstring& name = params.params[0].string;
  const uint32_t attributes = params.params[1].uint32_value;
  const uint32_t access = params.params[2].uint32_value;
  const uint32_t file_attributes = params.params[3].uint32_value;
  const uint32_t share_access = params.params[4].uint32_value;
  const uint32_t disposition = params.params[5].uint32_value;
  const uint32_t options = params.params[6].uint32_value;
  if ((options & kRefusedOptions) || !SpeakableName(name)) {
    LOG(WARNING) << "forwarded NtCreateFile refused: options 0x" << std::hex << options;
    return Deny(info);
  }
  const uint32_t open_only = disposition == kFileOpenDisposition ? 1 : 0;
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!dispatcher->Allowed(info->tag, name.data(), name.size(), access, open_only)) {
    return Deny(info);
  }
  auto create = [&](const std::wstring& open_name, HANDLE root, uint32_t open_access,
                    uint32_t open_options, HANDLE* file, IO_STATUS_BLOCK* io_status) {
    NamedAttributes named(open_name, attributes, root, IsPipeName(name.data(), name.size()));
    const NTSTATUS status =
        Functions().create(file, open_access, &named.attributes, io_status, nullptr,
                           file_attributes, share_access, disposition, open_options, nullptr, 0);
    if (status < 0) {
      VLOG(1) << "brokered NtCreateFile of " << Narrow(name) << ": 0x" << std::hex
              << static_cast<uint32_t>(status);
    }
    return status;
  };
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io_status = {};
  if (IsPipeName(name.data(), name.size())) {
    // The pipe file system has no links or folders to walk.
    const NTSTATUS status = create(name, nullptr, access, options, &file, &io_status);
    CountPerformed(IpcTag::kNtCreateFile);
    return AnswerOpen(info, status, file, io_status);
  }
  std::optional<LandingFolder> folder;
  std::wstring leaf;
  const NTSTATUS landing =
      dispatcher->OpenLanding(info->tag, name, access, open_only, &folder, &leaf);
  if (landing < 0) return Answer(info, landing);
  const NTSTATUS status = create(leaf, folder->handle(), CheckedAccess(access),
                                 options | kOpenReparsePoint, &file, &io_status);
  return dispatcher->HandOver(info, IpcTag::kNtCreateFile, status, file, io_status, access,
                              open_only);
}

bool FilesystemDispatcher::OnOpen(Dispatcher* self, IpcInfo* info, const IpcParams& params) {
  CountRequest(IpcTag::kNtOpenFile);
  const std::wstring& name = params.params[0].string;
  const uint32_t attributes = params.params[1].uint32_value;
  const uint32_t access = params.params[2].uint32_value;
  const uint32_t share_access = params.params[3].uint32_value;
  const uint32_t options = params.params[4].uint32_value;
  if ((options & kRefusedOptions) || !SpeakableName(name)) {
    LOG(WARNING) << "forwarded NtOpenFile refused: options 0x" << std::hex << options;
    return Deny(info);
  }
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!dispatcher->Allowed(info->tag, name.data(), name.size(), access, 1)) return Deny(info);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io_status = {};
  if (IsPipeName(name.data(), name.size())) {
    NamedAttributes named(name, attributes, nullptr, /*pipe=*/true);
    const NTSTATUS status =
        Functions().open(&file, access, &named.attributes, &io_status, share_access, options);
    CountPerformed(IpcTag::kNtOpenFile);
    return AnswerOpen(info, status, file, io_status);
  }
  std::optional<LandingFolder> folder;
  std::wstring leaf;
  const NTSTATUS landing = dispatcher->OpenLanding(info->tag, name, access, 1, &folder, &leaf);
  if (landing < 0) return Answer(info, landing);
  NamedAttributes named(leaf, attributes, folder->handle(), /*pipe=*/false);
  const NTSTATUS status = Functions().open(&file, CheckedAccess(access), &named.attributes,
                                           &io_status, share_access, options | kOpenReparsePoint);
  return dispatcher->HandOver(info, IpcTag::kNtOpenFile, status, file, io_status, access, 1);
}

bool FilesystemDispatcher::HandOver(IpcInfo* info, IpcTag tag, NTSTATUS status, HANDLE file,
                                    const IO_STATUS_BLOCK& io_status, uint32_t access,
                                    uint32_t open_only) const {
  base::win::ScopedHandle owned(status >= 0 ? file : nullptr);
  if (status < 0) {
    CountPerformed(tag);
    return Answer(info, status);
  }
  if (!LandsUnderRules(static_cast<uint32_t>(tag), owned.get(), access, open_only)) {
    return Deny(info);
  }
  CountPerformed(tag);
  uint64_t in_target = 0;
  const bool duplicated =
      (access & MAXIMUM_ALLOWED)
          ? DuplicateIntoTarget(std::move(owned), static_cast<HANDLE>(info->client.process),
                                &in_target)
          : DuplicateIntoTarget(std::move(owned), static_cast<HANDLE>(info->client.process),
                                access, &in_target);
  if (!duplicated) return Deny(info);
  info->answer.status = static_cast<uint32_t>(status);
  info->answer.handle = in_target;
  info->answer.extended_count = 1;
  info->answer.extended[0] = io_status.Information;
  return true;
}

bool FilesystemDispatcher::OnQueryAttributes(Dispatcher* self, IpcInfo* info,
                                             const IpcParams& params) {
  return OnQuery(self, info, params, /*full=*/false);
}

bool FilesystemDispatcher::OnQueryFullAttributes(Dispatcher* self, IpcInfo* info,
                                                 const IpcParams& params) {
  return OnQuery(self, info, params, /*full=*/true);
}

bool FilesystemDispatcher::OnQuery(Dispatcher* self, IpcInfo* info, const IpcParams& params,
                                   bool full) {
  const IpcTag tag = full ? IpcTag::kNtQueryFullAttributesFile : IpcTag::kNtQueryAttributesFile;
  CountRequest(tag);
  const IpcParam& buffer = params.params[2];
  const uint32_t expected_size =
      full ? kFileNetworkOpenInformationSize : kFileBasicInformationSize;
  if (buffer.in_out_size != expected_size) {
    LOG(WARNING) << "forwarded " << (full ? "NtQueryFullAttributesFile" : "NtQueryAttributesFile")
                 << " with a " << buffer.in_out_size << "-byte buffer";
    return false;
  }
  const std::wstring& name = params.params[0].string;
  if (!SpeakableName(name)) return Deny(info);
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!dispatcher->Allowed(info->tag, name.data(), name.size(), 0, 1)) return Deny(info);
  // By the handle of the landed file rather than by name, so that what is answered is
  // the file that was checked.
  std::optional<LandingFolder> folder;
  std::wstring leaf;
  const NTSTATUS landing = dispatcher->OpenLanding(info->tag, name, 0, 1, &folder, &leaf);
  if (landing < 0) return Answer(info, landing);
  NamedAttributes named(leaf, params.params[1].uint32_value, folder->handle(), /*pipe=*/false);
  HANDLE raw = nullptr;
  IO_STATUS_BLOCK io_status = {};
  NTSTATUS status = Functions().open(&raw, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &named.attributes,
                                     &io_status, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     kSynchronousIo | kOpenReparsePoint);
  base::win::ScopedHandle file(status >= 0 ? raw : nullptr);
  if (status >= 0) {
    if (!dispatcher->LandsUnderRules(info->tag, file.get(), 0, 1)) return Deny(info);
    status = Functions().query_information(
        file.get(), &io_status, buffer.in_out, expected_size,
        full ? kFileNetworkOpenInformationClass : kFileBasicInformationClass);
  }
  CountPerformed(tag);
  return Answer(info, status);
}

bool FilesystemDispatcher::OnRename(Dispatcher* self, IpcInfo* info, const IpcParams& params) {
  CountRequest(IpcTag::kNtSetInfoRename);
  const uint64_t target_handle = params.params[0].pointer_value;
  const IpcParam& record = params.params[1];
  const uint32_t length = params.params[2].uint32_value;
  const uint32_t information_class = params.params[3].uint32_value;
  const wchar_t* name = nullptr;
  size_t chars = 0;
  if (record.in_out_size != length ||
      !ValidRenameInformation(record.in_out, length, information_class, &name, &chars)) {
    LOG(WARNING) << "forwarded rename refused: malformed record of " << length << " bytes";
    return Deny(info);
  }
  const std::wstring new_name(name, chars);
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!SpeakableName(new_name) || !dispatcher->Allowed(info->tag, name, chars, 0, 1)) {
    return Deny(info);
  }
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(static_cast<HANDLE>(info->client.process),
                       reinterpret_cast<HANDLE>(static_cast<uintptr_t>(target_handle)),
                       GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    PLOG(WARNING) << "DuplicateHandle of the target's file to rename";
    return Deny(info);
  }
  base::win::ScopedHandle file(duplicate);
  // Both names: the file that moves, by its own final name, and where it moves to.
  const std::optional<std::wstring> old_name = FinalRuleName(file.get());
  if (!old_name || !dispatcher->Allowed(info->tag, old_name->data(), old_name->size(), 0, 1)) {
    LOG(WARNING) << "forwarded rename refused: the file to rename lies outside the rules";
    return Deny(info);
  }
  std::optional<LandingFolder> folder;
  std::wstring leaf;
  const NTSTATUS landing = dispatcher->OpenLanding(info->tag, new_name, 0, 1, &folder, &leaf);
  if (landing < 0) return Answer(info, landing);
  // The broker's own record: the leaf, relative to the folder it checked.
  RenameInformationHeader header = {};
  header.replace_if_exists = record.in_out[0];
  header.root_directory = reinterpret_cast<uintptr_t>(folder->handle());
  header.file_name_length = static_cast<uint32_t>(leaf.size() * sizeof(wchar_t));
  std::vector<uint8_t> own(sizeof(header) + header.file_name_length + sizeof(wchar_t), 0);
  memcpy(own.data(), &header, sizeof(header));
  memcpy(own.data() + sizeof(header), leaf.data(), header.file_name_length);
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status =
      Functions().set_information(file.get(), &io_status, own.data(),
                                  static_cast<ULONG>(own.size()),
                                  static_cast<FILE_INFORMATION_CLASS>(information_class));
  CountPerformed(IpcTag::kNtSetInfoRename);
  info->answer.status = static_cast<uint32_t>(status);
  info->answer.extended_count = 2;
  info->answer.extended[0] = static_cast<uint32_t>(io_status.Status);
  info->answer.extended[1] = io_status.Information;
  return true;
}

}  // namespace sandbox
