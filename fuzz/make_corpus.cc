// Writes the seed corpus of every fuzz target (fuzz/corpus/NAME/) from files the
// product itself makes: metadata images and settings files from their encoders, dumps from the minidump
// writer over test snapshots (and the fallback handler's tidy/append of one), a
// metrics segment with records of every histogram kind, packed traces, a handler
// command line, the target's copy of compiled rules, channel requests laid out by the
// channel format, a child patch description, a mapped export directory, SIDs, stubs
// and an environment block.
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
#include "components/samp_guard/test/allocator_image.h"
#include "components/samp_guard/test/packed_stack_trace_encoder.h"
#include "components/samp_guard/crash_handler/crash.pb.h"
#include "components/samp_guard/crash_handler/crash_handler.h"
#include "faultbay/client/faultbay_info.h"
#include "faultbay/client/metadata_file_format.h"
#include "faultbay/client/settings_record.h"
#include "faultbay/minidump/minidump_file_writer.h"
#include "faultbay/minidump/test/test_snapshots.h"
#include "faultbay/minidump_format/minidump_context.h"
#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"
#include "faultbay/util/string_file.h"
#include "quasar/app/fallback_dump_format.h"
#include "sandbox/win/src/interception/child_patch_description.h"
#include "sandbox/win/src/interception/interception_record.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/policy_engine/compiled_rules.h"
#include "sandbox/win/src/policy_engine/file_rules.h"
#include "sandbox/win/src/policy_engine/rule_builder.h"
#include "sandbox/win/src/security/sid.h"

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

// Settings files as the settings code writes them (a fresh one, consent on with a
// time, one whose time lies out of range), a longer file whose first 40 bytes count,
// and the damaged shapes: cut short, another version.
void SettingsFiles() {
  faultbay::SettingsData fresh;
  fresh.client_id = MakeUUID(0x20);
  Put("settings_file", "fresh", faultbay::EncodeSettingsRecord(fresh));
  faultbay::SettingsData on = fresh;
  on.options |= faultbay::SettingsData::kUploadsEnabled;
  on.last_attempt_time = 1767225600;
  const std::string on_bytes = faultbay::EncodeSettingsRecord(on);
  Put("settings_file", "uploads_on_with_time", on_bytes);
  Put("settings_file", "longer_file", on_bytes + "EXTRAEXT");
  faultbay::SettingsData late = on;
  late.last_attempt_time = faultbay::kLatestSettingsAttemptTime + 1;
  Put("settings_file", "time_out_of_range", faultbay::EncodeSettingsRecord(late));
  Put("settings_file", "cut_short", on_bytes.substr(0, 39));
  faultbay::SettingsData version_2 = on;
  version_2.version = 2;
  Put("settings_file", "version_2", faultbay::EncodeSettingsRecord(version_2));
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

// A dump that the triage code can walk: an x64 module (one section, laid out in the
// file as in memory) with two framed functions, `inner` called by `outer`, a crash in
// `inner`, a stretch of code without entries that only a stack scan gets past, and a
// worker thread stopped in a leaf at an address without an entry. The
// image is in the dump's memory, or only in the module file that follows the dump
// behind the fuzz target's mark.
constexpr uint64_t kSeedBase = 0x180000000;
constexpr uint32_t kSeedImageSize = 0x4000;
constexpr uint32_t kSeedTimeStamp = 0x5F3A1C00;
constexpr uint64_t kSeedStack = 0x20000000;
constexpr uint32_t kSeedStackSize = 0x200;

void Put16(std::string* bytes, size_t at, uint16_t value) { memcpy(&(*bytes)[at], &value, 2); }
void Put32(std::string* bytes, size_t at, uint32_t value) { memcpy(&(*bytes)[at], &value, 4); }
void Put64(std::string* bytes, size_t at, uint64_t value) { memcpy(&(*bytes)[at], &value, 8); }

std::string SeedImage() {
  std::string image(kSeedImageSize, '\0');
  Put16(&image, 0, 0x5A4D);
  Put32(&image, 0x3C, 0x80);
  Put32(&image, 0x80, 0x00004550);
  Put16(&image, 0x84, 0x8664);
  Put16(&image, 0x86, 1);
  Put32(&image, 0x88, kSeedTimeStamp);
  Put16(&image, 0x94, 0xF0);
  const size_t opt = 0x98;
  Put16(&image, opt, 0x20B);
  Put32(&image, opt + 56, kSeedImageSize);
  Put32(&image, opt + 60, 0x400);
  Put32(&image, opt + 108, 16);
  Put32(&image, opt + 112 + 24, 0x1000);  // exception directory
  Put32(&image, opt + 112 + 28, 2 * 12);
  const size_t section = opt + 0xF0;
  memcpy(&image[section], ".text\0\0\0", 8);
  Put32(&image, section + 8, 0x3000);   // virtual size
  Put32(&image, section + 12, 0x1000);  // virtual address
  Put32(&image, section + 16, 0x3000);  // raw size
  Put32(&image, section + 20, 0x1000);  // raw offset
  Put32(&image, section + 36, 0x60000020);
  // Both functions: push rbx; sub rsp, 0x20 (UWOP_ALLOC_SMALL at 5, UWOP_PUSH_NONVOL
  // rbx at 1).
  const uint32_t functions[2][3] = {{0x2000, 0x2040, 0x1100}, {0x2100, 0x2140, 0x1100}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) Put32(&image, 0x1000 + 12 * i + 4 * j, functions[i][j]);
  }
  image[0x1100] = 1;  // version 1, no flags
  image[0x1101] = 5;  // prologue size
  image[0x1102] = 2;  // codes
  Put16(&image, 0x1104, 5 | (2 << 8) | (3 << 12));
  Put16(&image, 0x1106, 1 | (0 << 8) | (3 << 12));
  for (uint32_t start : {0x2000u, 0x2100u}) {
    const char prologue[] = "\x53\x48\x83\xEC\x20";
    memcpy(&image[start], prologue, 5);
  }
  // outer calls inner at +0x2010 (returns to +0x2015); inner faults at +0x2120.
  const char call[] = "\xE8\xEB\x00\x00\x00";
  memcpy(&image[0x2010], call, 5);
  const char load[] = "\x48\x8B\x00";  // mov rax, [rax]
  memcpy(&image[0x2120], load, 3);
  image[0x2500] = '\xC3';              // a leaf: ret
  memcpy(&image[0x2600], call, 5);
  return image;
}

