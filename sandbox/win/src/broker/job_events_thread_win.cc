// The broker's job-events thread.
#include "sandbox/win/src/broker/job_events_thread_win.h"

#include <algorithm>

#include "base/logging.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "sandbox/win/src/policy/policy_diagnostic_base_win.h"
#include "sandbox/win/src/policy/policy_diagnostic_list_base.h"

namespace sandbox {

// Runs one loop that takes packets from an I/O completion port and, by completion key, adopts a
// new target, answers a diagnostics request, stops, or handles a job notification. Start creates
// the object and hands it to a new thread, which runs the loop and then deletes the object.
// Targets and diagnostics receivers arrive as raw pointers in the overlapped field and are owned
// from then on. A target's address doubles as the completion key of its job, which is how Find
// maps a notification back to its target.
base::win::ScopedHandle JobEventsThread::Start(std::unique_ptr<JobEventsRecord> record) {
  CHECK(record && record->port) << "job events without a port";
  auto* thread = new JobEventsThread(std::move(record));
  // Once CreateThread succeeds, the new thread owns the object and may already have deleted it, so
  // nothing after this line may use the pointer on the success path.
  base::win::ScopedHandle handle(CreateThread(nullptr, 0, &ThreadMain, thread, 0, nullptr));
  if (!handle.is_valid()) {
    PLOG(ERROR) << "CreateThread(job events)";
    // Destroying the record can change the last error, so it is saved across the delete for the
    // caller.
    base::win::ScopedPreserveLastError preserve;
    delete thread;
  }
  return handle;
}

JobEventsThread::JobEventsThread(std::unique_ptr<JobEventsRecord> record)
    : record_(std::move(record)) {}

JobEventsThread::~JobEventsThread() {
  // Every remaining target first (its job terminated with 0), then the record.
  while (!targets_.empty()) targets_.pop_back();
  record_.reset();
}

DWORD WINAPI JobEventsThread::ThreadMain(void* self) {
  auto* thread = static_cast<JobEventsThread*>(self);
  thread->Run();
  delete thread;
  return 0;
}

// Compares addresses only and never dereferences the key, so a key that matches no target just
// yields end().
std::vector<std::unique_ptr<TrackedTarget>>::iterator JobEventsThread::Find(ULONG_PTR key) {
  return std::find_if(targets_.begin(), targets_.end(), [key](const auto& target) {
    return reinterpret_cast<ULONG_PTR>(target.get()) == key;
  });
}

void JobEventsThread::Run() {
  VLOG(1) << "trace event BrokerEvent";
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // A closed port makes the wait fail, which ends the loop as a stop request does; ThreadMain
    // then deletes the object and with it the remaining targets.
    if (!GetQueuedCompletionStatus(record_->port, &bytes, &key, &overlapped, INFINITE)) {
      PLOG(ERROR) << "GetQueuedCompletionStatus(job events)";
      return;
    }
    switch (key) {
      case kJobEventsNewTarget:
        CHECK(overlapped) << "a new target without its tracker";
        // There is no real OVERLAPPED behind this pointer: the sender posted a TrackedTarget under
        // that type, and targets_ now deletes it.
        targets_.emplace_back(reinterpret_cast<TrackedTarget*>(overlapped));
        break;
      case kJobEventsDiagnostics:
        CHECK(overlapped) << "a diagnostics request without its receiver";
        OnDiagnostics(reinterpret_cast<DiagnosticsReceiver*>(overlapped));
        break;
      case kJobEventsStop:
        VLOG(1) << "job events: stop requested";
        return;
      case 0:
      case 4:
        LOG(FATAL) << "job events: completion key " << key;
        break;
      default:
        OnJobMessage(key, bytes);
        break;
    }
  }
}

void JobEventsThread::OnDiagnostics(DiagnosticsReceiver* receiver) {
  std::unique_ptr<DiagnosticsReceiver> owned(receiver);
  auto list = std::make_unique<PolicyDiagnosticListBase>();
  for (const std::unique_ptr<TrackedTarget>& target : targets_) {
    // Targets without a policy are left out, so the list can be shorter than targets_ or even
    // empty.
    if (target->policy()) list->Add(std::make_unique<PolicyDiagnosticBase>(*target->policy()));
  }
  owned->ReceiveDiagnostics(list.release());
}

void JobEventsThread::OnJobMessage(ULONG_PTR key, DWORD message) {
  TargetTracker* tracker = record_->tracker.get();
  switch (message) {
    case JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT:
    case JOB_OBJECT_MSG_NEW_PROCESS:
      if (tracker) tracker->OnTargetAdded();
      return;
    case JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO: {
      auto found = Find(key);
      CHECK(found != targets_.end()) << "job events: no target for key " << key;
      // Each key is in the list once; destroying it terminates the empty job.
      targets_.erase(std::remove_if(targets_.begin(), targets_.end(),
                                    [key](const auto& target) {
                                      return reinterpret_cast<ULONG_PTR>(target.get()) == key;
                                    }),
                     targets_.end());
      return;
    }
    case JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT: {
      auto found = Find(key);
      CHECK(found != targets_.end()) << "job events: memory limit for unknown key " << key;
      (*found)->TerminateJob(kTargetMemoryLimitExitCode);
      if (tracker) tracker->OnTargetRemoved();
      return;
    }
    case JOB_OBJECT_MSG_EXIT_PROCESS:
    case JOB_OBJECT_MSG_ABNORMAL_EXIT_PROCESS:
      if (tracker) tracker->OnTargetRemoved();
      return;
    default:
      LOG(FATAL) << "job events: unexpected job message " << message << " for key " << key;
  }
}

}  // namespace sandbox
