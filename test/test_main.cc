// The main of every test executable: runs a registered child when started as one
// (see child_process.h), googletest otherwise.
#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/win/windows_include.h"
#include "test/child_process.h"

namespace {

// The test process puts itself into a job that ends every process it starts, however
// deep, once the test process is gone: a test killed at its time-out, or one that
// fails before it reaps a child, leaves nothing running to load the machine for the
// tests after it. Child processes of the test are in the job already.
void KillDescendantsOnExit() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                               sizeof(limits)) ||
      !AssignProcessToJobObject(job, GetCurrentProcess())) {
    CloseHandle(job);
    return;
  }
  // Deliberately never closed: the handle's end with the process is what ends the job.
}

}  // namespace

int main(int argc, char** argv) {
  // A crashing child must not wait on an error dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  int exit_code = 0;
  if (kestrel_test::MaybeRunChild(&exit_code)) return exit_code;
  KillDescendantsOnExit();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