std::string SeedContext(uint64_t rip, uint64_t rsp) {
  faultbay::MinidumpContextAMD64 context = {};
  context.context_flags = faultbay::kMinidumpContextAMD64Full;
  context.rip = rip;
  context.rsp = rsp;
  context.rbx = 0x1111;
  return faultbay::test::Bytes(context);
}

std::string TriageDump(bool image_in_dump, bool guard_stream) {
  using faultbay::test::Bytes;
  faultbay::test::MinidumpTestBuilder dump;
  faultbay::MinidumpSystemInfo system = {};
  system.ProcessorArchitecture = faultbay::kMinidumpCPUArchitectureAMD64;
  system.NumberOfProcessors = 2;
  system.MajorVersion = 10;
  dump.AddStream(faultbay::kMinidumpStreamTypeSystemInfo, Bytes(system));
  // The reader takes a module list only beside the info stream.
  dump.AddFaultbayInfo(MakeUUID(0x20), MakeUUID(0x30), {{"prod", "Kestrel"}}, {});

  // The crashing thread's stack: inner's frame at the bottom (rbx, return into outer),
  // then outer's (rbx, return 0: the outermost frame). The worker's stack holds a
  // return address into outer at its stack pointer.
  std::string stack(kSeedStackSize, '\0');
  Put64(&stack, 0x20, 0x2222);
  Put64(&stack, 0x28, kSeedBase + 0x2015);
  Put64(&stack, 0x50, 0x3333);
  // outer returns behind a call at +0x2600 where no entry covers the code: the walker
  // scans from there and finds a return into outer again, whose caller is the end.
  Put64(&stack, 0x58, kSeedBase + 0x2605);
  Put64(&stack, 0x80, kSeedBase + 0x2015);
  std::string worker_stack(kSeedStackSize, '\0');
  Put64(&worker_stack, 0x100, kSeedBase + 0x2015);
  const uint64_t worker_low = kSeedStack + 0x10000;

  std::string threads = Bytes(uint32_t{2});
  const uint32_t crash_context = dump.Append(SeedContext(kSeedBase + 0x2120, kSeedStack));
  for (uint32_t id : {0x100u, 0x200u}) {
    faultbay::MinidumpThread thread = {};
    thread.ThreadId = id;
    const bool crashed = id == 0x100;
    thread.Stack.StartOfMemoryRange = crashed ? kSeedStack : worker_low;
    thread.Stack.Memory.DataSize = kSeedStackSize;
    thread.Stack.Memory.Rva = dump.Append(crashed ? stack : worker_stack);
    const std::string context = crashed ? SeedContext(kSeedBase + 0x2130, kSeedStack)
                                        : SeedContext(kSeedBase + 0x2500, worker_low + 0x100);
    thread.ThreadContext.DataSize = static_cast<uint32_t>(context.size());
    thread.ThreadContext.Rva = dump.Append(context);
    threads += Bytes(thread);
  }
  dump.AddStream(faultbay::kMinidumpStreamTypeThreadList, threads);

  faultbay::MinidumpExceptionStream exception = {};
  exception.ThreadId = 0x100;
  exception.ExceptionRecord.ExceptionCode = 0xC0000005;
  exception.ExceptionRecord.ExceptionAddress = kSeedBase + 0x2120;
  exception.ThreadContext.DataSize = sizeof(faultbay::MinidumpContextAMD64);
  exception.ThreadContext.Rva = crash_context;
  dump.AddStream(faultbay::kMinidumpStreamTypeException, Bytes(exception));

  faultbay::MinidumpModule module = {};
  module.BaseOfImage = kSeedBase;
  module.SizeOfImage = kSeedImageSize;
  module.TimeDateStamp = kSeedTimeStamp;
  module.ModuleNameRva = dump.AppendUtf16(L"C:\\Kestrel\\Triage Seed.dll");
  module.VersionInfo.dwSignature = faultbay::kVSFixedFileInfoSignature;
  module.VersionInfo.dwFileVersionMS = (1 << 16) | 2;
  module.VersionInfo.dwFileVersionLS = 7;
  dump.AddStream(faultbay::kMinidumpStreamTypeModuleList, Bytes(uint32_t{1}) + Bytes(module));

  if (image_in_dump) {
    faultbay::MinidumpMemoryDescriptor range = {};
    range.StartOfMemoryRange = kSeedBase;
    range.Memory.DataSize = kSeedImageSize;
    range.Memory.Rva = dump.Append(SeedImage());
    dump.AddStream(faultbay::kMinidumpStreamTypeMemoryList, Bytes(uint32_t{1}) + Bytes(range));
  }
  if (guard_stream) {
    samp_guard::Crash crash;
    crash.set_fault_kind(samp_guard::Crash::USE_AFTER_FREE);
    dump.AddStream(samp_guard::kCrashStreamType, crash.SerializeAsString());
  }
  return dump.Build();
}

