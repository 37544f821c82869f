// The main of every test executable: runs a registered child when started as one
// (see child_process.h), googletest otherwise.
#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"

int main(int argc, char** argv) {
  // A crashing child must not wait on an error dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  int exit_code = 0;
  if (kestrel_test::MaybeRunChild(&exit_code)) return exit_code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
