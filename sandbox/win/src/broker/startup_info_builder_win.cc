// Building a target's STARTUPINFOEXW and attribute list.
#include "sandbox/win/src/broker/startup_info_builder_win.h"

#include <algorithm>

#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/broker/environment_filter.h"
#include "sandbox/win/src/mitigations/process_mitigations_win.h"
#include "sandbox/win/src/platform/platform_calls_win.h"

namespace sandbox {

namespace {

// Turns plain inputs into the start-up structure, attribute list and environment block for
// creating a target. Build first copies or derives the values into members; WriteAttributes then
// counts the attributes, initialises a list for that count and writes them in a fixed order. The
// list stores pointers to those members, not their contents, so they must keep their place and
// value until the process exists. A refused attribute makes the build return false, while a broken
// precondition ends the process.
struct EnvironmentStringsDeleter {
  void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
};

std::wstring FilteredCurrentEnvironment() {
  std::unique_ptr<wchar_t, EnvironmentStringsDeleter> block(GetEnvironmentStringsW());
  CHECK(block) << "GetEnvironmentStringsW";
  return FilterEnvironmentBlock(block.get());
}

}  // namespace

// Runs before the bytes are freed, because list_ is declared after list_storage_ and members are
// destroyed in reverse order. The memory itself belongs to list_storage_.
void StartupInfoBuilder::ListDeleter::operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
  DeleteProcThreadAttributeList(list);
}

StartupInfoBuilder::StartupInfoBuilder() {
  info_.StartupInfo.cb = sizeof(info_);
  info_.StartupInfo.dwFlags = STARTF_FORCEOFFFEEDBACK;
}
// On 64-bit Windows this is 104 bytes of STARTUPINFOW plus the 8-byte list pointer.
static_assert(sizeof(STARTUPINFOEXW) == 112);

StartupInfoBuilder::~StartupInfoBuilder() = default;

// A repeated handle keeps its first position: out, out, shared, out, dll becomes out, shared, dll.
void StartupInfoBuilder::AddInheritable(HANDLE handle) {
  // Null and the pseudo handles (-12..-1) are never passed on.
  if (base::win::ScopedHandle::IsHandleValueEmpty(handle)) return;
  if (std::find(inherited_.begin(), inherited_.end(), handle) != inherited_.end()) return;
  inherited_.push_back(handle);
}

bool StartupInfoBuilder::Build(const StartupInfoInputs& inputs) {
  CHECK(!list_) << "StartupInfoBuilder::Build called twice";
  // 1. Desktop.
  desktop_name_ = inputs.desktop_name;
  // lpDesktop is a non-const pointer, so it refers to the builder's own copy, which also outlives
  // the inputs.
  info_.StartupInfo.lpDesktop = desktop_name_.empty() ? nullptr : desktop_name_.data();
  // 2. Mitigations (the component filter is one of them).
  mitigations_ = ConvertForCreation(inputs.mitigations);
  // 3. Environment.
  if (inputs.filter_environment) environment_ = FilteredCurrentEnvironment();
  // 4. Child-process creation.
  restrict_child_processes_ =
      WindowsVersionValue() > 7 && (inputs.job_level == 0 || inputs.job_level == 1);
  // 5. Standard handles, shared handles, extra DLL handles.
  stdout_ = inputs.stdout_handle;
  stderr_ = inputs.stderr_handle;
  AddInheritable(inputs.stdout_handle);
  AddInheritable(inputs.stderr_handle);
  for (HANDLE handle : inputs.shared_handles) AddInheritable(handle);
  for (HANDLE handle : inputs.extra_dll_handles) AddInheritable(handle);
  // 6. App container.
  if (inputs.app_container) {
    // Passes with CSRSS connected, or without it at lockdown level 0. Lowbox containers are
    // checked too, although they add no attributes below.
    CHECK(inputs.csrss_connected || inputs.lockdown_level == 0)
        << "an app container without CSRSS needs the lockdown token";
    if (inputs.app_container->GetAppContainerType() != kAppContainerLowbox) {
      drop_all_application_packages_ = inputs.app_container->GetEnableLowPrivilegeAppContainer();
      capabilities_ = inputs.app_container->MakeSecurityCapabilities(false);
    }
  }
  // 7. Job.
  if (!base::win::ScopedHandle::IsHandleValueEmpty(inputs.job)) jobs_.push_back(inputs.job);
  // 8. The attribute list.
  return WriteAttributes();
}

