// Metrics files across processes: a file written by one process is read back by
// another that starts after the writer has ended; two processes record into one file
// at the same time; the active, base and spare files rotate.
#include "base/metrics/global_histogram_store.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/file_segment_allocator_win.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"

namespace base {
namespace {

constexpr int32_t kFlag = HistogramBase::kUmaTargetedHistogramFlag;
constexpr char kMetricsName[] = "TestMetrics";

// The samples every writer records; a reader replays it into ordinary-memory
// histograms to know what the file must hold.
void RecordWorkload(int iterations) {
  HistogramBase* exp = Histogram::FactoryGet("Test.File.Exp", 1, 10000, 50, kFlag);
  HistogramBase* enumeration = LinearHistogram::FactoryGetEnumeration("Test.File.Enum", 6, kFlag);
  HistogramBase* boolean = BooleanHistogram::FactoryGet("Test.File.Bool", kFlag);
  HistogramBase* sparse = SparseHistogram::FactoryGet("Test.File.Sparse", 3);
  HistogramBase* single = Histogram::FactoryGet("Test.File.Single", 1, 1000, 20, kFlag);
  HistogramBase* custom = CustomHistogram::FactoryGet("Test.File.Custom", {10, 100, 1000}, kFlag);
  const int32_t sparse_values[] = {-1073741819, 0, 1, 259, 123456, -1};
  for (int i = 0; i < iterations; ++i) {
    exp->Add((i * 37) % 12000);
    enumeration->Add(i % 7);
    boolean->AddBoolean(i % 3 == 0);
    sparse->Add(sparse_values[i % 6]);
    single->Add(42);  // one bucket only: stays in the slot
    custom->AddCount(i % 2000, 2);
  }
}

struct Found {
  std::unique_ptr<HistogramBase> histogram;
  int records = 0;
};

// Returns a description of the first difference between the file's histograms and
// the workload recorded `copies` times, or "" when they agree.
std::string CompareWithWorkload(const std::wstring& path, int iterations, int copies) {
  auto allocator = FileSegmentAllocator::OpenPath(path, 0, 0, "", SegmentAllocator::kReadOnly);
  if (!allocator) return "cannot open the file";
  if (allocator->IsCorrupt()) return "segment is corrupt";
  if (allocator->Name() != kMetricsName) return "segment name " + allocator->Name();
  HistogramSegment segment(allocator.get());
  HistogramSegment::Iterator it(&segment);
  std::map<std::string, Found> in_file;
  while (std::unique_ptr<HistogramBase> h = it.GetNext()) {
    Found& f = in_file[h->histogram_name()];
    if (++f.records == 1) f.histogram = std::move(h);
  }
  // Records given up by a writer that lost a creation race (type 0) are listed but
  // never read; how many there are tells whether the writers really raced.
  int abandoned = 0;
  SegmentAllocator::Iterator raw(allocator.get());
  uint32_t type = 0;
  while (raw.NextPublished(&type) != 0) abandoned += type == 0;
  fprintf(stderr, "%d abandoned histogram records\n", abandoned);
  for (int copy = 0; copy < copies; ++copy) RecordWorkload(iterations);
  for (HistogramBase* expected : HistogramRegistry::GetHistograms()) {
    const std::string& name = expected->histogram_name();
    if (name.rfind("Test.File.", 0) != 0) continue;
    auto found = in_file.find(name);
    if (found == in_file.end()) return name + " is missing";
    if (found->second.records != 1) return name + " has several records";
    HistogramBase* actual = found->second.histogram.get();
    if (actual->GetHistogramType() != expected->GetHistogramType()) return name + " type";
    if (!actual->IsPersistent()) return name + " not flagged persistent";
    if ((actual->flags() & ~HistogramBase::kIsPersistent) != expected->flags())
      return name + " flags";
    if (expected->GetHistogramType() != SPARSE_HISTOGRAM) {
      auto* e = static_cast<Histogram*>(expected);
      auto* a = static_cast<Histogram*>(actual);
      if (!a->HasConstructionArguments(e->declared_min(), e->declared_max(), e->bucket_count()))
        return name + " arguments";
      if (a->bucket_ranges()->ranges() != e->bucket_ranges()->ranges()) return name + " ranges";
    }
    HistogramSnapshot want = expected->SnapshotSamples();
    HistogramSnapshot got = actual->SnapshotSamples();
    if (got.sum != want.sum) return name + " sum";
    if (got.total_count != want.total_count || got.redundant_count != want.redundant_count)
      return name + " count " + std::to_string(got.total_count) + " vs " +
             std::to_string(want.total_count);
    if (got.buckets.size() != want.buckets.size()) return name + " bucket list";
    for (size_t i = 0; i < want.buckets.size(); ++i) {
      if (got.buckets[i].min != want.buckets[i].min || got.buckets[i].max != want.buckets[i].max ||
          got.buckets[i].count != want.buckets[i].count) {
        return name + " bucket " + std::to_string(want.buckets[i].min);
      }
    }
    in_file.erase(found);
  }
  for (const auto& [name, found] : in_file) {
    if (found.records != 1) return name + " has several records";
  }
  return "";
}

int ReportDifference(const std::string& difference) {
  if (difference.empty()) return 0;
  fprintf(stderr, "metrics file differs: %s\n", difference.c_str());
  return 1;
}

// args: directory, iterations.
KESTREL_CHILD_MAIN(MetricsDirWriter) {
  int iterations = static_cast<int>(wcstol(args.at(1).c_str(), nullptr, 10));
  // One histogram before the file: counted as an early histogram.
  Histogram::FactoryGet("Test.Early", 1, 10, 5, kFlag)->Add(1);
  if (!GlobalHistogramStore::OpenActiveFileInDir(args.at(0), 0x100000, 0, kMetricsName))
    return 40;
  GlobalHistogramStore::Get()->CreateTrackingHistograms(kMetricsName);
  RecordWorkload(iterations);
  if (args.size() > 2) {
    LinearHistogram::FactoryGetEnumeration("Test.Run", 10, kFlag)
        ->Add(static_cast<int32_t>(wcstol(args.at(2).c_str(), nullptr, 10)));
  }
  return 0;
}

// args: file, iterations, copies.
KESTREL_CHILD_MAIN(MetricsFileReader) {
  return ReportDifference(CompareWithWorkload(
      args.at(0), static_cast<int>(wcstol(args.at(1).c_str(), nullptr, 10)),
      static_cast<int>(wcstol(args.at(2).c_str(), nullptr, 10))));
}

// args: file, iterations, name of the start event.
KESTREL_CHILD_MAIN(MetricsFileSharer) {
  auto allocator = FileSegmentAllocator::OpenPath(args.at(0), 0, 0, "",
                                                  SegmentAllocator::kReadWriteExisting);
  if (!allocator) return 50;
  GlobalHistogramStore::Install(std::move(allocator));
  base::win::ScopedHandle go(OpenEventW(SYNCHRONIZE, FALSE, args.at(2).c_str()));
  if (!go.is_valid()) return 51;
  // Tell the parent this child waits for the start, then wait for it.
  base::win::ScopedHandle ready(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, args.at(3).c_str()));
  if (!ready.is_valid()) return 53;
  ReleaseSemaphore(ready.get(), 1, nullptr);
  ready.Close();
  WaitForSingleObject(go.get(), 30000);
  go.Close();
  RecordWorkload(static_cast<int>(wcstol(args.at(1).c_str(), nullptr, 10)));
  return GlobalHistogramStore::Get()->allocator()->IsCorrupt() ? 52 : 0;
}

// The value recorded in "Test.Run" in a file, or -1.
int RunMarker(const std::wstring& path) {
  auto allocator = FileSegmentAllocator::OpenPath(path, 0, 0, "", SegmentAllocator::kReadOnly);
  if (!allocator) return -1;
  HistogramSegment segment(allocator.get());
  HistogramSegment::Iterator it(&segment);
  while (std::unique_ptr<HistogramBase> h = it.GetNext()) {
    if (h->histogram_name() != "Test.Run") continue;
    HistogramSnapshot s = h->SnapshotSamples();
    if (s.buckets.size() != 1) return -1;
    return s.buckets[0].min;
  }
  return -1;
}

TEST(GlobalHistogramStoreTest, ReaderProcessFindsWhatWriterProcessRecorded) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  auto writer = kestrel_test::SpawnChild("MetricsDirWriter", {dir.path(), L"3000"});
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->WaitForExit(60000), 0u);
  std::wstring active = GlobalHistogramStore::ActiveFilePath(dir.path(), kMetricsName);
  EXPECT_EQ(active, dir.path() + L"\\TestMetrics-active.pma");
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(active);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 0x100000u);
  // The writer has ended; a new process reads the file.
  auto reader = kestrel_test::SpawnChild("MetricsFileReader", {active, L"3000", L"1"});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->WaitForExit(60000), 0u);

  // The tracking histograms are in the file too.
  auto allocator = FileSegmentAllocator::OpenPath(active, 0, 0, "", SegmentAllocator::kReadOnly);
  ASSERT_NE(allocator, nullptr);
  HistogramSegment segment(allocator.get());
  HistogramSegment::Iterator it(&segment);
  std::map<std::string, HistogramSnapshot> by_name;
  while (std::unique_ptr<HistogramBase> h = it.GetNext())
    by_name[h->histogram_name()] = h->SnapshotSamples();
  ASSERT_TRUE(by_name.count("Metrix.PersistentAllocator.TestMetrics.UsedPct"));
  EXPECT_GT(by_name["Metrix.PersistentAllocator.TestMetrics.UsedPct"].total_count, 0);
  ASSERT_TRUE(by_name.count("Metrix.PersistentAllocator.EarlyHistograms.TestMetrics"));
  EXPECT_EQ(by_name["Metrix.PersistentAllocator.EarlyHistograms.TestMetrics"].GetCount(1), 1);
  EXPECT_FALSE(by_name.count("Test.Early"));  // made before the file existed
}

