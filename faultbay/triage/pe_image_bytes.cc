// An x64 PE image's bytes by RVA, from its file or from a dump.
#include "faultbay/triage/pe_image_bytes.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"

namespace faultbay {

namespace {

// Parses x64 PE headers and serves an image's bytes by RVA, either from a module file or from
// memory a dump captured. ReadPeHeaderFacts does the parsing for both sources through a callback,
// so it does not depend on where the bytes come from. FileImageBytes needs Initialize before
// ReadRva, since that sets the file size and the section table used for mapping; DumpImageBytes
// adds the RVA to the image base and asks the dump's memory. Failures come back as false, with a
// short reason in `why` from the header and Initialize steps.
constexpr uint16_t kDosMagic = 0x5A4D;          // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;   // "PE\0\0"
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kExceptionDirectoryIndex = 3;
// Bounds the section loop below: at most 96 headers of 40 bytes, 3840 bytes, are read however
// large the header's count is.
constexpr uint16_t kMaxSections = 96;
// The headers of any image the unwinder looks at lie in its first 64 KiB.
constexpr uint32_t kMaxHeaderOffset = 64 * 1024;

#pragma pack(push, 1)
// Packed, because one read fills the whole struct from the image's bytes; the assert pins the
// on-disk size that later offsets are computed from.
struct FileHeader {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};
static_assert(sizeof(FileHeader) == 20);
struct SectionHeader {
  char name[8];
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_line_numbers;
  uint16_t number_of_relocations;
  uint16_t number_of_line_numbers;
  uint32_t characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
#pragma pack(pop)

// Offsets inside the PE32+ optional header.
constexpr uint32_t kOptSizeOfImage = 56;
constexpr uint32_t kOptSizeOfHeaders = 60;
constexpr uint32_t kOptNumberOfRvaAndSizes = 108;
constexpr uint32_t kOptDataDirectories = 112;

}  // namespace

// `facts` is filled as the parse goes on, so after a false return it may hold some of the fields
// and must not be used.
bool ReadPeHeaderFacts(HeaderReader read, void* context, PeHeaderFacts* facts,
                       std::string* why) {
  uint16_t dos_magic = 0;
  uint32_t pe_offset = 0;
  if (!read(context, 0, &dos_magic, sizeof(dos_magic)) || dos_magic != kDosMagic ||
      !read(context, 0x3C, &pe_offset, sizeof(pe_offset))) {
    *why = "no DOS header";
    return false;
  }
  // This bound also keeps the 32-bit offset sums below from wrapping: the optional header's size
  // is a 16-bit value and the section count is capped, so every later offset stays far under 4
  // GiB.
  if (pe_offset > kMaxHeaderOffset) {
    *why = "PE header offset out of range";
    return false;
  }
  uint32_t signature = 0;
  FileHeader file = {};
  if (!read(context, pe_offset, &signature, sizeof(signature)) || signature != kPeSignature ||
      !read(context, pe_offset + 4, &file, sizeof(file))) {
    *why = "no PE header";
    return false;
  }
  if (file.machine != kMachineAmd64) {
    *why = absl::StrFormat("machine 0x%x is not x64", file.machine);
    return false;
  }
  const uint32_t optional = pe_offset + 4 + sizeof(FileHeader);
  uint16_t magic = 0;
  // The data directories start at 112, so a header at least that long covers each fixed field read
  // below, the last being the 4-byte directory count at 108.
  if (file.size_of_optional_header < kOptDataDirectories ||
      !read(context, optional, &magic, sizeof(magic)) || magic != kPe32PlusMagic) {
    *why = "no PE32+ optional header";
    return false;
  }
  uint32_t rva_count = 0;
  if (!read(context, optional + kOptSizeOfImage, &facts->size_of_image, 4) ||
      !read(context, optional + kOptSizeOfHeaders, &facts->size_of_headers, 4) ||
      !read(context, optional + kOptNumberOfRvaAndSizes, &rva_count, 4)) {
    *why = "optional header not readable";
    return false;
  }
  facts->time_date_stamp = file.time_date_stamp;
  facts->exception_directory_rva = 0;
  facts->exception_directory_size = 0;
  const uint32_t directory = optional + kOptDataDirectories + kExceptionDirectoryIndex * 8;
  // The directory must be both counted and inside the declared header. Entry 3 lies at 112 + 3 * 8
  // = 136 and ends at 144, so a shorter optional header leaves the zeros set above, meaning no
  // exception directory, and is not an error.
  if (rva_count > kExceptionDirectoryIndex &&
      directory + 8 <= optional + file.size_of_optional_header) {
    uint32_t entry[2] = {};
    if (!read(context, directory, entry, sizeof(entry))) {
      *why = "data directory not readable";
      return false;
    }
    facts->exception_directory_rva = entry[0];
    facts->exception_directory_size = entry[1];
  }
  if (file.number_of_sections > kMaxSections) {
    *why = absl::StrFormat("%u sections", file.number_of_sections);
    return false;
  }
  facts->sections.clear();
  // The table follows the optional header's declared size, not a fixed one, since the number of
  // data directories can vary.
  const uint32_t table = optional + file.size_of_optional_header;
  for (uint16_t i = 0; i < file.number_of_sections; ++i) {
    SectionHeader header;
    if (!read(context, table + i * uint32_t{sizeof(header)}, &header, sizeof(header))) {
      *why = "section table not readable";
      return false;
    }
    // The order here is that of PeHeaderFacts::Section, address before size, while the on-disk
    // header has the virtual size first.
    facts->sections.push_back({header.virtual_address, header.virtual_size,
                               header.size_of_raw_data, header.pointer_to_raw_data,
                               header.characteristics});
  }
  return true;
}

FileImageBytes::FileImageBytes(std::unique_ptr<FileReaderInterface> file)
    : file_(std::move(file)) {}

// The budget counts calls, not bytes, and a call refused for its range uses one up too. Once it
// reaches zero, every further read fails for the object's life. Header parsing draws on the same
// budget.
bool FileImageBytes::ReadFileAt(uint64_t offset, void* data, size_t size) {
  if (budget_ == 0) return false;
  --budget_;
  if (offset > file_size_ || size > file_size_ - offset) return false;
  return file_->SeekSet(static_cast<FileOffset>(offset)) && file_->ReadExactly(data, size);
}

bool FileImageBytes::ReadHeader(void* context, uint32_t offset, void* data, size_t size) {
  return static_cast<FileImageBytes*>(context)->ReadFileAt(offset, data, size);
}

bool FileImageBytes::Initialize(uint32_t size_of_image, uint32_t time_date_stamp,
                                std::string* why) {
  const FileOffset end = file_ ? file_->Seek(0, FileSeekOrigin::kEnd) : -1;
  if (end < 0) {
    *why = "file size not readable";
    return false;
  }
  // Must be set before the headers are parsed: ReadFileAt checks against it, and with the initial
  // zero it would refuse them all.
  file_size_ = static_cast<uint64_t>(end);
  if (!ReadPeHeaderFacts(&FileImageBytes::ReadHeader, this, &facts_, why)) return false;
  // Both values must match exactly, because RVAs from the dump only make sense in the same build
  // of the module.
  if (facts_.size_of_image != size_of_image || facts_.time_date_stamp != time_date_stamp) {
    *why = absl::StrFormat("file is image size 0x%x time stamp 0x%x, the dump has 0x%x 0x%x",
                           facts_.size_of_image, facts_.time_date_stamp, size_of_image,
                           time_date_stamp);
    return false;
  }
  for (const PeHeaderFacts::Section& section : facts_.sections) {
    // The sum is made in 64 bits: an offset of 0xFFFFF000 plus a size of 0x2000 would wrap to
    // 0x1000 in 32 bits and pass.
    if (uint64_t{section.raw_offset} + section.raw_size > file_size_) {
      *why = absl::StrFormat("file cut short (a section ends at 0x%x, the file at 0x%x)",
                             uint64_t{section.raw_offset} + section.raw_size, file_size_);
      return false;
    }
  }
  return true;
}

// Serves a range piece by piece, as it may cross from headers into a section or from file bytes
// into zero fill. Each pass handles at least one byte, so the loop ends. On false, `data` may
// already be partly written.
bool FileImageBytes::ReadRva(uint32_t rva, void* data, size_t size) {
  if (rva > facts_.size_of_image || size > facts_.size_of_image - rva) return false;
  uint8_t* out = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (rva < facts_.size_of_headers) {
      const size_t part = std::min<size_t>(size, facts_.size_of_headers - rva);
      if (!ReadFileAt(rva, out, part)) return false;
      out += part;
      rva += static_cast<uint32_t>(part);
      size -= part;
      continue;
    }
    const PeHeaderFacts::Section* section = nullptr;
    for (const PeHeaderFacts::Section& s : facts_.sections) {
      // The larger of the two sizes is taken, so both a zero-filled tail and raw bytes past the
      // virtual size can be reached. An RVA in a gap between sections fails the read.
      const uint32_t extent = std::max(s.virtual_size, s.raw_size);
      if (rva >= s.virtual_address && rva - s.virtual_address < extent) {
        section = &s;
        break;
      }
    }
    if (!section) return false;
    const uint32_t within = rva - section->virtual_address;
    const uint32_t extent = std::max(section->virtual_size, section->raw_size);
    size_t part = std::min<size_t>(size, extent - within);
    // With a section at 0x1000, raw size 0x200, virtual size 0x300 and raw offset 0x400, reading
    // 0x20 bytes at 0x11F0 takes 0x10 bytes from file offset 0x5F0, then the next pass zero-fills
    // the other 0x10.
    if (within < section->raw_size) {
      part = std::min<size_t>(part, section->raw_size - within);
      if (!ReadFileAt(uint64_t{section->raw_offset} + within, out, part)) return false;
    } else {
      memset(out, 0, part);  // beyond the file's bytes the loader zero-fills
    }
    out += part;
    rva += static_cast<uint32_t>(part);
    size -= part;
  }
  return true;
}

DumpImageBytes::DumpImageBytes(DumpMemory* memory, uint64_t base, uint32_t size_of_image)
    : memory_(memory), base_(base), size_(size_of_image) {}

bool DumpImageBytes::ReadHeader(void* context, uint32_t offset, void* data, size_t size) {
  auto* self = static_cast<DumpImageBytes*>(context);
  return self->ReadRva(offset, data, size);
}

bool DumpImageBytes::Initialize(std::string* why) {
  // ReadRva adds an RVA to the base without a check of its own, so it relies on this one.
  if (base_ + size_ < base_) {
    *why = "image range wraps";
    return false;
  }
  PeHeaderFacts facts;
  if (!ReadPeHeaderFacts(&DumpImageBytes::ReadHeader, this, &facts, why)) return false;
  if (facts.size_of_image != size_) {
    *why = "captured headers name another image size";
    return false;
  }
  return true;
}

bool DumpImageBytes::ReadRva(uint32_t rva, void* data, size_t size) {
  if (rva > size_ || size > size_ - rva) return false;
  return memory_->Read(base_ + rva, data, size);
}

}  // namespace faultbay
