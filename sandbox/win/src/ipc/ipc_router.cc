// IpcRouter.
#include "sandbox/win/src/ipc/ipc_router.h"

#include <utility>

#include "base/logging.h"
#include "sandbox/win/src/ipc/ping_dispatcher_win.h"

namespace sandbox {

// Looks up a handler by tag and parameter types, trying the built-in ping definitions before the
// map that AddDispatcher fills. The router owns the dispatchers through unique pointers and the
// map holds plain pointers to them, so one dispatcher can serve several tags.
IpcRouter::IpcRouter() : ping_(MakePingDispatcher()) {}

IpcRouter::~IpcRouter() = default;

std::optional<IpcRouter::HandlerMatch> IpcRouter::FindHandler(uint32_t tag,
                                                              const IpcParams& params) {
  // A ping tag whose parameter types do not match falls through to the map.
  if (const auto* definition = ping_->FindDefinition(tag, params)) {
    return HandlerMatch{ping_.get(), definition->handler};
  }
  auto it = dispatchers_.find(tag);
  if (it == dispatchers_.end()) return std::nullopt;
  if (const auto* definition = it->second->FindDefinition(tag, params)) {
    return HandlerMatch{it->second, definition->handler};
  }
  return std::nullopt;
}

bool IpcRouter::SetupService(void* installer, uint32_t tag) {
  if (tag == static_cast<uint32_t>(IpcTag::kPing1) ||
      tag == static_cast<uint32_t>(IpcTag::kPing2)) {
    return true;
  }
  auto it = dispatchers_.find(tag);
  if (it == dispatchers_.end()) {
    LOG(ERROR) << "no dispatcher for IPC tag " << tag << " (" << IpcTagName(tag) << ")";
    return false;
  }
  return it->second->SetupService(installer, tag);
}

Dispatcher* IpcRouter::AddDispatcher(std::unique_ptr<Dispatcher> dispatcher,
                                     std::initializer_list<IpcTag> tags) {
  CHECK(dispatcher);
  Dispatcher* raw = dispatcher.get();
  owned_.push_back(std::move(dispatcher));
  // Mapping a tag again replaces the pointer, but the earlier dispatcher stays in owned_, so
  // pointers returned before remain valid.
  for (IpcTag tag : tags) dispatchers_[static_cast<uint32_t>(tag)] = raw;
  return raw;
}

}  // namespace sandbox
