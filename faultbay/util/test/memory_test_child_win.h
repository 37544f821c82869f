// MemoryTestChild: the test executable re-run as a child process with known memory:
// a region with a guard page in the middle, a region with an uncommitted page in the
// middle, a string that runs into unreadable memory, an event, a file, and a counter
// that one of its threads keeps incrementing (to see whether it is suspended). The
// child reports where everything lies (see KeyValueReport) and then waits to be read.
//
//   auto child = MemoryTestChild::Start();
//   ASSERT_TRUE(child);
//   uint64_t guarded = child->report().Get("guarded_region");
#ifndef FAULTBAY_UTIL_TEST_MEMORY_TEST_CHILD_WIN_H_
#define FAULTBAY_UTIL_TEST_MEMORY_TEST_CHILD_WIN_H_

#include <memory>
#include <optional>

#include "faultbay/util/test/key_value_report_win.h"
#include "test/child_process.h"

namespace faultbay::test {

class MemoryTestChild {
 public:
  // Null (with a test failure) when the child does not report within 30 s.
  [[nodiscard]] static std::unique_ptr<MemoryTestChild> Start();

  HANDLE process() const { return child_->process(); }
  uint32_t pid() const { return child_->pid(); }
  const KeyValueReport& report() const { return report_; }

 private:
  MemoryTestChild() = default;

  kestrel_test::ScopedTempDir dir_;
  std::optional<kestrel_test::ChildProcess> child_;
  KeyValueReport report_;
};

}  // namespace faultbay::test

#endif  // FAULTBAY_UTIL_TEST_MEMORY_TEST_CHILD_WIN_H_