// Waits until `count` children have each released the semaphore `ready` once; false
// when one of `children` ends first or after `timeout_ms`.
bool WaitForReadyChildren(HANDLE ready, int count, const std::vector<HANDLE>& children,
                          DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  std::vector<HANDLE> handles = {ready};
  handles.insert(handles.end(), children.begin(), children.end());
  for (int i = 0; i < count; ++i) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return false;
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                              FALSE, static_cast<DWORD>(end - now));
    if (woke != WAIT_OBJECT_0) return false;
  }
  return true;
}

TEST(GlobalHistogramStoreTest, TwoProcessesRecordIntoOneFileExactly) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::wstring path = dir.path() + L"\\shared.pma";
  {
    auto init = FileSegmentAllocator::OpenPath(path, 0x100000, 0, kMetricsName,
                                               SegmentAllocator::kReadWrite);
    ASSERT_NE(init, nullptr);
  }
  std::wstring event_name = L"Local\\kestrel_metrics_go_" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle go(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(go.is_valid());
  const std::wstring ready_name =
      L"Local\\kestrel_metrics_ready_" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle ready(CreateSemaphoreW(nullptr, 0, 2, ready_name.c_str()));
  ASSERT_TRUE(ready.is_valid());
  auto a = kestrel_test::SpawnChild("MetricsFileSharer", {path, L"20000", event_name, ready_name});
  auto b = kestrel_test::SpawnChild("MetricsFileSharer", {path, L"20000", event_name, ready_name});
  ASSERT_TRUE(a && b);
  // Both wait for the start before it is given, so their workloads overlap.
  ASSERT_TRUE(WaitForReadyChildren(ready.get(), 2, {a->process(), b->process()}, 60000));
  SetEvent(go.get());
  EXPECT_EQ(a->WaitForExit(120000), 0u);
  EXPECT_EQ(b->WaitForExit(120000), 0u);
  auto reader = kestrel_test::SpawnChild("MetricsFileReader", {path, L"20000", L"2"});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->WaitForExit(60000), 0u);
}