void TriageDumps() {
  const std::string mark = "\n--kestrel-module-file--\n";
  Put("dump_triage", "image_in_dump", TriageDump(true, false));
  Put("dump_triage", "image_in_dump_guard_crash", TriageDump(true, true));
  Put("dump_triage", "module_file", TriageDump(false, false) + mark + SeedImage());
  Put("dump_triage", "module_file_and_image", TriageDump(true, false) + mark + SeedImage());
  Put("dump_triage", "written_rich", WrittenDump(true));
  Put("dump_triage", "written_small", WrittenDump(false));
  Put("dump_triage", "built_complete", faultbay::test::MinidumpTestBuilder::CompleteDump());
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


// The evaluator's input: tag, access, open-only flag, a path, then the target's copy of
// rules compiled by the product.
void Rules() {
  sandbox::CompiledRulesBuffer rules;
  {
    sandbox::RuleBuilder builder(&rules);
    if (!sandbox::AddFileRule(builder, sandbox::FileSemantics::kAllowReadonly, L"c:\\fonts\\*") ||
        !sandbox::AddFileRule(builder, sandbox::FileSemantics::kAllowAny,
                              L"c:\\users\\me\\appdata\\local\\kestrel\\*") ||
        !builder.Compile()) {
      fprintf(stderr, "the rules did not compile\n");
      return;
    }
  }
  std::vector<uint8_t> copy(sandbox::kCompiledRulesSize);
  if (!sandbox::MakeTargetCopyOfCompiledRules(rules.data(), copy.data(), copy.size())) return;
  auto request = [&](const char* name, uint8_t tag, uint32_t access, uint32_t open_only,
                     const std::wstring& path) {
    std::string bytes(1, static_cast<char>(tag));
    bytes.append(reinterpret_cast<const char*>(&access), 4);
    bytes.append(reinterpret_cast<const char*>(&open_only), 4);
    bytes += static_cast<char>(path.size());
    bytes.append(reinterpret_cast<const char*>(path.data()), path.size() * 2);
    bytes.append(reinterpret_cast<const char*>(copy.data()), copy.size());
    Put("policy_evaluator", name, bytes);
  };
  request("open_font", 4, 0x80100000u, 1, L"\\??\\c:\\fonts\\arial.ttf");
  request("create_in_profile", 3, 0x40000000u, 0, L"\\??\\c:\\users\\me\\appdata\\local\\kestrel\\x");
  request("outside", 4, 0x80000000u, 1, L"\\??\\c:\\windows\\win.ini");
}

// Channel buffers laid out by the channel format: a file open (path, access, open
// flag) and a request with an in-out buffer.
void Requests() {
  auto put = [](const char* name, uint32_t tag, const std::vector<std::pair<uint32_t, std::string>>& params) {
    std::string buffer(sandbox::kIpcChannelSize, '\0');
    const uint32_t count = static_cast<uint32_t>(params.size());
    sandbox::ChannelBufferHeader header = {};
    header.tag = tag;
    header.param_count = count;
    const size_t table = offsetof(sandbox::ChannelBufferHeader, params);
    uint32_t data = static_cast<uint32_t>(table + sizeof(sandbox::ParameterEntry) * (count + 1));
    memcpy(buffer.data(), &header, table);
    for (uint32_t i = 0; i < count; ++i) {
      if (params[i].first == sandbox::kIpcParamInOut) header.in_out = 1;
      sandbox::ParameterEntry entry = {params[i].first, data, static_cast<uint32_t>(params[i].second.size())};
      memcpy(buffer.data() + table + sizeof(entry) * i, &entry, sizeof(entry));
      memcpy(buffer.data() + data, params[i].second.data(), params[i].second.size());
      data += (static_cast<uint32_t>(params[i].second.size()) + 7) & ~7u;
    }
    sandbox::ParameterEntry end = {0, data, 0};
    memcpy(buffer.data() + table + sizeof(end) * count, &end, sizeof(end));
    memcpy(buffer.data(), &header, table);
    const uint16_t size = sandbox::kIpcChannelSize;
    Put("ipc_request", name, std::string(reinterpret_cast<const char*>(&size), 2) + buffer);
  };
  const std::wstring path = L"\\??\\c:\\fonts\\arial.ttf";
  std::string wide(reinterpret_cast<const char*>(path.data()), path.size() * 2);
  uint32_t access = 0x80100000u, open_only = 1;
  uint64_t pointer = 0x7FF612340000ull;
  put("file_open", 4, {{sandbox::kIpcParamWString, wide},
                       {sandbox::kIpcParamUint32, std::string(reinterpret_cast<char*>(&access), 4)},
                       {sandbox::kIpcParamUint32, std::string(reinterpret_cast<char*>(&open_only), 4)}});
  put("in_out_and_pointer", 9, {{sandbox::kIpcParamPointer, std::string(reinterpret_cast<char*>(&pointer), 8)},
                                {sandbox::kIpcParamInOut, std::string(40, '\0')}});
}

void PatchDescriptions() {
  std::vector<sandbox::InterceptionRecord> records = {
      {sandbox::InterceptionKind::kExportTable, L"kernel32.dll", "CreateThread", 0x140012340ull, 3},
      {sandbox::InterceptionKind::kExportTable, L"gdi32.dll", "GdiDllInitialize", 0x140012400ull, 7},
      {sandbox::InterceptionKind::kUnloadModule, L"evil.dll", sandbox::kUnloadFunctionName, 0, 0},
      {sandbox::InterceptionKind::kServiceCall, L"ntdll.dll", "NtOpenThread", 0x140012500ull, 1}};
  const size_t size = sandbox::ChildPatchDescriptionSize(records);
  std::optional<std::vector<uint8_t>> bytes = sandbox::BuildChildPatchDescription(&records, size);
  if (bytes) Put("child_patch_description_view", "three_modules", std::string(bytes->begin(), bytes->end()));
}

// A small PE32+ image as the loader lays it out (sections at their RVAs): headers and
// an export directory naming itself and exporting two functions.
void MappedImage() {
  std::string image(0x2000, '\0');
  auto put32 = [&](size_t at, uint32_t v) { memcpy(image.data() + at, &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { memcpy(image.data() + at, &v, 2); };
  image[0] = 'M';
  image[1] = 'Z';
  put32(0x3C, 0x80);
  memcpy(image.data() + 0x80, "PE\0\0", 4);
  put16(0x84, 0x8664);             // machine
  put16(0x86, 1);                  // sections
  put16(0x94, 240);                // optional header size
  put16(0x98, 0x20B);              // PE32+
  put32(0x98 + 108, 16);           // data directories
  put32(0x98 + 112, 0x1000);       // export directory rva
  put32(0x98 + 116, 0x100);        // and size
  const size_t dir = 0x1000;
  put32(dir + 12, 0x1080);         // name
  put32(dir + 16, 1);              // ordinal base
  put32(dir + 20, 2);              // functions
  put32(dir + 24, 2);              // names
  put32(dir + 28, 0x1040);         // address table
  put32(dir + 32, 0x1050);         // name table
  put32(dir + 36, 0x1060);         // ordinal table
  put32(0x1040, 0x1500);
  put32(0x1044, 0x1600);
  put32(0x1050, 0x1090);
  put32(0x1054, 0x10A0);
  put16(0x1060, 0);
  put16(0x1062, 1);
  memcpy(image.data() + 0x1080, "kernel32.dll", 13);
  memcpy(image.data() + 0x1090, "CreateThread", 13);
  memcpy(image.data() + 0x10A0, "NtOpenFile", 11);
  Put("mapped_image_exports", "two_exports", std::string(1, '\0') + image);
  Put("mapped_image_exports", "two_exports_by_name",
      std::string("\xF4\x0A", 2) + "NtOpenFile" + image);
}

void SandboxSmallInputs() {
  for (int known : {sandbox::kKnownSidWorld, sandbox::kKnownSidAdministrators,
                    sandbox::kKnownSidLowLabel}) {
    std::optional<sandbox::Sid> sid = sandbox::Sid::FromKnown(known);
    if (!sid) continue;
    Put("sid", ("known_" + std::to_string(known)).c_str(),
        std::string(sid->bytes().begin(), sid->bytes().end()));
  }
  const uint8_t form_a[40] = {0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xC3,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x40,
                              0x23, 0x01, 0x40, 0x01, 0x00, 0x00, 0x00};
  Put("service_stub_forms", "form_a", std::string(reinterpret_cast<const char*>(form_a), 40));
  const uint8_t form_c[40] = {0x4C, 0x8B, 0xD1, 0xB8, 0x26, 0x00, 0x00, 0x00, 0xF6, 0x04,
                              0x25, 0x08, 0x03, 0xFE, 0x7F, 0x01, 0x75, 0x03, 0x0F, 0x05,
                              0xC3, 0xCD, 0x2E, 0xC3, 0,    0,    0,    0,    0,    0,
                              0,    0,    0x40, 0x23, 0x01, 0x40, 0x01, 0x00, 0x00, 0x00};
  Put("service_stub_forms", "form_c", std::string(reinterpret_cast<const char*>(form_c), 40));
  static const wchar_t kBlock[] =
      L"ALLUSERSPROFILE=C:\\ProgramData\0Path=C:\\Windows\\system32\0TEMP=C:\\Temp\0SECRET=1\0"
      L"QUASAR_FAULTBAY_PIPE_NAME=\\\\.\\pipe\\x\0";
  // The literal's own terminator is the block's final NUL.
  const std::wstring block(kBlock, sizeof(kBlock) / sizeof(wchar_t));
  Put("environment_filter", "browser_block",
      std::string(reinterpret_cast<const char*>(block.data()), block.size() * 2));
  static const char kJson[] = "\x04\x03key\x00\x02\x05value\xC3\xA9\xFF\x01\x07";
  Put("json_writer", "mixed", std::string(kJson, sizeof(kJson) - 1));
  static const char kCondition[] = "\x01\x03\x00\x08a\x00b\x00\x01\x05\x00\x00\x00";
  Put("dacl_condition", "strings_and_numbers", std::string(kCondition, sizeof(kCondition) - 1));
}

// An allocator of four slots, one freed, as the allocator lays out its state, slot map
// and records; the address asked about is inside slot 1.
void AllocatorStates() {
  const uint64_t pool = 0x20000000ull;
  samp_guard::test::AllocatorImage image =
      samp_guard::test::AllocatorImage::Make(pool, 4, 0x30000000ull, 0x31000000ull);
  image.Free(1);
  const uint64_t address = pool + 4096 + 8192 + 16;
  std::string bytes = image.StateBytes();
  bytes.append(reinterpret_cast<const char*>(&address), 8);
  bytes += image.SlotMapBytes();
  bytes += image.RecordBytes();
  Put("samp_guard_allocator_state", "four_slots_one_freed", bytes);

  // The crash analysis reads the same records through a process: the state, the slot
  // map (a FuzzedDataProvider string: backslashes doubled, ended by "\\x"), the
  // records, then the fault's offset in the pool (3 bytes read from the end) and a
  // true flag (the last byte).
  std::string scene = image.StateBytes();
  for (char c : image.SlotMapBytes()) {
    scene += c;
    if (c == '\\') scene += c;
  }
  scene += "\\x";
  scene += image.RecordBytes();
  const uint32_t offset = static_cast<uint32_t>(address - pool);
  scene += static_cast<char>(offset & 0xFF);
  scene += static_cast<char>((offset >> 8) & 0xFF);
  scene += static_cast<char>((offset >> 16) & 0xFF);
  scene += '\x01';
  Put("samp_guard_crash_analysis", "use_after_free_in_slot_one", scene);
}

// This program's own FaultbayInfo record, as a module carries it, at offset 16 of a
// 96-byte section (64-bit).
void InfoRecords() {
  const faultbay::FaultbayInfo& info = faultbay::FaultbayInfo::Get();
  std::string bytes = std::string("\x01\x00\x30\x10", 4) + std::string(16, '\0');
  bytes.append(reinterpret_cast<const char*>(&info), sizeof(faultbay::FaultbayInfoLayout64));
  bytes += std::string(24, '\0');
  Put("faultbay_info_reader", "own_record", bytes);
}

void UrlsAndAnswers() {
  Put("url_and_http_answer", "report_id", "3f2a9c1e0b7d4e55");
  Put("url_and_http_answer", "query_value", "Kestrel 1.0/x64 (dev) a&b=c");
  Put("url_and_http_answer", "utf8_and_nul", std::string("\xC3\xA9t\xC3\xA9\x00tail", 11));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_corpus OUTPUT_DIR\n");
    return 2;
  }
  g_out = argv[1];
  Metadata();
  SettingsFiles();
  Minidumps();
  TriageDumps();
  Segment();
  Traces();
  HandlerOptions();
  Rules();
  Requests();
  PatchDescriptions();
  MappedImage();
  SandboxSmallInputs();
  AllocatorStates();
  InfoRecords();
  UrlsAndAnswers();
  return 0;
}
