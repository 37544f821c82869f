// Building the child patch description; see the header for the layout.
#include "sandbox/win/src/interception/child_patch_description.h"

#include <string>

#include "base/logging.h"

namespace sandbox {
namespace {

constexpr wchar_t kNtdll[] = L"ntdll.dll";

void AppendU64(std::vector<uint8_t>* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void AppendU32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PadTo8(std::vector<uint8_t>* out, size_t record_start) {
  while ((out->size() - record_start) % 8 != 0) out->push_back(0);
}
void PutU64At(std::vector<uint8_t>* out, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) (*out)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The distinct module names of the records that belong, in order of first appearance.
std::vector<std::wstring> ModulesInOrder(const std::vector<InterceptionRecord>& records) {
  std::vector<std::wstring> modules;
  for (const InterceptionRecord& r : records) {
    if (!BelongsInChildPatchDescription(r)) continue;
    bool seen = false;
    for (const std::wstring& m : modules) seen = seen || m == r.module;
    if (!seen) modules.push_back(r.module);
  }
  return modules;
}

}  // namespace

bool BelongsInChildPatchDescription(const InterceptionRecord& record) {
  return (record.kind == InterceptionKind::kExportTable ||
          record.kind == InterceptionKind::kUnloadModule) &&
         record.module != kNtdll;
}

size_t ChildPatchModuleHeaderSize(size_t name_length) {
  // 26 bytes of fields and the name with its NUL, padded up to a multiple of 8.
  return (2 * name_length + 34) & ~size_t{7};
}

size_t ChildPatchFunctionRecordSize(size_t name_length) {
  // 24 bytes of fields and the name with its NUL, padded up to a multiple of 8.
  return (name_length & ~size_t{7}) + 32;
}

size_t ChildPatchDescriptionSize(const std::vector<InterceptionRecord>& records) {
  size_t size = 0;
  for (const std::wstring& module : ModulesInOrder(records)) {
    size += ChildPatchModuleHeaderSize(module.size());
    for (const InterceptionRecord& r : records) {
      if (BelongsInChildPatchDescription(r) && r.module == module) {
        size += ChildPatchFunctionRecordSize(r.function.size());
      }
    }
  }
  return size == 0 ? 0 : size + 8;
}

std::optional<std::vector<uint8_t>> BuildChildPatchDescription(
    std::vector<InterceptionRecord>* records, size_t expected_size) {
  const std::vector<std::wstring> modules = ModulesInOrder(*records);
  if (modules.empty()) {
    LOG(ERROR) << "child patch description: no export-table or unload records";
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(expected_size);
  AppendU64(&out, modules.size());
  for (const std::wstring& module : modules) {
    const size_t module_start = out.size();
    AppendU64(&out, 0);  // record bytes, filled in below
    AppendU64(&out, 0);  // offset to the functions
    AppendU64(&out, 0);  // function count
    bool unload = false;
    for (const InterceptionRecord& r : *records) {
      unload = unload || (BelongsInChildPatchDescription(r) && r.module == module &&
                          r.kind == InterceptionKind::kUnloadModule);
    }
    out.push_back(unload ? 1 : 0);
    out.push_back(0);
    for (wchar_t c : module) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(c) >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    PadTo8(&out, module_start);
    const size_t function_offset = out.size() - module_start;
    uint64_t count = 0;
    for (auto it = records->begin(); it != records->end();) {
      if (!BelongsInChildPatchDescription(*it) || it->module != module) {
        ++it;
        continue;
      }
      const size_t function_start = out.size();
      AppendU64(&out, 0);
      AppendU32(&out, static_cast<uint32_t>(it->kind));
      AppendU32(&out, it->id);
      AppendU64(&out, it->interceptor_address);
      out.insert(out.end(), it->function.begin(), it->function.end());
      out.push_back(0);
      PadTo8(&out, function_start);
      PutU64At(&out, function_start, out.size() - function_start);
      ++count;
      it = records->erase(it);
    }
    PutU64At(&out, module_start, out.size() - module_start);
    PutU64At(&out, module_start + 8, function_offset);
    PutU64At(&out, module_start + 16, count);
  }
  if (out.size() != expected_size) {
    LOG(ERROR) << "child patch description: built " << out.size() << " bytes, expected "
               << expected_size;
    return std::nullopt;
  }
  return out;
}

}  // namespace sandbox
