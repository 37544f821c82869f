// Test helpers of the report database.
#include "faultbay/client/test/database_test_util.h"

#include <time.h>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/report_metrics.h"
#include "faultbay/util/filesystem_win.h"

namespace faultbay::test {

// The factory finds the histogram by name, so a name with no samples yet reads as 0. Counts run on
// for the whole process, which is why the tests take one reading before and one after and compare
// the difference.
int64_t EnumerationCount(const char* name, int32_t boundary, int32_t value) {
  return base::LinearHistogram::FactoryGetEnumeration(
             name, boundary, base::HistogramBase::kUmaTargetedHistogramFlag)
      ->SnapshotSamples()
      .GetCount(value);
}

int64_t BooleanCount(const char* name, bool value) {
  return base::BooleanHistogram::FactoryGet(name,
                                            base::HistogramBase::kUmaTargetedHistogramFlag)
      ->SnapshotSamples()
      .GetCount(value ? 1 : 0);
}

int64_t SparseCount(const char* name, int32_t value) {
  return base::SparseHistogram::FactoryGet(name, base::HistogramBase::kUmaTargetedHistogramFlag)
      ->SnapshotSamples()
      .GetCount(value);
}

int64_t ReportSizeCount(int32_t value) {
  return base::Histogram::FactoryGet(kCrashReportSizeHistogram, 0, kCrashReportSizeMaximum,
                                     kCrashReportSizeBuckets,
                                     base::HistogramBase::kUmaTargetedHistogramFlag)
      ->SnapshotSamples()
      .GetCount(value);
}

bool AgeFile(const std::wstring& path, int64_t seconds_ago) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // Opens a link itself instead of following it, so the time is set on the path that was named.
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // CreateFileW opens a directory only with this flag; without it, ageing a directory would
    // fail.
    flags |= FILE_FLAG_BACKUP_SEMANTICS;
  }
  base::win::ScopedHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, flags, nullptr));
  if (!file.is_valid()) return false;
  uint64_t ft = UnixSecondsToFileTime(static_cast<int64_t>(time(nullptr)) - seconds_ago);
  FILETIME when;
  // A FILETIME carries one 64-bit count of 100 ns units in two 32-bit halves.
  when.dwLowDateTime = static_cast<DWORD>(ft);
  when.dwHighDateTime = static_cast<DWORD>(ft >> 32);
  // The two null pointers leave the creation and last-access times as they are.
  // FILE_WRITE_ATTRIBUTES is enough access for this, so the file's data is not opened for writing.
  return SetFileTime(file.get(), nullptr, nullptr, &when) != 0;
}

}  // namespace faultbay::test
