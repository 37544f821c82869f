// The broker's file handlers.
#include "sandbox/win/src/dispatchers/filesystem_dispatcher_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"

#include <atomic>
#include <string>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/dispatchers/duplicate_into_target_win.h"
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
};

const FileFunctions& Functions() {
  static const FileFunctions functions = [] {
    auto find = [](const char* name) { return RequiredNtdllFunction(name); };
    return FileFunctions{
        reinterpret_cast<NtCreateFileFunction>(find("NtCreateFile")),
        reinterpret_cast<NtOpenFileFunction>(find("NtOpenFile")),
        reinterpret_cast<NtQueryAttributesFileFunction>(find("NtQueryAttributesFile")),
        reinterpret_cast<NtQueryFullAttributesFileFunction>(find("NtQueryFullAttributesFile")),
        reinterpret_cast<NtSetInformationFileFunction>(find("NtSetInformationFile"))};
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

// Object attributes naming `name`, with the target's attribute flags (less the dropped
// ones) and, for a pipe, the broker's quality of service.
struct NamedAttributes {
  NamedAttributes(const std::wstring& name, uint32_t target_attributes) {
    unicode.Buffer = const_cast<wchar_t*>(name.data());
    unicode.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    unicode.MaximumLength = unicode.Length;
    InitializeObjectAttributes(&attributes, &unicode, target_attributes & ~kDroppedAttributes,
                               nullptr, nullptr);
    if (IsPipeName(name.data(), name.size())) {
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

bool FilesystemDispatcher::OnCreate(Dispatcher* self, IpcInfo* info, const IpcParams& params) {
  CountRequest(IpcTag::kNtCreateFile);
  const std::wstring& name = params.params[0].string;
  const uint32_t attributes = params.params[1].uint32_value;
  const uint32_t access = params.params[2].uint32_value;
  const uint32_t file_attributes = params.params[3].uint32_value;
  const uint32_t share_access = params.params[4].uint32_value;
  const uint32_t disposition = params.params[5].uint32_value;
  const uint32_t options = params.params[6].uint32_value;
  if ((options & kRefusedOptions) || name.empty() || HasEmbeddedNul(name.data(), name.size())) {
    LOG(WARNING) << "forwarded NtCreateFile refused: options 0x" << std::hex << options;
    return Deny(info);
  }
  const uint32_t open_only = disposition == kFileOpenDisposition ? 1 : 0;
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!dispatcher->Allowed(info->tag, name.data(), name.size(), access, open_only)) {
    return Deny(info);
  }
  NamedAttributes named(name, attributes);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status =
      Functions().create(&file, access, &named.attributes, &io_status, nullptr, file_attributes,
                         share_access, disposition, options, nullptr, 0);
  if (status < 0) {
    VLOG(1) << "brokered NtCreateFile of " << Narrow(name) << ": 0x" << std::hex
            << static_cast<uint32_t>(status);
  }
  CountPerformed(IpcTag::kNtCreateFile);
  return AnswerOpen(info, status, file, io_status);
}

bool FilesystemDispatcher::OnOpen(Dispatcher* self, IpcInfo* info, const IpcParams& params) {
  CountRequest(IpcTag::kNtOpenFile);
  const std::wstring& name = params.params[0].string;
  const uint32_t attributes = params.params[1].uint32_value;
  const uint32_t access = params.params[2].uint32_value;
  const uint32_t share_access = params.params[3].uint32_value;
  const uint32_t options = params.params[4].uint32_value;
  if ((options & kRefusedOptions) || name.empty() || HasEmbeddedNul(name.data(), name.size())) {
    LOG(WARNING) << "forwarded NtOpenFile refused: options 0x" << std::hex << options;
    return Deny(info);
  }
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!dispatcher->Allowed(info->tag, name.data(), name.size(), access, 1)) return Deny(info);
  NamedAttributes named(name, attributes);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status =
      Functions().open(&file, access, &named.attributes, &io_status, share_access, options);
  CountPerformed(IpcTag::kNtOpenFile);
  return AnswerOpen(info, status, file, io_status);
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
  if (name.empty() || HasEmbeddedNul(name.data(), name.size())) return Deny(info);
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!dispatcher->Allowed(info->tag, name.data(), name.size(), 0, 1)) return Deny(info);
  NamedAttributes named(name, params.params[1].uint32_value);
  const NTSTATUS status = full ? Functions().query_full(&named.attributes, buffer.in_out)
                               : Functions().query(&named.attributes, buffer.in_out);
  CountPerformed(tag);
  info->answer.status = static_cast<uint32_t>(status);
  return true;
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
  auto* dispatcher = static_cast<FilesystemDispatcher*>(self);
  if (!dispatcher->Allowed(info->tag, name, chars, 0, 1)) return Deny(info);
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(static_cast<HANDLE>(info->client.process),
                       reinterpret_cast<HANDLE>(static_cast<uintptr_t>(target_handle)),
                       GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    PLOG(WARNING) << "DuplicateHandle of the target's file to rename";
    return Deny(info);
  }
  base::win::ScopedHandle file(duplicate);
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status =
      Functions().set_information(file.get(), &io_status, record.in_out, length,
                                  static_cast<FILE_INFORMATION_CLASS>(information_class));
  CountPerformed(IpcTag::kNtSetInfoRename);
  info->answer.status = static_cast<uint32_t>(status);
  info->answer.extended_count = 2;
  info->answer.extended[0] = static_cast<uint32_t>(io_status.Status);
  info->answer.extended[1] = io_status.Information;
  return true;
}

}  // namespace sandbox
