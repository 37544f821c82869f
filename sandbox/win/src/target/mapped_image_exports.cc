// Checked reading of a mapped image's export directory.
#include "sandbox/win/src/target/mapped_image_exports.h"

namespace sandbox {
namespace {

constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kPe32PlusOptionalHeaderSize = 240;
// Offsets inside the headers.
constexpr uint64_t kNewHeaderOffsetField = 0x3C;
constexpr uint64_t kOptionalHeaderSizeField = 4 + 16;  // after the signature
constexpr uint64_t kOptionalHeaderStart = 4 + 20;
constexpr uint64_t kExportDirectoryEntry = 112;  // data directory 0 in the optional header
constexpr uint64_t kExportDirectorySize = 40;
// Longest export or module name read.
constexpr uint64_t kMaxNameLength = 512;

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// True when [offset, offset + length) lies inside the view.
bool Inside(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

struct ExportDirectory {
  uint64_t rva = 0;
  uint64_t size = 0;
};

ImageExportStatus ReadExportDirectory(const uint8_t* base, uint64_t size,
                                      ExportDirectory* directory) {
  if (!base || !Inside(size, 0, 0x40) || base[0] != 'M' || base[1] != 'Z') {
    return ImageExportStatus::kInvalidImageFormat;
  }
  const uint64_t nt = Load32(base + kNewHeaderOffsetField);
  if (!Inside(size, nt, kOptionalHeaderStart + kExportDirectoryEntry + 8) ||
      Load32(base + nt) != kPeSignature ||
      Load16(base + nt + kOptionalHeaderSizeField) != kPe32PlusOptionalHeaderSize ||
      Load16(base + nt + kOptionalHeaderStart) != kPe32PlusMagic) {
    return ImageExportStatus::kInvalidImageFormat;
  }
  const uint8_t* entry = base + nt + kOptionalHeaderStart + kExportDirectoryEntry;
  directory->rva = Load32(entry);
  directory->size = Load32(entry + 4);
  if (directory->rva == 0 || !Inside(size, directory->rva, kExportDirectorySize)) {
    return ImageExportStatus::kNotFound;
  }
  return ImageExportStatus::kOk;
}

// The length of the NUL-terminated string at `offset`, or -1 when it does not end
// inside the view within kMaxNameLength bytes.
int64_t StringLength(const uint8_t* base, uint64_t size, uint64_t offset) {
  for (uint64_t i = 0; i <= kMaxNameLength; ++i) {
    if (!Inside(size, offset + i, 1)) return -1;
    if (base[offset + i] == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

const char* ImageExportName(const uint8_t* base, uint64_t size, uint64_t* length) {
  *length = 0;
  ExportDirectory directory;
  if (ReadExportDirectory(base, size, &directory) != ImageExportStatus::kOk) return nullptr;
  const uint64_t name = Load32(base + directory.rva + 12);
  const int64_t name_length = name ? StringLength(base, size, name) : -1;
  if (name_length <= 0) return nullptr;
  *length = static_cast<uint64_t>(name_length);
  return reinterpret_cast<const char*>(base + name);
}

ImageExportStatus FindImageExport(const uint8_t* base, uint64_t size, const char* name,
                                  uint64_t name_length, ImageExport* found) {
  ExportDirectory directory;
  const ImageExportStatus read = ReadExportDirectory(base, size, &directory);
  if (read != ImageExportStatus::kOk) return read;
  const uint8_t* d = base + directory.rva;
  const uint64_t function_count = Load32(d + 20);
  const uint64_t name_count = Load32(d + 24);
  const uint64_t functions = Load32(d + 28);
  const uint64_t names = Load32(d + 32);
  const uint64_t ordinals = Load32(d + 36);
  if (!Inside(size, functions, function_count * 4) || !Inside(size, names, name_count * 4) ||
      !Inside(size, ordinals, name_count * 2)) {
    return ImageExportStatus::kNotFound;
  }
  for (uint64_t i = 0; i < name_count; ++i) {
    const uint64_t entry_name = Load32(base + names + 4 * i);
    const int64_t length = StringLength(base, size, entry_name);
    if (length < 0 || static_cast<uint64_t>(length) != name_length) continue;
    bool same = true;
    for (uint64_t c = 0; c < name_length && same; ++c) {
      same = base[entry_name + c] == static_cast<uint8_t>(name[c]);
    }
    if (!same) continue;
    const uint64_t ordinal = Load16(base + ordinals + 2 * i);
    if (ordinal >= function_count) return ImageExportStatus::kNotFound;
    const uint64_t entry = functions + 4 * ordinal;
    const uint32_t rva = Load32(base + entry);
    // A forwarder names another module's function; there is no code here to jump to.
    // (The address itself is not read here, and may lie outside the image: an entry
    // patched to a thunk block does.)
    if (rva == 0 || (rva >= directory.rva && rva - directory.rva < directory.size)) {
      return ImageExportStatus::kNotFound;
    }
    found->entry_offset = entry;
    found->function_rva = rva;
    return ImageExportStatus::kOk;
  }
  return ImageExportStatus::kNotFound;
}

}  // namespace sandbox
