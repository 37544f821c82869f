#include "sandbox/win/src/test/child_patch_description_reader.h"

#include "sandbox/win/src/interception/child_patch_description.h"

namespace sandbox::test {
namespace {

// Assembles the value from the highest byte down, so the bytes are read as little-endian at any
// alignment: 02 01 followed by six zeros gives 258.
uint64_t U64At(std::span<const uint8_t> bytes, size_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[offset + i];
  return v;
}
uint32_t U32At(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[offset + i];
  return v;
}
// The range excludes `to`; an empty range counts as zero, which covers records that need no
// padding.
bool ZeroFrom(std::span<const uint8_t> bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<DescribedModule>> ReadChildPatchDescription(
    std::span<const uint8_t> bytes, size_t* used, std::string* error) {
  auto fail = [error](const std::string& why) -> std::optional<std::vector<DescribedModule>> {
    *error = why;
    return std::nullopt;
  };
  if (bytes.size() < 8) return fail("no module count");
  const uint64_t module_count = U64At(bytes, 0);
  size_t at = 8;
  std::vector<DescribedModule> modules;
  // The count needs no limit of its own: every accepted module takes at least a header's length,
  // so an excessive count runs out of bytes and fails. `at` never passes the end, so the
  // subtraction below cannot wrap.
  for (uint64_t m = 0; m < module_count; ++m) {
    if (bytes.size() - at < sizeof(ChildPatchModuleHeader)) return fail("module header cut");
    const uint64_t record_bytes = U64At(bytes, at);
    const uint64_t function_offset = U64At(bytes, at + 8);
    const uint64_t function_count = U64At(bytes, at + 16);
    const uint8_t unload = bytes[at + 24];
    // Comparing with the bytes left, instead of adding to `at`, keeps a huge size from
    // overflowing.
    if (record_bytes > bytes.size() - at || record_bytes % 8 != 0) {
      return fail("module record size " + std::to_string(record_bytes));
    }
    if (function_offset > record_bytes || function_offset < sizeof(ChildPatchModuleHeader) ||
        function_offset % 8 != 0) {
      return fail("function offset " + std::to_string(function_offset));
    }
    if (unload > 1 || bytes[at + 25] != 0) return fail("unload flag or pad");
    DescribedModule module;
    module.unload = unload == 1;
    size_t name_end = at + sizeof(ChildPatchModuleHeader);
    for (;; name_end += 2) {
      if (name_end + 2 > at + function_offset) return fail("module name without NUL");
      const uint16_t c = static_cast<uint16_t>(bytes[name_end] | (bytes[name_end + 1] << 8));
      if (c == 0) break;
      module.name.push_back(static_cast<wchar_t>(c));
    }
    if (function_offset != ChildPatchModuleHeaderSize(module.name.size()) ||
        !ZeroFrom(bytes, name_end + 2, at + function_offset)) {
      return fail("module header size or padding");
    }
    size_t f_at = at + function_offset;
    for (uint64_t f = 0; f < function_count; ++f) {
      const size_t left = at + record_bytes - f_at;
      if (left < sizeof(ChildPatchFunctionHeader)) return fail("function record cut");
      const uint64_t f_bytes = U64At(bytes, f_at);
      // The extra byte is the name's NUL, so an empty name still fits.
      if (f_bytes > left || f_bytes % 8 != 0 || f_bytes < sizeof(ChildPatchFunctionHeader) + 1) {
        return fail("function record size " + std::to_string(f_bytes));
      }
      InterceptionRecord record;
      record.module = module.name;
      const uint32_t kind = U32At(bytes, f_at + 8);
      // Checked before the cast, so that no other number becomes an InterceptionKind.
      if (kind != 2 && kind != 3) return fail("function kind " + std::to_string(kind));
      record.kind = static_cast<InterceptionKind>(kind);
      record.id = U32At(bytes, f_at + 12);
      record.interceptor_address = U64At(bytes, f_at + 16);
      size_t n = f_at + sizeof(ChildPatchFunctionHeader);
      for (; n < f_at + f_bytes && bytes[n] != 0; ++n) record.function.push_back(bytes[n]);
      if (n == f_at + f_bytes) return fail("function name without NUL");
      if (f_bytes != ChildPatchFunctionRecordSize(record.function.size()) ||
          !ZeroFrom(bytes, n, f_at + f_bytes)) {
        return fail("function record size or padding");
      }
      module.functions.push_back(record);
      f_at += f_bytes;
    }
    // With no functions, this requires the record to end right at the function offset.
    if (f_at != at + record_bytes) return fail("module record size disagrees");
    modules.push_back(module);
    at += record_bytes;
  }
  *used = at;
  return modules;
}

}  // namespace sandbox::test