bool StartupInfoBuilder::WriteAttributes() {
  // The list must be created for a known number of attributes. Two mitigation attributes and one
  // of each of the five other kinds give 7.
  const int counted = CreationAttributeCount(mitigations_) + (restrict_child_processes_ ? 1 : 0) +
                      (inherited_.empty() ? 0 : 1) + (jobs_.empty() ? 0 : 1) +
                      (capabilities_ ? 1 : 0) + (drop_all_application_packages_ ? 1 : 0);
  attribute_count_ = counted;
  if (counted == 0) return true;

  SIZE_T size = 0;
  // This first call is expected to fail; it only reports the needed bytes in size, so its result
  // is not looked at.
  InitializeProcThreadAttributeList(nullptr, counted, 0, &size);
  if (size == 0) {
    PLOG(ERROR) << "InitializeProcThreadAttributeList (size)";
    return false;
  }
  list_storage_ = std::make_unique<uint8_t[]>(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage_.get());
  if (!InitializeProcThreadAttributeList(list, counted, 0, &size)) {
    PLOG(ERROR) << "InitializeProcThreadAttributeList";
    list_storage_.reset();
    return false;
  }
  // Taken over only after initialisation succeeded, so the deleter never runs on raw storage.
  list_.reset(list);
  info_.lpAttributeList = list;

  auto update = [list](DWORD_PTR attribute, void* value, size_t value_size, const char* what) {
    if (Platform().update_proc_thread_attribute(list, 0, attribute, value, value_size, nullptr,
                                                nullptr)) {
      return true;
    }
    PLOG(ERROR) << "UpdateProcThreadAttribute(" << what << ")";
    return false;
  };

  // A component filter that the system does not support is still part of this number, which keeps
  // it in step with the count above.
  const int mitigation_attributes = WriteCreationMitigationAttributes(list, &mitigations_);
  if (mitigation_attributes < 0) return false;
  int written = mitigation_attributes;
  if (restrict_child_processes_) {
    if (!update(kAttributeChildProcessPolicy, &restrict_child_value_,
                sizeof(restrict_child_value_), "child process policy")) {
      return false;
    }
    ++written;
  }
  if (!inherited_.empty()) {
    if (!update(kAttributeHandleList, inherited_.data(), inherited_.size() * sizeof(HANDLE),
                "handle list")) {
      return false;
    }
    ++written;
    // Applies even when only shared or DLL handles were given; the output handles may then be
    // null.
    info_.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = nullptr;
    info_.StartupInfo.hStdOutput = stdout_;
    info_.StartupInfo.hStdError = stderr_;
    inherit_handles_ = TRUE;
  }
  if (!jobs_.empty()) {
    if (!update(kAttributeJobList, jobs_.data(), jobs_.size() * sizeof(HANDLE), "job list")) {
      return false;
    }
    ++written;
  }
  if (capabilities_) {
    static_assert(sizeof(SECURITY_CAPABILITIES) == 24);
    if (!update(kAttributeSecurityCapabilities, &capabilities_->capabilities,
                sizeof(SECURITY_CAPABILITIES), "security capabilities")) {
      return false;
    }
    ++written;
  }
  if (drop_all_application_packages_) {
    if (!update(kAttributeAllApplicationPackagesPolicy, &all_packages_value_,
                sizeof(all_packages_value_), "all application packages policy")) {
      return false;
    }
    ++written;
  }
  // Keeps the count and the writes in step: a new attribute needs both a term in the sum above and
  // its own increment.
  CHECK_EQ(written, counted) << "attributes written";
  return true;
}

}  // namespace sandbox
