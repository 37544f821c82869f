// Writes the seed corpus of every fuzz target (fuzz/corpus/NAME/) from files the
// product itself makes: metadata images from the encoder, dumps from the minidump
// writer over test snapshots (and the fallback handler's tidy/append of one), a
// metrics segment with records of every histogram kind, packed traces, a handler
// command line.
//   make_corpus OUTPUT_DIR        (scripts/fuzz.sh --make-corpus runs it)
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "components/samp_guard/test/packed_stack_trace_encoder.h"
#include "faultbay/client/metadata_file_format.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"
#include "faultbay/util/string_file.h"
#include "quasar/app/fallback_dump_format.h"

namespace {

std::filesystem::path g_out;

void Put(const char* target, const char* name, const std::string& bytes) {
  std::filesystem::path dir = g_out / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), bytes.size());
}

faultbay::UUID MakeUUID(uint8_t first) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  faultbay::UUID uuid;
  uuid.InitializeFromBytes(bytes);
  return uuid;
}

void Metadata() {
  std::vector<faultbay::MetadataEntry> entries;
  Put("metadata_file_format", "empty", faultbay::EncodeMetadataImage(entries));
  faultbay::MetadataEntry pending;
  pending.uuid = MakeUUID(1);
  pending.file_name = pending.uuid.ToString() + ".dmp";
  pending.creation_time = 1700000000;
  entries.push_back(pending);
  Put("metadata_file_format", "one_pending", faultbay::EncodeMetadataImage(entries));
  faultbay::MetadataEntry leased = pending;
  leased.uuid = MakeUUID(0x40);
  leased.file_name = leased.uuid.ToString() + ".dmp";
  leased.state = faultbay::ReportState::kUploading;
  leased.attempt_count = 2;
  leased.last_attempt_time = 1700000500;
  leased.has_lease_owner = true;
  leased.lease_owner = {4321, 133000000000000000ull, 1700000600};
  entries.push_back(leased);
  faultbay::MetadataEntry done = pending;
  done.uuid = MakeUUID(0x80);
  done.file_name = done.uuid.ToString() + ".dmp";
  done.state = faultbay::ReportState::kCompleted;
  done.uploaded = true;
  done.requested_by_user = true;
  done.server_id = "server-report-7";
  entries.push_back(done);
  Put("metadata_file_format", "three_states", faultbay::EncodeMetadataImage(entries));
}

std::string WrittenDump(bool rich) {
  faultbay::test::TestProcessSnapshot process;
  process.report_id = MakeUUID(0x10);
  process.client_id = MakeUUID(0x80);
  process.annotations = {{"prod", "Kestrel"}, {"ver", "1.0"}, {"channel", "dev"}};
  process.AddThread(100);
  if (rich) {
    process.AddThread(200);
    process.SetException();
    auto* module = process.AddModule("kestrel.exe");
    module->annotations_vector = {"one", "two"};
    module->annotations_simple_map = {{"ptype", "renderer"}};
    module->annotation_objects = {faultbay::AnnotationSnapshot("string", 1, {'h', 'i'})};
    process.AddModule("ntdll.dll");
    process.AddExtraMemory(0x10000, 64, 0xAB);
  }
  faultbay::MinidumpFileWriter writer;
  writer.BuildFromSnapshot(&process);
  faultbay::StringFile file;
  if (!writer.WriteEverything(&file)) fprintf(stderr, "the minidump writer failed\n");
  return file.string();
}

void Minidumps() {
  Put("minidump_reader", "written_small", WrittenDump(false));
  Put("minidump_reader", "written_rich", WrittenDump(true));
  Put("minidump_reader", "built_complete", faultbay::test::MinidumpTestBuilder::CompleteDump());
  Put("fallback_dump_format", "written_small", WrittenDump(false));
  Put("fallback_dump_format", "written_rich", WrittenDump(true));
  faultbay::StringFile fallback(WrittenDump(true));
  if (quasar::TidyMinidumpDirectory(&fallback, &fallback) &&
      quasar::AppendFallbackDictionary(&fallback, &fallback, {{"prod", "Kestrel"}})) {
    Put("fallback_dump_format", "tidied_and_appended", fallback.string());
    Put("minidump_reader", "fallback_tidied_and_appended", fallback.string());
  }
}

