// The fallback handler's changes to the dump the system's writer produced: the
// directory tidied and the annotation dictionary appended, on any bytes. A tidied
// file keeps its length, has no unused entries left and the plain version; after the
// dictionary is appended, the file (read by the test's own reader of the layout,
// written apart from the product) gives back every annotation with a value.
#include <string.h>

#include <string>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/util/string_file.h"
#include "fuzz/fuzz_support.h"
#include "quasar/app/fallback_dump_format.h"
#include "quasar/app/test/fallback_dump_bytes.h"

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
  auto parsed = quasar::test::ParseFallbackDumpBytes(file.string());
  FUZZ_ASSERT(parsed.has_value());
  for (const auto& [key, value] : annotations) {
    if (value.empty()) {
      FUZZ_ASSERT(!parsed->Value(key).has_value());
    } else {
      FUZZ_ASSERT(parsed->Value(key) == value);
    }
  }
  return 0;
}
