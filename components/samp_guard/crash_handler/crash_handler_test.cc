// The guard-page allocator's stream source against snapshots with fixed data and a
// fake memory reader (the big tables), and against the real memory of a child process
// that holds the allocator's bytes.
#include "components/samp_guard/crash_handler/crash_handler.h"

#include <string.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "components/samp_guard/common/allocator_state.h"
#include "components/samp_guard/crash_handler/crash.pb.h"
#include "components/samp_guard/test/allocator_image.h"
#include "components/samp_guard/test/analysis_counts.h"
#include "components/samp_guard/test/fake_process_memory.h"
#include "components/samp_guard/test/packed_stack_trace_encoder.h"
#include "faultbay/handler/buffer_extension_stream_data_source.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/util/process/process_memory_win.h"
#include "gtest/gtest.h"
#include "test/child_process.h"
#include "test/log_capture.h"

namespace samp_guard {
namespace {

using faultbay::CPUArchitecture;
using faultbay::CPUContextX86_64;
using test::AllocatorImage;
using test::AnalysisCounts;
using test::DetectorImage;
using Deltas = AnalysisCounts::Deltas;

// Short names for the first half of each recorded pair, so that an expectation in the tables reads
// as {{kMalloc, 9}}.
constexpr Allocator kMalloc = Allocator::kMalloc;
constexpr Allocator kHeapstone = Allocator::kHeapstone;

// Addresses in the imagined process. The three state addresses are repeated as text in the
// annotations: "0x10000" in Scene's default, "0x10800" and "0x11000" in Scene::Build. Changing one
// here without its text makes the source look for the state in the wrong place.
constexpr uint64_t kStateAt = 0x10000;
constexpr uint64_t kSecondStateAt = 0x10800;
constexpr uint64_t kDetectorAt = 0x11000;
// Build adds no contents for the pools themselves. A report has to come from the state, the record
// table and the slot map alone, so these addresses serve only as numbers to compute with.
constexpr uint64_t kPool = 0x20000000;
constexpr uint64_t kSecondPool = 0x28000000;
constexpr uint64_t kRecordsAt = 0x30000000;
constexpr uint64_t kSlotMapAt = 0x31000000;
constexpr uint64_t kEntriesAt = 0x32000000;
// Windows gives all ones as the address of an access violation when the processor supplies none,
// as for a non-canonical pointer. The detector cases fault here; the one with a fault at 0x1000
// expects no report.
constexpr uint64_t kNonCanonical = 0xFFFFFFFFFFFFFFFFull;

// The result of one MakeStreamData call.
struct Outcome {
  // False means MakeStreamData returned no stream, and `crash` is then still an empty message.
  bool stream = false;
  Crash crash;
};

// Runs a new CrashHandler over the snapshot and parses the bytes of its stream back into a Crash.
// The checks inside are EXPECT rather than ASSERT because a fatal assertion can't be used in a
// function that returns a value. `snapshot` may be null, which NoSnapshotNoStream uses.
Outcome RunSource(const faultbay::ProcessSnapshot* snapshot) {
  Outcome outcome;
  CrashHandler source;
  std::unique_ptr<faultbay::MinidumpUserExtensionStreamDataSource> stream =
      source.MakeStreamData(snapshot);
  if (!stream) return outcome;
  outcome.stream = true;
  EXPECT_EQ(stream->stream_type(), 0x4B6B0004u);
  // The interface offers no direct view of the bytes, so this relies on the source having built a
  // BufferExtensionStreamDataSource. The cast is unchecked: if MakeStreamData comes to return
  // another class, this line has to change with it.
  const std::string& body = static_cast<faultbay::BufferExtensionStreamDataSource*>(stream.get())->data();
  EXPECT_EQ(stream->StreamDataSize(), body.size());
  EXPECT_TRUE(outcome.crash.ParseFromString(body));
  return outcome;
}

// Copies the repeated field into a vector, so that EXPECT_EQ can compare it with the images' frame
// lists and print both on a mismatch.
std::vector<uint64_t> Frames(const Crash::AllocationInfo& info) {
  return std::vector<uint64_t>(info.frames().begin(), info.frames().end());
}

// What a case puts into the snapshot and the fake memory. The defaults: a valid
// allocator of four slots named by "sampguard-malloc", slot 1 freed, and an access
// violation at slot 1's allocation.
struct Scene {
  // Built and freed in a lambda that is called at once, so each Scene starts with its own copy. A
  // case can then break one field of the state, the records or the slot map without affecting the
  // next case.
  AllocatorImage image = [] {
    AllocatorImage image = AllocatorImage::Make(kPool, 4, kRecordsAt, kSlotMapAt);
    image.Free(1);
    return image;
  }();
  // Another allocator's annotation and image, used when set.
  std::optional<AllocatorImage> second;
  // Goes into the snapshot only when `second` is set. Build gives that annotation type 1 and the
  // fixed address of kSecondStateAt.
  std::string second_name = "sampguard-heapstone";
  std::optional<DetectorImage> detector;

  // An empty name leaves the annotation out, yet the state and tables are still added to the fake
  // memory.
  std::string annotation_name = "sampguard-malloc";
  // The address of the state as hexadecimal text, equal to kStateAt. The malformed cases show that
  // a leading space or a value above 64 bits leads to no analysis at all.
  std::string annotation_text = "0x10000";
  // Type 1 is the one the source accepts in these tables; the case that uses 2 expects the
  // annotation to be ignored.
  uint16_t annotation_type = 1;
  bool exception = true;
  CPUArchitecture architecture = faultbay::kCPUArchitectureX86_64;
  uint32_t code = 0xC0000005;
  // For an access violation Windows puts the kind of access in the first parameter, 1 for a write
  // and 0 for a read, and the address in the second.
  std::vector<uint64_t> codes = {1, 0};  // [1] is set from `fault` unless given
  // When unset, codes[1] keeps its 0, which lies outside the pool. The tables set it to choose
  // which page was hit.
  std::optional<uint64_t> fault;
  // Fills the x86-64 registers of the crashing thread. Use it only with the default architecture,
  // because Build asks the context for its x86-64 form.
  std::function<void(CPUContextX86_64*)> registers;
  // False leaves the snapshot without a memory reader.
  bool memory = true;
  // How many bytes of each record can be read (all when nullopt).
  std::optional<size_t> state_bytes, record_bytes, map_bytes, entry_bytes, detector_state_bytes;

