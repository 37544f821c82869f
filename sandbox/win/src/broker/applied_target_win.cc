// A created target with its policy applied.
#include "sandbox/win/src/broker/applied_target_win.h"

namespace sandbox {

AppliedTarget::AppliedTarget(std::unique_ptr<TargetProcess> process,
                             std::unique_ptr<IpcRouter> router, std::vector<int> served_tags)
    : process_(std::move(process)),
      router_(std::move(router)),
      served_tags_(std::move(served_tags)) {}

AppliedTarget::~AppliedTarget() { server_.reset(); }

}  // namespace sandbox
