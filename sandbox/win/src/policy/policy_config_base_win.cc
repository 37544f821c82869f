// The broker's policy configuration.
#include "sandbox/win/src/policy/policy_config_base_win.h"

#include <string.h>

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/policy_engine/file_rules.h"
#include "sandbox/win/src/sandbox_result.h"

#include <winternl.h>

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// Image sections the child maps for PermitDllFile: query, map read, write and execute.
constexpr ACCESS_MASK kDllSectionAccess =
    SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE | SECTION_MAP_EXECUTE;
// OBJECT_ATTRIBUTES flag: the handle is inherited by children.
constexpr ULONG kObjectInherit = 0x2;
// ObjectNameInformation of NtQueryObject.
constexpr ULONG kObjectNameInformation = 1;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
// The longest object name read back (a counted string holds at most 32,767 units).
constexpr ULONG kMaxObjectNameBytes = sizeof(UNICODE_STRING) + 32767 * sizeof(wchar_t);

using NtCreateSectionFunction = NTSTATUS(NTAPI*)(PHANDLE section, ACCESS_MASK access,
                                                 POBJECT_ATTRIBUTES attributes,
                                                 PLARGE_INTEGER maximum_size, ULONG protection,
                                                 ULONG allocation, HANDLE file);
using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE handle, ULONG information_class,
                                               PVOID information, ULONG length,
                                               PULONG return_length);

template <class Function>
Function NtdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC address = ntdll ? GetProcAddress(ntdll, name) : nullptr;
  if (!address) PLOG(ERROR) << "GetProcAddress " << name;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

// The object manager's name of the object behind `handle` (for a file: its NT path).
std::optional<std::wstring> ObjectName(HANDLE handle) {
  static const auto query = NtdllFunction<NtQueryObjectFunction>("NtQueryObject");
  if (!query) return std::nullopt;
  ULONG size = 1024;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // 8-byte aligned: the answer starts with a UNICODE_STRING.
    auto buffer = std::make_unique<uint64_t[]>((size + 7) / 8);
    ULONG returned = 0;
    const NTSTATUS status = query(handle, kObjectNameInformation, buffer.get(), size, &returned);
    if ((status == kStatusInfoLengthMismatch || status == kStatusBufferOverflow) &&
        returned > size && returned <= kMaxObjectNameBytes && attempt == 0) {
      size = returned;
      continue;
    }
    if (status < 0) {
      LOG_CODE(ERROR, static_cast<uint32_t>(status)) << "NtQueryObject (ObjectNameInformation)";
      return std::nullopt;
    }
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.get());
    // The string must lie inside what was returned.
    const auto* begin = reinterpret_cast<const uint8_t*>(buffer.get());
    const auto* text = reinterpret_cast<const uint8_t*>(name->Buffer);
    if (name->Length == 0 || name->Length % sizeof(wchar_t) != 0 || text < begin ||
        text > begin + size || name->Length > static_cast<size_t>(begin + size - text)) {
      LOG(ERROR) << "NtQueryObject returned no usable name";
      return std::nullopt;
    }
    return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
  }
  LOG(ERROR) << "NtQueryObject: the name kept growing";
  return std::nullopt;
}

// An inheritable image section of `file` that nobody can open by name or duplicate
// with more rights than the handle has (its DACL is empty).
ScopedHandle CreateDllSection(HANDLE file) {
  static const auto create = NtdllFunction<NtCreateSectionFunction>("NtCreateSection");
  if (!create) return ScopedHandle();
  SECURITY_DESCRIPTOR descriptor;
  ACL empty_dacl;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !InitializeAcl(&empty_dacl, sizeof(empty_dacl), ACL_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, &empty_dacl, FALSE)) {
    PLOG(ERROR) << "building the section's security descriptor";
    return ScopedHandle();
  }
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, kObjectInherit, nullptr, &descriptor);
  HANDLE section = nullptr;
  const NTSTATUS status =
      create(&section, kDllSectionAccess, &attributes, nullptr, PAGE_EXECUTE, SEC_IMAGE, file);
  if (status < 0) {
    LOG_CODE(ERROR, static_cast<uint32_t>(status)) << "NtCreateSection (SEC_IMAGE)";
    return ScopedHandle();
  }
  return ScopedHandle(section);
}

}  // namespace

