// PersistentHandler: a crash handler process (kestrel.exe --type=faultbay-handler)
// serving a pipe of its own for the life of the object, for tests whose clients
// register over that pipe.
//
//   faultbay::test::PersistentHandler handler(database_path);
//   ASSERT_TRUE(handler.serving());
//   // clients register at handler.pipe_name() ...
//
// The process is killed with the object (kestrel_test::ChildProcess).
#ifndef FAULTBAY_HANDLER_TEST_PERSISTENT_HANDLER_WIN_H_
#define FAULTBAY_HANDLER_TEST_PERSISTENT_HANDLER_WIN_H_

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "test/child_process.h"
#include "test/system_handle_kinds_win.h"

namespace faultbay::test {

class PersistentHandler {
 public:
  // Starts the handler with "--pipe-name=" a fresh pipe, "--database=" `database` and
  // `extra`, and waits up to 30 s until it answers a ping.
  explicit PersistentHandler(const std::wstring& database, std::vector<std::wstring> extra = {});
  PersistentHandler(const PersistentHandler&) = delete;
  PersistentHandler& operator=(const PersistentHandler&) = delete;
  ~PersistentHandler();

  // It started and answered a ping.
  bool serving() const { return serving_; }
  bool still_running() const;
  const std::wstring& pipe_name() const { return pipe_name_; }
  HANDLE process() const { return process_ ? process_->process() : nullptr; }

  // The handler's open handles by kind.
  kestrel_test::HandleKinds Handles() const;
  // Committed private memory. PagefileUsage is the commit charge on Windows (equal to
  // PrivateUsage); Wine leaves PrivateUsage 0 but fills PagefileUsage.
  size_t PrivateBytes() const;

 private:
  std::wstring pipe_name_;
  std::optional<kestrel_test::ChildProcess> process_;
  bool serving_ = false;
};

}  // namespace faultbay::test

#endif  // FAULTBAY_HANDLER_TEST_PERSISTENT_HANDLER_WIN_H_
