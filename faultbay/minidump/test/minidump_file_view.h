// Bounds-checked read access to a minidump held in memory, for tests that check what
// the writer produced field by field.
//
//   MinidumpFileView view(file.string());
//   const MinidumpSystemInfo* info = view.Stream<MinidumpSystemInfo>(7);
//   ASSERT_TRUE(info);
//   EXPECT_EQ(view.UTF16At(info->CSDVersionRva), u"2364");
#ifndef FAULTBAY_MINIDUMP_TEST_MINIDUMP_FILE_VIEW_H_
#define FAULTBAY_MINIDUMP_TEST_MINIDUMP_FILE_VIEW_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump_format/minidump_format.h"

namespace faultbay::test {

class MinidumpFileView {
 public:
  explicit MinidumpFileView(std::string bytes) : bytes_(std::move(bytes)) {}

  const std::string& bytes() const { return bytes_; }

  const MinidumpHeader* Header() const { return At<MinidumpHeader>(0); }

  // The directory entries in file order; empty when the directory does not fit.
  std::vector<MinidumpDirectory> Directory() const {
    std::vector<MinidumpDirectory> result;
    const MinidumpHeader* header = Header();
    if (!header) return result;
    for (uint32_t i = 0; i < header->NumberOfStreams; ++i) {
      const MinidumpDirectory* entry = At<MinidumpDirectory>(
          header->StreamDirectoryRva + i * sizeof(MinidumpDirectory));
      if (!entry) return {};
      result.push_back(*entry);
    }
    return result;
  }

  std::vector<uint32_t> StreamTypes() const {
    std::vector<uint32_t> types;
    for (const MinidumpDirectory& entry : Directory()) types.push_back(entry.StreamType);
    return types;
  }

  [[nodiscard]] std::optional<MinidumpLocationDescriptor> StreamLocation(uint32_t type) const {
    for (const MinidumpDirectory& entry : Directory()) {
      if (entry.StreamType == type) return entry.Location;
    }
    return std::nullopt;
  }

  // The start of stream `type`, when the stream exists and holds at least a T.
  template <typename T>
  [[nodiscard]] const T* Stream(uint32_t type) const {
    std::optional<MinidumpLocationDescriptor> location = StreamLocation(type);
    if (!location || location->DataSize < sizeof(T)) return nullptr;
    return At<T>(location->Rva);
  }

  // A T at `offset`, when all of it lies in the file. The file is held in a
  // std::string, whose buffer is suitably aligned for these packed records.
  template <typename T>
  [[nodiscard]] const T* At(uint64_t offset, size_t count = 1) const {
    if (offset > bytes_.size() || sizeof(T) * count > bytes_.size() - offset) return nullptr;
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }

  [[nodiscard]] std::optional<std::string> BytesAt(
      const MinidumpLocationDescriptor& location) const {
    if (location.Rva > bytes_.size() || location.DataSize > bytes_.size() - location.Rva) {
      return std::nullopt;
    }
    return bytes_.substr(location.Rva, location.DataSize);
  }

  // A MinidumpString at `rva` (checked, including its terminating NUL).
  [[nodiscard]] std::optional<std::u16string> UTF16At(uint64_t rva) const {
    const uint32_t* length = At<uint32_t>(rva);
    if (!length || *length % 2 != 0) return std::nullopt;
    const size_t units = *length / 2;
    const char16_t* buffer = At<char16_t>(rva + 4, units + 1);
    if (!buffer || buffer[units] != 0) return std::nullopt;
    return std::u16string(buffer, units);
  }

  // A MinidumpUtf8Text at `rva` (checked, including its terminating NUL).
  [[nodiscard]] std::optional<std::string> UTF8At(uint64_t rva) const {
    const uint32_t* length = At<uint32_t>(rva);
    if (!length) return std::nullopt;
    const char* buffer = At<char>(rva + 4, size_t{*length} + 1);
    if (!buffer || buffer[*length] != 0) return std::nullopt;
    return std::string(buffer, *length);
  }

  // A MinidumpSimpleStringDictionary at `location`, as ordered pairs.
  [[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> DictionaryAt(
      const MinidumpLocationDescriptor& location) const {
    const uint32_t* count = At<uint32_t>(location.Rva);
    if (!count || location.DataSize != 4 + 8ull * *count) return std::nullopt;
    const MinidumpSimpleStringDictionaryEntry* entries =
        At<MinidumpSimpleStringDictionaryEntry>(location.Rva + 4, *count);
    if (!entries) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> result;
    for (uint32_t i = 0; i < *count; ++i) {
      std::optional<std::string> key = UTF8At(entries[i].key);
      std::optional<std::string> value = UTF8At(entries[i].value);
      if (!key || !value) return std::nullopt;
      result.emplace_back(*key, *value);
    }
    return result;
  }

 private:
  std::string bytes_;
};

}  // namespace faultbay::test

#endif  // FAULTBAY_MINIDUMP_TEST_MINIDUMP_FILE_VIEW_H_
