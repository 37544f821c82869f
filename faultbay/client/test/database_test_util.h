// Helpers for the report database's tests: histogram counts and small file
// operations. (Log checks: test/log_capture.h.)
#ifndef FAULTBAY_CLIENT_TEST_DATABASE_TEST_UTIL_H_
#define FAULTBAY_CLIENT_TEST_DATABASE_TEST_UTIL_H_

#include <stdint.h>

#include <string>

#include "test/scoped_temp_dir.h"

namespace faultbay::test {

// Samples of `value` recorded so far in the linear enumeration histogram `name` with
// `boundary` (created if it does not exist yet).
int64_t EnumerationCount(const char* name, int32_t boundary, int32_t value);
int64_t BooleanCount(const char* name, bool value);
int64_t SparseCount(const char* name, int32_t value);
// Count of the bucket of `value` in the exponential histogram of the report sizes.
int64_t ReportSizeCount(int32_t value);

// Sets a file's last-write time to `seconds_ago` before now.
[[nodiscard]] bool AgeFile(const std::wstring& path, int64_t seconds_ago);

}  // namespace faultbay::test

#endif  // FAULTBAY_CLIENT_TEST_DATABASE_TEST_UTIL_H_
