#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {

extern "C" {
const volatile uint32_t g_sandbox_image_marker_a = 0x4B535442;  // "BTSK"
const volatile uint32_t g_sandbox_image_marker_b = 0x6B726573;  // "serk"

volatile uint64_t g_shared_section = 0;
volatile uint64_t g_shared_ipc_size = 0;
volatile uint64_t g_shared_policy_size = 0;
volatile uint64_t g_shared_delegate_data_size = 0;
HandleCloseFlags g_handle_close_flags = {};
volatile uint32_t g_delayed_integrity_level = 7;
volatile uint64_t g_delayed_mitigations = 0;
volatile uint64_t g_starting_mitigations = 0;
SystemFunctionTable g_system_functions = {};
void* volatile g_original_entry_points[kMaxInterceptorIds] = {};
volatile uint64_t g_child_patch_description = 0;
}

static_assert(sizeof(g_original_entry_points) == 160);

}  // namespace sandbox
