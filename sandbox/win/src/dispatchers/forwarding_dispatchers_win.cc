// The forwarding dispatchers of a target's router.
#include "sandbox/win/src/dispatchers/forwarding_dispatchers_win.h"

#include <memory>

#include "sandbox/win/src/dispatchers/filesystem_dispatcher_win.h"
#include "sandbox/win/src/dispatchers/process_thread_dispatcher_win.h"

namespace sandbox {

void AddForwardingDispatchers(IpcRouter* router, const uint8_t* compiled_rules,
                              BrokerDelegate* delegate) {
  router->AddDispatcher(std::make_unique<FilesystemDispatcher>(compiled_rules),
                        {IpcTag::kNtCreateFile, IpcTag::kNtOpenFile,
                         IpcTag::kNtQueryAttributesFile, IpcTag::kNtQueryFullAttributesFile,
                         IpcTag::kNtSetInfoRename});
  router->AddDispatcher(std::make_unique<ProcessThreadDispatcher>(delegate),
                        {IpcTag::kNtOpenThread, IpcTag::kNtOpenProcessTokenEx,
                         IpcTag::kCreateThread});
}

}  // namespace sandbox
