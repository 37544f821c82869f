// The minidump reader over a whole file given through the reader interface (a report's
// dump at upload time), then the upload parameters taken from it. What the reader
// accepts must lie inside the file: every memory range's bytes and every location it
// kept (thread stacks and contexts); reading the same bytes again must give the same result.
#include <string>

#include "faultbay/handler/minidump_to_upload_parameters.h"
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"
#include "faultbay/util/string_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  faultbay::StringFile file{std::string(kestrel_fuzz::Bytes(data, size))};
  faultbay::MinidumpProcessReader dump;
  const bool ok = dump.Initialize(&file);
  faultbay::StringFile again_file{std::string(kestrel_fuzz::Bytes(data, size))};
  faultbay::MinidumpProcessReader again;
  FUZZ_ASSERT(again.Initialize(&again_file) == ok);
  if (!ok) return 0;
  for (const auto& range : dump.MemoryRanges()) {
    FUZZ_ASSERT(uint64_t{range.Memory.Rva} + range.Memory.DataSize <= size);
  }
  for (const auto& thread : dump.Threads()) {
    FUZZ_ASSERT(uint64_t{thread.raw.Stack.Memory.Rva} + thread.raw.Stack.Memory.DataSize <= size);
    FUZZ_ASSERT(uint64_t{thread.raw.ThreadContext.Rva} + thread.raw.ThreadContext.DataSize <= size);
  }
  for (const auto& stream : dump.CustomStreams()) FUZZ_ASSERT(stream.data.size() <= size);
  FUZZ_ASSERT(dump.Threads().size() == again.Threads().size());
  FUZZ_ASSERT(dump.Modules().size() == again.Modules().size());
  FUZZ_ASSERT(dump.SimpleAnnotations() == again.SimpleAnnotations());
  const auto parameters = faultbay::UploadParametersFromMinidump(dump);
  FUZZ_ASSERT(parameters == faultbay::UploadParametersFromMinidump(again));
  return 0;
}
