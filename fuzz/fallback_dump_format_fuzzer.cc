// The fallback handler's changes to the dump the system's writer produced: the
// directory tidied and the annotation dictionary appended, on any bytes. A tidied
// file keeps its length, has no unused entries left and the plain version; after the
// dictionary is appended, the file (read here by the layout alone, apart from the
// product) gives back every annotation with a value, and only those.
#include <string.h>

#include <string>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/util/string_file.h"
#include "fuzz/fuzz_support.h"
#include "quasar/app/fallback_dump_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  const std::string input(kestrel_fuzz::Bytes(data, size));
  faultbay::StringFile file(input);
  if (!quasar::TidyMinidumpDirectory(&file, &file)) return 0;
  const std::string tidied = file.string();
  FUZZ_ASSERT(tidied.size() == input.size());
  faultbay::MinidumpHeader header;
  FUZZ_ASSERT(tidied.size() >= sizeof(header));
  memcpy(&header, tidied.data(), sizeof(header));
  FUZZ_ASSERT(header.Version == quasar::kFallbackDumpVersion);
  for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
    const uint64_t at = uint64_t{header.StreamDirectoryRva} + uint64_t{i} * 12;
    FUZZ_ASSERT(at + 12 <= tidied.size());
    uint32_t type;
    memcpy(&type, tidied.data() + at, 4);
    FUZZ_ASSERT(type != 0);
  }
  const quasar::FallbackAnnotations annotations = {
      {"channel", "dev"}, {"plat", "Win64"}, {"prod", "Kestrel"}, {"empty", ""}};
  if (!quasar::AppendFallbackDictionary(&file, &file, annotations)) return 0;
  // Appended: the dictionary and its strings come after everything that was there.
  FUZZ_ASSERT(file.string().size() > tidied.size());
  // Read back by the layout alone: the first info stream of the directory, its
  // dictionary, and the length-prefixed strings the dictionary names.
  const std::string& out = file.string();
  auto u32 = [&](uint64_t at, uint32_t* value) {
    if (at > out.size() || out.size() - at < 4) return false;
    memcpy(value, out.data() + at, 4);
    return true;
  };
  uint32_t streams = 0, directory = 0;
  FUZZ_ASSERT(u32(8, &streams) && u32(12, &directory));
  uint64_t info_rva = 0;
  for (uint32_t i = 0; i < streams; ++i) {
    uint32_t type = 0;
    FUZZ_ASSERT(u32(uint64_t{directory} + 12ull * i, &type));
    if (type == faultbay::kMinidumpStreamTypeFaultbayInfo) {
      uint32_t rva = 0;
      FUZZ_ASSERT(u32(uint64_t{directory} + 12ull * i + 8, &rva));
      info_rva = rva;
      break;
    }
  }
  FUZZ_ASSERT(info_rva != 0);
  uint32_t dictionary_size = 0, dictionary_rva = 0, count = 0;
  FUZZ_ASSERT(u32(info_rva + 36, &dictionary_size) && u32(info_rva + 40, &dictionary_rva));
  FUZZ_ASSERT(u32(dictionary_rva, &count));
  FUZZ_ASSERT(dictionary_size == 4 + 8ull * count);
  quasar::FallbackAnnotations read;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key_rva = 0, value_rva = 0, key_length = 0, value_length = 0;
    FUZZ_ASSERT(u32(uint64_t{dictionary_rva} + 4 + 8ull * i, &key_rva) &&
                u32(uint64_t{dictionary_rva} + 8 + 8ull * i, &value_rva));
    FUZZ_ASSERT(u32(key_rva, &key_length) && u32(value_rva, &value_length));
    FUZZ_ASSERT(uint64_t{key_rva} + 4 + key_length <= out.size());
    FUZZ_ASSERT(uint64_t{value_rva} + 4 + value_length <= out.size());
    read[out.substr(key_rva + 4, key_length)] = out.substr(value_rva + 4, value_length);
  }
  quasar::FallbackAnnotations expected;
  for (const auto& [key, value] : annotations) {
    if (!value.empty()) expected[key] = value;
  }
  FUZZ_ASSERT(read == expected);
  return 0;
}
