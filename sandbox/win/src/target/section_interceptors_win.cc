// The section interceptors of a target. No runtime library, no imports: see the header.
#include "sandbox/win/src/target/section_interceptors_win.h"

#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/platform/nt_memory_functions_win.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare_win.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/target/child_patch_description_view.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/mapped_image_exports.h"
#include "sandbox/win/src/target/module_export_patcher_win.h"
#include "sandbox/win/src/target/target_heap_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

constexpr ULONG kExecuteProtections =
    PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr char kKernel32[] = "kernel32.dll";
constexpr uint64_t kKernel32Length = sizeof(kKernel32) - 1;
// The IPC tag of the section rules.
constexpr uint32_t kSectionTag = 14;
// The buffer the file's object name is read into (a UNICODE_STRING and 260 units).
constexpr ULONG kObjectNameBufferSize = 536;
// Room for a mapped file's NT path.
constexpr SIZE_T kMappedFileNameBufferSize = sizeof(UNICODE_STRING) + 2 * 1024;
// Longest counted string.
constexpr uint64_t kMaxCountedUnits = 32767;

volatile int g_kernel32_seen = 0;

template <typename Function>
inline Function Original(uint32_t id) {
  return reinterpret_cast<Function>(g_original_entry_points[id]);
}

using OwnNtMapViewOfSection = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID*, ULONG_PTR, SIZE_T,
                                               PLARGE_INTEGER, PSIZE_T, ULONG, ULONG, ULONG);
using OwnNtUnmapViewOfSection = NTSTATUS(NTAPI*)(HANDLE, PVOID);
using StrnicmpFunction = int(__cdecl*)(const char*, const char*, size_t);

bool IsImageSection(HANDLE section) {
  auto query = reinterpret_cast<NtQuerySectionFunction>(g_system_functions.NtQuerySection);
  if (!query) return false;
  SectionBasicInformation info;
  info.attributes = 0;
  SIZE_T returned = 0;
  if (query(section, kSectionBasicInformation, &info, sizeof(info), &returned) < 0) return false;
  return (info.attributes & SEC_IMAGE) != 0;
}

bool IsKernel32(const char* export_name, uint64_t length) {
  auto strnicmp = reinterpret_cast<StrnicmpFunction>(g_system_functions._strnicmp);
  return export_name && strnicmp && length == kKernel32Length &&
         strnicmp(export_name, kKernel32, kKernel32Length) == 0;
}

// The readable bytes of the description: up to the end of its region.
uint64_t DescriptionReadableSize(const uint8_t* description) {
  auto query =
      reinterpret_cast<NtQueryVirtualMemoryFunction>(g_system_functions.NtQueryVirtualMemory);
  if (!query) return 0;
  MEMORY_BASIC_INFORMATION info;
  SIZE_T returned = 0;
  if (query(CurrentProcessPseudoHandle(), description, kMemoryBasicInformation, &info,
            sizeof(info), &returned) < 0 ||
      info.State != MEM_COMMIT || (info.Protect & (PAGE_READWRITE | PAGE_READONLY)) == 0) {
    return 0;
  }
  const uint64_t end = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
  const uint64_t at = reinterpret_cast<uint64_t>(description);
  return end > at ? end - at : 0;
}

bool SameName(const char16_t* described, uint64_t described_length, const wchar_t* name,
              uint64_t length) {
  auto compare = reinterpret_cast<RtlCompareUnicodeStringFunction>(
      g_system_functions.RtlCompareUnicodeString);
  if (!compare || !name || length == 0 || length > kMaxCountedUnits ||
      described_length > kMaxCountedUnits || described_length != length) {
    return false;
  }
  const USHORT a_bytes = static_cast<USHORT>(2 * described_length);
  const USHORT b_bytes = static_cast<USHORT>(2 * length);
  UNICODE_STRING a{a_bytes, a_bytes,
                   reinterpret_cast<PWSTR>(const_cast<char16_t*>(described))};
  UNICODE_STRING b{b_bytes, b_bytes, const_cast<PWSTR>(name)};
  return compare(&a, &b, TRUE) == 0;
}

