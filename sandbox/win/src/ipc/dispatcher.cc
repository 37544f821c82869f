// Dispatcher.
#include "sandbox/win/src/ipc/dispatcher.h"

#include "base/logging.h"

namespace sandbox {

Dispatcher::IpcDefinition::IpcDefinition(IpcTag tag, std::initializer_list<IpcParamType> list,
                                         Handler handler)
    : tag(static_cast<uint32_t>(tag)),
      type_count(static_cast<uint32_t>(list.size())),
      types{},
      handler(handler) {
  CHECK_LE(list.size(), size_t{kMaxIpcParams});
  uint32_t i = 0;
  for (IpcParamType type : list) types[i++] = type;
}

const Dispatcher::IpcDefinition* Dispatcher::FindDefinition(uint32_t tag,
                                                            const IpcParams& params) const {
  for (const IpcDefinition& definition : definitions_) {
    if (definition.tag != tag || definition.type_count != params.count) continue;
    bool same = true;
    for (uint32_t i = 0; i < params.count && same; ++i) {
      same = definition.types[i] == params.params[i].type;
    }
    if (same) return &definition;
  }
  return nullptr;
}

bool Dispatcher::SetupService(void* /*installer*/, uint32_t /*tag*/) { return true; }

void Dispatcher::AddDefinition(const IpcDefinition& definition) {
  CHECK(definition.handler);
  definitions_.push_back(definition);
}

}  // namespace sandbox