TEST(GlobalHistogramStoreTest, ActiveBaseAndSpareFilesRotate) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring base_path = GlobalHistogramStore::BaseFilePath(dir.path(), kMetricsName);
  const std::wstring active = GlobalHistogramStore::ActiveFilePath(dir.path(), kMetricsName);
  const std::wstring spare = GlobalHistogramStore::SpareFilePath(dir.path(), kMetricsName);
  EXPECT_EQ(base_path, dir.path() + L"\\TestMetrics.pma");
  EXPECT_EQ(spare, dir.path() + L"\\TestMetrics-spare.pma");
  auto run = [&](const wchar_t* marker) {
    auto writer = kestrel_test::SpawnChild("MetricsDirWriter", {dir.path(), L"10", marker});
    return writer && writer->WaitForExit(60000) == 0u;
  };
  ASSERT_TRUE(run(L"1"));
  EXPECT_EQ(RunMarker(active), 1);
  EXPECT_EQ(RunMarker(base_path), -1);
  ASSERT_TRUE(run(L"2"));
  EXPECT_EQ(RunMarker(base_path), 1);  // the last run's file, for collection
  EXPECT_EQ(RunMarker(active), 2);
  // A spare file becomes the next active one.
  ASSERT_TRUE(kestrel_test::WriteFileBytes(spare, std::string(256 * 1024, '\0')));
  ASSERT_TRUE(run(L"3"));
  EXPECT_EQ(RunMarker(base_path), 2);
  EXPECT_EQ(RunMarker(active), 3);
  EXPECT_EQ(kestrel_test::ReadFileBytes(active)->size(), 256u * 1024);
  EXPECT_FALSE(kestrel_test::ReadFileBytes(spare));
}