// The two names a module is known by: its export name (converted) and the last
// component of the mapped file's path. Both live in private-heap buffers freed by the
// destructor.
class ModuleNames {
 public:
  ModuleNames(const char* export_name, uint64_t export_length, void* base) {
    auto convert = reinterpret_cast<RtlAnsiStringToUnicodeStringFunction>(
        g_system_functions.RtlAnsiStringToUnicodeString);
    if (export_name && convert && export_length < 512) {
      const USHORT bytes = static_cast<USHORT>(2 * export_length + 2);
      export_buffer_ = static_cast<wchar_t*>(TargetHeapAllocate(bytes));
      if (export_buffer_) {
        ANSI_STRING ansi{static_cast<USHORT>(export_length), static_cast<USHORT>(export_length),
                         const_cast<char*>(export_name)};
        UNICODE_STRING wide{0, bytes, export_buffer_};
        if (convert(&wide, &ansi, FALSE) >= 0 && wide.Length % 2 == 0) {
          export_name_ = export_buffer_;
          export_length_ = wide.Length / 2;
        }
      }
    }
    auto query =
        reinterpret_cast<NtQueryVirtualMemoryFunction>(g_system_functions.NtQueryVirtualMemory);
    file_buffer_ = TargetHeapAllocate(kMappedFileNameBufferSize);
    if (query && file_buffer_) {
      SIZE_T returned = 0;
      if (query(CurrentProcessPseudoHandle(), base, kMemoryMappedFilenameInformation,
                file_buffer_, kMappedFileNameBufferSize, &returned) >= 0) {
        const auto* path = static_cast<const UNICODE_STRING*>(file_buffer_);
        const auto* start = static_cast<const uint8_t*>(file_buffer_);
        const auto* text = reinterpret_cast<const uint8_t*>(path->Buffer);
        if (path->Buffer && text >= start && text <= start + kMappedFileNameBufferSize &&
            path->Length <= static_cast<uint64_t>(start + kMappedFileNameBufferSize - text)) {
          uint64_t units = path->Length / 2;
          uint64_t first = units;
          while (first > 0 && path->Buffer[first - 1] != L'\\') --first;
          file_name_ = path->Buffer + first;
          file_length_ = units - first;
        }
      }
    }
  }
  ~ModuleNames() {
    TargetHeapFree(export_buffer_);
    TargetHeapFree(file_buffer_);
  }
  ModuleNames(const ModuleNames&) = delete;
  ModuleNames& operator=(const ModuleNames&) = delete;

  bool Match(const ChildPatchModule& module) const {
    return SameName(module.name, module.name_length, export_name_, export_length_) ||
           SameName(module.name, module.name_length, file_name_, file_length_);
  }

 private:
  wchar_t* export_buffer_ = nullptr;
  void* file_buffer_ = nullptr;
  const wchar_t* export_name_ = nullptr;
  uint64_t export_length_ = 0;
  const wchar_t* file_name_ = nullptr;
  uint64_t file_length_ = 0;
};

// The description's record of the module at `base`, if any.
bool FindDescribedModule(const char* export_name, uint64_t export_length, void* base,
                         ChildPatchModule* found) {
  const auto* description =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(g_child_patch_description));
  if (!description) return false;
  const ChildPatchDescriptionView view(description, DescriptionReadableSize(description));
  if (view.module_count() == 0) return false;
  const ModuleNames names(export_name, export_length, base);
  ChildPatchModule module;
  for (uint64_t cursor = 0; view.NextModule(&cursor, &module);) {
    if (names.Match(module)) {
      *found = module;
      return true;
    }
  }
  return false;
}

// The inherited section handle that the tag-14 rules give for the file, or null.
HANDLE PermittedSection(HANDLE file) {
  if (!g_system_functions.initialized || !g_shared_policy_size) return nullptr;
  auto query = reinterpret_cast<NtQueryObjectFunction>(g_system_functions.NtQueryObject);
  if (!query) return nullptr;
  // 8-byte aligned: the answer starts with a UNICODE_STRING.
  uint64_t buffer[kObjectNameBufferSize / 8];
  ULONG returned = 0;
  if (query(file, kObjectNameInformationClass, buffer, kObjectNameBufferSize, &returned) < 0) {
    return nullptr;
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  const auto* start = reinterpret_cast<const uint8_t*>(buffer);
  const auto* text = reinterpret_cast<const uint8_t*>(name->Buffer);
  if (!name->Buffer || name->Length == 0 || name->Length % 2 != 0 || text < start ||
      text > start + kObjectNameBufferSize ||
      name->Length > static_cast<uint64_t>(start + kObjectNameBufferSize - text)) {
    return nullptr;
  }
  const uint8_t* rules = TargetCompiledRules();
  if (!rules) return nullptr;
  const PolicyParameter parameters[] = {WideStringParameter(name->Buffer, name->Length / 2)};
  const EvaluationResult result =
      EvaluateTargetRules(rules, g_shared_policy_size, kSectionTag, ParameterSet{parameters, 1},
                          RtlStringComparer(g_system_functions.RtlCompareUnicodeString));
  if (result.status != EvaluationStatus::kMatch || result.action != PolicyAction::kReturnConst) {
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(result.constant));
}

}  // namespace

