// MinidumpTestBuilder: dump files assembled by hand from the documented stream layouts,
// for tests of the readers. Nothing here uses the minidump writer, so a reader test
// does not depend on the writer being right, and malformed files are easy to make.
//
//   MinidumpTestBuilder dump;
//   auto dictionary = dump.AppendDictionary({{"prod", "Kestrel"}});
//   dump.AddFaultbayInfo(report_id, client_id, dictionary, {});
//   std::string bytes = dump.Build();
//
// The header sits at 0 and the directory right behind it, with room for up to 32
// streams; appended data follows from offset 416, each piece 4-byte aligned.
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_TEST_MINIDUMP_TEST_BUILDER_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_TEST_MINIDUMP_TEST_BUILDER_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "faultbay/client/uuid.h"
#include "faultbay/minidump_format/minidump_format.h"

namespace faultbay::test {

class MinidumpTestBuilder {
 public:
  static constexpr uint32_t kDataStart = 32 + 12 * 32;

  struct Annotation {
    std::string name;
    uint16_t type;
    std::string value;
  };
  struct ModuleAnnotations {
    std::vector<std::string> list;
    std::vector<std::pair<std::string, std::string>> simple;
    std::vector<Annotation> objects;
  };

  MinidumpTestBuilder();

  // Raw data at the end of the file; returns its offset.
  uint32_t Append(const std::string& bytes);
  uint32_t AppendUtf8(const std::string& text);       // MinidumpUtf8Text
  uint32_t AppendUtf16(const std::wstring& text);     // MINIDUMP_STRING
  uint32_t AppendByteArray(const std::string& bytes); // MinidumpByteArray
  MinidumpLocationDescriptor AppendDictionary(
      const std::vector<std::pair<std::string, std::string>>& entries);
  MinidumpLocationDescriptor AppendStringList(const std::vector<std::string>& strings);
  MinidumpLocationDescriptor AppendAnnotationList(const std::vector<Annotation>& objects);
  MinidumpLocationDescriptor AppendModuleInfo(const ModuleAnnotations& annotations);

  // A directory entry for `type` with a body appended now.
  MinidumpLocationDescriptor AddStream(uint32_t type, const std::string& body);
  // A directory entry with any location (for damaged files).
  void AddStreamEntry(uint32_t type, MinidumpLocationDescriptor location);

  // The info stream (64 bytes, version 1), with process annotations and, for each
  // (module index, annotations), a link to a module info record.
  void AddFaultbayInfo(const UUID& report_id, const UUID& client_id,
                       const std::vector<std::pair<std::string, std::string>>& process,
                       const std::vector<std::pair<uint32_t, ModuleAnnotations>>& modules);
  // A module list with one entry per name.
  void AddModuleList(const std::vector<std::wstring>& names);

  // A complete, well-formed dump: info stream with process and module annotations,
  // system, misc (version 4), thread list with names, module list, memory info list,
  // memory list with contents, exception and one custom stream.
  static std::string CompleteDump();

  std::string Build() const;

  // Header fields that tests may damage.
  uint32_t signature = kMinidumpSignature;
  uint32_t version = kMinidumpVersion;
  // When set, replaces the real stream count in the header.
  int64_t stream_count_override = -1;
  uint32_t directory_rva = 32;

 private:
  std::string data_;
  std::vector<MinidumpDirectory> directory_;
};

// Little-endian helpers for tests that patch bytes.
template <typename T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace faultbay::test

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_TEST_MINIDUMP_TEST_BUILDER_H_
