// FilesystemDispatcher: the broker's handlers of the file calls a target forwards
// (IPC tags 3 to 7: NtCreateFile, NtOpenFile, NtQueryAttributesFile,
// NtQueryFullAttributesFile and a rename through NtSetInformationFile).
//
// Every handler checks the request again (create or open options with a bit of
// 0xFF002000, names with a NUL inside and malformed renames are refused with
// STATUS_ACCESS_DENIED), evaluates the policy's compiled rules with {name, desired
// access, open-only} and acts only on "ask broker" (action 3); anything else answers
// STATUS_ACCESS_DENIED. It then makes the call itself with the broker's rights and
// hands the result over: an opened file is duplicated into the target with its access
// and closed here; the attribute queries write into the request's in-out buffer, which
// goes back to the target; a rename runs on the broker's duplicate of the target's file
// handle. Names of "\??\pipe\..." are opened with an anonymous, effective-only quality
// of service, so that a pipe server cannot impersonate the broker.
//
// Only the tags the rules have a list for get definitions, so a request of another
// file tag finds no handler (outcome 5). SetupService records the target's matching
// interception (ids 9 to 13) with the InterceptionInstaller.
//
//   router.AddDispatcher(std::make_unique<FilesystemDispatcher>(config.compiled_rules()),
//                        {IpcTag::kNtCreateFile, ..., IpcTag::kNtSetInfoRename});
//
// Handlers run on wait-pool threads, several at once; they keep no state of their own
// beyond the per-tag counters.
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_FILESYSTEM_DISPATCHER_WIN_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_FILESYSTEM_DISPATCHER_WIN_H_

#include <stdint.h>

#include "sandbox/win/src/ipc/dispatcher.h"
#include "sandbox/win/src/ipc/ipc_tags.h"

namespace sandbox {

class FilesystemDispatcher final : public Dispatcher {
 public:
  // `compiled_rules`: the policy's compiled rules in the broker's form (borrowed; they
  // outlive every target of the policy), or null.
  explicit FilesystemDispatcher(const uint8_t* compiled_rules);

  // Records the interception of `tag` (3..7); false, with a log line, for another tag
  // or an interceptor this executable lacks.
  bool SetupService(void* installer, uint32_t tag) override;

  // How many requests of `tag` reached a handler in this process, and how many of them
  // the broker carried out (the rules allowed them). For tests and benchmarks.
  static uint64_t RequestCount(IpcTag tag);
  static uint64_t PerformedCount(IpcTag tag);

 private:
  static bool OnCreate(Dispatcher* self, IpcInfo* info, const IpcParams& params);
  static bool OnOpen(Dispatcher* self, IpcInfo* info, const IpcParams& params);
  static bool OnQueryAttributes(Dispatcher* self, IpcInfo* info, const IpcParams& params);
  static bool OnQueryFullAttributes(Dispatcher* self, IpcInfo* info, const IpcParams& params);
  // The two attribute queries, which differ only in their buffer and system call.
  static bool OnQuery(Dispatcher* self, IpcInfo* info, const IpcParams& params, bool full);
  static bool OnRename(Dispatcher* self, IpcInfo* info, const IpcParams& params);

  // Whether the rules of `tag` answer "ask broker" for the request.
  bool Allowed(uint32_t tag, const wchar_t* name, size_t chars, uint32_t access,
               uint32_t open_only) const;

  const uint8_t* compiled_rules_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_FILESYSTEM_DISPATCHER_WIN_H_