TEST(GlobalHistogramStoreTest, ActiveFileThatCannotMoveFails) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring active = GlobalHistogramStore::ActiveFilePath(dir.path(), kMetricsName);
  ASSERT_TRUE(kestrel_test::WriteFileBytes(active, std::string(4096, '\0')));
  // Held open without delete sharing, the file can be neither moved nor replaced.
  base::win::ScopedHandle held(CreateFileW(active.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.is_valid());
  EXPECT_FALSE(GlobalHistogramStore::OpenActiveFileInDir(dir.path(), 0x100000, 0, kMetricsName));
  EXPECT_EQ(GlobalHistogramStore::Get(), nullptr);
  // Histograms keep working in ordinary memory.
  HistogramBase* h = Histogram::FactoryGet("Test.NoFile", 1, 10, 5, kFlag);
  EXPECT_FALSE(h->IsPersistent());
}

TEST(GlobalHistogramStoreTest, DamagedFileLeavesHistogramsInOrdinaryMemory) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  // A spare file full of garbage becomes the active file.
  ASSERT_TRUE(kestrel_test::WriteFileBytes(
      GlobalHistogramStore::SpareFilePath(dir.path(), kMetricsName), std::string(65536, 'x')));
  HistogramRegistry::ScopedRegistryForTesting registry;
  ASSERT_TRUE(GlobalHistogramStore::OpenActiveFileInDir(dir.path(), 0x100000, 0, kMetricsName));
  EXPECT_TRUE(GlobalHistogramStore::Get()->allocator()->IsCorrupt());
  HistogramBase* h = Histogram::FactoryGet("Test.Damaged", 1, 100, 10, kFlag);
  EXPECT_FALSE(h->IsPersistent());
  h->Add(1);
  h->Add(50);
  HistogramBase* s = SparseHistogram::FactoryGet("Test.DamagedSparse", 3);
  EXPECT_FALSE(s->IsPersistent());
  s->Add(7);
  EXPECT_EQ(h->SnapshotSamples().total_count, 2);
  EXPECT_EQ(s->SnapshotSamples().GetCount(7), 1);
  std::unique_ptr<GlobalHistogramStore> released = GlobalHistogramStore::ReleaseForTesting();
}

TEST(GlobalHistogramStoreTest, FileStoreHoldsNewHistograms) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(GlobalHistogramStore::OpenActiveFileInDir(dir.path(), 0x100000, 0, kMetricsName));
  GlobalHistogramStore* store = GlobalHistogramStore::Get();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->active_path(), GlobalHistogramStore::ActiveFilePath(dir.path(), kMetricsName));
  EXPECT_EQ(store->allocator()->Name(), kMetricsName);
  EXPECT_EQ(store->allocator()->Id(), 0u);
  EXPECT_EQ(store->allocator()->size(), 0x100000u);
  HistogramBase* h = SparseHistogram::FactoryGet("Test.InFile", 3);
  EXPECT_TRUE(h->IsPersistent());
  h->Add(5);
  EXPECT_EQ(h->SnapshotSamples().GetCount(5), 1);
  // The file is kept until the process ends; tests release it to clean up.
  std::unique_ptr<GlobalHistogramStore> released = GlobalHistogramStore::ReleaseForTesting();
  EXPECT_EQ(released.get(), store);
}

