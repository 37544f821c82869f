// FilesystemDispatcher: the broker's handlers of the file calls a target forwards
// (IPC tags 3 to 7: NtCreateFile, NtOpenFile, NtQueryAttributesFile,
// NtQueryFullAttributesFile and a rename through NtSetInformationFile).
//
// Every handler checks the request again (create or open options with a bit of
// 0xFF002000, names with a NUL inside or a "." or ".." component and malformed renames
// are refused with STATUS_ACCESS_DENIED), evaluates the policy's compiled rules with
// {name, desired access, open-only} and acts only on "ask broker" (action 3); anything
// else answers STATUS_ACCESS_DENIED.
//
// The name the target sent is only a claim about where the call lands, so the broker
// never makes the call by that name. Only plain drive and UNC names are served
// (PlainFileName: no "\??\GLOBALROOT\", "\Device\" or other roots); the folders of the
// name are opened one at a time without following a reparse point (LandingFolder), the
// leaf's name in the opened folder's own final name is checked against the rules, the
// leaf is opened relative to that folder with FILE_OPEN_REPARSE_POINT, and the opened
// file is checked once more: no reparse point, and its own final name allowed by the
// rules. Any of these failing answers STATUS_ACCESS_DENIED, with the opened file closed
// and nothing of it read.
//
// It then hands the result over: an opened file is duplicated into the target with the
// access the target asked for and closed here; the attribute queries are answered from
// the checked file's handle into the request's in-out buffer, which goes back to the
// target; a rename runs on the broker's duplicate of the target's file handle, when the
// file's own final name and the new name's landing both lie under the rules, with the
// broker's record naming the new leaf relative to the checked folder. Names of
// "\??\pipe\..." are opened by name (the pipe file system has no folders or links), with
// an anonymous, effective-only quality of service, so that a pipe server cannot
// impersonate the broker.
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

#include <optional>
#include <string>

#include "base/win/windows_include.h"
#include <winternl.h>
#include "sandbox/win/src/dispatchers/landing_folder_win.h"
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

  // Opens the folder `name` lands in (LandingFolder) and checks the leaf's landing
  // name against the rules of `tag`. 0 with `*folder` and `*leaf` set; otherwise the
  // status to answer (STATUS_ACCESS_DENIED for a name or landing the rules refuse).
  NTSTATUS OpenLanding(uint32_t tag, const std::wstring& name, uint32_t access,
                       uint32_t open_only, std::optional<LandingFolder>* folder,
                       std::wstring* leaf) const;

  // Whether the opened `file` is no reparse point and its own final name is allowed by
  // the rules of `tag`.
  bool LandsUnderRules(uint32_t tag, HANDLE file, uint32_t access, uint32_t open_only) const;

  // Answers an open of `tag` that returned `status` and `file`: a file that passes
  // LandsUnderRules is duplicated into the target with exactly `access`; one that does
  // not is closed and refused.
  bool HandOver(IpcInfo* info, IpcTag tag, NTSTATUS status, HANDLE file,
                const IO_STATUS_BLOCK& io_status, uint32_t access, uint32_t open_only) const;

  const uint8_t* compiled_rules_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_FILESYSTEM_DISPATCHER_WIN_H_
