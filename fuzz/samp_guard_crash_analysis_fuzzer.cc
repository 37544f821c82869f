// The guard-page crash analysis over a crashed process whose allocator records are the
// input: the state (at the address the module's annotation names), the slot map and
// the metadata records at the addresses the state names, and the faulting address.
// The analysis must only read what the process holds (the fake memory refuses the
// rest), never read more at once than the validity rules allow, and an analysis it
// reports must serialise and parse back to the same message.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "components/samp_guard/common/allocator_state.h"
#include "components/samp_guard/common/slot_metadata.h"
#include "components/samp_guard/crash_handler/crash.pb.h"
#include "components/samp_guard/crash_handler/crash_analyzer.h"
#include "components/samp_guard/crash_handler/crash_handler.h"
#include "components/samp_guard/test/fake_process_memory.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kStateAt = 0x10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  FuzzedDataProvider input(data, size);
  samp_guard::AllocatorState state = {};
  const std::string state_bytes = input.ConsumeBytesAsString(sizeof(state));
  memcpy(&state, state_bytes.data(), state_bytes.size());
  const uint64_t fault = input.ConsumeBool() ? state.pool_begin + input.ConsumeIntegralInRange<uint64_t>(0, 1 << 20)
                                             : input.ConsumeIntegral<uint64_t>();
  const std::string map = input.ConsumeRandomLengthString(4096);
  const std::string records = input.ConsumeRemainingBytesAsString();

  faultbay::test::TestProcessSnapshot process;
  samp_guard::test::FakeProcessMemory memory;
  memory.Add(kStateAt, state_bytes);
  if (!map.empty()) memory.Add(state.slot_record_table, map);
  if (!records.empty() && state.record_table != state.slot_record_table) {
    memory.Add(state.record_table, records);
  }
  faultbay::test::TestModuleSnapshot* module = process.AddModule("quasar.dll");
  const std::string address = "0x10000";
  module->annotation_objects.emplace_back(samp_guard::kMallocAnnotation, 1,
                                          std::vector<uint8_t>(address.begin(), address.end()));
  process.system()->architecture = faultbay::kCPUArchitectureX86_64;
  faultbay::test::TestExceptionSnapshot* exception = process.SetException();
  exception->code = 0xC0000005;
  exception->codes = {1, fault};
  process.memory = &memory;

  samp_guard::Crash crash;
  const bool analyzed = samp_guard::CrashHandler::Analyze(process, &crash);
  if (const char* show = getenv("KESTREL_FUZZ_LOG"); show && *show == '1') {
    fprintf(stderr, "the allocator's crash: %d\n", analyzed);
  }
  // The largest table a valid state can name: its slot map or its records.
  const size_t largest = std::max<size_t>(
      samp_guard::AllocatorState::kMaxSlotsReserved * sizeof(uint16_t),
      samp_guard::AllocatorState::kMaxRecords * sizeof(samp_guard::SlotMetadata));
  FUZZ_ASSERT(memory.largest_read() <= largest);
  if (!analyzed) return 0;
  std::string bytes;
  FUZZ_ASSERT(crash.SerializeToString(&bytes));
  samp_guard::Crash back;
  FUZZ_ASSERT(back.ParseFromString(bytes));
  std::string again;
  FUZZ_ASSERT(back.SerializeToString(&again) && again == bytes);
  return 0;
}