PolicyConfigBase::PolicyConfigBase() = default;

PolicyConfigBase::~PolicyConfigBase() {
  app_container_.reset();
  extra_dll_handles_.clear();
  rule_builder_.reset();
  compiled_rules_.reset();
}

int PolicyConfigBase::SetTokenLevels(int initial, int lockdown) {
  if (initial < lockdown) {
    LOG(ERROR) << "initial token level " << initial << " is below the lockdown level "
               << lockdown;
    return kSandboxBadParameters;
  }
  initial_level_ = initial;
  lockdown_level_ = lockdown;
  return kSandboxOk;
}

int PolicyConfigBase::ConfigureJob(int job_level, uint32_t ui_exceptions) {
  job_level_ = job_level;
  ui_exceptions_ = ui_exceptions;
  return kSandboxOk;
}

RuleBuilder* PolicyConfigBase::EnsureRuleBuilder() {
  if (frozen_ || rules_failed_) {
    LOG(ERROR) << "no rule can be added to a frozen config";
    return nullptr;
  }
  if (!rule_builder_) {
    compiled_rules_ = std::make_unique<CompiledRulesBuffer>();
    rule_builder_ = std::make_unique<RuleBuilder>(compiled_rules_.get());
  }
  return rule_builder_.get();
}

int PolicyConfigBase::AddFileRule(int semantics, const wchar_t* pattern) {
  RuleBuilder* builder = EnsureRuleBuilder();
  if (!builder) return kSandboxBadParameters;
  if (!pattern) {
    LOG(ERROR) << "AddFileRule without a pattern";
    return kSandboxBadParameters;
  }
  if (!sandbox::AddFileRule(*builder, static_cast<FileSemantics>(semantics), pattern)) {
    LOG(ERROR) << "AddFileRule: no rules for the pattern (semantics " << semantics << ")";
    return kSandboxBadParameters;
  }
  return kSandboxOk;
}

int PolicyConfigBase::PermitDllFile(const wchar_t* path) {
  if (Platform().windows_version() <= 7) return kSandboxOk;
  if (!path || !*path) {
    LOG(ERROR) << "PermitDllFile without a path";
    return kSandboxBadParameters;
  }
  RuleBuilder* builder = EnsureRuleBuilder();
  if (!builder) return kSandboxBadParameters;
  ScopedHandle file(CreateFileW(path, FILE_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFileW (DLL to permit)";
    return kSandboxBadParameters;
  }
  std::optional<std::wstring> nt_name = ObjectName(file.get());
  if (!nt_name) return kSandboxBadParameters;
  ScopedHandle section = CreateDllSection(file.get());
  if (!section.is_valid()) return kSandboxBadParameters;
  // The child's section request names the file by the same query of its handle; the
  // rule hands it this section instead.
  RuleProgram rule(PolicyAction::kReturnConst,
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(section.get())));
  if (!rule.MatchString(MatchSense::kIs, 0, *nt_name) ||
      !builder->AddRule(kSectionCreateTag, std::move(rule))) {
    LOG(ERROR) << "PermitDllFile: the rule for the DLL does not fit";
    return kSandboxBadParameters;
  }
  extra_dll_handles_.push_back(std::move(section));
  return kSandboxOk;
}

int PolicyConfigBase::FakeGdiStartup() {
  RuleBuilder* builder = EnsureRuleBuilder();
  if (!builder) return kSandboxBadParameters;
  // RuleBuilder::AddRule fails only when the action does not fit, which an empty rule
  // always has room for; a failure here is the builder's.
  for (uint32_t tag : {kGdiDllInitializeTag, kGetStockObjectTag, kRegisterClassTag}) {
    if (!builder->AddRule(tag, RuleProgram(PolicyAction::kFakeSuccess))) {
      LOG(ERROR) << "FakeGdiStartup: no room for the rule of tag " << tag;
      return kSandboxBadParameters;
    }
  }
  return kSandboxOk;
}