// A metrics file filled to its end: every histogram a reader of the file finds is
// consistent (its buckets add up to its redundant count and its sum), and this
// process still counts everything, the part that did not fit in memory.
TEST(GlobalHistogramStoreTest, FullFileStaysConsistentForItsReaders) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  HistogramRegistry::ScopedRegistryForTesting registry;
  ASSERT_TRUE(GlobalHistogramStore::OpenActiveFileInDir(dir.path(), 0x8000, 0, kMetricsName));
  SegmentAllocator* allocator = GlobalHistogramStore::Get()->allocator();
  // The log, to see that the loss to the file is said once.
  const std::wstring log_path = dir.path() + L"\\log.txt";
  logging::LoggingSettings log_to_file;
  log_to_file.destinations = logging::LOG_TO_FILE;
  log_to_file.log_file_path = log_path;
  log_to_file.append = false;
  ASSERT_TRUE(logging::ConfigureLogging(log_to_file));

  // Every bucketed histogram gets one sample of 1 (its single-sample slot) and then
  // one of 2 (another bucket: it needs its counts block); every sparse one a sample of
  // a value seen before and of a new one. Values are bucket minimums, so that a
  // bucket's minimum times its count is its share of the sum.
  std::vector<HistogramBase*> bucketed, sparse;
  int persistent_after_full = 0;
  for (int i = 0; i < 400 && persistent_after_full < 20; ++i) {
    HistogramBase* h =
        Histogram::FactoryGet("Test.Full.Exp" + std::to_string(i), 1, 1000, 50, kFlag);
    h->Add(1);
    bucketed.push_back(h);
    HistogramBase* s = SparseHistogram::FactoryGet("Test.Full.Sparse" + std::to_string(i), 3);
    s->Add(3);
    sparse.push_back(s);
    if (allocator->IsFull() && h->IsPersistent()) ++persistent_after_full;
  }
  ASSERT_TRUE(allocator->IsFull()) << "the file never filled up";
  for (HistogramBase* h : bucketed) h->Add(2);
  for (HistogramBase* s : sparse) {
    s->Add(3);
    s->Add(4);
  }
  logging::LoggingSettings log_to_stderr;
  log_to_stderr.destinations = logging::LOG_TO_STDERR;
  (void)logging::ConfigureLogging(log_to_stderr);
  const std::string log = kestrel_test::ReadFileBytes(log_path).value_or("");
  auto occurrences = [&](const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("has no room for the counts of Test.Full.Exp"), 1) << log;
  EXPECT_EQ(occurrences("has no room for a sparse sample"), 1) << log;
  // This process sees every sample, in the file or in memory.
  for (HistogramBase* h : bucketed) {
    SCOPED_TRACE(h->histogram_name());
    HistogramSnapshot snapshot = h->SnapshotSamples();
    EXPECT_EQ(snapshot.total_count, 2);
    EXPECT_EQ(snapshot.redundant_count, 2);
    EXPECT_EQ(snapshot.sum, 3);
  }
  for (HistogramBase* s : sparse) {
    SCOPED_TRACE(s->histogram_name());
    HistogramSnapshot snapshot = s->SnapshotSamples();
    EXPECT_EQ(snapshot.total_count, 3);
    EXPECT_EQ(snapshot.redundant_count, 3);
    EXPECT_EQ(snapshot.sum, 10);
  }

  // A reader of the file.
  auto reader = FileSegmentAllocator::OpenPath(
      GlobalHistogramStore::ActiveFilePath(dir.path(), kMetricsName), 0, 0, "",
      SegmentAllocator::kReadOnly);
  ASSERT_TRUE(reader);
  HistogramSegment segment(reader.get());
  HistogramSegment::Iterator it(&segment);
  int read = 0, with_a_part_in_memory = 0;
  while (std::unique_ptr<HistogramBase> h = it.GetNext()) {
    if (h->histogram_name().rfind("Test.Full.", 0) != 0) continue;
    SCOPED_TRACE(h->histogram_name());
    ++read;
    HistogramSnapshot snapshot = h->SnapshotSamples();
    int64_t count = 0, sum = 0;
    for (const auto& bucket : snapshot.buckets) {
      count += bucket.count;
      sum += int64_t{bucket.min} * bucket.count;
    }
    EXPECT_EQ(count, snapshot.total_count);
    EXPECT_EQ(count, snapshot.redundant_count);
    EXPECT_EQ(sum, snapshot.sum);
    const bool is_sparse = h->GetHistogramType() == SPARSE_HISTOGRAM;
    EXPECT_GE(count, 1) << "its first sample is in the file";
    if (count < (is_sparse ? 3 : 2)) ++with_a_part_in_memory;
  }
  EXPECT_EQ(read, static_cast<int>(std::count_if(bucketed.begin(), bucketed.end(),
                                                 [](HistogramBase* h) {
                                                   return h->IsPersistent();
                                                 }) +
                                   std::count_if(sparse.begin(), sparse.end(),
                                                 [](HistogramBase* h) {
                                                   return h->IsPersistent();
                                                 })));
  EXPECT_GT(with_a_part_in_memory, 0) << "no histogram met the full file";
  std::unique_ptr<GlobalHistogramStore> released = GlobalHistogramStore::ReleaseForTesting();
}

}  // namespace
}  // namespace base
