// PeImageBytes: the bytes of a loaded x64 PE image addressed by RVA, from one of two
// places: the module's file on disk (FileImageBytes, which maps RVAs to file offsets
// through the section table) or the memory that a dump captured of the image
// (DumpImageBytes).
//
//   FileImageBytes file(std::move(reader));
//   if (file.Initialize(module.SizeOfImage, module.TimeDateStamp)) {
//     PeUnwindData unwind;
//     if (unwind.Initialize(&file)) ...
//   }
//
// Both sources are outside input: every read is bounded by the image size, each source
// has a read budget, and a file is used only when its headers name the same image size
// and time stamp as the dump's module record.
#ifndef FAULTBAY_TRIAGE_PE_IMAGE_BYTES_H_
#define FAULTBAY_TRIAGE_PE_IMAGE_BYTES_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "faultbay/triage/dump_memory.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

class PeImageBytes {
 public:
  virtual ~PeImageBytes() = default;
  // Reads exactly `size` bytes at `rva`; false when they are not all there.
  [[nodiscard]] virtual bool ReadRva(uint32_t rva, void* data, size_t size) = 0;
  // The image's SizeOfImage (every RVA lies below it).
  virtual uint32_t image_size() const = 0;
};

// The fields of an x64 PE header that the unwinder needs.
struct PeHeaderFacts {
  uint32_t time_date_stamp = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t exception_directory_rva = 0;
  uint32_t exception_directory_size = 0;
  struct Section {
    uint32_t virtual_address;
    uint32_t virtual_size;
    uint32_t raw_size;
    uint32_t raw_offset;
    uint32_t characteristics;
  };
  std::vector<Section> sections;
};

// Reads the DOS, PE and optional headers and the section table through `read`, which
// reads `size` bytes at a header offset (the same in a file and in a loaded image).
// False (with `why` set) unless it is a PE32+ image for x64.
using HeaderReader = bool (*)(void* context, uint32_t offset, void* data, size_t size);
[[nodiscard]] bool ReadPeHeaderFacts(HeaderReader read, void* context, PeHeaderFacts* facts,
                                     std::string* why);

class FileImageBytes final : public PeImageBytes {
 public:
  static constexpr uint64_t kReadBudget = 100'000;

  explicit FileImageBytes(std::unique_ptr<FileReaderInterface> file);
  // True when the file is an x64 image whose headers match the module record and
  // that holds all of its sections.
  [[nodiscard]] bool Initialize(uint32_t size_of_image, uint32_t time_date_stamp,
                                std::string* why);
  [[nodiscard]] bool ReadRva(uint32_t rva, void* data, size_t size) override;
  uint32_t image_size() const override { return facts_.size_of_image; }
  const PeHeaderFacts& facts() const { return facts_; }

 private:
  static bool ReadHeader(void* context, uint32_t offset, void* data, size_t size);
  [[nodiscard]] bool ReadFileAt(uint64_t offset, void* data, size_t size);

  std::unique_ptr<FileReaderInterface> file_;
  uint64_t file_size_ = 0;
  uint64_t budget_ = kReadBudget;
  PeHeaderFacts facts_;
};

class DumpImageBytes final : public PeImageBytes {
 public:
  // `memory` is not owned and must outlive this object.
  DumpImageBytes(DumpMemory* memory, uint64_t base, uint32_t size_of_image);
  // True when the dump holds the image's headers and they are an x64 image of the
  // recorded size.
  [[nodiscard]] bool Initialize(std::string* why);
  [[nodiscard]] bool ReadRva(uint32_t rva, void* data, size_t size) override;
  uint32_t image_size() const override { return size_; }

 private:
  static bool ReadHeader(void* context, uint32_t offset, void* data, size_t size);

  DumpMemory* memory_;
  uint64_t base_;
  uint32_t size_;
};

}  // namespace faultbay

#endif  // FAULTBAY_TRIAGE_PE_IMAGE_BYTES_H_