  // Writes the scene into the snapshot and the fake memory. The snapshot keeps just a pointer to
  // `fake`, so `fake` has to stay alive for as long as the snapshot is analysed.
  void Build(faultbay::test::TestProcessSnapshot* process, test::FakeProcessMemory* fake) const {
    // This module has no annotations, so the source has to look further than the first module to
    // find the allocator.
    process->AddModule("kestrel.exe");
    faultbay::test::TestModuleSnapshot* module = process->AddModule("quasar.dll");
    auto add_annotation = [module](const std::string& name, uint16_t type,
                                   const std::string& text) {
      // The value is the bare characters, with no terminating zero.
      module->annotation_objects.emplace_back(name, type,
                                              std::vector<uint8_t>(text.begin(), text.end()));
    };
    // Places a table cut to `limit` bytes. With 87 for the 88-byte state the last byte can't be
    // read; with 0 nothing is added, and the address is unreadable altogether.
    auto add = [fake](uint64_t address, std::string bytes, std::optional<size_t> limit) {
      if (limit) bytes.resize(*limit);
      if (!bytes.empty()) fake->Add(address, std::move(bytes));
    };
    if (!annotation_name.empty()) add_annotation(annotation_name, annotation_type, annotation_text);
    add(kStateAt, image.StateBytes(), state_bytes);
    // The tables go to the fixed addresses, not to those named in the state. A case that changes
    // state.record_table or state.slot_record_table therefore points the source at memory that
    // isn't there, while the real table stays here.
    add(kRecordsAt, image.RecordBytes(), record_bytes);
    add(kSlotMapAt, image.SlotMapBytes(), map_bytes);
    if (second) {
      add_annotation(second_name, 1, "0x10800");
      add(kSecondStateAt, second->StateBytes(), std::nullopt);
      // Unlike the first allocator's, these tables go where the second state says they are, so the
      // case chooses their addresses when it calls AllocatorImage::Make.
      add(second->state.record_table, second->RecordBytes(), std::nullopt);
      add(second->state.slot_record_table, second->SlotMapBytes(), std::nullopt);
    }
    if (detector) {
      add_annotation("lightweight-uaf-detector", 1, "0x11000");
      add(kDetectorAt, detector->StateBytes(), detector_state_bytes);
      add(kEntriesAt, detector->EntryBytes(), entry_bytes);
    }
    process->system()->architecture = architecture;
    if (exception) {
      faultbay::test::TestExceptionSnapshot* exception_snapshot = process->SetException();
      exception_snapshot->code = code;
      exception_snapshot->codes = codes;
      // The size check keeps a case with fewer parameters as it is. With codes = {1} the fault
      // address is dropped, and with an empty list the exception has no parameters.
      if (fault && exception_snapshot->codes.size() >= 2) exception_snapshot->codes[1] = *fault;
      if (registers) registers(exception_snapshot->cpu_context()->x86_64());
    }
    if (memory) process->memory = fake;
  }
};

// What one run must produce. Members left out of a case's braces keep their defaults, so {false,
// {}} means no stream, nothing recorded and no log lines to look for.
struct Expected {
  bool stream = false;
  // Pairs of an allocator and a result number. In the tables 1 goes with a guard-page report or
  // missing metadata, 2 with no memory reader, 3 with an unreadable state, 4 with an invalid one,
  // 6 and 7 with the CPU, 9 to 12 with the records and slot map, and 13 to 17 with the detector.
  // An empty list means that nothing may be recorded.
  Deltas recorded;
  // Checked when a stream is expected.
  std::function<void(const Scene&, const Crash&)> check;
  // Pieces of text that must each occur exactly once in the log. Fragments such as "of type
  // double-free" will do, so the varying addresses can be left out.
  std::vector<std::string> log_lines;
};

// Builds the scene, runs the source once and compares counts, stream, message and log. Both test
// doubles are new for each call, so no memory or annotation carries over from one case to the
// next.
void RunCase(const Scene& scene, const Expected& expected) {
  faultbay::test::TestProcessSnapshot process;
  test::FakeProcessMemory fake;
  scene.Build(&process, &fake);
  // Capturing starts after Build, so the lines counted below come from the analysis.
  kestrel_test::LogCapture log;
  // The counts come from a static reader and keep growing from case to case, so only the
  // difference across this one run can be compared.
  const AnalysisCounts before = AnalysisCounts::Read();
  const Outcome outcome = RunSource(&process);
  EXPECT_EQ(AnalysisCounts::Read() - before, expected.recorded);
  // Stops this case on a mismatch, since the message checks mean nothing without a stream. It
  // returns from RunCase only, so the table loop goes on to the next case.
  ASSERT_EQ(outcome.stream, expected.stream);
  // `check` may be left empty, as in the RISC-V case, where the stream and the counts are all that
  // is compared.
  if (outcome.stream && expected.check) expected.check(scene, outcome.crash);
  for (const std::string& line : expected.log_lines) {
    EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.Text();
  }
  if (!outcome.stream) {
    EXPECT_EQ(log.Count("Detected SAMPGUARD crash"), 0);
  }
  // Nothing is ever read in one piece beyond the largest table a valid state allows.
  EXPECT_LE(fake.largest_read(), 16384u * sizeof(SlotMetadata));
}

// The checks of a guard-page report about slot `slot` of the scene's allocator.
void ExpectGuardPageReport(const AllocatorImage& image, const Crash& crash, uint32_t slot,
                           Crash::ErrorType kind, bool freed) {
  // The metadata was found, so the pool range comes from the state and everything about the
  // allocation comes from the slot's record.
  EXPECT_FALSE(crash.metadata_absent());
  EXPECT_EQ(crash.pool_start(), image.state.pool_begin);
  EXPECT_EQ(crash.pool_length(), image.state.pool_end - image.state.pool_begin);
  EXPECT_EQ(crash.mode(), Crash::GUARD_PAGE);
  // Reading an unset field would give its default value, which could pass for a real kind.
  // Presence is asserted first for that reason.
  ASSERT_TRUE(crash.has_fault_kind());
  EXPECT_EQ(crash.fault_kind(), kind);
  EXPECT_EQ(crash.alloc_address(), image.AllocAddress(slot));
  EXPECT_EQ(crash.alloc_size(), AllocatorImage::kAllocSize);
  EXPECT_EQ(crash.alloc_info().thread_id(), AllocatorImage::AllocThreadId(slot));
  EXPECT_EQ(Frames(crash.alloc_info()), AllocatorImage::AllocFrames(slot));
  // Presence has to match both ways: a live slot must have no free information at all, not just an
  // empty one.
  EXPECT_EQ(crash.has_free_info(), freed);
  if (freed) {
    EXPECT_EQ(crash.free_info().thread_id(), AllocatorImage::FreeThreadId(slot));
    EXPECT_EQ(Frames(crash.free_info()), AllocatorImage::FreeFrames(slot));
  }
  EXPECT_FALSE(crash.has_analysis_error());
}

// A report that ended before the metadata was found.
std::function<void(const Scene&, const Crash&)> AbsentWithError(std::string error) {
  // `error` is captured by value because the returned function runs long after this call has
  // ended.
  return [error](const Scene& scene, const Crash& crash) {
    EXPECT_TRUE(crash.metadata_absent());
    EXPECT_EQ(crash.analysis_error(), error);
    EXPECT_FALSE(crash.has_fault_kind());
    EXPECT_FALSE(crash.has_alloc_address());
    EXPECT_FALSE(crash.has_alloc_info());
    // The pool range, mode and allocator are known once the state has been accepted, so they're
    // reported even though the records were not usable. The values compared are those of the
    // scene's first allocator, so this check doesn't fit a case about the second one.
    EXPECT_EQ(crash.pool_start(), scene.image.state.pool_begin);
    EXPECT_EQ(crash.mode(), Crash::GUARD_PAGE);
    EXPECT_EQ(crash.allocator(), Crash::MALLOC);
  };
}

// One row of a table. `setup` changes a default Scene, and `name` appears in the trace of any
// failure.
struct Case {
  const char* name;
  std::function<void(Scene*)> setup;
  Expected expected;
};

TEST(CrashHandlerTest, GuardPageAnalysisTable) {
  // Used for its addresses. Slots are 0x2000 bytes apart, with guard pages between them: slot 0's
  // allocation is at 0x20001100, slot 1's at 0x20003100 and slot 2's at 0x20005100. The setups
  // capture this image and `uaf` by reference, so both have to outlive the table.
  const AllocatorImage made = Scene().image;
  const uint64_t uaf = made.AllocAddress(1);
  const std::vector<Case> kCases = {
      {"use after free",
       [&](Scene* s) { s->fault = uaf; },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(s.image, c, 1, Crash::USE_AFTER_FREE, true);
          EXPECT_EQ(c.allocator(), Crash::MALLOC);
          EXPECT_FALSE(c.has_bad_free_address());
        },
        {"Detected SAMPGUARD crash for allocation at 0x20003100 (malloc) of type "
         "heap-use-after-free"}}},
      {"the partitioned allocator's annotation",
       [&](Scene* s) {
         // The image is unchanged, so the annotation's name alone decides that the report is for
         // the other allocator.
         s->annotation_name = "sampguard-heapstone";
         s->fault = uaf;
       },
       {true, {{kHeapstone, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(s.image, c, 1, Crash::USE_AFTER_FREE, true);
          EXPECT_EQ(c.allocator(), Crash::HEAPSTONE);
        },
        {"(heapstone) of type heap-use-after-free"}}},
      {"overflow into the first byte of a guard page",
       [&](Scene* s) { s->fault = made.GuardPageAfter(2); },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          // The guard page after slot 2 also borders slot 3. Its first byte is next to slot 2, so
          // the fault counts as running off the end of slot 2.
          ExpectGuardPageReport(s.image, c, 2, Crash::BUFFER_OVERFLOW, false);
        },
        {"of type heap-buffer-overflow"}}},
      {"underflow from the last byte of a guard page",
       [&](Scene* s) { s->fault = made.GuardPageAfter(1) + 4095; },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          // The same kind of page seen from its other end. Offset 4095 of the guard page after
          // slot 1 is 0x20004FFF, directly below slot 2's page, so slot 2 is blamed for an
          // underflow and not slot 1 for an overflow.
          ExpectGuardPageReport(s.image, c, 2, Crash::BUFFER_UNDERFLOW, false);
        },
        {"of type heap-buffer-underflow"}}},
      {"underflow into the pool's leading guard page",
       [&](Scene* s) { s->fault = kPool + 4000; },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          // Slot 0 is the first slot, so no earlier one could have overflowed into this page.
          ExpectGuardPageReport(s.image, c, 0, Crash::BUFFER_UNDERFLOW, false);
        }}},
      {"overflow into the pool's last guard page",
       [&](Scene* s) { s->fault = made.state.pool_end - 1; },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          // This is also the last byte of a guard page, which between two slots would mean an
          // underflow of the next one. There is no slot 4 here, so the report must fall back to an
          // overflow of slot 3.
          ExpectGuardPageReport(s.image, c, 3, Crash::BUFFER_OVERFLOW, false);
        }}},
      {"double free, fault elsewhere",
       [&](Scene* s) {
         // Slot 2 needs a recorded free as well, because the check expects its free information.
         // The fault at 0x1234 is outside the pool, which shows that the address stored in the
         // state decides the report.
         s->image.Free(2);
         s->image.state.double_free_at = made.AllocAddress(2);
         s->fault = 0x1234;
       },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(s.image, c, 2, Crash::DOUBLE_FREE, true);
        },
        {"of type double-free"}}},
      {"double free with another exception",
       [&](Scene* s) {
         // The default scene has already freed slot 1, so setting the address is enough. With no
         // exception parameters there is no fault address to fall back on.
         s->image.state.double_free_at = made.AllocAddress(1);
         s->code = 0x80000003;
         s->codes = {};
       },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(s.image, c, 1, Crash::DOUBLE_FREE, true);
        }}},
      {"invalid free",
       [&](Scene* s) {
         // Sixteen bytes into slot 2's allocation: 0x20005100 + 0x10 = 0x20005110, the address the
         // log line must name. The report still gives the start of the allocation and keeps the
         // bad address in a field of its own.
         s->image.state.bad_free_at = made.AllocAddress(2) + 16;
         s->code = 0x80000003;
       },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(s.image, c, 2, Crash::FREE_INVALID_ADDRESS, false);
          EXPECT_EQ(c.bad_free_address(), s.image.AllocAddress(2) + 16);
        },
        {"of type free-invalid-address", "Invalid address passed to free() is 20005110"}}},
      {"invalid free outside the pool",
       [&](Scene* s) { s->image.state.bad_free_at = kPool - 16; },
       {false, {}}},
      {"no allocation trace",
       [&](Scene* s) {
         s->image.SetTraces(1, {}, {});
         s->fault = uaf;
       },
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) {
          // With no frames for either event the kind is left unknown, although the fault is in a
          // freed slot. The thread identifiers don't depend on the traces and are still reported.
          EXPECT_EQ(c.fault_kind(), Crash::UNKNOWN);
          EXPECT_EQ(c.alloc_info().thread_id(), AllocatorImage::AllocThreadId(1));
          EXPECT_EQ(c.alloc_info().frames_size(), 0);
          // The freeing thread is still known; its trace is gone with the pool.
          EXPECT_EQ(c.free_info().thread_id(), AllocatorImage::FreeThreadId(1));
          EXPECT_EQ(c.free_info().frames_size(), 0);
        },
        {"of type unknown"}}},
      {"a live allocation: impossible",
       [&](Scene* s) { s->fault = made.AllocAddress(2); },
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) { EXPECT_EQ(c.fault_kind(), Crash::UNKNOWN); },
        {"Hit impossible error condition, likely caused by a racy use-after-free"}}},
      {"missing metadata",
       [&](Scene* s) {
         // A slot without a record is an expected state, not a damaged one. The result is recorded
         // as 1 and no analysis error is set, in contrast to the bad and outdated indices in the
         // next cases.
         s->image.slot_map[1] = AllocatorState::kNoMetadata;
         s->fault = uaf;
       },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          EXPECT_TRUE(c.metadata_absent());
          EXPECT_FALSE(c.has_fault_kind());
          EXPECT_FALSE(c.has_alloc_address());
          EXPECT_FALSE(c.has_analysis_error());
          EXPECT_EQ(c.pool_start(), s.image.state.pool_begin);
          EXPECT_EQ(c.mode(), Crash::GUARD_PAGE);
        },
        {"Detected SAMPGUARD crash with missing metadata."}}},
      {"bad metadata index",
       [&](Scene* s) {
         // 0x3FFF is 16383, far beyond the four records. Using it without a comparison with
         // record_count would reach outside the table that was read.
         s->image.slot_map[1] = 0x3FFF;
         s->fault = uaf;
       },
       {true, {{kMalloc, 10}}, AbsentWithError("Bad metadata index 16383 >= 4"),
        {"Experienced internal error: Bad metadata index 16383 >= 4",
         "Detected SAMPGUARD crash with missing metadata."}}},
      {"outdated metadata index",
       [&](Scene* s) {
         // Index 0 is within range, so the count check lets it through. It is caught because
         // record 0 describes 0x20001100 while the fault belongs to the slot of 0x20003100.
         s->image.slot_map[1] = 0;
         s->fault = uaf;
       },
       {true, {{kMalloc, 11}},
        AbsentWithError("Outdated metadata index 0: slot for 20001100 does not match 20003100")}},
      {"metadata unreadable",
       [&](Scene* s) { s->record_bytes = 0; s->fault = uaf; },
       {true, {{kMalloc, 9}}, AbsentWithError("Failed to read metadata."),
        {"Experienced internal error: Failed to read metadata."}}},
      {"metadata one byte short",
       [&](Scene* s) { s->record_bytes = 4 * sizeof(SlotMetadata) - 1; s->fault = uaf; },
       {true, {{kMalloc, 9}}, AbsentWithError("Failed to read metadata.")}},
      {"slot map unreadable",
       [&](Scene* s) { s->map_bytes = 0; s->fault = uaf; },
       {true, {{kMalloc, 12}}, AbsentWithError("Failed to read slot_to_metadata.")}},
      {"slot map one byte short",
       [&](Scene* s) { s->map_bytes = 7; s->fault = uaf; },
       {true, {{kMalloc, 12}}, AbsentWithError("Failed to read slot_to_metadata.")}},
      {"free trace past the pool",
       [&](Scene* s) {
         // 300 bytes for the allocation and 100 for the free make 400 stored bytes. A free length
         // of 101 would end at 401, so the free trace must be dropped, while the 300 allocation
         // frames, one for each byte, are kept.
         s->image.SetTraces(1, std::vector<uint8_t>(300, 0x02), std::vector<uint8_t>(100, 0x02));
         s->image.records[1].deallocation.trace_length = 101;
         s->image.records[1].deallocation.thread_id = 77;
         s->fault = uaf;
       },
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) {
          EXPECT_EQ(c.fault_kind(), Crash::USE_AFTER_FREE);
          EXPECT_EQ(c.alloc_info().frames_size(), 300);
          // The thread is reported even though the trace was refused, since it's stored apart from
          // the frames.
          EXPECT_EQ(c.free_info().thread_id(), 77u);
          EXPECT_EQ(c.free_info().frames_size(), 0);
        }}},
      {"allocation trace cut inside a varint",
       [&](Scene* s) {
         // 0x02 is a complete varint, but 0x84 has its continuation bit set and nothing follows.
         // The expected zero frames show that a trace which breaks off is dropped whole, without
         // keeping the frame already decoded. The free trace stored with it must still decode.
         s->image.SetTraces(1, {0x02, 0x84}, test::EncodePackedStackTrace(
                                                 AllocatorImage::FreeFrames(1)));
         s->image.records[1].deallocation.thread_id = AllocatorImage::FreeThreadId(1);
         s->fault = uaf;
       },
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) {
          EXPECT_EQ(c.alloc_info().frames_size(), 0);
          EXPECT_EQ(Frames(c.free_info()), AllocatorImage::FreeFrames(1));
        }}},
      {"trace length without the collected flag",
       [&](Scene* s) {
         // The trace length stays as it was, so the flag alone has to stop the source from using
         // the trace.
         s->image.records[1].deallocation.trace_collected = 0;
         s->image.records[1].deallocation.thread_id = 0;
         s->fault = uaf;
       },
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) {
          // Not collected: the allocator does not know it was freed.
          EXPECT_EQ(c.fault_kind(), Crash::UNKNOWN);
          // The free information is present but empty. The assertion comes first so that the two
          // checks below don't pass merely because the submessage is missing.
          ASSERT_TRUE(c.has_free_info());
          EXPECT_FALSE(c.free_info().has_thread_id());
          EXPECT_EQ(c.free_info().frames_size(), 0);
        }}},
      {"largest allocator",
       [&](Scene* s) {
         // Each count is at the highest value accepted: 16384 records, 32767 slots requested and
         // 65534 reserved. MalformedStatesTable tries one more of each and expects the state to be
         // refused.
         s->image = AllocatorImage::Make(kPool, 16384, kRecordsAt, kSlotMapAt);
         s->image.state.slots_reserved = 65534;
         s->image.state.slots_requested = 32767;
         // The pool's size has to agree with slots_reserved, so its end must move whenever the
         // count does, or the state fails validation before the limits are tested.
         s->image.state.pool_end = kPool + AllocatorImage::PoolBytes(65534);
         // The map has a two-byte entry for each reserved slot, 65534 * 2 = 131068 bytes in all.
         // Without the extra entries the read of the slot map would come up short.
         s->image.slot_map.resize(65534, AllocatorState::kNoMetadata);
         s->image.Free(16383);
         // Eight bytes into the allocation of the slot that uses the last record, so both the slot
         // and the record index are at the top of the 16384 filled ones.
         s->fault = s->image.AllocAddress(16383) + 8;
       },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(s.image, c, 16383, Crash::USE_AFTER_FREE, true);
        }}},
      {"largest allocator, fault in a slot without metadata",
       [&](Scene* s) {
         s->image = AllocatorImage::Make(kPool, 16384, kRecordsAt, kSlotMapAt);
         s->image.state.slots_reserved = 65534;
         s->image.state.slots_requested = 32767;
         s->image.state.pool_end = kPool + AllocatorImage::PoolBytes(65534);
         s->image.slot_map.resize(65534, AllocatorState::kNoMetadata);
         // The pool's last byte belongs to slot 65533, whose map entry is one of those added
         // without metadata. The analysis must accept the slot number and then find no record for
         // it.
         s->fault = s->image.state.pool_end - 1;
       },
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) { EXPECT_TRUE(c.metadata_absent()); }}},
      {"a 64-bit ARM process",
       [&](Scene* s) { s->architecture = faultbay::kCPUArchitectureARM64; s->fault = uaf; },
       {true, {{kMalloc, 1}},
        [](const Scene& s, const Crash& c) {
          // The guard-page analysis needs the fault address and not the registers, so other 64-bit
          // processors get the same report. The detector scan refuses this architecture with
          // result 16.
          ExpectGuardPageReport(s.image, c, 1, Crash::USE_AFTER_FREE, true);
        }}},
      {"a 64-bit RISC-V process",
       [&](Scene* s) { s->architecture = faultbay::kCPUArchitectureRISCV64; s->fault = uaf; },
       {true, {{kMalloc, 1}}}},
      {"first allocator not the crash's, second one is",
       [&](Scene* s) {
         // The second allocator has its own pool and table addresses, clear of the first one's.
         // The fault is outside the first pool, so nothing is recorded for malloc and the search
         // goes on.
         AllocatorImage second = AllocatorImage::Make(kSecondPool, 2, 0x33000000, 0x34000000);
         second.Free(0);
         s->second = second;
         s->fault = second.AllocAddress(0);
       },
       {true, {{kHeapstone, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(*s.second, c, 0, Crash::USE_AFTER_FREE, true);
          EXPECT_EQ(c.allocator(), Crash::HEAPSTONE);
        }}},
      {"first allocator invalid, second one reports",
       [&](Scene* s) {
         // An unsupported page size makes the first state invalid. That is recorded as 4 for
         // malloc and must not stop the second allocator from being tried, hence the two recorded
         // pairs.
         s->image.state.page_bytes = 8192;
         AllocatorImage second = AllocatorImage::Make(kSecondPool, 2, 0x33000000, 0x34000000);
         s->second = second;
         s->fault = second.GuardPageAfter(0);
       },
       {true, {{kMalloc, 4}, {kHeapstone, 1}},
        [](const Scene& s, const Crash& c) {
          ExpectGuardPageReport(*s.second, c, 0, Crash::BUFFER_OVERFLOW, false);
        }}},
      {"the system heap's report comes first",
       [&](Scene* s) {
         // Both allocators claim the same pool, so either could explain the fault. A single
         // recorded pair shows that the analysis ends at the first report.
         AllocatorImage second = AllocatorImage::Make(kPool, 4, kRecordsAt, kSlotMapAt);
         s->second = second;
         s->second_name = "sampguard-heapstone";
         s->fault = uaf;
       },
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) { EXPECT_EQ(c.allocator(), Crash::MALLOC); }}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Scene scene;
    test_case.setup(&scene);
    RunCase(scene, test_case.expected);
  }
}