void PolicyConfigBase::UnloadDllEarly(const wchar_t* module_name) {
  CHECK(module_name) << "UnloadDllEarly without a name";
  dlls_to_unload_.emplace_back(module_name);
}

int PolicyConfigBase::SetIntegrity(int integrity_level) {
  if (app_container_) {
    LOG(ERROR) << "SetIntegrity: an app container decides the integrity";
    return kSandboxBadParameters;
  }
  integrity_ = integrity_level;
  return kSandboxOk;
}

int PolicyConfigBase::UseLowboxSid(const wchar_t* sid_string) {
  if (Platform().windows_version() <= 12) return kSandboxUnsupported;
  if (app_container_) {
    LOG(ERROR) << "UseLowboxSid: the config has an app container already";
    return kSandboxBadParameters;
  }
  return MakeLowboxAppContainer(sid_string ? sid_string : L"", &app_container_);
}

int PolicyConfigBase::SetMitigations(uint64_t flags) {
  if (flags & kNotAllowedPreStartMask) {
    LOG(ERROR) << "SetMitigations: 0x100 and 0x200 cannot be applied at creation";
    return kSandboxBadParameters;
  }
  if (app_container_ && Platform().windows_version() < 13) {
    LOG(ERROR) << "SetMitigations: no creation mitigations with an app container here";
    return kSandboxBadParameters;
  }
  mitigations_ = flags;
  return kSandboxOk;
}

int PolicyConfigBase::SetDelayedMitigations(uint64_t flags) {
  if (flags & ~kPostStartMitigationsMask) {
    LOG(ERROR) << "SetDelayedMitigations: bits outside the post-start set";
    return kSandboxBadParameters;
  }
  delayed_mitigations_ = flags;
  return kSandboxOk;
}

int PolicyConfigBase::UseAppContainerProfile(const wchar_t* package_name) {
  if (Platform().windows_version() <= 12) return kSandboxUnsupported;
  if (app_container_ || integrity_ != 7) {
    LOG(ERROR) << "UseAppContainerProfile: an app container or an integrity level is set";
    return kSandboxBadParameters;
  }
  if (!package_name || !*package_name) {
    LOG(ERROR) << "UseAppContainerProfile without a package name";
    return kSandboxBadParameters;
  }
  return MakeProfileAppContainer(package_name, &app_container_);
}

void PolicyConfigBase::CloseKernelObjectKind(int kind) {
  CHECK(kind >= 0 && kind <= 3) << "invalid kernel object kind " << kind;
  handle_close_flags_.enabled = 1;
  switch (kind) {
    case 0:
      handle_close_flags_.shell_global_counters = 1;
      break;
    case 1:
      handle_close_flags_.device_api = 1;
      break;
    case 2:
      handle_close_flags_.ksec_dd = 1;
      break;
    case 3:
      handle_close_flags_.alpc_ports = 1;
      break;
  }
}

void PolicyConfigBase::DisconnectCsrss() {
  csrss_connected_ = false;
  handle_close_flags_.enabled = 1;
  handle_close_flags_.alpc_ports = 1;
}

void PolicyConfigBase::SetTokenDaclCondition(const wchar_t* condition) {
  CHECK(condition) << "SetTokenDaclCondition without a condition";
  token_dacl_condition_ = std::wstring(condition);
}

bool PolicyConfigBase::Freeze() {
  if (frozen_) return true;
  if (rules_failed_) {
    LOG(ERROR) << "the config's rules did not compile";
    return false;
  }
  if (rule_builder_ && !rule_builder_->empty()) {
    if (!rule_builder_->Compile()) {
      LOG(ERROR) << "the config's rules do not compile";
      rules_failed_ = true;
      rule_builder_.reset();
      compiled_rules_.reset();
      return false;
    }
  } else {
    compiled_rules_.reset();
  }
  rule_builder_.reset();
  frozen_ = true;
  return true;
}

const uint8_t* PolicyConfigBase::compiled_rules() const {
  return frozen_ && compiled_rules_ ? compiled_rules_->data() : nullptr;
}

}  // namespace sandbox
