// Checked walking of a child patch description. Compiled like the interceptors: no
// runtime library calls, not even the ones a compiler likes to insert for loops.
#include "sandbox/win/src/target/child_patch_description_view.h"

#include "sandbox/win/src/interception/child_patch_description.h"

namespace sandbox {
namespace {

// Same bound as the table of unpatched entry points (target_variables_win.h), which
// this Windows-free file does not include.
constexpr uint32_t kEntryPointTableSize = 20;

uint64_t Load64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
uint32_t Load32(const uint8_t* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

ChildPatchDescriptionView::ChildPatchDescriptionView(const uint8_t* bytes, uint64_t size)
    : bytes_(bytes), size_(size) {
  if (!bytes_ || reinterpret_cast<uintptr_t>(bytes_) % 8 != 0 || size_ < 8) {
    bytes_ = nullptr;
    size_ = 0;
    return;
  }
  const uint64_t count = Load64(bytes_);
  module_count_ = count <= kMaxDescribedModules ? count : 0;
}

bool ChildPatchDescriptionView::NextModule(uint64_t* cursor, ChildPatchModule* module) const {
  if (!bytes_) return false;
  // The cursor is the byte offset of the next record; 0 means the first, right after
  // the module count.
  uint64_t offset = *cursor == 0 ? 8 : *cursor;
  if (offset % 8 != 0 || offset >= size_) return false;
  // The number of records walked is recomputed from the offsets, so that a cursor
  // cannot walk past the declared count.
  uint64_t index = 0;
  for (uint64_t at = 8; at < offset; ++index) {
    const uint64_t bytes = Load64(bytes_ + at);
    if (bytes == 0 || bytes > size_ - at) return false;
    at += bytes;
    if (at > offset) return false;
  }
  if (index >= module_count_) return false;
  const uint64_t available = size_ - offset;
  constexpr uint64_t kFields = sizeof(ChildPatchModuleHeader);
  if (available < kFields + 2) return false;
  const uint8_t* record = bytes_ + offset;
  const uint64_t record_bytes = Load64(record);
  const uint64_t function_offset = Load64(record + 8);
  const uint64_t function_count = Load64(record + 16);
  if (record_bytes % 8 != 0 || record_bytes > available || function_offset % 8 != 0 ||
      function_offset < kFields + 2 || function_offset > record_bytes ||
      function_count > kMaxDescribedFunctions) {
    return false;
  }
  // The name: UTF-16 units from byte 26 up to a NUL before the function records.
  const uint8_t* name = record + kFields;
  const uint64_t max_units = (function_offset - kFields) / 2;
  uint64_t length = 0;
  while (length < max_units && (name[2 * length] | name[2 * length + 1]) != 0) ++length;
  if (length == max_units || length == 0) return false;
  module->name = reinterpret_cast<const char16_t*>(name);
  module->name_length = length;
  module->unload = record[24] != 0;
  module->function_count = function_count;
  module->functions = record + function_offset;
  module->functions_size = record_bytes - function_offset;
  *cursor = offset + record_bytes;
  return true;
}

bool ChildPatchModule::NextFunction(uint64_t* cursor, ChildPatchFunction* function) const {
  uint64_t offset = *cursor;
  if (!functions || offset % 8 != 0 || offset >= functions_size) return false;
  uint64_t index = 0;
  for (uint64_t at = 0; at < offset; ++index) {
    const uint64_t bytes = Load64(functions + at);
    if (bytes == 0 || bytes > functions_size - at) return false;
    at += bytes;
    if (at > offset) return false;
  }
  if (index >= function_count) return false;
  const uint64_t available = functions_size - offset;
  constexpr uint64_t kFields = sizeof(ChildPatchFunctionHeader);
  if (available < kFields + 8) return false;
  const uint8_t* record = functions + offset;
  const uint64_t record_bytes = Load64(record);
  if (record_bytes % 8 != 0 || record_bytes < kFields + 8 || record_bytes > available) {
    return false;
  }
  const uint32_t kind = Load32(record + 8);
  const uint32_t id = Load32(record + 12);
  if ((kind != 2 && kind != 3) || id >= kEntryPointTableSize) return false;
  const char* name = reinterpret_cast<const char*>(record + kFields);
  const uint64_t max_length = record_bytes - kFields;
  uint64_t length = 0;
  while (length < max_length && name[length] != '\0') ++length;
  if (length == max_length || length == 0) return false;
  function->kind = kind;
  function->id = id;
  function->interceptor_address = Load64(record + 16);
  function->name = name;
  function->name_length = length;
  *cursor = offset + record_bytes;
  return true;
}

}  // namespace sandbox