// States and snapshots that must not become a report: each validity rule broken once,
// counts at and past their limits, unreadable records, missing pieces of the snapshot.
TEST(CrashHandlerTest, MalformedStatesTable) {
  // Supplies addresses for the setups; the image that is broken is the one in each case's own
  // Scene.
  const AllocatorImage made = Scene().image;
  const uint64_t uaf = made.AllocAddress(1);
  // The wrap-around cases end past the top of the address space. An 88-byte state at
  // 0xffffffffffffffd0 has just 48 bytes left, and an 8-byte slot map at 0xFFFFFFFFFFFFFFF8 ends
  // exactly at 2^64. Both have to be treated as failed reads.
  const std::vector<Case> kCases = {
      {"no annotation", [](Scene* s) { s->annotation_name.clear(); }, {false, {}}},
      {"annotation with a leading space", [](Scene* s) { s->annotation_text = " 0x10000"; },
       {false, {}}},
      {"annotation of another type", [](Scene* s) { s->annotation_type = 2; }, {false, {}}},
      {"annotation above 64 bits", [](Scene* s) { s->annotation_text = "0x100000000000010000"; },
       {false, {}}},
      {"no exception", [](Scene* s) { s->exception = false; }, {false, {}}},
      {"no CPU context", [](Scene* s) { s->architecture = faultbay::kCPUArchitectureUnknown; },
       {false, {{kMalloc, 6}}}},
      {"32-bit x86", [](Scene* s) { s->architecture = faultbay::kCPUArchitectureX86; },
       {false, {{kMalloc, 7}}}},
      {"32-bit ARM", [](Scene* s) { s->architecture = faultbay::kCPUArchitectureARM; },
       {false, {{kMalloc, 7}}}},
      {"32-bit MIPS", [](Scene* s) { s->architecture = faultbay::kCPUArchitectureMIPSEL; },
       {false, {{kMalloc, 7}}}},
      {"no memory reader", [](Scene* s) { s->memory = false; }, {false, {{kMalloc, 2}}}},
      {"state unreadable", [](Scene* s) { s->state_bytes = 0; }, {false, {{kMalloc, 3}}}},
      {"state one byte short", [](Scene* s) { s->state_bytes = 87; }, {false, {{kMalloc, 3}}}},
      {"state address wraps around",
       [](Scene* s) { s->annotation_text = "0xffffffffffffffd0"; }, {false, {{kMalloc, 3}}}},
      {"pool_begin not aligned", [](Scene* s) { s->image.state.pool_begin += 1; },
       {false, {{kMalloc, 4}}}},
      {"pool_end not aligned", [](Scene* s) { s->image.state.pool_end -= 1; },
       {false, {{kMalloc, 4}}}},
      {"pool size against the slot count", [](Scene* s) { s->image.state.slots_reserved = 5; },
       {false, {{kMalloc, 4}}}},
      {"first usable page", [](Scene* s) { s->image.state.first_usable_page += 4096; },
       {false, {{kMalloc, 4}}}},
      {"no records", [](Scene* s) { s->image.state.record_count = 0; }, {false, {{kMalloc, 4}}}},
      {"records beyond the requested slots",
       [](Scene* s) { s->image.state.record_count = 5; }, {false, {{kMalloc, 4}}}},
      {"records beyond 16384",
       [](Scene* s) {
         // The slot counts stay within their limits and pool_end follows them, so 16385 records is
         // the one rule broken. With the default four slots the case would already fail for having
         // more records than requested slots.
         s->image.state.slots_reserved = 32767;
         s->image.state.slots_requested = 32767;
         s->image.state.pool_end = kPool + AllocatorImage::PoolBytes(32767);
         s->image.state.record_count = 16385;
       },
       {false, {{kMalloc, 4}}}},
      {"a huge record count", [](Scene* s) { s->image.state.record_count = 0xFFFFFFFFFFFFull; },
       {false, {{kMalloc, 4}}}},
      {"no slots requested", [](Scene* s) { s->image.state.slots_requested = 0; },
       {false, {{kMalloc, 4}}}},
      {"32768 slots requested",
       [](Scene* s) {
         // Requested and reserved move together with pool_end. Otherwise the rule that at least as
         // many slots are reserved as requested would refuse the state first and hide the limit
         // tested here.
         s->image.state.slots_requested = 32768;
         s->image.state.slots_reserved = 32768;
         s->image.state.pool_end = kPool + AllocatorImage::PoolBytes(32768);
       },
       {false, {{kMalloc, 4}}}},
      {"65535 slots reserved",
       [](Scene* s) {
         // pool_end follows the count again, so that the limit on reserved slots is what refuses
         // the state.
         s->image.state.slots_reserved = 65535;
         s->image.state.pool_end = kPool + AllocatorImage::PoolBytes(65535);
       },
       {false, {{kMalloc, 4}}}},
      {"fewer slots reserved than requested",
       [](Scene* s) {
         // Five slots requested against four reserved. The record count stays at four, below the
         // requested count, so no other rule is involved.
         s->image.state.slots_requested = 5;
         s->image.state.record_count = 4;
       },
       {false, {{kMalloc, 4}}}},
      {"page size", [](Scene* s) { s->image.state.page_bytes = 65536; }, {false, {{kMalloc, 4}}}},
      {"no record table", [](Scene* s) { s->image.state.record_table = 0; },
       {false, {{kMalloc, 4}}}},
      {"no slot map", [](Scene* s) { s->image.state.slot_record_table = 0; },
       {false, {{kMalloc, 4}}}},
      {"all zero", [](Scene* s) { s->image.state = {}; }, {false, {{kMalloc, 4}}}},
      {"all ones", [](Scene* s) { memset(&s->image.state, 0xFF, sizeof(s->image.state)); },
       {false, {{kMalloc, 4}}}},
      {"fault just past the pool", [&](Scene* s) { s->fault = made.state.pool_end; },
       {false, {}}},
      {"fault just before the pool", [&](Scene* s) { s->fault = kPool - 1; }, {false, {}}},
      {"fault at address 0", [](Scene* s) { s->fault = 0; }, {false, {}}},
      {"access violation with one parameter",
       [&](Scene* s) { s->codes = {1}; s->fault = uaf; }, {false, {}}},
      {"another exception code",
       [&](Scene* s) { s->code = 0xC000001D; s->fault = uaf; }, {false, {}}},
      {"record table address wraps around",
       [&](Scene* s) { s->image.state.record_table = 0xFFFFFFFFFFFFF000ull; s->fault = uaf; },
       {true, {{kMalloc, 9}}, AbsentWithError("Failed to read metadata.")}},
      {"slot map address wraps around",
       [&](Scene* s) { s->image.state.slot_record_table = 0xFFFFFFFFFFFFFFF8ull; s->fault = uaf; },
       {true, {{kMalloc, 12}}, AbsentWithError("Failed to read slot_to_metadata.")}},
      // Counts at their limits with tables that are not there: the reads are tried
      // with the bounded sizes and fail.
      {"largest counts, tables unreadable",
       [&](Scene* s) {
         // The state is valid at these counts, but just the default four records are present at
         // kRecordsAt, so the read of 16384 fails. RunCase also checks that this attempt stays
         // within the largest permitted read.
         s->image.state.slots_reserved = 65534;
         s->image.state.slots_requested = 32767;
         s->image.state.record_count = 16384;
         s->image.state.pool_end = kPool + AllocatorImage::PoolBytes(65534);
         s->fault = uaf;
       },
       {true, {{kMalloc, 9}}, AbsentWithError("Failed to read metadata.")}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Scene scene;
    // Set before the setup, so a case starts as a use after free that would be reported. When no
    // stream appears, the cause is what the case broke. A setup may still replace the address.
    scene.fault = made.AllocAddress(1);
    test_case.setup(&scene);
    RunCase(scene, test_case.expected);
  }
}

// The lightweight detector: the poisoned-pointer scan of the registers at the fault.
TEST(CrashHandlerTest, DetectorTable) {
  // Makes the setup for a scene with the detector alone: clearing the name removes the guard-page
  // annotation, and the all-ones fault address lets the register scan run.
  auto detector = [](uint8_t mode, uint32_t count) {
    return [mode, count](Scene* s) {
      s->annotation_name.clear();
      s->detector = DetectorImage::Make(mode, count, kEntriesAt);
      s->fault = kNonCanonical;
    };
  };
  // Runs two setups in order, so the second can change the detector made by the first or put the
  // guard-page annotation back. Both are copied into the result because the arguments are gone by
  // the time it runs.
  auto in = [](std::function<void(Scene*)> first, std::function<void(Scene*)> then) {
    return [first, then](Scene* s) {
      first(s);
      then(s);
    };
  };
  // The full report for detector entry `index`. Size, thread and frames are derived from the
  // index, so a report built from the wrong entry fails on several fields. The detector knows
  // nothing about the allocating side or a pool, so those fields must be unset.
  auto matched = [](uint32_t index, Crash::Mode mode) {
    return [index, mode](const Scene&, const Crash& c) {
      EXPECT_FALSE(c.metadata_absent());
      EXPECT_EQ(c.mode(), mode);
      EXPECT_EQ(c.allocator(), Crash::HEAPSTONE);
      EXPECT_EQ(c.fault_kind(), Crash::USE_AFTER_FREE);
      EXPECT_EQ(c.alloc_address(), DetectorImage::EntryAddress(index));
      EXPECT_EQ(c.alloc_size(), 0x30u + index);
      EXPECT_FALSE(c.has_alloc_info());
      EXPECT_EQ(c.free_info().thread_id(), 0x300u + index);
      EXPECT_EQ(Frames(c.free_info()), DetectorImage::FreeFrames(index));
      EXPECT_FALSE(c.has_pool_start());
      EXPECT_FALSE(c.has_analysis_error());
    };
  };
  // The report when a tagged register was found but its entry could not be used. The mode is still
  // given, since it comes from the detector's state and not from the entry.
  auto absent = [](std::string error, Crash::Mode mode) {
    return [error, mode](const Scene&, const Crash& c) {
      EXPECT_TRUE(c.metadata_absent());
      EXPECT_EQ(c.analysis_error(), error);
      EXPECT_EQ(c.mode(), mode);
      EXPECT_FALSE(c.has_fault_kind());
    };
  };
  const std::vector<Case> kCases = {
      {"match in rax, mode 1",
       in(detector(1, 8), [](Scene* s) { s->registers = [](CPUContextX86_64* r) { r->rax = MakePoisonedPointer(3); }; }),
       {true, {{kHeapstone, 13}}, matched(3, Crash::LIGHTWEIGHT_DETECTOR_1),
        {"Detected SAMPGUARD crash for allocation at 0x5a0000300 (heapstone) of type "
         "heap-use-after-free"}}},
      {"match in the instruction pointer, mode 2",
       in(detector(2, 8), [](Scene* s) { s->registers = [](CPUContextX86_64* r) { r->rip = MakePoisonedPointer(7); }; }),
       {true, {{kHeapstone, 13}}, matched(7, Crash::LIGHTWEIGHT_DETECTOR_2)}},
      {"other mode byte",
       in(detector(9, 8), [](Scene* s) { s->registers = [](CPUContextX86_64* r) { r->r15 = MakePoisonedPointer(0); }; }),
       {true, {{kHeapstone, 13}}, matched(0, Crash::MODE_UNKNOWN)}},
      {"identifier past the count wraps",
       in(detector(1, 8), [](Scene* s) {
         // The table is used as a ring: with 8 entries, identifier 11 belongs at 11 % 8 = 3. Entry
         // 3 holds that identifier here, so it matches. The next case leaves the entry's own
         // identifier in place and gets the outdated result.
         s->detector->entries[3].id = 11;
         s->registers = [](CPUContextX86_64* r) { r->rsi = MakePoisonedPointer(11); };
       }),
       {true, {{kHeapstone, 13}},
        [](const Scene&, const Crash& c) { EXPECT_EQ(c.alloc_address(), DetectorImage::EntryAddress(3)); }}},
      {"identifier past the count, outdated entry",
       in(detector(1, 8), [](Scene* s) { s->registers = [](CPUContextX86_64* r) { r->rsi = MakePoisonedPointer(11); }; }),
       {true, {{kHeapstone, 15}},
        absent("The computed lightweight metadata index was invalid or outdated.",
               Crash::LIGHTWEIGHT_DETECTOR_1),
        {"Detected SAMPGUARD crash with missing metadata.",
         "Experienced internal error: The computed lightweight metadata index was invalid or "
         "outdated."}}},
      {"two registers, same identifier",
       in(detector(1, 8), [](Scene* s) {
         // The low bits stand for an offset into the object and must not change the identifier.
         // Finding identifier 4 twice is agreement, not a conflict.
         s->registers = [](CPUContextX86_64* r) { r->rax = r->r9 = MakePoisonedPointer(4) | 0x28; };
       }),
       {true, {{kHeapstone, 13}}, matched(4, Crash::LIGHTWEIGHT_DETECTOR_1)}},
      {"conflicting identifiers",
       in(detector(2, 8), [](Scene* s) {
         // Entries 3 and 5 both hold the identifiers looked for, so neither can be preferred. The
         // report has to say so rather than pick the first register scanned.
         s->registers = [](CPUContextX86_64* r) {
           r->rax = MakePoisonedPointer(3);
           r->rbx = MakePoisonedPointer(5);
         };
       }),
       {true, {{kHeapstone, 17}},
        absent("Found conflicting lightweight metadata IDs.", Crash::LIGHTWEIGHT_DETECTOR_2)}},
      {"one match and one stale tag",
       in(detector(1, 8), [](Scene* s) {
         // Identifier 13 leads to entry 13 % 8 = 5, which holds another identifier, so that
         // register is passed over. A conflict takes two identifiers that both match their
         // entries.
         s->registers = [](CPUContextX86_64* r) {
           r->rax = MakePoisonedPointer(3);
           r->rbx = MakePoisonedPointer(13);
         };
       }),
       {true, {{kHeapstone, 13}}, matched(3, Crash::LIGHTWEIGHT_DETECTOR_1)}},
      {"no tagged register", detector(1, 8), {false, {}}},
      {"a canonical fault address",
       in(detector(1, 8), [](Scene* s) {
         // The register is tagged as in the matching cases, so the ordinary fault address is the
         // sole reason for the missing report.
         s->fault = 0x1000;
         s->registers = [](CPUContextX86_64* r) { r->rax = MakePoisonedPointer(3); };
       }),
       {false, {}}},
      {"not an access violation",
       in(detector(1, 8), [](Scene* s) {
         // Address and register would both lead to a match; the exception code alone has to rule
         // it out.
         s->code = 0xC0000096;
         s->registers = [](CPUContextX86_64* r) { r->rax = MakePoisonedPointer(3); };
       }),
       {false, {}}},
      {"64-bit ARM", in(detector(1, 8), [](Scene* s) { s->architecture = faultbay::kCPUArchitectureARM64; }),
       {false, {{kHeapstone, 16}}}},
      {"32-bit x86", in(detector(1, 8), [](Scene* s) { s->architecture = faultbay::kCPUArchitectureX86; }),
       {false, {{kHeapstone, 7}}}},
      {"no memory reader", in(detector(1, 8), [](Scene* s) { s->memory = false; }),
       {false, {{kHeapstone, 2}}}},
      {"state unreadable", in(detector(1, 8), [](Scene* s) { s->detector_state_bytes = 0; }),
       {false, {{kHeapstone, 3}}}},
      {"state one byte short", in(detector(1, 8), [](Scene* s) { s->detector_state_bytes = 23; }),
       {false, {{kHeapstone, 3}}}},
      {"no entries", in(detector(1, 8), [](Scene* s) { s->detector->state.entry_count = 0; }),
       {false, {{kHeapstone, 4}}}},
      {"too many entries",
       in(detector(1, 8), [](Scene* s) { s->detector->state.entry_count = 32769; }),
       {false, {{kHeapstone, 4}}}},
      {"no entry table",
       in(detector(1, 8), [](Scene* s) { s->detector->state.entry_table = 0; }),
       {false, {{kHeapstone, 4}}}},
      {"entries unreadable",
       in(detector(2, 8), [](Scene* s) {
         // One byte less than the whole table. The tagged register is needed here, because without
         // one no report is expected at all.
         s->entry_bytes = 8 * sizeof(DetectorEntry) - 1;
         s->registers = [](CPUContextX86_64* r) { r->rax = MakePoisonedPointer(3); };
       }),
       {true, {{kHeapstone, 14}},
        absent("Failed to read lightweight metadata.", Crash::LIGHTWEIGHT_DETECTOR_2)}},
      {"largest table",
       in(detector(1, 32768), [](Scene* s) {
         // The highest identifier in the largest table allowed. One entry more, 32769, is refused
         // as an invalid state in an earlier case.
         s->registers = [](CPUContextX86_64* r) { r->r12 = MakePoisonedPointer(32767); };
       }),
       {true, {{kHeapstone, 13}},
        [](const Scene&, const Crash& c) {
          EXPECT_EQ(c.alloc_address(), DetectorImage::EntryAddress(32767));
        }}},
      {"a guard-page crash comes first",
       in(detector(1, 8), [&](Scene* s) {
         // Both annotations are present and the fault is in the guard-page pool, so nothing may be
         // recorded for the detector.
         s->annotation_name = "sampguard-malloc";
         s->fault = Scene().image.AllocAddress(1);
       }),
       {true, {{kMalloc, 1}},
        [](const Scene&, const Crash& c) { EXPECT_EQ(c.mode(), Crash::GUARD_PAGE); }}},
      {"guard-page allocator not the crash's, detector is",
       in(detector(1, 8), [](Scene* s) {
         // The all-ones address is outside the pool, so the valid guard-page allocator records
         // nothing and the detector gets its turn.
         s->annotation_name = "sampguard-malloc";
         s->registers = [](CPUContextX86_64* r) { r->rdx = MakePoisonedPointer(2); };
       }),
       {true, {{kHeapstone, 13}}, matched(2, Crash::LIGHTWEIGHT_DETECTOR_1)}},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    Scene scene;
    test_case.setup(&scene);
    RunCase(scene, test_case.expected);
  }
}

// A child whose memory the test fills: it sets the event whose handle value it is
// given once it runs, then waits until it is ended.
KESTREL_CHILD_MAIN(SampGuardMemoryHolder) {
  // The return codes differ, so a child that ends early can be told apart: 2 for a wrong argument
  // count, 3 for a handle that could not be set.
  if (args.size() != 1) return 2;
  // An inherited handle has the same value in the child as in the parent, which is why passing it
  // as a decimal number works.
  HANDLE ready = reinterpret_cast<HANDLE>(
      static_cast<uintptr_t>(_wcstoui64(args[0].c_str(), nullptr, 10)));
  if (!SetEvent(ready)) return 3;
  // A process handle is signalled when the process ends, so waiting on its own keeps the child
  // alive, without using the processor, until something else ends it.
  WaitForSingleObject(GetCurrentProcess(), INFINITE);
  return 0;
}

// Bytes placed into a running child's memory.
class ChildMemory {
 public:
  // Starts the child and returns once it's running and its memory can be read. On false, Place and
  // Write must not be called, as there may be no child.
  bool Start() {
    // TRUE makes the event handle inheritable; without it the value passed to the child would mean
    // nothing there.
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, TRUE};
    // Manual reset and not signalled at first, so the event stays set once the child has set it.
    ready_.Set(CreateEventW(&attributes, TRUE, FALSE, nullptr));
    if (!ready_.is_valid()) return false;
    kestrel_test::SpawnOptions options;
    options.inherit = {ready_.get()};
    child_ = kestrel_test::SpawnChild(
        "SampGuardMemoryHolder",
        {std::to_wstring(reinterpret_cast<uintptr_t>(ready_.get()))}, options);
    if (!child_) return false;
    // Waiting on the process too lets a child that dies early fail the test at once instead of
    // using up the 60 seconds. Only index 0, the event, counts as success.
    HANDLE waits[] = {ready_.get(), child_->process()};
    if (WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0) return false;
    return memory_.Initialize(child_->process());
  }

  // The address in the child of a fresh copy of `bytes`, or 0.
  uint64_t Place(const std::string& bytes) {
    // Each call reserves a new region that is not released, so earlier addresses stay valid for as
    // long as the child runs. `bytes` must not be empty, because an allocation of size 0 fails.
    void* at = VirtualAllocEx(child_->process(), nullptr, bytes.size(), MEM_COMMIT | MEM_RESERVE,
                              PAGE_READWRITE);
    if (!at || !Write(reinterpret_cast<uintptr_t>(at), bytes)) {
      // Doesn't stop the caller, which has to check for the 0 returned below.
      ADD_FAILURE() << "cannot place " << bytes.size() << " bytes: " << GetLastError();
      return 0;
    }
    return reinterpret_cast<uintptr_t>(at);
  }

  bool Write(uint64_t address, const std::string& bytes) {
    SIZE_T written = 0;
    // The byte count is compared as well, so a partial write counts as a failure.
    return WriteProcessMemory(child_->process(), reinterpret_cast<void*>(address), bytes.data(),
                              bytes.size(), &written) &&
           written == bytes.size();
  }

  // Points into this object, so a snapshot given this reader must not be used after the
  // ChildMemory is gone.
  const faultbay::ProcessMemory* memory() const { return &memory_; }

 private:
  base::win::ScopedHandle ready_;
  std::optional<kestrel_test::ChildProcess> child_;
  faultbay::ProcessMemoryWin memory_;
};