void Segment() {
  constexpr size_t kSize = 16 * 1024;
  std::vector<uint64_t> memory(kSize / 8, 0);
  base::HistogramRegistry::ScopedRegistryForTesting registry;
  {
    base::SegmentAllocator allocator(memory.data(), kSize, 0, 0, "Corpus",
                                     base::SegmentAllocator::kReadWrite);
    base::HistogramSegment segment(&allocator);
    struct Shape {
      base::HistogramType type;
      const char* name;
      int32_t min, max;
      uint32_t buckets;
    } shapes[] = {{base::HISTOGRAM, "Corpus.Exp", 1, 10000, 30},
                  {base::LINEAR_HISTOGRAM, "Corpus.Lin", 1, 9, 10},
                  {base::BOOLEAN_HISTOGRAM, "Corpus.Bool", 1, 2, 3},
                  {base::SPARSE_HISTOGRAM, "Corpus.Sparse", 0, 0, 0}};
    for (const Shape& s : shapes) {
      const base::BucketRanges* ranges = nullptr;
      if (s.type != base::SPARSE_HISTOGRAM) {
        ranges = base::HistogramRegistry::RegisterOrDeleteDuplicateRanges(
            std::make_unique<base::BucketRanges>(
                s.type == base::HISTOGRAM ? base::BucketRanges::Exponential(s.min, s.max, s.buckets)
                                          : base::BucketRanges::Linear(s.min, s.max, s.buckets)));
      }
      base::SegmentAllocator::Ref ref = 0;
      std::unique_ptr<base::HistogramBase> h = segment.AllocateHistogram(
          s.type, s.name, base::HashMetricName(s.name), s.min, s.max, ranges,
          base::HistogramBase::kUmaTargetedHistogramFlag, &ref);
      if (!h) continue;
      (void)segment.Publish(ref, h->name_hash());
      for (int i = 0; i < 20; ++i) h->Add((i * 131) % 12000 - 5);
    }
  }
  const char* bytes = reinterpret_cast<const char*>(memory.data());
  Put("histogram_segment", "four_kinds", std::string(bytes, kSize));
  std::vector<uint64_t> fresh(1024 / 8, 0);
  { base::SegmentAllocator allocator(fresh.data(), 1024, 0, 0, "Empty",
                                     base::SegmentAllocator::kReadWrite); }
  Put("histogram_segment", "empty", std::string(reinterpret_cast<const char*>(fresh.data()), 1024));
}

void Traces() {
  auto put = [](const char* name, std::vector<uint64_t> frames) {
    std::vector<uint8_t> packed = samp_guard::test::EncodePackedStackTrace(frames);
    Put("packed_stack_trace", name, std::string(packed.begin(), packed.end()));
  };
  put("three", {1, 3, 5});
  put("kernel_and_user", {0x7FFE12345678ull, 0x7FFE12345000ull, 0x140001000ull,
                          0xFFFFF80000001000ull});
  std::vector<uint64_t> many;
  for (uint64_t i = 0; i < 400; ++i) many.push_back(0x140000000ull + i * 0x37);
  put("four_hundred", many);
}

void HandlerOptions() {
  const char line[] =
      "--database=C:\\db\0--metrics-dir\0C:\\m\0--url=http://127.0.0.1:8/submit\0"
      "--annotation=prod=Kestrel\0--monitor-self\0--monitor-self-argument=--type=faultbay-handler\0"
      "--pipe-name=\\\\.\\pipe\\x\0--no-rate-limit\0--\0plain";
  Put("handler_option_parser", "handler_command_line", std::string(line, sizeof(line) - 1));
  const char odd[] = "--mon\0--test-crash-after-start\0-x\0--url\0--help=1\0x";
  Put("handler_option_parser", "abbreviations_and_errors", std::string(odd, sizeof(odd) - 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_corpus OUTPUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  Metadata();
  Minidumps();
  Segment();
  Traces();
  HandlerOptions();
  return 0;
}