NTSTATUS NTAPI TargetNtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base,
                                        ULONG_PTR zero_bits, SIZE_T commit_size,
                                        PLARGE_INTEGER offset, PSIZE_T view_size, ULONG inherit,
                                        ULONG allocation_type, ULONG protect) {
  CountInterceptorCall(kNtMapViewOfSectionId);
  const NTSTATUS status = Original<OwnNtMapViewOfSection>(kNtMapViewOfSectionId)(
      section, process, base, zero_bits, commit_size, offset, view_size, inherit,
      allocation_type, protect);
  if (status < 0 || process != CurrentProcessPseudoHandle() || !base || !*base || !view_size ||
      (protect & kExecuteProtections) == 0 || !g_system_functions.initialized ||
      !g_child_patch_description || !IsImageSection(section)) {
    return status;
  }
  auto* image = static_cast<uint8_t*>(*base);
  const uint64_t size = *view_size;
  uint64_t export_length = 0;
  const char* export_name = ImageExportName(image, size, &export_length);
  if (!__atomic_load_n(&g_kernel32_seen, __ATOMIC_ACQUIRE)) {
    if (!IsKernel32(export_name, export_length)) return status;
    __atomic_store_n(&g_kernel32_seen, 1, __ATOMIC_RELEASE);
  }
  ChildPatchModule module;
  if (!FindDescribedModule(export_name, export_length, image, &module)) return status;
  if (module.unload) {
    Original<OwnNtUnmapViewOfSection>(kNtUnmapViewOfSectionId)(process, image);
    *base = nullptr;
    return kStatusUnsuccessful;
  }
  // A failure leaves the module (or some of its functions) unpatched; the outcome is
  // kept with the module's record (ModuleExportPatchStatus).
  (void)PatchModuleExports(image, size, module);
  return status;
}

NTSTATUS NTAPI TargetNtUnmapViewOfSection(HANDLE process, PVOID base) {
  CountInterceptorCall(kNtUnmapViewOfSectionId);
  const NTSTATUS status =
      Original<OwnNtUnmapViewOfSection>(kNtUnmapViewOfSectionId)(process, base);
  if (status >= 0 && process == CurrentProcessPseudoHandle() && g_system_functions.initialized) {
    ReleaseModuleExports(base);
  }
  return status;
}

NTSTATUS NTAPI TargetNtCreateSection(PHANDLE section, ACCESS_MASK access,
                                     POBJECT_ATTRIBUTES attributes, PLARGE_INTEGER maximum_size,
                                     ULONG protection, ULONG allocation_attributes, HANDLE file) {
  CountInterceptorCall(kNtCreateSectionId);
  if (section && file && !attributes && !maximum_size && allocation_attributes == SEC_IMAGE &&
      protection == PAGE_EXECUTE && (access & SECTION_MAP_EXECUTE) != 0) {
    auto duplicate =
        reinterpret_cast<NtDuplicateObjectFunction>(g_system_functions.NtDuplicateObject);
    const HANDLE permitted = PermittedSection(file);
    HANDLE copy = nullptr;
    if (permitted && duplicate &&
        duplicate(CurrentProcessPseudoHandle(), permitted, CurrentProcessPseudoHandle(), &copy,
                  0, 0, DUPLICATE_SAME_ACCESS) >= 0) {
      *section = copy;
      return kStatusSuccess;
    }
  }
  return Original<NtCreateSectionFunction>(kNtCreateSectionId)(
      section, access, attributes, maximum_size, protection, allocation_attributes, file);
}

bool Kernel32MappingSeen() { return __atomic_load_n(&g_kernel32_seen, __ATOMIC_ACQUIRE) != 0; }

}  // namespace sandbox