// The same analysis over the memory of a real process, read across the process
// boundary.
TEST(CrashHandlerTest, RealProcessMemoryTable) {
  // Never mapped in any process: the first page, and the start of the system's half.
  constexpr uint64_t kNullPage = 8;
  constexpr uint64_t kSystemHalf = 0xFFFF800000000000ull;
  // `change` edits the image before it's written to the child, `state_at` replaces the address in
  // the annotation, and an empty `error` means that no analysis error may be reported.
  struct RealCase {
    const char* name;
    std::function<void(AllocatorImage*)> change;
    std::optional<uint64_t> state_at;
    bool stream;
    Deltas recorded;
    std::string error;
  } const kCases[] = {
      {"use after free", [](AllocatorImage*) {}, std::nullopt, true, {{kMalloc, 1}}, ""},
      {"state unreadable", [](AllocatorImage*) {}, kNullPage, false, {{kMalloc, 3}}, ""},
      {"state invalid", [](AllocatorImage* i) { i->state.slots_reserved = 0xFFFFFFFF; },
       std::nullopt, false, {{kMalloc, 4}}, ""},
      {"metadata unreadable", [&](AllocatorImage* i) { i->state.record_table = kSystemHalf; },
       std::nullopt, true, {{kMalloc, 9}}, "Failed to read metadata."},
      {"slot map unreadable", [&](AllocatorImage* i) { i->state.slot_record_table = kNullPage; },
       std::nullopt, true, {{kMalloc, 12}}, "Failed to read slot_to_metadata."},
      {"missing metadata",
       [](AllocatorImage* i) { i->slot_map[1] = AllocatorState::kNoMetadata; }, std::nullopt,
       true, {{kMalloc, 1}}, ""},
  };
  ChildMemory child;
  ASSERT_TRUE(child.Start());
  for (const RealCase& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    // The tables first: the state names their addresses.
    AllocatorImage sizes = AllocatorImage::Make(kPool, 4, 0, 0);
    // These first copies just reserve room of the right size. Their addresses are needed to build
    // the final image, whose tables then overwrite them. No pool is set up in the child, since the
    // analysis reads only the state and the tables.
    const uint64_t records_at = child.Place(sizes.RecordBytes());
    const uint64_t map_at = child.Place(sizes.SlotMapBytes());
    AllocatorImage image = AllocatorImage::Make(kPool, 4, records_at, map_at);
    image.Free(1);
    // Applied after the free and before the writes, so a change to a table such as slot_map[1]
    // reaches the child as well as one to the state.
    test_case.change(&image);
    ASSERT_TRUE(records_at && map_at);
    ASSERT_TRUE(child.Write(records_at, image.RecordBytes()));
    ASSERT_TRUE(child.Write(map_at, image.SlotMapBytes()));
    // The argument of value_or is evaluated in any case, so the state is placed even when the case
    // then points the annotation elsewhere.
    const uint64_t state_at = test_case.state_at.value_or(child.Place(image.StateBytes()));

    faultbay::test::TestProcessSnapshot process;
    const std::string text = "0x" + absl::StrFormat("%x", state_at);
    process.AddModule("quasar.dll")->annotation_objects.emplace_back(
        "sampguard-malloc", 1, std::vector<uint8_t>(text.begin(), text.end()));
    faultbay::test::TestExceptionSnapshot* exception = process.SetException();
    exception->code = 0xC0000005;
    // A read four bytes into slot 1's allocation, so the fault doesn't have to be at its first
    // byte.
    exception->codes = {0, image.AllocAddress(1) + 4};
    process.memory = child.memory();

    const AnalysisCounts before = AnalysisCounts::Read();
    const Outcome outcome = RunSource(&process);
    EXPECT_EQ(AnalysisCounts::Read() - before, test_case.recorded);
    // Inside the test body a failure here ends the whole test, while in RunCase it ends just one
    // case.
    ASSERT_EQ(outcome.stream, test_case.stream);
    if (!outcome.stream) continue;
    EXPECT_EQ(outcome.crash.analysis_error(), test_case.error);
    // An empty error alone doesn't mean a full report, because the missing-metadata case has none
    // either. Slot 1's map entry tells them apart: it is 1 unless the case replaced it with
    // kNoMetadata.
    if (test_case.error.empty() && image.slot_map[1] == 1) {
      ExpectGuardPageReport(image, outcome.crash, 1, Crash::USE_AFTER_FREE, true);
    } else {
      EXPECT_TRUE(outcome.crash.metadata_absent());
    }
  }
}

// A null snapshot must be refused before any analysis begins, so besides the missing stream no
// result may be recorded for either allocator.
TEST(CrashHandlerTest, NoSnapshotNoStream) {
  const AnalysisCounts before = AnalysisCounts::Read();
  EXPECT_FALSE(RunSource(nullptr).stream);
  EXPECT_TRUE((AnalysisCounts::Read() - before).empty());
}

}  // namespace
}  // namespace samp_guard
